/*
 * Turns link queries and changes into rtnetlink messages, which linkRequest() runs on a socket
 * opened for each call. Replies pass through parseLink(), which descends into the nested link info
 * for the device kind and the TUN details. A dump gathers one LinkInfo per message, while the
 * lookups by name and index share getOneLink(). Setting a link up or down and setting its MTU go
 * to the writer from linkWriter() when there is one; alias, deletion and veth creation go straight
 * to the kernel.
 */
#include "platform/netlink/link.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/netlink/netlink.h"
#include "platform/netlink/writer.h"

namespace qor::platform::netlink {
namespace {

// Calls fn for each attribute nested in [data, data + len).
void forEachNested(const void* data, size_t len,
                   const std::function<void(uint16_t, const void*, size_t)>& fn) {
    auto* p = static_cast<const uint8_t*>(data);
    while (len >= sizeof(rtattr)) {
        // The header is copied out, so reading it does not depend on how p is aligned.
        rtattr a;
        std::memcpy(&a, p, sizeof a);
        // A length below the header size would keep the walk from advancing properly, and one
        // above len would read past the block; either ends the walk.
        if (a.rta_len < sizeof(rtattr) || a.rta_len > len) return;
        // The mask strips the nested and byte-order flag bits that can share the type field, so fn
        // can compare plain attribute numbers.
        fn(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK), p + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
        const size_t step = RTA_ALIGN(a.rta_len);
        // rta_len leaves out the padding, and the last attribute may come without it. With 7 bytes
        // left and rta_len 7, step is 8; subtracting it from the unsigned len would wrap round, so
        // the walk stops first.
        if (step >= len) return;
        p += step;
        len -= step;
    }
}

// The kind and, for a TUN device, whether it is persistent and how many
// descriptors are attached to it.
void parseLinkInfo(const void* data, size_t len, LinkInfo& li) {
    forEachNested(data, len, [&](uint16_t type, const void* d, size_t l) {
        if (type == IFLA_INFO_KIND) {
            li.kind.assign(static_cast<const char*>(d), strnlen(static_cast<const char*>(d), l));
        } else if (type == IFLA_INFO_DATA) {
            forEachNested(d, l, [&](uint16_t t, const void* v, size_t vl) {
                // Attribute numbers inside IFLA_INFO_DATA mean different things for each kind, so
                // they are read only once the kind is known to be "tun". This relies on
                // IFLA_INFO_KIND coming first in the block, as the kernel writes it.
                if (li.kind != "tun") return;
                if (t == IFLA_TUN_PERSIST && vl >= 1) {
                    li.tunPersist = *static_cast<const uint8_t*>(v);
                } else if (t == IFLA_TUN_NUM_QUEUES && vl >= 4) {
                    uint32_t q;
                    std::memcpy(&q, v, 4);
                    li.tunQueues = static_cast<int>(q);
                }
            });
        }
    });
}

// Fills in only the fields whose attributes the message carries; dumpLinks() passes a fresh
// LinkInfo for each message so that nothing carries over from the link before. Strings are cut at
// the first null byte or at the attribute's end, whichever comes first.
void parseLink(const nlmsghdr* m, LinkInfo& li) {
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
    li.index = ifi->ifi_index;
    li.flags = ifi->ifi_flags;
    forEachAttr(m, sizeof(ifinfomsg), [&](uint16_t type, const void* data, size_t len) {
        if (type == IFLA_IFNAME) {
            li.name.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), len));
        } else if (type == IFLA_IFALIAS) {
            li.alias.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), len));
        } else if (type == IFLA_MTU && len >= 4) {
            std::memcpy(&li.mtu, data, 4);
        } else if (type == IFLA_ADDRESS) {
            auto* p = static_cast<const uint8_t*>(data);
            li.hwaddr.assign(p, p + len);
        } else if (type == IFLA_LINKINFO) {
            parseLinkInfo(data, len, li);
        }
    });
}

int linkRequest(Request& req, const std::function<void(const nlmsghdr*)>& fn = {}) {
    auto s = Socket::open();
    if (!s) return -errno;
    return s->transact(req, fn);
}

// Sends a lookup of one link; -ENODEV when the kernel names none.
int getOneLink(Request& req, LinkInfo& out) {
    bool found = false;
    int rc = linkRequest(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK) return;
        parseLink(m, out);
        found = true;
    });
    // The exchange can end with a bare acknowledgement, so success alone does not prove that a
    // link was described.
    if (rc == 0 && !found) return -ENODEV;
    return rc;
}

