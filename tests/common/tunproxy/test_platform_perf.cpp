/*
 * Tests nested latency counters, the clamped time difference and the platform wrappers. The
 * counter tests run on an injected clock: the fixture hands fake_tick and fake_wall to the engine
 * hooks, at() moves the tick, and results are read from the metric records or the log file. The
 * platform tests work on real files in a LogDir directory. Fatal paths run under EXPECT_EXIT in a
 * child process, whose log text the parent then reads back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/perf.h"
#include "common/tunproxy/base/platform.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

// Shared by at() and fake_tick(). SetUp() puts it back to 100000, so a test does not start from
// the time an earlier one left.
uint32_t g_tick_ms = 0;
uint32_t fake_tick() {
    return g_tick_ms;
}
int64_t fake_wall() {
    return 1700000000;
}

class PerfTest : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(4);
        g_tick_ms = 100000;
        src_.tick = fake_tick;
        src_.wall = fake_wall;
        // The clock source is swapped before the two resets, so the time-of-day state and the
        // counters start from the fake clock. TearDown() likewise resets the time state after the
        // source is removed.
        engine_hooks_update([&](engine_hooks& h) { h.time_of_day = src_; });
        time_of_day_state_reset();
        perf_reset();
    }
    void TearDown() override {
        // A test may end with a metric still open, as the profile test does with PERF_IO_WAIT.
        perf_reset();
        engine_hooks_update([](engine_hooks& h) { h.time_of_day = {}; });
        time_of_day_state_reset();
    }
    // Offsets count from the start of the test, not from the previous call: at(2) then at(10) are
    // 8 ms apart.
    void at(uint32_t ms) { g_tick_ms = 100000 + ms; }
    testing::LogDir dir_;
    time_of_day_source src_;
};

TEST_F(PerfTest, ProfileLineOfTwoMeasurements) {
    at(0);
    perf_enter(PERF_SCRIPT);
    at(2);
    perf_leave();
    at(10);
    perf_enter(PERF_SCRIPT);
    at(14);
    perf_leave();
    at(20);
    perf_enter(PERF_IO_WAIT);  // never finished: not in the profile
    // The two finished runs last 2 ms (0 to 2) and 4 ms (10 to 14), hence mean 3 and max 4. The
    // idle time from 2 to 10 counts for neither.
    perf_print_profile();
    const std::string log = dir_.read();
    EXPECT_NE(log.find("LATENCY PROFILE (mean and max are in milliseconds)"), std::string::npos) << log;
    EXPECT_NE(log.find("PERF_SCRIPT n=2 mean=3.000 max=4.000"), std::string::npos) << log;
    EXPECT_EQ(log.find("PERF_IO_WAIT n="), std::string::npos) << log;
}

TEST_F(PerfTest, NestedMetricInterruptsTheOuterOne) {
    at(0);
    perf_enter(PERF_EVENT_LOOP);
    at(10);
    perf_enter(PERF_READ_IN_TUN);  // outer one stops counting here
    // State 2 marks a metric interrupted by an inner one, state 1 a running one. The inner
    // perf_leave() must bring the outer metric back to 1.
    EXPECT_EQ(perf_record_get(PERF_EVENT_LOOP)->state, 2);
    at(15);
    perf_leave();
    EXPECT_EQ(perf_record_get(PERF_EVENT_LOOP)->state, 1);
    at(20);
    perf_leave();
    // outer: 10 ms before and 5 ms after the inner section; inner: 5 ms
    EXPECT_NEAR(perf_record_get(PERF_EVENT_LOOP)->sum, 0.015, 1e-9);
    EXPECT_NEAR(perf_record_get(PERF_READ_IN_TUN)->sum, 0.005, 1e-9);
    // The interruption splits the time but not the measurement, so the outer metric still counts
    // once.
    EXPECT_EQ(perf_record_get(PERF_EVENT_LOOP)->count, 1.0);
}

TEST_F(PerfTest, StackErrorsAreFatal) {
    // The child exits with its own copy of the metric stack, so the parent's stays empty. The
    // perf_leave() check further down relies on that.
    EXPECT_EXIT(
        {
            perf_enter(PERF_SCRIPT);
            perf_enter(PERF_SCRIPT);
        },
        ::testing::ExitedWithCode(1), "");
    std::string log = dir_.read();
    EXPECT_NE(log.find("PERF STATE"), std::string::npos) << log;
    EXPECT_NE(log.find("[0] PERF_SCRIPT state=1"), std::string::npos) << log;
    EXPECT_NE(log.find("PERF: push_perf_index PERF_SCRIPT failed"), std::string::npos) << log;

    EXPECT_EXIT(perf_enter(20), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("PERF: push_perf_index: stack push error"), std::string::npos);
    EXPECT_EXIT(perf_leave(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("perf.c"), std::string::npos);
}

TEST(TimeDelta, ClampedTable) {
    // Row fields are seconds and microseconds of a, then of b; the result is b minus a. For 10.9 s
    // and 11.1 s that is 1000000 - 800000 = 200000. Results are held within 600000000 either way.
    struct Row {
        int64_t as;
        int au;
        int64_t bs;
        int bu;
        int64_t want;
    } rows[] = {
        {10, 0, 10, 2000, 2000},    {10, 900000, 11, 100000, 200000}, {100, 0, 90, 0, -10000000},
        {0, 0, 600, 0, 600000000},  {0, 0, 600, 1, 600000000},  // just over the bound: clamped
        {0, 0, 611, 0, 600000000},                              // more than 610 s apart
        {611, 0, 0, 0, -600000000}, {0, 0, 610, 999999, 600000000},
    };
    for (const Row& r : rows)
        EXPECT_EQ(time_delta_usec(r.as, r.au, r.bs, r.bu), r.want) << r.bs - r.as;
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override { debug_level_set(4); }
    testing::LogDir dir_;
};

TEST_F(PlatformTest, CreatedFileModeFollowsUmask) {
    struct Row {
        mode_t umask_value;
        // The masks show 0644 as the widest mode given: 0644 without the 077 bits is 0600, and an
        // empty mask still grants no write access to group or others.
        mode_t want;
    } rows[] = {{022, 0644}, {077, 0600}, {0, 0644}};
    int n = 0;
    for (const Row& r : rows) {
        // Each row needs a new file, because the umask acts at creation and reopening an existing
        // file would keep its old mode.
        const std::string path = dir_.dir() + "/f" + std::to_string(n++);
        // The umask belongs to the whole process, so it is put back before an assertion can leave
        // the test early.
        const mode_t old = ::umask(r.umask_value);
        const int fd = platform_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        ::umask(old);
        ASSERT_GE(fd, 0);
        ::close(fd);
        struct stat st {};
        ASSERT_EQ(platform_stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, r.want) << std::oct << r.umask_value;
    }
    EXPECT_EQ(platform_open((dir_.dir() + "/missing").c_str(), O_RDONLY), -1);
}

TEST_F(PlatformTest, AccessExecuteOnlyTestsExistence) {
    const std::string path = dir_.dir() + "/plain";
    FILE* f = platform_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(platform_access(path.c_str(), X_OK), 0);  // not executable, but it exists
    EXPECT_EQ(platform_access((dir_.dir() + "/none").c_str(), X_OK), -1);
    EXPECT_TRUE(platform_unlink(path.c_str()));
    EXPECT_FALSE(platform_unlink(path.c_str()));
}

TEST_F(PlatformTest, StubsWarnOrStop) {
    platform_nice(0);
    platform_nice(5);
    platform_mlockall(true);
    platform_chroot(nullptr);
    const std::string log = dir_.read();
    EXPECT_NE(log.find("WARNING: nice 5 failed (function not implemented)"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING: nice 0"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: mlockall call failed (function not implemented)"), std::string::npos);
    EXPECT_TRUE(platform_system_ok(0));
    // 256 is a wait status with exit code 1 in its second byte (1 << 8), so it counts as a
    // failure.
    EXPECT_FALSE(platform_system_ok(256));

    EXPECT_EXIT(platform_chroot("/jail"), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("Sorry but I can't chroot to '/jail' because"), std::string::npos);
    platform_state_user u;
    EXPECT_EXIT(platform_user_get("nobody", &u), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("cannot get UID for user nobody -- platform lacks getpwname()"),
              std::string::npos);
    platform_state_group g;
    EXPECT_EXIT(platform_group_get("nogroup", &g), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("cannot get GID for group nogroup -- platform lacks getgrnam()"),
              std::string::npos);
}

}  // namespace
}  // namespace tunproxy
