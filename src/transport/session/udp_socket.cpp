#include "transport/session/udp_socket.h"

#include "platform/dnsfilter/dnsfilter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qor::udpcomm {

std::shared_ptr<UdpSocket> UdpSocket::open(int family) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return nullptr;
    // Room for bursts of tunnel traffic: the default buffers overflow at a
    // few hundred Mbit/s. The FORCE forms pass the system's ceiling when the
    // process may (the tunnel needs CAP_NET_ADMIN anyway); else the plain
    // forms, capped by the system.
    const int bytes = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    // Session and DNS-diversion sockets may send to port 53 outside the
    // tunnel (a server on the access client's fallback port): where the DNS
    // filter knows this program by a mark, they carry it. Through the root
    // helper the socket also gets the buffers above, which a process
    // without the right to pass the system's ceiling cannot give it: so
    // after the sizing here, which would otherwise shrink them again.
    qor::platform::dnsfilter::markOwnSocket(fd);
    return std::shared_ptr<UdpSocket>(new UdpSocket(fd, family));
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

bool UdpSocket::bindIpv4(const std::string& dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (!dotted.empty() && ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr) != 1) return false;
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool UdpSocket::bindToDevice(const std::string& ifname) {
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) return false;
    return ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), socklen_t(ifname.size())) == 0;
}

bool UdpSocket::setReuseAddr() {
    int one = 1;
    return ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool UdpSocket::sendTo(const std::string& data, const std::string& addr) {
    if (isClosed() || addr.empty()) return false;
    for (int tries = 0; tries < 3; ++tries) {
        ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(addr.data()), socklen_t(addr.size()));
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

bool UdpSocket::sendAll(const std::vector<std::string>& datagrams, const std::string& addr) {
    if (isClosed() || addr.empty()) return false;
    constexpr size_t kPerCall = 64;
    mmsghdr msgs[kPerCall];
    iovec iovs[kPerCall];
    size_t done = 0;
    int interrupted = 0;
    while (done < datagrams.size()) {
        const size_t n = std::min(kPerCall, datagrams.size() - done);
        for (size_t i = 0; i < n; ++i) {
            const std::string& d = datagrams[done + i];
            iovs[i].iov_base = const_cast<char*>(d.data());
            iovs[i].iov_len = d.size();
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = const_cast<char*>(addr.data());
            msgs[i].msg_hdr.msg_namelen = socklen_t(addr.size());
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(fd_, msgs, unsigned(n), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR && ++interrupted < 3) continue;
            return false;
        }
        done += size_t(sent);
    }
    return true;
}

bool UdpSocket::receive(std::string& data, sockaddr_storage& src) {
    thread_local std::vector<char> buf(0x20001);  // one per receive thread
    // One blocking call per datagram: it returns at once when one is queued
    // and waits otherwise; close() shuts the socket's receiving side down,
    // which ends the wait.
    while (!isClosed()) {
        socklen_t len = sizeof src;
        ssize_t n = ::recvfrom(fd_, buf.data(), 0x20000, 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (n < 0) {
            // ICMP errors surface here on some kernels; they do not end the loop.
            if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
                continue;
            return false;
        }
        // Closed while waiting (the shut-down socket reads as empty), or
        // since: what is still queued is not taken.
        if (isClosed()) return false;
        data.assign(buf.data(), size_t(n));
        return true;
    }
    return false;
}

uint16_t UdpSocket::localPort() const {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) != 0) return 0;
    if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return 0;
}

void UdpSocket::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Wakes a receive blocked on the socket (unconnected UDP too: the call
    // reports ENOTCONN there but shuts the receiving side down all the same).
    ::shutdown(fd_, SHUT_RD);
}

std::string ipv4SockaddrBytes(const sockaddr_in& a) {
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

std::string ipv6SockaddrBytes(const sockaddr_in6& a) {
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

namespace {
// Compares two socket-address records; the ports only when asked.
bool compareSockaddr(const std::string& a, const std::string& b, bool withPort) {
    if (a.size() < sizeof(sa_family_t) || b.size() < sizeof(sa_family_t)) return false;
    sa_family_t fa, fb;
    std::memcpy(&fa, a.data(), sizeof fa);
    std::memcpy(&fb, b.data(), sizeof fb);
    if (fa != fb) return false;
    if (fa == AF_INET && a.size() >= sizeof(sockaddr_in) && b.size() >= sizeof(sockaddr_in)) {
        sockaddr_in x, y;
        std::memcpy(&x, a.data(), sizeof x);
        std::memcpy(&y, b.data(), sizeof y);
        return (!withPort || x.sin_port == y.sin_port) && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (fa == AF_INET6 && a.size() >= sizeof(sockaddr_in6) && b.size() >= sizeof(sockaddr_in6)) {
        sockaddr_in6 x, y;
        std::memcpy(&x, a.data(), sizeof x);
        std::memcpy(&y, b.data(), sizeof y);
        return (!withPort || x.sin6_port == y.sin6_port) &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}
}  // namespace

bool sameSockaddr(const std::string& a, const std::string& b) {
    return compareSockaddr(a, b, true);
}

bool sameHostAddress(const std::string& a, const std::string& b) {
    return compareSockaddr(a, b, false);
}

}  // namespace qor::udpcomm
