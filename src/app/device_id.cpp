/*
 * Derives a device id from processor and file system data and hands the application's settings to
 * the access client and the allotment resolver. The hardware is read through the functions of a
 * DeviceIdProbe, so makeDeviceId works with any source. Both start functions configure their port
 * before calling start on it.
 */
#include "app/device_id.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "app/text.h"
#include "common/tunproxy/road/tun_operation.h"
#include "transport/base/settings.h"

namespace qor::app {

DeviceIdProbe realDeviceIdProbe() {
    DeviceIdProbe p;
    p.cpuid = [] {
        CpuidLeaf0 r;
#if defined(__i386__) || defined(__x86_64__)
        __cpuid_count(0, 0, r.eax, r.ebx, r.ecx, r.edx);
#endif
        return r;
    };
    p.volumeSerial = []() -> std::optional<uint32_t> {
        struct statvfs st {};
        if (::statvfs("/", &st) != 0) return std::nullopt;
        // Keeps the low 32 bits, so the serial fits the ten decimal digits of the id.
        return static_cast<uint32_t>(st.f_fsid & 0xFFFFFFFFu);
    };
    return p;
}

std::string makeDeviceId(const DeviceIdProbe& probe) {
    const CpuidLeaf0 r = probe.cpuid ? probe.cpuid() : CpuidLeaf0{};
    const uint32_t serial = probe.volumeSerial ? probe.volumeSerial().value_or(0) : 0;
    char buf[64];
    // Fixed widths keep the length at 4 * 8 + 10 = 42 characters: a serial of 42 is written as
    // "0000000042", and the largest 32-bit value has exactly ten digits.
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x%010u", r.eax, r.ebx, r.ecx, r.edx, serial);
    return buf;
}

void setupAccessClient(const std::string& deviceId, AccessPort& access,
                       std::shared_ptr<IUdpAccessClientProtocol> notify) {
    access.setDeviceId(deviceId);
    const std::string key = base64Decode(transportSettings().serverPublicKeyBase64);
    if (key.size() != 32) tunproxy::msgInfo("built-in server key is not 32 bytes of base64");
    access.start(std::move(notify), accessServerUrl(), key);
    access.setPingInterval(1000000);
}

void startAllotResolver(AllotPort& allot, const std::string& cacheDir, const std::string& fifth) {
    const std::string url = accessServerUrl();
    allot.setCacheDir(cacheDir);
    allot.setAddresses(url, {});
    allot.start(url, "", "", "", fifth);
}

}  // namespace qor::app
