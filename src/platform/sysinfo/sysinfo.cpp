/*
 * Keeps one process-wide set of platform answers behind a single mutex, so settings and tests can
 * change what later queries return. The setters write into that set and the getters hand back
 * copies. Only the word size falls back to asking the machine when nothing is configured. The
 * temporary folder and other variables come straight from the environment.
 */
#include "platform/sysinfo/sysinfo.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace qor::platform::sysinfo {
namespace {

struct Config {
    std::mutex m;
    WindowsVersion version;
    std::optional<std::string> systemRoot = std::string("C:\\Windows");
    std::optional<bool> is64;
};

Config& cfg() {
    static Config c;
    return c;
}

bool machineIs64() {
    utsname u{};
    if (::uname(&u) != 0) return sizeof(void*) == 8;
    std::string_view m(u.machine);
    // Names such as x86_64, aarch64 and ppc64le carry "64"; s390x is 64-bit without saying so.
    return m.find("64") != std::string_view::npos || m == "s390x";
}

}  // namespace

WindowsVersion windowsVersion() {
    std::lock_guard lock(cfg().m);
    return cfg().version;
}

void setWindowsVersion(WindowsVersion v) {
    std::lock_guard lock(cfg().m);
    cfg().version = v;
}

std::optional<std::string> environmentVariable(const std::string& name) {
    if (name == "SystemRoot") {
        std::lock_guard lock(cfg().m);
        return cfg().systemRoot;
    }
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void setSystemRoot(std::optional<std::string> root) {
    std::lock_guard lock(cfg().m);
    cfg().systemRoot = std::move(root);
}

bool is64BitSystem() {
    std::lock_guard lock(cfg().m);
    // An explicit false counts as configured too; only an empty optional reaches the machine
    // check.
    if (cfg().is64) return *cfg().is64;
    return machineIs64();
}

void set64BitSystem(std::optional<bool> value) {
    std::lock_guard lock(cfg().m);
    cfg().is64 = value;
}

std::string tempPath() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps back() valid. "/var/tmp" becomes
    // "/var/tmp/".
    std::string p = (t && *t) ? t : "/tmp";
    if (p.back() != '/') p += '/';
    return p;
}

void resetDefaults() {
    std::lock_guard lock(cfg().m);
    cfg().version = WindowsVersion{};
    cfg().systemRoot = std::string("C:\\Windows");
    cfg().is64.reset();
}

}  // namespace qor::platform::sysinfo
