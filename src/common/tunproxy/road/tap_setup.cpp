// The tuntap_t record: creation from the tunnel's addresses, the interface
// configuration after open, and close.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/road/tap_netsh.h"
#include "common/tunproxy/base/win32.h"
#include "platform/netlink/address.h"
#include "platform/netlink/route.h"
#include "platform/kernel/kernel.h"
#include "platform/overlapped/overlapped.h"
#include "platform/tun/tun.h"

namespace tunproxy {
namespace {

namespace k = qor::platform::kernel;
namespace nl = qor::platform::netlink;

constexpr const char* kSilence = "(silence this warning with --ifconfig-nowarn)";

bool sameSlash24(uint32_t a, uint32_t b) {
    return (a & 0xFFFFFF00u) == (b & 0xFFFFFF00u);
}

// Compares one public endpoint address with the tunnel's own addressing and only logs, so init_tun
// carries on whatever is found. The type, topology, local and remote_netmask fields must be filled
// in first, because is_tun_p2p and the tests below read them.
void checkPublic(const char* which, uint32_t pub, const tuntap_t* tt, gc_arena* gc) {
    // Zero counts as no address given, so there is nothing to compare.
    if (!pub) return;
    const char* p = ipv4_to_text(pub, 0, gc);
    const char* l = ipv4_to_text(tt->local, 0, gc);
    const char* r = ipv4_to_text(tt->remote_netmask, 0, gc);
    // In point-to-point mode remote_netmask holds the peer's address and is compared as an
    // address; in the other branch the same field is a mask.
    if (is_tun_p2p(tt)) {
        if (pub == tt->local || pub == tt->remote_netmask)
            TUN_MSG(LOG_WARNING,
                    "WARNING: --%s address [%s] conflicts with --ifconfig address pair [%s, %s]. %s", which,
                    p, l, r, kSilence);
        else if (sameSlash24(pub, tt->local) || sameSlash24(pub, tt->remote_netmask))
            TUN_MSG(LOG_WARNING,
                    "WARNING: potential conflict between --%s address [%s] and --ifconfig address pair [%s, "
                    "%s] -- "
                    "this is a warning only that is triggered when local/remote addresses exist within the "
                    "same /24 "
                    "subnet as --ifconfig endpoints. %s",
                    which, p, l, r, kSilence);
    } else if (tt->type == dev_kind::tap || tt->topology == TOP_SUBNET) {
        if ((pub & tt->remote_netmask) == (tt->local & tt->remote_netmask))
            TUN_MSG(
                LOG_WARNING,
                "WARNING: --%s address [%s] conflicts with --ifconfig subnet [%s, %s] -- local and remote "
                "addresses cannot be inside of the --ifconfig subnet. %s",
                which, p, l, r, kSilence);
    }
}

}  // namespace

// Sets or removes the tunnel's IPv6 address together with its on-link route; do_ifconfig calls it
// with add true and close_tun with add false. An installed hook replaces the whole job, including
// the checks and the route.
void tap_ipv6_address(tuntap_t* tt, bool add) {
    if (tap_ipv6_address_fn ipv6_address = engine_hooks_get().ipv6_address) {
        ipv6_address(tt, add);
        return;
    }
    // The network shell's "interface ipv6 set/delete address" and the
    // on-link route of the tunnel network, done with rtnetlink on the
    // adapter's interface.
    gc_scope gc;
    const char* text = ipv6_to_text(&tt->ipv6_local, gc.get());
    const int prefix = tt->ipv6_prefix_length;
    uint32_t index = tt->adapter_index;
    // tuntap_post_init leaves the index unknown, so the adapter's name serves as a fallback. The
    // index found is used for this call only and is not stored in the record.
    if (index == ADAPTER_INDEX_UNKNOWN && tt->actual_name)
        index = adapter_index_for_name_or_guid(tt->actual_name);
    // The range test has to come before the prefix is narrowed to eight bits below, where 300
    // would silently turn into 44.
    if (index == ADAPTER_INDEX_UNKNOWN || prefix < 0 || prefix > 128) {
        // A missing interface is fatal during setup but only a warning during teardown, so that
        // close_tun can go on to release the rest.
        TUN_MSG(add ? LOG_FATAL : LOG_WARNING, "ERROR: no interface for the IPv6 address %s/%d", text,
                prefix);
        return;
    }
    const int ifIndex = static_cast<int>(index);
    const auto bits = static_cast<uint8_t>(prefix);
    if (add) {
        int rc = nl::addIpv6Address(ifIndex, tt->ipv6_local, bits);
        // The netlink calls report failure as a negative errno. -EEXIST means the address is
        // already there, which is the wanted result, so repeating the setup is harmless.
        if (rc != 0 && rc != -EEXIST) {
            uint32_t st = k::errorFromErrno(-rc);
            TUN_MSG(LOG_FATAL, "ERROR: setting the IPv6 address %s/%d on interface %u failed: %s", text,
                    prefix, index, win32_error_text(st, gc.get()));
            return;
        }
        TUN_MSG(1, "IPv6 address %s/%d set on interface %u", text, prefix, index);
        rc = nl::addIpv6OnLinkRoute(ifIndex, tt->ipv6_local, bits);
        // A route failure is only a warning: the address set just before stays in place.
        if (rc != 0 && rc != -EEXIST)
            TUN_MSG(LOG_WARNING, "WARNING: the on-link IPv6 route of %s/%d could not be added: %s", text,
                    prefix, win32_error_text(k::errorFromErrno(-rc), gc.get()));
    } else {
        // Removal runs in the reverse order of setup, route before address. -ESRCH (no such route)
        // and -ENODEV (interface already gone) mean there is nothing left to remove, so they pass
        // without a message.
        int rc = nl::deleteIpv6OnLinkRoute(ifIndex, tt->ipv6_local, bits);
        if (rc != 0 && rc != -ESRCH && rc != -ENODEV)
            TUN_MSG(LOG_WARNING, "WARNING: the on-link IPv6 route of %s/%d could not be deleted: %s", text,
                    prefix, win32_error_text(k::errorFromErrno(-rc), gc.get()));
        rc = nl::deleteIpv6Address(ifIndex, tt->ipv6_local, bits);
        // An address that is no longer on the interface, or an interface that has vanished, counts
        // as removed.
        if (rc != 0 && rc != -EADDRNOTAVAIL && rc != -ENODEV)
            TUN_MSG(LOG_WARNING, "WARNING: deleting the IPv6 address %s/%d failed: %s", text, prefix,
                    win32_error_text(k::errorFromErrno(-rc), gc.get()));
    }
}

namespace {
void defaultNetshSleep(uint32_t ms) {
    k::sleepMs(ms);
}
// The pauses around netsh runs (engine_hooks may shorten them).
void netsh_sleep(uint32_t ms) {
    // The hook is looked up at each pause, so a change of hook takes effect from the next one;
    // without a hook the real sleep is used.
    auto fn = engine_hooks_get().netsh_sleep;
    (fn ? fn : defaultNetshSleep)(ms);
}
}  // namespace

// Runs the command until it exits with status 0, at most attempts times. Each try waits 1000 ms
// first and each failed one 4000 ms after, so three failures pause for 15 seconds in all with the
// default sleep. The flags argument is the log level of the final message, which lets the caller
// decide how serious giving up is.
void run_netsh_command(const argv* a, int attempts, unsigned flags) {
    for (int i = 0; i < attempts; ++i) {
        netsh_sleep(1000);
        // The lock covers a single run and is dropped before the longer pause, so other users of
        // it can get in between retries.
        net_command_semaphore_lock();
        argv_log_netsh(a);
        int status = tunnel_execve(nullptr, a, 0);
        if (status != 0) {
            gc_scope gc;
            TUN_MSG(LOG_WARNING, "%s: %s", "ERROR: netsh command failed", exit_status_text(status, gc.get()));
        }
        // Success and failure both pass through this release; keep it ahead of the return below,
        // or a successful run would leave the lock held.
        net_command_semaphore_release();
        if (status == 0) return;
        netsh_sleep(4000);
    }
    TUN_MSG(flags, "NETSH: command failed");
}

// This test decides how remote_netmask is read: as the peer's address when true, as a netmask when
// false. A tap device is never point-to-point, whatever its topology.
bool is_tun_p2p(const tuntap_t* tt) {
    return tt->type == dev_kind::tun && tt->topology != TOP_SUBNET;
}

tuntap_t::tuntap_t() = default;
tuntap_t::~tuntap_t() = default;

void tuntap_clear(tuntap_t* tt) {
    // The overlapped records own live resources; release them first.
    overlapped_io_close(&tt->reads);
    overlapped_io_close(&tt->writes);
    tt->type = dev_kind::undef;
    tt->topology = TOP_UNDEF;
    tt->did_ifconfig_setup = tt->did_ifconfig_ipv6_setup = tt->did_ifconfig = false;
    tt->ipv6 = false;
    tt->keep_on_close = false;
    tt->options = tap_options{};
    tt->actual_name = nullptr;
    tt->txqueuelen = 0;
    tt->local = tt->remote_netmask = tt->broadcast = 0;
    tt->ipv6_local = in6_addr{};
    tt->ipv6_remote = in6_addr{};
    tt->ipv6_prefix_length = 0;
    tt->device.reset();
    tt->device_invalid = false;
    tt->rw_handle_read.reset();
    tt->rw_handle_write.reset();
    tt->ipapi_address_added = false;
    tt->ipapi_address_context = tt->ipapi_address_instance = 0;
    tt->adapter_netmask = 0;
    // The unknown marker is used here because tap_ipv6_address and close_tun compare against it
    // before they use the index.
    tt->adapter_index = ADAPTER_INDEX_UNKNOWN;
    tt->adaptive_rounds = 0;
    tt->rw_readiness = 0;
    tt->driver_mtu = 0;
    tt->open_error = tap_open_error::none;
}

// Prepares a record for I/O: takes its own copy of the options and sets up one overlapped record
// per direction, sized from the frame. The index is reset to unknown, so a real one must be stored
// after this call.
void tuntap_post_init(tuntap_t* tt, const tap_options* o, const frame* frame) {
    tt->options = *o;
    overlapped_io_init(&tt->reads, frame, false, true);
    overlapped_io_init(&tt->writes, frame, true, true);
    // The two wait handles refer to the events of the overlapped records, so they are assigned
    // only after both init calls.
    tt->rw_handle_read = tt->reads.event;
    tt->rw_handle_write = tt->writes.event;
    tt->adapter_index = ADAPTER_INDEX_UNKNOWN;
}

// The name is duplicated without an arena because close_tun passes actual_name to std::free; a
// string literal or arena memory must not be stored there.
void open_null_device(tuntap_t* tt) {
    tt->actual_name = gc_strdup("null", nullptr);
}

// For tun and tap, dev only helps to find the device type and the result comes from looking up
// dev_node. For other types the caller's own dev pointer is returned, so the result lives no
// longer than that string.
const char* device_guid_for_name(const char* dev, const char* dev_type, const char* dev_node, gc_arena* gc) {
    const dev_kind type = tuntap_device_type(dev, dev_type);
    if (type == dev_kind::tun || type == dev_kind::tap) return tap_device_guid_lookup(dev_node, gc);
    return dev;
}

void verify_ifconfig_pair(uint32_t local, uint32_t remote) {
    const char* err = nullptr;
    if (local == remote)
        err = "must be different";
    else if ((local & 0xFFFFFFFCu) != (remote & 0xFFFFFFFCu))
        err =
            "must exist within the same 255.255.255.252 subnet.  This is a limitation of --dev tun when used "
            "with the TAP-WIN32 driver";
    else if ((local & 3) == 0 || (local & 3) == 3 || (remote & 3) == 0 || (remote & 3) == 3)
        err =
            "cannot use the first or last address within a given 255.255.255.252 subnet.  This is a "
            "limitation "
            "of --dev tun when used with the TAP-WIN32 driver";
    if (err) {
        gc_scope gc;
        TUN_MSG(LOG_FATAL,
                "There is a problem in your selection of --ifconfig endpoints [local=%s, remote=%s].  The "
                "local and "
                "remote VPN endpoints %s.  Try 'tunnel --show-valid-subnets' option for more info.",
                ipv4_to_text(local, 0, gc.get()), ipv4_to_text(remote, 0, gc.get()), err);
    }
}

// Builds a heap record from the configuration text; close_tun later deletes it. Addresses are only
// parsed and stored here, and do_ifconfig applies them to the interface. Each address family is
// taken up only if both of its strings are given, and es may be null.
tuntap_t* init_tun(const char* dev, const char* dev_type, int topology, const char* ifconfig_local,
                   const char* ifconfig_remote_netmask, const char* ifconfig_ipv6_local,
                   int ifconfig_ipv6_netbits, const char* ifconfig_ipv6_remote, uint32_t local_public,
                   uint32_t remote_public, bool strict_warn, env_set* es) {
    auto* tt = new tuntap_t();
    // Stored IPv6 addresses alone do not reach the interface: do_ifconfig and close_tun also
    // require this flag, so it has to be switched on after this function for them to act.
    tt->ipv6 = false;
    tt->type = tuntap_device_type(dev, dev_type);
    tt->topology = topology;

    if (ifconfig_local && ifconfig_remote_netmask) {
        bool p2p = tt->type == dev_kind::tun && topology != TOP_SUBNET;
        if (tt->type != dev_kind::tun && tt->type != dev_kind::tap)
            TUN_MSG(LOG_FATAL, "Error: problem with tun vs. tap setting");
        const unsigned base = RESOLVE_FATAL | RESOLVE_HOST_ORDER | RESOLVE_FATAL_ON_SIGNAL;
        tt->local = resolve_ipv4(base | RESOLVE_LOOKUP, ifconfig_local, 0, nullptr);
        // The second argument may be a host name only when it is a peer address; a netmask is
        // resolved without RESOLVE_LOOKUP. Host order is requested for both values because the
        // mask arithmetic in this code depends on it.
        tt->remote_netmask =
            resolve_ipv4(p2p ? base | RESOLVE_LOOKUP : base, ifconfig_remote_netmask, 0, nullptr);
        if (strict_warn) {
            gc_scope gc;
            if (!p2p && tt->type == dev_kind::tap && (tt->remote_netmask & 0xFF000000u) != 0xFF000000u)
                TUN_MSG(LOG_WARNING,
                        "WARNING: Since you are using --dev tap, the second argument to --ifconfig must be a "
                        "netmask, "
                        "for example something like 255.255.255.0. %s",
                        kSilence);
            if (p2p && (tt->remote_netmask & 0xFF000000u) == 0xFF000000u)
                TUN_MSG(LOG_WARNING,
                        "WARNING: Since you are using --dev tun with a point-to-point topology, the second "
                        "argument "
                        "to --ifconfig must be an IP address.  You are using something (%s) that looks more "
                        "like a "
                        "netmask. %s",
                        ipv4_to_text(tt->remote_netmask, 0, gc.get()), kSilence);
            checkPublic("local", local_public, tt, gc.get());
            checkPublic("remote", remote_public, tt, gc.get());
        }
        if (!p2p) tt->broadcast = tt->local | ~tt->remote_netmask;
        tt->did_ifconfig_setup = true;
    }

    if (ifconfig_ipv6_local && ifconfig_ipv6_remote) {
        if (!ipv6_text_to_bytes(ifconfig_ipv6_local, tt->ipv6_local.s6_addr) ||
            !ipv6_text_to_bytes(ifconfig_ipv6_remote, tt->ipv6_remote.s6_addr))
            TUN_MSG(LOG_FATAL, "init_tun: problem converting IPv6 ifconfig addresses %s and %s to binary",
                    ifconfig_ipv6_local, ifconfig_ipv6_remote);
        // The length is stored as given; the netlink path of tap_ipv6_address is where 0 to 128 is
        // enforced.
        tt->ipv6_prefix_length = ifconfig_ipv6_netbits;
        tt->did_ifconfig_ipv6_setup = true;
    }

    // The export comes last because it reads the setup flags and the addresses filled in above.
    if (es) tun_export_ifconfig_env(tt, es);
    return tt;
}

// Applies the stored addresses to the opened interface. IPv4 settings are a precondition for the
// whole function: without them it returns before the IPv6 step as well.
void do_ifconfig(tuntap_t* tt, const char* actual_name, int tun_mtu, const env_set* es) {
    (void)tun_mtu;
    (void)es;
    if (!tt->did_ifconfig_setup) return;
    TUN_MSG(1, "do_ifconfig, tt->ipv6=%d, tt->did_ifconfig_ipv6_setup=%d", tt->ipv6 ? 1 : 0,
            tt->did_ifconfig_ipv6_setup ? 1 : 0);
    if (tt->type != dev_kind::tun && tt->type != dev_kind::tap)
        TUN_MSG(LOG_FATAL, "Error: problem with tun vs. tap setting");
    if (is_tun_p2p(tt)) {
        verify_ifconfig_pair(tt->local, tt->remote_netmask);
        tt->adapter_netmask = 0xFFFFFFFCu;
    } else {
        tt->adapter_netmask = tt->remote_netmask;
    }
    gc_scope gc;
    if (tt->options.ip_win32_type == IP_WIN32_MANUAL) {
        TUN_MSG(
            1,
            "******** NOTE:  Please manually set the IP/netmask of '%s' to %s/%s (if it is not already set)",
            actual_name, ipv4_to_text(tt->local, 0, gc.get()),
            ipv4_to_text(tt->adapter_netmask, 0, gc.get()));
    } else if (tt->options.ip_win32_type == IP_WIN32_NETSH) {
        if (!actual_name || std::strcmp(actual_name, "NULL") == 0)
            TUN_MSG(LOG_FATAL,
                    "Error: When using --ip-win32 netsh, if you have more than one TAP-Windows adapter, you "
                    "must also "
                    "specify --dev-node");
        if (tap_netsh_address_fn netsh_address = engine_hooks_get().netsh_address)
            netsh_address(actual_name, tt->local, tt->adapter_netmask, NI_IP_NETMASK | NI_OPTIONS);
    }
    // This is set for the manual type too, so it records that this step was reached, not that the
    // program itself set an address.
    tt->did_ifconfig = true;

    if (tt->ipv6 && tt->did_ifconfig_ipv6_setup) {
        if (!actual_name || std::strcmp(actual_name, "NULL") == 0)
            TUN_MSG(
                LOG_FATAL,
                "Error: When using --tun-ipv6, if you have more than one TAP-Windows adapter, you must also "
                "specify --dev-node");
        tap_ipv6_address(tt, true);
    }
}

// Undoes the configuration, stops the I/O, closes the device and frees the record, in that order.
// The pointer is invalid afterwards; null is accepted and ignored.
void close_tun(tuntap_t* tt) {
    if (!tt) return;
    gc_scope gc;
    // Address removal needs the interface, which can disappear once the device is closed below, so
    // it comes first.
    if (tt->ipv6 && tt->did_ifconfig_ipv6_setup) tap_ipv6_address(tt, false);
    if (tt->ipapi_address_added) {
        // The record keeps its addresses in host order, while the netlink helpers are handed
        // network order, hence the htonl calls. A mask of 0xFFFFFFFC gives prefix 30.
        int prefix = nl::maskToPrefix(htonl(tt->adapter_netmask));
        // A negative prefix is turned into -EINVAL, which leads to the warning below. Cast to
        // eight bits instead, -1 would become 255.
        int rc = prefix < 0 ? -EINVAL
                            : nl::deleteIpv4Address(static_cast<int>(tt->ipapi_address_context),
                                                    htonl(tt->local), static_cast<uint8_t>(prefix));
        if (rc != 0) {
            uint32_t st = k::errorFromErrno(-rc);
            TUN_MSG(LOG_WARNING, "Warning: DeleteIPAddress[%u] failed on TAP-Windows adapter, status=%u : %s",
                    tt->ipapi_address_context, st, win32_error_text(st, gc.get()));
        }
    }
    // A lease is released only in dynamic mode, and only when the adapter's index is known, since
    // the release goes by index.
    if (tt->options.dhcp_release && tt->options.ip_win32_type == IP_WIN32_DYNAMIC &&
        tt->adapter_index != ADAPTER_INDEX_UNKNOWN)
        dhcp_release_by_index(tt->adapter_index);

    if (tt->device) {
        TUN_MSG(7, "Attempting CancelIO on TAP-Windows adapter");
        // Both directions: cancel() returns only once the poller has let go
        // of the buffers, so freeing them below is safe.
        if (tt->reads.op) tt->reads.op->cancel();
        if (tt->writes.op) tt->writes.op->cancel();
        TUN_MSG(1, "CancelIo GetOverlappedResult Step 1");
    }
    TUN_MSG(7, "Attempting close of overlapped read event on TAP-Windows adapter");
    TUN_MSG(1, "overlapped_io_close level 1");
    // The overlapped records are closed even when no device is open, because tuntap_post_init can
    // have set them up without one.
    overlapped_io_close(&tt->reads);
    TUN_MSG(1, "overlapped_io_close level 2");
    TUN_MSG(7, "Attempting close of overlapped write event on TAP-Windows adapter");
    overlapped_io_close(&tt->writes);
    if (tt->device) {
        TUN_MSG(7, "Attempting CloseHandle on TAP-Windows adapter");
        // The kernel removes the interface with it; a persistent (granted)
        // one stays, and the device takes back what it set on it.
        tt->device.reset();
        TUN_MSG(7, "CloseHandle on TAP-Windows adapter");
    }
    // Matches the arena-less duplicate made in open_null_device; free accepts null, so a record
    // that never got a name is fine.
    std::free(tt->actual_name);
    tt->actual_name = nullptr;
    delete tt;
}

}  // namespace tunproxy

