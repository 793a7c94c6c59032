// Adapter queries against the kernel's links, addresses and routes, the
// adapter layer's DHCP lease and the grant of adapters to a user without
// privileges, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/adapters/adapters.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"
#include "support_logdir.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/platformfakes/resolver.h"
#include "testing/support/support.h"

using namespace tunproxy;
namespace nl = qor::platform::netlink;
namespace ad = qor::platform::adapters;

namespace {

using qor::testing::support::ScopedEnv;

using qor::testing::netns::ipv4;

// Provides a link with two addresses, no DHCP and a default gateway, as the counterpart to the TUN
// adapters that some tests open themselves. GrantRoot builds on the same SetUp.
class AdapterInfoRoot : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        ad::resetList();
        // Two links: one with a gateway behind it.
        ASSERT_EQ(qor::testing::netns::addVeth("qe0", "qe1", {"192.0.2.10/24", "198.51.100.1/16"}), "");
        ASSERT_EQ(nl::linkByName("qe0", link_), 0);
        ASSERT_EQ(qor::testing::netns::addDefaultRoute("192.0.2.1", link_.index), nl::kRouteOk);
    }
    nl::LinkInfo link_;
    tunproxy::testing::LogDir log;
};

// The first half queries a snapshot in list, the second prints and then deletes the addresses.
// Deletion comes last because it takes away what the other checks look at.
TEST_F(AdapterInfoRoot, ListsAdaptersWithAddressesGatewayAndDhcpState) {
    gc_scope gc;
    const adapter_info* list = adapters_info_list(gc.get());
    const adapter_info* ai = adapter_by_index(list, static_cast<uint32_t>(link_.index));
    ASSERT_TRUE(ai);
    EXPECT_STREQ(ai->name, "qe0");
    EXPECT_EQ(ai->mac_len, 6u);
    EXPECT_EQ(adapter_address_count(ai), 2);
    // The list's head is an element in itself, not a pointer, and holds the address that was
    // assigned first; the second one follows in the chain.
    EXPECT_STREQ(ai->address_list.address, "192.0.2.10");
    EXPECT_STREQ(ai->address_list.mask, "255.255.255.0");
    EXPECT_STREQ(ai->gateway_list.address, "192.0.2.1");
    EXPECT_FALSE(ai->dhcp_enabled);
    // The loopback link exists in the namespace as well, but has to be left out of the list.
    for (const adapter_info* a = list; a; a = a->next)
        EXPECT_STRNE(a->name, "lo");

    int count = 0;
    uint32_t mask = 0;
    EXPECT_EQ(adapter_index_for_address(list, 0xC000020A, &count, &mask), static_cast<uint32_t>(link_.index));
    EXPECT_EQ(mask, 0xFFFFFF00u);
    EXPECT_EQ(adapter_dhcp_status(static_cast<uint32_t>(link_.index)), DHCP_STATUS_DISABLED);
    // An index without an adapter gives "undefined", which callers can tell from an adapter that
    // has DHCP switched off.
    EXPECT_EQ(adapter_dhcp_status(99999), DHCP_STATUS_UNDEF);
    EXPECT_EQ(adapter_index_by_name("qe0"), static_cast<uint32_t>(link_.index));
    EXPECT_TRUE(interface_by_index(static_cast<uint32_t>(link_.index), gc.get()));
    EXPECT_EQ(interface_by_index(99999, gc.get()), nullptr);

    adapter_list_print(1);
    std::string text = log.read();
    EXPECT_NE(text.find("SYSTEM ADAPTER LIST"), std::string::npos);
    EXPECT_NE(text.find("  IP = 192.0.2.10/255.255.255.0 198.51.100.1/255.255.0.0 "), std::string::npos);
    // A gateway is a single host, so it is shown with a mask of all ones.
    EXPECT_NE(text.find("  GATEWAY = 192.0.2.1/255.255.255.255 "), std::string::npos);

    adapter_delete_addresses(static_cast<uint32_t>(link_.index));
    EXPECT_NE(
        log.read().find("Successfully deleted previously set dynamic IP/netmask: 198.51.100.1/255.255.0.0"),
        std::string::npos);
    std::vector<nl::Ipv4Address> left;
    ASSERT_EQ(nl::dumpIpv4Addresses(left, link_.index), 0);
    // The log speaks of one address at a time; the kernel has to confirm that both are gone.
    EXPECT_TRUE(left.empty());
}

