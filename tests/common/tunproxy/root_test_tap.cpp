// The adapter on a real TUN device, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/adapters/adapters.h"
#include "platform/kernel/kernel.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/overlapped/overlapped.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/platformfakes/resolver.h"
#include "platform/tun/tun.h"
#include "support_logdir.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

using namespace tunproxy;
namespace ad = qor::platform::adapters;
namespace nl = qor::platform::netlink;
namespace k = qor::platform::kernel;
using namespace std::chrono_literals;

namespace {

using qor::testing::netns::ipv4;

// A test gets its record from roadRecord(), passes it to open_tun, which reports through
// open_error instead of ending the process, and hands it to close_tun at the end. The adapter
// list, driver version and resolver are shared by the whole process, so SetUp puts each into a
// known state first.
class TapRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test runs in its own process: a private namespace for all of it.
        const std::string why = qor::testing::netns::enterPrivateNetns();
        // Both prerequisites are checked before anything else is touched.
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(qor::testing::netns::haveTun(), "no /dev/net/tun");
        ad::resetList();
        qor::platform::tun::setDriverInfo({});
        qor::platform::resolvconf::reset();
        // The machine's resolver stays out of it.
        qor::platform::resolvconf::setBackend(std::make_shared<qor::testing::RecordingResolver>());
    }
    void TearDown() override { ad::resetList(); }

    // The tunnel's record: "tun", net30, the fixed pair, DHCP masquerade with DNS 8.8.8.8.
    tuntap_t* roadRecord() {
        tuntap_t* tt = init_tun("tun", nullptr, TOP_NET30, "10.128.225.118", "10.128.225.117", nullptr, 0,
                                nullptr, 0, 0, false, nullptr);
        tt->ipv6 = false;
        tt->adapter_netmask = 0xFFFFFFFF;
        tap_options o;
        o.ip_win32_defined = true;
        o.ip_win32_type = IP_WIN32_DYNAMIC;
        // 365 days of 86400 seconds each, the lease time the log check looks for.
        o.dhcp_lease_time = 31536000;
        o.dhcp_options = true;
        o.dns[0] = 0x08080808;
        o.dns_len = 1;
        frame f;
        f.tun_io_size = 64000;
        // Has to run before open_tun, which gets no options of its own and works from what the
        // record holds.
        tuntap_post_init(tt, &o, &f);
        return tt;
    }
    tunproxy::testing::LogDir log;
};

// Compares what the record claims after opening with what the kernel and the resolver hold, then
// checks that closing takes the interface and its DNS entry away.
TEST_F(TapRoot, OpenWithTheRoadSettingsLeavesTheDeviceUpAndCloseRemovesIt) {
    debug_level_set(4);
    tuntap_t* tt = roadRecord();
    open_tun("tun", nullptr, tt);
    // Fatal on purpose: the checks that follow mean nothing without an open device.
    ASSERT_EQ(tt->open_error, tap_open_error::none);
    ASSERT_TRUE(tt->device);
    EXPECT_STREQ(tt->actual_name, "qortap0");
    EXPECT_EQ(tt->driver_mtu, 1500);
    nl::LinkInfo li;
    ASSERT_EQ(nl::linkByName("qortap0", li), 0);
    EXPECT_EQ(tt->adapter_index, static_cast<uint32_t>(li.index));
    EXPECT_TRUE(li.flags & IFF_UP);
    std::vector<nl::Ipv4Address> addrs;
    ASSERT_EQ(nl::dumpIpv4Addresses(addrs, li.index), 0);
    // Exactly one address, seen before do_ifconfig is called, so it comes from the open itself.
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].local, ipv4("10.128.225.118"));
    // On a point-to-point link, local is the interface's own end and address is the peer's, which
    // is why the two differ.
    EXPECT_EQ(addrs[0].address, ipv4("10.128.225.117"));
    auto dns = qor::platform::resolvconf::interfaceDns("qortap0");
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->servers, std::vector<uint32_t>{ipv4("8.8.8.8")});

    gc_scope gc;
    // With no name given, the lookup settles on the default adapter.
    EXPECT_STREQ(tap_device_guid_lookup(nullptr, gc.get()), "qortap0");
    do_ifconfig(tt, "qortap0", 1500, nullptr);
    EXPECT_TRUE(tt->did_ifconfig);

    std::string text = log.read();
    EXPECT_NE(text.find("TAP-WIN32 device [qortap0] opened: \\\\.\\Global\\"), std::string::npos);
    EXPECT_NE(text.find("TAP-Windows Driver Version 9.9"), std::string::npos);
    // DHCP option 6 lists DNS servers: 06 is the code, 04 the length and 08080808 the one server
    // set in roadRecord().
    EXPECT_NE(text.find("DHCP option string: 06040808 0808"), std::string::npos);
    EXPECT_NE(
        text.find("Notified TAP-Windows driver to set a DHCP IP/netmask of 10.128.225.118/255.255.255.255"),
        std::string::npos);
    EXPECT_NE(text.find("[DHCP-serv: 10.128.225.117, lease-time: 31536000]"), std::string::npos);
    EXPECT_NE(text.find("Successful ARP Flush on interface"), std::string::npos);

    close_tun(tt);
    // The lookup returns a negative errno, so -ENODEV tells a missing interface from another
    // failure.
    EXPECT_EQ(nl::linkByName("qortap0", li), -ENODEV);
    EXPECT_FALSE(qor::platform::resolvconf::interfaceDns("qortap0"));
}

