/*
 * Tests the blocking queue, the wait object, the 64-bit counter and the recursive mutex with real
 * threads. Blocking is shown by giving another thread a short time in which it must not finish,
 * then releasing it and allowing a generous time in which it must. The mutex is probed from a
 * second thread, because the owning thread could simply take it again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/blocking_queue.h"
#include "transport/base/primitives.h"
#include "testing/support/timing.h"

namespace qor {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "soon" on another thread.
const auto kSoon = qor::testing::support::scaled(10s);

TEST(BlockingQueue, PopBlocksUntilPushAndKeepsOrder) {
    BlockingQueue<std::string> q;
    // The limit a queue has when none is given to the constructor.
    EXPECT_EQ(q.limit(), 10000000u);
    auto popped = std::async(std::launch::async, [&] {
        std::string out;
        bool ok = q.pop(out);
        return std::make_pair(ok, out);
    });
    // The consumer must still be waiting: nothing was pushed.
    EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(q.push("first"));
    ASSERT_EQ(popped.wait_for(kSoon), std::future_status::ready);
    EXPECT_EQ(popped.get(), std::make_pair(true, std::string("first")));

    // After the first element a pop must block again, not return at once.
    auto second = std::async(std::launch::async, [&] {
        std::string out = "untouched";
        bool ok = q.pop(out);
        return std::make_pair(ok, out);
    });
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    q.push("a");
    ASSERT_EQ(second.wait_for(kSoon), std::future_status::ready);
    EXPECT_EQ(second.get().second, "a");

    for (const char* s : {"1", "2", "3"})
        q.push(s);
    std::string out;
    for (const char* s : {"1", "2", "3"}) {
        ASSERT_TRUE(q.tryPop(out));
        EXPECT_EQ(out, s);
    }
    // A failed tryPop or popFor must not touch the output, which the marker value shows.
    out = "left";
    EXPECT_FALSE(q.tryPop(out));
    EXPECT_EQ(out, "left");
    EXPECT_FALSE(q.popFor(out, 20ms));
    EXPECT_EQ(out, "left");
}

TEST(BlockingQueue, LimitAndClose) {
    BlockingQueue<int> q(3);
    EXPECT_EQ(q.limit(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(q.push(i));
    // A full queue does not block the producer: push returns false and the element is lost.
    EXPECT_FALSE(q.push(99));  // dropped at the limit
    EXPECT_EQ(q.size(), 3u);
    int v = -1;
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(q.push(3));  // room again after one pop

    // close wakes a blocked consumer and refuses new elements; queued ones are
    // still delivered first.
    BlockingQueue<int> empty;
    auto waiter = std::async(std::launch::async, [&] {
        int out = 7;
        bool ok = empty.pop(out);
        return std::make_pair(ok, out);
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    empty.close();
    ASSERT_EQ(waiter.wait_for(kSoon), std::future_status::ready);
    // False with the marker 7 still in place: the pop ended because of the close, not because of
    // an element.
    EXPECT_EQ(waiter.get(), std::make_pair(false, 7));

    q.close();
    EXPECT_TRUE(q.closed());
    EXPECT_FALSE(q.push(4));
    std::vector<int> rest;
    // On a closed queue pop returns false once the queue is empty, which ends this loop. Left are
    // 1 and 2 from the first fill and the 3 pushed after the pop; 99 and 4 never got in.
    while (q.pop(v))
        rest.push_back(v);
    EXPECT_EQ(rest, (std::vector<int>{1, 2, 3}));
}

TEST(BlockingQueue, ManyProducersOneConsumerLoseNothing) {
    BlockingQueue<int> q;
    constexpr int kPerProducer = 5000;
    std::vector<std::thread> producers;
    // Producer p pushes p * 5000 to p * 5000 + 4999, so the ranges do not overlap and 20000
    // distinct values prove that nothing was lost or delivered twice.
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                q.push(p * kPerProducer + i);
        });
    std::set<int> seen;
    int v;
    for (int i = 0; i < 4 * kPerProducer; ++i) {
        // Popping starts while the producers are still running, and the timed form turns a lost
        // element into a failure instead of a hang.
        ASSERT_TRUE(q.popFor(v, kSoon));
        seen.insert(v);
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(seen.size(), 4u * kPerProducer);
}

TEST(WaitObject, TimedWaitAndSet) {
    auto w = WaitObject::create();
    // A wait of 0 ms only asks for the state and does not block.
    EXPECT_EQ(w->wait(0), WaitObject::kTimedOut);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w->wait(50), 258u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // A set from another thread ends a long wait with 0.
    std::thread setter([w] {
        std::this_thread::sleep_for(20ms);
        w->set();
    });
    EXPECT_EQ(w->wait(static_cast<uint32_t>(kSoon.count())), 0u);
    setter.join();

    // Once set, every later wait returns at once, 0 ms included.
    EXPECT_TRUE(w->isSet());
    EXPECT_EQ(w->wait(0), 0u);
    EXPECT_EQ(w->wait(0xFFFFFFFF), 0u);
}

TEST(AtomicCounter64, ConcurrentIncrementsAreDistinct) {
    AtomicCounter64 c(0);
    std::vector<uint64_t> a, b;
    std::thread t1([&] {
        for (int i = 0; i < 1000; ++i)
            a.push_back(c.increment());
    });
    std::thread t2([&] {
        for (int i = 0; i < 1000; ++i)
            b.push_back(c.increment());
    });
    t1.join();
    t2.join();
    std::set<uint64_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // increment returns the new value. 2000 distinct results with 1 as the smallest and 2000 as
    // the largest can only be the full range, so no two threads got the same number.
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 2000u);

    // 4294967295 is the largest 32-bit value; a counter of that width would go to 0 here.
    AtomicCounter64 wide(4294967295ull);
    EXPECT_EQ(wide.increment(), 4294967296ull);
}

TEST(Mutex, IsRecursiveAndExclusive) {
    Mutex m;
    {
        ScopedMutexLock outer(m);
        ScopedMutexLock inner(&m);  // the same thread may take it again
        // tryLock has to run on another thread, since on this one it would succeed.
        auto other = std::async(std::launch::async, [&] { return m.tryLock(); });
        EXPECT_FALSE(other.get());
    }
    // Both guards are gone, so both levels are released. The thread that takes the lock must also
    // release it, as ownership belongs to the thread.
    auto other = std::async(std::launch::async, [&] {
        bool ok = m.tryLock();
        if (ok) m.unlock();
        return ok;
    });
    EXPECT_TRUE(other.get());

    // Released when an exception leaves the scope.
    try {
        ScopedMutexLock l(m);
        throw 1;
    } catch (int) {}
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    bool ok = m.tryLock();
                    if (ok) m.unlock();
                    return ok;
                }).get());
}

}  // namespace
}  // namespace qor
