#pragma once
// DNS diversion of the session's tunnel-side traffic: a DNS query for a
// configured domain, about to leave as channel data, goes instead straight to
// a configured DNS server over a socket of its own; the server's answer is
// turned back into an IPv4 reply packet for the tunnel side, as if it had come
// through the tunnel.
//
// Use:
//   DnsDiversion d(&clock);
//   d.configure(config, sender);            // sender: one socket per query
//   if (d.divert(ipPacket)) ...             // consumed: not sent on the channel
//   if (d.isServerAddress(src)) if (auto p = d.handleDnsReply(dgram, id)) deliver(*p);
//   d.expirePendingDnsQueries();            // from the resend pass
//
// Every upstream query gets a fresh random id and source port, so a reply
// must match both to be taken. Messages are walked (dns_wire.h) before the
// parser sees them, and a rebuilt reply never outgrows one IPv4 packet.
//
// Thread-safe: the pending-query table has its own lock; the sender is called
// without it.

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/base/clock.h"

namespace Tins {
class IP;
}

namespace qor::udpcomm {

struct DnsDivertConfig {
    // The diversion is considered only while this is not empty.
    std::string divertConfig;
    // Dotted IPv4 text of the DNS server; also identifies its replies.
    std::string serverIp;
    uint16_t serverPort = 53;
    // A name that ends with it is diverted; an empty suffix matches every name.
    std::string matchSuffix;
    // The configured domains (a name under one of them is diverted).
    std::vector<std::string> domains;
    // No diversion to the tunnel's own DNS server; empty: the transport setting.
    std::string tunnelDnsServer;
    // 32 random bits per call, for upstream ids and source ports; empty: the
    // system's cryptographic source.
    std::function<uint32_t()> random;
};

// One query on its way to the DNS server.
struct DnsUpstreamQuery {
    uint16_t id = 0;          // the upstream id (not the tunnel side's)
    uint16_t sourcePort = 0;  // bind the query's own socket to it
    std::string message;
    std::string serverAddr;  // socket address bytes
};

// One level of the label tree: label text -> node.
struct DnsLabelNode;
using DnsLabelLevel = std::map<std::string, DnsLabelNode>;
struct DnsLabelNode {
    std::string label;
    bool domainEnd = false;  // a configured domain ends here
    DnsLabelLevel children;
};

class DnsDiversion {
public:
    // Sends one query from a socket of its own bound to its source port;
    // false when the port is taken or the send fails (another port is tried).
    using Sender = std::function<bool(const DnsUpstreamQuery& query)>;

    // Queries in flight at once; more go through the tunnel.
    static constexpr size_t kMaxPending = 64;
    // What one IPv4 packet holds, headers included.
    static constexpr size_t kMaxIpv4Packet = 65535;

    using LogCallback = std::function<void(const std::string&)>;

    explicit DnsDiversion(const qor::IClock* clock = nullptr);
    ~DnsDiversion();
    // Diagnostics (never packet contents).
    void setLogCallback(LogCallback cb);

    // Replaces the configuration (and the domain tree); pending queries stay.
    void configure(const DnsDivertConfig& config, Sender sender);
    // Configured with a server that is not the tunnel's own.
    bool active() const;
    // The server's socket address bytes; empty when the server text is no address.
    std::string serverAddress() const;

    // The check of the send path, for an IPv4 packet of the tunnel side: true
    // when the packet went to the DNS server (it must not go on the channel).
    // Anything that does not parse, or is not a query for a diverted name, is
    // not diverted.
    bool divert(const std::string& ipPacket);

    // Source of a datagram received on the diversion socket: only the
    // configured server's address and port may answer.
    bool isServerAddress(const sockaddr_in& source) const;
    // A reply from the DNS server: the rebuilt IPv4 reply packet for the
    // tunnel side, or nothing (unknown id, another question, malformed).
    // socketId: the id of the query whose socket the reply came on; a reply
    // carrying another id is not taken.
    std::optional<std::string> handleDnsReply(const std::string& datagram,
                                              std::optional<uint16_t> socketId = std::nullopt);

    bool isInterceptedDomain(const std::string& name) const;
    bool matchDomainSuffix(const std::string& name) const;
    // Stores one domain given as its labels (a.example.com: a, example, com).
    static void addDomainLabels(std::deque<std::string> labels, DnsLabelLevel& level);

    void addPendingDnsQuery(uint16_t id, std::shared_ptr<Tins::IP> packet);
    std::shared_ptr<Tins::IP> takePendingDnsQuery(uint16_t id);
    // Drops queries stored 10 s or more ago.
    void expirePendingDnsQueries();
    size_t pendingCount() const;
    bool isPending(uint16_t id) const;

private:
    struct Pending {
        uint64_t storedMs = 0;  // monotonic
        std::shared_ptr<Tins::IP> packet;
    };

    void log(const std::string& text) const;
    uint32_t random() const;
    // A free upstream id, stored with the packet under one lock; nothing when
    // the table is full.
    std::optional<uint16_t> reservePendingId(std::shared_ptr<Tins::IP> packet);

    const qor::IClock* clock_;
    mutable std::mutex mutex_;
    DnsDivertConfig config_;
    std::string serverAddr_;
    Sender sender_;
    LogCallback log_;
    DnsLabelLevel dnsDomainTree_;
    std::map<uint16_t, Pending> pendingDnsQueries_;
};

}  // namespace qor::udpcomm
