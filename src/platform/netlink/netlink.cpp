/*
 * Builds rtnetlink messages and carries them to the kernel and back. A Request starts as a netlink
 * header plus a family header and grows by one padded attribute at a time. Socket::transact()
 * sends it, matches replies by sequence number and passes data messages to the callback until the
 * kernel signals the end or an error. Callbacks use forEachAttr() to walk the attributes of a
 * message they are given.
 */
#include "platform/netlink/netlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The kernel's NLMSG_OK/RTA_OK macros compare signed with unsigned lengths.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace qor::platform::netlink {

Request::Request(uint16_t type, uint16_t flags, const void* familyHeader, size_t familyLen)
    : buf_(NLMSG_SPACE(familyLen), 0) {
    auto* h = header();
    h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(familyLen));
    h->nlmsg_type = type;
    h->nlmsg_flags = flags | NLM_F_REQUEST;
    if (familyLen) std::memcpy(NLMSG_DATA(h), familyHeader, familyLen);
}

void Request::addAttr(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    size_t attrLen = RTA_LENGTH(len);
    // The buffer grows by the padded size while rta_len keeps the true one: 5 bytes of data give
    // rta_len 9 and add 12 bytes. Resizing may move the storage, so pointers from an earlier
    // header() call are stale, and the header is fetched again below.
    buf_.resize(at + RTA_ALIGN(attrLen), 0);
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(attrLen);
    if (len) std::memcpy(RTA_DATA(rta), data, len);
    header()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attrLen));
}

Request fibMatchRequest(uint32_t address) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = 32;
    rt.rtm_flags = RTM_F_FIB_MATCH;
    Request req(RTM_GETROUTE, 0, &rt, sizeof rt);
    req.addAttr(RTA_DST, &address, 4);
    return req;
}

void forEachAttr(const nlmsghdr* msg, size_t familyLen,
                 const std::function<void(uint16_t, const void*, size_t)>& fn) {
    // The subtraction below is unsigned and would wrap round for a message shorter than its family
    // header.
    if (msg->nlmsg_len < NLMSG_LENGTH(familyLen)) return;
    auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(NLMSG_DATA(msg)) +
                                                NLMSG_ALIGN(familyLen));
    int len = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(familyLen)));
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        fn(rta->rta_type, RTA_DATA(rta), RTA_PAYLOAD(rta));
    }
}

std::unique_ptr<Socket> Socket::open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // close() may overwrite errno, and callers read it once nullptr comes back.
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return std::unique_ptr<Socket>(new Socket(fd));
}

Socket::~Socket() {
    ::close(fd_);
}

int Socket::transact(Request& req, const std::function<void(const nlmsghdr*)>& onMessage, int timeoutMs) {
    auto* h = req.header();
    const bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // A dump closes with NLMSG_DONE, but other requests may succeed without any reply; asking for
    // an acknowledgement gives the loop below an end to wait for.
    if (!dump) h->nlmsg_flags |= NLM_F_ACK;
    h->nlmsg_seq = seq_++;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, h, req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return -errno;

    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout covers one wait, not the whole exchange: it starts afresh after each
        // datagram and each interrupted call.
        int pr = ::poll(&p, 1, timeoutMs);
        if (pr == 0) return -ETIMEDOUT;
        if (pr < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        int len = static_cast<int>(n);
        for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(m, len); m = NLMSG_NEXT(m, len)) {
            if (m->nlmsg_seq != h->nlmsg_seq) continue;  // stale reply of an earlier call
            if (m->nlmsg_type == NLMSG_DONE) return 0;
            if (m->nlmsg_type == NLMSG_ERROR) {
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EPROTO;
                auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                // An error of 0 is the acknowledgement and completes a request that is not a dump.
                // Other values are already negative errnos and are returned unchanged.
                if (err->error != 0 || !dump) return err->error;
                continue;
            }
            // m points into buf, which the next recv() overwrites, so a callback must copy
            // whatever it wants to keep.
            if (onMessage) onMessage(m);
        }
    }
}

}  // namespace qor::platform::netlink
