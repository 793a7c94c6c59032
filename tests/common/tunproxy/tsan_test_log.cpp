// Concurrency of the engine's log: writers on several threads while the
// state is reset, the verbosity changes and the mute filter counts.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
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

// Four threads log while the program ends the log's thread (as it does
// before main returns): each line they logged is in the file or counted in
// a line of it that says how many were dropped, in every round. A round is
// a child of its own: the log's thread ends once in a process.
TEST(LogConcurrency, EveryLineLoggedWhileTheLogThreadEndsIsWrittenOrCounted) {
    testing::LogDir dir;
    constexpr int kRounds = 50, kThreads = 4;
    const std::string filler(40, 'e');
    const std::string path = dir.dir() + "/round.log";
    const std::regex notice(R"( ?.* ([0-9]+) log line\(s\) dropped: .* tid:[0-9]+)");
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ::unlink(path.c_str());
        int counts[2];
        ASSERT_EQ(::pipe(counts), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(counts[0]);
            // All of the round's threads on one processor: each of them is
            // preempted anywhere, at any line, as on a crowded machine.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(::sched_getcpu() < 0 ? 0 : ::sched_getcpu(), &one);
            ::sched_setaffinity(0, sizeof one, &one);
            log_state_reset();
            log_file_path_set(path.c_str());
            log_file_limit_set(0);  // one file holds every line of the round
            debug_level_set(3);
            std::atomic<bool> stop{false};
            std::atomic<long> logged[kThreads] = {};
            auto total = [&] {
                long sum = 0;
                for (const auto& n : logged)
                    sum += n.load();
                return sum;
            };
            std::vector<std::thread> writers;
            for (int t = 0; t < kThreads; ++t)
                writers.emplace_back([&, t] {
                    for (long i = 0; i < 10000000 && !stop.load(); ++i) {
                        log_message(LOG_PLAIN_LINE | 1, "w%d %07ld %s", t, i, filler.c_str());
                        logged[t].store(i + 1);
                    }
                });
            // Waits until the writers have logged `n` lines in all (or the
            // bound passes: the round's count still holds).
            const auto bound = support::scaled(std::chrono::seconds(30));
            auto until = [&](long n) {
                const auto deadline = std::chrono::steady_clock::now() + bound;
                while (total() < n && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            };
            until(2000);
            log_file_end_threads();
            stop = true;
            for (auto& w : writers)
                w.join();
            long sent[kThreads];
            for (int t = 0; t < kThreads; ++t)
                sent[t] = logged[t].load();
            ::_exit(::write(counts[1], sent, sizeof sent) == sizeof sent ? 0 : 1);
        }
        ::close(counts[1]);
        long logged[kThreads] = {};
        const bool read = ::read(counts[0], logged, sizeof logged) == sizeof logged;
        ::close(counts[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        const std::string text = testing::readFile(path);
        long kept[kThreads] = {}, last[kThreads] = {-1, -1, -1, -1};
        unsigned long long dropped = 0;
        size_t start = 0;
        while (start < text.size()) {
            if (text.compare(start, std::string::npos, " ") == 0) break;  // the blank after a notice
            const size_t nl = text.find('\n', start);
            ASSERT_NE(nl, std::string::npos) << "a line without its end: " << text.substr(start, 200);
            const std::string line = text.substr(start, nl - start);
            start = nl + 1;
            std::smatch m;
            if (line.find(" log line(s) dropped: ") != std::string::npos &&
                std::regex_match(line, m, notice)) {
                dropped += std::stoull(m[1]);
                continue;
            }
            int t = -1;
            long i = -1;
            const size_t at = line.find('w');
            ASSERT_EQ(std::sscanf(line.c_str() + (at == std::string::npos ? 0 : at), "w%d %ld", &t, &i), 2)
                << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_GT(i, last[t]) << line;  // in order, and never twice
            last[t] = i;
            ++kept[t];
        }
        long keptAll = 0, loggedAll = 0;
        for (int t = 0; t < kThreads; ++t) {
            keptAll += kept[t];
            loggedAll += logged[t];
            EXPECT_LT(last[t], logged[t]);
        }
        ASSERT_EQ(static_cast<unsigned long long>(keptAll) + dropped,
                  static_cast<unsigned long long>(loggedAll))
            << keptAll << " lines written and " << dropped << " counted of " << loggedAll << " logged";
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
