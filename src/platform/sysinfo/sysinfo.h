#pragma once
// Configured constants where Linux has no counterpart of what the tunnel
// engine asks its platform: the Windows version it believes it runs on, the
// system root folder its command paths are built from, whether the system is
// 64-bit, and the temporary folder. Tests and settings override them.

#include <optional>
#include <string>

namespace qor::platform::sysinfo {

struct WindowsVersion {
    int major = 10;
    int minor = 0;
};

WindowsVersion windowsVersion();
void setWindowsVersion(WindowsVersion v);

// The value of an environment variable as the engine sees it: "SystemRoot"
// is the configured system root ("C:\\Windows" by default; nullopt when
// configured absent), every other name is read from the process environment.
std::optional<std::string> environmentVariable(const std::string& name);
void setSystemRoot(std::optional<std::string> root);

// True on a 64-bit system (configured; by default what this machine is).
bool is64BitSystem();
void set64BitSystem(std::optional<bool> value);

// The temporary folder with a trailing '/': $TMPDIR or /tmp/.
std::string tempPath();

// Restores every default.
void resetDefaults();

}  // namespace qor::platform::sysinfo