// Appends a nested attribute built from raw bytes; returns the offset of its
// header so the caller can fix the length once the children are in.
void putAttr(std::vector<uint8_t>& b, uint16_t type, const void* data, size_t len) {
    size_t at = b.size();
    // Space is reserved with padding, but rta_len records the length without it: 5 bytes of data
    // take 12 bytes of buffer and give rta_len 9. The header pointer is taken only after the
    // resize, which may move the storage.
    b.resize(at + RTA_SPACE(len), 0);
    auto* rta = reinterpret_cast<rtattr*>(b.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    if (len) std::memcpy(RTA_DATA(rta), data, len);
}

}  // namespace

int dumpLinks(std::vector<LinkInfo>& out) {
    out.clear();
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    Request req(RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi);
    return linkRequest(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK) return;
        LinkInfo li;
        parseLink(m, li);
        out.push_back(std::move(li));
    });
}

int linkByIndex(int index, LinkInfo& out) {
    if (index <= 0) return -ENODEV;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    Request req(RTM_GETLINK, 0, &ifi, sizeof ifi);
    return getOneLink(req, out);
}

int linkByName(const std::string& name, LinkInfo& out) {
    // IFNAMSIZ counts the terminating null, so the longest name is 15 characters. A longer one
    // cannot belong to any link and is reported as absent without asking the kernel.
    if (name.empty() || name.size() >= IFNAMSIZ) return -ENODEV;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    Request req(RTM_GETLINK, 0, &ifi, sizeof ifi);
    req.addAttr(IFLA_IFNAME, name.c_str(), name.size() + 1);
    return getOneLink(req, out);
}

int setLinkUp(int index, bool up) {
    if (const auto writer = linkWriter()) return writer->setLinkUp(index, up);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    // ifi_change is the mask of flags to alter; with only IFF_UP in it, the link's other flags
    // stay as they are.
    ifi.ifi_change = IFF_UP;
    ifi.ifi_flags = up ? IFF_UP : 0;
    Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    return linkRequest(req);
}

int setLinkMtu(int index, uint32_t mtu) {
    if (const auto writer = linkWriter()) return writer->setLinkMtu(index, mtu);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    // RTM_NEWLINK without NLM_F_CREATE alters the link that ifi_index names and does not make a
    // new one.
    Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    req.addAttrU32(IFLA_MTU, mtu);
    return linkRequest(req);
}

int setLinkAlias(int index, const std::string& alias) {
    if (alias.size() >= 256) return -EINVAL;  // the kernel's IFALIASZ
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    req.addAttr(IFLA_IFALIAS, alias.c_str(), alias.size() + 1);
    return linkRequest(req);
}

int deleteLink(int index) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    Request req(RTM_DELLINK, 0, &ifi, sizeof ifi);
    return linkRequest(req);
}

int addVethPair(const std::string& name, const std::string& peer, int peerNetnsFd) {
    if (name.empty() || name.size() >= IFNAMSIZ || peer.empty() || peer.size() >= IFNAMSIZ) return -EINVAL;
    // VETH_INFO_PEER carries an ifinfomsg followed by the peer's attributes.
    std::vector<uint8_t> peerBody(sizeof(ifinfomsg), 0);
    putAttr(peerBody, IFLA_IFNAME, peer.c_str(), peer.size() + 1);
    if (peerNetnsFd >= 0) {
        // The kernel looks this descriptor up in the calling process, so it must stay open until
        // the request has been answered.
        uint32_t fd = static_cast<uint32_t>(peerNetnsFd);
        putAttr(peerBody, IFLA_NET_NS_FD, &fd, sizeof fd);
    }
    std::vector<uint8_t> data;
    // Built from the inside out, because putAttr() fixes each length as it appends: the peer's
    // body goes into VETH_INFO_PEER, that into IFLA_INFO_DATA, and that into IFLA_LINKINFO below.
    putAttr(data, VETH_INFO_PEER, peerBody.data(), peerBody.size());
    std::vector<uint8_t> info;
    // The kind is sent without its terminating null; the attribute's length marks where it ends.
    putAttr(info, IFLA_INFO_KIND, "veth", 4);
    putAttr(info, IFLA_INFO_DATA, data.data(), data.size());

    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    // With NLM_F_EXCL a name already in use fails with -EEXIST, and the existing link is left
    // alone.
    Request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &ifi, sizeof ifi);
    req.addAttr(IFLA_IFNAME, name.c_str(), name.size() + 1);
    req.addAttr(IFLA_LINKINFO, info.data(), info.size());
    return linkRequest(req);
}

}  // namespace qor::platform::netlink
