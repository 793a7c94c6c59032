#include "platform/netlink/route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include "testing/platformfakes/route_table.h"

using namespace qor::platform::netlink;

TEST(RouteStatus, ErrnoMapsToTheStatusTheCallerReactsTo) {
    struct Case {
        int err;
        uint32_t status;
    };
    const Case cases[] = {
        {0, kRouteOk},
        {-EEXIST, kRouteAlreadyExists},
        {-EPERM, kRouteAccessDenied},
        {-EACCES, kRouteAccessDenied},
        {-ENODEV, kRouteNotFound},
        {-ESRCH, kRouteNotFound},
        {-ENETUNREACH, kRouteBadArguments},
        {-EINVAL, kRouteBadArguments},
        {-ENOBUFS, kRouteGenericFailure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routeStatusFromErrno(c.err), c.status) << c.err;
    // The values are what the engine's messages and retry loop test for.
    EXPECT_EQ(kRouteAccessDenied, 5u);
    EXPECT_EQ(kRouteBufferTooSmall, 122u);
    EXPECT_EQ(kRouteBadArguments, 160u);
    EXPECT_EQ(kRouteNotFound, 1168u);
    EXPECT_EQ(kRouteAlreadyExists, 5010u);
}

TEST(RecordingRouteTable, TwoCallSizeProtocolAndSortedRows) {
    qor::testing::RecordingRouteTable t;
    ForwardRow a, b;
    a.dest = inet_addr("10.0.0.0");
    a.mask = inet_addr("255.0.0.0");
    a.metric1 = 5;
    b.dest = 0;
    b.mask = 0;
    b.metric1 = 10;
    t.table = {a, b};
    size_t n = 0;
    EXPECT_EQ(t.getForwardTable(nullptr, &n, true), kRouteBufferTooSmall);
    EXPECT_EQ(n, 2u);
    std::vector<ForwardRow> rows(n);
    size_t small = 1;
    EXPECT_EQ(t.getForwardTable(rows.data(), &small, true), kRouteBufferTooSmall);
    EXPECT_EQ(t.getForwardTable(rows.data(), &n, true), kRouteOk);
    EXPECT_EQ(rows[0], b);  // 0.0.0.0/0 sorts first
    EXPECT_EQ(rows[1], a);

    EXPECT_EQ(t.createForwardEntry(a), kRouteAlreadyExists);
    EXPECT_EQ(t.deleteForwardEntry(a), kRouteOk);
    EXPECT_EQ(t.deleteForwardEntry(a), kRouteNotFound);
    EXPECT_EQ(t.calls().size(), 6u);
}

namespace {
// A table that gains `growth` rows of other routes at every read, as one
// does while others add routes; reads fail once `failAfter` reads were made.
class GrowingTable : public IRouteTable {
public:
    std::vector<ForwardRow> rows;
    size_t growth = 0;
    int failAfter = 1 << 30;
    int reads = 0;
    uint32_t getForwardTable(ForwardRow* out, size_t* count, bool) override {
        if (reads++ >= failAfter) return kRouteGenericFailure;
        for (size_t i = 0; i < growth; ++i) {
            ForwardRow r;
            r.dest = htonl(0xC0000200u | static_cast<uint32_t>(rows.size() & 0xFF));
            r.mask = 0xFFFFFFFFu;
            r.metric1 = 1000 + static_cast<uint32_t>(rows.size());
            r.proto = 3;
            rows.push_back(r);
        }
        if (!out || *count < rows.size()) {
            *count = rows.size();
            return kRouteBufferTooSmall;
        }
        std::copy(rows.begin(), rows.end(), out);
        *count = rows.size();
        return kRouteOk;
    }
    uint32_t createForwardEntry(const ForwardRow&) override { return kRouteOk; }
    uint32_t deleteForwardEntry(const ForwardRow&) override { return kRouteOk; }
};

ForwardRow pinRow() {
    ForwardRow pin;
    pin.dest = inet_addr("198.51.100.10");
    pin.mask = 0xFFFFFFFFu;
    pin.nextHop = inet_addr("10.200.1.1");
    pin.ifIndex = 2;
    pin.metric1 = 1;
    pin.proto = RTPROT_STATIC;
    return pin;
}
}  // namespace

// A route is told present or absent though the table grows between the count
// and the read; a table that cannot be read leaves it unknown, never absent.
TEST(RouteTableHoldsRoute, ATableGrowingBetweenTheTwoCallsIsStillRead) {
    GrowingTable t;
    t.growth = 100;
    size_t count = 0;
    for (int i = 0; i < 100; ++i)
        t.getForwardTable(nullptr, &count, false);
    EXPECT_EQ(t.holdsRoute(pinRow()), RoutePresence::Absent);
    const size_t at = t.rows.size();
    t.rows.push_back(pinRow());
    EXPECT_EQ(t.holdsRoute(pinRow()), RoutePresence::Present);
    // Another route of the same destination is not the pin: another metric,
    // next hop, interface, or a route the table did not add.
    ForwardRow other = pinRow();
    other.metric1 = 0;
    EXPECT_EQ(t.holdsRoute(other), RoutePresence::Absent);
    ForwardRow anyInterface = pinRow();
    anyInterface.ifIndex = 0;
    EXPECT_EQ(t.holdsRoute(anyInterface), RoutePresence::Present);
    t.rows[at].proto = 3;
    EXPECT_EQ(t.holdsRoute(pinRow()), RoutePresence::Absent);
    t.failAfter = t.reads + 1;
    EXPECT_EQ(t.holdsRoute(pinRow()), RoutePresence::Unknown);
}
