// The network-shell programs' commands performed by their Linux
// counterparts: DNS through a recording resolver backend, the commands
// without a counterpart refused with their reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/logsink.h"
#include "platform/netshell/netshell.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/platformfakes/resolver.h"

namespace qor::platform::netshell {
namespace {

namespace rc = qor::platform::resolvconf;

class NetShell : public ::testing::Test {
protected:
    void SetUp() override {
        resolver_ = std::make_shared<qor::testing::RecordingResolver>();
        rc::reset();
        rc::setBackend(resolver_);
        setLogSink([this](LogLevel, std::string_view text) { lines_.emplace_back(text); });
    }
    void TearDown() override {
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
        EXPECT_TRUE(r.started);
        return r.exitCode;
    }
    std::string lastLine() const { return lines_.empty() ? "" : lines_.back(); }
    std::shared_ptr<qor::testing::RecordingResolver> resolver_;
    std::vector<std::string> lines_;
};

TEST_F(NetShell, DnsServersOfAnInterface) {
    EXPECT_EQ(run("netsh", {"interface", "ip", "delete", "dns", "tun9", "all"}), 0);
    EXPECT_EQ(run("netsh", {"interface", "ip", "set", "dns", "tun9", "static", "192.0.2.53"}), 0);
    EXPECT_EQ(run("netsh", {"interface", "ip", "add", "dns", "tun9", "192.0.2.54"}), 0);
    EXPECT_EQ(resolver_->calls(),
              (std::vector<std::string>{"apply tun9 192.0.2.53", "apply tun9 192.0.2.53 192.0.2.54"}));
    // "set" starts the list again.
    EXPECT_EQ(run("netsh", {"interface", "ip", "set", "dns", "tun9", "static", "198.51.100.1"}), 0);
    EXPECT_EQ(resolver_->calls().back(), "apply tun9 198.51.100.1");
    EXPECT_EQ(run("netsh", {"interface", "ip", "delete", "dns", "tun9", "all"}), 0);
    EXPECT_EQ(resolver_->calls().back(), "revert tun9");
    // A backend that fails is a failed command.
    resolver_->applyResult = false;
    EXPECT_EQ(run("netsh", {"interface", "ip", "set", "dns", "tun9", "static", "192.0.2.53"}), 1);
    EXPECT_NE(lastLine().find("the DNS servers could not be set"), std::string::npos) << lastLine();
}

TEST_F(NetShell, ResolverCacheCommands) {
    EXPECT_EQ(run("net", {"stop", "dnscache"}), 0);
    EXPECT_EQ(run("net", {"start", "dnscache"}), 0);
    EXPECT_EQ(run("ipconfig", {"/flushdns"}), 0);
    EXPECT_EQ(resolver_->count("flush"), 2u);
    resolver_->flushResult = false;
    EXPECT_EQ(run("ipconfig", {"/flushdns"}), 1);
    EXPECT_NE(lastLine().find("the resolver cache could not be flushed"), std::string::npos);
}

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
        {"route", {"ADD", "192.0.2.0"}, "not a network-shell program"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(run(r.program, r.args), 1) << r.reason;
        EXPECT_NE(lastLine().find(r.reason), std::string::npos) << lastLine();
    }
    EXPECT_TRUE(resolver_->calls().empty());
    // Nothing to delete is done.
    EXPECT_EQ(run("netsh", {"interface", "ip", "delete", "wins", "tun9", "all"}), 0);
}

TEST_F(NetShell, InstalledOnTheDefaultRunner) {
    install();
    process::RunRequest req;
    req.argv = {"C:\\Windows\\system32\\IPCONFIG.EXE", "/flushdns"};
    const process::RunResult r = process::defaultRunner().run(req);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(resolver_->count("flush"), 1u);
}

}  // namespace
}  // namespace qor::platform::netshell
