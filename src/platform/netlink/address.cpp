/*
 * Reads and changes interface addresses by building an rtnetlink request and running it on a
 * socket opened for that call. The dumps clear the caller's vector, ask for one address family and
 * filter the replies by message type, family and interface. The IPv4 changes hand over to the
 * writer from linkWriter() when there is one, while the IPv6 changes go straight to the kernel.
 * Add and delete share one request builder per family, so both describe an address in the same
 * way.
 */
#include "platform/netlink/address.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/netlink/netlink.h"
#include "platform/netlink/writer.h"

namespace qor::platform::netlink {
namespace {

// Socket::open() puts errno back after its own cleanup, so -errno still names the socket or bind
// failure.
int addrRequest(Request& req, const std::function<void(const nlmsghdr*)>& fn = {}) {
    auto s = Socket::open();
    if (!s) return -errno;
    return s->transact(req, fn);
}

Request addrChange(uint16_t type, uint16_t flags, int index, uint32_t local, uint8_t prefixLen,
                   uint32_t peer) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = prefixLen;
    ifa.ifa_index = static_cast<uint32_t>(index);
    Request req(type, flags, &ifa, sizeof ifa);
    req.addAttr(IFA_LOCAL, &local, 4);
    // Without a peer both attributes carry the local address, which is how the kernel describes an
    // ordinary address. With a peer, IFA_ADDRESS is the far end and the prefix length applies to
    // it.
    uint32_t address = peer ? peer : local;
    req.addAttr(IFA_ADDRESS, &address, 4);
    return req;
}

}  // namespace

uint32_t prefixToMask(uint8_t prefixLen) {
    // Length 0 is answered apart because shifting a 32-bit value by 32 is undefined.
    if (prefixLen == 0) return 0;
    if (prefixLen >= 32) return 0xFFFFFFFFu;
    return htonl(~((1u << (32 - prefixLen)) - 1));
}

int maskToPrefix(uint32_t maskNetOrder) {
    uint32_t m = ntohl(maskNetOrder);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        ++n;
    if (n < 32 && (m << n) != 0) return -1;
    return n;
}

int dumpIpv4Addresses(std::vector<Ipv4Address>& out, int index) {
    out.clear();
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    Request req(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa);
    return addrRequest(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
        if (a->ifa_family != AF_INET) return;
        // The request does not carry the index, so the choice of interface is made here; 0 or less
        // keeps every interface.
        if (index > 0 && static_cast<int>(a->ifa_index) != index) return;
        Ipv4Address e;
        e.index = static_cast<int>(a->ifa_index);
        e.prefixLen = a->ifa_prefixlen;
        forEachAttr(m, sizeof(ifaddrmsg), [&](uint16_t type, const void* data, size_t len) {
            if (type == IFA_LOCAL && len >= 4)
                std::memcpy(&e.local, data, 4);
            else if (type == IFA_ADDRESS && len >= 4)
                std::memcpy(&e.address, data, 4);
            else if (type == IFA_LABEL)
                e.label.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), len));
        });
        // A message without IFA_LOCAL still yields a usable entry, with IFA_ADDRESS taken as the
        // interface's own address.
        if (e.local == 0) e.local = e.address;
        out.push_back(std::move(e));
    });
}

int addIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) {
    // Checked ahead of the writer, so bad arguments get -EINVAL whichever path would have done the
    // work.
    if (index <= 0 || prefixLen > 32) return -EINVAL;
    if (const auto writer = linkWriter()) return writer->addIpv4Address(index, local, prefixLen, peer);
    // NLM_F_EXCL makes an address that is already there fail with -EEXIST instead of being
    // replaced.
    Request req = addrChange(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, local, prefixLen, peer);
    return addrRequest(req);
}

int deleteIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) {
    if (index <= 0 || prefixLen > 32) return -EINVAL;
    if (const auto writer = linkWriter()) return writer->deleteIpv4Address(index, local, prefixLen, peer);
    Request req = addrChange(RTM_DELADDR, 0, index, local, prefixLen, peer);
    return addrRequest(req);
}

int dumpIpv6Addresses(std::vector<Ipv6Address>& out, int index) {
    out.clear();
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET6;
    Request req(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa);
    return addrRequest(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
        if (a->ifa_family != AF_INET6) return;
        if (index > 0 && static_cast<int>(a->ifa_index) != index) return;
        Ipv6Address e;
        e.index = static_cast<int>(a->ifa_index);
        e.prefixLen = a->ifa_prefixlen;
        forEachAttr(m, sizeof(ifaddrmsg), [&](uint16_t type, const void* data, size_t len) {
            if ((type == IFA_ADDRESS || type == IFA_LOCAL) && len >= 16) std::memcpy(&e.address, data, 16);
        });
        out.push_back(e);
    });
}

namespace {
Request addr6Change(uint16_t type, uint16_t flags, int index, const in6_addr& address, uint8_t prefixLen) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET6;
    ifa.ifa_prefixlen = prefixLen;
    ifa.ifa_index = static_cast<uint32_t>(index);
    ifa.ifa_flags = IFA_F_NODAD;
    Request req(type, flags, &ifa, sizeof ifa);
    req.addAttr(IFA_LOCAL, &address, 16);
    req.addAttr(IFA_ADDRESS, &address, 16);
    // The header's ifa_flags is only 8 bits wide and IFA_F_NOPREFIXROUTE does not fit in it, so
    // the flags go in the 32-bit attribute. The kernel then uses the attribute in place of the
    // header field, which is why IFA_F_NODAD is repeated.
    req.addAttrU32(IFA_FLAGS, IFA_F_NODAD | IFA_F_NOPREFIXROUTE);
    return req;
}
}  // namespace

int addIpv6Address(int index, const in6_addr& address, uint8_t prefixLen) {
    if (index <= 0 || prefixLen > 128) return -EINVAL;
    Request req = addr6Change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, address, prefixLen);
    return addrRequest(req);
}

int deleteIpv6Address(int index, const in6_addr& address, uint8_t prefixLen) {
    if (index <= 0 || prefixLen > 128) return -EINVAL;
    Request req = addr6Change(RTM_DELADDR, 0, index, address, prefixLen);
    return addrRequest(req);
}

}  // namespace qor::platform::netlink
