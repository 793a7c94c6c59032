#include "platform/netlink/route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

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