// The first two records stay open on purpose: an adapter in use refuses another opener, which
// moves the next open_tun along the list.
TEST_F(TapRoot, SecondOpenerTakesTheNextAdapterAndAllInUseIsReported) {
    debug_level_set(3);
    ad::setList({{"{A}", "qta0", "First", "tap0901"}, {"{B}", "qtb0", "Second", "tap0901"}});
    tuntap_t* first = roadRecord();
    open_tun("tun", nullptr, first);
    ASSERT_EQ(first->open_error, tap_open_error::none);
    EXPECT_STREQ(first->actual_name, "First");

    tuntap_t* second = roadRecord();
    open_tun("tun", nullptr, second);
    ASSERT_EQ(second->open_error, tap_open_error::none);
    EXPECT_STREQ(second->actual_name, "Second");
    std::string text = log.read();
    size_t at = text.find("CreateFile failed on TAP device: \\\\.\\Global\\{A}.tap, error code : ");
    EXPECT_NE(at, std::string::npos);
    // Exactly one refusal is expected: the second opener is turned away by {A} and gets {B} at the
    // first try. Another one would mean a retry or trouble with {B}.
    EXPECT_EQ(text.find("CreateFile failed", at + 1), std::string::npos);

    tuntap_t* third = roadRecord();
    open_tun("tun", nullptr, third);
    EXPECT_EQ(third->open_error, TAP_OPEN_ALL_IN_USE);
    // Running out of adapters leaves a null device and sets device_invalid, whereas the errors in
    // the next test leave that flag clear.
    EXPECT_TRUE(third->device_invalid);
    EXPECT_EQ(third->device, nullptr);
    EXPECT_NE(log.read().find("All TAP-Windows adapters on this system are currently in use."),
              std::string::npos);
    // close_tun takes a record whose open failed just like an open one.
    close_tun(third);
    close_tun(second);
    close_tun(first);
}

TEST_F(TapRoot, OpenErrorsForMissingAdapterAndDriverVersions) {
    struct Case {
        const char* what;
        std::vector<ad::TapAdapter> adapters;
        uint32_t major, minor;
        tap_open_error error;
        // Kept apart from the error, because an old driver is reported while the device stays
        // open; a missing adapter gives an error and no device.
        bool opened;
    };
    // Together with the 9.9 of the default driver, the versions mark out the rule: 9.8 and 10.0
    // are refused, 9.21 is accepted. The minor number thus counts as a number, and a higher major
    // does not pass. The component id has to match exactly, including its case.
    const Case cases[] = {
        {"no adapter at all", {}, 9, 9, TAP_OPEN_NO_ADAPTER, false},
        {"component id in another case", {{"{A}", "qta0", "A", "TAP0901"}}, 9, 9, TAP_OPEN_NO_ADAPTER, false},
        {"component id of another number",
         {{"{A}", "qta0", "A", "tap0902"}},
         9,
         9,
         TAP_OPEN_NO_ADAPTER,
         false},
        {"driver 9.8", {{"{A}", "qta0", "A", "tap0901"}}, 9, 8, TAP_OPEN_OLD_DRIVER, true},
        {"driver 10.0", {{"{A}", "qta0", "A", "tap0901"}}, 10, 0, TAP_OPEN_OLD_DRIVER, true},
        {"driver 9.21", {{"{A}", "qta0", "A", "tap0901"}}, 9, 21, tap_open_error::none, true},
    };
    for (const auto& c : cases) {
        ad::setList(c.adapters);
        qor::platform::tun::setDriverInfo({c.major, c.minor, false});
        tuntap_t* tt = roadRecord();
        open_tun("tun", nullptr, tt);
        EXPECT_EQ(tt->open_error, c.error) << c.what;
        EXPECT_EQ(tt->device != nullptr, c.opened) << c.what;
        EXPECT_FALSE(tt->device_invalid) << c.what;
        // Closing each round frees {A} for the next case, which would otherwise find the adapter
        // in use.
        close_tun(tt);
    }
}