namespace tunproxy {

// Publishes the stored settings to the environment, skipping a family that was not configured. The
// remote_netmask field goes out as ifconfig_remote in point-to-point mode and as ifconfig_netmask
// otherwise; broadcast is exported only in the latter case, the one where init_tun computes it.
void tun_export_ifconfig_env(const tuntap_t* tt, env_set* es) {
    gc_scope gc;
    if (tt->did_ifconfig_setup) {
        env_set_add(es, "ifconfig_local", ipv4_to_text(tt->local, 0, gc.get()));
        if (is_tun_p2p(tt)) {
            env_set_add(es, "ifconfig_remote", ipv4_to_text(tt->remote_netmask, 0, gc.get()));
        } else {
            env_set_add(es, "ifconfig_netmask", ipv4_to_text(tt->remote_netmask, 0, gc.get()));
            env_set_add(es, "ifconfig_broadcast", ipv4_to_text(tt->broadcast, 0, gc.get()));
        }
    }
    if (tt->did_ifconfig_ipv6_setup) {
        env_set_add(es, "ifconfig_ipv6_local", ipv6_to_text(&tt->ipv6_local, gc.get()));
        // Sixteen bytes hold any 32-bit int in decimal: at most eleven characters with the sign,
        // plus the terminator.
        char bits[16];
        std::snprintf(bits, sizeof bits, "%d", tt->ipv6_prefix_length);
        env_set_add(es, "ifconfig_ipv6_netbits", bits);
        env_set_add(es, "ifconfig_ipv6_remote", ipv6_to_text(&tt->ipv6_remote, gc.get()));
    }
}

}  // namespace tunproxy
