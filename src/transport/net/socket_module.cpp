/*
 * Opens, connects and serves IPv4 sockets and moves bytes through them, keeping errno usable for
 * the caller across logging and clean-up. set_address turns host and service texts into the
 * sockaddr_in that bindServer, connectedClient and udp_client work with. Bounded waits go through
 * pollOne, which connect_timeout and tcp_recv_timeout share. The state shared between calls is the
 * replaceable sleeper behind gSleepMutex; the rest lives in the descriptors and the callers'
 * buffers.
 */
#include "transport/net/socket_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace qor {

namespace {

std::mutex gSleepMutex;
std::function<void(int)> gSleeper;

void pause(int ms) {
    std::function<void(int)> s;
    {
        // The sleeper is copied under the lock and run after its release, so a long pause does not
        // hold up setSocketModuleSleep, and a sleeper that calls that function does not deadlock.
        std::lock_guard<std::mutex> lock(gSleepMutex);
        s = gSleeper;
    }
    if (s)
        s(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One line on stdout; texts ending in "errno is " get the error number.
void say(const char* text, bool withErrno = false) {
    // Building the string and writing to stdout may change errno, so it is read first, printed
    // from the copy and put back at the end. The functions that log and then return -1 rely on
    // this to hand on the failing call's error.
    int e = errno;
    std::string line = text;
    if (withErrno) line += std::to_string(e);
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    errno = e;
}

void closeKeepErrno(int fd) {
    // close can set errno itself, which would hide the error that led to the clean-up.
    int e = errno;
    ::close(fd);
    errno = e;
}

bool allDigits(const char* s) {
    // Null and empty texts count as not digits, so set_address takes both to its service-name
    // branch, where null fails before the lookup.
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Remaining milliseconds until deadline, never negative.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// poll for one event, repeating on EINTR within the same deadline.
// >0 ready (revents in *revents), 0 timeout, -1 failure.
int pollOne(int fd, short events, int timeoutMs, short* revents) {
    // poll takes a negative timeout as "wait forever"; here it becomes a single check without
    // waiting.
    if (timeoutMs < 0) timeoutMs = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int wait = timeoutMs;
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) {
            // Only the rest of the time is waited for: a signal 200 ms into a 500 ms wait leaves
            // about 300. Once the deadline has passed this is 0 and poll makes one last check.
            wait = remainingMs(deadline);
            continue;
        }
        // poll also reports POLLERR and POLLHUP, which nobody asked for, and both count as ready
        // here. The callers learn the cause from their next step: SO_ERROR in connect_timeout,
        // recv in tcp_recv_timeout.
        if (r > 0) {
            *revents = p.revents;
            // Not a descriptor: a failed wait, as select would report it.
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
        }
        return r;
    }
}

bool setBuffers(int fd, int size) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

int bindServer(const char* host, const char* service, int type, const char* proto, const char* retryText,
               const char* failText) {
    sockaddr_in addr{};
    if (!set_address(host, service, &addr, proto)) return -1;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT. It has
    // to be set before bind to have an effect.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        closeKeepErrno(fd);
        return -1;
    }
    int wait = 1000;
    for (;;) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        // Only a busy address is tried again. wait grows before each pause, giving pauses of 2000,
        // 3000, 4000 and 5000 ms; at 5000 the test ends the loop. That makes at most five bind
        // calls and 14 seconds of pausing.
        if (errno != EADDRINUSE || wait > 4999) break;
        wait += 1000;
        pause(wait);
        say(retryText, true);
    }
    say(failText, true);
    closeKeepErrno(fd);
    return -1;
}

