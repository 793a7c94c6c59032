/*
 * Turns netlink dumps of links, IPv4 addresses and routes into linked records and answers
 * questions from them: which adapter holds or covers an address, and which interface index belongs
 * to a GUID or name. Each list is a snapshot taken when it is built; lookups that take only an
 * index or name build a new one, the others search the list they are given. Addresses arrive in
 * network order, are stored as dotted text and are parsed back to host order for comparison. Lease
 * release and renewal, address deletion, the printed listings and the granting of user access
 * build on these lookups.
 */
#include "common/tunproxy/road/adapter_info.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/road/tap.h"
#include "platform/adapters/adapters.h"
#include "platform/kernel/calllog.h"
#include "platform/kernel/kernel.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/neighbour.h"
#include "platform/netlink/route.h"
#include "platform/privilege/privilege.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"

namespace tunproxy {
namespace {

namespace nl = qor::platform::netlink;
namespace ad = qor::platform::adapters;
namespace k = qor::platform::kernel;

// Placement new runs the member initialisers of T on arena memory. No destructor is called here,
// so T must not hold members that need one.
template <typename T>
T* arenaNew(gc_arena* gc) {
    void* p = gc_arena_malloc(sizeof(T), true, gc);
    return new (p) T();
}

void setText(char* dst, size_t cap, const std::string& s) {
    strncpy_terminated(dst, s.c_str(), cap);
}

std::string dotted(uint32_t netOrder) {
    char b[INET_ADDRSTRLEN] = {};
    in_addr a{netOrder};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

// Appends an entry to a list whose first entry is inline.
ip_address_entry* appendEntry(ip_address_entry* head, bool& headUsed, gc_arena* gc) {
    // headUsed records whether the inline entry is taken, so the caller must start each list with
    // it false. Later entries are found by walking to the end, which keeps them in the order they
    // were added.
    if (!headUsed) {
        headUsed = true;
        return head;
    }
    ip_address_entry* e = head;
    while (e->next)
        e = e->next;
    e->next = arenaNew<ip_address_entry>(gc);
    return e->next;
}

// The address text conversion of the lookups: numeric only, host order.
bool convert(const char* text, uint32_t* out) {
    // *out is written even when parsing fails, so callers must test the result before using the
    // value.
    bool ok = false;
    *out = resolve_ipv4(RESOLVE_HOST_ORDER, text, 0, &ok);
    return ok;
}

}  // namespace

// Null means either that a dump failed or that there is no interface besides loopback; only the
// failure is logged. The three dumps are separate requests, so a change between them can show up
// in one and not in another.
const adapter_info* adapters_info_list(gc_arena* gc) {
    std::vector<nl::LinkInfo> links;
    int rc = nl::dumpLinks(links);
    if (rc != 0) {
        // The netlink calls report failure as a negative errno value, hence the sign change before
        // conversion.
        uint32_t status = k::errorFromErrno(-rc);
        TUN_MSG(1, "GetAdaptersInfo #1 failed (status=%u) : %s", status, win32_error_text(status, gc));
        return nullptr;
    }
    std::vector<nl::Ipv4Address> addrs;
    std::vector<nl::ForwardRow> routes;
    rc = nl::dumpIpv4Addresses(addrs);
    // The routes are read only if the address dump succeeded, so rc keeps the first error.
    if (rc == 0) rc = nl::LinuxRouteTable::dump(routes);
    if (rc != 0) {
        uint32_t status = k::errorFromErrno(-rc);
        TUN_MSG(1, "GetAdaptersInfo #2 failed (status=%u) : %s", status, win32_error_text(status, gc));
        return nullptr;
    }

    adapter_info* head = nullptr;
    // tail points at the link to fill next, which keeps the order of the dump without walking the
    // list.
    adapter_info** tail = &head;
    for (const auto& l : links) {
        if (l.flags & IFF_LOOPBACK) continue;
        adapter_info* ai = arenaNew<adapter_info>(gc);
        ai->index = static_cast<uint32_t>(l.index);
        auto tap = ad::byInterfaceName(l.name);
        // adapter_index_by_name compares against this field, so a TAP adapter is found there by
        // its GUID and other interfaces by their interface name.
        setText(ai->name, sizeof ai->name, tap ? tap->guid : l.name);
        setText(ai->description, sizeof ai->description, tap ? l.name + " (TUN)" : l.name);
        // Longer hardware addresses are cut to the size of the field: of 20 bytes the first 8 are
        // kept.
        ai->mac_len = static_cast<uint32_t>(std::min<size_t>(l.hwaddr.size(), sizeof ai->mac));
        if (ai->mac_len) std::memcpy(ai->mac, l.hwaddr.data(), ai->mac_len);  // TUN links have none

        bool used = false;
        uint32_t n = 0;
        for (const auto& a : addrs) {
            if (a.index != l.index) continue;
            ip_address_entry* e = appendEntry(&ai->address_list, used, gc);
            setText(e->address, sizeof e->address, dotted(a.local));
            setText(e->mask, sizeof e->mask, dotted(nl::prefixToMask(a.prefixLen)));
            if (a.address != 0 && a.address != a.local) setText(e->peer, sizeof e->peer, dotted(a.address));
            // The context combines the interface index with the position of the address: the
            // second address of interface 3 gets 0x301. The position wraps after 256 addresses.
            e->context = (static_cast<uint32_t>(l.index) << 8) | (n++ & 0xFF);
        }
        if (!used) {  // how the system shows an adapter without an address
            setText(ai->address_list.address, ADAPTER_ADDR_TEXT, "0.0.0.0");
            setText(ai->address_list.mask, ADAPTER_ADDR_TEXT, "0.0.0.0");
        }
        // The flag is reused for the gateway list, whose own inline entry is still free.
        used = false;
        for (const auto& r : routes) {
            // Only default routes of this interface that name a next hop count as gateways. A
            // default route straight onto the link has nextHop 0 and is left out.
            if (r.ifIndex != ai->index || r.dest != 0 || r.mask != 0 || r.nextHop == 0) continue;
            ip_address_entry* e = appendEntry(&ai->gateway_list, used, gc);
            setText(e->address, sizeof e->address, dotted(r.nextHop));
            setText(e->mask, sizeof e->mask, "255.255.255.255");
        }
        if (!used) setText(ai->gateway_list.address, ADAPTER_ADDR_TEXT, "0.0.0.0");
        // The adapter layer's interfaces get their address from its DHCP
        // masquerade; everything else counts as statically configured.
        ai->dhcp_enabled = tap.has_value();
        *tail = ai;
        tail = &ai->next;
    }
    return head;
}

const per_adapter_info* per_adapter_record(uint32_t index, gc_arena* gc) {
    if (index == ADAPTER_INDEX_UNKNOWN) return nullptr;
    char name[IF_NAMESIZE] = {};
    // The interface may have gone since the caller obtained its index; that is logged and gives
    // null.
    if (!if_indextoname(index, name)) {
        uint32_t status = k::err::NotFound;
        TUN_MSG(1, "GetPerAdapterInfo #1 failed (status=%u) : %s", status, win32_error_text(status, gc));
        return nullptr;
    }
    auto* pi = arenaNew<per_adapter_info>(gc);
    auto dns = qor::platform::resolvconf::interfaceDns(name);
    bool used = false;
    // Missing DNS data is no error: the record is still returned, with a single entry whose
    // address is empty.
    if (dns) {
        for (uint32_t s : dns->servers) {
            ip_address_entry* e = appendEntry(&pi->dns_server_list, used, gc);
            setText(e->address, sizeof e->address, dotted(s));
        }
    }
    return pi;
}

// Skips loopback just as adapters_info_list does, so both lists cover the same kind of interface.
const interface_entry* interface_index_list(gc_arena* gc) {
    std::vector<nl::LinkInfo> links;
    int rc = nl::dumpLinks(links);
    if (rc != 0) {
        uint32_t status = k::errorFromErrno(-rc);
        TUN_MSG(1, "GetInterfaceInfo #1 failed (status=%u) : %s", status, win32_error_text(status, gc));
        return nullptr;
    }
    interface_entry* head = nullptr;
    interface_entry** tail = &head;
    for (const auto& l : links) {
        if (l.flags & IFF_LOOPBACK) continue;
        auto* e = arenaNew<interface_entry>(gc);
        e->index = static_cast<uint32_t>(l.index);
        auto tap = ad::byInterfaceName(l.name);
        // TAP adapters carry a device prefix before the GUID here, so these names do not compare
        // equal to adapter_info::name.
        setText(e->name, sizeof e->name, tap ? "\\DEVICE\\TCPIP_" + tap->guid : l.name);
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// Dumps the links again for each call. The entry found belongs to gc and lives only as long as
// that arena.
const interface_entry* interface_by_index(uint32_t index, gc_arena* gc) {
    for (const interface_entry* e = interface_index_list(gc); e; e = e->next)
        if (e->index == index) return e;
    return nullptr;
}

const adapter_info* adapter_by_index(const adapter_info* list, uint32_t index) {
    // The marker for "unknown" is rejected up front so that it can't match a record.
    if (index == ADAPTER_INDEX_UNKNOWN) return nullptr;
    for (; list; list = list->next)
        if (list->index == index) return list;
    return nullptr;
}

const adapter_info* adapter_info_by_index(uint32_t index, gc_arena* gc) {
    return adapter_by_index(adapters_info_list(gc), index);
}

int adapter_address_count(const adapter_info* ai) {
    int n = 0;
    if (ai)
        for (const ip_address_entry* e = &ai->address_list; e; e = e->next)
            ++n;
    return n;
}

// n counts from 0, and a negative n reads the first entry. The outputs are in host order and stay
// untouched on failure; either pointer may be null.
bool adapter_address_at(const adapter_info* ai, int n, uint32_t* ip, uint32_t* netmask) {
    if (!ai) return false;
    const ip_address_entry* e = &ai->address_list;
    for (int i = 0; e && i < n; ++i)
        e = e->next;
    if (!e || !e->address[0] || !e->mask[0]) return false;
    uint32_t a = 0, m = 0;
    if (!convert(e->address, &a) || !convert(e->mask, &m)) return false;
    if (ip) *ip = a;
    if (netmask) *netmask = m;
    return true;
}

// Looks at the first address only, and wants both address and mask to match exactly. Both
// arguments are in host order.
bool adapter_has_address(uint32_t ip, const adapter_info* ai, uint32_t netmask) {
    uint32_t a = 0, m = 0;
    return adapter_address_at(ai, 0, &a, &m) && a == ip && m == netmask;
}

const adapter_info* tun_adapter_in_list(const tuntap_t* tt, const adapter_info* list) {
    return adapter_by_index(list, tt->adapter_index);
}

bool tap_adapter_has_address(const tuntap_t* tt, const adapter_info* list) {
    // With an unknown index, no list or an adapter absent from the list there is nothing to
    // compare, and the answer is true. A caller can't take true as proof that the address is set.
    if (tt->adapter_index == ADAPTER_INDEX_UNKNOWN || !list) return true;
    const adapter_info* ai = tun_adapter_in_list(tt, list);
    if (!ai) return true;
    int n = adapter_address_count(ai);
    if (n == 0) return false;
    for (int i = 0; i < n; ++i) {
        uint32_t a = 0, m = 0;
        if (!adapter_address_at(ai, i, &a, &m)) continue;
        if (tt->local && tt->adapter_netmask) {
            if (a == tt->local && m == tt->adapter_netmask) return true;
        } else if (a && m) {
            return true;
        }
    }
    return false;
}

bool adapter_covers_address(uint32_t ip, const adapter_info* ai, uint32_t* highest_netmask) {
    bool matched = false;
    // Cleared before the search, so the caller reads 0 when nothing matches.
    if (highest_netmask) *highest_netmask = 0;
    int n = adapter_address_count(ai);
    for (int i = 0; i < n; ++i) {
        uint32_t a = 0, m = 0;
        if (!adapter_address_at(ai, i, &a, &m) || !a || !m) continue;
        if ((a & m) == (ip & m)) {
            matched = true;
            if (highest_netmask && m > *highest_netmask) *highest_netmask = m;
        }
    }
    // The peer of a point-to-point address is reached over this adapter as a
    // host of its own, the most specific match there is.
    for (const ip_address_entry* e = ai ? &ai->address_list : nullptr; e; e = e->next) {
        uint32_t p = 0;
        if (!e->peer[0] || !convert(e->peer, &p) || !p || p != ip) continue;
        matched = true;
        if (highest_netmask) *highest_netmask = 0xFFFFFFFFu;
    }
    return matched;
}

// Picks the adapter with the most specific match, as routing does. If one adapter covers ip with a
// /16 and another with a /24, the /24 wins and count is 1. With equal masks the earlier adapter in
// the list is kept and count rises, so a count above 1 tells the caller the choice was ambiguous.
uint32_t adapter_index_for_address(const adapter_info* list, uint32_t ip, int* count, uint32_t* netmask) {
    uint32_t best = ADAPTER_INDEX_UNKNOWN, bestMask = 0;
    int n = 0;
    for (const adapter_info* ai = list; ai; ai = ai->next) {
        uint32_t m = 0;
        if (!adapter_covers_address(ip, ai, &m)) continue;
        if (best == ADAPTER_INDEX_UNKNOWN || m > bestMask) {
            best = ai->index;
            bestMask = m;
            n = 1;
        } else if (m == bestMask) {
            ++n;
        }
    }
    if (count) *count = n;
    if (netmask) *netmask = bestMask;
    // The texts are built only at debug level 7 and above. A count of -1 in the message means the
    // caller did not ask for one.
    if (debug_level_get() > 6) {
        gc_scope gc;
        TUN_MSG(LOG_DEBUG_TRACE, "DEBUG: IP Locate: ip=%s nm=%s index=%d count=%d",
                ipv4_to_text(ip, 0, gc.get()), ipv4_to_text(bestMask, 0, gc.get()), static_cast<int>(best),
                count ? *count : -1);
    }
    return best;
}

int adapter_dhcp_status(uint32_t index) {
    gc_scope gc;
    const adapter_info* ai = adapter_info_by_index(index, gc.get());
    // Undefined covers both an index that is not listed and a failed dump.
    if (!ai) return DHCP_STATUS_UNDEF;
    return ai->dhcp_enabled ? DHCP_STATUS_ENABLED : DHCP_STATUS_DISABLED;
}

// Removes each address the adapter had when the list was built. The walk goes over that copy, so
// deleting from the interface does not disturb it.
void adapter_delete_addresses(uint32_t index) {
    gc_scope gc;
    const adapter_info* ai = adapter_info_by_index(index, gc.get());
    if (!ai) return;
    for (const ip_address_entry* e = &ai->address_list; e; e = e->next) {
        uint32_t a = 0, m = 0;
        // Stays -EINVAL when the texts do not parse, the address is zero or the mask has no prefix
        // length, so those cases take the failure branch below.
        int rc = -EINVAL;
        if (convert(e->address, &a) && convert(e->mask, &m) && a) {
            // convert gives host order while the netlink calls take network order, so both values
            // are swapped back.
            int prefix = nl::maskToPrefix(htonl(m));
            if (prefix >= 0)
                rc = nl::deleteIpv4Address(static_cast<int>(index), htonl(a), static_cast<uint8_t>(prefix));
        }
        if (rc == 0) {
            TUN_MSG(1, "Successfully deleted previously set dynamic IP/netmask: %s/%s", e->address, e->mask);
        } else if (!(std::strcmp(e->address, "0.0.0.0") == 0 && std::strcmp(e->mask, "0.0.0.0") == 0)) {
            TUN_MSG(1, "NOTE: could not delete previously set dynamic IP/netmask: %s/%s (status=%u)",
                    e->address, e->mask, k::errorFromErrno(-rc));
        }
    }
}

// Goes from GUID to the adapter layer's interface name and from there to the kernel's index,
// without a dump. A null or over-long GUID counts as unknown, as does if_nametoindex's failure
// value 0.
uint32_t adapter_index_by_device_name(const char* guid) {
    if (!guid || std::strlen(guid) > 256) return ADAPTER_INDEX_UNKNOWN;
    auto tap = ad::byGuid(guid);
    if (!tap) return ADAPTER_INDEX_UNKNOWN;
    unsigned idx = if_nametoindex(tap->interfaceName.c_str());
    return idx ? idx : ADAPTER_INDEX_UNKNOWN;
}

// Compares the exact text, including case, with the name field of the records, so it also finds
// interfaces that are not TAP adapters.
uint32_t adapter_index_by_name(const char* guid) {
    if (!guid) return ADAPTER_INDEX_UNKNOWN;
    gc_scope gc;
    for (const adapter_info* ai = adapters_info_list(gc.get()); ai; ai = ai->next)
        if (std::strcmp(ai->name, guid) == 0) return ai->index;
    return ADAPTER_INDEX_UNKNOWN;
}

// Tries the direct lookup first and builds the full adapter list only when that finds nothing.
uint32_t adapter_index_for_guid(const char* guid) {
    uint32_t idx = adapter_index_by_device_name(guid);
    if (idx == ADAPTER_INDEX_UNKNOWN) idx = adapter_index_by_name(guid);
    if (idx == ADAPTER_INDEX_UNKNOWN)
        TUN_MSG(1, "NOTE: could not get adapter index for %s", guid ? guid : "(null)");
    return idx;
}

uint32_t adapter_index_for_name_or_guid(const char* name) {
    uint32_t idx = adapter_index_by_device_name(name);
    if (idx == ADAPTER_INDEX_UNKNOWN) idx = adapter_index_by_name(name);
    // Neither lookup took the text as a GUID or interface name, so it is tried as a connection
    // name, and the GUID that yields goes through the same two lookups. The GUID is used before gc
    // ends, since the lists it was found in live there.
    if (idx == ADAPTER_INDEX_UNKNOWN && name) {
        gc_scope gc;
        const char* actual = nullptr;
        const char* guid = tap_adapter_by_name(name, &actual, tap_adapter_list(gc.get()),
                                               connection_name_list(gc.get()), gc.get());
        if (guid) {
            idx = adapter_index_by_device_name(guid);
            if (idx == ADAPTER_INDEX_UNKNOWN) idx = adapter_index_by_name(guid);
        }
    }
    if (idx == ADAPTER_INDEX_UNKNOWN)
        TUN_MSG(1, "NOTE: could not get adapter index for name/GUID '%s'", name ? name : "(null)");
    return idx;
}

// The adapter layer hands out the lease itself when the media connects:
// release takes that address off the interface, renew puts it back. An
// interface without such a lease has no DHCP to ask.
bool dhcp_release_by_index(uint32_t index) {
    gc_scope gc;
    // An index that is not listed, loopback included, returns false without a message; a refused
    // release is logged below.
    if (!interface_by_index(index, gc.get())) return false;
    const uint32_t code = qor::platform::tun::releaseLease(static_cast<int>(index));
    if (code == 0) {
        TUN_MSG(log_category(0x20) | 3, "TAP: DHCP address released");
        return true;
    }
    TUN_MSG(LOG_WARNING,
            "NOTE: Release of DHCP-assigned IP address lease on TAP-Windows adapter failed: %s (code=%u)",
            win32_error_text(code, gc.get()), code);
    return false;
}

bool dhcp_renew_by_index(uint32_t index) {
    gc_scope gc;
    // The same check as for release: without a listed interface, false and no message.
    if (!interface_by_index(index, gc.get())) return false;
    const uint32_t code = qor::platform::tun::renewLease(static_cast<int>(index));
    if (code == 0) {
        TUN_MSG(log_category(0x20) | 3, "TAP: DHCP address renewal succeeded");
        return true;
    }
    TUN_MSG(LOG_WARNING,
            "WARNING: Failed to renew DHCP IP address lease on TAP-Windows adapter: %s (code=%u)",
            win32_error_text(code, gc.get()), code);
    return false;
}

// Acts only when the address mode is dynamic and the index is known. False therefore also means
// that nothing was attempted, not just that the release failed.
bool tun_dhcp_release(const tuntap_t* tt) {
    if (tt->options.ip_win32_type == IP_WIN32_DYNAMIC && tt->adapter_index != ADAPTER_INDEX_UNKNOWN)
        return dhcp_release_by_index(tt->adapter_index);
    return false;
}

// Has the same conditions as tun_dhcp_release, and the same double meaning of false.
bool tun_dhcp_renew(const tuntap_t* tt) {
    if (tt->options.ip_win32_type == IP_WIN32_DYNAMIC && tt->adapter_index != ADAPTER_INDEX_UNKNOWN)
        return dhcp_renew_by_index(tt->adapter_index);
    return false;
}

void adapter_list_print(unsigned flags) {
    gc_scope gc;
    TUN_MSG_NOSTOP(flags, "SYSTEM ADAPTER LIST");
    if (flags & LOG_FATAL) fatal_stop();
    auto joined = [&](const ip_address_entry* e) {
        std::string s;
        for (; e; e = e->next) {
            s += e->address;
            if (e->mask[0]) {
                s += "/";
                s += e->mask;
            }
            s += " ";
        }
        return s;
    };
    for (const adapter_info* ai = adapters_info_list(gc.get()); ai; ai = ai->next) {
        TUN_MSG_NOSTOP(flags, "%s", ai->description);
        TUN_MSG_NOSTOP(flags, "  Index = %d", static_cast<int>(ai->index));
        TUN_MSG_NOSTOP(flags, "  GUID = %s", ai->name);
        TUN_MSG_NOSTOP(flags, "  IP = %s", joined(&ai->address_list).c_str());
        std::string mac;
        for (uint32_t i = 0; i < ai->mac_len; ++i) {
            // Room for the colon, two hex digits and the terminator.
            char b[4];
            std::snprintf(b, sizeof b, "%s%02x", i ? ":" : "", ai->mac[i]);
            mac += b;
        }
        TUN_MSG_NOSTOP(flags, "  MAC = %s", mac.c_str());
        TUN_MSG_NOSTOP(flags, "  GATEWAY = %s", joined(&ai->gateway_list).c_str());
        if (ai->dhcp_enabled) {
            TUN_MSG_NOSTOP(flags, "  DHCP SERV = %s", joined(&ai->dhcp_server).c_str());
            TUN_MSG_NOSTOP(flags, "  DHCP LEASE OBTAINED = %s",
                           log_time_text(ai->lease_obtained, 0, false, gc.get()));
            TUN_MSG_NOSTOP(flags, "  DHCP LEASE EXPIRES  = %s",
                           log_time_text(ai->lease_expires, 0, false, gc.get()));
        }
        if (ai->have_wins) {
            TUN_MSG_NOSTOP(flags, "  PRI WINS = %s", joined(&ai->primary_wins).c_str());
            TUN_MSG_NOSTOP(flags, "  SEC WINS = %s", joined(&ai->secondary_wins).c_str());
        }
        // Looked up live, not from the snapshot: if the interface has vanished since the dump, the
        // DNS line is left out.
        const per_adapter_info* pi = per_adapter_record(ai->index, gc.get());
        if (pi) TUN_MSG_NOSTOP(flags, "  DNS SERV = %s", joined(&pi->dns_server_list).c_str());
    }
}

void tap_adapters_list_print() {
    gc_scope gc;
    const tap_reg* tap = tap_adapter_list(gc.get());
    const panel_reg* panel = connection_name_list(gc.get());
    bool warnDupGuid = false, warnDupLinks = false, warnNoLink = false;
    TUN_MSG(LOG_PLAIN_INFO, "Available TAP-WIN32 adapters [name, GUID]:");
    for (const tap_reg* t = tap; t; t = t->next) {
        int links = 0;
        for (const panel_reg* p = panel; p; p = p->next) {
            // The two lists are joined by GUID. An adapter with two connection names is printed
            // twice and sets the duplicate-link warning; one with none is printed as [NULL].
            if (std::strcmp(p->guid, t->guid) == 0) {
                TUN_MSG(LOG_PLAIN_INFO, "'%s' %s", p->name, t->guid);
                ++links;
            }
        }
        if (links == 0) {
            TUN_MSG(LOG_PLAIN_INFO, "[NULL] %s", t->guid);
            warnNoLink = true;
        } else if (links > 1) {
            warnDupLinks = true;
        }
        // Comparing only with later entries checks each pair once. The warnings are collected in
        // flags so that each appears at most once, after the listing.
        for (const tap_reg* o = t->next; o; o = o->next)
            if (std::strcmp(o->guid, t->guid) == 0) warnDupGuid = true;
    }
    if (warnDupGuid) TUN_MSG(LOG_PLAIN_WARNING, "WARNING: Some TAP-Windows adapters have duplicate GUIDs");
    if (warnDupLinks)
        TUN_MSG(LOG_PLAIN_WARNING,
                "WARNING: Some TAP-Windows adapters have duplicate links from the Network Connections "
                "control panel");
    if (warnNoLink)
        TUN_MSG(LOG_PLAIN_WARNING,
                "WARNING: Some TAP-Windows adapters have no link from the Network Connections control panel");
}

namespace {
// Who a grant is for: one user, the one who started the program through
// sudo or pkexec, else the real user when that is not root. A persistent TUN
// device with no owner could be opened by any user of the machine; granting
// it to the invoking user alone keeps the others off the tunnel.
std::optional<uid_t> grant_owner() {
    namespace pv = qor::platform::privilege;
    auto invoking = pv::invokingUser(pv::currentEnvironment());
    // Root invoking through sudo is no useful owner, so the real user is tried next. If that is
    // root too, there is nobody to grant to, and the caller treats the empty result as fatal.
    if (invoking && invoking->uid != 0) return invoking->uid;
    if (getuid() != 0) return getuid();
    return std::nullopt;
}

// One adapter: opened as the TAP open does, made persistent and owned by
// the user, closed again. False when the device did not open.
bool grant_one(const char* guid, uid_t owner, unsigned open_failure_flags) {
    namespace k = qor::platform::kernel;
    const std::string path = ad::devicePath(guid);
    std::unique_ptr<qor::platform::tun::Device> dev;
    const uint32_t status = qor::platform::tun::Device::open(path, dev);
    if (status != 0) {
        k::setLastError(status);
        TUN_MSG(open_failure_flags, "CreateFile failed on TAP device: %s", path.c_str());
        return false;
    }
    if (dev->grantAccess(owner))
        TUN_MSG(LOG_PLAIN_INFO, "TAP-Windows device: %s [Non-admin access allowed]", path.c_str());
    else
        TUN_MSG(LOG_WITH_SYSERR, "Error: SetKernelObjectSecurity failed on %s", path.c_str());
    // Reports that the device opened, even if grantAccess failed and was logged. dev closes the
    // device when it goes out of scope.
    return true;
}
}  // namespace

void tap_grant_user_access(const char* dev_node) {
    gc_scope gc;
    const tap_reg* tap = tap_adapter_list(gc.get());
    // The code after each LOG_FATAL message here counts on that message not returning: *owner is
    // read below without a further check.
    if (!tap)
        TUN_MSG(
            LOG_FATAL,
            "There are no TAP-Windows adapters on this system.  You should be able to create a TAP-Windows "
            "adapter by going to Start -> All Programs -> TAP-Windows -> Utilities -> Add a new "
            "TAP-Windows virtual ethernet adapter.");
    const char* named = nullptr;
    if (dev_node) {
        named = tap_adapter_by_name(dev_node, nullptr, tap, connection_name_list(gc.get()), gc.get());
        if (!named) TUN_MSG(LOG_FATAL, "TAP-Windows adapter '%s' not found", dev_node);
    }
    const std::optional<uid_t> owner = grant_owner();
    if (!owner) TUN_MSG(LOG_FATAL, "Error: init SA failed");
    // Failing to open the one adapter the user named is fatal. When going through all of them, a
    // failure is a warning and the remaining adapters still get their turn.
    if (named) {
        grant_one(named, *owner, LOG_FATAL | LOG_WITH_SYSERR);
    } else {
        for (const tap_reg* t = tap; t; t = t->next)
            grant_one(t->guid, *owner, LOG_WARNING);
    }
    // The grant is real but useless while the device node keeps the user out.
    if (!qor::platform::tun::nodeOpenTo(*owner))
        TUN_MSG(LOG_WARNING,
                "WARNING: /dev/net/tun does not let uid %u open it: the adapters stay closed to it",
                static_cast<unsigned>(*owner));
}

uint32_t flush_neighbour_table(uint32_t index) {
    int rc = nl::flushIpv4Neighbours(static_cast<int>(index));
    // Turns the negative errno value into the same kind of code the other lookups log.
    return rc == 0 ? 0 : k::errorFromErrno(-rc);
}

}  // namespace tunproxy
