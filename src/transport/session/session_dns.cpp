// The session's side of the DNS diversion: one socket per diverted query,
// its reply and the expiry of pending queries. The diversion itself lives in
// transport/dnsdivert.

#include <arpa/inet.h>

#include <cstring>

#include "transport/session/local_address.h"
#include "transport/session/session.h"
#include "transport/session/session_internal.h"
#include "transport/session/session_mgr.h"

namespace qor::udpcomm {
namespace {

// The send-path hook of channels 1/33/65/81.
class DnsDivertHook : public IDnsDiversion {
public:
    // Shares ownership of the diversion, so a hook still in a caller's hands after
    // configureDnsDiversion() has replaced it keeps a live object to call.
    explicit DnsDivertHook(std::shared_ptr<DnsDiversion> d) : d_(std::move(d)) {}
    bool divert(uint8_t, const std::string& packet) override { return d_->divert(packet); }

private:
    std::shared_ptr<DnsDiversion> d_;
};

bool isLoopbackAddr(const std::string& addr) {
    if (addr.size() != sizeof(sockaddr_in)) return false;
    sockaddr_in a;
    std::memcpy(&a, addr.data(), sizeof a);
    return a.sin_family == AF_INET && (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

bool UdpClientSession::configureDnsDiversion(const DnsDivertConfig& config) {
    auto diversion = std::make_shared<DnsDiversion>(clock_);
    // The session owns the diversion, so strong references in its callbacks would form a cycle and
    // neither would be freed. Once the session is gone the query callback answers false.
    std::weak_ptr<UdpClientSession> self = weak_from_this();
    diversion->configure(config, [self](const DnsUpstreamQuery& q) {
        auto s = self.lock();
        return s && s->sendDnsQuery(q);
    });
    diversion->setLogCallback([self](const std::string& text) {
        if (auto s = self.lock()) s->printMessage("%s", text.c_str());
    });
    std::vector<UdpSocketPtr> old;
    {
        // Old sockets, diversion and hook change in one locked step, so no thread sees the new
        // diversion paired with sockets of the old one's queries. takeDnsSockets() locks again,
        // which the depth count of Lock allows.
        Lock l(*this);
        if (destroyed_) return false;
        old = takeDnsSockets();
        dnsDiversion_ = diversion;
        dns_ = std::make_shared<DnsDivertHook>(diversion);
    }
    for (auto& s : old)
        s->close();
    return true;
}

// Sends one query from its own socket and files that socket under the query id. False means
// nothing stays open or filed for this call.
bool UdpClientSession::sendDnsQuery(const DnsUpstreamQuery& q) {
    auto sock = UdpSocket::open(AF_INET);
    if (!sock) {
        printMessage("dns divert: no socket");
        return false;
    }
    sock->markDnsQuery();
    // Like the session's own socket, a query stays off the tunnel: bound to
    // the default-route adapter (not for a server on loopback).
    std::string address;
    if (!isLoopbackAddr(q.serverAddr)) {
        // The option, when set, replaces the default lookup. A failed bind to the interface is
        // only logged and the query still goes out.
        std::optional<LocalBind> local = options_.localAddress ? options_.localAddress() : defaultLocalBind();
        if (local) address = local->address;
        if (local && options_.bindToInterface && !local->interfaceName.empty() &&
            !sock->bindToDevice(local->interfaceName))
            printMessage("dns divert: bind to interface %s failed", local->interfaceName.c_str());
    }
    // The caller tries another port when this one is taken.
    if (!sock->bindIpv4(address, q.sourcePort) || !sock->sendTo(q.message, q.serverAddr)) {
        sock->close();
        return false;
    }
    {
        Lock l(*this);
        // The session may have been destroyed while the query was being sent; a socket filed now
        // would miss the clean-up.
        if (destroyed_) {
            sock->close();
            return false;
        }
        // An id has one socket at most: a new id gets an empty slot, a reused one has its earlier
        // socket closed first.
        auto& slot = dnsQuerySockets_[q.id];
        if (slot) slot->close();
        slot = sock;
    }
    // Reading starts only after the socket is filed, so that isDnsQuerySocket() can already match
    // an early reply to its id.
    ResendPacketSessionMgr::getInstance().startConnectReadLoop(connUuid_, sock, true);
    return true;
}

UdpSocketPtr UdpClientSession::dnsQuerySocket(uint16_t id) const {
    Lock l(*this);
    auto it = dnsQuerySockets_.find(id);
    return it == dnsQuerySockets_.end() ? nullptr : it->second;
}

size_t UdpClientSession::dnsQuerySocketCount() const {
    Lock l(*this);
    return dnsQuerySockets_.size();
}

// Reverse lookup by pointer, linear in the open queries; id is written only on a match.
bool UdpClientSession::isDnsQuerySocket(const UdpSocketPtr& s, uint16_t& id) const {
    Lock l(*this);
    for (const auto& [qid, sock] : dnsQuerySockets_)
        if (sock == s) {
            id = qid;
            return true;
        }
    return false;
}

// Empties the map and passes ownership on: the caller has to close what it gets, preferably after
// releasing the mutex.
std::vector<UdpSocketPtr> UdpClientSession::takeDnsSockets() {
    Lock l(*this);
    std::vector<UdpSocketPtr> all;
    for (auto& [id, sock] : dnsQuerySockets_)
        all.push_back(std::move(sock));
    dnsQuerySockets_.clear();
    return all;
}

void UdpClientSession::closeDoneDnsSockets() {
    std::shared_ptr<DnsDiversion> d;
    std::vector<UdpSocketPtr> done;
    {
        Lock l(*this);
        d = dnsDiversion_;
        for (auto it = dnsQuerySockets_.begin(); it != dnsQuerySockets_.end();) {
            // With no diversion every socket counts as done. If 5 and 9 are open and only 9 is
            // pending, 5 is moved out and erased, and 9 stays.
            if (!d || !d->isPending(it->first)) {
                done.push_back(std::move(it->second));
                it = dnsQuerySockets_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : done)
        s->close();
}

void UdpClientSession::handleDnsReply(const std::string& datagram, const sockaddr_in& from, uint16_t id) {
    std::shared_ptr<DnsDiversion> d;
    std::shared_ptr<QorDataChannelBase> handler;
    {
        // Both pointers are copied under the mutex, so a reconfiguration on another thread cannot
        // free them during the calls below.
        Lock l(*this);
        d = dnsDiversion_;
        handler = channels_[CHANNEL_IP_PACKET];
    }
    if (!d) return;
    if (!d->isServerAddress(from)) {
        printMessage("handleRcvedUdpPacket drop invalid dns port ");
        return;
    }
    auto packet = d->handleDnsReply(datagram, id);
    // Without a packet the socket stays open for a later datagram, until expiry removes the query.
    if (packet) closeDoneDnsSockets();
    // Delivered as channel-1 data, without the session mutex.
    if (packet && handler) handler->onChannelNetPacket(CHANNEL_IP_PACKET, *packet);
}

void UdpClientSession::expirePendingDnsQueries() {
    std::shared_ptr<DnsDiversion> d;
    {
        Lock l(*this);
        d = dnsDiversion_;
    }
    if (!d) return;
    // Expiry comes first, because closeDoneDnsSockets() keeps the socket of any id that is still
    // pending.
    d->expirePendingDnsQueries();
    closeDoneDnsSockets();
}

}  // namespace qor::udpcomm
