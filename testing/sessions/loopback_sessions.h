#pragma once
// Client sessions against the test access server over loopback sockets: a
// gtest fixture that starts the server, makes sessions registered with the
// resend manager, and closes them all (then the server) when the test ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/accessserver/access_server.h"
#include "transport/session/session.h"

namespace qor::testsrv {

// n bytes of a seeded generator: the same bytes for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

// A session with `opts` to `server` on 127.0.0.1 (not started), bound to
// 127.0.0.1 and registered with the resend manager; `serverKey` empty: the
// server's own.
std::shared_ptr<udpcomm::UdpClientSession> loopbackSession(AccessServer& server,
                                                           udpcomm::UdpSessionOptions opts = {},
                                                           const std::string& serverKey = "");
// Says goodbye to the server, stops the session and unregisters it.
void closeSession(const std::shared_ptr<udpcomm::UdpClientSession>& s);

class LoopbackSessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts server_ on 127.0.0.1 (and `altAddress`, if given); a failed
    // start fails the test.
    void startServer(const ServerConfig& cfg, const std::string& altAddress = "");

    // A session with `opts` to server_ (not started), closed when the test
    // ends.
    std::shared_ptr<udpcomm::UdpClientSession> newSession(udpcomm::UdpSessionOptions opts = {},
                                                          const std::string& serverKey = "");
    // A session with `opts` to server_, started with `queue` (a fresh one
    // when null); nullptr when it could not be made or did not start.
    std::shared_ptr<udpcomm::UdpClientSession> startedSession(
        udpcomm::UdpSessionOptions opts = {}, std::shared_ptr<udpcomm::SessionEventQueue> queue = nullptr);

    std::unique_ptr<AccessServer> server_;
    std::vector<std::shared_ptr<udpcomm::UdpClientSession>> sessions_;
};

}  // namespace qor::testsrv
