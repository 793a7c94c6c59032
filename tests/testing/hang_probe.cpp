// Tests for the hang watchdog's test, each run on its own (--gtest_filter):
// one that hangs (it makes a temporary folder, its path printed, and waits
// on a thread that waits for a wake-up nobody sends), one that hangs with a
// child of its own that would run on (its pid printed), and one that passes
// late, within its time-out but after what the watchdog needs to report.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "testing/support/hang_watchdog.h"
#include "testing/support/support.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_wake;
bool g_woken = false;

__attribute__((noinline)) void hangProbeWaitsForAWakeUpThatNeverComes() {
    std::unique_lock lock(g_mutex);
    g_wake.wait(lock, [] { return g_woken; });
}

TEST(HangProbe, WaitsForever) {
    qor::testing::support::TempDir dir("qor-hang-probe");
    std::printf("folder %s\n", dir.path().c_str());
    std::fflush(stdout);
    std::thread waiter(hangProbeWaitsForAWakeUpThatNeverComes);
    waiter.join();
}

TEST(HangProbe, WaitsForeverWithAChildThatRunsOn) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::printf("child %d\n", static_cast<int>(child));
    std::fflush(stdout);
    hangProbeWaitsForAWakeUpThatNeverComes();
}

// Milliseconds on the boot clock.
long long bootMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Ends half the watchdog's margin before the time-out, counted from the
// process's start (before the watchdog was armed).
TEST(HangProbe, PassesLateInItsTime) {
    const char* value = std::getenv("QOR_TEST_TIMEOUT");
    ASSERT_NE(value, nullptr);
    const std::chrono::seconds timeout(std::atol(value));
    ASSERT_GT(timeout.count(), 0);
    std::ifstream statFile("/proc/self/stat");
    std::string stat;
    std::getline(statFile, stat);
    unsigned long long startTicks = 0;
    ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1,
                          " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                          &startTicks),
              1);
    const long long startMs = static_cast<long long>(startTicks * 1000 / ::sysconf(_SC_CLK_TCK));
    const long long endMs = startMs + std::chrono::milliseconds(timeout).count() -
                            qor::testing::support::hangReportMargin(timeout).count() / 2;
    for (long long now = bootMs(); now < endMs; now = bootMs()) {
        const long long left = endMs - now;
        const timespec pause{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    std::printf("passed at %lld ms of %lld\n", bootMs() - startMs,
                static_cast<long long>(std::chrono::milliseconds(timeout).count()));
}

}  // namespace