TEST_F(TapRoot, PacketsFlowThroughTheEngineIo) {
    tuntap_t* tt = roadRecord();
    open_tun("tun", nullptr, tt);
    ASSERT_EQ(tt->open_error, tap_open_error::none);

    // A datagram the kernel routes to the peer is read by the engine.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = qor::testing::netns::ipv4Endpoint("10.128.225.117", 5353);
    bool seen = false;
    // More than one read may be needed, as the kernel can put packets of its own into the device
    // before the datagram. Fifty rounds bound the search.
    for (int round = 0; round < 50 && !seen; ++round) {
        io_state st = tun_read_queue(tt);
        // The datagram is sent after the first read has been queued, so the order "read waiting,
        // then packet arrives" is covered too.
        if (round == 0) {
            ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
        }
        // A queued read has to be waited for before it is finalized. One that finished at once has
        // its result ready and skips the wait.
        if (st == io_state::queued) {
            ASSERT_TRUE(
                tt->rw_handle_read->wait(static_cast<uint32_t>(qor::testing::support::scaled(5s).count())));
        }
        buffer out;
        int n = tun_read_finalize(tt, &out);
        ASSERT_GE(n, 0);
        uint32_t dst;
        // 20 bytes of IP header, 8 of UDP header and the 4 of "ping" make 32. Byte 9 is the
        // protocol, bytes 16 to 19 the destination, and the payload starts at 28.
        if (n == 32 && buffer_ptr(&out)[9] == IPPROTO_UDP) {
            // Copied out because the address may not be aligned in the buffer; it stays in network
            // order, as ipv4() returns it.
            std::memcpy(&dst, buffer_ptr(&out) + 16, 4);
            EXPECT_EQ(dst, ipv4("10.128.225.117"));
            EXPECT_EQ(std::memcmp(buffer_ptr(&out) + 28, "ping", 4), 0);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    close(s);

    // A packet the engine writes reaches a local socket.
    const int r = qor::testing::netns::boundUdp4Socket("10.128.225.118", 40003);
    ASSERT_GE(r, 0);
    // Source and destination are swapped against the first half: the packet seems to come from the
    // peer and is addressed to the interface's own address, so the kernel delivers it locally.
    auto pkt = qor::testing::packets::udp4Datagram("10.128.225.117", "10.128.225.118", 5353, 40003, "pong");
    buffer b;
    buffer_set_read(&b, pkt.data(), pkt.size());
    // The whole packet has to go out in one write: 20 + 8 + 4 bytes again.
    EXPECT_EQ(tun_write_buffered(tt, &b), 32);
    EXPECT_EQ(
        qor::testing::netns::receiveDatagram(r, static_cast<int>(qor::testing::support::scaled(5s).count())),
        std::optional<std::string>("pong"));
    close(r);
    close_tun(tt);
}

// Open, queue a read, cancel and close a thousand times while a thread keeps
// sending packets into the device: clean under ASan.
TEST_F(TapRoot, QueueCancelCloseAThousandTimesWithTraffic) {
    // Atomic because this thread sets it while the sender reads it.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // Non-blocking, so that a full queue cannot hold the sender in sendto where it would not
        // see stop.
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to = qor::testing::netns::ipv4Endpoint("10.128.225.117", 5353);
        // A hang bound only: stop ends the loop.
        auto end = std::chrono::steady_clock::now() + qor::testing::support::scaled(120s);
        while (!stop && std::chrono::steady_clock::now() < end) {
            // Failures are expected, for example while the device is closed and there is no route
            // to the peer. The short sleep keeps the loop from spinning.
            if (sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                std::this_thread::sleep_for(100us);
        }
        close(s);
    });
    // Every queued read is cancelled and its record's buffers freed at once;
    // every tenth round closes the whole device and opens it again.
    int opened = 0, cancelled = 0;
    frame f;
    f.tun_io_size = 64000;
    // Starts as null, and round 0 passes it to close_tun before the first open, so close_tun has
    // to accept null.
    tuntap_t* tt = nullptr;
    for (int i = 0; i < 1000; ++i) {
        if (i % 10 == 0) {
            close_tun(tt);
            tt = roadRecord();
            open_tun("tun", nullptr, tt);
            // Failures are counted and not asserted: an early return would destroy a thread that
            // is still joinable, which ends the process.
            if (tt->open_error == tap_open_error::none) ++opened;
        }
        // A packet was already there, so this read left nothing to cancel. Its result is taken and
        // a second read is queued to have another chance at a pending one.
        if (tun_read_queue(tt) == io_state::immediate_return) {
            buffer out;
            tun_read_finalize(tt, &out);
            tun_read_queue(tt);
        }
        // Cancelling comes before the buffers are freed, since a pending read could still write
        // into them. The null test covers rounds without an operation.
        if (tt->reads.op && tt->reads.op->cancel()) ++cancelled;
        overlapped_io_close(&tt->reads);
        // The state has to be built anew with the same frame size, or the next round would queue a
        // read on freed buffers.
        overlapped_io_init(&tt->reads, &f, false, true);
    }
    close_tun(tt);
    stop = true;
    // stop is set first, so the join waits for one last pass of the loop at most.
    sender.join();
    // Every tenth of 1000 rounds opens the device, which makes 100. How many reads were still
    // pending depends on timing, so the next check asks just for more than none.
    EXPECT_EQ(opened, 100);
    EXPECT_GT(cancelled, 0);
}

TEST_F(TapRoot, Ipv6AddressAndOnLinkRouteAreSetAndRemovedForReal) {
    // Built here and not by roadRecord(), which has no IPv6 addresses and switches IPv6 off.
    tuntap_t* tt = init_tun("tun", nullptr, TOP_NET30, "10.128.225.118", "10.128.225.117", "2001:db8:77::2",
                            64, "2001:db8:77::1", 0, 0, false, nullptr);
    tt->ipv6 = true;
    tap_options o;
    o.ip_win32_defined = true;
    o.ip_win32_type = IP_WIN32_DYNAMIC;
    o.dhcp_lease_time = 31536000;
    frame f;
    f.tun_io_size = 64000;
    tuntap_post_init(tt, &o, &f);
    open_tun("tun", nullptr, tt);
    ASSERT_TRUE(tt->device);
    // The address and the on-link route checked below are there once both open_tun and this call
    // have run.
    do_ifconfig(tt, "qortap0", 1500, nullptr);
    const int index = static_cast<int>(tt->adapter_index);
    ASSERT_GT(index, 0);

    // Runs the ip program anew on each call, so the same helper serves before and after the
    // removal.
    auto routes = [&] {
        return qor::testing::support::runProgram({"ip", "-6", "route", "show", "dev", "qortap0"}).out;
    };
    auto hasAddress = [&] {
        std::vector<qor::platform::netlink::Ipv6Address> addrs;
        EXPECT_EQ(qor::platform::netlink::dumpIpv6Addresses(addrs, index), 0);
        // The prefix length and all 16 address bytes have to match; a link-local address on the
        // same interface does not count.
        in6_addr want{};
        inet_pton(AF_INET6, "2001:db8:77::2", &want);
        for (auto& a : addrs)
            if (a.prefixLen == 64 && std::memcmp(&a.address, &want, 16) == 0) return true;
        return false;
    };
    EXPECT_TRUE(hasAddress());
    EXPECT_NE(routes().find("2001:db8:77::/64"), std::string::npos) << routes();
    EXPECT_NE(log.read().find("IPv6 address 2001:db8:77::2/64 set on interface"), std::string::npos)
        << log.read();

    // Close takes both away again, before the device goes.
    tap_ipv6_address(tt, false);
    // Checked while the device is still open, so the address is gone because of the call and not
    // because its interface vanished.
    EXPECT_FALSE(hasAddress());
    EXPECT_EQ(routes().find("2001:db8:77::/64"), std::string::npos) << routes();
    // Both are already removed, so IPv6 is switched off in the record before closing, lest the
    // removal be tried a second time.
    tt->ipv6 = false;
    close_tun(tt);
}

}  // namespace