// Goes through the life of a lease: none before the media connects, one afterwards, gone on
// release and back on renew. The veth link serves as the adapter that has no such lease.
TEST_F(AdapterInfoRoot, TapAdapterIsFoundByGuidAndNameAndHasDhcp) {
    std::unique_ptr<qor::platform::tun::Device> dev;
    // Opening creates the interface, so the index is valid while dev is held; the lookups below
    // depend on that.
    ASSERT_EQ(qor::platform::tun::Device::open(ad::devicePath(ad::defaultAdapter().guid), dev), 0u);
    uint32_t idx = static_cast<uint32_t>(dev->interfaceIndex());
    EXPECT_EQ(adapter_index_for_guid(ad::defaultAdapter().guid.c_str()), idx);
    EXPECT_EQ(adapter_index_for_name_or_guid("qortap0"), idx);  // the connection name
    EXPECT_EQ(adapter_index_for_name_or_guid("nothing"), ADAPTER_INDEX_UNKNOWN);
    EXPECT_EQ(adapter_dhcp_status(idx), DHCP_STATUS_ENABLED);
    gc_scope gc;
    const adapter_info* ai = adapter_info_by_index(idx, gc.get());
    ASSERT_TRUE(ai);
    // For such an adapter the name is its GUID and the connection name is looked up separately,
    // whereas the veth link above is listed under its link name.
    EXPECT_EQ(ai->name, ad::defaultAdapter().guid);

    // The recording backend goes in before the DNS servers are set, so the machine's own resolver
    // configuration is left alone.
    qor::platform::resolvconf::setBackend(std::make_shared<qor::testing::RecordingResolver>());
    qor::platform::resolvconf::setInterfaceDns({"qortap0", {ipv4("8.8.8.8"), ipv4("1.1.1.1")}, ""});
    const per_adapter_info* pi = per_adapter_record(idx, gc.get());
    ASSERT_TRUE(pi);
    EXPECT_STREQ(pi->dns_server_list.address, "8.8.8.8");
    // The servers form a chain in the order they were set.
    ASSERT_TRUE(pi->dns_server_list.next);
    EXPECT_STREQ(pi->dns_server_list.next->address, "1.1.1.1");
    EXPECT_EQ(per_adapter_record(ADAPTER_INDEX_UNKNOWN, gc.get()), nullptr);

    // Before the media connects there is no lease to release or renew.
    tunproxy::testing::LogDir log;
    debug_level_set(3);
    // Both calls have to report failure and log the reason, not take the missing lease for
    // success.
    EXPECT_FALSE(dhcp_release_by_index(idx));
    EXPECT_FALSE(dhcp_renew_by_index(idx));
    std::string text = log.read();
    EXPECT_NE(
        text.find(
            "Release of DHCP-assigned IP address lease on TAP-Windows adapter failed: The request is not "
            "supported."),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "Failed to renew DHCP IP address lease on TAP-Windows adapter: The request is not supported."),
        std::string::npos)
        << text;

    // The lease the media connect hands out goes with a release and comes
    // back with a renew; doing either twice changes nothing.
    uint32_t masq[4] = {ipv4("203.0.113.118"), ipv4("255.255.255.0"), ipv4("203.0.113.117"), 3600};
    // The four words are the address, the mask, the DHCP server and the lease time in seconds. The
    // first three are in network byte order, the last is a plain number. This has to precede the
    // media connect, which hands out the lease from it.
    ASSERT_TRUE(dev->control(qor::platform::tun::ControlCode::ConfigDhcpMasq, masq, sizeof masq, nullptr, 0,
                             nullptr));
    uint32_t one = 1;
    ASSERT_TRUE(dev->control(qor::platform::tun::ControlCode::SetMediaStatus, &one, 4, nullptr, 0, nullptr));
    auto leased = [&] {
        std::vector<nl::Ipv4Address> have;
        EXPECT_EQ(nl::dumpIpv4Addresses(have, dev->interfaceIndex()), 0);
        return have.size() == 1 && have[0].local == ipv4("203.0.113.118") && have[0].prefixLen == 24;
    };
    ASSERT_TRUE(leased());
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(dhcp_release_by_index(idx)) << round;
        std::vector<nl::Ipv4Address> have;
        ASSERT_EQ(nl::dumpIpv4Addresses(have, dev->interfaceIndex()), 0);
        EXPECT_TRUE(have.empty()) << round;
    }
    // The first round brings the lease back, the second renews one that is already there; neither
    // may leave a duplicate, which the size check in leased() would catch.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(dhcp_renew_by_index(idx)) << round;
        EXPECT_TRUE(leased()) << round;
    }
    text = log.read();
    EXPECT_NE(text.find("TAP: DHCP address released"), std::string::npos) << text;
    EXPECT_NE(text.find("TAP: DHCP address renewal succeeded"), std::string::npos) << text;
    // Another link has no lease of the adapter layer; an unknown index is no entry.
    EXPECT_FALSE(dhcp_release_by_index(static_cast<uint32_t>(link_.index)));
    EXPECT_FALSE(dhcp_renew_by_index(static_cast<uint32_t>(link_.index)));
    EXPECT_FALSE(dhcp_renew_by_index(99999));
    std::vector<nl::Ipv4Address> veth;
    ASSERT_EQ(nl::dumpIpv4Addresses(veth, link_.index), 0);
    // The refused release and renew must not have touched the two addresses from SetUp.
    EXPECT_EQ(veth.size(), 2u);
    // Zero means success here, so an unknown index has to give something else.
    EXPECT_EQ(flush_neighbour_table(idx), 0u);
    EXPECT_NE(flush_neighbour_table(99999), 0u);
}

