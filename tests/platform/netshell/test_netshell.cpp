// The network-shell programs' commands performed by their Linux
// counterparts: DNS through a recording resolver backend, the commands
// without a counterpart refused with their reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "platform/log/logsink.h"
#include "platform/netlink/route.h"
#include "platform/netshell/netshell.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/platformfakes/resolver.h"
#include "testing/platformfakes/route_table.h"

namespace qor::platform::netshell {
namespace {

namespace rc = qor::platform::resolvconf;

// Runs command lines through netshell::run with a recording resolver backend and a captured log. A
// test judges a command by three things: its exit code, the calls that reached the resolver, and
// the last log line, which carries the reason for a refusal. The route table is not replaced here;
// tests that need a recording one set it and put it back themselves.
class NetShell : public ::testing::Test {
protected:
    void SetUp() override {
        resolver_ = std::make_shared<qor::testing::RecordingResolver>();
        // DNS server lists outlive a single command ("add" extends what "set" began), so the
        // module is reset before and after each test to keep one test's servers out of the next.
        rc::reset();
        rc::setBackend(resolver_);
        setLogSink([this](LogLevel, std::string_view text) { lines_.emplace_back(text); });
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture, so it has to be replaced before the fixture is
        // destroyed.
        setLogSink({});
        rc::setBackend(nullptr);
        rc::reset();
    }
    // Runs "C:\Windows\system32\<program>.exe <args...>".
    int run(const std::string& program, std::vector<std::string> args) {
        process::RunRequest req;
        req.argv.push_back("C:\\Windows\\system32\\" + program + ".exe");
        for (std::string& a : args)
            req.argv.push_back(std::move(a));
        const process::RunResult r = netshell::run(req);
        // A refused command still counts as started; the refusal shows only in the exit code.
        EXPECT_TRUE(r.started);
        return r.exitCode;
    }
    // Lines pile up over the whole test, so this is the newest line of whichever command logged
    // last, not necessarily of the latest command.
    std::string lastLine() const { return lines_.empty() ? "" : lines_.back(); }
    // Shared with the resolver module; the tests keep their own reference to read the calls and to
    // make the backend fail.
    std::shared_ptr<qor::testing::RecordingResolver> resolver_;
    std::vector<std::string> lines_;
};

// On an interface that is there ("lo": the resolver backend here only
// records).
TEST_F(NetShell, DnsServersOfAnInterface) {
    // With no servers set yet, the delete succeeds without touching the backend: the call list
    // checked below starts with an "apply", not a "revert".
    EXPECT_EQ(run("netsh", {"interface", "ip", "delete", "dns", "lo", "all"}), 0);
    EXPECT_EQ(run("netsh", {"interface", "ip", "set", "dns", "lo", "static", "192.0.2.53"}), 0);
    EXPECT_EQ(run("netsh", {"interface", "ip", "add", "dns", "lo", "192.0.2.54"}), 0);
    // "add" hands the backend the whole list, the earlier server first, rather than just the new
    // one.
    EXPECT_EQ(resolver_->calls(),
              (std::vector<std::string>{"apply lo 192.0.2.53", "apply lo 192.0.2.53 192.0.2.54"}));
    // "set" starts the list again.
    EXPECT_EQ(run("netsh", {"interface", "ip", "set", "dns", "lo", "static", "198.51.100.1"}), 0);
    EXPECT_EQ(resolver_->calls().back(), "apply lo 198.51.100.1");
    EXPECT_EQ(run("netsh", {"interface", "ip", "delete", "dns", "lo", "all"}), 0);
    // Once servers have been set, deleting them all becomes a revert of the interface, not an
    // apply with an empty list.
    EXPECT_EQ(resolver_->calls().back(), "revert lo");
    // A backend that fails is a failed command.
    resolver_->applyResult = false;
    EXPECT_EQ(run("netsh", {"interface", "ip", "set", "dns", "lo", "static", "192.0.2.53"}), 1);
    EXPECT_NE(lastLine().find("the DNS servers could not be set"), std::string::npos) << lastLine();
}

// Each field is there and sound before it is used: a command cut short
// (once a read past the arguments), an empty or impossible interface name
// (once written into the resolver file), an interface that is not there, a
// field given twice. None reaches the resolver or the route table.
TEST_F(NetShell, CommandsWithAMissingOrUnsoundFieldAreRefused) {
    namespace nl = qor::platform::netlink;
    // Recording the route table as well lets the end of the test show that no refused command got
    // as far as either backend.
    auto table = std::make_shared<qor::testing::RecordingRouteTable>();
    nl::setRouteTable(table);
    // "sixteen-bytes-xx" is 16 bytes long, one more than Linux allows, since its 16-byte name
    // field includes the ending zero. A field counts as given twice even when both values agree
    // (interface=1, interface=1), and also when it comes once by position and once by name, as the
    // two prefixes do.
    struct Row {
        std::string program;
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {"netsh", {"interface", "ip", "set", "dns", "lo"}, "not supported on this system"},
        {"netsh", {"interface", "ip", "delete", "dns", "lo"}, "not supported on this system"},
        {"netsh", {"interface", "ip", "set", "dns", "lo", "static"}, "not supported on this system"},
        {"netsh",
         {"interface", "ip", "set", "dns", "", "static", "192.0.2.53"},
         "not an interface name: \"\""},
        {"netsh", {"interface", "ip", "add", "dns", "", "192.0.2.53"}, "not an interface name"},
        {"netsh", {"interface", "ip", "delete", "dns", "", "all"}, "not an interface name"},
        {"netsh", {"interface", "ip", "set", "dns", "../x", "static", "192.0.2.53"}, "not an interface name"},
        {"netsh", {"interface", "ip", "set", "dns", "a b", "static", "192.0.2.53"}, "not an interface name"},
        {"netsh",
         {"interface", "ip", "set", "dns", "sixteen-bytes-xx", "static", "192.0.2.53"},
         "not an interface name"},
        {"netsh",
         {"interface", "ip", "set", "dns", "no-such-if0", "static", "192.0.2.53"},
         "no interface named no-such-if0"},
        {"netsh", {"interface", "ip", "add", "dns", "no-such-if0", "192.0.2.53"}, "no interface named"},
        {"netsh", {"interface", "ip", "set", "dns"}, "not supported on this system"},
        {"netsh", {"interface", "ip", "add", "dns"}, "not supported on this system"},
        {"netsh", {"interface", "ip", "delete", "dns"}, "not supported on this system"},
        {"netsh", {"interface", "ip", "set", "address"}, "not supported on this system"},
        {"netsh",
         {"interface", "ip", "set", "address", "", "static", "192.0.2.1", "255.255.255.0"},
         "no interface named"},
        {"netsh", {"interface", "ip", "set", "wins"}, "WINS servers have no counterpart"},
        {"netsh", {"interface", "ip", "set"}, "not supported on this system"},
        {"netsh", {"interface"}, "not supported on this system"},
        {"netsh", {}, "not supported on this system"},
        {"netsh", {"interface", "ipv6", "add", "route"}, "not an IPv6 prefix"},
        {"netsh", {"interface", "ipv6", "delete", "route", "2001:db8::/32"}, "no interface named"},
        {"netsh", {"interface", "ipv6", "add", "route", "2001:db8::/32", ""}, "no interface named"},
        {"netsh", {"interface", "ipv6", "add", "route", "2001:db8::/32", "lo", ""}, "not an IPv6 address"},
        {"netsh",
         {"interface", "ipv6", "add", "route", "2001:db8::/32", "interface=1", "interface=1"},
         "interface given twice"},
        {"netsh",
         {"interface", "ipv6", "add", "route", "2001:db8::/32", "prefix=2001:db8:1::/48", "lo"},
         "prefix given twice"},
        {"route", {}, "not supported on this system"},
        {"route", {"ADD"}, "not supported on this system"},
        {"route", {"DELETE", ""}, "not an IPv4 address"},
        {"route", {"ADD", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1", "IF"}, "not supported"},
        {"route",
         {"ADD", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1", "METRIC", "1", "METRIC", "2"},
         "METRIC given twice"},
        {"route",
         {"ADD", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1", "IF", "1", "IF", "1"},
         "IF given twice"},
        {"net", {"stop"}, "not supported on this system"},
        {"ipconfig", {}, "not supported on this system"},
    };
    for (const Row& r : rows) {
        // Brackets around each argument keep an empty one visible in a failure message, as [].
        std::string text = r.program;
        for (const auto& a : r.args)
            text += " [" + a + "]";
        EXPECT_EQ(run(r.program, r.args), 1) << text;
        // The reason is matched as a part of the line, so a row may quote only the words that tell
        // its refusal from others.
        EXPECT_NE(lastLine().find(r.reason), std::string::npos) << text << ": " << lastLine();
    }
    EXPECT_TRUE(resolver_->calls().empty());
    EXPECT_TRUE(table->calls().empty());
    // TearDown does not restore the route table, which would otherwise stay in place for later
    // tests.
    nl::setRouteTable(nullptr);
}

TEST_F(NetShell, ResolverCacheCommands) {
    EXPECT_EQ(run("net", {"stop", "dnscache"}), 0);
    EXPECT_EQ(run("net", {"start", "dnscache"}), 0);
    EXPECT_EQ(run("ipconfig", {"/flushdns"}), 0);
    // Three commands succeeded but only two flushes were made: one belongs to ipconfig, so
    // stopping and starting dnscache together cost a single flush.
    EXPECT_EQ(resolver_->count("flush"), 2u);
    // From here the backend reports failure, which must come out as exit code 1 with a reason
    // instead of being swallowed.
    resolver_->flushResult = false;
    EXPECT_EQ(run("ipconfig", {"/flushdns"}), 1);
    EXPECT_NE(lastLine().find("the resolver cache could not be flushed"), std::string::npos);
}

// The rows naming tun9 expect a complaint about the command itself, so they hold whether or not
// the machine has an interface of that name. The refusal of a missing interface is tested with
// no-such-if0 instead.
TEST_F(NetShell, CommandsWithoutACounterpartFailWithTheirReason) {
    struct Row {
        std::string program;
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {"ipconfig", {"/registerdns"}, "ipconfig /registerdns: dynamic DNS registration has no counterpart"},
        {"netsh",
         {"interface", "ip", "set", "wins", "tun9", "static", "192.0.2.9"},
         "WINS servers have no counterpart"},
        {"netsh",
         {"interface", "ip", "add", "wins", "tun9", "192.0.2.9"},
         "WINS servers have no counterpart"},
        {"netsh",
         {"interface", "ipv6", "set", "address", "tun9", "2001:db8::1"},
         "not supported on this system"},
        {"netsh", {"interface", "ip", "set", "dns", "tun9", "static", "dns.example"}, "not an IPv4 address"},
        {"netsh",
         {"interface", "ip", "set", "address", "tun9", "static", "192.0.2.1", "255.0.255.0"},
         "the netmask is not contiguous"},
        {"netsh",
         {"interface", "ip", "set", "address", "no-such-if0", "static", "192.0.2.1", "255.255.255.0"},
         "no interface named no-such-if0"},
        {"netsh", {"interface", "ip", "set", "address", "tun9", "dhcp"}, "not supported on this system"},
        {"net", {"stop", "spooler"}, "net stop spooler: not supported on this system"},
        {"route", {"ADD", "192.0.2.0"}, "route ADD 192.0.2.0: a gateway is needed"},
        {"route", {"PRINT"}, "route PRINT: not supported on this system"},
        {"tracert", {"192.0.2.1"}, "not a network-shell program"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(run(r.program, r.args), 1) << r.reason;
        EXPECT_NE(lastLine().find(r.reason), std::string::npos) << lastLine();
    }
    // The "set dns" row with a host name for a server is the one that could have reached the
    // resolver; its address is checked first.
    EXPECT_TRUE(resolver_->calls().empty());
    // Nothing to delete is done.
    EXPECT_EQ(run("netsh", {"interface", "ip", "delete", "wins", "tun9", "all"}), 0);
}

// Leaves the address in network byte order, the form in which the forward table's rows are
// compared below.
uint32_t addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// route.exe command lines become rows of the forward table: destination,
// mask and gateway as the command names them, METRIC and IF where given.
TEST_F(NetShell, RouteExeCommandsBecomeForwardTableRows) {
    namespace nl = qor::platform::netlink;
    using Call = qor::testing::RecordingRouteTable::Call;
    struct Row {
        std::vector<std::string> args;
        Call::Kind kind;
        const char *dest, *mask, *hop;
        uint32_t metric, ifIndex;
    } rows[] = {
        {{"ADD", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1", "METRIC", "7"},
         Call::Create,
         "198.51.100.0",
         "255.255.255.0",
         "192.0.2.1",
         7,
         0},
        {{"add", "203.0.113.9", "mask", "255.255.255.255", "192.0.2.1", "if", "1"},
         Call::Create,
         "203.0.113.9",
         "255.255.255.255",
         "192.0.2.1",
         0,
         1},
        {{"ADD", "203.0.113.10", "192.0.2.1"},
         Call::Create,
         "203.0.113.10",
         "255.255.255.255",
         "192.0.2.1",
         0,
         0},
        {{"DELETE", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1"},
         Call::Delete,
         "198.51.100.0",
         "255.255.255.0",
         "192.0.2.1",
         0,
         0},
        {{"DELETE", "203.0.113.9"}, Call::Delete, "203.0.113.9", "255.255.255.255", "0.0.0.0", 0, 0},
    };
    auto table = std::make_shared<qor::testing::RecordingRouteTable>();
    // Answers each delete with success, so the exit code of 0 expected from the DELETE rows does
    // not hang on the fake's own default.
    table->onDelete = [](const nl::ForwardRow&) { return nl::kRouteOk; };
    nl::setRouteTable(table);
    for (const Row& r : rows) {
        EXPECT_EQ(run("route", r.args), 0) << r.args[1] << " " << lastLine();
        // A copy of the calls, which has to outlive the reference c taken from it.
        const auto calls = table->calls();
        ASSERT_FALSE(calls.empty());
        const Call& c = calls.back();
        EXPECT_EQ(c.kind, r.kind) << r.args[1];
        EXPECT_EQ(c.row.dest, addr(r.dest)) << r.args[1];
        EXPECT_EQ(c.row.mask, addr(r.mask)) << r.args[1];
        EXPECT_EQ(c.row.nextHop, addr(r.hop)) << r.args[1];
        EXPECT_EQ(c.row.ifIndex, r.ifIndex) << r.args[1];
        // The metric is compared for added routes alone, as DELETE does not accept METRIC; one of
        // the malformed rows below checks that.
        if (r.kind == Call::Create) {
            EXPECT_EQ(c.row.metric1, r.metric) << r.args[1];
        }
    }

    // Through a named interface an unreachable gateway is taken as on-link.
    table->onCreate = [](const nl::ForwardRow& row) {
        // Plays a kernel that cannot reach the gateway: only a row marked direct is accepted, so
        // the exit code 0 that follows proves that such a row was sent.
        return row.type == nl::kRouteTypeDirect ? nl::kRouteOk : nl::kRouteBadArguments;
    };
    EXPECT_EQ(run("route", {"ADD", "198.51.100.0", "MASK", "255.255.255.0", "10.9.9.9", "IF", "1"}), 0);
    EXPECT_EQ(table->calls().back().row.type, nl::kRouteTypeDirect);
    // The same route without IF names no link to put the gateway on, so the table's refusal stands
    // and is reported.
    EXPECT_EQ(run("route", {"ADD", "198.51.100.0", "MASK", "255.255.255.0", "10.9.9.9"}), 1);
    EXPECT_NE(lastLine().find("the route could not be added: the gateway cannot be reached"),
              std::string::npos)
        << lastLine();
    // A route that is already there makes the command fail; it is not passed off as success.
    table->onCreate = [](const nl::ForwardRow&) { return nl::kRouteAlreadyExists; };
    EXPECT_EQ(run("route", {"ADD", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1"}), 1);
    EXPECT_NE(lastLine().find("the route could not be added: the route already exists"), std::string::npos);

    // Malformed commands never reach the table.
    const size_t before = table->calls().size();
    struct Bad {
        std::vector<std::string> args;
        std::string reason;
    } bad[] = {
        {{"ADD", "198.51.100.1", "MASK", "255.255.255.0", "192.0.2.1"}, "the destination has bits outside"},
        {{"ADD", "198.51.100.0", "MASK", "255.0.255.0", "192.0.2.1"}, "the netmask is not contiguous"},
        {{"ADD", "198.51.100.0", "MASK"}, "not an IPv4 netmask"},
        {{"ADD", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1", "IF", "4000000000"},
         "no interface with index 4000000000"},
        {{"ADD", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1", "METRIC"}, "not supported"},
        {{"DELETE", "198.51.100.0", "MASK", "255.255.255.0", "192.0.2.1", "METRIC", "3"}, "not supported"},
        {{"ADD", "gw.example", "192.0.2.1"}, "not an IPv4 address: gw.example"},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(run("route", b.args), 1) << b.reason;
        EXPECT_NE(lastLine().find(b.reason), std::string::npos) << lastLine();
    }
    // The table still holds the calls of the earlier steps, hence the comparison with the count
    // taken before the loop instead of with zero.
    EXPECT_EQ(table->calls().size(), before);
    nl::setRouteTable(nullptr);
}

// No recording table stands behind the IPv6 commands here, so each row has to fail on its own
// arguments. An IPv6 prefix length ends at 128, which rules out /129, and an address without a
// length is refused too, not taken as a single host. The interface may be given as interface=1 or
// as a bare 1; in the last row it is the extra word that is refused.
TEST_F(NetShell, Ipv6RouteCommandsRefusedBeforeTheKernel) {
    const std::vector<std::string> head = {"interface", "ipv6", "add", "route"};
    struct Row {
        std::vector<std::string> tail;
        std::string reason;
    } rows[] = {
        {{"2001:db8::/129", "interface=1", "fe80::8"}, "not an IPv6 prefix: 2001:db8::/129"},
        {{"2001:db8::", "interface=1", "fe80::8"}, "not an IPv6 prefix: 2001:db8::"},
        {{"192.0.2.0/24", "interface=1"}, "not an IPv6 prefix"},
        {{"2001:db8::/32", "interface=4000000000", "fe80::8"}, "no interface named 4000000000"},
        {{"2001:db8::/32", "no-such-if0", "fe80::8"}, "no interface named no-such-if0"},
        {{"2001:db8::/32", "interface=1", "192.0.2.1"}, "not an IPv6 address: 192.0.2.1"},
        {{"2001:db8::/32", "interface=1", "fe80::8", "store=persistent"}, "outlive a restart"},
        {{"2001:db8::/32", "interface=1", "fe80::8", "metric=5"}, "not supported on this system"},
        {{"2001:db8::/32", "1", "fe80::8", "extra"}, "not supported on this system"},
    };
    for (const Row& r : rows) {
        // The common words are copied for each row because the row's own arguments are appended to
        // them.
        std::vector<std::string> args = head;
        args.insert(args.end(), r.tail.begin(), r.tail.end());
        EXPECT_EQ(run("netsh", args), 1) << r.reason;
        EXPECT_NE(lastLine().find(r.reason), std::string::npos) << lastLine();
    }
}

// Goes through the process runner that other code would use, instead of calling netshell::run
// directly as the fixture's helper does. The upper-case name also shows that the program is
// recognised regardless of case.
TEST_F(NetShell, InstalledOnTheDefaultRunner) {
    install();
    process::RunRequest req;
    req.argv = {"C:\\Windows\\system32\\IPCONFIG.EXE", "/flushdns"};
    const process::RunResult r = process::defaultRunner().run(req);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    // The flush seen by the recording resolver proves that install() routed the request to this
    // module; exit code 0 alone would not show who answered.
    EXPECT_EQ(resolver_->count("flush"), 1u);
}

}  // namespace
}  // namespace qor::platform::netshell
