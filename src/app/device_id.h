#pragma once
// The device id (four CPUID leaf-0 registers as "%08x" and the system
// volume's serial as "%010u": 42 characters) and the start of the access
// client, plus the allotment operations fed from the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services.h"

namespace qor::app {

struct CpuidLeaf0 {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct DeviceIdProbe {
    std::function<CpuidLeaf0()> cpuid;
    // nullopt when the volume cannot be asked (the id then uses 0).
    std::function<std::optional<uint32_t>()> volumeSerial;
};

// CPUID through <cpuid.h> (zeros off x86); the low 32 bits of the root file
// system's id (statvfs("/").f_fsid).
DeviceIdProbe realDeviceIdProbe();

std::string makeDeviceId(const DeviceIdProbe& probe = realDeviceIdProbe());

// Device id into the sessions, access client started (no connection) with
// the built-in access address and server key, keepalive 1,000,000 s.
void setupAccessClient(const std::string& deviceId, AccessPort& access,
                       std::shared_ptr<IUdpAccessClientProtocol> notify);

// Starts the allotment resolver with its cache folder (no caller in the
// client's roads).
void startAllotResolver(AllotPort& allot, const std::string& cacheDir, const std::string& fifth);

}  // namespace qor::app
