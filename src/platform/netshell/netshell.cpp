/*
 * Performs netsh, route, net and ipconfig commands by calling netlink and resolver functions. The
 * run function chooses a handler from the program name and passes it the argument words, along
 * with a joined command text that serves only for messages. Handlers check the words before they
 * change anything, and report through done or refuse, so a caller sees exit code 0 or 1 and the
 * log holds the reason. No state is kept here between commands. The default runner reaches this
 * code only after install has registered it.
 */
#include "platform/netshell/netshell.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/netlink/address.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"

namespace qor::platform::netshell {

namespace {

namespace nl = qor::platform::netlink;
namespace rc = qor::platform::resolvconf;

process::RunResult done(bool ok) {
    return process::RunResult{true, ok ? 0 : 1, 0};
}

// Handlers return this directly, which ties each refusal to one error line in the log.
process::RunResult refuse(const std::string& why) {
    logLine(LogLevel::Error, why);
    return done(false);
}

// Joins the words from position from onward with single spaces; nothing is quoted, so the result
// is for reading and not for splitting again.
std::string joined(const std::vector<std::string>& a, size_t from) {
    std::string s;
    for (size_t i = from; i < a.size(); ++i)
        s += (s.empty() ? "" : " ") + a[i];
    return s;
}

// Takes only the full four-part decimal form, so "10.1" fails. The result is in network byte
// order, and out is left untouched on failure.
bool ipv4(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

// What the kernel takes as an interface name: 1 to 15 bytes, not "." or
// "..", without '/', ':' or white space.
bool valid_interface_name(const std::string& name) {
    // IF_NAMESIZE counts the terminating zero, so a name of that size is already one byte too
    // long.
    if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) || c == '\0') return false;
    return true;
}

// Returns 0 both for a malformed name and for one the system does not know, so callers need a
// single test.
int interface_index(const std::string& name) {
    return valid_interface_name(name) ? static_cast<int>(if_nametoindex(name.c_str())) : 0;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A decimal number without sign or trailing characters.
std::optional<uint32_t> number(const std::string& text) {
    // Ten digits are enough for 4294967295, the largest value. The limit also counts leading
    // zeros, so eleven digits are refused even when the value is small.
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // Ten digits can still exceed 32 bits: where unsigned long has 64 bits, 4294967296 gets this
    // far and is refused here instead of being cut to 0.
    if (v > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// An interface given by index ("12") or by name; 0 when there is none.
int interface_by_index_or_name(const std::string& text) {
    // Digits are read as an index first, so an interface whose name is "12" cannot be reached by
    // that name here. The lookup of the name only proves that the index exists.
    if (auto index = number(text)) {
        char name[IF_NAMESIZE];
        return *index != 0 && if_indextoname(*index, name) ? static_cast<int>(*index) : 0;
    }
    return interface_index(text);
}

// Takes the negative errno that the netlink calls return and flips the sign for strerror, so -2
// gives the text of error 2.
std::string errno_text(int negErrno) {
    return std::strerror(-negErrno);
}

// "set address NAME static ADDR MASK": the interface's IPv4 addresses become
// this one alone.
process::RunResult set_address(const std::vector<std::string>& a, const std::string& cmd) {
    uint32_t addr = 0, mask = 0;
    // The words start at "interface", so the name is at position 4 and the mask at 7, which makes
    // exactly 8. A trailing gateway or any other extra word is refused.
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
        // On a point-to-point link h.address is the far end and differs from h.local, so it is
        // passed as the peer; otherwise the peer is 0.
        nl::deleteIpv4Address(index, h.local, h.prefixLen, h.address != h.local ? h.address : 0);
    }
    for (const nl::Ipv4Address& h : have)
        if (h.local == addr && h.prefixLen == prefix) return done(true);
    if (nl::addIpv4Address(index, addr, static_cast<uint8_t>(prefix)) != 0)
        return refuse(cmd + ": the address could not be set");
    return done(true);
}

// The DNS servers of one interface, kept by the resolver layer:
// "set dns NAME static ADDR", "add dns NAME ADDR", "delete dns NAME all".
// Servers are set only on an interface that is there; they can be taken out
// after it went.
process::RunResult dns(const std::vector<std::string>& a, const std::string& cmd) {
    if (a.size() < 6) return refuse(cmd + ": not supported on this system");
    const std::string& verb = a[2];
    const std::string& name = a[4];
    if (!valid_interface_name(name)) return refuse(cmd + ": not an interface name: \"" + name + "\"");
    // Deletion is handled before the interface lookup further down, which would refuse a name
    // whose device is gone.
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
        // For "add" the new server goes after those already kept for the interface. For "set" the
        // entry starts empty, so the new server replaces them.
        if (auto have = rc::interfaceDns(name)) entry = *have;
    } else {
        return refuse(cmd + ": not supported on this system");
    }
    uint32_t addr = 0;
    if (!ipv4(server, &addr)) return refuse(cmd + ": not an IPv4 address: " + server);
    if (interface_index(name) <= 0) return refuse(cmd + ": no interface named " + name);
    entry.servers.push_back(addr);
    if (!rc::setInterfaceDns(entry)) return refuse(cmd + ": the DNS servers could not be set");
    return done(true);
}

// "interface ipv6 add|delete route PREFIX/LEN INTERFACE [NEXTHOP] [store=active]",
// each field also as "name=value": one route of the main table through the
// interface, via the next hop when one is given.
process::RunResult ipv6_route(const std::vector<std::string>& a, const std::string& cmd) {
    // Words 0 to 3 are "interface ipv6 VERB route"; the fields start at 4. Parsing fills the three
    // fields first and only then interprets them, so named fields may come in any order.
    const bool add = a[2] == "add";
    std::string fields[3];  // prefix, interface, nexthop
    bool given[3] = {false, false, false};
    const char* names[3] = {"prefix", "interface", "nexthop"};
    size_t positional = 0;
    for (size_t i = 4; i < a.size(); ++i) {
        const size_t eq = a[i].find('=');
        if (eq == std::string::npos) {
            // The bound is tested first, since positional may be 3 by now and given has only three
            // entries.
            if (positional >= 3 || given[positional]) return refuse(cmd + ": not supported on this system");
            given[positional] = true;
            fields[positional++] = a[i];
            continue;
        }
        const std::string key = lower(a[i].substr(0, eq));
        const std::string value = a[i].substr(eq + 1);
        if (key == "store") {
            if (lower(value) != "active")
                return refuse(cmd + ": routes that outlive a restart have no counterpart on this system");
            continue;
        }
        bool known = false;
        for (size_t f = 0; f < 3; ++f) {
            if (key != names[f]) continue;
            if (given[f]) return refuse(cmd + ": " + names[f] + " given twice");
            given[f] = true;
            fields[f] = value;
            // Unnamed words continue after the furthest named field: in "prefix=fd00::/8 12"
            // positional becomes 1, so "12" is read as the interface.
            positional = std::max(positional, f + 1);
            known = true;
        }
        if (!known) return refuse(cmd + ": not supported on this system");
    }
    const size_t slash = fields[0].find('/');
    in6_addr network{};
    // A prefix that was left out is an empty string without a slash, so it ends up in the same
    // refusal as a malformed one. For "fd00::/8" this gives 8.
    const auto bits = slash == std::string::npos ? std::nullopt : number(fields[0].substr(slash + 1));
    if (!bits || *bits > 128 || inet_pton(AF_INET6, fields[0].substr(0, slash).c_str(), &network) != 1)
        return refuse(cmd + ": not an IPv6 prefix: " + fields[0]);
    const int index = interface_by_index_or_name(fields[1]);
    // A missing interface is refused here too: empty text is neither a number nor a valid name, so
    // the lookup gives 0.
    if (index <= 0) return refuse(cmd + ": no interface named " + fields[1]);
    in6_addr hop{};
    if (given[2] && inet_pton(AF_INET6, fields[2].c_str(), &hop) != 1)
        return refuse(cmd + ": not an IPv6 address: " + fields[2]);
    // Since hop starts as all zeros, leaving out the next hop and writing "::" both select the
    // on-link calls.
    const bool onLink = IN6_IS_ADDR_UNSPECIFIED(&hop);
    // The cast loses nothing because values above 128 were refused earlier.
    const auto prefix = static_cast<uint8_t>(*bits);
    int rc = 0;
    if (add)
        rc = onLink ? nl::addIpv6OnLinkRoute(index, network, prefix)
                    : nl::addIpv6Route(index, network, prefix, hop);
    else
        rc = onLink ? nl::deleteIpv6OnLinkRoute(index, network, prefix)
                    : nl::deleteIpv6Route(index, network, prefix, hop);
    if (rc != 0)
        return refuse(cmd +
                      (add ? ": the route could not be added: " : ": the route could not be deleted: ") +
                      errno_text(rc));
    return done(true);
}

// These are the route table's own status codes, not errno values, so errno_text cannot be used for
// them.
std::string route_status_text(uint32_t status) {
    switch (status) {
        case nl::kRouteAlreadyExists:
            return "the route already exists";
        case nl::kRouteNotFound:
            return "no such route or interface";
        case nl::kRouteAccessDenied:
            return "not permitted";
        case nl::kRouteBadArguments:
            return "the gateway cannot be reached";
        default:
            return "the kernel refused it (status " + std::to_string(status) + ")";
    }
}

// route.exe "ADD NET [MASK M] GATEWAY [METRIC N] [IF N]" and
// "DELETE NET [MASK M] [GATEWAY]": one row of the forward table, changed the
// way the IP Helper path changes it.
process::RunResult route(const std::vector<std::string>& a, const std::string& cmd) {
    // The size test also guards the reading of a[2] below: with fewer than three words the verb is
    // empty and the command is refused.
    const std::string verb = a.size() >= 3 ? lower(a[1]) : "";
    const bool add = verb == "add";
    if (!add && verb != "delete") return refuse(cmd + ": not supported on this system");
    nl::ForwardRow row;
    // Without a MASK the route is for the single host NET.
    row.mask = 0xFFFFFFFFu;
    if (!ipv4(a[2], &row.dest)) return refuse(cmd + ": not an IPv4 address: " + a[2]);
    size_t i = 3;
    if (i < a.size() && lower(a[i]) == "mask") {
        if (i + 1 >= a.size() || !ipv4(a[i + 1], &row.mask))
            return refuse(cmd + ": not an IPv4 netmask: " + (i + 1 < a.size() ? a[i + 1] : ""));
        i += 2;
    }
    if (nl::maskToPrefix(row.mask) < 0) return refuse(cmd + ": the netmask is not contiguous");
    if ((row.dest & row.mask) != row.dest)
        return refuse(cmd + ": the destination has bits outside the netmask");
    // The gateway has no keyword, so any word here other than "metric" or "if" must be one. This
    // lets "DELETE NET" end without a gateway.
    if (i < a.size() && lower(a[i]) != "metric" && lower(a[i]) != "if") {
        if (!ipv4(a[i], &row.nextHop)) return refuse(cmd + ": not an IPv4 address: " + a[i]);
        ++i;
    }
    if (add && row.nextHop == 0) return refuse(cmd + ": a gateway is needed");
    bool metricGiven = false, ifGiven = false;
    // The rest is read in keyword and value pairs. A keyword at the end without its value yields
    // no number and is refused, and DELETE accepts no pairs at all.
    for (; i < a.size(); i += 2) {
        const std::string key = lower(a[i]);
        const auto value = i + 1 < a.size() ? number(a[i + 1]) : std::nullopt;
        if (!add || !value || (key != "metric" && key != "if"))
            return refuse(cmd + ": not supported on this system");
        bool& given = key == "metric" ? metricGiven : ifGiven;
        if (given) return refuse(cmd + ": " + a[i] + " given twice");
        given = true;
        if (key == "metric") {
            row.metric1 = *value;
        } else {
            char name[IF_NAMESIZE];
            // Index 0 names no interface and fails here, so a nonzero row.ifIndex later means that
            // a valid IF was given.
            if (!if_indextoname(*value, name)) return refuse(cmd + ": no interface with index " + a[i + 1]);
            row.ifIndex = *value;
        }
    }
    nl::IRouteTable& table = *nl::routeTable();
    uint32_t status = 0;
    if (add) {
        // The first attempt treats the gateway as an ordinary next hop. Only the bad-arguments
        // status leads to a second attempt, which changes nothing but the type; an existing route
        // or a denied permission is reported at once.
        row.type = nl::kRouteTypeIndirect;
        row.proto = 3;  // network management, as the IP Helper path adds them
        row.metric2 = row.metric3 = row.metric4 = row.metric5 = 0xFFFFFFFFu;
        status = table.createForwardEntry(row);
        // Through a named interface the gateway counts as on its link, even
        // outside the interface's subnets.
        if (status == nl::kRouteBadArguments && row.ifIndex != 0) {
            row.type = nl::kRouteTypeDirect;
            status = table.createForwardEntry(row);
        }
    } else {
        status = table.deleteForwardEntry(row);
    }
    if (status != nl::kRouteOk)
        return refuse(cmd +
                      (add ? ": the route could not be added: " : ": the route could not be deleted: ") +
                      route_status_text(status));
    return done(true);
}

// Words are matched exactly as written, lower case included, unlike the route command, which folds
// case. The program name is dropped before a handler is called, so handlers find the verb at 2,
// the kind at 3 and their own arguments from 4.
process::RunResult netsh(const std::vector<std::string>& a, const std::string& cmd) {
    if (a.size() >= 5 && a[1] == "interface" && a[2] == "ipv6" && a[4] == "route" &&
        (a[3] == "add" || a[3] == "delete")) {
        std::vector<std::string> rest(a.begin() + 1, a.end());  // "interface ipv6 VERB route ..."
        return ipv6_route(rest, cmd);
    }
    if (a.size() >= 5 && a[1] == "interface" && a[2] == "ip") {
        std::vector<std::string> rest(a.begin() + 1, a.end());  // "interface ip VERB KIND NAME ..."
        // At least five words came in and one was dropped, so positions 2 and 3 exist.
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
    // With no words there is no program to name, so this failure alone returns without a log line.
    if (req.argv.empty()) return done(false);
    const std::string program = process::programName(req.argv[0]);
    const std::string cmd = program + " " + joined(req.argv, 1);
    if (program == "netsh") return netsh(req.argv, cmd);
    if (program == "net") return net(req.argv, cmd);
    if (program == "ipconfig") return ipconfig(req.argv, cmd);
    if (program == "route") return route(req.argv, cmd);
    // Reached only when run is called directly with some other program, since install registers
    // just the four names tested above.
    return refuse(cmd + ": not a network-shell program");
}

void install() {
    // All four names share one handler, so a name added here also needs a branch in run, or its
    // commands will be refused.
    for (const char* program : {"netsh", "route", "net", "ipconfig"})
        process::defaultRunner().setHandler(program, run);
}

}  // namespace qor::platform::netshell
