#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/statusitem/statusitem.h"
#include "testing/dbus/private_bus.h"
#include "testing/support/ci.h"
#include "testing/dbus/sni_watcher.h"
#include "testing/fakes/call_log.h"
#include "testing/support/support.h"

namespace qor::platform::statusitem {
namespace {

using qor::testing::support::ScopedEnv;

class SessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        const bool started = bus_.start(qor::testing::PrivateBus::Kind::Session, error);
        QOR_REQUIRE_PREREQ(started, error);
        env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }
    ItemState state() const {
        ItemState s;
        s.id = "test";
        s.title = "MiRvApp";
        s.icon.push_back(Pixmap{2, 1, {255, 1, 2, 3, 128, 4, 5, 6}});
        return s;
    }
    qor::testing::PrivateBus bus_;
    std::unique_ptr<ScopedEnv> env_;
};

// No bus at all: nothing is started (sd-bus never launches one).
TEST(StatusItem, WithoutASessionBusItIsNotStarted) {
    qor::testing::support::TempDir dir("statusitem-nobus");
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus");
    SdBusStatusItem item;
    EXPECT_FALSE(item.start(ItemState{}, [](const ItemEvent&) {}));
    EXPECT_NE(item.lastError().find("no session bus"), std::string::npos) << item.lastError();
    EXPECT_EQ(item.busName(), "");
}

// A bus without a watcher: refused, and the item is off the bus again.
TEST_F(SessionBus, WithoutAWatcherItIsNotStarted) {
    SdBusStatusItem item;
    EXPECT_FALSE(item.start(state(), [](const ItemEvent&) {}));
    EXPECT_NE(item.lastError().find("no StatusNotifierWatcher"), std::string::npos) << item.lastError();
    EXPECT_EQ(item.busName(), "");
}

// Registered with the watcher under its own name; the pixmap goes out as
// given (A, R, G, B), a click reaches the callback on the item's thread with
// the panel's position, and a watcher that goes and comes back is told.
TEST_F(SessionBus, RegistersServesItsPixmapAndReportsClicksAndTheWatcher) {
    auto watcher = std::make_unique<qor::testing::StandInWatcher>(bus_.address());
    ASSERT_TRUE(watcher->ok());
    qor::testing::CallLog<ItemEvent> events;
    SdBusStatusItem item;
    ASSERT_TRUE(item.start(state(), [&](const ItemEvent& e) { events.add(e); })) << item.lastError();
    ASSERT_TRUE(watcher->items.waitForCount(1));
    EXPECT_EQ(watcher->items.calls()[0].service, item.busName());
    const auto pixmaps = watcher->pixmapProperty("IconPixmap");
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 2);
    EXPECT_EQ(pixmaps[0].height, 1);
    EXPECT_EQ(pixmaps[0].argb, (std::vector<uint8_t>{255, 1, 2, 3, 128, 4, 5, 6}));
    EXPECT_EQ(watcher->stringProperty("Id"), "test");

    EXPECT_EQ(watcher->call("ContextMenu", 12, 34), "");
    ASSERT_TRUE(events.waitForCount(1));
    EXPECT_EQ(events.calls()[0].kind, ItemEventKind::ContextMenu);
    EXPECT_EQ(events.calls()[0].x, 12);
    EXPECT_EQ(events.calls()[0].y, 34);

    auto st = state();
    st.title = "other";
    st.active = false;
    item.update(st);
    EXPECT_EQ(watcher->stringProperty("Title"), "other");
    EXPECT_EQ(watcher->stringProperty("Status"), "Passive");

    watcher.reset();
    ASSERT_TRUE(events.waitForCount(2));
    EXPECT_EQ(events.calls()[1].kind, ItemEventKind::NotShown);
    watcher = std::make_unique<qor::testing::StandInWatcher>(bus_.address());
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(events.waitForCount(3));
    EXPECT_EQ(events.calls()[2].kind, ItemEventKind::Shown);
    ASSERT_TRUE(watcher->items.waitForCount(1));

    item.stop();
    EXPECT_EQ(item.busName(), "");
    EXPECT_NE(watcher->call("Activate", 0, 0), "");
    EXPECT_EQ(events.count(), 3u);
}

}  // namespace
}  // namespace qor::platform::statusitem
