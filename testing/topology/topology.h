#pragma once
// The gateway topology of the road tests: three network namespaces joined by
// veth links, with documentation-range addresses only.
//
//   client (this process)       server                       internet
//   qc-phys 192.0.2.2/24 ---- qs-down 192.0.2.1/24
//   default via 192.0.2.1      lo 198.51.100.1 (access server, UDP 4430)
//                              qgw0 (the gateway's TUN), default dev qgw0
//                              qs-up 203.0.113.1/24 ----- qi-down 203.0.113.2/24
//                              NAT (masquerade) out qs-up  lo 203.0.113.80 HTTP :80
//                                                          lo 203.0.113.53 DNS :53 (zone road.example)
//                                                          lo 203.0.113.7  ping, UDP echo :7
//                                                          lo 203.0.113.5  iperf3 :5201 (on request)
//
// The client side is the calling process itself: it enters a network
// namespace and a mount namespace of its own, with private /run and /var/lib
// and its own /etc/resolv.conf, so what the program under test changes
// there is seen by nothing else. The server and internet namespaces are held
// by descriptors only (no names under /run/netns), their services run on
// threads of this process or as children, and everything goes when the
// object does. Nothing is linked to the host's interfaces.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/accessserver/gateway.h"
#include "testing/accessserver/login_behaviour.h"

namespace qor::testing::topology {

inline constexpr const char* kClientPhysIf = "qc-phys";
inline constexpr const char* kClientPhysAddr = "192.0.2.2";
inline constexpr const char* kRouterAddr = "192.0.2.1";  // the client's default gateway
inline constexpr const char* kAccessAddr = "198.51.100.1";
inline constexpr uint16_t kAccessPort = 4430;
// The access client's fallback port on the same server, tried when kAccessPort
// stays silent (the server does not listen there).
inline constexpr uint16_t kAccessFallbackPort = 53;
inline constexpr const char* kGatewayTun = "qgw0";
inline constexpr const char* kWebHost = "203.0.113.80";
inline constexpr const char* kDnsHost = "203.0.113.53";
inline constexpr const char* kEchoHost = "203.0.113.7";
inline constexpr uint16_t kEchoPort = 7;
inline constexpr const char* kIperfHost = "203.0.113.5";
inline constexpr uint16_t kIperfPort = 5201;
// What the machine's resolver names before the program changes it: an
// address no one answers on, so a lookup that leaks shows on the link.
inline constexpr const char* kOriginalResolvConf = "nameserver 192.0.2.53\n";
// With TopologyConfig::ipv6: the physical link also carries documentation
// IPv6 addresses, and the link's own IPv6 DNS server answers nothing.
inline constexpr const char* kClientPhysAddr6 = "2001:db8:2::2";
inline constexpr const char* kRouterAddr6 = "2001:db8:2::1";
inline constexpr const char* kLanDns6 = "2001:db8:2::53";
// And the server routes IPv6 on to the internet's link, where the internet
// has an address of its own.
inline constexpr const char* kUplinkAddr6 = "2001:db8:3::1";
inline constexpr const char* kInternetAddr6 = "2001:db8:3::2";
// The machine's original DNS server (kOriginalResolvConf), on the link's subnet.
inline constexpr const char* kLanDns = "192.0.2.53";
// The test zone the internet's DNS server answers for.
inline constexpr const char* kWebName = "www.road.example";
inline constexpr const char* kEchoName = "echo.road.example";
inline constexpr const char* kWebPath = "/blob";

struct TopologyConfig {
    std::vector<testsrv::LoginEntry> logins;
    bool iperf3 = false;                 // start an iperf3 server on kIperfHost
    std::size_t webBytes = 1024 * 1024;  // size of the page at kWebPath
    bool ipv6 = false;  // IPv6 on the client's physical link (kClientPhysAddr6) and to kInternetAddr6
    // The overlay's changes to /etc kept on the disk of the test's own folder
    // (as a machine's /etc is) instead of the private /run's tmpfs: a rename
    // there waits for the file's data to reach the disk.
    bool etcOnDisk = false;
    // What the access server does with every login, also after a restart.
    testsrv::LoginBehaviour loginBehaviour;
    // How the gateway queues for its TUN writer (GatewayQueue::Fifo: as an
    // ordinary server does, for the road bench).
    testsrv::GatewayQueue gatewayQueue = testsrv::GatewayQueue::Fair;
};

// One TCP or UDP packet's way out of the client's physical link: where it
// went and the port of the socket that sent it.
struct Departure {
    std::string address;   // as nft prints it ("192.0.2.53", "2001:db8:2::53")
    std::string protocol;  // "tcp" or "udp"
    uint16_t port = 0;
    uint16_t sourcePort = 0;
};

// What left or reached the client's physical link (nftables counters in the
// client namespace, after the filters: a dropped packet is not counted).
struct LinkCounts {
    uint64_t sessionOut = 0;  // UDP to the access server, on kAccessPort or kAccessFallbackPort
    uint64_t otherOut = 0;    // anything else that left
    uint64_t sessionIn = 0;
    uint64_t otherIn = 0;
    uint64_t dnsOut = 0;        // TCP or UDP to port 53, IPv4 or IPv6, but not to the access server
    uint64_t tunnelDnsOut = 0;  // TCP or UDP to port 53 of the tunnel's DNS server (kDnsHost)
    // The other TCP and UDP packets that left, IPv4 and IPv6, one entry per
    // destination and source port.
    std::vector<Departure> otherOutDepartures;
    // The same as text, for failure messages ("192.0.2.53 udp 53 from 40001, ...").
    std::string otherOutDestinations;

