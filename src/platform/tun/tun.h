#pragma once
// The "TAP adapter" device on Linux: opening an adapter's device path opens
// /dev/net/tun as a non-persistent TUN interface (IFF_TUN | IFF_NO_PI) under
// the adapter's interface name, so the kernel removes the interface with its
// addresses and routes when the handle closes or the process dies. The
// driver's control codes are served here: version, MTU, point-to-point and
// subnet modes, DHCP masquerade, DHCP options and media status (link up,
// with the addresses and DNS servers the driver's DHCP exchange would have
// handed out; the DNS servers go to the system resolver's configuration).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

private:
    Device() = default;
    bool mediaConnect();
    bool setDhcpOptions(const uint8_t* p, uint32_t n);

    int fd_ = -1;
    std::string name_;
    int index_ = 0;
    // Driver state set by the control codes (addresses in network order).
    uint32_t p2pLocal_ = 0, p2pRemote_ = 0;
    uint32_t subnetLocal_ = 0, subnetMask_ = 0;
    uint32_t masqLocal_ = 0, masqMask_ = 0, masqServer_ = 0, masqLease_ = 0;
    bool connected_ = false;
    std::optional<resolvconf::InterfaceDns> dhcpDns_;  // from the DHCP options
};

}  // namespace qor::platform::tun
