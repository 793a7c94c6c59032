// The standalone back end program: it prints its port and CA file, answers a
// back-end call and the catalogue over HTTPS, and stops on SIGTERM.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/httprpc/rpc_http_proxy.h"
#include "platform/http/http_client.h"
#include "testing/process/process.h"

namespace qor::app {
namespace {

namespace pr = qor::testing::process;
using namespace std::chrono_literals;

class Counter final : public AsyncRpcCallbackBase {
public:
    void onSuccess(const std::string&) override { ++ok; }
    void onFailure(int code) override { lastFailure = code, ++failed; }
    int ok = 0, failed = 0, lastFailure = 0;
};

// Reads its first lines, "port N" and "ca PATH", waiting at most 10 s.
bool readBanner(pr::Process& backend, int& port, std::string& ca) {
    const auto first = backend.readLine(10s);
    const auto second = first ? backend.readLine(10s) : std::nullopt;
    char path[400] = {};
    if (!second || std::sscanf(first->c_str(), "port %d", &port) != 1 ||
        std::sscanf(second->c_str(), "ca %399s", path) != 1)
        return false;
    ca = path;
    return true;
}

TEST(StandaloneBackendTest, ServesUntilTerminated) {
    pr::ProcessSetup setup;
    setup.argv = {QOR_BACKEND_EXE};
    setup.pipeOutput = true;
    pr::Process backend(setup);
    ASSERT_TRUE(backend.started()) << backend.failure();

    int port = 0;
    std::string ca;
    const bool banner = readBanner(backend, port, ca);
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
    const int status = backend.stop(5s).value_or(-1);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Ended by SIGTERM, it took the folder of its CA along.
    EXPECT_FALSE(std::filesystem::exists(ca)) << ca;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ca).parent_path())) << ca;
}

}  // namespace
}  // namespace qor::app
