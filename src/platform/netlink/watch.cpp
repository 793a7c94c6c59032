#include "platform/netlink/watch.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/netlink/netlink.h"

// The kernel's NLMSG_OK macro compares signed with unsigned lengths.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace qor::platform::netlink {

namespace {

bool wantsDevice(const WatchInterest& interest, uint32_t index) {
    return !interest.device || interest.device(index);
}

// A route added, as the listener wants to hear of it: by its header alone
// unless it asked for the rows, so a flood costs no attribute walk then.
unsigned routeAdded(const nlmsghdr* msg, const WatchInterest& interest) {
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return 0;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    // The local table holds the machine's own addresses, never a way out.
    if (r->rtm_family != AF_INET || r->rtm_type != RTN_UNICAST || r->rtm_table == RT_TABLE_LOCAL) return 0;
    if (interest.added) {
        uint32_t table = 0;
        for (const ForwardRow& row : routeRows(msg, &table))
            interest.added(row, table);
    }
    return kWatchRouteAdded;
}

unsigned classifyRoute(const nlmsghdr* msg, const WatchInterest& interest) {
    // A replacement takes the route it replaces away.
    const bool gone = msg->nlmsg_type == RTM_DELROUTE || (msg->nlmsg_flags & NLM_F_REPLACE);
    if (!gone) return routeAdded(msg, interest);
    uint32_t table = 0;
    const std::vector<ForwardRow> rows = routeRows(msg, &table);
    if (rows.empty()) return 0;
    const bool ours =
        table == RT_TABLE_MAIN && (!interest.route || std::any_of(rows.begin(), rows.end(), interest.route));
    if (ours) return kWatchRouteGone;
    // Another's route replaced stands anew, as if added.
    if (msg->nlmsg_type == RTM_NEWROUTE) return routeAdded(msg, interest);
    return table == RT_TABLE_LOCAL ? 0u : kWatchOtherRouteGone;
}

unsigned classifyRule(const nlmsghdr* msg) {
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return 0;
    const auto* h = static_cast<const fib_rule_hdr*>(NLMSG_DATA(msg));
    return h->family == AF_INET ? kWatchRuleChanged : 0u;
}

unsigned classifyAddress(const nlmsghdr* msg, const WatchInterest& interest) {
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return 0;
    const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
    if (a->ifa_family != AF_INET) return 0;
    if (msg->nlmsg_type == RTM_NEWADDR) return kWatchDeviceUp;
    return wantsDevice(interest, a->ifa_index) ? kWatchDeviceDown : 0u;
}

unsigned classifyLink(const nlmsghdr* msg, const WatchInterest& interest) {
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return 0;
    const auto* l = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
    const auto index = static_cast<uint32_t>(l->ifi_index);
    if (msg->nlmsg_type == RTM_DELLINK) return wantsDevice(interest, index) ? kWatchDeviceDown : 0u;
    // A device that is down has no routes, whatever else the message says;
    // one that came up (or is new) may be a way out again. Other changes
    // (carrier, statistics, names) take no route away.
    if (!(l->ifi_flags & IFF_UP)) return wantsDevice(interest, index) ? kWatchDeviceDown : 0u;
    return (l->ifi_change & IFF_UP) ? kWatchDeviceUp : 0u;
}

}  // namespace

unsigned classifyAnnouncement(const nlmsghdr* msg, const WatchInterest& interest) {
    switch (msg->nlmsg_type) {
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            return classifyRoute(msg, interest);
        case RTM_NEWADDR:
        case RTM_DELADDR:
            return classifyAddress(msg, interest);
        case RTM_NEWLINK:
        case RTM_DELLINK:
            return classifyLink(msg, interest);
        case RTM_NEWRULE:
        case RTM_DELRULE:
            return classifyRule(msg);
        default:
            return 0;
    }
}

