// Discovery of the "tap0901" adapters, open of the first free one and the
// driver set-up for point-to-point use with DHCP masquerade.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/adapters/adapters.h"
#include "platform/kernel/kernel.h"
#include "platform/netlink/address.h"
#include "platform/tun/tun.h"

namespace tunproxy {
namespace {

namespace ad = qor::platform::adapters;
namespace k = qor::platform::kernel;
namespace tun = qor::platform::tun;
namespace nl = qor::platform::netlink;

// Finds the TAP adapters, opens one and sets its driver up, recording the results in the caller's
// tuntap_t. Adapters and connection names are listed separately and joined by GUID; the lists live
// in the arena of the call. open_tun drives the steps in a fixed order: open, version check, MTU,
// tun mode, DHCP masquerade, media status, neighbour flush, address. Driver requests go through
// control, which needs the device that the open step stored. Refusals a caller can act on end up
// in open_error, while failures of required set-up steps are logged as fatal.
constexpr const char* kNoAdapterText =
    "There are no TAP-Windows adapters on this system.  You should be able to create a TAP-Windows adapter "
    "by "
    "going to Start -> All Programs -> TAP-Windows -> Utilities -> Add a new TAP-Windows virtual ethernet "
    "adapter.";

// Falls back to the GUID itself, so an adapter without a named connection still gets a printable
// name.
const char* guidActualName(const char* guid, const panel_reg* panel) {
    for (; panel; panel = panel->next)
        if (std::strcmp(panel->guid, guid) == 0) return panel->name;
    return guid;
}

bool inTapList(const char* guid, const tap_reg* tap) {
    for (; tap; tap = tap->next)
        if (std::strcmp(tap->guid, guid) == 0) return true;
    return false;
}

}  // namespace

const char* ip_win32_type_name(int type) {
    switch (type) {
        case IP_WIN32_MANUAL:
            return "manual";
        case IP_WIN32_NETSH:
            return "netsh";
        case IP_WIN32_IPAPI:
            return "ipapi";
        case IP_WIN32_DYNAMIC:
            return "dynamic";
        case IP_WIN32_ADAPTIVE:
            return "adaptive";
        default:
            return "[unknown --ip-win32 type]";
    }
}

// Appending through the tail pointer keeps the enumeration order, which gives adapters their
// numbers in tap_adapter_by_number. An empty result is nullptr.
const tap_reg* tap_adapter_list(gc_arena* gc) {
    tap_reg* head = nullptr;
    tap_reg** tail = &head;
    for (const auto& a : ad::list()) {
        // The component id must match exactly: other drivers' adapters are not ours.
        if (a.componentId != TAP_COMPONENT_ID) continue;
        auto* r = static_cast<tap_reg*>(gc_arena_malloc(sizeof(tap_reg), true, gc));
        // Copied into the arena, so the entry does not depend on the lifetime of the enumerated
        // list.
        r->guid = gc_strdup(a.guid.c_str(), gc);
        *tail = r;
        tail = &r->next;
    }
    return head;
}

const panel_reg* connection_name_list(gc_arena* gc) {
    panel_reg* head = nullptr;
    panel_reg** tail = &head;
    for (const auto& a : ad::list()) {
        // Nameless connections are left out; guidActualName then answers with the GUID for them.
        if (a.connectionName.empty()) continue;
        auto* r = static_cast<panel_reg*>(gc_arena_malloc(sizeof(panel_reg), true, gc));
        r->name = gc_strdup(a.connectionName.c_str(), gc);
        r->guid = gc_strdup(a.guid.c_str(), gc);
        *tail = r;
        tail = &r->next;
    }
    return head;
}

// Numbers start at 0. Past the end the result is nullptr and *actual is not written, which is how
// open_first_free_adapter notices the end of the list.
const char* tap_adapter_by_number(int n, const char** actual, const tap_reg* tap, const panel_reg* panel,
                                  gc_arena*) {
    for (int i = 0; tap; tap = tap->next, ++i) {
        if (i == n) {
            if (actual) *actual = guidActualName(tap->guid, panel);
            return tap->guid;
        }
    }
    return nullptr;
}

// GUIDs are tried over the whole list before connection names, so a text that is both one
// adapter's GUID and another's connection name selects the first. Both comparisons are
// case-sensitive.
const char* tap_adapter_by_name(const char* name, const char** actual, const tap_reg* tap,
                                const panel_reg* panel, gc_arena*) {
    if (!name) return nullptr;
    for (const tap_reg* t = tap; t; t = t->next) {
        if (std::strcmp(t->guid, name) == 0) {
            if (actual) *actual = guidActualName(t->guid, panel);
            return t->guid;
        }
    }
    for (const panel_reg* p = panel; p; p = p->next) {
        // The connection must also belong to a listed TAP adapter; naming another driver's
        // connection finds nothing.
        if (std::strcmp(p->name, name) == 0 && inTapList(p->guid, tap)) {
            // This is the caller's own string, not an arena copy, so it lives only as long as the
            // caller keeps it.
            if (actual) *actual = name;
            return p->guid;
        }
    }
    return nullptr;
}

// An explicit dev_type must equal the name and overrides dev, while dev alone needs only the
// prefix. So dev "tun0" is a tun device, dev_type "tun0" matches nothing, and dev "tap0" with
// dev_type "tun" is a tun device.
bool device_type_matches(const char* dev, const char* dev_type, const char* name) {
    TUN_ASSERT_AT("tun", __LINE__, name);
    if (dev_type) return std::strcmp(dev_type, name) == 0;
    return dev && std::strncmp(dev, name, std::strlen(name)) == 0;
}

dev_kind tuntap_device_type(const char* dev, const char* dev_type) {
    if (device_type_matches(dev, dev_type, "tun")) return dev_kind::tun;
    if (device_type_matches(dev, dev_type, "tap")) return dev_kind::tap;
    if (device_type_matches(dev, dev_type, "null")) return dev_kind::null;
    return dev_kind::undef;
}

const char* device_type_name(dev_kind type) {
    switch (type) {
        case dev_kind::null:
            return "null";
        case dev_kind::tun:
            return "tun";
        case dev_kind::tap:
            return "tap";
        default:
            return "[unknown-dev-type]";
    }
}

// Yields the adapter's connection name where it has one, otherwise its GUID. Failure is the text
// "NULL", not a null pointer, so callers have to compare strings.
const char* tap_device_guid_lookup(const char* dev_node, gc_arena* gc) {
    const tap_reg* tap = tap_adapter_list(gc);
    const panel_reg* panel = connection_name_list(gc);
    if (!tap) {
        TUN_MSG_NOSTOP(LOG_FATAL, "%s", kNoAdapterText);
        return "NULL";
    }
    const char* actual = nullptr;
    const char* guid = nullptr;
    if (dev_node) {
        guid = tap_adapter_by_name(dev_node, &actual, tap, panel, gc);
    } else {
        guid = tap_adapter_by_number(0, &actual, tap, panel, gc);
        // Without a device node the choice has to be unique: a second adapter makes the lookup
        // fail instead of picking the first.
        if (tap_adapter_by_number(1, nullptr, tap, panel, gc)) return "NULL";  // ambiguous
    }
    if (!guid) return "NULL";
    // Guards against a connection that is really called "NULL", which would look like the failure
    // result; its GUID is returned instead.
    if (actual && std::strcmp(actual, "NULL") != 0) return actual;
    return guid;
}

// --- DHCP option string ---
namespace {

// The error flag is set here but not cleared, so one flag can collect failures over a whole series
// of writes.
bool writeU8(buffer* buf, uint8_t v, bool* error) {
    if (!buf_write(buf, &v, 1)) {
        TUN_MSG(LOG_WARNING, "write_dhcp_u8: buffer overflow building DHCP options");
        *error = true;
        return false;
    }
    return true;
}

// Writes type, length and the characters without their NUL: type 15 with "lan" becomes 15, 3, 'l',
// 'a', 'n'. The length has a single byte, hence the limit of 255.
void writeText(buffer* buf, int type, const char* str, bool* error) {
    size_t len = std::strlen(str);
    if (len == 0 || len > 255) {
        TUN_MSG(LOG_WARNING, "write_dhcp_str: string '%s' must be > 0 bytes and <= 255 bytes", str);
        *error = true;
        return;
    }
    // Room for the whole option is checked before its first byte, so an option that does not fit
    // leaves no partial entry behind.
    if (!buf_safe(buf, static_cast<int>(2 + len))) {
        TUN_MSG(LOG_WARNING, "write_dhcp_str: buffer overflow building DHCP options");
        *error = true;
        return;
    }
    writeU8(buf, static_cast<uint8_t>(type), error);
    writeU8(buf, static_cast<uint8_t>(len), error);
    buf_write(buf, str, static_cast<int>(len));
}

// Same layout as writeText, with each host-order value turned to network order. Two addresses of
// type 6 take 6, 8 and then 8 address bytes. At 4 bytes each, 63 addresses (252 bytes) are the
// most that one length byte can describe.
void writeU32Array(buffer* buf, int type, const uint32_t* data, int count, bool* error) {
    int size = count * 4;
    if (count <= 0 || size > 255) {
        TUN_MSG(LOG_WARNING, "write_dhcp_u32_array: size (%d) must be > 0 and <= 255", size);
        *error = true;
        return;
    }
    if (!buf_safe(buf, 2 + size)) {
        TUN_MSG(LOG_WARNING, "write_dhcp_u32_array: buffer overflow building DHCP options");
        *error = true;
        return;
    }
    writeU8(buf, static_cast<uint8_t>(type), error);
    writeU8(buf, static_cast<uint8_t>(size), error);
    for (int i = 0; i < count; ++i) {
        uint32_t v = htonl(data[i]);
        buf_write(buf, &v, 4);
    }
}

}  // namespace

// Options that are unset or have a zero count are skipped. A failed option does not stop those
// after it, but the result is then false and the buffer may hold only part of the options, so the
// caller should not send it.
bool build_dhcp_options_string(buffer* buf, const tap_options* o) {
    bool error = false;
    if (o->domain) writeText(buf, 15, o->domain, &error);
    if (o->netbios_scope) writeText(buf, 47, o->netbios_scope, &error);
    if (o->netbios_node_type) {
        writeU8(buf, 46, &error);
        writeU8(buf, 1, &error);
        writeU8(buf, static_cast<uint8_t>(o->netbios_node_type), &error);
    }
    if (o->dns_len) writeU32Array(buf, 6, o->dns, o->dns_len, &error);
    if (o->wins_len) writeU32Array(buf, 44, o->wins, o->wins_len, &error);
    if (o->ntp_len) writeU32Array(buf, 42, o->ntp, o->ntp_len, &error);
    if (o->nbdd_len) writeU32Array(buf, 45, o->nbdd, o->nbdd_len, &error);
    if (o->disable_nbt) {
        // The 8 bytes are the outer type and length (43, 6) and a nested entry of type 1, length 4
        // and the 4-byte value 2; the outer length 6 counts the nested entry only.
        if (!buf_safe(buf, 8)) {
            TUN_MSG(LOG_WARNING, "build_dhcp_options_string: buffer overflow building DHCP options");
            return false;
        }
        writeU8(buf, 43, &error);
        writeU8(buf, 6, &error);
        writeU8(buf, 1, &error);
        writeU8(buf, 4, &error);
        uint32_t two = htonl(2);
        buf_write(buf, &two, 4);
    }
    return !error;
}

uint32_t dhcp_masq_server_address(uint32_t local, uint32_t netmask, int offset) {
    uint32_t server;
    if (offset < 0)
        server = (local | ~netmask) + static_cast<uint32_t>(offset);
    else
        server = (local & netmask) + static_cast<uint32_t>(offset);
    if (server == local) {
        gc_scope gc;
        TUN_MSG(
            LOG_FATAL,
            "ERROR: There is a clash between the --ifconfig local address and the internal DHCP server "
            "address "
            "-- both are set to %s -- please use the --ip-win32 dynamic option to choose a different free "
            "address from the --ifconfig subnet for the internal DHCP server",
            ipv4_to_text(server, 0, gc.get()));
    }
    if ((local & netmask) != (server & netmask))
        TUN_MSG(LOG_FATAL, "ERROR: --ip-win32 dynamic [offset] : offset is outside of --ifconfig subnet");
    return htonl(server);
}

// --- open ---
namespace {

// Open failures noted in the log at level 3 (the next adapter is tried).
constexpr unsigned kOpenRetryNote = log_category(0x20) | 3;
// Driver MTU and DHCP option traces.
constexpr unsigned kDriverMtuTrace = log_category(0x3d) | 4;
constexpr unsigned kDhcpOptionTrace = log_category(0x35) | 4;

// The adapter open_tun opened.
struct opened_adapter {
    // Points into the arena of open_tun, so the record must not outlive that call.
    const char* guid = nullptr;
    // Either an arena string or the caller's device node text, which is why record_opened_adapter
    // makes its own copy.
    const char* actual = nullptr;
    std::string path;
};

// How the adapter gets its address from the driver's DHCP masquerade.
struct dhcp_masq_plan {
    // Set for the dynamic method, and for the adaptive one when the adapter has DHCP enabled.
    bool wanted = false;
    bool release_renew = false;  // the release/renew steps run in-process
};

// Opens one adapter's device; the engine's error code or 0.
uint32_t open_device(const std::string& path, tuntap_t* tt) {
    // Opened into a local first, so tt->device changes only on success and a failed attempt leaves
    // it as it was.
    std::unique_ptr<tun::Device> d;
    uint32_t rc = tun::Device::open(path, d);
    if (rc == 0) tt->device = std::move(d);
    return rc;
}

// The adapter named by the device node; fatal when it is unknown or does
// not open.
void open_named_adapter(const char* dev_node, const tap_reg* tap, const panel_reg* panel, opened_adapter* a,
                        tuntap_t* tt, gc_arena* gc) {
    a->guid = tap_adapter_by_name(dev_node, &a->actual, tap, panel, gc);
    if (!a->guid) TUN_MSG(LOG_FATAL, "TAP-Windows adapter '%s' not found", dev_node);
    a->path = ad::devicePath(a->guid);
    uint32_t rc = open_device(a->path, tt);
    if (rc != 0) {
        k::setLastError(rc);
        TUN_MSG(LOG_FATAL, "CreateFile failed on TAP device: %s, error code:%d", a->path.c_str(),
                static_cast<int>(rc));
    }
}

// The first adapter in list order that opens; false (open error 17) when
// every one is in use.
bool open_first_free_adapter(const tap_reg* tap, const panel_reg* panel, opened_adapter* a, tuntap_t* tt,
                             gc_arena* gc) {
    // The loop has no bound of its own; it ends on success, on a sharing violation or when the
    // numbers run past the list. Since open_adapter rejects an empty list beforehand, running past
    // the end means that at least one adapter was tried.
    for (int n = 0;; ++n) {
        a->guid = tap_adapter_by_number(n, &a->actual, tap, panel, gc);
        if (!a->guid) {
            tt->device_invalid = true;
            tt->open_error = TAP_OPEN_ALL_IN_USE;
            // Logged at the fatal level but without stopping, so the caller gets to see
            // open_error.
            TUN_MSG_NOSTOP(LOG_FATAL, "All TAP-Windows adapters on this system are currently in use.");
            return false;
        }
        a->path = ad::devicePath(a->guid);
        uint32_t rc = open_device(a->path, tt);
        if (rc == 0) return true;
        // Every adapter would be refused alike: another's tunnel stands.
        if (rc == k::err::SharingViolation) {
            tt->device_invalid = true;
            tt->open_error = TAP_OPEN_OWNED_ELSEWHERE;
            TUN_MSG(1, "the device %s is refused: another account's tunnel owns the machine's",
                    a->path.c_str());
            return false;
        }
        k::setLastError(rc);
        TUN_MSG(kOpenRetryNote, "CreateFile failed on TAP device: %s, error code : %d", a->path.c_str(),
                static_cast<int>(rc));
    }
}

// Finds and opens the adapter; false with the open error set when none
// could be opened.
bool open_adapter(const char* dev_node, opened_adapter* a, tuntap_t* tt, gc_arena* gc) {
    const tap_reg* tap = tap_adapter_list(gc);
    const panel_reg* panel = connection_name_list(gc);
    if (!tap) {
        // Kept apart from the all-in-use code: here there was no adapter to try.
        tt->open_error = TAP_OPEN_NO_ADAPTER;
        return false;
    }
    if (dev_node) {
        open_named_adapter(dev_node, tap, panel, a, tt, gc);
        return true;
    }
    return open_first_free_adapter(tap, panel, a, tt, gc);
}

void record_opened_adapter(const opened_adapter& a, tuntap_t* tt) {
    // The null arena makes this a heap copy owned by the record, since a.actual may vanish when
    // open_tun returns.
    tt->actual_name = gc_strdup(a.actual, nullptr);
    TUN_MSG(1, "TAP-WIN32 device [%s] opened: %s", tt->actual_name, a.path.c_str());
    // May be ADAPTER_INDEX_UNKNOWN; the neighbour flush and the ipapi method test for it before
    // using the index.
    tt->adapter_index = adapter_index_for_guid(a.guid);
}

// False both when no device is open and when the driver rejects the request. Callers pass one
// buffer as input and output, so its contents may have changed after the call.
bool control(tuntap_t* tt, tun::ControlCode code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
             uint32_t* got) {
    return tt->device && tt->device->control(code, in, inLen, out, outLen, got);
}

// Driver version: the major must be exactly 9, the minor at least 9. False
// (open error 18) for a driver that is refused.
bool check_driver_version(tuntap_t* tt) {
    uint32_t ver[3] = {};
    uint32_t got = 0;
    // A driver that does not answer the version request is not refused; set-up goes on without the
    // check.
    if (!control(tt, tun::ControlCode::GetVersion, ver, sizeof ver, ver, sizeof ver, &got)) return true;
    TUN_MSG(3, "TAP-Windows Driver Version %d.%d %s", static_cast<int>(ver[0]), static_cast<int>(ver[1]),
            ver[2] ? "(DEBUG)" : "");
    // Accepts 9.9 and 9.21, refuses 9.8 and also 10.0, since a different major is not taken as
    // compatible. On refusal the opened device stays in tt for the caller to close.
    if (!(ver[0] == TAP_WIN_MIN_MAJOR && ver[1] >= TAP_WIN_MIN_MINOR)) {
        TUN_MSG_NOSTOP(
            LOG_FATAL,
            "ERROR:  This version of the tunnel engine requires a TAP-Windows driver that is at least "
            "version %d.%d -- If you recently upgraded your tunnel engine, a reboot is probably "
            "required at this point to get Windows to see the new driver.",
            TAP_WIN_MIN_MAJOR, TAP_WIN_MIN_MINOR);
        tt->open_error = TAP_OPEN_OLD_DRIVER;
        return false;
    }
    if (tt->ipv6 && tt->type == dev_kind::tun && ver[0] == 9 && ver[1] < 8) {
        TUN_MSG(
            1,
            "WARNING:  Tap-Win32 driver version %d.%d does not support IPv6 in TUN mode.  IPv6 will be "
            "disabled.  Upgrade to Tap-Win32 9.8 (2.2-beta3 release or later) or use TAP mode to get IPv6",
            static_cast<int>(ver[0]), static_cast<int>(ver[1]));
        tt->ipv6 = false;
    }
    if (tt->type == dev_kind::tun && ver[0] == 9 && ver[1] == 8)
        TUN_MSG(LOG_FATAL,
                "ERROR:  Tap-Win32 driver version %d.%d is buggy regarding small IPv4 packets in TUN mode.  "
                "Upgrade to Tap-Win32 9.9 (2.2.2 release or later) or use TAP mode",
                static_cast<int>(ver[0]), static_cast<int>(ver[1]));
    return true;
}

// A failed request is not an error: driver_mtu keeps its earlier value.
void read_driver_mtu(tuntap_t* tt) {
    uint32_t mtu = 0;
    uint32_t got = 0;
    if (control(tt, tun::ControlCode::GetMtu, &mtu, sizeof mtu, &mtu, sizeof mtu, &got)) {
        tt->driver_mtu = static_cast<int>(mtu);
        TUN_MSG(kDriverMtuTrace, "TAP-Windows MTU=%d", static_cast<int>(mtu));
    }
}

// Decides only and sends nothing to the driver. Without ifconfig set-up there is no address to
// hand out, so the plan stays empty for every method.
dhcp_masq_plan plan_dhcp_masquerade(const tuntap_t* tt) {
    dhcp_masq_plan plan;
    if (tt->did_ifconfig_setup && tt->options.ip_win32_type == IP_WIN32_DYNAMIC) {
        plan.wanted = true;
        plan.release_renew = true;
    } else if (tt->did_ifconfig_setup && tt->options.ip_win32_type == IP_WIN32_ADAPTIVE) {
        if (adapter_dhcp_status(tt->adapter_index) == DHCP_STATUS_ENABLED) {
            // release_renew stays false for the adaptive method, so flush_neighbours_and_renew
            // just logs that those steps are skipped.
            plan.wanted = true;
        } else {
            // Setting the address through the network shell has no
            // counterpart here; the layer's DHCP masquerade is always there.
            TUN_MSG(LOG_WARNING, "NOTE: adapter %s has no DHCP; its address is left as it is",
                    tt->actual_name);
        }
    }
    return plan;
}

// A tun device runs in point-to-point mode, or in subnet mode for that
// topology.
void set_tun_mode(tuntap_t* tt, gc_arena* gc) {
    if (tt->type != dev_kind::tun) return;
    if (!tt->did_ifconfig_setup) TUN_MSG(LOG_FATAL, "ERROR: --dev tun also requires --ifconfig");
    uint32_t got = 0;
    if (tt->topology == TOP_SUBNET) {
        uint32_t ep[3] = {htonl(tt->local), htonl(tt->local & tt->remote_netmask), htonl(tt->remote_netmask)};
        bool ok = control(tt, tun::ControlCode::ConfigTun, ep, sizeof ep, ep, sizeof ep, &got);
        // One message serves both results: level 1 when the driver accepted the mode, fatal when
        // it did not.
        TUN_MSG(ok ? 1u : LOG_FATAL, "Set TAP-Windows TUN subnet mode network/local/netmask = %s/%s/%s [%s]",
                ipv4_to_text(ep[1], ADDR_TEXT_NET_ORDER, gc), ipv4_to_text(ep[0], ADDR_TEXT_NET_ORDER, gc),
                ipv4_to_text(ep[2], ADDR_TEXT_NET_ORDER, gc), ok ? "SUCCEEDED" : "FAILED");
    } else {
        // Here remote_netmask holds the address of the other end, not a mask.
        uint32_t ep[2] = {htonl(tt->local), htonl(tt->remote_netmask)};
        if (!control(tt, tun::ControlCode::ConfigPointToPoint, ep, sizeof ep, ep, sizeof ep, &got))
            TUN_MSG(
                LOG_FATAL,
                "ERROR: The TAP-Windows driver rejected a DeviceIoControl call to set Point-to-Point mode, "
                "which is required for --dev tun");
    }
}

void send_dhcp_options(tuntap_t* tt, gc_arena* gc) {
    // The 256 bytes are shared by all options together, so several options that fit one by one can
    // still overflow as a set.
    buffer buf = buffer_alloc_gc(256, gc);
    if (!build_dhcp_options_string(&buf, &tt->options)) {
        // Options are extras: if the string cannot be built, none are sent, and the masquerade set
        // before stays in force.
        TUN_MSG(LOG_WARNING, "DHCP option string not set due to error");
        return;
    }
    TUN_MSG(kDhcpOptionTrace, "DHCP option string: %s", format_hex(buffer_ptr(&buf), BLEN(&buf), 4, " ", gc));
    uint32_t got = 0;
    if (!control(tt, tun::ControlCode::ConfigDhcpSetOpt, buffer_ptr(&buf), static_cast<uint32_t>(BLEN(&buf)),
                 buffer_ptr(&buf), static_cast<uint32_t>(BLEN(&buf)), &got))
        TUN_MSG(LOG_FATAL,
                "ERROR: The TAP-Windows driver rejected a TAP_WIN_IOCTL_CONFIG_DHCP_SET_OPT DeviceIoControl "
                "call");
}

// The driver's DHCP server hands the local address (and the DHCP options)
// to the system.
void set_dhcp_masquerade(tuntap_t* tt, const char* guid, gc_arena* gc) {
    uint32_t ep[4];
    ep[0] = htonl(tt->local);
    ep[1] = htonl(tt->adapter_netmask);
    if (is_tun_p2p(tt)) {
        // On a point-to-point link the other end serves as the DHCP server address, so no offset
        // is worked out.
        ep[2] = htonl(tt->remote_netmask);
    } else {
        int offset = tt->options.dhcp_masq_custom_offset ? tt->options.dhcp_masq_offset
                                                         : (tt->type == dev_kind::tun ? -1 : 0);
        // A tun device that gets here keeps its netmask in remote_netmask; for tap the adapter's
        // netmask is used.
        uint32_t mask = tt->type == dev_kind::tun ? tt->remote_netmask : tt->adapter_netmask;
        ep[2] = dhcp_masq_server_address(tt->local, mask, offset);
    }
    ep[3] = static_cast<uint32_t>(tt->options.dhcp_lease_time);
    // A lease time of zero is treated as a programming error, so the options must have been given
    // one before the open.
    TUN_ASSERT_AT("tun", __LINE__, ep[3] > 0);
    uint32_t got = 0;
    if (!control(tt, tun::ControlCode::ConfigDhcpMasq, ep, sizeof ep, ep, sizeof ep, &got))
        TUN_MSG(LOG_FATAL,
                "ERROR: The TAP-Windows driver rejected a DeviceIoControl call to set "
                "TAP_WIN_IOCTL_CONFIG_DHCP_MASQ mode");
    TUN_MSG(1,
            "Notified TAP-Windows driver to set a DHCP IP/netmask of %s/%s on interface %s [DHCP-serv: %s, "
            "lease-time: %d]",
            ipv4_to_text(tt->local, 0, gc), ipv4_to_text(tt->adapter_netmask, 0, gc), guid,
            ipv4_to_text(ep[2], ADDR_TEXT_NET_ORDER, gc), static_cast<int>(ep[3]));
    if (tt->options.dhcp_options) send_dhcp_options(tt, gc);
}

// Runs after the mode and the masquerade are set, so the link comes up with the DHCP server
// already in place. A rejection is only a warning and the set-up goes on.
void set_media_connected(tuntap_t* tt) {
    uint32_t status = 1;
    uint32_t got = 0;
    if (!control(tt, tun::ControlCode::SetMediaStatus, &status, sizeof status, &status, sizeof status, &got))
        TUN_MSG(LOG_WARNING,
                "WARNING: The TAP-Windows driver rejected a TAP_WIN_IOCTL_SET_MEDIA_STATUS DeviceIoControl "
                "call.");
    if (tt->options.tap_sleep > 0) {
        TUN_MSG(1, "Sleeping for %d seconds...", tt->options.tap_sleep);
        // Blocks the calling thread; tap_sleep is in seconds, so 5 waits 5000 ms.
        k::sleepMs(static_cast<uint32_t>(tt->options.tap_sleep) * 1000u);
    }
}

// With a known adapter: its neighbour (ARP) cache flushed, then the DHCP
// release/renew steps the options ask for.
void flush_neighbours_and_renew(tuntap_t* tt, const char* guid, const dhcp_masq_plan& plan, gc_arena* gc) {
    // The flush and both DHCP calls address the adapter by index, so without one there is nothing
    // to do.
    if (tt->adapter_index == ADAPTER_INDEX_UNKNOWN) return;
    uint32_t st = flush_neighbour_table(tt->adapter_index);
    if (st == 0)
        TUN_MSG(1, "Successful ARP Flush on interface [%u] %s", tt->adapter_index, guid);
    else
        TUN_MSG(3, "NOTE: FlushIpNetTable failed on interface [%u] %s (status=%u) : %s", tt->adapter_index,
                guid, st, win32_error_text(st, gc));
    if (plan.release_renew) {
        // The release has to come before the renew; the other way round the fresh lease would be
        // given up again.
        if (tt->options.dhcp_pre_release) dhcp_release_by_index(tt->adapter_index);
        if (tt->options.dhcp_renew) dhcp_renew_by_index(tt->adapter_index);
    } else if (tt->options.dhcp_pre_release || tt->options.dhcp_renew) {
        // A helper process for the release/renew has nothing to do here:
        // the lease is the layer's own.
        TUN_MSG(1, "NOTE: DHCP release/renew skipped for ip-win32 type %s",
                ip_win32_type_name(tt->options.ip_win32_type));
    }
}

// The ipapi address method: the local address added to the adapter directly.
void add_ipapi_address(tuntap_t* tt, const char* guid, gc_arena* gc) {
    if (!tt->did_ifconfig_setup || tt->options.ip_win32_type != IP_WIN32_IPAPI) return;
    const char* trouble =
        "I am having trouble using the Windows 'IP helper API' to automatically set the IP address -- "
        "consider "
        "using other --ip-win32 methods (not 'ipapi')";
    if (tt->adapter_index == ADAPTER_INDEX_UNKNOWN)
        TUN_MSG(LOG_FATAL, "ERROR: unable to get adapter index for interface %s -- %s", guid, trouble);
    if (adapter_dhcp_status(tt->adapter_index) == DHCP_STATUS_DISABLED)
        TUN_MSG(LOG_WARNING,
                "NOTE: You have selected (explicitly or by default) '--ip-win32 ipapi', which has a better "
                "chance "
                "of working correctly if the TAP-Windows TCP/IP properties are set to 'Obtain an IP address "
                "automatically'");
    // Old addresses go first, so that one left from an earlier session does not remain beside the
    // new one.
    adapter_delete_addresses(tt->adapter_index);
    // A negative prefix marks a netmask that has no prefix form. It becomes -EINVAL without asking
    // the system, so it ends in the same fatal report as a failed add.
    int prefix = nl::maskToPrefix(htonl(tt->adapter_netmask));
    int rc = prefix < 0 ? -EINVAL
                        : nl::addIpv4Address(static_cast<int>(tt->adapter_index), htonl(tt->local),
                                             static_cast<uint8_t>(prefix));
    if (rc == 0) {
        tt->ipapi_address_added = true;
        // The adapter index serves as the context of the added address and the instance is 0;
        // ipapi_address_added tells whether the two are meaningful.
        tt->ipapi_address_context = tt->adapter_index;
        tt->ipapi_address_instance = 0;
        TUN_MSG(1,
                "Succeeded in adding a temporary IP/netmask of %s/%s to interface %s using the Win32 IP "
                "Helper API",
                ipv4_to_text(tt->local, 0, gc), ipv4_to_text(tt->adapter_netmask, 0, gc), guid);
    } else {
        // rc is a negative errno value, so the sign is turned before it is translated to the
        // engine's error code.
        uint32_t st = k::errorFromErrno(-rc);
        TUN_MSG(LOG_FATAL,
                "ERROR: AddIPAddress %s/%s failed on interface %s, index=%d, status=%u (windows error: '%s') "
                "-- %s",
                ipv4_to_text(tt->local, 0, gc), ipv4_to_text(tt->adapter_netmask, 0, gc), guid,
                static_cast<int>(tt->adapter_index), st, win32_error_text(st, gc), trouble);
    }
}

}  // namespace

// Has no return value: after a refusal it returns early with open_error set, so callers look there
// before using the device. The steps depend on their order, since each one uses the device, index
// or plan that an earlier one stored.
void open_tun(const char* dev, const char* dev_node, tuntap_t* tt) {
    gc_scope gc;
    // Cleared first, so a retry with the same record does not show the code of the attempt before.
    tt->open_error = tap_open_error::none;
    TUN_MSG(1, "open_tun, tt->ipv6=%d", tt->ipv6 ? 1 : 0);

    if (tt->type == dev_kind::null) {
        // A null device has no adapter and no driver, so none of the steps below apply.
        open_null_device(tt);
        return;
    }
    if (tt->type != dev_kind::tun && tt->type != dev_kind::tap)
        TUN_MSG(LOG_FATAL | LOG_PLAIN_LINE, "Unknown virtual device type: '%s'", dev ? dev : "(null)");

    opened_adapter adapter;
    if (!open_adapter(dev_node, &adapter, tt, gc.get())) return;
    record_opened_adapter(adapter, tt);
    if (!check_driver_version(tt)) return;
    read_driver_mtu(tt);
    // Made once and shared by the masquerade and the release/renew step, so both act on the same
    // decision.
    const dhcp_masq_plan masq = plan_dhcp_masquerade(tt);
    set_tun_mode(tt, gc.get());
    if (masq.wanted) set_dhcp_masquerade(tt, adapter.guid, gc.get());
    set_media_connected(tt);
    flush_neighbours_and_renew(tt, adapter.guid, masq, gc.get());
    add_ipapi_address(tt, adapter.guid, gc.get());
}

}  // namespace tunproxy
