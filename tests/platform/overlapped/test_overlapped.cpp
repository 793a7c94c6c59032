// Overlapped operations over a real non-blocking socket pair (packet
// boundaries kept, like a TUN descriptor).
#include "platform/overlapped/overlapped.h"
#include "testing/support/timing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

namespace ov = qor::platform::overlapped;
using namespace std::chrono_literals;

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair() {
        close(a);
        close(b);
    }
};

// Counts completions and lets a test wait for one, bounded.
struct Completions {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::function<void()> hook() {
        return [this] {
            std::lock_guard l(m);
            ++count;
            cv.notify_all();
        };
    }
    bool waitFor(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, qor::testing::support::scaled(10s), [&] { return count >= n; });
    }
};

// Polls result() until it is no longer pending, bounded.
ov::Outcome settle(ov::Operation& op) {
    auto end = std::chrono::steady_clock::now() + qor::testing::support::scaled(10s);
    ov::Outcome o = op.result();
    while (o.kind == ov::Outcome::Pending && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
        o = op.result();
    }
    return o;
}

TEST(Overlapped, ReadCompletesAtOnceWhenDataWaits) {
    Pair p;
    ASSERT_EQ(write(p.b, "hello", 5), 5);
    ov::Operation op;
    char buf[64];
    auto o = op.startRead(p.a, buf, sizeof buf);
    EXPECT_EQ(o.kind, ov::Outcome::Done);
    EXPECT_EQ(o.bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_FALSE(op.pending());
    // Nothing in flight: asking again is an error, not a stale success.
    auto r = op.result();
    EXPECT_EQ(r.kind, ov::Outcome::Error);
    EXPECT_EQ(r.error, EINVAL);
}

// The reader of a burst tries the next read at once and waits for the
// descriptor itself when it is empty: such a try must leave nothing behind
// for the poller, or a later read would be refused or finish twice.
TEST(Overlapped, TryReadNeverLeavesAReadPending) {
    Pair p;
    Completions done;
    ov::Operation op;
    op.setOnComplete(done.hook());
    char buf[64] = {};
    auto o = op.tryRead(p.a, buf, sizeof buf);
    EXPECT_EQ(o.kind, ov::Outcome::Error);
    EXPECT_EQ(o.error, EAGAIN);
    EXPECT_FALSE(op.pending());
    EXPECT_EQ(op.result().error, EINVAL);  // nothing in flight

    ASSERT_EQ(write(p.b, "one", 3), 3);
    ASSERT_EQ(write(p.b, "two", 3), 3);
    for (const char* want : {"one", "two"}) {
        o = op.tryRead(p.a, buf, sizeof buf);
        ASSERT_EQ(o.kind, ov::Outcome::Done);
        EXPECT_EQ(std::string(buf, o.bytes), want);
    }
    EXPECT_EQ(op.tryRead(p.a, buf, sizeof buf).error, EAGAIN);
    // The same operation then waits the usual way, and only that read ends.
    ASSERT_EQ(op.startRead(p.a, buf, sizeof buf).kind, ov::Outcome::Pending);
    ASSERT_EQ(write(p.b, "three", 5), 5);
    ASSERT_TRUE(done.waitFor(1));
    o = op.result();
    ASSERT_EQ(o.kind, ov::Outcome::Done);
    EXPECT_EQ(std::string(buf, o.bytes), "three");
    EXPECT_EQ(done.count, 1);
}

TEST(Overlapped, PendingReadFinishesOnThePollerAndIsCollectedOnce) {
    Pair p;
    Completions done;
    ov::Operation op;
    op.setOnComplete(done.hook());
    char buf[64] = {};
    ASSERT_EQ(op.startRead(p.a, buf, sizeof buf).kind, ov::Outcome::Pending);
    EXPECT_TRUE(op.pending());
    EXPECT_EQ(op.result().kind, ov::Outcome::Pending);
    // A second I/O while one is pending is refused, not queued over it.
    char other[8];
    EXPECT_EQ(op.startRead(p.a, other, sizeof other).error, EBUSY);

    ASSERT_EQ(write(p.b, "abc", 3), 3);
    ASSERT_TRUE(done.waitFor(1));
    auto o = op.result();
    EXPECT_EQ(o.kind, ov::Outcome::Done);
    EXPECT_EQ(o.bytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(op.result().kind, ov::Outcome::Error);

    // The operation is reusable afterwards.
    ASSERT_EQ(write(p.b, "xy", 2), 2);
    EXPECT_EQ(op.startRead(p.a, buf, sizeof buf).bytes, 2u);
}

TEST(Overlapped, CancelledReadLeavesBufferAndDataAlone) {
    Pair p, markerPair;
    Completions done, markerDone;
    ov::Poller poller;
    ov::Operation op(&poller), marker(&poller);
    op.setOnComplete(done.hook());
    marker.setOnComplete(markerDone.hook());
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    ASSERT_EQ(op.startRead(p.a, buf, sizeof buf).kind, ov::Outcome::Pending);
    EXPECT_TRUE(op.cancel());
    EXPECT_FALSE(op.cancel());
    ASSERT_EQ(write(p.b, "late", 4), 4);
    // A read on the same poller that completes after the late packet came
    // shows the poller has been round since: had it still watched the
    // cancelled read, it would have taken the packet by now.
    char mbuf[8];
    ASSERT_EQ(marker.startRead(markerPair.a, mbuf, sizeof mbuf).kind, ov::Outcome::Pending);
    ASSERT_EQ(write(markerPair.b, "m", 1), 1);
    ASSERT_TRUE(markerDone.waitFor(1));
    EXPECT_EQ(marker.result().kind, ov::Outcome::Done);
    EXPECT_EQ(op.result().kind, ov::Outcome::Aborted);
    EXPECT_EQ(buf[0], 'z');
    // The packet is still in the socket for whoever reads next.
    char again[16];
    EXPECT_EQ(read(p.a, again, sizeof again), 4);
    EXPECT_EQ(done.count, 0);
}

TEST(Overlapped, WriteWaitsForRoomAndThenGoesOut) {
    Pair p;
    int small = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> packet(1000, 'w');
    ov::Operation op;
    ov::Outcome o;
    int sent = 0;
    // Fill the pair until a write has to wait (bounded).
    for (int i = 0; i < 100000; ++i) {
        o = op.startWrite(p.a, packet.data(), static_cast<uint32_t>(packet.size()));
        if (o.kind != ov::Outcome::Done) break;
        ++sent;
    }
    ASSERT_EQ(o.kind, ov::Outcome::Pending);
    char sink[2000];
    for (int i = 0; i <= sent; ++i) {
        if (read(p.b, sink, sizeof sink) < 0) break;
    }
    auto r = settle(op);
    EXPECT_EQ(r.kind, ov::Outcome::Done);
    EXPECT_EQ(r.bytes, 1000u);
}

TEST(Overlapped, ErrorsAreReportedWithTheirErrno) {
    ov::Operation op;
    char buf[4];
    auto o = op.startRead(-1, buf, sizeof buf);
    EXPECT_EQ(o.kind, ov::Outcome::Error);
    EXPECT_EQ(o.error, EBADF);

    Pair p;
    close(p.b);
    p.b = -1;
    o = op.startWrite(p.a, "x", 1);
    EXPECT_EQ(o.kind, ov::Outcome::Error);
    EXPECT_EQ(o.error, EPIPE);
}

TEST(Overlapped, OneOperationWritesEachDescriptorAsWhatItIs) {
    // A pipe (no socket) and a socket whose peer has gone, in turns on one
    // operation: the pipe gets its bytes, the socket fails with EPIPE and
    // raises no SIGPIPE (which would end this test process).
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    Pair gone;
    close(gone.b);
    gone.b = -1;
    ov::Operation op;
    const struct {
        int fd;
        const char* bytes;
        ov::Outcome::Kind kind;
        int error;
    } steps[] = {{pipeFds[1], "ab", ov::Outcome::Done, 0},
                 {gone.a, "cd", ov::Outcome::Error, EPIPE},
                 {pipeFds[1], "ef", ov::Outcome::Done, 0}};
    for (const auto& s : steps) {
        ov::Outcome o = op.startWrite(s.fd, s.bytes, 2);
        EXPECT_EQ(o.kind, s.kind) << s.bytes;
        EXPECT_EQ(o.error, s.error) << s.bytes;
    }
    char got[8] = {};
    EXPECT_EQ(read(pipeFds[0], got, sizeof got), 4);
    EXPECT_STREQ(got, "abef");
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// A read still pending when its own poller stops is aborted: it reads
// Aborted, and its buffer and completion are left alone though data comes
// for it; the destructor stops again without hanging.
TEST(Overlapped, OwnPollerAbortsWhatIsPendingWhenItStops) {
    Pair p;
    auto poller = std::make_unique<ov::Poller>();
    {
        ov::Operation op(poller.get());
        int completions = 0;
        op.setOnComplete([&] { ++completions; });
        char buf[8] = {};
        ASSERT_EQ(op.startRead(p.a, buf, sizeof buf).kind, ov::Outcome::Pending);
        poller->stop();
        ASSERT_EQ(write(p.b, "late", 4), 4);
        EXPECT_FALSE(op.pending());
        const ov::Outcome o = op.result();
        EXPECT_EQ(o.kind, ov::Outcome::Aborted);
        EXPECT_EQ(o.bytes, 0u);
        EXPECT_FALSE(op.cancel());
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
        EXPECT_EQ(completions, 0);
    }
    poller.reset();
}

// Threads of this process with this name.
int threadsNamed(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string got;
        std::getline(comm, got);
        n += got == name;
    }
    return n;
}

// A program ends its poller before main returns: stop() joins the thread
// there and then, the read pending on it is aborted, and I/O asked for
// afterwards is aborted at once instead of waiting for a thread that is gone.
TEST(Overlapped, StopJoinsThePollerThreadAndAbortsPendingAndLaterIo) {
    Pair p;
    const int before = threadsNamed("qor-poller");
    ov::Poller poller;
    ASSERT_EQ(threadsNamed("qor-poller"), before + 1);
    ov::Operation op(&poller);
    char buf[8];
    ASSERT_EQ(op.startRead(p.a, buf, sizeof buf).kind, ov::Outcome::Pending);

    poller.stop();
    EXPECT_EQ(threadsNamed("qor-poller"), before);
    EXPECT_EQ(op.result().kind, ov::Outcome::Aborted);
    ASSERT_EQ(write(p.b, "late", 4), 4);
    EXPECT_EQ(op.startRead(p.a, buf, sizeof buf).kind, ov::Outcome::Aborted);
    poller.stop();  // once is enough; the destructor stops again
}

// Queue, cancel and free the buffer a thousand times while packets keep
// arriving: under ASan any late write into a freed buffer shows.
TEST(Overlapped, QueueCancelFreeStressWithTraffic) {
    Pair p;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        char pkt[200];
        std::memset(pkt, 'p', sizeof pkt);
        // A hang bound only: stop ends the loop.
        auto end = std::chrono::steady_clock::now() + qor::testing::support::scaled(20s);
        while (!stop && std::chrono::steady_clock::now() < end) {
            if (write(p.b, pkt, sizeof pkt) < 0) std::this_thread::sleep_for(50us);
        }
    });
    ov::Operation op;
    Completions done;
    op.setOnComplete(done.hook());
    int completed = 0, aborted = 0;
    for (int i = 0; i < 1000; ++i) {
        auto buf = std::make_unique<char[]>(256);
        auto o = op.startRead(p.a, buf.get(), 256);
        if (o.kind == ov::Outcome::Done) {
            ++completed;
            continue;
        }
        ASSERT_EQ(o.kind, ov::Outcome::Pending);
        if (op.cancel()) {
            EXPECT_EQ(op.result().kind, ov::Outcome::Aborted);
            ++aborted;
        } else {
            EXPECT_EQ(op.result().kind, ov::Outcome::Done);
            ++completed;
        }
        // buf is freed here, right after cancel returned.
    }
    stop = true;
    writer.join();
    EXPECT_EQ(completed + aborted, 1000);
}

}  // namespace
