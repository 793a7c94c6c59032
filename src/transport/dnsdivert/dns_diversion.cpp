/*
 * Takes DNS queries for chosen names out of the tunnel's packet flow, sends them to a configured
 * server and turns the answers into IPv4 packets for the tunnel side. divert stores the original
 * packet under a fresh id and hands a copy of the query with that id to the sender. handleDnsReply
 * finds the packet again by the id, compares the questions and builds the reply from the stored
 * packet. Configuration, callbacks and the pending table share one non-recursive mutex, so the
 * code copies what it needs under the lock and calls the callbacks after releasing it.
 * expirePendingDnsQueries must be called regularly, or unanswered queries fill the table and
 * diversion stops.
 */
#include "transport/dnsdivert/dns_diversion.h"

#include <arpa/inet.h>
#include <tins/dns.h>
#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "transport/base/settings.h"
#include "transport/base/string_util.h"
#include "transport/dnsdivert/dns_wire.h"

namespace qor::udpcomm {
namespace {

constexpr uint64_t kPendingLifetimeMs = 10000;
// Bounds the search for a free id, so a random source that keeps repeating itself cannot hang
// divert.
constexpr int kIdTries = 16;
constexpr int kPortTries = 4;
// Ports below 1024 are privileged on Linux and normally cannot be bound by an ordinary process.
constexpr uint32_t kFirstPort = 1024;

// Labels come out in written order, and splitString drops empty ones, so "example.com." and
// "example.com" give the same list.
std::deque<std::string> labelsOf(const std::string& name) {
    std::vector<std::string> parts;
    qor::splitString(name, '.', parts);
    std::deque<std::string> labels;
    for (auto& p : parts)
        if (!p.empty()) labels.push_back(p);
    return labels;
}

bool soundDns(const std::vector<uint8_t>& bytes) {
    return dnsMessageIsSound(bytes.data(), bytes.size());
}

// The DNS message inside a UDP PDU (libtins leaves it raw unless told); raw
// bytes reach the parser only once they are walked.
std::optional<Tins::DNS> dnsOf(const Tins::UDP& udp) {
    // The result is a copy, so the caller can change it without touching the packet it came from.
    if (const auto* dns = udp.find_pdu<Tins::DNS>()) return *dns;
    if (const auto* raw = udp.find_pdu<Tins::RawPDU>()) {
        if (!soundDns(raw->payload())) return std::nullopt;
        return raw->to<Tins::DNS>();
    }
    return std::nullopt;
}

uint32_t systemRandom() {
    // Initialised once, on the first call, and the outcome is kept: after a failure each later
    // call throws. divert catches that and leaves the packet to the tunnel.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("no random source");
    return randombytes_random();
}

// Compares the questions pair by pair in order. Names are compared without regard to ASCII case,
// and two messages without questions do not count as equal.
bool sameQuestions(const Tins::DNS& a, const Tins::DNS& b) {
    const auto qa = a.queries(), qb = b.queries();
    if (qa.size() != qb.size() || qa.empty()) return false;
    for (size_t i = 0; i < qa.size(); ++i) {
        if (qor::toLowerString(qa[i].dname()) != qor::toLowerString(qb[i].dname())) return false;
        if (qa[i].query_type() != qb[i].query_type() || qa[i].query_class() != qb[i].query_class())
            return false;
    }
    return true;
}

}  // namespace

// The clock is not owned: one passed in must outlive this object.
DnsDiversion::DnsDiversion(const qor::IClock* clock) : clock_(clock ? clock : &qor::systemClock()) {}

DnsDiversion::~DnsDiversion() = default;

void DnsDiversion::setLogCallback(LogCallback cb) {
    std::lock_guard<std::mutex> l(mutex_);
    log_ = std::move(cb);
}

// The callback runs on a copy after the lock is released, so it may call back into this object
// without deadlock. For the same reason log must not be called with mutex_ held by the caller, as
// it takes the lock itself.
void DnsDiversion::log(const std::string& text) const {
    LogCallback cb;
    {
        std::lock_guard<std::mutex> l(mutex_);
        cb = log_;
    }
    if (cb) cb(text);
}

// The tree and the address are built before the lock is taken and then replaced together with the
// rest, so another thread sees either the old configuration or the new one, never a mix.
void DnsDiversion::configure(const DnsDivertConfig& config, Sender sender) {
    DnsLabelLevel tree;
    for (const auto& d : config.domains) {
        // Domains are stored in lower case because divert looks names up in lower case.
        auto labels = labelsOf(qor::toLowerString(d));
        if (!labels.empty()) addDomainLabels(std::move(labels), tree);
    }
    std::string addr;
    sockaddr_in sa{};
    // Text that is no IPv4 address leaves addr empty. isServerAddress then accepts no source and
    // divert sends nothing.
    if (inet_pton(AF_INET, config.serverIp.c_str(), &sa.sin_addr) == 1) {
        sa.sin_family = AF_INET;
        sa.sin_port = htons(config.serverPort);
        addr.assign(reinterpret_cast<const char*>(&sa), sizeof sa);
    }
    std::lock_guard<std::mutex> l(mutex_);
    config_ = config;
    if (config_.tunnelDnsServer.empty()) config_.tunnelDnsServer = qor::transportSettings().tunnelDnsServer;
    serverAddr_ = std::move(addr);
    sender_ = std::move(sender);
    dnsDomainTree_ = std::move(tree);
}

bool DnsDiversion::active() const {
    std::lock_guard<std::mutex> l(mutex_);
    return !config_.divertConfig.empty() && !config_.serverIp.empty() &&
           config_.serverIp != config_.tunnelDnsServer;
}

std::string DnsDiversion::serverAddress() const {
    std::lock_guard<std::mutex> l(mutex_);
    return serverAddr_;
}

bool DnsDiversion::divert(const std::string& ipPacket) {
    if (!active()) return false;
    std::shared_ptr<Tins::IP> ip;
    std::optional<Tins::DNS> dns;
    try {
        ip = std::make_shared<Tins::IP>(reinterpret_cast<const uint8_t*>(ipPacket.data()),
                                        uint32_t(ipPacket.size()));
        // 17 is the IP protocol number of UDP; a DNS query over TCP stays in the tunnel.
        if (ip->protocol() != 17) return false;
        const auto* udp = ip->find_pdu<Tins::UDP>();
        if (!udp || udp->dport() != 53) return false;
        dns = dnsOf(*udp);
        if (!dns || dns->type() == Tins::DNS::RESPONSE) return false;
        const auto queries = dns->queries();
        if (queries.empty() || queries.front().dname().empty()) return false;
        // The first question alone decides; any further ones travel with it in the same message.
        if (!isInterceptedDomain(qor::toLowerString(queries.front().dname()))) return false;
    } catch (const std::exception& e) {
        // Not a packet we can read: it goes through the tunnel unchanged.
        log(std::string("dns divert: packet not diverted: ") + e.what());
        return false;
    }
    // Declared outside the try block so that the handler can release an id that was reserved
    // before the failure.
    std::optional<uint16_t> id;
    std::vector<uint8_t> message;
    try {
        id = reservePendingId(ip);
        if (!id) return false;  // too many in flight: through the tunnel
        // The server sees an id of ours, never the tunnel side's.
        dns->id(*id);
        // Only the copy in dns got the new id. The stored packet keeps the tunnel side's id, which
        // handleDnsReply needs for its answer.
        message = dns->serialize();
    } catch (const std::exception& e) {
        log(std::string("dns divert: packet not diverted: ") + e.what());
        if (id) takePendingDnsQuery(*id);
        return false;
    }
    std::string addr;
    // Address and sender are copied so that the send, which may take a while, does not hold the
    // lock.
    Sender sender;
    {
        std::lock_guard<std::mutex> l(mutex_);
        addr = serverAddr_;
        sender = sender_;
    }
    if (addr.empty()) return false;  // the pending entry stays until it expires
    DnsUpstreamQuery q{*id, 0, std::string(message.begin(), message.end()), addr};
    try {
        // The id stays the same over the tries and only the port changes. With no sender set the
        // loop does not run, and the query is released below.
        for (int tries = 0; sender && tries < kPortTries; ++tries) {
            // The remainder is 0 to 64511, so the port lies between 1024 and 65535.
            q.sourcePort = uint16_t(kFirstPort + random() % (65536 - kFirstPort));
            if (sender(q)) return true;
        }
    } catch (const std::exception& e) {
        log(std::string("dns divert: query not sent: ") + e.what());
    }
    // The packet now goes through the tunnel after all, so its entry is removed to free the slot
    // and to keep a late reply from being matched to it.
    takePendingDnsQuery(*id);
    return false;
}

// Takes the lock to copy the configured source, so it must not be called with mutex_ held.
uint32_t DnsDiversion::random() const {
    std::function<uint32_t()> r;
    {
        std::lock_guard<std::mutex> l(mutex_);
        r = config_.random;
    }
    return r ? r() : systemRandom();
}

std::optional<uint16_t> DnsDiversion::reservePendingId(std::shared_ptr<Tins::IP> packet) {
    for (int tries = 0; tries < kIdTries; ++tries) {
        // Drawn before the lock is taken, because random() locks the same mutex.
        const auto id = uint16_t(random());
        std::lock_guard<std::mutex> l(mutex_);
        if (pendingDnsQueries_.size() >= kMaxPending) return std::nullopt;
        // emplace does not overwrite, so an id already in flight fails here and another is tried.
        // Test and insertion share one lock, which keeps two threads from getting the same id.
        if (pendingDnsQueries_.emplace(id, Pending{clock_->steadyMillis(), packet}).second) return id;
    }
    return std::nullopt;
}

bool DnsDiversion::isServerAddress(const sockaddr_in& source) const {
    std::lock_guard<std::mutex> l(mutex_);
    // The size test also covers the empty address, from which the copy below would read past the
    // end.
    if (serverAddr_.size() != sizeof(sockaddr_in) || source.sin_family != AF_INET) return false;
    sockaddr_in server;
    std::memcpy(&server, serverAddr_.data(), sizeof server);
    return server.sin_addr.s_addr == source.sin_addr.s_addr && server.sin_port == source.sin_port;
}

std::optional<std::string> DnsDiversion::handleDnsReply(const std::string& datagram,
                                                        std::optional<uint16_t> socketId) {
    try {
        const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
        if (!dnsMessageIsSound(bytes, datagram.size())) {
            log("dns divert: reply dropped: malformed");
            return std::nullopt;
        }
        Tins::DNS reply(bytes, uint32_t(datagram.size()));
        // Checked before the table is searched, so a reply on the wrong socket cannot touch
        // another query's entry.
        if (socketId && reply.id() != *socketId) return std::nullopt;
        std::shared_ptr<Tins::IP> packet;
        {
            std::lock_guard<std::mutex> l(mutex_);
            auto it = pendingDnsQueries_.find(reply.id());
            if (it == pendingDnsQueries_.end()) return std::nullopt;
            // The shared pointer keeps the packet alive once the lock is released, even if the
            // entry expires meanwhile.
            packet = it->second.packet;
        }
        auto* udp = packet->find_pdu<Tins::UDP>();
        if (!udp) return std::nullopt;
        auto query = dnsOf(*udp);
        // Only the answer to this very question takes the pending query; a
        // stray or spoofed reply leaves it waiting for the real one.
        if (!query || !sameQuestions(*query, reply)) return std::nullopt;
        // Records the parser cannot expand leave the query waiting as well.
        const auto answers = reply.answers();
        // The lock was free since the lookup, so the entry may have expired or been taken by
        // another thread. Only the call that gets this same packet out of the table goes on to
        // modify it below.
        if (takePendingDnsQuery(reply.id()) != packet) return std::nullopt;
        // Names are written out uncompressed, so a full reply may grow past
        // one IPv4 packet: answers that do not fit are left out and the
        // reply says it was truncated, as a server would.
        const size_t room = kMaxIpv4Packet - packet->header_size() - udp->header_size();
        // Starts from a copy of the stored query, so the reply carries the tunnel side's own id
        // and question.
        auto build = [&](size_t count) {
            Tins::DNS m = *query;
            for (size_t i = 0; i < count; ++i)
                m.add_answer(answers[i]);
            m.type(Tins::DNS::RESPONSE);
            m.recursion_available(1);
            return m;
        };
        Tins::DNS message = build(0);
        size_t fit = 0;
        for (; fit < answers.size(); ++fit) {
            message.add_answer(answers[fit]);
            // The size is known only after adding, so on overflow message already holds one answer
            // too many. fit is not advanced, and the message is built again below with just the
            // first fit answers.
            if (message.size() > room) break;
        }
        if (fit < answers.size()) {
            message = build(fit);
            message.truncated(1);
        }
        udp->inner_pdu(message);
        // Addresses and ports are swapped so that the reply seems to come from the server the
        // tunnel side asked, not from the one that answered.
        const auto src = packet->src_addr();
        packet->src_addr(packet->dst_addr());
        packet->dst_addr(src);
        const uint16_t sport = udp->sport();
        udp->sport(udp->dport());
        udp->dport(sport);
        // libtins recomputes the lengths and checksums here, so the changes above need no further
        // care.
        const auto out = packet->serialize();
        if (out.size() > kMaxIpv4Packet) return std::nullopt;
        return std::string(out.begin(), out.end());
    } catch (const std::exception& e) {
        log(std::string("dns divert: reply dropped: ") + e.what());
        return std::nullopt;
    }
}

// The name is expected in lower case, as divert passes it. The suffix is compared as plain text
// and may match inside a label: "example.com" also matches "myexample.com". The domain tree
// matches whole labels only.
bool DnsDiversion::isInterceptedDomain(const std::string& name) const {
    if (name.empty()) return false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (qor::endsWith(name, config_.matchSuffix)) return true;
    }
    // Called after the block above has released the lock, since matchDomainSuffix takes it again.
    return matchDomainSuffix(name);
}

