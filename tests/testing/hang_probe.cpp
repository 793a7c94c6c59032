// A test that hangs, for the hang watchdog's test: it makes a temporary
// folder (its path printed) and waits on a thread that waits for a wake-up
// nobody sends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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

}  // namespace
