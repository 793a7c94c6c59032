// The HTTPS workers at exit: joined when they end, let go and named when
// one is stuck where no abort reaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "program/worker_threads.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace qor::program {
namespace {

using namespace std::chrono_literals;
using testing::support::eventually;
using testing::support::scaled;

TEST(WorkerThreads, ExitWaitsWithABoundAndNamesTheStuckOnes) {
    testing::support::TempDir dir;
    const std::string fifo = dir.path() + "/ca.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::atomic<bool> stuckEntered{false}, stuckEnded{false}, quickEnded{false};
    WorkerThreads workers;
    // A call held in open() of a FIFO, as curl was by a caFile naming one.
    ASSERT_TRUE(workers.start("account.GetUserStatus", [&] {
        stuckEntered = true;
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        stuckEnded = true;
    }));
    ASSERT_TRUE(workers.start("catalogue", [&] { quickEnded = true; }));
    ASSERT_TRUE(eventually([&] { return stuckEntered.load() && quickEnded.load(); }));

    // Room for the quick one's thread to finish returning; the stuck one
    // never ends.
    const auto left = workers.closeAndJoin(scaled(300ms));
    EXPECT_EQ(left, std::vector<std::string>{"account.GetUserStatus"});
    EXPECT_FALSE(workers.start("late", [] {}));

    // Release the let-go thread so the test ends with nothing running.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    ::close(w);
    EXPECT_TRUE(eventually([&] { return stuckEnded.load(); }));
}

TEST(WorkerThreads, WorkersThatEndAreAllJoined) {
    std::atomic<int> ran{0};
    WorkerThreads workers;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(workers.start("w" + std::to_string(i), [&] { ++ran; }));
    EXPECT_TRUE(workers.closeAndJoin(scaled(10s)).empty());
    EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace qor::program