int connectedClient(const sockaddr_in& addr, int bufferSize, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("tcp_client socket call failed! errno is ", true);
        return -1;
    }
    // The sizes go in before connect because TCP settles its window scaling in the handshake; a
    // larger receive buffer set later could not be used in full. A bufferSize of 0 keeps the
    // system's sizes.
    if (bufferSize > 0 && !setBuffers(fd, bufferSize)) {
        say("tcp_client setsockopt failed! errno is ", true);
        closeKeepErrno(fd);
        return -1;
    }
    int r = timeoutMs > 0 ? connect_timeout(fd, &addr, timeoutMs)
                          : ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (r != 0) {
        say("tcp_client connect failed! errno is ", true);
        closeKeepErrno(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void setSocketModuleSleep(std::function<void(int)> sleeper) {
    std::lock_guard<std::mutex> lock(gSleepMutex);
    gSleeper = std::move(sleeper);
}

bool set_address(const char* host, const char* service, sockaddr_in* addr, const char* protocol) {
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    if (!host || !*host) {
        addr->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_aton(host, &addr->sin_addr) == 0) {
        // Reached when inet_aton refuses the text. inet_aton also accepts short forms such as
        // "127.1", so those never get to the resolver.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* list = nullptr;
        // No service is passed, so the port in the results is meaningless; only the address of the
        // first IPv4 entry is taken and the port is filled in below.
        if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
        bool found = false;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addr) {
                addr->sin_addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
                found = true;
                break;
            }
        }
        ::freeaddrinfo(list);
        if (!found) return false;
    }
    if (allDigits(service)) {
        addr->sin_port = htons(static_cast<uint16_t>(std::strtoul(service, nullptr, 10)));
    } else {
        if (!service) return false;
        servent entry{};
        servent* found = nullptr;
        char buf[1024];
        if (::getservbyname_r(service, protocol, &entry, buf, sizeof buf, &found) != 0 || !found)
            return false;
        // s_port is already in network order, unlike the number parsed above, so it must not go
        // through htons. It is read while buf, which backs the entry, is still alive.
        addr->sin_port = static_cast<in_port_t>(found->s_port);
    }
    return true;
}

int tcp_server(const char* host, const char* service) {
    int fd = bindServer(host, service, SOCK_STREAM, "tcp", "tcp_server bind failed tryagain errno is ",
                        "tcp_server bind failed errno is ");
    if (fd < 0) return -1;
    // 500 is the length asked for the queue of connections waiting for accept; the system may cap
    // it lower.
    if (::listen(fd, 500) != 0) {
        say("tcp_server listen failed! errno is ", true);
        closeKeepErrno(fd);
        return -1;
    }
    return fd;
}

int udp_server(const char* host, const char* service) {
    return bindServer(host, service, SOCK_DGRAM, "udp", "udp_server bind failed tryagain errno is ",
                      "udp_server bind failed errno is ");
}

int tcp_client(const char* host, const char* service) {
    sockaddr_in addr{};
    if (!set_address(host, service, &addr, "tcp")) {
        say("tcp_client set_address call failed!", true);
        return -1;
    }
    return connectedClient(addr, 0, 0);
}

int tcp_client_ip(const char* ip, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // An unreadable text must not become 0.0.0.0: on Linux that would reach
    // this host's own services instead of failing.
    if (!ip || ::inet_aton(ip, &addr.sin_addr) == 0) {
        errno = EADDRNOTAVAIL;
        say("tcp_client connect failed! errno is ", true);
        return -1;
    }
    return connectedClient(addr, 0, 0);
}

int tcp_client_buffered(const char* host, const char* service) {
    sockaddr_in addr{};
    if (!set_address(host, service, &addr, "tcp")) {
        say("tcp_client set_address call failed!");
        return -1;
    }
    return connectedClient(addr, 1310720, 0);
}

int tcp_client_timeout(const char* host, const char* service, int timeoutMs) {
    sockaddr_in addr{};
    if (!set_address(host, service, &addr, "tcp")) {
        say("tcp_client set_address call failed!");
        return -1;
    }
    // Same steps as connectedClient, but timeoutMs goes to connect_timeout as it is, so 0 means a
    // plain blocking connect here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("tcp_client socket call failed! errno is ", true);
        return -1;
    }
    if (!setBuffers(fd, 131072)) {
        say("tcp_client setsockopt failed! errno is ", true);
        closeKeepErrno(fd);
        return -1;
    }
    if (connect_timeout(fd, &addr, timeoutMs) != 0) {
        say("tcp_client connect failed! errno is ", true);
        closeKeepErrno(fd);
        return -1;
    }
    return fd;
}

