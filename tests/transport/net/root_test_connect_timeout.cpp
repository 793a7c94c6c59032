// Runs in a fresh network namespace: a veth pair whose far end answers
// nothing, so a connect to an address behind it can only time out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "transport/net/socket_module.h"

namespace qor {
namespace {

// Runs the ip tool with fixed words (no shell); true on exit status 0.
// Bounded: killed after 10 s.
bool ipTool(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return qor::testing::support::runProgram(args).exitCode == 0;
}

TEST(ConnectTimeout, SilentPeerTimesOutAndRestoresBlockingMode) {
    std::string why = qor::testing::netns::enterPrivateNetns();
    QOR_REQUIRE_PREREQ(why.empty(), why);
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
