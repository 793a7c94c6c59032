// The standalone back end program: it prints its port and CA file, answers a
// back-end call and the catalogue over HTTPS, and stops on SIGTERM.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/httprpc/rpc_http_proxy.h"
#include "platform/http/http_client.h"

extern char** environ;

namespace qor::app {
namespace {

using namespace std::chrono_literals;

class Counter final : public AsyncRpcCallbackBase {
public:
    void onSuccess(const std::string&) override { ++ok; }
    void onFailure(int code) override { lastFailure = code, ++failed; }
    int ok = 0, failed = 0, lastFailure = 0;
};

// Reads lines from fd until both "port" and "ca" arrived or 10 s passed.
bool readBanner(int fd, int& port, std::string& ca) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
        char path[400] = {};
        if (std::sscanf(text.c_str(), "port %d\nca %399s\n", &port, path) == 2 && text.back() == '\n') {
            ca = path;
            return true;
        }
    }
    return false;
}

TEST(StandaloneBackendTest, ServesUntilTerminated) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>(QOR_BACKEND_EXE), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QOR_BACKEND_EXE, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);

    int port = 0;
    std::string ca;
    bool banner = readBanner(fds[0], port, ca);
    close(fds[0]);
    if (banner) {
        auto client = platform::http::makeCurlClient();
        platform::http::Request req;
        req.url = "https://127.0.0.1:" + std::to_string(port) + "/premium-new/windata.json";
        req.caFile = ca;
        auto got = platform::http::fetch(*client, req);
        EXPECT_TRUE(got.result.ok()) << got.result.message;
        EXPECT_EQ(got.result.status, 200);
        EXPECT_NE(got.body.find("\"vip\""), std::string::npos);

        auto proxy = RpcHttpProxy::instance();
        RpcHttpProxy::Options o;
        o.apiHost = "127.0.0.1:" + std::to_string(port);
        o.caFile = ca;
        proxy->configure(o);
        proxy->setUser(10001, "token-10001");
        auto cb = std::make_shared<Counter>();
        proxy->call("account.LogoutDevice", std::string("\x10\x91\x4e", 3), cb);
        EXPECT_EQ(cb->ok, 1) << cb->lastFailure;
    }
    kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(banner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Ended by SIGTERM, it took the folder of its CA along.
    EXPECT_FALSE(std::filesystem::exists(ca)) << ca;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ca).parent_path())) << ca;
}

}  // namespace
}  // namespace qor::app