RouteLookup lookupRoute(uint32_t address) {
    RouteLookup out;
    auto sock = Socket::open();
    if (!sock) {
        out.error = -errno;
        return out;
    }
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = 32;
    Request req(RTM_GETROUTE, 0, &rt, sizeof rt);
    req.addAttr(RTA_DST, &address, 4);
    out.error = sock->transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        out.type = static_cast<const rtmsg*>(NLMSG_DATA(m))->rtm_type;
        forEachAttr(m, sizeof(rtmsg), [&](uint16_t type, const void* data, size_t len) {
            if (type == RTA_OIF && len >= 4) std::memcpy(&out.ifIndex, data, 4);
        });
    });
    return out;
}

std::unique_ptr<RouteWatch> RouteWatch::start(Listener changed, WatchInterest interest) {
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock < 0) return nullptr;
    // Room for a burst beside a large table; what still does not fit is
    // reported as missed.
    const int room = 1 << 20;
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE;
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
    return std::unique_ptr<RouteWatch>(new RouteWatch(sock, wake, std::move(changed), std::move(interest)));
}

RouteWatch::RouteWatch(int sock, int wake, Listener changed, WatchInterest interest)
    : sock_(sock), wake_(wake), changed_(std::move(changed)), interest_(std::move(interest)) {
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
    constexpr int kFirstRetryMs = 100, kLastRetryMs = 2000, kGatherMs = 10;
    // Many announcements a call: each is a datagram of its own.
    constexpr size_t kSlots = 64, kSlotBytes = 8 * 1024;
    std::vector<uint8_t> buf(kSlots * kSlotBytes);
    std::vector<iovec> iov(kSlots);
    std::vector<mmsghdr> msgs(kSlots);
    for (size_t i = 0; i < kSlots; ++i) {
        iov[i] = {buf.data() + i * kSlotBytes, kSlotBytes};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    using Clock = std::chrono::steady_clock;
    int backoffMs = 0;  // 0: no call asked for
    Clock::time_point due{};
    for (;;) {
        pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int timeoutMs = -1;
        if (backoffMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeoutMs = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        const int pr = ::poll(p, 2, timeoutMs);
        if (pr < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        unsigned changes = 0;
        if (backoffMs > 0 && Clock::now() >= due) changes = kWatchRetry;
        if (pr == 0) {
            if (changes == 0) continue;
        } else {
            if (!(p[0].revents & (POLLIN | POLLERR))) continue;
            // Announcements come one by one as others change routes: the
            // rest of the burst is let in before it is read, so a flood
            // wakes the watch a few times, not once an announcement.
            pollfd stop{wake_, POLLIN, 0};
            if (::poll(&stop, 1, kGatherMs) > 0) return;
            // What is queued is one burst: read it (a bounded number at a
            // time), then tell once of what it did.
            for (int i = 0; i < 256; ++i) {
                const int n = ::recvmmsg(sock_, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
                if (n < 0 && errno == ENOBUFS) {
                    changes |= kWatchMissed;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the socket is broken
                if (n <= 0) break;
                for (int k = 0; k < n; ++k) {
                    int len = static_cast<int>(msgs[k].msg_len);
                    for (auto* m = reinterpret_cast<const nlmsghdr*>(iov[k].iov_base); NLMSG_OK(m, len);
                         m = NLMSG_NEXT(m, len))
                        changes |= classifyAnnouncement(m, interest_);
                }
                if (static_cast<size_t>(n) < kSlots) break;
            }
            if (changes == 0) continue;  // nothing of the listener's; a retry asked for stays due
        }
        const bool again = changed_ && changed_(changes);
        if (!again) {
            backoffMs = 0;
            continue;
        }
        backoffMs = backoffMs == 0 ? kFirstRetryMs : std::min(backoffMs * 2, kLastRetryMs);
        due = Clock::now() + std::chrono::milliseconds(backoffMs);
    }
}

}  // namespace qor::platform::netlink
