#pragma once
// A UDP socket shared by the session that sends on it and the receive thread
// that reads it. close() wakes a blocked reader at once; the descriptor is
// released only when the last owner lets go, so its number cannot be reused
// under a reader that still holds it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qor::udpcomm {

class UdpSocket {
public:
    // A new datagram socket of the family (AF_INET or AF_INET6); empty on failure.
    static std::shared_ptr<UdpSocket> open(int family);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    int family() const { return family_; }

    // Binds to a dotted IPv4 address (empty: any) and port (0: the kernel's pick).
    bool bindIpv4(const std::string& dotted, uint16_t port = 0);
    // Ties the socket to a network interface (keeps its traffic off a tunnel).
    bool bindToDevice(const std::string& ifname);
    bool setReuseAddr();
    // addr: the socket-address record as bytes (sockaddr_in / sockaddr_in6).
    bool sendTo(const std::string& data, const std::string& addr);
    // Sends each datagram to addr, in order, many to a system call; false at
    // the first that fails (the rest are not sent).
    bool sendAll(const std::vector<std::string>& datagrams, const std::string& addr);
    // Waits for one datagram; false once closed or on a receive failure.
    bool receive(std::string& data, sockaddr_storage& src);
    // Local port, 0 when unknown.
    uint16_t localPort() const;

    // Marks a socket of a diverted DNS query (before its receive loop starts),
    // so the receive path looks its query up only for such sockets.
    void markDnsQuery() { dnsQuery_.store(true, std::memory_order_release); }
    bool isDnsQuery() const { return dnsQuery_.load(std::memory_order_acquire); }

    void close();
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }

private:
    UdpSocket(int fd, int family) : fd_(fd), family_(family) {}
    int fd_;
    int family_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> dnsQuery_{false};
};

using UdpSocketPtr = std::shared_ptr<UdpSocket>;

// Socket-address records as byte strings.
std::string ipv4SockaddrBytes(const sockaddr_in& a);
std::string ipv6SockaddrBytes(const sockaddr_in6& a);
// Same address and port (families must match too).
bool sameSockaddr(const std::string& a, const std::string& b);
// Same address, whatever the ports (families must match too).
bool sameHostAddress(const std::string& a, const std::string& b);

}  // namespace qor::udpcomm
