// The command texts of the network-shell programs (netsh, route, net,
// ipconfig) as the tunnel engine would hand them over: one argument per
// line, the program's path first. Run in a network namespace of its own
// (as root), with a resolver backend and a route table that keep nothing,
// so no input can reach the machine's interfaces, routes or resolver.
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/netlink/route.h"
#include "platform/netshell/netshell.h"
#include "platform/resolvconf/resolvconf.h"

namespace {

namespace nl = qor::platform::netlink;
namespace rc = qor::platform::resolvconf;

class NoResolver : public rc::IResolverBackend {
public:
    std::string name() const override { return "none"; }
    bool apply(const rc::InterfaceDns&) override { return true; }
    bool revert(const std::string&) override { return true; }
    bool flushCaches() override { return true; }
};

class NoRouteTable : public nl::IRouteTable {
public:
    uint32_t getForwardTable(nl::ForwardRow*, size_t* count, bool) override {
        *count = 0;
        return nl::kRouteOk;
    }
    uint32_t createForwardEntry(const nl::ForwardRow&) override { return nl::kRouteOk; }
    uint32_t deleteForwardEntry(const nl::ForwardRow&) override { return nl::kRouteOk; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Without root no change can be made anyway; with it, only in here.
    if (::unshare(CLONE_NEWNET) != 0 && ::geteuid() == 0) {
        std::perror("fuzz_netshell_commands: no network namespace of its own");
        std::abort();
    }
    rc::setBackend(std::make_shared<NoResolver>());
    nl::setRouteTable(std::make_shared<NoRouteTable>());
    qor::platform::setLogSink([](qor::platform::LogLevel, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qor::platform::process::RunRequest req;
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            req.argv.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    if (size > 0) req.argv.push_back(arg);
    const qor::platform::process::RunResult r = qor::platform::netshell::run(req);
    // Every command is taken or refused, never left unanswered.
    if (!r.started || (r.exitCode != 0 && r.exitCode != 1)) __builtin_trap();
    return 0;
}
