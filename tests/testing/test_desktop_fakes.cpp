// The desktop stand-ins keep the promises of the real facilities that the
// program's tests lean on.
#include <gtest/gtest.h>

#include "testing/platformfakes/desktop.h"

namespace qor::testing {
namespace {

using platform::power::PowerEvent;
using platform::power::PowerEventKind;

TEST(DesktopFakes, PowerEventsReachOnlyAStartedWatcher) {
    FakePowerEvents power;
    int seen = 0;
    EXPECT_FALSE(power.emit(PowerEvent{PowerEventKind::Suspend}));
    ASSERT_TRUE(power.start([&](const PowerEvent&) { ++seen; }));
    EXPECT_FALSE(power.start([](const PowerEvent&) {}));  // already started, as the real one
    EXPECT_TRUE(power.emit(PowerEvent{PowerEventKind::Resume}));
    power.stop();
    EXPECT_FALSE(power.emit(PowerEvent{PowerEventKind::SessionEnd, 15}));
    EXPECT_EQ(seen, 1);
}

TEST(DesktopFakes, TunCheckAndPrivilegesAnswerAsSet) {
    FakeTunCheck tun;
    EXPECT_TRUE(tun.check().available);
    tun.setAvailable(false);
    EXPECT_FALSE(tun.check().available);
    EXPECT_NE(tun.check().error, 0);
    EXPECT_EQ(tun.checks.load(), 3);

    FakePrivilegeCheck privileges(false);
    EXPECT_FALSE(privileges.check().sufficient());
    privileges.setSufficient(true);
    EXPECT_TRUE(privileges.check().sufficient());
}

}  // namespace
}  // namespace qor::testing
