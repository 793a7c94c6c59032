#pragma once
// The network-shell programs of the tunnel engine's platform, performed with
// Linux facilities: "netsh interface ip set address|set dns|add dns|delete
// dns|... wins", "netsh interface ipv6 add|delete route", "route ADD|DELETE",
// "net stop|start dnscache", "ipconfig /flushdns|/registerdns". Routes go
// through the same netlink calls as the engine's own IPv4 routes and IPv6
// addresses. A command without a counterpart fails (exit status 1) with its
// reason in the log; it is never reported as done.

#include "platform/process/process.h"

namespace qor::platform::netshell {

// Performs one command (argv[0] the program path; its last component names
// the program). started is true; exitCode 0 on success, 1 on failure.
process::RunResult run(const process::RunRequest& req);

// Installs run as the default runner's handler of netsh, route, net and
// ipconfig.
void install();

}  // namespace qor::platform::netshell
