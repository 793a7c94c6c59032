#pragma once
// DNS diversion of the session's tunnel-side traffic: a DNS query for a
// configured domain, about to leave as channel data, goes instead straight to
// a configured DNS server over a socket of its own; the server's answer is
// turned back into an IPv4 reply packet for the tunnel side, as if it had come
// through the tunnel.
//
// Use:
//   DnsDiversion d(&clock);
//   d.configure(config, sender);            // sender: sendto on the diversion socket
//   if (d.divert(ipPacket)) ...             // consumed: not sent on the channel
//   if (d.isServerAddress(src)) if (auto p = d.handleDnsReply(dgram)) deliver(*p);
//   d.expirePendingDnsQueries();            // from the resend pass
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
    // (DNS message, server socket address bytes) -> sent.
    using Sender = std::function<bool(const std::string& message, const std::string& serverAddr)>;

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
    std::optional<std::string> handleDnsReply(const std::string& datagram);

    bool isInterceptedDomain(const std::string& name) const;
    bool matchDomainSuffix(const std::string& name) const;
    // Stores one domain given as its labels (a.example.com: a, example, com).
    static void addDomainLabels(std::deque<std::string> labels, DnsLabelLevel& level);

    void addPendingDnsQuery(uint16_t id, std::shared_ptr<Tins::IP> packet);
    std::shared_ptr<Tins::IP> takePendingDnsQuery(uint16_t id);
    // Drops queries stored 10 s or more ago.
    void expirePendingDnsQueries();
    size_t pendingCount() const;

private:
    struct Pending {
        uint64_t storedMs = 0;  // monotonic
        std::shared_ptr<Tins::IP> packet;
    };

    void log(const std::string& text) const;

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
