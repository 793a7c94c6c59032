#include "platform/netlink/watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qor::platform::netlink {

std::unique_ptr<RouteWatch> RouteWatch::start(std::function<void()> changed) {
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int e = errno;
        ::close(sock);
        errno = e;
        return nullptr;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int e = errno;
        ::close(sock);
        errno = e;
        return nullptr;
    }
    return std::unique_ptr<RouteWatch>(new RouteWatch(sock, wake, std::move(changed)));
}

RouteWatch::RouteWatch(int sock, int wake, std::function<void()> changed)
    : sock_(sock), wake_(wake), changed_(std::move(changed)) {
    thread_ = std::thread([this] { run(); });
}

RouteWatch::~RouteWatch() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(sock_);
    ::close(wake_);
}

void RouteWatch::run() {
    ::pthread_setname_np(::pthread_self(), "qor-route-watch");
    char buf[16 * 1024];
    for (;;) {
        pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & (POLLIN | POLLERR))) continue;
        // What is queued is one burst: read it (a bounded number at a time),
        // then tell once. What is in it does not matter; the listener looks
        // at the table itself.
        bool any = false;
        for (int i = 0; i < 256; ++i) {
            const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == ENOBUFS)) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the socket is broken
            break;
        }
        if (any && changed_) changed_();
    }
}

}  // namespace qor::platform::netlink
