// Runs in a fresh network namespace: a veth pair whose far end answers
// nothing, so a connect to an address behind it can only time out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/netns/netns.h"
#include "transport/net/socket_module.h"

extern char** environ;

namespace qor {
namespace {

bool ipTool(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ConnectTimeout, SilentPeerTimesOutAndRestoresBlockingMode) {
    std::string why = qor::testing::netns::enterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    ASSERT_TRUE(ipTool({"link", "add", "q0", "type", "veth", "peer", "name", "q0p"}));
    ASSERT_TRUE(ipTool({"link", "set", "q0", "up"}));
    ASSERT_TRUE(ipTool({"link", "set", "q0p", "up"}));
    ASSERT_TRUE(ipTool({"addr", "add", "10.66.0.1/24", "dev", "q0"}));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.66.0.50", &to.sin_addr);
    errno = 0;
    EXPECT_EQ(connect_timeout(fd, &to, 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
    close(fd);

    EXPECT_EQ(tcp_client_timeout("10.66.0.50", "9", 300), -1);
}

}  // namespace
}  // namespace qor