    // Whether a UDP datagram from sourcePort to address:port left.
    bool left(const std::string& address, uint16_t port, uint16_t sourcePort) const;
};

// The body of a forked client (see Topology::create): gets a descriptor to
// report lines on and the message startChild() sent; its result is the
// child's exit status.
using ChildMain = std::function<int(int reportFd, const std::string& message)>;

class Topology {
public:
    // Enters the client namespaces with the calling process and builds the
    // rest. The process must have one thread (call it first in a test that
    // runs as a process of its own, as ctest runs each test). When childMain
    // is given, a child is forked right after the client namespaces exist,
    // while the process still has one thread; it waits for startChild().
    // nullptr with *error on failure.
    static std::unique_ptr<Topology> create(const TopologyConfig& cfg, std::string* error,
                                            ChildMain childMain = nullptr);
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    testsrv::Gateway& gateway() { return *gateway_; }
    // "udp://198.51.100.1:4430"
    std::string accessServerUrl() const;
    // The [service] section of app.ini that points a program in the client
    // namespace at the test back end (on loopback, apiPort, its CA file) and
    // at this gateway's access server and DNS server.
    std::string programServiceSettings(const std::string& apiPort, const std::string& caFile);
    const std::string& webContent() const { return web_; }
    int serverNamespace() const { return serverNs_; }
    int internetNamespace() const { return internetNs_; }
    // A folder of the test's own (outside the client's private mounts).
    const std::string& folder() const;

    // All counters and sets of one moment (one nft call); a counter nft did
    // not report reads as UINT64_MAX.
    LinkCounts physicalLinkCounts() const;
    void resetPhysicalLinkCounts();

    // The access server goes away (socket, TUN and routes with it) as a
    // killed server would; restartAccessServer brings it back with the same
    // key and logins. "" or why not.
    void killAccessServer();
    std::string restartAccessServer();
    bool accessServerRunning() const { return gateway_ != nullptr; }

    // The client's address as the access server sees it: a stateless rewrite
    // of the session datagrams on the client's link (as a NAT whose outside
    // address changed); nullptr goes back to the real address. "" or why not.
    std::string natClientAddress(const char* seenAs);

    // The forked client: its pid (0: none), the go signal with a message
    // (what the child could not know when it was forked), its report lines.
    pid_t childPid() const { return child_; }
    bool startChild(const std::string& message = {});
    // The next line the child wrote (without the newline), waiting up to ms
    // (scaled, testing/support/timing.h).
    std::optional<std::string> childLine(int ms);
    // Kills the child with the signal and reaps it; its wait status.
    int killChild(int sig);

    // Reports a line from inside a ChildMain.
    static void report(int reportFd, const std::string& line);

private:
    Topology() = default;
    std::string build(const TopologyConfig& cfg);
    std::string startServer();
    void serveInternet();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    int serverNs_ = -1;
    int internetNs_ = -1;
    std::unique_ptr<testsrv::Gateway> gateway_;
    std::string web_;
    pid_t child_ = 0;
    int goFd_ = -1;
    int reportFd_ = -1;
    std::string reportBuf_;
};

// Runs fn on a short-lived thread that joined the network namespace nsFd;
// its result, or -1 when the thread could not join.
int runInNamespace(int nsFd, const std::function<int()>& fn);

// Probes the client side sends (from the calling thread's namespace). Each
// bound in ms catches a hang and is scaled (testing/support/timing.h).
namespace probe {
// One ICMP echo to addr answered within ms.
bool ping(const char* addr, int ms = 2000);
// The payload echoed by addr:port over UDP within ms; nullopt when none came.
std::optional<std::string> udpEcho(const char* addr, uint16_t port, const std::string& payload,
                                   int ms = 2000);
// The IPv4 addresses of name through the system resolver (getaddrinfo).
std::vector<std::string> resolve(const char* name);
// The body of GET path from host (a name or an address) on port 80, or
// nullopt when the fetch failed or took longer than ms.
std::optional<std::string> httpGet(const char* host, const char* path, int ms = 10000);
// Lowercase hex SHA-256 of bytes.
std::string sha256Hex(const std::string& bytes);
}  // namespace probe

}  // namespace qor::testing::topology
