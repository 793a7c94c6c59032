#include "testing/accessserver/gateway.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qor::testsrv {
namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t addressAt(const std::string& packet, std::size_t offset) {
    std::uint32_t a = 0;
    std::memcpy(&a, packet.data() + offset, 4);
    return a;
}

// Version 4, a whole header, and a total length the bytes hold.
bool isIpv4Packet(const std::string& p) {
    if (p.size() < 20) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(p.data());
    const std::size_t ihl = static_cast<std::size_t>(b[0] & 0x0F) * 4;
    const std::size_t total = (static_cast<std::size_t>(b[2]) << 8) | b[3];
    return (b[0] >> 4) == 4 && ihl >= 20 && total >= ihl && total <= p.size();
}

}  // namespace

int openTunDevice(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return -EINVAL;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    return fd;
}

Gateway::Gateway(int udpFd, int tunFd, ServerConfig config, AccessServerCore::EventFn onEvent)
    : udpFd_(udpFd), tunFd_(tunFd) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Room for bursts: with the default buffers the gateway's socket, not the
    // client under test, drops datagrams first (the FORCE forms need
    // CAP_NET_ADMIN, which the topology's gateway has; else the plain ones).
    const int bytes = 4 << 20;
    if (::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::setsockopt(udpFd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(udpFd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    core_ = std::make_unique<AccessServerCore>(
        std::move(config),
        [this](const Endpoint& to, const std::string& d, bool) {
            const sockaddr_in sa = to.sockaddr();
            ::sendto(udpFd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa),
                     sizeof sa);
        },
        [this, onEvent = std::move(onEvent)](const std::string& line) {
            {
                std::lock_guard lk(eventsMu_);
                if (events_.size() < kKeptPackets) events_.push_back(line);
            }
            if (onEvent) onEvent(line);
        });
    core_->setIpPacketHandler([this](std::uint64_t sid, const std::string& p) { fromSession(sid, p); });
    socketThread_ = std::thread([this] { runSocket(); });
    tunThread_ = std::thread([this] { runTun(); });
}

Gateway::~Gateway() {
    running_ = false;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // The loops still see the flag at their next time-out.
    }
    socketThread_.join();
    tunThread_.join();
    ::close(udpFd_);
    ::close(tunFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

GatewayStats Gateway::stats() const {
    std::lock_guard lk(mu_);
    return stats_;
}

std::vector<std::string> Gateway::packetsToTun() const {
    std::lock_guard lk(mu_);
    return toTun_;
}

std::vector<std::string> Gateway::packetsFromTun() const {
    std::lock_guard lk(mu_);
    return fromTun_;
}

std::vector<std::string> Gateway::events() const {
    std::lock_guard lk(eventsMu_);
    return events_;
}

void Gateway::fromSession(std::uint64_t sessionId, const std::string& packet) {
    bool kept = false;
    {
        std::lock_guard lk(mu_);
        if (!isIpv4Packet(packet)) {
            ++stats_.notIpv4;
            return;
        }
        // The session's tunnel address is whatever source it sends from;
        // replies to it go back to this session.
        sessionByAddress_[addressAt(packet, 12)] = sessionId;
        // Counted and kept before the write: the reply can be back at the
        // sender (and the test reading these) before this thread runs again.
        ++stats_.toTun;
        kept = toTun_.size() < kKeptPackets;
        if (kept) toTun_.push_back(packet);
    }
    const bool written = ::write(tunFd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    if (written) return;
    // Only this thread adds to the kept packets: the last one is this one.
    std::lock_guard lk(mu_);
    --stats_.toTun;
    ++stats_.writeErrors;
    if (kept) toTun_.pop_back();
}

void Gateway::fromTun(const std::string& packet) {
    std::uint64_t sid = 0;
    {
        std::lock_guard lk(mu_);
        auto it =
            isIpv4Packet(packet) ? sessionByAddress_.find(addressAt(packet, 16)) : sessionByAddress_.end();
        if (it == sessionByAddress_.end()) {
            ++stats_.unroutable;
            return;
        }
        sid = it->second;
        ++stats_.fromTun;
        if (fromTun_.size() < kKeptPackets) fromTun_.push_back(packet);
    }
    core_->sendChannelData(sid, 1, packet, Clock::now());
}

void Gateway::runSocket() {
    // Named so that a benchmark can tell the gateway's CPU from the client's.
    pthread_setname_np(pthread_self(), "qor-gateway");
    std::string buf(65536, '\0');
    auto nextTick = Clock::now();
    while (running_) {
        pollfd p[2] = {{udpFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::poll(p, 2, 10);
        if (n > 0 && (p[0].revents & POLLIN)) {
            // A bounded batch per wake-up keeps the ticks served.
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t r = ::recvfrom(udpFd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                if (r <= 0) break;
                core_->onDatagram(buf.substr(0, static_cast<std::size_t>(r)), Endpoint::from(from),
                                  Clock::now());
            }
        }
        const auto now = Clock::now();
        if (now >= nextTick) {
            core_->onTick(now);
            nextTick = now + std::chrono::milliseconds(10);
        }
    }
}

void Gateway::runTun() {
    pthread_setname_np(pthread_self(), "qor-gateway-tun");
    std::string buf(65536, '\0');
    while (running_) {
        // The wake-up descriptor stays readable once written, so both loops see it.
        pollfd p[2] = {{tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::poll(p, 2, 100);
        if (n <= 0 || !(p[0].revents & POLLIN)) continue;
        for (int i = 0; i < 256; ++i) {
            const ssize_t r = ::read(tunFd_, buf.data(), buf.size());
            if (r <= 0) break;
            fromTun(buf.substr(0, static_cast<std::size_t>(r)));
        }
    }
}

}  // namespace qor::testsrv
