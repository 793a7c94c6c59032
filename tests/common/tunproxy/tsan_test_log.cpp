// Concurrency of the engine's log: writers on several threads while the
// state is reset, the verbosity changes and the mute filter counts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

TEST(LogConcurrency, WritersResetsAndMuteFilterTogether) {
    testing::LogDir dir;
    debug_level_set(15);
    log_mute_limit_set(3);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                const unsigned flags = log_category(static_cast<unsigned>(t + 1)) | 3;
                if (log_enabled(flags)) log_message(flags, "writer %d line %d", t, i);
            }
        });
    std::thread resetter([&] {
        for (int i = 0; i < 50 && !stop.load(); ++i) {
            log_state_reset();
            debug_level_set(15);
            log_mute_limit_set(3);
            std::this_thread::yield();
        }
    });
    for (auto& w : writers)
        w.join();
    stop = true;
    resetter.join();
    log_mute_limit_set(0);
    log_message(LOG_PLAIN_LINE, "last");
    const std::string text = dir.read();
    EXPECT_NE(text.find("last\n"), std::string::npos);
}

TEST(LogConcurrency, TimeOfDayFromManyThreadsNeverRunsBack) {
    std::vector<std::thread> threads;
    std::atomic<int> backwards{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            tod_value last{};
            for (int i = 0; i < 2000; ++i) {
                tod_value v;
                time_of_day_from_tick(&v);
                if (v.sec < last.sec || (v.sec == last.sec && v.usec < last.usec)) ++backwards;
                last = v;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
}  // namespace tunproxy