bool DnsDiversion::matchDomainSuffix(const std::string& name) const {
    auto labels = labelsOf(name);
    std::lock_guard<std::mutex> l(mutex_);
    const DnsLabelLevel* level = &dnsDomainTree_;
    while (!labels.empty()) {
        auto it = level->find(labels.back());
        labels.pop_back();
        if (it == level->end()) return false;
        if (it->second.domainEnd) return true;
        level = &it->second.children;
    }
    return false;
}

void DnsDiversion::addDomainLabels(std::deque<std::string> labels, DnsLabelLevel& level) {
    DnsLabelLevel* current = &level;
    DnsLabelNode* node = nullptr;
    while (!labels.empty()) {
        std::string label = std::move(labels.back());
        labels.pop_back();
        // operator[] creates a missing node and reuses an existing one, so domains with a common
        // ending share their upper nodes.
        node = &(*current)[label];
        node->label = label;
        current = &node->children;
    }
    // Only the last node is marked. Adding a longer domain later does not clear the mark of a
    // shorter one on its path.
    if (node) node->domainEnd = true;
}

// Unlike reservePendingId this checks no limit, and an id already present keeps its earlier
// packet.
void DnsDiversion::addPendingDnsQuery(uint16_t id, std::shared_ptr<Tins::IP> packet) {
    std::lock_guard<std::mutex> l(mutex_);
    pendingDnsQueries_.emplace(id, Pending{clock_->steadyMillis(), std::move(packet)});
}

