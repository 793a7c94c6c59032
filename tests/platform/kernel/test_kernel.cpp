#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/kernel/calllog.h"
#include "platform/kernel/kernel.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"

namespace qor::platform::kernel {
namespace {

namespace support = qor::testing::support;

TEST(Event, ManualResetStaysSetUntilReset) {
    Event e;
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(e.wait(0));
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0));  // manual reset: still set
    e.reset();
    EXPECT_FALSE(e.wait(10));
    Event pre(true);
    EXPECT_TRUE(pre.wait(0));
}

// The waiter is known to sleep in its wait before the event is set, so only
// the set's wake-up can end the wait before the waiter's own limit, which
// lies far beyond the bound the wake-up is given.
constexpr auto kWaiterLimit = std::chrono::seconds(30);

TEST(Event, WakesAWaitingThread) {
    Event e;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false}, woke{false};
    std::thread t([&] {
        tid = support::currentTid();
        woke = e.wait(static_cast<uint32_t>(support::scaled(kWaiterLimit).count()));
        returned = true;
    });
    ASSERT_TRUE(support::eventually([&] { return tid.load() != 0; }));
    ASSERT_TRUE(support::eventually([&] { return support::waitsOnCondition(tid); }))
        << "the waiter never waited";
    e.set();
    EXPECT_TRUE(support::eventually([&] { return returned.load(); })) << "the set did not wake the waiter";
    t.join();
    EXPECT_TRUE(woke.load());
}

TEST(Thread, JoinWithDeadline) {
    Event release;
    std::atomic<pid_t> tid{0};
    Thread t([&] {
        tid = support::currentTid();
        release.wait(static_cast<uint32_t>(support::scaled(kWaiterLimit).count()));
    });
    EXPECT_FALSE(t.join(20));  // still blocked
    EXPECT_FALSE(t.finished());
    ASSERT_TRUE(support::eventually([&] { return tid.load() != 0; }));
    ASSERT_TRUE(support::eventually([&] { return support::waitsOnCondition(tid); }))
        << "the body never waited";
    release.set();
    // Far below the body's own limit: only the set ends its wait in time.
    EXPECT_TRUE(t.join(static_cast<uint32_t>(support::scaled(std::chrono::seconds(10)).count())));
    EXPECT_TRUE(t.finished());
    EXPECT_TRUE(t.join(0));
}

TEST(LastError, IsPerThread) {
    setLastError(5);
    uint32_t other = 99;
    std::thread t([&] {
        other = lastError();
        setLastError(7);
    });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(lastError(), 5u);
    setLastError(0);
}

TEST(Errors, ErrnoMappingAndTexts) {
    struct {
        int e;
        uint32_t code;
    } cases[] = {{0, err::Success},
                 {EBUSY, err::Busy},
                 {EPERM, err::AccessDenied},
                 {EACCES, err::AccessDenied},
                 {ENOENT, err::FileNotFound},
                 {EINVAL, err::InvalidParameter},
                 {ECANCELED, err::OperationAborted},
                 {EXDEV, err::GenFailure},
                 {EBADFD, err::FileNotFound}};  // a TUN descriptor whose interface was deleted
    for (auto c : cases)
        EXPECT_EQ(errorFromErrno(c.e), c.code) << c.e;
    EXPECT_EQ(systemErrorText(err::FileNotFound), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(systemErrorText(err::AccessDenied), "Access is denied.\r\n");
    EXPECT_FALSE(systemErrorText(0xDEAD).has_value());
}

TEST(Clock, TickIsMonotonicAndThreadIdIsTheKernels) {
    uint64_t a = tickCount64();
    sleepMs(5);
    uint64_t b = tickCount64();
    EXPECT_GE(b, a + 5);
    // The 32-bit tick is the low half of the 64-bit one: read between two
    // 64-bit readings it lies between their low halves (wrap included).
    for (int i = 0; i < 1000; ++i) {
        const uint64_t before = tickCount64();
        const uint32_t tick = tickCount();
        const uint64_t after = tickCount64();
        ASSERT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before)), after - before) << i;
    }
    int main = currentThreadId();
    int other = 0;
    std::thread t([&] { other = currentThreadId(); });
    t.join();
    EXPECT_GT(main, 0);
    EXPECT_NE(main, other);
    EXPECT_GT(wallSeconds(), 1600000000);
}

TEST(Clock, ThreadIdIsTheProcessIdOnTheMainThreadAlsoInAForkedChild) {
    // The main thread's kernel id is the process id; a forked child's one
    // thread has the child's id, not the one its parent's thread had.
    ASSERT_EQ(currentThreadId(), static_cast<int>(::getpid()));
    const int parent = currentThreadId();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int id = currentThreadId();
        ::_exit(id == static_cast<int>(::getpid()) && id != parent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CallLog, RecordsOnlyWhileEnabled) {
    CallLog& log = callLog();
    log.clear();
    log.record("kernel", "ignored");
    log.setEnabled(true);
    log.record("kernel", "first");
    log.record("tun", "second");
    log.setEnabled(false);
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"kernel: first", "tun: second"}));
    EXPECT_EQ(log.entriesOf("tun"), (std::vector<std::string>{"second"}));
    log.clear();
    EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace qor::platform::kernel
