#pragma once
// The test access server as a real gateway. The core answers handshakes,
// logins and calls as always, on a UDP socket the caller made (in the
// server's own network namespace); the IPv4 packets a logged-in session sends
// on channel 1 are written to a TUN device of that namespace, whose routes
// and NAT carry them on; what the TUN gives back goes to the session whose
// tunnel address it is addressed to, on channel 1.
//
// A thread per direction: "qor-gateway" polls the socket and ticks the core
// every 10 ms, "qor-gateway-tun" polls the TUN; the core deciphers and
// enciphers channel-1 packets on the calling thread without its lock, so the
// two directions do not wait for each other. Packets in both directions are
// kept (a bounded number) for tests to inspect.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/accessserver/server_core.h"

namespace qor::testsrv {

// Opens a TUN device (IPv4 packets without a frame header, non-blocking) in
// the calling thread's network namespace; the descriptor or -errno.
int openTunDevice(const std::string& name);

struct GatewayStats {
    std::uint64_t toTun = 0;        // session packets written to the TUN
    std::uint64_t fromTun = 0;      // TUN packets returned to a session
    std::uint64_t notIpv4 = 0;      // session packets that are no IPv4 packet
    std::uint64_t unroutable = 0;   // TUN packets for no known session
    std::uint64_t writeErrors = 0;  // TUN writes that failed
};

class Gateway {
public:
    // Takes ownership of both descriptors: udpFd a bound UDP socket, tunFd
    // an open TUN device (openTunDevice).
    Gateway(int udpFd, int tunFd, ServerConfig config, AccessServerCore::EventFn onEvent = nullptr);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    AccessServerCore& core() { return *core_; }
    GatewayStats stats() const;
    // The first kKeptPackets packets of each direction, as written to / read
    // from the TUN.
    static constexpr std::size_t kKeptPackets = 4096;
    std::vector<std::string> packetsToTun() const;
    std::vector<std::string> packetsFromTun() const;
    // The core's event lines (the first kKeptPackets), also passed to onEvent.
    std::vector<std::string> events() const;

private:
    void runSocket();
    void runTun();
    void fromSession(std::uint64_t sessionId, const std::string& packet);
    void fromTun(const std::string& packet);

    int udpFd_;
    int tunFd_;
    int wakeFd_ = -1;
    std::unique_ptr<AccessServerCore> core_;
    mutable std::mutex mu_;  // may be taken inside the core's lock, never around a core call
    std::map<std::uint32_t, std::uint64_t> sessionByAddress_;  // tunnel source (network order)
    GatewayStats stats_;
    std::vector<std::string> toTun_;
    std::vector<std::string> fromTun_;
    mutable std::mutex eventsMu_;  // taken inside the core's lock only
    std::vector<std::string> events_;
    std::atomic<bool> running_{true};
    std::thread socketThread_;
    std::thread tunThread_;
};

}  // namespace qor::testsrv
