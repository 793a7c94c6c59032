// Real kernel routes, inside a private network namespace of this process.
#include "platform/netlink/route.h"

#include "platform/netlink/link.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <gtest/gtest.h>

#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

using namespace qor::platform::netlink;

namespace {
// When set, every part of a dump this process reads is marked as one the
// table changed under (NLM_F_DUMP_INTR), as the kernel marks it when routes
// change between the parts it sends.
std::atomic<bool> g_markDumpsInterrupted{false};
}  // namespace

// The program reads netlink replies with recv(); this binary's own recv
// passes them through from the kernel, marked as above when asked.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    const long n = ::syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
    if (n > 0 && g_markDumpsInterrupted.load()) {
        int left = static_cast<int>(n);
        for (auto* m = static_cast<nlmsghdr*>(buf); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left))
            if (m->nlmsg_flags & NLM_F_MULTI) m->nlmsg_flags |= NLM_F_DUMP_INTR;
    }
    return static_cast<ssize_t>(n);
}

namespace {

// A private namespace with one veth link, qdum0 (192.0.2.10/24); empty, or
// why not.
std::string enterPrivateNetns() {
    std::string why = qor::testing::netns::enterPrivateNetns();
    if (why.empty()) why = qor::testing::netns::addVeth("qdum0", "qdum1", {"192.0.2.10/24"});
    return why;
}

ForwardRow row(const char* dest, const char* mask, const char* hop, uint32_t ifIndex, uint32_t type,
               uint32_t metric = 1) {
    ForwardRow r;
    r.dest = inet_addr(dest);
    r.mask = inet_addr(mask);
    r.nextHop = inet_addr(hop);
    r.ifIndex = ifIndex;
    r.type = type;
    r.proto = 3;
    r.metric1 = metric;
    return r;
}

bool hasRow(const std::vector<ForwardRow>& rows, const ForwardRow& want) {
    for (auto& r : rows)
        if (r.dest == want.dest && r.mask == want.mask && r.nextHop == want.nextHop &&
            r.ifIndex == want.ifIndex && r.metric1 == want.metric1)
            return true;
    return false;
}

}  // namespace

class KernelRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        ifIndex = if_nametoindex("qdum0");
        ASSERT_NE(ifIndex, 0u);
    }
    uint32_t ifIndex = 0;
    LinuxRouteTable table;
};

TEST_F(KernelRoutes, CreateDumpDeleteAndStatuses) {
    auto r = row("198.51.100.0", "255.255.255.0", "192.0.2.1", ifIndex, kRouteTypeIndirect, 7);
    EXPECT_EQ(table.createForwardEntry(r), kRouteOk);
    EXPECT_EQ(table.createForwardEntry(r), kRouteAlreadyExists);

    size_t n = 0;
    ASSERT_EQ(table.getForwardTable(nullptr, &n, true), kRouteBufferTooSmall);
    std::vector<ForwardRow> rows(n);
    ASSERT_EQ(table.getForwardTable(rows.data(), &n, true), kRouteOk);
    rows.resize(n);
    EXPECT_TRUE(hasRow(rows, r));
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_LE(ntohl(rows[i - 1].dest), ntohl(rows[i].dest));

    EXPECT_EQ(table.deleteForwardEntry(r), kRouteOk);
    EXPECT_EQ(table.deleteForwardEntry(r), kRouteNotFound);
    EXPECT_EQ(
        table.createForwardEntry(row("198.51.100.0", "255.255.255.0", "192.0.2.1", 9999, kRouteTypeIndirect)),
        kRouteNotFound);
}

TEST_F(KernelRoutes, UnreachableGatewayNeedsTheDirectType) {
    // A gateway outside every subnet of the interface: refused as an
    // indirect route, accepted as an on-link one.
    auto indirect = row("203.0.113.0", "255.255.255.0", "100.64.0.1", ifIndex, kRouteTypeIndirect);
    EXPECT_EQ(table.createForwardEntry(indirect), kRouteBadArguments);
    auto direct = indirect;
    direct.type = kRouteTypeDirect;
    EXPECT_EQ(table.createForwardEntry(direct), kRouteOk);
    std::vector<ForwardRow> rows;
    ASSERT_EQ(LinuxRouteTable::dump(rows), 0);
    EXPECT_TRUE(hasRow(rows, direct));
    EXPECT_EQ(table.deleteForwardEntry(direct), kRouteOk);
}

// Beside a route this table added, routes of the user's to the same place
// through the same gateway at other metrics or of another protocol: a
// deletion with a protocol takes exactly the one of its metric, and one of
// metric 0 (which the kernel would read as "any metric") takes nothing when
// no static route of metric 0 is there.
TEST_F(KernelRoutes, DeletionWithAProtocolTakesExactlyItsRoute) {
    auto ours = row("198.51.100.1", "255.255.255.255", "192.0.2.1", ifIndex, kRouteTypeIndirect, 1);
    struct Other {
        uint32_t metric;
        const char* proto;
    };
    const Other others[] = {{0, "static"}, {5, "static"}, {0, "kernel"}, {0, "boot"}};
    for (const Other& o : others) {
        SCOPED_TRACE(std::string(o.proto) + " metric " + std::to_string(o.metric));
        const std::string cmd = "ip route add 198.51.100.1/32 via 192.0.2.1 dev qdum0 metric " +
                                std::to_string(o.metric) + " proto " + o.proto;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_EQ(table.createForwardEntry(ours), kRouteOk);
        EXPECT_EQ(table.deleteForwardEntry(ours), kRouteOk);
        std::vector<ForwardRow> rows;
        ASSERT_EQ(LinuxRouteTable::dump(rows), 0);
        EXPECT_FALSE(hasRow(rows, ours));
        auto theirs = ours;
        theirs.metric1 = o.metric;
        EXPECT_TRUE(hasRow(rows, theirs));
        // Metric 0 names a static route of metric 0 only.
        auto zero = ours;
        zero.metric1 = 0;
        if (std::string(o.proto) != "static" || o.metric != 0) {
            EXPECT_EQ(table.deleteForwardEntry(zero), kRouteNotFound);
            ASSERT_EQ(LinuxRouteTable::dump(rows), 0);
            EXPECT_TRUE(hasRow(rows, theirs));
        }
        const std::string del = "ip route del 198.51.100.1/32 via 192.0.2.1 dev qdum0 metric " +
                                std::to_string(o.metric) + " proto " + o.proto;
        EXPECT_EQ(std::system(del.c_str()), 0);
    }
}

