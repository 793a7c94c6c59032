/*
 * Exercises the status sink, which sends lines to a file, the log or a callback and can also read
 * lines from a file. A test opens a sink, prints or reads through it, closes it and compares the
 * file, the log or the collected lines. The failed flag links these steps: once an open or a print
 * has failed, later prints have no effect and close returns false. The refresh test moves the
 * cached clock by hand and resets it when done.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "common/tunproxy/cached_time.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/status.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

class StatusTest : public ::testing::Test {
protected:
    // Lets the lines of sinks opened at level 1 reach the log that the tests search.
    void SetUp() override { debug_level_set(3); }
    std::string path(const char* name) const { return dir_.dir() + "/" + name; }
    testing::LogDir dir_;
};

// With no path and level -1 there is nowhere to send lines, so no sink is made. With a log level
// but no path there is nothing to read, so a read request turns into a write-only sink.
TEST_F(StatusTest, OpenWithoutFile) {
    EXPECT_EQ(status_sink_open(nullptr, 0, -1, STATUS_WRITE), nullptr);
    status_sink* so = status_sink_open(nullptr, 0, 1, STATUS_READ);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->mode_flags, STATUS_WRITE);  // log only
    status_sink_printf(so, "line %d", 7);
    EXPECT_TRUE(status_sink_close(so));
    EXPECT_NE(dir_.read().find("line 7"), std::string::npos);
}

// A report is written as rewind, prints, flush. The first one takes 44 bytes and the second 4, so
// 40 bytes of old text would follow "END" if the file were not cut to the new length.
TEST_F(StatusTest, ShorterReportLeavesNoTail) {
    const std::string p = path("status.txt");
    status_sink* so = status_sink_open(p.c_str(), 0, -1, STATUS_WRITE);
    ASSERT_NE(so, nullptr);
    status_sink_rewind(so);
    status_sink_printf(so, "first report line one");
    status_sink_printf(so, "first report line two");
    status_sink_flush(so);
    EXPECT_EQ(testing::readFile(p), "first report line one\nfirst report line two\n");
    status_sink_rewind(so);
    status_sink_printf(so, "END");
    status_sink_flush(so);
    EXPECT_EQ(testing::readFile(p), "END\n");
    EXPECT_TRUE(status_sink_close(so));
    EXPECT_EQ(dir_.read().find("END"), std::string::npos);  // level -1: not logged
}

// A refused target still yields a sink, marked as failed and without a descriptor, so callers must
// look at the flag and not just at the pointer.
TEST_F(StatusTest, TargetMustBeARegularFileNotALink) {
    const std::string victim = path("victim");
    {
        FILE* f = std::fopen(victim.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep", f);
        std::fclose(f);
    }
    const std::string link = path("status-link");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string fifo = path("status-fifo");
    // Opening a FIFO normally blocks until the other end is opened. Nothing opens it here, so the
    // sink must refuse it without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& target : {link, fifo, dir_.dir()}) {
        for (unsigned mode : {STATUS_WRITE, STATUS_READ, STATUS_READ | STATUS_WRITE}) {
            status_sink* so = status_sink_open(target.c_str(), 0, -1, mode);
            ASSERT_NE(so, nullptr);
            EXPECT_TRUE(so->failed) << target << " mode " << mode;
            EXPECT_LT(so->fd, 0);
            // A failed sink is still closed by its owner.
            status_sink_close(so);
        }
    }
    // Shows that the attempts through the link neither truncated nor overwrote the file behind it.
    EXPECT_EQ(testing::readFile(victim), "keep");
    EXPECT_NE(dir_.read().find("Note: cannot open " + link + " for WRITE"), std::string::npos);
}

// 511 characters is the longest line accepted. The 512-character line is not written even in part;
// it marks the sink as failed, so the short line after it is lost as well.
TEST_F(StatusTest, LineLengthLimit) {
    const std::string p = path("limit.txt");
    status_sink* so = status_sink_open(p.c_str(), 0, -1, STATUS_WRITE);
    ASSERT_NE(so, nullptr);
    const std::string l511(511, 'x');
    status_sink_printf(so, "%s", l511.c_str());
    EXPECT_FALSE(so->failed);
    // Read back without a flush, so a printed line must reach the file at once.
    EXPECT_EQ(testing::readFile(p), l511 + "\n");
    status_sink_printf(so, "%s", std::string(512, 'y').c_str());
    EXPECT_TRUE(so->failed);
    status_sink_printf(so, "short");  // nothing after a cut line
    EXPECT_EQ(testing::readFile(p), l511 + "\n");
    EXPECT_FALSE(status_sink_close(so));
}

// The sink has log level 1, yet its line must not appear in the log: a failed open silences that
// output too, not just the file.
TEST_F(StatusTest, FailedOpenIsSticky) {
    const std::string p = path("no/such/dir/status.txt");
    status_sink* so = status_sink_open(p.c_str(), 0, 1, STATUS_WRITE);
    ASSERT_NE(so, nullptr);
    EXPECT_TRUE(so->failed);
    status_sink_printf(so, "never logged");
    EXPECT_FALSE(status_sink_close(so));
    const std::string log = dir_.read();
    EXPECT_NE(log.find("Note: cannot open " + p + " for WRITE"), std::string::npos) << log;
    EXPECT_EQ(log.find("never logged"), std::string::npos);
}

// Line ends are stripped whether they are CR LF or missing: "a\r\nb" gives "a" and "b", and the
// third read returns false.
TEST_F(StatusTest, ReadLines) {
    const std::string p = path("read.txt");
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("a\r\nb", f);
    std::fclose(f);
    status_sink* so = status_sink_open(p.c_str(), 0, -1, STATUS_READ);
    ASSERT_NE(so, nullptr);
    gc_scope gc;
    std::vector<std::string> lines;
    // Two lines are expected; the limit keeps a sink that never reports end of file from looping
    // forever.
    for (int i = 0; i < 5; ++i) {
        // A fresh buffer for each line, owned by the arena and released when gc goes out of scope.
        buffer b = buffer_alloc_gc(64, gc.get());
        if (!status_sink_read_line(so, &b)) break;
        lines.emplace_back(BSTR(&b));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(status_sink_close(so));
}

TEST_F(StatusTest, ReadLineKeepsWhatFits) {
    const std::string p = path("long.txt");
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abcdefghij\nz\n", f);
    std::fclose(f);
    status_sink* so = status_sink_open(p.c_str(), 0, -1, STATUS_READ);
    gc_scope gc;
    // The small size forces a cut: "efghij" has to be thrown away up to the newline, so that the
    // next read starts at "z".
    buffer b = buffer_alloc_gc(5, gc.get());
    ASSERT_TRUE(status_sink_read_line(so, &b));
    EXPECT_STREQ(BSTR(&b), "abcd");  // four bytes and the NUL
    buffer c = buffer_alloc_gc(5, gc.get());
    ASSERT_TRUE(status_sink_read_line(so, &c));
    EXPECT_STREQ(BSTR(&c), "z");  // the dropped tail did not spill over
    status_sink_close(so);
}

TEST_F(StatusTest, CallbackGetsStrippedLine) {
    status_sink* so = status_sink_open(nullptr, 0, 9, STATUS_WRITE);
    std::vector<std::string> got;
    // The sink keeps this pointer for its callback, so the vector must live until the sink is
    // closed.
    so->callback.arg1 = &got;
    so->callback.func = [](void* a, void*, const char* line) {
        static_cast<std::vector<std::string>*>(a)->emplace_back(line);
    };
    status_sink_printf(so, "hello\r\n");
    status_sink_close(so);
    EXPECT_EQ(got, (std::vector<std::string>{"hello"}));
}

// The interval is five seconds. Firing at 1000 makes the next trigger due at 1005, so the wait is
// 5 seconds at 1000 and 1 second at 1004.
TEST_F(StatusTest, RefreshTrigger) {
    cached_time_reset();
    cached_time_update(1000);
    status_sink* so = status_sink_open(nullptr, 5, 1, STATUS_WRITE);
    EXPECT_TRUE(status_sink_trigger(so));  // first trigger fires at once
    // The long wait must be shortened to the time left, and the odd 7 microseconds show that this
    // part is cleared too.
    wakeup_time w{100, 7};
    EXPECT_FALSE(status_sink_trigger_wakeup(so, &w));
    EXPECT_EQ(w.sec, 5);
    EXPECT_EQ(w.usec, 0);
    cached_time_update(1004);
    // Set high again so that the result comes from the new time left and not from the earlier
    // value.
    w = wakeup_time{100, 0};
    EXPECT_FALSE(status_sink_trigger_wakeup(so, &w));
    EXPECT_EQ(w.sec, 1);
    cached_time_update(1005);
    EXPECT_TRUE(status_sink_trigger(so));
    status_sink_close(so);
    status_sink* reader = status_sink_open(nullptr, 5, 1, STATUS_READ);  // becomes a writer
    EXPECT_TRUE(status_sink_trigger(reader));
    status_sink_close(reader);
    // The cached clock is shared by the whole process, so it must not keep the invented time for
    // later tests.
    cached_time_reset();
}

}  // namespace
}  // namespace tunproxy
