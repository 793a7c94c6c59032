/*
 * Drives a clock that is built from a millisecond tick and a wall clock in seconds, then checks
 * small text, path and memory helpers. The clock fixture puts tick and wall into the engine hooks,
 * so time moves just when a test changes the globals behind them and calls now(). The clock keeps
 * its anchor and last value between calls, so each clock test sets g_tick and g_wall before its
 * first now(), and the fixture resets that state before and after. The Compat tests need none of
 * this and call their helpers directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/compat.h"

namespace tunproxy {
namespace {

uint32_t g_tick = 0;
int64_t g_wall = 0;
// Values the next wall-clock reads give, in order, before g_wall again.
std::vector<int64_t> g_nextWalls;
uint32_t tick() {
    return g_tick;
}
int64_t wall() {
    if (g_nextWalls.empty()) return g_wall;
    int64_t v = g_nextWalls.front();
    g_nextWalls.erase(g_nextWalls.begin());
    return v;
}

class TimeOfDayTest : public ::testing::Test {
protected:
    void SetUp() override {
        time_of_day_source src{tick, wall};
        engine_hooks_update([&](engine_hooks& h) { h.time_of_day = src; });
        // Without this reset the first now() would carry on from the anchor and last value of an
        // earlier test instead of reading wall().
        time_of_day_state_reset();
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) { h.time_of_day = {}; });
        time_of_day_state_reset();
    }
    tod_value now() {
        tod_value v;
        EXPECT_EQ(time_of_day_from_tick(&v), 0);
        return v;
    }
};

TEST_F(TimeOfDayTest, FollowsTheTickFromOneAnchor) {
    g_tick = 10500;
    g_wall = 1000000;
    // The anchor ties tick 10500 to second 1000000, and the 500 ms left over become 500000 us.
    // Tick 12250 lies two whole seconds further with 250 ms over, hence 1000002 and 250000 below.
    tod_value a = now();
    EXPECT_EQ(a.sec, 1000000);
    EXPECT_EQ(a.usec, 500000);
    g_tick = 12250;
    g_wall = 5;  // the wall clock is not read again while the tick moves on
    tod_value b = now();
    EXPECT_EQ(b.sec, 1000002);
    EXPECT_EQ(b.usec, 250000);
}

TEST_F(TimeOfDayTest, TickWrapReanchorsOnTheWallClock) {
    g_tick = 0xFFFFFF00u;  // about 49.7 days of uptime
    g_wall = 2000000;
    tod_value a = now();
    EXPECT_EQ(a.sec, 2000000);
    g_tick = 100;  // wrapped
    g_wall = 2000001;
    // A tick below the last one forces a new wall clock read. The fraction still comes from the
    // tick: 100 ms give 100000 us.
    tod_value b = now();
    EXPECT_EQ(b.sec, 2000001);
    EXPECT_EQ(b.usec, 100000);
}

TEST_F(TimeOfDayTest, SmallStepBackStandsStillLargeOneIsTaken) {
    struct Case {
        const char* name;
        int64_t wallAfterWrap;  // the wall clock read when the tick wraps
        int64_t wantSec;        // what that call returns
    };
    const Case cases[] = {{"five_seconds_back_stands_still", 2999995, 3000000},
                          {"twenty_seconds_back_is_taken", 2999980, 2999980}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        time_of_day_state_reset();
        g_nextWalls.clear();
        g_tick = 100000;
        g_wall = 3000000;
        EXPECT_EQ(now().sec, 3000000);
        // The tick wraps and the re-anchor finds the wall clock behind;
        // the step back then takes the base from the wall clock once more.
        g_tick = 0;
        // One queued value serves the first read within the next call; a second read in that call
        // finds the queue empty and gets 4000000.
        g_nextWalls = {c.wallAfterWrap};
        g_wall = 4000000;
        EXPECT_EQ(now().sec, c.wantSec);
        g_tick = 1000;
        // Both cases end alike because the base now rests on the second read, 4000000 at tick 0,
        // and not on the value the previous call returned.
        EXPECT_EQ(now().sec, 4000001);
    }
}

TEST_F(TimeOfDayTest, MillisecondsDoNotRunBackWithinASecond) {
    g_tick = 10700;
    g_wall = 500;
    tod_value a = now();
    EXPECT_EQ(a.usec, 700000);
    g_tick = 10300;  // same second, fewer milliseconds
    tod_value b = now();
    EXPECT_EQ(b.sec, a.sec);
    EXPECT_EQ(b.usec, 700000);
}

TEST(Compat, Ipv6Text) {
    uint8_t out[16];
    // The filler shows that the zero bytes are really written, and further down that refused text
    // leaves the buffer as it was.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(ipv6_text_to_bytes("::1", out), 1);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(out[i], 0);
    EXPECT_EQ(out[15], 1);

    uint8_t untouched[16];
    std::memset(untouched, 0xAA, sizeof untouched);
    EXPECT_EQ(ipv6_text_to_bytes("10.0.0.1", untouched), 0);
    EXPECT_EQ(ipv6_text_to_bytes(std::string(100, '1').c_str(), untouched), 0);
    EXPECT_EQ(ipv6_text_to_bytes(nullptr, untouched), 0);
    for (uint8_t b : untouched)
        EXPECT_EQ(b, 0xAA);

    ASSERT_EQ(ipv6_text_to_bytes("fe80::1:2", out), 1);
    char text[64];
    EXPECT_STREQ(ipv6_bytes_to_text(out, text), "fe80::1:2");
}

// Trailing slashes go before the last component is cut, so "a/" gives "." and "a/b/" gives "a".
// Exactly two leading slashes are kept, while three collapse to one.
TEST(Compat, PathDirnameTable) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {{"a/b", "a"},  {"/a", "/"}, {"a/", "."},   {"/", "/"},    {"//a", "//"},
                 {"///a", "/"}, {"a", "."},  {"a/b/", "a"}, {"a//b", "a"}, {"c:\\dir\\file", "c:\\dir"},
                 {"", "."}};
    for (auto c : cases) {
        // path_dirname takes a writable string, so each row works on its own copy of the literal.
        std::string buf = c.in;
        EXPECT_STREQ(path_dirname(buf.data()), c.want) << c.in;
    }
    EXPECT_STREQ(path_dirname(nullptr), ".");
    EXPECT_STREQ(path_basename("a/b/c"), "c");
    EXPECT_STREQ(path_basename("c:\\x\\y.exe"), "y.exe");
    EXPECT_STREQ(path_basename("plain"), "plain");
}

TEST(Compat, SmallHelpers) {
    const char region[] = "abcabc";
    EXPECT_EQ(memory_last_byte(region, 6, 'b'), region + 4);
    EXPECT_EQ(memory_last_byte(region, 6, 'z'), nullptr);
    EXPECT_EQ(memory_last_byte(region, 0, 'a'), nullptr);
    // Cleared first so that EFAULT can only come from the call.
    errno = 0;
    EXPECT_EQ(unsupported_call_stub(), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_GT(time_now(), 1600000000);
}

}  // namespace
}  // namespace tunproxy