// Lookup and removal happen under one lock, so of several threads asking for the same id only one
// gets the packet; the others get an empty pointer.
std::shared_ptr<Tins::IP> DnsDiversion::takePendingDnsQuery(uint16_t id) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = pendingDnsQueries_.find(id);
    if (it == pendingDnsQueries_.end()) return {};
    auto p = std::move(it->second.packet);
    pendingDnsQueries_.erase(it);
    return p;
}

void DnsDiversion::expirePendingDnsQueries() {
    const uint64_t now = clock_->steadyMillis();
    std::lock_guard<std::mutex> l(mutex_);
    for (auto it = pendingDnsQueries_.begin(); it != pendingDnsQueries_.end();) {
        // A query stored at 5000 ms is kept at 14999 and dropped at 15000. Its packet is not sent
        // again, so a retry is up to the tunnel side.
        if (now - it->second.storedMs >= kPendingLifetimeMs)
            it = pendingDnsQueries_.erase(it);
        else
            ++it;
    }
}

size_t DnsDiversion::pendingCount() const {
    std::lock_guard<std::mutex> l(mutex_);
    return pendingDnsQueries_.size();
}

bool DnsDiversion::isPending(uint16_t id) const {
    std::lock_guard<std::mutex> l(mutex_);
    return pendingDnsQueries_.count(id) != 0;
}

}  // namespace qor::udpcomm
