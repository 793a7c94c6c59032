#pragma once
// The "TAP adapter" device on Linux: opening an adapter's device path opens
// /dev/net/tun as a non-persistent TUN interface (IFF_TUN | IFF_NO_PI) under
// the adapter's interface name, so the kernel removes the interface with its
// addresses and routes when the handle closes or the process dies. The
// driver's control codes are served here: version, MTU, point-to-point and
// subnet modes, DHCP masquerade, DHCP options and media status (link up,
// with the addresses and DNS servers the driver's DHCP exchange would have
// handed out; the DNS servers go to the system resolver's configuration).
//
// An adapter may also be granted to a user without privileges: its interface
// is then persistent (it outlives the handle) and owned by that user, who can
// open it without CAP_NET_ADMIN. While this layer holds a granted interface
// it is not persistent, so a process that dies with it open leaves nothing
// behind (the grant goes too); an orderly close makes it persistent again
// and takes back what the layer set on it (the leased address, the link up).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/backends/backends.h"
#include "platform/resolvconf/resolvconf.h"

namespace qor::platform::tun {

// The driver's control codes (the values the engine's callers know).
enum class ControlCode : uint32_t {
    GetVersion = 0x220008,
    GetMtu = 0x22000C,
    GetInfo = 0x220010,
    ConfigPointToPoint = 0x220014,
    SetMediaStatus = 0x220018,
    ConfigDhcpMasq = 0x22001C,
    GetLogLine = 0x220020,
    ConfigDhcpSetOpt = 0x220024,
    ConfigTun = 0x220028,
};

// What the layer reports as its driver (configurable for tests and settings).
struct DriverInfo {
    uint32_t versionMajor = 9;
    uint32_t versionMinor = 9;
    bool debug = false;
};
void setDriverInfo(const DriverInfo& info);
DriverInfo driverInfo();

class Device {
public:
    // Opens the adapter whose device path is given. Returns 0 and the device,
    // or the engine's error code: FileNotFound (no such adapter), Busy (the
    // interface is open elsewhere), AccessDenied (no right to make TUN
    // devices), PathNotFound (no /dev/net/tun), or another mapped errno.
    static uint32_t open(const std::string& devicePath, std::unique_ptr<Device>& out);
    // Wraps a descriptor the caller made (a socket pair end in tests) as a
    // device; it takes ownership. Control calls that need a kernel
    // interface fail on it.
    static std::unique_ptr<Device> fromDescriptor(int fd, const std::string& name);
    ~Device();  // closes the descriptor: the kernel removes the interface
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int fd() const { return fd_; }  // non-blocking
    const std::string& interfaceName() const { return name_; }
    int interfaceIndex() const { return index_; }

    // The driver's control call. True on success with *returned set to the
    // bytes written to out; false with the thread's last error set
    // (InvalidFunction for an unknown code, InvalidParameter for short
    // buffers or malformed input, GenFailure when the kernel refused).
    bool control(ControlCode code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t* returned);

    // Makes the interface persistent and owned by `owner` (TUNSETOWNER,
    // TUNSETPERSIST). False with the thread's last error set when the kernel
    // refused; a new interface then still goes with the handle.
    bool grantAccess(uid_t owner);

private:
    Device() = default;
    bool mediaConnect();
    bool setDhcpOptions(const uint8_t* p, uint32_t n);

    int fd_ = -1;
    std::string name_;
    int index_ = 0;
    bool wasPersistent_ = false;  // granted before: persistent again on close
    // Driver state set by the control codes (addresses in network order).
    uint32_t p2pLocal_ = 0, p2pRemote_ = 0;
    uint32_t subnetLocal_ = 0, subnetMask_ = 0;
    uint32_t masqLocal_ = 0, masqMask_ = 0, masqServer_ = 0, masqLease_ = 0;
    bool connected_ = false;
    std::optional<resolvconf::InterfaceDns> dhcpDns_;  // from the DHCP options
};

// Opens /dev/net/tun as the TUN interface `name` (IFF_TUN | IFF_NO_PI,
// non-blocking, close-on-exec, not persistent: it goes with the last copy of
// the descriptor) without the adapter inventory or a Device: the root helper
// hands the descriptor to its client. The descriptor and the interface's
// index, or a negative errno (-EBUSY for an interface open elsewhere or one
// made persistent, which is left as it is).
struct OpenedInterface {
    int fd = -1;
    int index = 0;
};
int openInterface(const std::string& name, OpenedInterface& out);

// How Device::open gets its descriptor once it knows the adapter's interface
// name, from a process with the privileges this one lacks: 0 with `out`
// filled (the descriptor's ownership passes), or the engine's error code. nullptr (the
// default) restores opening /dev/net/tun in this process. Kept with the
// other backends (platform/backends), which names the same type.
using DeviceOpener = std::function<uint32_t(const std::string& interfaceName, OpenedInterface& out)>;
void setDeviceOpener(DeviceOpener opener);

// Whether the device node /dev/net/tun lets `uid` open it for reading and
// writing, by its mode, its owner and the user's groups. A granted adapter
// is of no use to a user the node keeps out.
bool nodeOpenTo(uid_t uid);

// The address a media connect set as the adapter's DHCP lease, taken away
// and put back the way a DHCP client's release and renew would. Each acts on
// an interface whose device this process holds with a lease, and returns 0
// or the engine's error code: NotSupported when the interface has no lease
// of this layer (no DHCP client runs anywhere else). A release of a released
// lease, or a renew of a held one, changes nothing and succeeds.
uint32_t releaseLease(int interfaceIndex);
uint32_t renewLease(int interfaceIndex);

}  // namespace qor::platform::tun
