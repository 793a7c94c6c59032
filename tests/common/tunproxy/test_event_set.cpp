#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/event_set.h"
#include "platform/kernel/kernel.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "testing/support/timing.h"

namespace tunproxy {
namespace {

using qor::platform::kernel::Event;

class EventSetTest : public ::testing::Test {
protected:
    testing::LogDir dir_;
};

void* tag(long v) {
    return reinterpret_cast<void*>(v);
}

TEST_F(EventSetTest, CapacityTable) {
    struct Row {
        int given, maxevents, capacity;
    } rows[] = {{1, 1, 2}, {4, 4, 8}, {31, 31, 62}, {32, 32, 64}, {40, 40, 64}, {64, 64, 64}, {100, 64, 64}};
    for (const Row& r : rows) {
        int m = r.given;
        we_set* wes = we_init(&m, 0);
        ASSERT_NE(wes, nullptr);
        EXPECT_EQ(m, r.maxevents) << r.given;
        EXPECT_EQ(wes->capacity, r.capacity) << r.given;
        EXPECT_EQ(wes->n_events, 0);
        EXPECT_FALSE(wes->fast);
        we_destroy(wes);
    }
    int m = 0;
    EXPECT_EXIT(we_init(&m, 0), ::testing::ExitedWithCode(1), "");
    int f = 2;
    we_set* fast = we_init(&f, EVENT_METHOD_FAST | EVENT_METHOD_US_TIMEOUT);
    EXPECT_TRUE(fast->fast);
    // The operation table reaches the same functions.
    EXPECT_EQ(fast->func.free, &we_destroy);
    EXPECT_EQ(fast->func.wait, &we_wait);
    fast->func.free(fast);
}

struct Pair {
    Event r, w;
    rw_handle h{&r, &w};
};

// Entries as (event, rwflags, arg) triples for comparison.
std::vector<std::tuple<Event*, unsigned, void*>> entries(const we_set* wes) {
    std::vector<std::tuple<Event*, unsigned, void*>> v;
    for (int i = 0; i < wes->n_events; ++i)
        v.emplace_back(wes->events[i], wes->returns[i].rwflags, wes->returns[i].arg);
    return v;
}

TEST_F(EventSetTest, CtlTransitions) {
    int m = 8;
    we_set* wes = we_init(&m, 0);
    Pair a, b;
    using E = std::vector<std::tuple<Event*, unsigned, void*>>;

    we_ctl(wes, &a.h, 0, tag(1));  // n=0, nothing
    EXPECT_EQ(wes->n_events, 0);
    we_ctl(wes, &a.h, 3, tag(1));  // n=0, both: write then read
    EXPECT_EQ(entries(wes), (E{{&a.w, 2, tag(1)}, {&a.r, 1, tag(1)}}));
    we_ctl(wes, &b.h, 2, tag(2));
    we_ctl(wes, &a.h, 1, tag(3));  // n=2, read only: deletes the write entry
    EXPECT_EQ(entries(wes), (E{{&a.r, 1, tag(1)}, {&b.w, 2, tag(2)}}));
    we_ctl(wes, &b.h, 1, tag(4));  // n=1: a write-only event for read rewrites in place
    EXPECT_EQ(entries(wes), (E{{&a.r, 1, tag(1)}, {&b.r, 1, tag(4)}}));
    we_ctl(wes, &b.h, 3, tag(5));  // n=1, write missing: appended
    EXPECT_EQ(entries(wes), (E{{&a.r, 1, tag(1)}, {&b.r, 1, tag(4)}, {&b.w, 2, tag(5)}}));
    we_ctl(wes, &b.h, 3, tag(6));  // n=2, both: nothing
    EXPECT_EQ(wes->n_events, 3);
    we_ctl(wes, &b.h, 2, tag(7));  // n=2, write only: deletes the read entry
    EXPECT_EQ(entries(wes), (E{{&a.r, 1, tag(1)}, {&b.w, 2, tag(5)}}));
    we_ctl(wes, &a.h, 3, tag(8));  // n=1, read present: append write
    EXPECT_EQ(entries(wes), (E{{&a.r, 1, tag(1)}, {&b.w, 2, tag(5)}, {&a.w, 2, tag(8)}}));
    we_ctl(wes, &a.h, 0, nullptr);  // n=2, none: both removed, order of the rest kept
    EXPECT_EQ(entries(wes), (E{{&b.w, 2, tag(5)}}));
    we_ctl(wes, &b.h, 0, nullptr);  // n=1, none: delete
    EXPECT_EQ(wes->n_events, 0);

    EXPECT_EXIT(we_ctl(wes, &a.h, 4, nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(we_clear(wes), ::testing::ExitedWithCode(1), "");  // not fast
    rw_handle readless{nullptr, &a.w};
    EXPECT_EXIT(we_set_events(wes, 0, &readless, 1, nullptr), ::testing::ExitedWithCode(1), "");
    // maxevents 8 gives 16 entries: index 16 is outside.
    EXPECT_EXIT(we_set_events(wes, 16, &a.h, 1, nullptr), ::testing::ExitedWithCode(1), "");
    we_destroy(wes);
}

TEST_F(EventSetTest, FastModeAppendsAndClears) {
    int m = 4;
    we_set* wes = we_init(&m, EVENT_METHOD_FAST);
    Pair a;
    we_ctl(wes, &a.h, 1, tag(1));
    we_ctl(wes, &a.h, 1, tag(2));  // a second ctl for the same event appends again
    EXPECT_EQ(wes->n_events, 2);
    EXPECT_EXIT(we_remove(wes, &a.h), ::testing::ExitedWithCode(1), "");
    we_clear(wes);
    EXPECT_EQ(wes->n_events, 0);
    we_destroy(wes);
}

TEST_F(EventSetTest, SixtyFifthEntryIsRefused) {
    int m = 64;
    we_set* wes = we_init(&m, 0);
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 32; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        we_ctl(wes, &pairs.back()->h, 3, tag(i));
    }
    EXPECT_EQ(wes->n_events, 64);
    Pair extra;
    we_ctl(wes, &extra.h, 1, tag(99));
    EXPECT_EQ(wes->n_events, 64);
    EXPECT_NE(
        dir_.read().find("Error: Windows resource limit WSA_MAXIMUM_WAIT_EVENTS (64) has been exceeded"),
        std::string::npos);
    we_destroy(wes);
}

TEST_F(EventSetTest, TimeoutRounding) {
    struct Row {
        int64_t sec, usec;
        int ms;
    } rows[] = {{0, 0, 0},    {0, 400, 1},  {0, 499, 1},      {0, 1499, 1},
                {0, 1500, 2}, {1, 0, 1000}, {2, 250000, 2250}};
    for (const Row& r : rows)
        EXPECT_EQ(we_timeout_ms(r.sec, r.usec), r.ms) << r.sec << "/" << r.usec;
}

TEST_F(EventSetTest, WaitReportsSignalledEntriesInOrder) {
    int m = 4;
    we_set* wes = we_init(&m, 0);
    Pair a, b, c;
    we_ctl(wes, &a.h, 1, tag(10));
    we_ctl(wes, &b.h, 3, tag(20));  // write at 1, read at 2
    we_ctl(wes, &c.h, 1, tag(30));
    event_set_return out[8];

    EXPECT_EQ(we_wait(wes, 0, 0, out, 8), 0);  // only polls
    c.r.set();
    b.w.set();
    ASSERT_EQ(we_wait(wes, 0, 0, out, 8), 2);
    EXPECT_EQ(out[0].rwflags, 2u);
    EXPECT_EQ(out[0].arg, tag(20));
    EXPECT_EQ(out[1].rwflags, 1u);
    EXPECT_EQ(out[1].arg, tag(30));
    ASSERT_EQ(we_wait(wes, 0, 0, out, 1), 1);  // max_out bounds the copy
    EXPECT_EQ(out[0].arg, tag(20));
    // The wait never resets the events.
    EXPECT_TRUE(c.r.isSet());
    c.r.reset();
    b.w.reset();
    EXPECT_EQ(we_wait(wes, 0, 20000, out, 8), 0);  // 20 ms time-out

    // An event set by another thread during the wait ends it with that entry.
    qor::platform::kernel::Thread setter([&] {
        qor::platform::kernel::sleepMs(20);
        a.r.set();
    });
    const auto bound = qor::testing::support::scaled(std::chrono::seconds(5));
    ASSERT_EQ(we_wait(wes, bound.count() / 1000, 0, out, 8), 1);
    EXPECT_EQ(out[0].arg, tag(10));
    EXPECT_TRUE(setter.join(static_cast<uint32_t>(bound.count())));
    we_destroy(wes);
}

TEST_F(EventSetTest, EventFdFollowsSetAndReset) {
    Event e(true);
    int fd = e.pollFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, e.pollFd());
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(::poll(&p, 1, 0), 1);  // polling does not consume
    e.reset();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    e.set();
    e.set();
    e.reset();  // two sets, one reset: reset all the same
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

}  // namespace
}  // namespace tunproxy
