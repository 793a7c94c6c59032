/*
 * Binds IPv4 UDP sockets, or takes over one bound elsewhere, and serves them from one poll thread.
 * Either open() or adopt() must succeed before start(), since both fill in the descriptors that
 * run() polls, including the eventfd. run() hands each datagram and each tick to the stored
 * callbacks on the loop's thread, while send() writes to the same sockets on its caller's thread.
 * The descriptors are shared without a lock, so their lifetime rests on stop() joining the thread
 * before closeAll().
 */
#include "testing/accessserver/udp_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::testsrv {

std::string Endpoint::text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF,
                  (addr >> 8) & 0xFF, addr & 0xFF, port);
    return buf;
}

sockaddr_in Endpoint::sockaddr() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

Endpoint Endpoint::from(const sockaddr_in& sa) {
    return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

bool Endpoint::parse(const std::string& dotted, std::uint16_t port, Endpoint& out) {
    in_addr a{};
    // inet_pton returns 1 only for a full dotted address, so host names and the empty string fail
    // here and leave out untouched.
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
    out = Endpoint{ntohl(a.s_addr), port};
    return true;
}

bool isLoopback(const Endpoint& e) {
    return (e.addr >> 24) == 127;
}

namespace {
// Returns a non-blocking descriptor the caller must close, or -1 with error set and nothing left
// open.
int bindUdp(const Endpoint& at, Endpoint& bound, std::string& error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in sa = at.sockaddr();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The text is built before the close below, which could overwrite errno.
        error = "bind " + at.text() + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Reads the address back because a bind to port 0 lets the kernel choose the port, and bound
    // must carry the real one.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound = Endpoint::from(sa);
    return fd;
}
}  // namespace

UdpLoop::~UdpLoop() {
    stop();
}

void UdpLoop::closeAll() {
    // Resetting each descriptor to -1 makes a second call harmless and keeps it from closing a
    // number the process has since reused.
    for (int* fd : {&fd_, &altFd_, &wakeFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool UdpLoop::open(const std::string& address, std::uint16_t port, const std::string& altAddress) {
    Endpoint at;
    if (!Endpoint::parse(address, port, at) || !isLoopback(at)) {
        error_ = "not a loopback address: " + address;
        return false;
    }
    // Both addresses are checked before the first socket is made, so a bad second address leaves
    // nothing to undo.
    Endpoint alt;
    if (!altAddress.empty() && (!Endpoint::parse(altAddress, 0, alt) || !isLoopback(alt))) {
        error_ = "not a loopback address: " + altAddress;
        return false;
    }
    fd_ = bindUdp(at, local_, error_);
    if (fd_ < 0) return false;
    if (!altAddress.empty()) {
        altFd_ = bindUdp(alt, altLocal_, error_);
        if (altFd_ < 0) {
            closeAll();
            return false;
        }
    }
    return openWake();
}

bool UdpLoop::openWake() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
        closeAll();
        return false;
    }
    return true;
}

bool UdpLoop::adopt(int boundFd) {
    if (boundFd < 0) {
        error_ = "no socket";
        return false;
    }
    fd_ = boundFd;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // The caller's socket may be blocking, and run() reads until recvfrom fails, so without
    // O_NONBLOCK the thread would hang there once the queue is empty.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
        error_ = "not a bound IPv4 socket";
        closeAll();
        return false;
    }
    local_ = Endpoint::from(sa);
    return openWake();
}

bool UdpLoop::start(OnDatagram onDatagram, OnTick onTick, std::chrono::milliseconds tick) {
    if (fd_ < 0 || running_) return false;
    onDatagram_ = std::move(onDatagram);
    onTick_ = std::move(onTick);
    // Set before the thread exists, because run() leaves its loop as soon as it sees the flag
    // false.
    running_ = true;
    thread_ = std::thread([this, tick] { run(tick); });
    return true;
}

void UdpLoop::stop() {
    if (thread_.joinable()) {
        running_ = false;
        std::uint64_t one = 1;
        // Nothing reads the eventfd, so it stays readable after this write and a thread that has
        // not yet reached poll() still wakes at once.
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    closeAll();
}

bool UdpLoop::send(const std::string& bytes, const Endpoint& to, bool fromAlt) {
    // Without a second socket, a request to send from it falls back to the main one.
    int fd = (fromAlt && altFd_ >= 0) ? altFd_ : fd_;
    if (fd < 0) return false;
    sockaddr_in sa = to.sockaddr();
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(bytes.size());
}

void UdpLoop::run(std::chrono::milliseconds tick) {
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is truncated.
    std::string buf(65536, '\0');
    auto nextTick = std::chrono::steady_clock::now() + tick;
    while (running_) {
        // The optional second socket comes last so that count can leave it out; the eventfd is
        // always index 1, which the read loop skips.
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {altFd_, POLLIN, 0}};
        nfds_t count = altFd_ >= 0 ? 3 : 2;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick -
                                                                          std::chrono::steady_clock::now());
        // An overdue tick gives a negative wait, which poll() would take as "wait forever", so it
        // becomes 0.
        int timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count());
        int r = ::poll(fds, count, timeout);
        if (r < 0 && errno != EINTR) break;
        if (!running_) break;
        for (nfds_t i = 0; r > 0 && i < count; ++i) {
            if (i == 1 || !(fds[i].revents & POLLIN)) continue;
            // Bounded batch per wake so ticks keep coming under a flood.
            for (int k = 0; k < 256; ++k) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
                // Usually means the queue is drained. A length of 0 is a valid empty datagram and
                // is passed on.
                if (n < 0) break;
                if (onDatagram_)
                    onDatagram_(buf.substr(0, static_cast<std::size_t>(n)), Endpoint::from(from));
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            if (onTick_) onTick_();
            // Counted from now and not from the missed time, so late ticks are not made up: with a
            // 10 ms tick due at 10 but run at 25, the next is due at 35.
            nextTick = now + tick;
        }
    }
}

}  // namespace qor::testsrv
