#pragma once
// The server core on a loopback UDP loop: what tests and the standalone
// executable start. The loop's thread feeds the core and ticks it every
// 10 ms; the core's datagrams leave through the loop's sockets.

#include <memory>
#include <string>

#include "testing/accessserver/server_core.h"
#include "testing/accessserver/udp_loop.h"

namespace qor::testsrv {

class AccessServer {
public:
    explicit AccessServer(ServerConfig config, AccessServerCore::EventFn onEvent = nullptr);
    ~AccessServer();

    // address must be in 127.0.0.0/8; port 0 picks one (see local()).
    // altAddress, when given, is the second source address used by the
    // outbound fault line's altSourceRate.
    bool start(const std::string& address, std::uint16_t port, const std::string& altAddress = "");
    // Serves on a socket the caller bound in a namespace of its own; the
    // server owns it from here on.
    bool start(int boundFd);
    void stop();

    Endpoint local() const { return loop_.local(); }
    const std::string& error() const { return loop_.error(); }
    AccessServerCore& core() { return *core_; }

private:
    bool run();

    UdpLoop loop_;
    std::unique_ptr<AccessServerCore> core_;
};

}  // namespace qor::testsrv
