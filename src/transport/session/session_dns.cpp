// The session's side of the DNS diversion: the diversion socket, its replies
// and the expiry of pending queries. The diversion itself lives in
// transport/dnsdivert.

#include <arpa/inet.h>

#include "transport/session/local_address.h"
#include "transport/session/session.h"
#include "transport/session/session_internal.h"
#include "transport/session/session_mgr.h"

namespace qor::udpcomm {
namespace {

// The send-path hook of channels 1/33/65/81.
class DnsDivertHook : public IDnsDiversion {
public:
    explicit DnsDivertHook(std::shared_ptr<DnsDiversion> d) : d_(std::move(d)) {}
    bool divert(uint8_t, const std::string& packet) override { return d_->divert(packet); }

private:
    std::shared_ptr<DnsDiversion> d_;
};

bool isLoopbackText(const std::string& ip) {
    in_addr a{};
    return ::inet_pton(AF_INET, ip.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool UdpClientSession::configureDnsDiversion(const DnsDivertConfig& config) {
    auto sock = UdpSocket::open(AF_INET);
    if (!sock) {
        printMessage("dns divert: no socket");
        return false;
    }
    // Like the session's own socket, the diversion stays off the tunnel: bound
    // to the default-route adapter (not for a server on loopback).
    if (!isLoopbackText(config.serverIp)) {
        std::optional<LocalBind> local = options_.localAddress ? options_.localAddress() : defaultLocalBind();
        if (local && !local->address.empty() && !sock->bindIpv4(local->address))
            printMessage("dns divert: bind to the local address failed");
        if (local && options_.bindToInterface && !local->interfaceName.empty() &&
            !sock->bindToDevice(local->interfaceName))
            printMessage("dns divert: bind to interface %s failed", local->interfaceName.c_str());
    }
    auto diversion = std::make_shared<DnsDiversion>(clock_);
    std::weak_ptr<UdpSocket> weak = sock;
    diversion->configure(config, [weak](const std::string& message, const std::string& addr) {
        auto s = weak.lock();
        return s && !s->isClosed() && s->sendTo(message, addr);
    });
    std::weak_ptr<UdpClientSession> self = weak_from_this();
    diversion->setLogCallback([self](const std::string& text) {
        if (auto s = self.lock()) s->printMessage("%s", text.c_str());
    });
    UdpSocketPtr old;
    {
        Lock l(*this);
        if (destroyed_) {
            sock->close();
            return false;
        }
        old = std::move(dnsSocket_);
        dnsSocket_ = sock;
        dnsDiversion_ = diversion;
        dns_ = std::make_shared<DnsDivertHook>(diversion);
    }
    if (old) old->close();
    ResendPacketSessionMgr::getInstance().startConnectReadLoop(connUuid_, sock, true);
    return true;
}

UdpSocketPtr UdpClientSession::dnsSocket() const {
    Lock l(*this);
    return dnsSocket_;
}

UdpSocketPtr UdpClientSession::takeDnsSocket() {
    Lock l(*this);
    return std::move(dnsSocket_);
}

void UdpClientSession::handleDnsReply(const std::string& datagram, const sockaddr_in& from) {
    std::shared_ptr<DnsDiversion> d;
    std::shared_ptr<QorDataChannelBase> handler;
    {
        Lock l(*this);
        d = dnsDiversion_;
        handler = channels_[CHANNEL_IP_PACKET];
    }
    if (!d) return;
    if (!d->isServerAddress(from)) {
        printMessage("handleRcvedUdpPacket drop invalid dns port ");
        return;
    }
    auto packet = d->handleDnsReply(datagram);
    // Delivered as channel-1 data, without the session mutex.
    if (packet && handler) handler->onChannelNetPacket(CHANNEL_IP_PACKET, *packet);
}

void UdpClientSession::expirePendingDnsQueries() {
    std::shared_ptr<DnsDiversion> d;
    {
        Lock l(*this);
        d = dnsDiversion_;
    }
    if (d) d->expirePendingDnsQueries();
}

}  // namespace qor::udpcomm