// Whether one exact route stands, told by the kernel's match for its
// destination or, where another route is that match, by the static routes of
// its interface: the metric, next hop and interface must all be the route's.
TEST_F(KernelRoutes, HoldsRouteTellsExactlyThatRoute) {
    auto pin = row("198.51.100.10", "255.255.255.255", "192.0.2.1", ifIndex, kRouteTypeIndirect, 5);
    EXPECT_EQ(table.holdsRoute(pin), RoutePresence::Absent);
    ASSERT_EQ(table.createForwardEntry(pin), kRouteOk);
    pin.proto = RTPROT_STATIC;
    EXPECT_EQ(table.holdsRoute(pin), RoutePresence::Present);
    struct Case {
        const char* what;
        ForwardRow row;
        RoutePresence want;
    };
    auto anyInterface = pin;
    anyInterface.ifIndex = 0;
    const Case cases[] = {
        {"another metric",
         row("198.51.100.10", "255.255.255.255", "192.0.2.1", ifIndex, kRouteTypeIndirect, 6),
         RoutePresence::Absent},
        {"another next hop",
         row("198.51.100.10", "255.255.255.255", "192.0.2.2", ifIndex, kRouteTypeIndirect, 5),
         RoutePresence::Absent},
        {"another mask", row("198.51.100.10", "255.255.255.0", "192.0.2.1", ifIndex, kRouteTypeIndirect, 5),
         RoutePresence::Absent},
        {"any interface", anyInterface, RoutePresence::Present},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.holdsRoute(c.row), c.want) << c.what;

    // Beside a route of a lower metric to the same host, which the kernel
    // matches first, and beside a more specific one inside a wide route.
    ASSERT_EQ(table.createForwardEntry(
                  row("198.51.100.10", "255.255.255.255", "192.0.2.2", ifIndex, kRouteTypeIndirect, 1)),
              kRouteOk);
    EXPECT_EQ(table.holdsRoute(pin), RoutePresence::Present);
    const auto half = row("0.0.0.0", "128.0.0.0", "192.0.2.1", ifIndex, kRouteTypeIndirect, 0);
    // Through the device, no next hop.
    const auto upper = row("128.0.0.0", "128.0.0.0", "0.0.0.0", ifIndex, kRouteTypeIndirect, 0);
    ASSERT_EQ(table.createForwardEntry(half), kRouteOk);
    ASSERT_EQ(table.createForwardEntry(upper), kRouteOk);
    EXPECT_EQ(table.holdsRoute(half), RoutePresence::Present);
    EXPECT_EQ(table.holdsRoute(upper), RoutePresence::Present);
    ASSERT_EQ(
        table.createForwardEntry(row("64.0.0.0", "192.0.0.0", "192.0.2.1", ifIndex, kRouteTypeIndirect, 0)),
        kRouteOk);
    EXPECT_EQ(table.holdsRoute(half), RoutePresence::Present);

    EXPECT_EQ(table.deleteForwardEntry(pin), kRouteOk);
    EXPECT_EQ(table.holdsRoute(pin), RoutePresence::Absent);
    // The device and its routes gone.
    ASSERT_EQ(deleteLink(static_cast<int>(ifIndex)), 0);
    EXPECT_EQ(table.holdsRoute(half), RoutePresence::Absent);
}

// A dump the table changed under may have missed the route: that is not
// knowing, never "absent" (which has the route put in again beside itself,
// or a kept route given up).
TEST_F(KernelRoutes, AnInterruptedDumpLeavesTheRouteUnknown) {
    const auto kept = row("198.51.100.10", "255.255.255.255", "192.0.2.1", ifIndex, kRouteTypeIndirect, 5);
    const auto other = row("198.51.100.20", "255.255.255.255", "192.0.2.1", ifIndex, kRouteTypeIndirect, 5);
    ASSERT_EQ(table.createForwardEntry(kept), kRouteOk);
    auto keptStatic = kept;
    keptStatic.proto = RTPROT_STATIC;
    auto otherStatic = other;
    otherStatic.proto = RTPROT_STATIC;
    g_markDumpsInterrupted = true;
    const RoutePresence absentOne = table.holdsRoute(otherStatic);
    // A route the kernel's own match finds needs no dump.
    const RoutePresence presentOne = table.holdsRoute(keptStatic);
    g_markDumpsInterrupted = false;
    EXPECT_EQ(absentOne, RoutePresence::Unknown);
    EXPECT_EQ(presentOne, RoutePresence::Present);
    EXPECT_EQ(table.holdsRoute(otherStatic), RoutePresence::Absent);
}