// Opens the TUN interface `name` as uid (and gid) in a child process without
// any privilege: 0, or the errno that stopped it.
int openAs(uid_t uid, const std::string& name) {
    // The privileges are dropped in a child because the change cannot be taken back; the test
    // process has to stay root for its later steps.
    const pid_t pid = fork();
    if (pid == 0) {
        // The user id goes last: once root is given up, changing the groups or the group id would
        // be refused.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(200);
        const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        // 200 and 201 lie above Linux's errno values and still fit in an exit status, so they
        // cannot be mistaken for an error of the ioctl below.
        if (fd < 0) _exit(201);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        // At most 15 characters are copied and ifr starts zeroed, so the name stays terminated.
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        // _exit leaves without running the exit handlers or flushing the buffers that the child
        // shares in copy with the test process.
        _exit(ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno);
    }
    if (pid < 0) return -1;
    int status = 0;
    // Polled with a limit of ten seconds, so a child that hangs cannot hang the test.
    const bool ended = qor::testing::support::eventually(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
    if (!ended) {
        // After the kill a blocking wait is fine, and it is needed to reap the child.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal gives -1, which no exit status can be.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds two adapters that may be granted and a third with a foreign component id. The tests run the
// grant as root and then use openAs() to see what a plain user may open.
class GrantRoot : public AdapterInfoRoot {
protected:
    void SetUp() override {
        AdapterInfoRoot::SetUp();
        // A skip or failure there ends only the base's SetUp.
        if (IsSkipped() || HasFatalFailure()) return;
        QOR_REQUIRE_PREREQ(qor::testing::netns::haveTun(), "no /dev/net/tun");
        // As on a usual machine every user may open the node; the grant
        // decides which interface.
        ASSERT_EQ(qor::testing::netns::bindTunNode(0666), "");
        // The third entry differs by its component id, other0901, and has to be left out of every
        // grant.
        ad::setList({a0, a1, {"{00000000-0000-0000-0000-0000000000c2}", "qorgr2", "Other", "other0901"}});
    }
    void TearDown() override { ad::resetList(); }
    static std::string path(const ad::TapAdapter& a) { return ad::devicePath(a.guid); }
    static constexpr uid_t kUser = 65534;   // nobody
    // Shows that a grant holds for one user and does not open the adapter to everybody.
    static constexpr uid_t kOther = 65533;  // another user without privileges
    const ad::TapAdapter a0{"{00000000-0000-0000-0000-0000000000c0}", "qorgr0", "Grant 0"};
    const ad::TapAdapter a1{"{00000000-0000-0000-0000-0000000000c1}", "qorgr1", "Grant 1"};
    // Cleared so that a value from the surrounding environment cannot decide who gets the grant.
    // The user is then taken from SUDO_UID, which matches kUser.
    ScopedEnv pkexec_{"PKEXEC_UID", nullptr};
    ScopedEnv sudo_{"SUDO_UID", "65534"};
};

TEST_F(GrantRoot, EveryAdapterBecomesTheInvokingUsers) {
    // The interface does not exist yet, and making one needs a privilege the user lacks. This
    // shows that the later success is due to the grant.
    EXPECT_EQ(openAs(kUser, "qorgr0"), EPERM);  // nothing granted yet
    // Null stands for every adapter of the list that qualifies.
    tap_grant_user_access(nullptr);
    const std::string text = log.read();
    for (const ad::TapAdapter* a : {&a0, &a1}) {
        EXPECT_NE(text.find("TAP-Windows device: " + path(*a) + " [Non-admin access allowed]"),
                  std::string::npos)
            << text;
        // The grant outlives the handle that made it.
        EXPECT_TRUE(qor::testing::netns::linkExists(a->interfaceName)) << a->interfaceName;
        EXPECT_EQ(openAs(kUser, a->interfaceName), 0) << a->interfaceName;
        EXPECT_EQ(openAs(kOther, a->interfaceName), EPERM) << a->interfaceName;
    }
    EXPECT_FALSE(qor::testing::netns::linkExists("qorgr2"));  // not an adapter of ours
    // SetUp made the node open to all, so the warning that the next test provokes has to be
    // absent.
    EXPECT_EQ(text.find("/dev/net/tun does not let uid"), std::string::npos) << text;
}

TEST_F(GrantRoot, ANodeThatKeepsTheUserOutIsReported) {
    // Replaces the mode from SetUp, so just the node's owner may open it while the grant itself
    // can still be made.
    ASSERT_EQ(qor::testing::netns::bindTunNode(0600), "");
    tap_grant_user_access("Grant 0");
    const std::string text = log.read();
    // The grant is still carried out and reported; the closed node adds a warning and does not
    // stop it.
    EXPECT_NE(text.find("TAP-Windows device: " + path(a0) + " [Non-admin access allowed]"),
              std::string::npos);
    EXPECT_NE(text.find("WARNING: /dev/net/tun does not let uid 65534 open it"), std::string::npos) << text;
    EXPECT_EQ(openAs(kUser, "qorgr0"), 201);  // the node itself refuses
}

// Covers three things in turn: a grant by name, a tunnel that opens and closes the granted
// adapter, and a process that ends while holding it.
TEST_F(GrantRoot, NamedAdapterAloneAndTheTunnelOnAGrantedAdapter) {
    tap_grant_user_access("Grant 1");
    EXPECT_TRUE(qor::testing::netns::linkExists("qorgr1"));
    EXPECT_FALSE(qor::testing::netns::linkExists("qorgr0"));
    EXPECT_EQ(openAs(kUser, "qorgr1"), 0);

    // The tunnel still opens the adapter; on close the interface stays, but
    // the lease and the link up the layer gave it go.
    std::unique_ptr<qor::platform::tun::Device> dev;
    ASSERT_EQ(qor::platform::tun::Device::open(path(a1), dev), 0u);
    const int index = dev->interfaceIndex();
    uint32_t masq[4] = {ipv4("203.0.113.118"), ipv4("255.255.255.0"), ipv4("203.0.113.117"), 3600};
    ASSERT_TRUE(dev->control(qor::platform::tun::ControlCode::ConfigDhcpMasq, masq, sizeof masq, nullptr, 0,
                             nullptr));
    uint32_t one = 1;
    ASSERT_TRUE(dev->control(qor::platform::tun::ControlCode::SetMediaStatus, &one, 4, nullptr, 0, nullptr));
    std::vector<nl::Ipv4Address> have;
    ASSERT_EQ(nl::dumpIpv4Addresses(have, index), 0);
    ASSERT_EQ(have.size(), 1u);
    // Closes the handle, which is the step that has to take back the lease and the link state.
    dev.reset();
    nl::LinkInfo li;
    ASSERT_EQ(nl::linkByName("qorgr1", li), 0);
    // The same index shows that the interface itself survived, and was not removed and made again.
    EXPECT_EQ(li.index, index);
    EXPECT_FALSE(li.flags & IFF_UP);
    // Emptied first, so that the check speaks of this dump and not of the address found earlier.
    have.clear();
    ASSERT_EQ(nl::dumpIpv4Addresses(have, index), 0);
    EXPECT_TRUE(have.empty());
    EXPECT_EQ(openAs(kUser, "qorgr1"), 0);

    // A run that dies holding the adapter leaves no interface, address or
    // route behind: the grant goes with it.
    const pid_t pid = fork();
    if (pid == 0) {
        std::unique_ptr<qor::platform::tun::Device> held;
        // Different exit codes tell which step failed, since the child must not use the test
        // macros of its parent.
        if (qor::platform::tun::Device::open(path(a1), held) != 0) _exit(2);
        if (!held->control(qor::platform::tun::ControlCode::ConfigDhcpMasq, masq, sizeof masq, nullptr, 0,
                           nullptr) ||
            !held->control(qor::platform::tun::ControlCode::SetMediaStatus, &one, 4, nullptr, 0, nullptr))
            _exit(3);
        _exit(0);  // no destructor runs: the kernel closes the handle
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(qor::testing::support::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Polled, because the interface may take a moment to go after the child has ended.
    EXPECT_TRUE(qor::testing::support::eventually([] { return !qor::testing::netns::linkExists("qorgr1"); }));
}

TEST_F(GrantRoot, AnAdapterInUseIsPassedOverOrFatalWhenNamed) {
    std::unique_ptr<qor::platform::tun::Device> busy;
    // The open handle keeps "Grant 0" busy for the rest of the test, until it is reset.
    ASSERT_EQ(qor::platform::tun::Device::open(path(a0), busy), 0u);
    tap_grant_user_access(nullptr);
    const std::string text = log.read();
    EXPECT_NE(text.find("CreateFile failed on TAP device: " + path(a0)), std::string::npos) << text;
    EXPECT_NE(text.find("TAP-Windows device: " + path(a1) + " [Non-admin access allowed]"),
              std::string::npos);
    EXPECT_EQ(openAs(kUser, "qorgr1"), 0);
    // Asked for by name there is no other adapter to turn to, so the same failure that was passed
    // over above is fatal here.
    EXPECT_FATAL_LOGGED(tap_grant_user_access("Grant 0"), "CreateFile failed on TAP device: " + path(a0));
    // The device in use was never granted: it goes with its handle.
    busy.reset();
    EXPECT_FALSE(qor::testing::netns::linkExists("qorgr0"));
}

// Each row gives one reason to refuse: no adapters, an unknown name, no user, or root as the user.
// The message is checked together with the absence of both interfaces.
TEST_F(GrantRoot, RefusalsEndTheProcessBeforeAnyDeviceIsMade) {
    struct Row {
        const char* name;
        std::vector<ad::TapAdapter> adapters;
        // Null leaves the variable unset. "0" names root, which is refused with the same message
        // as no user at all.
        const char* sudoUid;
        const char* node;
        std::string text;
    } rows[] = {
        {"no adapters",
         {},
         "65534",
         nullptr,
         "There are no TAP-Windows adapters on this system.  You should be able to create a TAP-Windows "
         "adapter "
         "by going to Start -> All Programs -> TAP-Windows -> Utilities -> Add a new TAP-Windows virtual "
         "ethernet adapter."},
        {"unknown node", {a0, a1}, "65534", "nothing", "TAP-Windows adapter 'nothing' not found"},
        {"nobody to grant to", {a0, a1}, nullptr, nullptr, "Error: init SA failed"},
        {"root is nobody to grant to", {a0, a1}, "0", "Grant 0", "Error: init SA failed"},
    };
    for (const Row& r : rows) {
        ad::setList(r.adapters);
        // Takes the place of the fixture's SUDO_UID for this round and gives it back at the end of
        // the loop body.
        ScopedEnv sudo("SUDO_UID", r.sudoUid);
        EXPECT_FATAL_LOGGED(tap_grant_user_access(r.node), r.text);
        EXPECT_FALSE(qor::testing::netns::linkExists("qorgr0")) << r.name;
        EXPECT_FALSE(qor::testing::netns::linkExists("qorgr1")) << r.name;
    }
}

}  // namespace