// Starts the connect in non-blocking mode, waits for the socket to become writable and then asks
// SO_ERROR for the outcome. A negative timeoutMs gives one check without waiting. Whatever the
// result, the socket stays open.
int connect_timeout(int fd, const sockaddr_in* addr, int timeoutMs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(addr);
    if (timeoutMs == 0) return ::connect(fd, sa, sizeof *addr);
    set_nonblocking(fd);
    int r;
    do {
        // Calling connect again after a signal is harmless here: if the attempt is already under
        // way it gives EALREADY, handled like EINPROGRESS, and if it has finished meanwhile it
        // gives EISCONN, turned into success below.
        r = ::connect(fd, sa, sizeof *addr);
    } while (r < 0 && errno == EINTR);
    int result = -1;
    if (r == 0) {
        result = 0;
    } else if (errno == EINPROGRESS || errno == EALREADY) {
        short revents = 0;
        int p = pollOne(fd, POLLOUT, timeoutMs, &revents);
        if (p == 0) {
            errno = ETIMEDOUT;
        } else if (p > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means that the attempt has ended, not that it succeeded. A refused
            // connection arrives here too, with ECONNREFUSED in err.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
                if (err == 0)
                    result = 0;
                else
                    errno = err;
            }
        }
    }
    if (result == -1 && errno == EISCONN) result = 0;
    // set_blocking makes fcntl calls that may overwrite errno, so the connect error is carried
    // past them.
    int e = errno;
    set_blocking(fd);
    errno = e;
    return result;
}

// The socket is not connected to the peer. addr is the result the caller keeps and passes to each
// udp_send.
int udp_client(const char* host, const char* service, sockaddr_in* addr) {
    if (!set_address(host, service, addr, "udp")) return -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("udp_client socket call failed! errno is ", true);
        return -1;
    }
    return fd;
}

int udp_send(int fd, const void* data, size_t len, const sockaddr_in* addr) {
    return static_cast<int>(
        ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in)));
}

int udp_recv(void* buf, size_t size, int fd, sockaddr_in* addr, socklen_t* addrLen) {
    // Only the first n bytes are cleared and offered to recvfrom. A datagram longer than n is cut,
    // and its remainder is lost, not left for the next call.
    size_t n = size < kUdpRecvMax ? size : kUdpRecvMax;
    std::memset(buf, 0, n);
    ssize_t r;
    do {
        r = ::recvfrom(fd, buf, n, 0, reinterpret_cast<sockaddr*>(addr), addrLen);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

// Loops over partial sends with a 10 ms pause after each. Meant for a blocking socket: on a
// non-blocking one a full send buffer ends the call with -1, even if earlier bytes have gone out.
int tcp_send_all(int fd, const void* data, int len) {
    if (len <= 0) return len;
    const char* p = static_cast<const char*>(data);
    int remaining = len;
    while (remaining > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
        // would end the process.
        ssize_t n = ::send(fd, p, static_cast<size_t>(remaining), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return static_cast<int>(n);
        }
        p += n;
        remaining -= static_cast<int>(n);
        if (remaining > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return len;
}

int tcp_send(int fd, const void* data, int len) {
    ssize_t n;
    do {
        // A negative length is sent as 0, since the cast to size_t would turn it into a huge one.
        // The result may be less than len; sending the rest is up to the caller.
        n = ::send(fd, data, static_cast<size_t>(len < 0 ? 0 : len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int tcp_recv(int fd, void* buf, int size) {
    ssize_t n;
    do {
        n = ::recv(fd, buf, static_cast<size_t>(size < 0 ? 0 : size), 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int tcp_recv_timeout(int fd, void* buf, int size, int timeoutMs) {
    short revents = 0;
    int p = pollOne(fd, POLLIN, timeoutMs, &revents);
    if (p < 0) return -2;
    if (p == 0) return -1;
    // A close by the peer also makes the socket readable; recv then gives 0, which is passed on as
    // such.
    int n = tcp_recv(fd, buf, size);
    if (n < 0) return -3;
    return n;
}

int tcp_send_retry(int fd, const void* data, int len, int maxRetries) {
    const char* p = static_cast<const char*>(data);
    int remaining = len < 0 ? 0 : len;
    // Counts over the whole call and is not reset by progress, so partial sends use it up as well.
    // With maxRetries 3, at most four sends are made, not counting those a signal interrupted.
    int tries = 0;
    while (remaining > 0) {
        ssize_t n = ::send(fd, p, static_cast<size_t>(remaining), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        } else {
            p += n;
            remaining -= static_cast<int>(n);
            if (remaining == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (++tries > maxRetries) break;
    }
    return (len < 0 ? 0 : len) - remaining;
}

int set_nonblocking(int fd) {
    // The flags are read first and written back with one bit changed, so the descriptor's other
    // status flags, such as O_APPEND, survive.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int set_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

}  // namespace qor
