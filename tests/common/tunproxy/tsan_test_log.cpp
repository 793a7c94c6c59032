// Concurrency of the engine's log: writers on several threads while the
// state is reset, the verbosity changes and the mute filter counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

namespace support = qor::testing::support;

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

TEST(LogConcurrency, WritersAcrossGrowthStepsAndRotationsKeepWholeLinesInOrder) {
    // Four threads write lines of 300 bytes into a file rotated at 2 MiB, so
    // the mapped file grows, is cut and is renamed while they write. Every
    // line in both files is whole and each thread's lines keep their order.
    testing::LogDir dir;
    debug_level_set(15);
    log_file_limit_set(2L * 1024 * 1024);
    constexpr int kThreads = 4, kLines = 2500;
    const std::string filler(260, 'w');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t, &filler] {
            for (int i = 0; i < kLines; ++i)
                log_message(LOG_PLAIN_LINE | 1, "writer %d line %05d %s end", t, i, filler.c_str());
        });
    for (auto& w : writers)
        w.join();
    const std::string current = dir.read();
    const std::string older = testing::readFile(dir.logPath() + ".1");
    ASSERT_FALSE(older.empty());
    int last[kThreads] = {-1, -1, -1, -1};
    int seen = 0;
    for (const std::string* text : {&older, &current}) {
        size_t start = 0;
        while (start < text->size()) {
            const size_t nl = text->find('\n', start);
            ASSERT_NE(nl, std::string::npos);
            const std::string line = text->substr(start, nl - start);
            start = nl + 1;
            int t = -1, i = -1;
            char tail[300] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d %299s", &t, &i, tail), 3) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            char want[400];
            std::snprintf(want, sizeof want, "writer %d line %05d %s end", t, i, filler.c_str());
            EXPECT_EQ(line, want);
            EXPECT_GT(i, last[t]) << line;
            last[t] = i;
            ++seen;
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(last[t], kLines - 1);
    EXPECT_GT(seen, kLines);
}

TEST(LogConcurrency, WritersGoOnWhileTheFileIsEmptiedUnderThem) {
    // Four threads write while the file is emptied again and again (each
    // time once they have written more): none of them dies of it, and what
    // the file holds after the last cut is whole lines, each thread's in
    // order, up to the line written after the threads ended.
    //
    // The writers go on until the cutter is done, however the scheduler
    // shares the cores between them: a fixed number of lines each ran out
    // first when the cutter got little CPU, and it then waited in vain. They
    // stay at most a few cuts' worth of lines ahead of it, so a starved
    // cutter never finds a file of gigabytes.
    testing::LogDir dir;
    debug_level_set(15);
    constexpr int kThreads = 4, kCuts = 50, kLinesPerCut = 200;
    constexpr int kAhead = 10 * kLinesPerCut;
    const std::string filler(100, 'c');
    const auto deadline = std::chrono::steady_clock::now() + support::scaled(std::chrono::seconds(60));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::atomic<int> cutAt{0};  // lines written when the last cut began
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
                while (written.load() > cutAt.load() + kAhead && !stop.load() &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                log_message(LOG_PLAIN_LINE | 1, "writer %d line %07d %s end", t, i, filler.c_str());
                written.fetch_add(1);
            }
        });
    int cuts = 0;
    // The writer thread makes the file with its first batch.
    const bool made =
        qor::testing::support::eventually([&] { return ::access(dir.logPath().c_str(), F_OK) == 0; });
    while (made && cuts < kCuts && std::chrono::steady_clock::now() < deadline) {
        const int before = written.load();
        cutAt = before;
        while (written.load() < before + kLinesPerCut && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (::truncate(dir.logPath().c_str(), 0) != 0) {
            ADD_FAILURE() << "truncate: " << std::strerror(errno);
            break;
        }
        ++cuts;
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(cuts, kCuts);
    // What is still queued goes out first: "last" then finds room.
    log_flush();
    log_message(LOG_PLAIN_LINE, "last");
    const std::string text = dir.read();
    ASSERT_GE(text.size(), 5u);
    EXPECT_EQ(text.substr(text.size() - 5), "last\n");
    int last[kThreads] = {-1, -1, -1, -1};
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        ASSERT_NE(nl, std::string::npos) << text.substr(start);
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // Writers faster than the file may fill the log's buffer: the lines
        // that found no room are counted in a line of the log's own (which
        // ends in a blank before the next line).
        if (line.find(" log line(s) dropped: the log's buffer was full tid:") != std::string::npos) {
            if (text.compare(start, 1, " ") == 0) ++start;
            continue;
        }
        if (start == text.size()) {
            EXPECT_EQ(line, "last");
            break;
        }
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        char want[300];
        std::snprintf(want, sizeof want, "writer %d line %07d %s end", t, i, filler.c_str());
        EXPECT_EQ(line, want);
        EXPECT_GT(i, last[t]) << line;
        last[t] = i;
    }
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
