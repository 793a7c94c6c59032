/*
 * Empties one interface's IPv4 neighbour cache in two passes over a single socket: a dump collects
 * the addresses, then each is deleted by a request of its own.
 */
#include "platform/netlink/neighbour.h"

#include <linux/neighbour.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/netlink/netlink.h"

namespace qor::platform::netlink {

int flushIpv4Neighbours(int index) {
    char name[IF_NAMESIZE];
    // Only the success of the name lookup matters, as proof that the interface exists; the name
    // itself is not used.
    if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), name)) return -ENODEV;
    auto s = Socket::open();
    if (!s) return -errno;
    struct Entry {
        uint32_t addr;
    };
    // Deletion waits until the dump has ended, because a transact() nested in the callback would
    // read from the same socket and swallow the rest of the dump's replies.
    std::vector<Entry> entries;
    ndmsg nd{};
    nd.ndm_family = AF_INET;
    Request dump(RTM_GETNEIGH, NLM_F_DUMP, &nd, sizeof nd);
    int rc = s->transact(dump, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWNEIGH) return;
        auto* n = static_cast<const ndmsg*>(NLMSG_DATA(m));
        if (n->ndm_ifindex != index || n->ndm_family != AF_INET) return;
        forEachAttr(m, sizeof(ndmsg), [&](uint16_t type, const void* data, size_t len) {
            if (type == NDA_DST && len == 4) {
                Entry e;
                std::memcpy(&e.addr, data, 4);
                entries.push_back(e);
            }
        });
    });
    if (rc != 0) return rc;
    for (const auto& e : entries) {
        ndmsg del{};
        del.ndm_family = AF_INET;
        del.ndm_ifindex = index;
        Request req(RTM_DELNEIGH, 0, &del, sizeof del);
        req.addAttr(NDA_DST, &e.addr, 4);
        int r = s->transact(req);
        // An entry that vanished between the dump and its deletion is already in the wanted state.
        // Any other error stops the loop and leaves the later entries in place.
        if (r != 0 && r != -ENOENT) return r;
    }
    return 0;
}

}  // namespace qor::platform::netlink
