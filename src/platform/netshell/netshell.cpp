#include "platform/netshell/netshell.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/netlink/address.h"
#include "platform/resolvconf/resolvconf.h"

namespace qor::platform::netshell {

namespace {

namespace nl = qor::platform::netlink;
namespace rc = qor::platform::resolvconf;

process::RunResult done(bool ok) {
    return process::RunResult{true, ok ? 0 : 1, 0};
}

process::RunResult refuse(const std::string& why) {
    logLine(LogLevel::Error, why);
    return done(false);
}

std::string joined(const std::vector<std::string>& a, size_t from) {
    std::string s;
    for (size_t i = from; i < a.size(); ++i)
        s += (s.empty() ? "" : " ") + a[i];
    return s;
}

bool ipv4(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

int interface_index(const std::string& name) {
    return static_cast<int>(if_nametoindex(name.c_str()));
}

// "set address NAME static ADDR MASK": the interface's IPv4 addresses become
// this one alone.
process::RunResult set_address(const std::vector<std::string>& a, const std::string& cmd) {
    uint32_t addr = 0, mask = 0;
    if (a.size() != 8 || a[5] != "static" || !ipv4(a[6], &addr) || !ipv4(a[7], &mask))
        return refuse(cmd + ": not supported on this system");
    const int prefix = nl::maskToPrefix(mask);
    if (prefix < 0) return refuse(cmd + ": the netmask is not contiguous");
    const int index = interface_index(a[4]);
    if (index <= 0) return refuse(cmd + ": no interface named " + a[4]);
    std::vector<nl::Ipv4Address> have;
    if (nl::dumpIpv4Addresses(have, index) != 0)
        return refuse(cmd + ": cannot read the interface's addresses");
    for (const nl::Ipv4Address& h : have) {
        if (h.local == addr && h.prefixLen == prefix) continue;
        nl::deleteIpv4Address(index, h.local, h.prefixLen, h.address != h.local ? h.address : 0);
    }
    for (const nl::Ipv4Address& h : have)
        if (h.local == addr && h.prefixLen == prefix) return done(true);
    if (nl::addIpv4Address(index, addr, static_cast<uint8_t>(prefix)) != 0)
        return refuse(cmd + ": the address could not be set");
    return done(true);
}

// The DNS servers of one interface, kept by the resolver layer.
process::RunResult dns(const std::vector<std::string>& a, const std::string& cmd) {
    const std::string& verb = a[2];
    const std::string& name = a[4];
    if (verb == "delete" && a.size() == 6 && a[5] == "all") {
        rc::clearInterface(name);
        return done(true);
    }
    rc::InterfaceDns entry;
    entry.interfaceName = name;
    std::string server;
    if (verb == "set" && a.size() == 7 && a[5] == "static") {
        server = a[6];
    } else if (verb == "add" && a.size() == 6) {
        server = a[5];
        if (auto have = rc::interfaceDns(name)) entry = *have;
    } else {
        return refuse(cmd + ": not supported on this system");
    }
    uint32_t addr = 0;
    if (!ipv4(server, &addr)) return refuse(cmd + ": not an IPv4 address: " + server);
    entry.servers.push_back(addr);
    if (!rc::setInterfaceDns(entry)) return refuse(cmd + ": the DNS servers could not be set");
    return done(true);
}

process::RunResult netsh(const std::vector<std::string>& a, const std::string& cmd) {
    if (a.size() >= 5 && a[1] == "interface" && a[2] == "ip") {
        std::vector<std::string> rest(a.begin() + 1, a.end());  // "interface ip VERB KIND NAME ..."
        const std::string& verb = rest[2];
        const std::string& kind = rest[3];
        if (verb == "set" && kind == "address") return set_address(rest, cmd);
        if (kind == "dns") return dns(rest, cmd);
        if (kind == "wins") {
            // No WINS on this system: there is nothing to delete, and nothing can be set.
            if (verb == "delete" && rest.size() == 6 && rest[5] == "all") return done(true);
            return refuse(cmd + ": WINS servers have no counterpart on this system");
        }
    }
    return refuse(cmd + ": not supported on this system");
}

process::RunResult net(const std::vector<std::string>& a, const std::string& cmd) {
    if (a.size() == 3 && a[2] == "dnscache") {
        // Stopping the resolver cache empties it; it is never stopped here,
        // so starting it again has nothing to do.
        if (a[1] == "stop")
            return rc::flushCache() || rc::backend()->name() == "resolv.conf"
                       ? done(true)
                       : refuse(cmd + ": the resolver cache could not be flushed");
        if (a[1] == "start") return done(true);
    }
    return refuse(cmd + ": not supported on this system");
}

process::RunResult ipconfig(const std::vector<std::string>& a, const std::string& cmd) {
    if (a.size() == 2 && a[1] == "/flushdns") {
        // The resolver file backend keeps no cache: nothing to flush.
        if (rc::backend()->name() == "resolv.conf" || rc::flushCache()) return done(true);
        return refuse(cmd + ": the resolver cache could not be flushed");
    }
    if (a.size() == 2 && a[1] == "/registerdns")
        return refuse(cmd + ": dynamic DNS registration has no counterpart on this system");
    return refuse(cmd + ": not supported on this system");
}

}  // namespace

process::RunResult run(const process::RunRequest& req) {
    if (req.argv.empty()) return done(false);
    const std::string program = process::programName(req.argv[0]);
    const std::string cmd = program + " " + joined(req.argv, 1);
    if (program == "netsh") return netsh(req.argv, cmd);
    if (program == "net") return net(req.argv, cmd);
    if (program == "ipconfig") return ipconfig(req.argv, cmd);
    return refuse(cmd + ": not a network-shell program");
}

void install() {
    for (const char* program : {"netsh", "net", "ipconfig"})
        process::defaultRunner().setHandler(program, run);
}

}  // namespace qor::platform::netshell
