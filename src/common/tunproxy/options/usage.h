#pragma once
// The option module's "help" and "version" answers. Both end the process.

namespace tunproxy {

// The first line of the usage text and of the version output.
constexpr const char* TUNNEL_TITLE = "Tunnel 1.0.0 Linux [IPv6]";

// Writes the usage text to the log's message file and ends the process.
[[noreturn]] void usage();
// "Use --help for more information." and the end of the process.
[[noreturn]] void usage_small();
// The title and version lines at level 1, then the end of the process.
[[noreturn]] void usage_version();
void windows_version_show();
void library_versions_show();

}  // namespace tunproxy
