#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/log_file.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/crash/crash.h"
#include "platform/kernel/kernel.h"
#include "platform/log/logsink.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

using testing::LogDir;
namespace kernel = qor::platform::kernel;
namespace support = qor::testing::support;

// A fixed clock: 1700000000 s (Tue Nov 14 22:13:20 2023 UTC) at tick 5000 ms.
uint32_t g_tick = 5000;
uint32_t fixedTick() {
    return g_tick;
}
int64_t fixedWall() {
    return 1700000000;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        g_tick = 5000;
        time_of_day_source src{fixedTick, fixedWall};
        engine_hooks_update([&](engine_hooks& h) { h.time_of_day = src; });
        time_of_day_state_reset();
        kernel::setLastError(0);
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) { h.time_of_day = {}; });
        time_of_day_state_reset();
        log_mute_limit_set(0);
        syscall_check_levels_reset();
    }
    std::string tid() const { return std::to_string(kernel::currentThreadId()); }
    LogDir dir_;
};

constexpr const char* kTime = "Tue Nov 14 22:13:20 2023";

// The log's path made a FIFO, and the end of its reader, who reads nothing
// until the test does; -1 when either fails.
int fifoReader(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return -1;
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// What a reader of the log's FIFO has read so far (all of it, without waiting).
void readWhatIsThere(int fd, std::string* got) {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        got->append(buf, static_cast<size_t>(n));
}

TEST_F(LogTest, LineLayoutGolden) {
    debug_level_set(3);
    log_message(1, "a");
    log_message(1, "b %d", 7);
    EXPECT_EQ(dir_.read(),
              std::string(kTime) + " a tid:" + tid() + "\n " + kTime + " b 7 tid:" + tid() + "\n ");
}

TEST_F(LogTest, LayoutFlagsTable) {
    struct Case {
        const char* name;
        unsigned flags;
        std::string want;  // with T = time text, I = thread id
    };
    const Case cases[] = {
        {"plain_line", LOG_PLAIN_LINE | 1, "x\n"},
        {"no_newline_keeps_trailing_blank", LOG_NO_NEWLINE | 1, "T x tid:I "},
        {"options_error_wrap", LOG_OPTIONS_ERROR | 1, "T Options error: x tid:I\n "},
        {"no_file", LOG_NO_FILE | 1, ""},
        {"fatal_mark_without_stop", LOG_FATAL, "T x tid:I\n T Exiting due to fatal error tid:I\n "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogDir d;
        debug_level_set(3);
        log_message(c.flags, "x");
        std::string want;
        for (char ch : c.want) {
            if (ch == 'T')
                want += kTime;
            else if (ch == 'I')
                want += tid();
            else
                want += ch;
        }
        EXPECT_EQ(d.read(), want);
    }
}

TEST_F(LogTest, PlainLineThenNormalLineHasNoLeadingBlank) {
    debug_level_set(3);
    log_message(LOG_PLAIN_LINE | 1, "plain");
    log_message(1, "normal");
    EXPECT_EQ(dir_.read(), "plain\n" + std::string(kTime) + " normal tid:" + tid() + "\n ");
}

TEST_F(LogTest, MessageIsCutAt1279Characters) {
    std::string longText(2000, 'm');
    log_message(LOG_PLAIN_LINE, "%s", longText.c_str());
    EXPECT_EQ(dir_.read(), std::string(1279, 'm') + "\n");
}

// The writer formats the usual texts itself: byte for byte what the C
// library's printf makes of them, at the edges of each type too.
TEST_F(LogTest, FormattedTextsMatchPrintf) {
    const std::string big(1300, 'b');
    std::vector<std::pair<std::string, std::string>> cases;  // what the log got, what printf makes
    auto both = [&](auto... a) {
        char want[2048];
// A format without arguments is one of the cases, passed on as a variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        std::snprintf(want, sizeof want, a...);
        LogDir d;
        log_message(LOG_PLAIN_LINE, a...);
#pragma GCC diagnostic pop
        std::string w(want);
        if (w.size() > 1279) w.resize(1279);
        cases.emplace_back(d.read(), w + "\n");
    };
    both("plain %% text");
    both("TAP Read [%d,%d] %s", 1350, -1, "x");
    both("%d %d %i", INT_MIN, INT_MAX, 0);
    both("%u %u", 0u, UINT_MAX);
    both("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
    both("%zu %zd", SIZE_MAX, static_cast<ssize_t>(-5));
    both("%s|%s", "", "z");
    both("%5d|%-3s|%x|%c|%.2f", 7, "a", 255, 'q', 1.5);  // other conversions: the C library's
    both("%ls", L"wide");                                // a wide string too
    both("%s %d", big.c_str(), 12);                      // longer than the limit
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, want);
}

// A text of 1,500 characters in the program's read-only data, as a string
// literal is.
constexpr std::array<char, 1501> kLongLiteral = [] {
    std::array<char, 1501> a{};
    for (size_t i = 0; i + 1 < a.size(); ++i)
        a[i] = static_cast<char>('a' + i % 26);
    return a;
}();

// The usual message is formatted by the log's writer thread from what the
// call handed it (the format, the arguments in binary, the bytes of its
// strings): each row's file bytes against snprintf's text of the same
// format and arguments, made here. `byWriter` rows must have been formatted
// by the writer (else the row would prove nothing about it); the others may
// be formatted by the calling thread, and must match all the same.
TEST_F(LogTest, LinesFormattedByTheWriterMatchPrintf) {
    const char* volatile nullText = nullptr;  // hidden from the compiler's format checks
    const char* none = nullText;
    const std::string heap = "on the heap";
    const std::string big(1300, 'b');
    const std::string heapFormat = "heap format %d|%s";
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    int local = 0;
    auto row = [&](const char* name, bool byWriter, const char* format, auto... args) {
        SCOPED_TRACE(name);
        char want[4096];
// A format without arguments is one of the rows, passed on as a variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        const int n = std::snprintf(want, sizeof want, format, args...);
        ASSERT_GE(n, 0);
        LogDir d;
        const unsigned long long before = log_lines_formatted_by_writer();
        log_message(LOG_PLAIN_LINE, format, args...);
#pragma GCC diagnostic pop
        EXPECT_EQ(d.read(), std::string(want, std::min(n, 1279)) + "\n");
        if (byWriter) {
            EXPECT_EQ(log_lines_formatted_by_writer() - before, 1u);
        }
    };
    row("percent", true, "plain %% text");
    row("trace", true, "TAP Read [%d,%d] %s", 1350, -1, "x");
    row("int_edges", true, "%d %d %i", INT_MIN, INT_MAX, 0);
    row("unsigned_bases", true, "%u %u %o %x %X", 0u, UINT_MAX, 8u, 255u, 0xabcu);
    row("longs", true, "%ld %lu %lld %llu %li %lx", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0L,
        ULONG_MAX);
    row("size_max_ptrdiff", true, "%zu %zd %jd %ju %td %tx", SIZE_MAX, static_cast<ssize_t>(-5), INTMAX_MIN,
        UINTMAX_MAX, static_cast<ptrdiff_t>(-7), static_cast<ptrdiff_t>(-1));
    row("short_and_char_lengths", true, "%hhd %hhu %hd %hu %hhx", 300, 300, 70000, 70000, 511);
    row("flags", true, "[%-6d|%+d|% d|%06d|%#x|%#o|%-#8X|%'d|%+.0d]", 42, 42, 42, -42, 255u, 8u, 255u,
        1234567, 0);
    row("precisions", true, "[%.3d|%8.3d|%-8.3d|%.0d|%.0u|%5.0x|%.10lld]", 7, -7, 7, 0, 0u, 0u, -3LL);
    row("star_fields", true, "[%*d|%-*d|%.*d|%*.*d|%*d|%.*d]", 6, 1, 6, 1, 4, 2, 7, 3, 9, -5, 3, -1, 12);
    row("strings", true, "[%s|%10s|%-10s|%.2s|%10.2s|%.*s|%.*s|%*s|%s]", "text", "right", "left", "cut",
        "cut", 3, "abcdef", -1, "negative", -6, "star", "");
    row("heap_strings", true, "[%s|%.3s|%14s|%-14s]", heap.c_str(), heap.c_str(), heap.c_str(), heap.c_str());
    row("unterminated_with_precision", true, "[%.4s|%.*s|%.2s]", unterminated, 3, unterminated, unterminated);
    row("null_strings", true, "[%s|%.3s|%.10s|%10s|%-8s]", none, none, none, none, none);
    row("pointers", true, "[%p|%p|%20p|%-20p|%p]", static_cast<void*>(nullptr), static_cast<void*>(&local),
        static_cast<void*>(&local), static_cast<void*>(&local), static_cast<const void*>("literal"));
    row("chars", true, "[%c|%3c|%-3c|%c]", 'q', 'r', 's', '%');
    row("heap_text_past_the_limit", true, "%s %d", big.c_str(), 12);
    row("literal_text_past_the_limit", true, "%s|%d", kLongLiteral.data(), 5);
    row("many_arguments", true, "%d %u %s %ld %d %u %s %ld %d %u %s %ld %d %u %s %ld", 1, 2u, "3", 4L, 5, 6u,
        "7", 8L, 9, 10u, "11", 12L, 13, 14u, "15", 16L);
    // Around the most conversions a format's parse holds: the same bytes
    // whichever thread formats them.
    row("thirty_conversions", false,
        "%d %d %d %d %d %d %d %d %d %d|%u %u %u %u %u %u %u %u %u %u|%s %s %s %s %s %s %s %s %s %s", 1, 2, 3,
        4, 5, 6, 7, 8, 9, 10, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, "a", "b", "c", "d", "e", "f",
        "g", "h", "i", heap.c_str());
    row("forty_conversions", false,
        "%d %d %d %d %d %d %d %d %d %d|%d %d %d %d %d %d %d %d %d %d|%x %x %x %x %x %x %x %x %x %x|%s %s %s "
        "%s %s "
        "%s %s %s %s %s",
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, 10u, 11u, 12u, 13u, 14u, 15u,
        16u, 17u, 18u, 19u, "j", "k", "l", "m", "n", "o", "p", "q", "r", heap.c_str());
    // Formatted by the calling thread (the writer could not replay them
    // exactly, or not without a heap block): the same bytes all the same.
    row("floating_point", false, "%5.2f|%e|%g|%a", 1.5, 2.0, 3.0, 1.0);
    row("positional", false, "%2$s %1$s", "a", "b");
    row("wide_field", false, "[%600d]", 1);
    row("wide_star_field", false, "[%*d]", 700, 1);
    row("format_on_the_heap", false, heapFormat.c_str(), 5, "x");
    row("wide_string", false, "%ls", L"wide");
}

// A message whose strings are changed or freed right after the call, and a
// format that is no literal, changed and freed too: the file holds what they
// said at the call. The writer is held up first (a FIFO whose reader reads
// nothing yet, a batch more than the FIFO and the writer's batch hold), so
// the lines are still queued when their strings change.
TEST_F(LogTest, AStringChangedOrFreedRightAfterTheCallLogsWhatItHeld) {
    const int reader = fifoReader(dir_.logPath());
    ASSERT_GE(reader, 0);
    debug_level_set(3);
    std::string want;
    // 2.5 MB of lines: the FIFO takes 64 KiB, the writer's batch 1 MiB; the
    // log's buffer (4 MiB) holds them as records of a few dozen bytes.
    for (int i = 0; i < 25000; ++i) {
        log_message(LOG_PLAIN_LINE | 1, "filler %05d %s", i,
                    "of one hundred characters "
                    "........................................................................");
        char line[160];
        std::snprintf(line, sizeof line, "filler %05d %s\n", i,
                      "of one hundred characters "
                      "........................................................................");
        want += line;
    }
    std::string changed = "said at the call";
    auto* freed = new std::string("freed right after the call");
    char* format = ::strdup("a format of its own: %s|%d");
    ASSERT_NE(format, nullptr);
    log_message(LOG_PLAIN_LINE | 1, "changed [%s] [%.4s] freed [%s]", changed.c_str(), changed.c_str(),
                freed->c_str());
    log_message(LOG_PLAIN_LINE | 1, format, freed->c_str(), 7);
    changed.assign(changed.size(), 'X');
    std::memset(&(*freed)[0], 'Y', freed->size());
    delete freed;
    std::memset(format, 'Z', std::strlen(format));
    std::free(format);
    want += "changed [said at the call] [said] freed [freed right after the call]\n";
    want += "a format of its own: freed right after the call|7\n";

    // Read until every line logged has come.
    const auto lines = std::count(want.begin(), want.end(), '\n');
    std::string got;
    const bool all = support::eventually([&] {
        char buf[1 << 16];
        ssize_t n;
        while ((n = ::read(reader, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return std::count(got.begin(), got.end(), '\n') >= lines;
    });
    ::close(reader);
    ASSERT_TRUE(all) << std::count(got.begin(), got.end(), '\n') << " of " << lines << " lines read";
    const size_t tail = want.size() - want.rfind("filler");
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), tail)), want.substr(want.size() - tail));
    EXPECT_TRUE(got == want) << "the file differs from the lines logged";
}

// The per-packet traces repeat the same few texts; a line whose arguments
// differ from the last one of its format, even in a string's bytes at the
// same address, still has its own text, and the lines keep their order.
TEST_F(LogTest, RepeatedTracesKeepEachLinesOwnTextAndOrder) {
    char heap[32];
    std::snprintf(heap, sizeof heap, "first");
    const std::string longText(300, 'L');
    std::string want;
    unsigned long long byWriter = 0;
    const unsigned long long before = log_lines_formatted_by_writer();
    auto line = [&](const char* format, auto... args) {
        char text[1024];
        std::snprintf(text, sizeof text, format, args...);
        want += text;
        want += '\n';
        log_message(LOG_PLAIN_LINE | 1, format, args...);
        ++byWriter;
    };
    struct Step {
        int len;
        int got;
        const char* what;
    };
    const Step steps[] = {
        {1350, 1350, "enter"}, {1350, 1350, "enter"}, {1350, 60, "enter"},  {1350, 1350, "enter"},
        {-1, 0, "exit"},       {1350, 1350, "exit"},  {1350, 1350, "exit"}, {0, 0, "enter"},
    };
    for (const Step& s : steps) {
        line("WIN32 I/O: TAP Read immediate return [%d,%d]", s.len, s.got);
        line("%s tun_read_queue", s.what);
    }
    // A heap string changed in place between two lines of one format.
    line("changed [%s]", heap);
    line("changed [%s]", heap);
    std::snprintf(heap, sizeof heap, "second");
    line("changed [%s]", heap);
    std::snprintf(heap, sizeof heap, "firsT");
    line("changed [%s]", heap);
    // A long text, repeated, then a short one of the same format.
    line("long %s|%d", longText.c_str(), 1);
    line("long %s|%d", longText.c_str(), 1);
    line("long %s|%d", "short", 1);
    line("long %s|%d", longText.c_str(), 2);
    const std::string got = dir_.read();
    EXPECT_EQ(log_lines_formatted_by_writer() - before, byWriter);
    EXPECT_EQ(got, want);
    // A text with a control character: escaped in every line, the repeated
    // one too.
    LogDir d;
    log_message(LOG_PLAIN_LINE | 1, "esc\x1b here [%d]", 5);
    log_message(LOG_PLAIN_LINE | 1, "esc\x1b here [%d]", 5);
    log_message(LOG_PLAIN_LINE | 1, "esc\x1b here [%d]", 6);
    EXPECT_EQ(d.read(), "esc\\x1b here [5]\nesc\\x1b here [5]\nesc\\x1b here [6]\n");
}

TEST_F(LogTest, MicrosecondsFromVerbosityFour) {
    g_tick = 5123;  // 123 ms into the second
    debug_level_set(3);
    log_message(1, "three");
    debug_level_set(4);
    log_message(1, "four");
    std::string text = dir_.read();
    EXPECT_NE(text.find(std::string(kTime) + " three"), std::string::npos);
    EXPECT_NE(text.find(std::string(kTime) + " us=123000 four"), std::string::npos);
}

TEST_F(LogTest, LevelTestAndClamps) {
    debug_level_set(4);
    EXPECT_FALSE(log_enabled(5));
    EXPECT_TRUE(log_enabled(4));
    EXPECT_TRUE(log_enabled(LOG_FATAL));
    EXPECT_TRUE(debug_level_set(-3));
    EXPECT_EQ(debug_level_get(), 0);
    EXPECT_TRUE(debug_level_set(99));
    EXPECT_EQ(debug_level_get(), 15);
    EXPECT_TRUE(log_mute_limit_set(4));
    EXPECT_FALSE(log_mute_limit_set(-1));
    EXPECT_EQ(log_mute_limit_get(), 4);
}

TEST_F(LogTest, FatalAtVerbosityZeroHasNoExitingLine) {
    debug_level_set(0);
    log_message(LOG_FATAL | LOG_PLAIN_LINE, "dead");
    EXPECT_EQ(dir_.read(), "dead\n");
}

TEST_F(LogTest, MuteSequence) {
    debug_level_set(3);
    ASSERT_TRUE(log_mute_limit_set(2));
    for (int i = 0; i < 5; ++i)
        if (log_enabled(log_category(7) | LOG_PLAIN_LINE | 1))
            log_message(log_category(7) | LOG_PLAIN_LINE | 1, "m%d", i);
    if (log_enabled(log_category(8) | LOG_PLAIN_LINE | 1))
        log_message(log_category(8) | LOG_PLAIN_LINE | 1, "other");
    std::string text = dir_.read();
    const std::string expectedOrder[] = {"m0\n", "m1\n", "NOTE: --mute triggered...",
                                         "3 variation(s) on previous 2 message(s) suppressed by --mute",
                                         "other\n"};
    size_t pos = 0;
    for (const auto& part : expectedOrder) {
        size_t at = text.find(part, pos);
        ASSERT_NE(at, std::string::npos) << part << " in\n" << text;
        pos = at + part.size();
    }
    EXPECT_EQ(text.find("m2"), std::string::npos);
    EXPECT_EQ(text.find("m4"), std::string::npos);
}

TEST_F(LogTest, LogOptionTargetMustBeARegularFileNotALink) {
    // --log truncates its target: a link to another file, or a FIFO that
    // would hold the open, is refused and the target stays as it was.
    const std::string victim = dir_.dir() + "/victim";
    ASSERT_EQ(::system(("printf keep > " + victim).c_str()), 0);
    const std::string link = dir_.dir() + "/log-link";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string fifo = dir_.dir() + "/log-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& target : {link, fifo}) {
        for (bool append : {false, true}) {
            EXPECT_EXIT(
                {
                    log_redirect_to_file(target.c_str(), append);
                    std::_Exit(log_original_stderr() == STDERR_FILENO ? 0 : 3);
                },
                ::testing::ExitedWithCode(0), "")
                << target;
            EXPECT_NE(dir_.read().find("Warning: cannot open --log file: " + target), std::string::npos)
                << dir_.read();
        }
    }
    EXPECT_EQ(testing::readFile(victim), "keep");
    // A regular file is taken.
    const std::string plain = dir_.dir() + "/plain.log";
    EXPECT_EXIT(
        {
            log_redirect_to_file(plain.c_str(), false);
            std::_Exit(log_original_stderr() == STDERR_FILENO ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, FirstLineEmptiesExistingFileAndResetReopens) {
    FILE* f = std::fopen(dir_.logPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old run\n", f);
    std::fclose(f);
    log_message(LOG_PLAIN_LINE, "new");
    EXPECT_EQ(dir_.read(), "new\n");
    log_state_reset();  // closes the stream; the next line starts the file again
    log_message(LOG_PLAIN_LINE, "after reset");
    EXPECT_EQ(dir_.read(), "after reset\n");
    EXPECT_EQ(debug_level_get(), 1);
}

// What the log's path names decides what the log does with it: only a
// regular file is emptied or replaced. A FIFO someone reads gets the lines as
// they are; anything else (a link planted in the file's place, say to a file
// only root may write) is left exactly as it was, and the console says once
// that the lines are not written.
TEST_F(LogTest, OnlyARegularFileIsEmptiedOrReplaced) {
    const std::string victim = dir_.dir() + "/victim";
    ASSERT_EQ(::system(("printf 'root:x:0:0' > " + victim).c_str()), 0);
    struct Case {
        const char* name;
        std::function<int(const std::string&)>
            make;  // puts the thing at the path; a descriptor to keep, or -1
        mode_t type;
        const char* refusal;  // nullptr: the lines go into it
    };
    const Case cases[] = {
        {"symbolic_link",
         [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()) == 0 ? -1 : -2; }, S_IFLNK,
         "a symbolic link"},
        {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0 ? -1 : -2; }, S_IFDIR,
         "a directory"},
        {"socket",
         [](const std::string& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
             return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -2;
         },
         S_IFSOCK, "a socket"},
        {"fifo_without_reader", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0 ? -1 : -2; },
         S_IFIFO, "a FIFO with no reader"},
        {"fifo_with_reader",
         [](const std::string& p) {
             return ::mkfifo(p.c_str(), 0600) == 0 ? ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                                   : -2;
         },
         S_IFIFO, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogDir d;
        const int kept = c.make(d.logPath());
        ASSERT_NE(kept, -2) << std::strerror(errno);
        struct stat before {};
        ASSERT_EQ(::lstat(d.logPath().c_str(), &before), 0);
        ::testing::internal::CaptureStderr();
        log_message(LOG_PLAIN_LINE, "one");
        log_message(LOG_PLAIN_LINE, "two");
        log_flush();
        const std::string console = ::testing::internal::GetCapturedStderr();

        struct stat after {};
        ASSERT_EQ(::lstat(d.logPath().c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, c.type);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(testing::readFile(victim), "root:x:0:0");
        if (c.refusal) {
            const std::string line =
                "Warning: log file " + d.logPath() + " is " + c.refusal + "; its lines are not written\n";
            EXPECT_EQ(console, line);
        } else {
            EXPECT_EQ(console, "");
            char got[64] = {};
            EXPECT_EQ(::read(kept, got, sizeof got - 1), 8) << got;
            EXPECT_STREQ(got, "one\ntwo\n");
        }
        // Nothing was left beside it either.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d.dir()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"app.log"});
        if (kept >= 0) ::close(kept);
    }
}

TEST_F(LogTest, UnwritableFolderDropsLinesAndRecovers) {
    log_file_path_set((dir_.dir() + "/missing/app.log").c_str());
    log_message(LOG_PLAIN_LINE, "lost");
    EXPECT_EQ(log_file_get(), nullptr);
    log_file_path_set(dir_.logPath().c_str());
    log_message(LOG_PLAIN_LINE, "kept");
    EXPECT_EQ(dir_.read(), "kept\n");
}

TEST_F(LogTest, FileIsRotatedOncePastTheLimit) {
    log_file_limit_set(100);
    for (int i = 0; i < 30; ++i)
        log_message(LOG_PLAIN_LINE, "line %02d", i);
    std::string current = dir_.read();
    std::string old = testing::readFile(dir_.logPath() + ".1");
    EXPECT_LE(current.size(), 100u);
    EXPECT_LE(old.size(), 100u + 8);
    EXPECT_FALSE(old.empty());
    EXPECT_NE(current.find("line 29\n"), std::string::npos);
    struct stat st {};
    EXPECT_NE(::stat((dir_.logPath() + ".2").c_str(), &st), 0);
}

TEST_F(LogTest, RotationAt64MiBKeepsOneOlderFile) {
    // Lines of 1,000 bytes: the file passes 64 MiB (67,108,864 bytes) with
    // its 67,109th line, which is the last one the first ".1" holds.
    constexpr size_t kLine = 1000;
    constexpr size_t kPerFile = (64u * 1024 * 1024 + kLine - 1) / kLine;
    const std::string filler(kLine - 8, 'r');  // "%07zu" + filler + "\n"
    auto lineText = [&](size_t i) {
        char head[16];
        std::snprintf(head, sizeof head, "%07zu", i);
        return head + filler + "\n";
    };
    struct stat sb {};
    const std::string older = dir_.logPath() + ".1";
    // Written out every thousand lines: the test writes far faster than a
    // program logs, and a line that finds the buffer full is dropped.
    auto writeLines = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            log_message(LOG_PLAIN_LINE, "%07zu%s", i, filler.c_str());
            if (i % 1000 == 999) log_flush();
        }
        log_flush();
    };
    writeLines(0, kPerFile - 1);
    EXPECT_NE(::stat(older.c_str(), &sb), 0) << "rotated before 64 MiB";
    writeLines(kPerFile - 1, 2 * kPerFile + 3);
    // Two rotations: the ".1" holds the second file's lines, at its length
    // (no padding), and there is no ".2".
    const std::string old = testing::readFile(older);
    ASSERT_EQ(old.size(), kPerFile * kLine);
    EXPECT_EQ(old.substr(0, kLine), lineText(kPerFile));
    EXPECT_EQ(old.substr(old.size() - kLine), lineText(2 * kPerFile - 1));
    EXPECT_EQ(dir_.read(), lineText(2 * kPerFile) + lineText(2 * kPerFile + 1) + lineText(2 * kPerFile + 2));
    EXPECT_NE(::stat((dir_.logPath() + ".2").c_str(), &sb), 0);
}

// The file as `tail -f` sees it while the program runs: read by its size,
// never flushed by the reader. Each line is there soon after its call
// returned (the first line after a pause wakes the writer at once), and the
// file holds exactly the lines so far: no padding, nothing cut.
TEST_F(LogTest, TailSeesEachLineAsItIsLoggedAndNothingElse) {
    debug_level_set(3);
    std::string want;
    auto line = [&](const std::string& text) {
        return std::string(kTime) + " " + text + " tid:" + tid() + "\n ";
    };
    auto showsExactly = [&](const std::string& expected) {
        return support::eventually([&] { return testing::readFile(dir_.logPath()) == expected; });
    };
    // One line at a time, each waited for before the next.
    for (int i = 0; i < 20; ++i) {
        log_message(1, "line %02d", i);
        want += line("line " + std::string(i < 10 ? "0" : "") + std::to_string(i));
        ASSERT_TRUE(showsExactly(want)) << "line " << i << "; the file holds:\n"
                                        << testing::readFile(dir_.logPath()).substr(0, 400);
    }
    // A burst, and one more line after it once the writer is quiet again.
    for (int i = 0; i < 3000; ++i) {
        log_message(1, "burst %04d", i);
        char text[16];
        std::snprintf(text, sizeof text, "burst %04d", i);
        want += line(text);
    }
    ASSERT_TRUE(showsExactly(want)) << testing::readFile(dir_.logPath()).size() << " of " << want.size();
    log_message(1, "after the burst");
    want += line("after the burst");
    EXPECT_TRUE(showsExactly(want));
    const std::string text = testing::readFile(dir_.logPath());
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

// A child that started the log as its own (its lines go through the writer
// thread) writes numbered lines; it is killed with SIGKILL once the file,
// read by its size, holds `killAt` of them: while it stands still after its
// last line, or while it still writes (flushing now and then, so that no
// line is dropped for want of room). The file then holds whole lines in
// order from the first, at least those seen before the kill, and after them
// at most the beginning of the next. (What a kill loses is what was still
// queued: the lines of the last few milliseconds.)
TEST_F(LogTest, LinesSurviveSigkill) {
    const std::string filler(470, 'k');
    struct Case {
        const char* name;
        int lines;   // the child writes this many
        int killAt;  // SIGKILL once the file holds this many
    };
    // 60,000 lines stay below the 64 MiB at which the file is rotated.
    const Case cases[] = {{"idle_right_after_the_last_line", 4000, 4000}, {"while_writing", 60000, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogDir d;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            log_state_reset();
            log_file_path_set(d.logPath().c_str());
            debug_level_set(3);
            for (int i = 0; i < c.lines; ++i) {
                log_message(1, "packet %07d %s", i, filler.c_str());
                if (c.lines != c.killAt && i % 500 == 499) log_flush();
            }
            for (;;)
                ::pause();
        }
        // Each line is its record: time text, message, thread id, line feed
        // and the blank that follows it.
        auto record = [&](int i) {
            char head[32];
            std::snprintf(head, sizeof head, " packet %07d ", i);
            return std::string(kTime) + head + filler + " tid:" + std::to_string(child) + "\n ";
        };
        // The whole records in order from the start; `at` receives where they end.
        auto wholeRecords = [&](const std::string& text, size_t* at) {
            size_t pos = 0;
            int whole = 0;
            while (text.compare(pos, record(whole).size(), record(whole)) == 0)
                pos += record(whole++).size();
            if (at) *at = pos;
            return whole;
        };
        const bool seen = support::eventually(
            [&] { return wholeRecords(testing::readFile(d.logPath()), nullptr) >= c.killAt; },
            std::chrono::seconds(60));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(seen) << "the file never showed " << c.killAt << " lines";

        const std::string text = testing::readFile(d.logPath());
        size_t at = 0;
        const int whole = wholeRecords(text, &at);
        EXPECT_GE(whole, c.killAt);
        EXPECT_LE(whole, c.lines);
        // Past the whole lines at most the line the kill cut short.
        const std::string rest = text.substr(at);
        const std::string next = record(whole);
        EXPECT_LT(rest.size(), next.size());
        EXPECT_TRUE(rest == next.substr(0, rest.size()))
            << "after line " << whole << ": " << rest.substr(0, 200);
        if (c.lines == c.killAt) {
            EXPECT_EQ(rest, "");
        }
    }
}

// The ways a process ends with lines still queued: they are in the file
// when it is gone. The child starts the log as its own first, so its lines
// go through the writer thread; a crash reaches the log through the crash
// recorder.
TEST_F(LogTest, LinesQueuedAtTheEndAreInTheFile) {
    struct Case {
        const char* name;
        void (*end)();
        bool signal;
        int code;  // exit status, or the signal
    };
    const Case cases[] = {
        {"exit", [] { std::exit(0); }, false, 0},
        {"fatal_stop", [] { fatal_stop(); }, false, 1},
        {"segfault", [] { ::raise(SIGSEGV); }, true, SIGSEGV},
        {"abort", [] { std::abort(); }, true, SIGABRT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogDir d;
        const std::string dumps = d.dir() + "/dumps";
        auto body = [&] {
            qor::platform::crash::SignalCrashHandler crash;
            if (!crash.install(dumps).handlerInstalled) std::_Exit(2);
            log_state_reset();
            log_file_path_set(d.logPath().c_str());
            for (int i = 0; i < 2000; ++i)
                log_message(LOG_PLAIN_LINE, "line %04d", i);
            c.end();
        };
        if (c.signal) {
            EXPECT_EXIT(body(), ::testing::KilledBySignal(c.code), "");
        } else {
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(c.code), "");
        }
        std::string want;
        for (int i = 0; i < 2000; ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "line %04d\n", i);
            want += text;
        }
        EXPECT_EQ(testing::readFile(d.logPath()), want);
    }
}

// Someone empties or shortens the file while the program writes into it
// (": > app.log", logrotate's copytruncate): the writer must not die of it,
// and its next lines go on from the file's new end. A child writes numbered
// lines in bursts the test asks for; the test cuts the file while a burst is
// being written, asks for one more burst, and then finds whole lines in
// order from the cut (or from the start: a file cut and grown again does not
// say where it was cut) up to the last line the child wrote.
TEST_F(LogTest, LinesGoOnFromTheNewEndOfAFileSomeoneShortened) {
    // A child that died must fail the test, not end it by SIGPIPE.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    struct Restore {
        struct sigaction& saved;
        ~Restore() { ::sigaction(SIGPIPE, &saved, nullptr); }
    } restore{saved};
    const std::string filler(150, 's');
    struct Case {
        const char* name;
        int cuts;
        off_t to;  // the length the file is cut to
    };
    const Case cases[] = {{"emptied", 100, 0}, {"shortened_inside_a_line", 20, 3001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogDir d;
        debug_level_set(3);
        int go[2], done[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            ::close(done[0]);
            // The log is the child's own: its lines go through the writer
            // thread, which may be writing when the file is cut.
            log_state_reset();
            debug_level_set(3);
            // Writes the lines it is asked for, reports the last one once it
            // is written out; 0 ends it.
            int next = 0, burst = 0;
            while (::read(go[0], &burst, sizeof burst) == sizeof burst && burst > 0) {
                for (int i = 0; i < burst; ++i)
                    log_message(1, "packet %07d %s", next++, filler.c_str());
                log_flush();
                const int last = next - 1;
                if (::write(done[1], &last, sizeof last) != sizeof last) ::_exit(4);
            }
            ::_exit(burst == 0 ? 0 : 3);
        }
        ::close(go[0]);
        ::close(done[1]);
        auto record = [&](int i) {
            char head[32];
            std::snprintf(head, sizeof head, " packet %07d ", i);
            return std::string(kTime) + head + filler + " tid:" + std::to_string(child) + "\n ";
        };
        // Whole records with rising numbers from `at` to the end, the last one `last`.
        auto inOrderFrom = [&](const std::string& text, size_t at, int last) {
            const std::string head = std::string(kTime) + " packet ";
            int prev = -1;
            while (at < text.size()) {
                if (text.compare(at, head.size(), head) != 0) return false;
                const int n = std::atoi(text.c_str() + at + head.size());
                if (n <= prev || text.compare(at, record(n).size(), record(n)) != 0) return false;
                at += record(n).size();
                prev = n;
            }
            return prev == last;
        };
        // A burst of lines; the number of the last one, -1 when the child died.
        auto burst = [&](int lines) {
            int last = -1;
            pollfd p{done[0], POLLIN, 0};
            if (::write(go[1], &lines, sizeof lines) != sizeof lines ||
                ::poll(&p, 1, static_cast<int>(support::scaled(std::chrono::seconds(30)).count())) != 1 ||
                ::read(done[0], &last, sizeof last) != sizeof last)
                return -1;
            return last;
        };
        ASSERT_GE(burst(500), 0);
        int cut = 0;
        for (; cut < c.cuts; ++cut) {
            // The cut lands while the child writes its next burst.
            const int lines = 300;
            if (::write(go[1], &lines, sizeof lines) != sizeof lines) break;
            ASSERT_EQ(::truncate(d.logPath().c_str(), c.to), 0) << std::strerror(errno);
            int last = -1;
            pollfd p{done[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(support::scaled(std::chrono::seconds(30)).count())) != 1 ||
                ::read(done[0], &last, sizeof last) != sizeof last)
                break;
            if ((last = burst(20)) < 0) break;
            const std::string text = testing::readFile(d.logPath());
            if (!inOrderFrom(text, static_cast<size_t>(c.to), last) && !inOrderFrom(text, 0, last)) {
                ADD_FAILURE() << "after cut " << cut << " the file holds:\n" << text.substr(0, 600);
                break;
            }
        }
        EXPECT_EQ(cut, c.cuts);
        const int end = 0;
        EXPECT_EQ(::write(go[1], &end, sizeof end), static_cast<ssize_t>(sizeof end));
        ::close(go[1]);
        ::close(done[0]);
        // It ends on its own, with status 0: not killed by the cuts.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + support::scaled(std::chrono::seconds(30));
        pid_t w = 0;
        while ((w = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (w != child) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                                    : "status " + std::to_string(status));
    }
}

// The log's SIGBUS handler takes only the faults of its own copies: a fault
// anywhere else still reaches the crash recorder installed before it, which
// writes its record and lets the signal end the process. The log file is
// emptied once first, so the log's own fault has happened and been survived.
TEST_F(LogTest, AFaultOutsideTheLogStillReachesTheCrashRecorder) {
    const std::string dumps = dir_.dir() + "/dumps";
    const std::string scratch = dir_.dir() + "/scratch";
    EXPECT_EXIT(
        {
            qor::platform::crash::SignalCrashHandler crash;
            if (!crash.install(dumps).handlerInstalled) std::_Exit(2);
            log_message(LOG_PLAIN_LINE, "before");
            if (::truncate(dir_.logPath().c_str(), 0) != 0) std::_Exit(3);
            log_message(LOG_PLAIN_LINE, "after");
            // A page of a file cut under its map: the fault is not the log's.
            const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::_Exit(4);
            auto* page = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(5);
            log_message(LOG_PLAIN_LINE, "foreign %p", static_cast<void*>(page));
            *reinterpret_cast<volatile char*>(page) = 1;
            std::_Exit(6);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    const std::string text = dir_.read();
    const size_t at = text.find("foreign ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, at), "after\n");
    const std::string address = text.substr(at + 8, text.find('\n', at) - at - 8);
    std::vector<std::string> records;
    for (const auto& e : std::filesystem::directory_iterator(dumps))
        records.push_back(testing::readFile(e.path().string()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("signal 7 SIGBUS code 2 address " + address + "\n"), std::string::npos)
        << records[0];
}

TEST_F(LogTest, StartingTheFileAgainLeavesAnOlderWriterAlive) {
    // A second copy of the program starts "app.log" afresh while the first
    // still writes into it: the first goes on in its own file, and the name
    // then holds only the second writer's lines.
    LogFile first;
    LogFile second;
    ASSERT_TRUE(first.open(dir_.logPath()));
    ASSERT_EQ(first.write("first 1\n", 8), 8u);
    ASSERT_TRUE(second.open(dir_.logPath()));
    ASSERT_EQ(second.write("second\n", 7), 7u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(first.write("first again\n", 12), 12u);
    second.close();
    EXPECT_EQ(testing::readFile(dir_.logPath()), "second\n");
}

TEST_F(LogTest, FileStreamWritesBetweenLines) {
    log_message(LOG_PLAIN_LINE, "before");
    FILE* fp = log_file_get();
    ASSERT_NE(fp, nullptr);
    std::fprintf(fp, "usage %d\n", 42);
    log_message(LOG_PLAIN_LINE, "after");
    EXPECT_EQ(dir_.read(), "before\nusage 42\nafter\n");
}

TEST_F(LogTest, SystemErrorSuffix) {
    debug_level_set(3);
    kernel::setLastError(10054);
    log_message(LOG_WITH_SYSERR | LOG_PLAIN_LINE, "recv");
    kernel::setLastError(0);
    log_message(LOG_WITH_SYSERR | LOG_PLAIN_LINE, "no code");
    EXPECT_EQ(dir_.read(), "recv: Connection reset by peer (WSAECONNRESET) (errno=10054)\nno code\n");
}

TEST_F(LogTest, OutputCallbackAndPrefix) {
    struct Seen {
        std::vector<std::string> lines;
        std::vector<unsigned> flags;
    } seen;
    log_output_callback cb{&seen, [](void* arg, unsigned flags, const char* text) {
                               auto* s = static_cast<Seen*>(arg);
                               s->lines.emplace_back(text);
                               s->flags.push_back(flags);
                           }};
    log_output_callback_set(&cb);
    log_prefix_set("pfx");
    log_message(LOG_PLAIN_LINE | 3, "hello");
    log_message(LOG_PLAIN_LINE | LOG_NO_PREFIX | LOG_NO_FILE, "bare");
    log_prefix_set(nullptr);
    log_output_callback_set(nullptr);
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], "pfx hello");
    EXPECT_EQ(seen.flags[0], LOG_PLAIN_LINE | 3);
    EXPECT_EQ(seen.lines[1], "bare");
    EXPECT_EQ(dir_.read(), "pfx hello\n");
}

TEST_F(LogTest, PlatformLinesLandInTheLog) {
    debug_level_set(3);
    log_install_platform_sink();
    qor::platform::logLine(qor::platform::LogLevel::Warning, "from below");
    qor::platform::logLine(qor::platform::LogLevel::Debug, "too chatty");
    qor::platform::setLogSink({});
    std::string text = dir_.read();
    EXPECT_NE(text.find("from below"), std::string::npos);
    EXPECT_EQ(text.find("too chatty"), std::string::npos);
}

// Every way into the log writes a text's control characters as \xNN: the
// engine's lines, the application's trace (msgInfo), the lines of the
// layers below (logLine) and the stream (which keeps its line feeds). C1
// controls too, raw (0x9b is CSI to an 8-bit terminal) or as UTF-8
// (C2 9B), and any byte that is no UTF-8; UTF-8 text stays as it is.
TEST_F(LogTest, EveryWayIntoTheLogEscapesControlCharacters) {
    debug_level_set(3);
    const std::string raw =
        "a\x1b[2Jb\tc\r\nd\x7f"
        "e\x9b"
        "f\xc2\x9b"
        "g\xff"
        "h\xc3\xa9\xe6\x9c\x88\xf0\x9f\x98\x80.";
    const std::string escaped =
        "a\\x1b[2Jb\tc\\x0d\\x0ad\\x7fe\\x9bf\\xc2\\x9bg\\xffh\xc3\xa9\xe6\x9c\x88\xf0\x9f\x98\x80.";
    auto normal = [&](const std::string& text) {
        return std::string(kTime) + " " + text + " tid:" + tid() + "\n ";
    };
    struct Way {
        const char* name;
        std::function<void()> write;
        std::string want;
    };
    const Way ways[] = {
        {"log_message", [&] { log_message(LOG_PLAIN_LINE, "%s", raw.c_str()); }, escaped + "\n"},
        {"msgInfo", [&] { msgInfo("%s", raw.c_str()); }, normal(escaped)},
        {"logLine",
         [&] {
             log_install_platform_sink();
             qor::platform::logLine(qor::platform::LogLevel::Warning, raw);
             qor::platform::setLogSink({});
         },
         normal(escaped)},
        {"stream",
         [&] {
             FILE* fp = log_file_get();
             ASSERT_NE(fp, nullptr);
             std::fprintf(fp, "%s\n", raw.c_str());
         },
         "a\\x1b[2Jb\tc\\x0d\nd\\x7fe\\x9bf\\xc2\\x9bg\\xffh\xc3\xa9\xe6\x9c\x88\xf0\x9f\x98\x80.\n"},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        LogDir d;
        debug_level_set(3);
        w.write();
        EXPECT_EQ(d.read(), w.want);
    }
}

// The longest text is cut at 1,279 bytes: never inside a character (the
// character the cut falls into goes whole) nor inside an escape.
TEST_F(LogTest, ACutTextEndsOnAWholeCharacterAndAWholeEscape) {
    std::string escapes;
    for (int i = 0; i < 319; ++i)
        escapes += "\\x1b";
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"three-byte character across the limit", std::string(1278, 'a') + "\xe6\x9c\x88",
         std::string(1278, 'a')},
        {"four-byte character across the limit", std::string(1277, 'a') + "\xf0\x9f\x98\x80",
         std::string(1277, 'a')},
        {"character ending at the limit", std::string(1276, 'a') + "\xe6\x9c\x88",
         std::string(1276, 'a') + "\xe6\x9c\x88"},
        {"escapes", std::string(400, '\x1b'), escapes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogDir d;
        log_message(LOG_PLAIN_LINE, "%s", c.text.c_str());
        EXPECT_EQ(d.read(), c.want + "\n");
    }
}

namespace {

// The calling thread's voluntary context switches so far (a wait of any
// kind is one).
long voluntarySwitches() {
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return -1;
}

}  // namespace

// A FIFO as the log whose reader stops reading: the threads that log never
// wait for it. The lines that find no room are dropped, and once the reader
// reads again every line logged is either there (whole, in order) or counted
// in the one line that says how many were dropped.
TEST_F(LogTest, AStalledReaderNeverHoldsUpTheThreadsThatLog) {
    const int reader = fifoReader(dir_.logPath());
    ASSERT_GE(reader, 0);
    debug_level_set(3);
    constexpr int kLines = 60000;  // about 7 MB: far more than the pipe and the log's buffer hold
    const std::string filler(100, 'p');
    std::atomic<bool> done{false};
    long switches = -1;
    // Waits are counted over the last quarter, by when the buffer is full
    // (its 4 MiB hold some 34,000 of these lines, with the pipe's) and every
    // call meets the stalled reader. Before, the first call starts the log's thread and the
    // calls touch the buffer's pages for the first time: there the kernel
    // may make a thread wait on a crowded machine (a new thread while another
    // process changes cgroup, a page), which says nothing of the reader.
    constexpr int kMeasuredFrom = kLines * 3 / 4;
    std::thread logger([&] {
        long before = -1;
        for (int i = 0; i < kLines; ++i) {
            if (i == kMeasuredFrom) before = voluntarySwitches();
            log_message(LOG_PLAIN_LINE | 1, "line %05d %s", i, filler.c_str());
        }
        switches = voluntarySwitches() - before;
        done = true;
    });
    const bool returned = support::eventually([&] { return done.load(); }, std::chrono::seconds(30));
    // The reader reads again.
    std::string got;
    // Why they were dropped depends on who ran first: a writer thread that
    // tried the stalled pipe says the reader did not keep up; one that got
    // no turn before the buffer filled (a crowded machine) says it was full.
    const std::regex notice(
        std::string(" ?") + kTime +
        " ([0-9]+) log line\\(s\\) dropped: the log's (reader did not keep up|buffer was full)"
        " tid:[0-9]+");
    // Every line is read or counted once the count of lines read and the
    // counts the notices give reach what was logged: a writer that lost its
    // turn between two notices has not said everything yet.
    auto accountedFor = [](const std::string& text) {
        unsigned long long n = 0;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string_view line(text.data() + at, nl - at);
            const size_t drop = line.find(" log line(s) dropped: ");
            if (drop == std::string_view::npos) {
                ++n;
                continue;
            }
            const size_t digits = line.rfind(' ', drop - 1) + 1;
            n += std::strtoull(line.data() + digits, nullptr, 10);
        }
        return n;
    };
    const bool said = support::eventually(
        [&] {
            readWhatIsThere(reader, &got);
            return got.find(" log line(s) dropped: ") != std::string::npos && got.back() == ' ' &&
                   accountedFor(got) >= static_cast<unsigned long long>(kLines);
        },
        std::chrono::seconds(30));
    logger.join();
    ASSERT_TRUE(returned) << "the logging calls did not return";
    EXPECT_EQ(switches, 0) << "a logging call waited";
    ASSERT_TRUE(said) << got.size() << " bytes read; the end:\n"
                      << got.substr(got.size() - std::min<size_t>(got.size(), 300));

    // One notice, or two where the writer had its first turn only after the
    // buffer had filled: it then said so into the pipe's room at once, and
    // the stalled reader cost the later lines.
    const testing::NumberedLines gotLines = testing::countNumberedLines(got, "line", filler, notice);
    EXPECT_GE(gotLines.notices, 1);
    EXPECT_LE(gotLines.notices, 2);
    EXPECT_GT(gotLines.dropped, 0u);
    EXPECT_EQ(gotLines.kept + gotLines.dropped, static_cast<unsigned long long>(kLines));

    // The lines after it go through as before.
    got.clear();
    log_message(LOG_PLAIN_LINE, "after");
    EXPECT_TRUE(support::eventually([&] {
        readWhatIsThere(reader, &got);
        return got == "after\n";
    })) << got;
    ::close(reader);
}

// The log's FIFO loses its reader and gets another one later: the lines
// logged while nobody read are counted, and the new reader gets that count
// first, then the lines from then on.
TEST_F(LogTest, ANewReaderOfTheFifoLearnsWhatWasMissedThenGetsTheLines) {
    debug_level_set(3);
    int reader = fifoReader(dir_.logPath());
    ASSERT_GE(reader, 0);
    log_message(LOG_PLAIN_LINE | 1, "first");
    std::string got;
    EXPECT_TRUE(support::eventually([&] {
        readWhatIsThere(reader, &got);
        return got == "first\n";
    })) << got;
    ::close(reader);

    // The first lines meet the FIFO without its reader (the write fails and
    // the log lets it go); the last one meets it at the log's next open.
    constexpr int kMissed = 7;
    for (int i = 0; i < kMissed - 1; ++i)
        log_message(LOG_PLAIN_LINE | 1, "missed %d", i);
    log_flush();
    log_message(LOG_PLAIN_LINE | 1, "missed %d", kMissed - 1);
    log_flush();

    reader = ::open(dir_.logPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    log_message(LOG_PLAIN_LINE | 1, "after");
    got.clear();
    const bool came = support::eventually([&] {
        readWhatIsThere(reader, &got);
        return got.find("after\n") != std::string::npos;
    });
    ::close(reader);
    ASSERT_TRUE(came) << got;
    const std::regex want(std::string(kTime) +
                          " ([0-9]+) log line\\(s\\) dropped: [^\n]+ tid:[0-9]+\n after\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, want)) << got;
    EXPECT_EQ(std::stoi(m[1]), kMissed);
}

// A line written to a FIFO whose reader went away raises SIGPIPE in the
// thread that writes it: the threads that write their lines themselves (a
// forked child, any thread once the log's thread ended) must live on. Each
// case runs in a child whose log is its own, with the SIGPIPE disposition
// every program starts with.
TEST_F(LogTest, NoLineWrittenToAFifoWithoutAReaderEndsTheThreadThatWritesIt) {
    struct Case {
        const char* name;
        void (*write)();  // writes a line once the reader is gone; in the child
    };
    const Case cases[] = {
        {"forked_child",
         [] {
             const pid_t grandchild = ::fork();
             if (grandchild == 0) {
                 log_message(LOG_PLAIN_LINE | 1, "from a forked child");
                 ::_exit(0);
             }
             int status = 0;
             if (grandchild < 0 || ::waitpid(grandchild, &status, 0) != grandchild) ::_exit(20);
             if (WIFSIGNALED(status)) ::_exit(100 + WTERMSIG(status));
             if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(21);
         }},
        {"after_the_log_thread_ended",
         [] {
             log_file_end_threads();
             log_message(LOG_PLAIN_LINE | 1, "after the thread ended");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogDir d;
        const int reader = fifoReader(d.logPath());
        ASSERT_GE(reader, 0);
        int talk[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, talk), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reader);
            ::close(talk[0]);
            log_state_reset();
            log_file_path_set(d.logPath().c_str());
            log_message(LOG_PLAIN_LINE | 1, "one");
            log_flush();
            char go = 0;
            if (::recv(talk[1], &go, 1, 0) != 1) ::_exit(30);  // the reader is gone
            c.write();
            ::_exit(0);
        }
        ::close(talk[1]);
        std::string got;
        EXPECT_TRUE(support::eventually([&] {
            readWhatIsThere(reader, &got);
            return got == "one\n";
        })) << got;
        ::close(reader);
        EXPECT_EQ(::send(talk[0], "g", 1, MSG_NOSIGNAL), 1);
        ::close(talk[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                : WEXITSTATUS(status) > 100
                    ? std::string("the grandchild was killed by ") + strsignal(WEXITSTATUS(status) - 100)
                    : "status " + std::to_string(WEXITSTATUS(status)));
    }
}

// The tunnel's start resets the log while its FIFO's reader has stopped
// reading: what the reset threw away is counted, and once the reader reads
// again every line logged is there (whole, in order) or counted.
TEST_F(LogTest, AResetAfterAStallCountsWhatItThrewAway) {
    const int reader = fifoReader(dir_.logPath());
    ASSERT_GE(reader, 0);
    debug_level_set(3);
    constexpr int kLines = 60000;  // about 7 MB: far more than the pipe and the log's buffer hold
    const std::string filler(100, 'z');
    for (int i = 0; i < kLines; ++i)
        log_message(LOG_PLAIN_LINE | 1, "line %05d %s", i, filler.c_str());
    log_state_reset();
    log_message(LOG_PLAIN_LINE | 1, "after the reset");
    std::string got;
    const bool came = support::eventually([&] {
        readWhatIsThere(reader, &got);
        return got.size() >= 16 && got.compare(got.size() - 16, 16, "after the reset\n") == 0;
    });
    ::close(reader);
    ASSERT_TRUE(came) << got.size() << " bytes read; the end:\n"
                      << got.substr(got.size() - std::min<size_t>(got.size(), 300));
    const std::regex notice(std::string(" ?") + kTime +
                            " ([0-9]+) log line\\(s\\) dropped: [^\n]+ tid:[0-9]+");
    const testing::NumberedLines lines =
        testing::countNumberedLines(got.substr(0, got.size() - 16), "line", filler, notice);
    EXPECT_GE(lines.notices, 1);
    EXPECT_EQ(lines.kept + lines.dropped, static_cast<unsigned long long>(kLines));
}

// The program ends the log's thread while another thread is still copying
// a line into the log's buffer (here: the page it copies from is not there
// yet, and comes only once the end is under way). The end waits for that
// line and writes it.
TEST_F(LogTest, TheEndWaitsForALineStillBeingCopiedIn) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A log of its own: this child's, so its thread can end here.
        auto* out = new LogOutput(LogOutputHooks{});
        out->setPath(dir_.logPath());
        const int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
        uffdio_api api{UFFD_API, 0, 0};
        if (uffd < 0 || ::ioctl(uffd, UFFDIO_API, &api) != 0) ::_exit(2);
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        auto* late = static_cast<char*>(
            ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        uffdio_register reg{{reinterpret_cast<uintptr_t>(late), page}, UFFDIO_REGISTER_MODE_MISSING, 0};
        if (late == MAP_FAILED || ::ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) ::_exit(2);
        out->put("before\n", 7);
        out->flush();

        static constexpr char kLate[] = "copied in late\n";
        std::thread copier([&] { out->put(late, sizeof kLate - 1); });
        pollfd p{uffd, POLLIN, 0};
        uffd_msg fault{};
        if (::poll(&p, 1, static_cast<int>(support::scaled(std::chrono::seconds(10)).count())) != 1 ||
            ::read(uffd, &fault, sizeof fault) != sizeof fault || fault.event != UFFD_EVENT_PAGEFAULT)
            ::_exit(3);
        // The copy is under way, held at the page. The thread is ended now;
        // the page comes once the end has returned, or waits for it.
        std::atomic<bool> ended{false};
        std::atomic<pid_t> ender{0};
        std::thread end([&] {
            ender = support::currentTid();
            out->endThread();
            ended = true;
        });
        const bool waiting = support::eventually([&] {
            if (ended.load()) return true;
            const auto call = ender.load() ? support::blockedIn(ender.load()) : std::nullopt;
            return call && (*call == SYS_nanosleep || *call == SYS_clock_nanosleep);
        });
        std::vector<char> bytes(page, 0);
        std::memcpy(bytes.data(), kLate, sizeof kLate - 1);
        uffdio_copy copy{reinterpret_cast<uintptr_t>(late), reinterpret_cast<uintptr_t>(bytes.data()), page,
                         0, 0};
        if (::ioctl(uffd, UFFDIO_COPY, &copy) != 0) ::_exit(4);
        copier.join();
        end.join();
        ::_exit(waiting ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testing::readFile(dir_.logPath()), "before\ncopied in late\n");
}

// A thread stopped for good while it copies a line in (here: the page it
// copies from never comes while the end runs): the end waits for it only
// so long, then counts that line and writes the ones queued behind it.
TEST_F(LogTest, TheEndCountsALineNeverCopiedInAndWritesTheOnesBehindIt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A log of its own: this child's, so its thread can end here.
        auto* out = new LogOutput(LogOutputHooks{});
        out->setPath(dir_.logPath());
        const int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
        uffdio_api api{UFFD_API, 0, 0};
        if (uffd < 0 || ::ioctl(uffd, UFFDIO_API, &api) != 0) ::_exit(2);
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        auto* never = static_cast<char*>(
            ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        uffdio_register reg{{reinterpret_cast<uintptr_t>(never), page}, UFFDIO_REGISTER_MODE_MISSING, 0};
        if (never == MAP_FAILED || ::ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) ::_exit(2);
        out->put("before\n", 7);
        out->flush();

        std::thread copier([&] { out->put(never, 16); });
        pollfd p{uffd, POLLIN, 0};
        uffd_msg fault{};
        if (::poll(&p, 1, static_cast<int>(support::scaled(std::chrono::seconds(10)).count())) != 1 ||
            ::read(uffd, &fault, sizeof fault) != sizeof fault || fault.event != UFFD_EVENT_PAGEFAULT)
            ::_exit(3);
        out->put("behind\n", 7);
        out->endThread();
        // The page comes only now: the copy ends into a buffer nobody reads.
        std::vector<char> bytes(page, 'x');
        uffdio_copy copy{reinterpret_cast<uintptr_t>(never), reinterpret_cast<uintptr_t>(bytes.data()), page,
                         0, 0};
        if (::ioctl(uffd, UFFDIO_COPY, &copy) != 0) ::_exit(4);
        copier.join();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string got = testing::readFile(dir_.logPath());
    EXPECT_TRUE(std::regex_match(got, std::regex("before\nbehind\n1 log line\\(s\\) dropped: [^\n]+\n")))
        << got;
}

// The ring at the end, with producers that reserved room and never said
// how long their record is (each stopped right after its reservation): the
// records behind them are handed on, and each stopped one (or run of them)
// is stepped over once, wherever the ring has got to.
TEST(LogRing, TheEndStepsOverRecordsWhoseLengthWasNeverSaid) {
    constexpr size_t kCap = 2 * LogRing::kMaxRecord;
    struct Case {
        const char* name;
        uint64_t from;                // where the ring has got to (bytes taken before)
        std::vector<std::string> in;  // "" : a producer that stops after reserving 20 bytes
        std::vector<std::string> out;
        int skips;
    };
    const Case cases[] = {
        {"one_stopped", 0, {"a", "", "behind 1", "behind 2"}, {"a", "behind 1", "behind 2"}, 1},
        {"two_in_a_row", 0, {"a", "", "", "behind"}, {"a", "behind"}, 1},
        {"two_apart", 0, {"", "b", "", "c"}, {"b", "c"}, 2},
        {"nothing_behind", 0, {"a", ""}, {"a"}, 1},
        {"round_the_end", kCap - 16, {"a", "", "behind 1", "behind 2"}, {"a", "behind 1", "behind 2"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRing ring(kCap);
        ASSERT_TRUE(ring.valid());
        auto take = [&ring](std::vector<std::string>* got) {
            LogRing::Taker each = [got](unsigned, const char* p1, size_t n1, const char* p2, size_t n2) {
                got->push_back(std::string(p1, n1) + std::string(p2, n2));
                return 1;
            };
            ring.drain(ring.reserved(), each);
        };
        // Records of a length that puts the ring where the case wants it
        // (a record takes its length plus 4, rounded up to 8).
        std::vector<std::string> before;
        for (uint64_t left = c.from; left > 0;) {
            const size_t bytes = static_cast<size_t>(std::min<uint64_t>(left, LogRing::kMaxRecord));
            ASSERT_EQ(ring.push(std::string(bytes - 4, 'f').data(), bytes - 4, nullptr),
                      LogRing::Push::queued);
            take(&before);
            left -= bytes;
        }
        ASSERT_EQ(ring.taken(), c.from);
        for (const auto& r : c.in) {
            if (r.empty()) {
                uint64_t at = 0;
                ASSERT_EQ(ring.reserve(20, &at, nullptr), LogRing::Push::queued);
            } else {
                ASSERT_EQ(ring.push(r.data(), r.size(), nullptr), LogRing::Push::queued);
            }
        }
        ring.close();
        std::vector<std::string> got;
        int skips = 0;
        for (int round = 0; round < 16; ++round) {
            take(&got);
            if (!ring.skipUnfinished()) break;
            ++skips;
        }
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(skips, c.skips);
        EXPECT_EQ(ring.taken(), ring.reserved());
    }
}

// Someone removes "app.log" while the program runs: the next lines go into
// a new file under the name, not into the removed one, whichever thread
// writes them.
TEST_F(LogTest, ARemovedFileIsMadeAgain) {
    struct Case {
        const char* name;
        bool ownThread;  // the lines are written by the log's thread, else by their own
    };
    for (const Case c : {Case{"by_the_log_thread", true}, Case{"by_their_own_threads", false}}) {
        SCOPED_TRACE(c.name);
        LogDir d;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            log_state_reset();
            log_file_path_set(d.logPath().c_str());
            if (!c.ownThread) log_file_end_threads();
            log_message(LOG_PLAIN_LINE, "before");
            log_flush();
            if (::unlink(d.logPath().c_str()) != 0) ::_exit(2);
            log_message(LOG_PLAIN_LINE, "after");
            log_flush();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(testing::readFile(d.logPath()), "after\n");
    }
}

TEST_F(LogTest, ErrorTexts) {
    gc_scope gc;
    EXPECT_STREQ(win32_error_text(10035, gc.get()), "Operation would block (WSAEWOULDBLOCK)");
    EXPECT_STREQ(win32_error_text(2, gc.get()), "The system cannot find the file specified.  ");
    EXPECT_STREQ(win32_error_text(0xDEAD, gc.get()), "[Unknown Win32 Error]");
    EXPECT_TRUE(syscall_error_ignored(10035));
    EXPECT_TRUE(syscall_error_ignored(10022));
    EXPECT_FALSE(syscall_error_ignored(10054));
}

TEST_F(LogTest, SyscallResultReport) {
    debug_level_set(15);
    syscall_check_levels_set();
    EXPECT_EQ(syscall_check_info_level(), 0x1000021u);
    EXPECT_EQ(syscall_check_verbose_level(), 0x46000089u);

    kernel::setLastError(10035);
    syscall_result_report(-1, "WSARecv", nullptr);
    std::string text = dir_.read();
    EXPECT_NE(text.find("  WSARecv returned -1"), std::string::npos);
    EXPECT_EQ(text.find("(code="), std::string::npos);

    kernel::setLastError(10054);
    syscall_result_report(-1, "WSASend", nullptr);
    text = dir_.read();
    EXPECT_NE(text.find("WSASend : Connection reset by peer (WSAECONNRESET) (code=10054)"),
              std::string::npos);

    engine_hooks_update([](engine_hooks& h) {
        h.tap_driver_info = [](const void*, gc_arena*) -> const char* { return "drv 9.9"; };
    });
    int fakeDevice = 0;
    kernel::setLastError(31);
    syscall_result_report(-1, "TAP read", &fakeDevice);
    engine_hooks_update([](engine_hooks& h) { h.tap_driver_info = nullptr; });
    text = dir_.read();
    EXPECT_NE(text.find("TAP read  [drv 9.9]: General failure (ERROR_GEN_FAILURE) (code=31)"),
              std::string::npos);
}

TEST_F(LogTest, TimeAndFlagTexts) {
    gc_scope gc;
    EXPECT_STREQ(log_time_text(1700000000, 250, true, gc.get()), "Tue Nov 14 22:13:20 2023 us=250");
    EXPECT_STREQ(log_time_text(1700000000, 250, false, gc.get()), kTime);
    EXPECT_STREQ(log_time_text(1700000000, 0, true, gc.get()), kTime);
    time_value tv{12, 34};
    EXPECT_STREQ(timeval_text(&tv, gc.get()), "[12/34]");
    struct {
        unsigned flags;
        const char* want;
    } cases[] = {{1, "I"}, {3, ""}, {LOG_FATAL, "F"}, {LOG_ERROR | LOG_WARNING | LOG_DEBUG | 1, "NWD"}};
    for (auto c : cases)
        EXPECT_STREQ(log_flags_text(c.flags, gc.get()), c.want) << c.flags;
}

int64_t g_now = 1000;
int64_t limiterNow() {
    return g_now;
}

TEST_F(LogTest, FrequencyLimiter) {
    engine_hooks_update([](engine_hooks& h) { h.limiter_clock = limiterNow; });
    frequency_limit* f = frequency_limit_new(2, 10);
    EXPECT_TRUE(frequency_limit_event_allowed(f));
    EXPECT_TRUE(frequency_limit_event_allowed(f));
    EXPECT_FALSE(frequency_limit_event_allowed(f));
    g_now += 10;  // a new period
    EXPECT_TRUE(frequency_limit_event_allowed(f));
    frequency_limit_free(f);
    frequency_limit* open = frequency_limit_new(0, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(frequency_limit_event_allowed(open));
    frequency_limit_free(open);
    engine_hooks_update([](engine_hooks& h) { h.limiter_clock = nullptr; });
}

TEST_F(LogTest, LinesOfSeveralThreadsDoNotInterleave) {
    debug_level_set(3);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                log_message(LOG_PLAIN_LINE | 1, "thread%d-%03d-end", t, i);
        });
    for (auto& th : threads)
        th.join();
    std::string text = dir_.read();
    size_t lines = 0, start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(start, nl - start);
        EXPECT_EQ(line.rfind("thread", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 4), "-end") << line;
        ++lines;
        start = nl + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogTest, FatalStopEndsTheProcessWithStatusOne) {
    EXPECT_FATAL_LOGGED(TUN_MSG(LOG_FATAL, "boom"), "boom");
    EXPECT_FATAL_LOGGED(assertion_failed_break("buffer", 12, "x > 0"),
                        "Assertion failed at buffer:12 (x > 0)");
    EXPECT_EXIT(fatal_out_of_memory(), ::testing::ExitedWithCode(1), "Tunnel: Out of Memory");
}

TEST_F(LogTest, AssertionTextIsLoggedBeforeTheStop) {
    // Run in a child; the parent reads the file the child wrote.
    EXPECT_EXIT(
        {
            log_message(LOG_PLAIN_LINE, "start");
            TUN_ASSERT_AT("route", 77, 1 == 2);
        },
        ::testing::ExitedWithCode(1), "");
    std::string text = dir_.read();
    EXPECT_NE(text.find("Assertion failed at route:77 (1 == 2)"), std::string::npos) << text;
}

}  // namespace
}  // namespace tunproxy
