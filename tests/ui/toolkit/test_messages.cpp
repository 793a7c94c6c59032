// Message semantics: posted order, sends across threads (also inside nested
// modal loops), dead handles, quit and timers on a manual clock.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fakes/manual_clock.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"
#include "ui/toolkit/messages.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;

// Records what it receives (from the UI thread only) and runs an optional
// action per message number.
class Recorder : public MessageHandler {
public:
    // Logs "msg:wp" before the action runs, so a message whose action opens a modal loop is listed
    // ahead of the messages handled inside that loop. Without an action the answer is msg * 10,
    // which a test can tell from the 0 of a failed send: WM_USER + 1 is 1025 and gives 10250.
    LRESULT dispatchMessage(UINT msg, WPARAM wp, LPARAM lp) override {
        {
            // The lock ends with this block, before the action is called. An action may run a
            // modal loop that dispatches to this same recorder, and a std::mutex locked twice by
            // one thread would hang.
            std::lock_guard lock(mu);
            log.push_back(std::to_string(msg) + ":" + std::to_string(wp));
        }
        auto it = actions.find(msg);
        if (it != actions.end()) return it->second(wp, lp);
        return static_cast<LRESULT>(msg) * 10;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return log;
    }
    // Read without the lock, so a test fills it on the UI thread before the messages concerned can
    // be dispatched.
    std::map<UINT, std::function<LRESULT(WPARAM, LPARAM)>> actions;

private:
    std::mutex mu;
    std::vector<std::string> log;
};

class Messages : public ::testing::Test {
protected:
    // Waits (bounded) until n sends are queued for the UI thread.
    void waitForSends(size_t n) {
        // The result is dropped because the exact count below decides. Call it from the UI thread:
        // while that thread waits here it pumps nothing, so a queued send stays queued.
        qor::testing::support::eventually([&] { return ms.pendingSends() >= n; });
        ASSERT_EQ(ms.pendingSends(), n);
    }
    testing::ManualClock clock;
    MessageSystem ms{clock};
    Recorder w;
    // Declared last because its initialiser uses both ms and w, and members are built in the order
    // they are declared.
    Hwnd h = ms.registerWindow(&w);
};

TEST_F(Messages, PostedMessagesArriveInOrderAndBadHandlesAreRefused) {
    EXPECT_TRUE(ms.postMessage(h, WM_USER + 15));
    EXPECT_TRUE(ms.postMessage(h, WM_USER + 16));
    EXPECT_TRUE(ms.postMessage(h, WM_USER + 8, 3));
    EXPECT_FALSE(ms.postMessage(kNullHwnd, WM_USER));
    EXPECT_FALSE(ms.postMessage(Hwnd{0xdead00000001}, WM_USER));
    // Three counts the accepted posts alone; the two refused ones left nothing in the queue.
    EXPECT_EQ(ms.pumpUntilIdle(), 3u);
    EXPECT_EQ(w.seen(), (std::vector<std::string>{"1039:0", "1040:0", "1032:3"}));
}

TEST_F(Messages, SendOnTheUiThreadIsADirectCall) {
    // Nothing is pumped in this test, so the answer can come only from a call made inside
    // sendMessage.
    EXPECT_EQ(ms.sendMessage(h, WM_USER + 1, 7), (WM_USER + 1) * 10);
    EXPECT_EQ(w.seen(), std::vector<std::string>{"1025:7"});
    EXPECT_EQ(ms.postedCount(), 0u);
}

TEST_F(Messages, SendFromAWorkerBlocksUntilTheUiThreadRanIt) {
    // Atomic because it is read while the worker still runs. The plain result is read after the
    // join, and its -1 differs from both a failed send's 0 and the expected 42.
    std::atomic<bool> returned{false};
    LRESULT result = -1;
    w.actions[WM_USER + 1] = [](WPARAM wp, LPARAM) { return static_cast<LRESULT>(wp + 1); };
    std::thread worker([&] {
        result = ms.sendMessage(h, WM_USER + 1, 41);
        returned = true;
    });
    waitForSends(1);
    EXPECT_FALSE(returned.load());  // nothing pumped yet
    EXPECT_TRUE(w.seen().empty());
    EXPECT_TRUE(ms.pumpOne());
    worker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result, 42);
}

TEST_F(Messages, SentMessagesGoBeforePostedOnes) {
    ms.postMessage(h, WM_USER + 10);
    ms.postMessage(h, WM_USER + 11);
    std::thread worker([&] { ms.sendMessage(h, WM_USER + 2, 5); });
    // Without this wait the pump could empty the posted queue before the send arrives, and the
    // order checked below would depend on thread timing.
    waitForSends(1);
    ms.pumpUntilIdle();
    worker.join();
    EXPECT_EQ(w.seen(), (std::vector<std::string>{"1026:5", "1034:0", "1035:0"}));
}

TEST_F(Messages, SendToADestroyedWindowReturnsZeroWithoutRunning) {
    Recorder dead;
    Hwnd d = ms.registerWindow(&dead);
    ms.unregisterWindow(d);
    EXPECT_FALSE(ms.isWindow(d));
    EXPECT_EQ(ms.sendMessage(d, WM_USER + 1), 0);  // UI thread
    LRESULT fromWorker = -1;
    std::thread worker([&] { fromWorker = ms.sendMessage(d, WM_USER + 1); });
    worker.join();  // must not block: nobody pumps
    EXPECT_EQ(fromWorker, 0);
    EXPECT_TRUE(dead.seen().empty());
}

TEST_F(Messages, DestroyingTheWindowReleasesAWaitingSender) {
    Recorder target;
    Hwnd t = ms.registerWindow(&target);
    LRESULT result = -1;
    std::thread worker([&] { result = ms.sendMessage(t, WM_USER + 1); });
    waitForSends(1);
    // The send is already queued and nobody pumps before the join, so unregisterWindow itself has
    // to answer the worker with 0.
    ms.unregisterWindow(t);
    worker.join();
    EXPECT_EQ(result, 0);
    // Pumping afterwards shows that the released send was also withdrawn: it must not reach the
    // recorder late.
    ms.pumpUntilIdle();
    EXPECT_TRUE(target.seen().empty());
}

TEST_F(Messages, TheEndOfTheMainLoopReleasesSendersAndLaterSendsFailAtOnce) {
    ms.postQuitMessage(3);
    EXPECT_EQ(ms.run(), 3);
    LRESULT result = -1;
    // h is still registered, so the 0 comes from the ended loop and not from a dead handle.
    std::thread worker([&] { result = ms.sendMessage(h, WM_USER + 1); });
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(w.seen().empty());
}

TEST_F(Messages, DestroyingTheSystemReleasesWaitingSenders) {
    // On the heap so that it can be destroyed while a worker is still blocked inside its
    // sendMessage.
    auto local = std::make_unique<MessageSystem>(clock);
    Recorder r;
    Hwnd lh = local->registerWindow(&r);
    LRESULT result = -1;
    std::thread worker([&] { result = local->sendMessage(lh, WM_USER + 1); });
    // Polls local directly, since waitForSends watches the fixture's ms. Once the send is pending
    // the worker has finished reading the pointer that reset() is about to clear.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return local->pendingSends() != 0; }));
    local.reset();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(r.seen().empty());
}

TEST_F(Messages, ASendDuringAModalLoopIsHandledAtOnce) {
    bool ended = false;
    bool modalResult = false;
    LRESULT result = -1;
    std::thread worker;
    // WM_USER+15 runs a modal loop, as the loading dialog does; a worker's
    // result, sent while the loop runs, ends it.
    w.actions[WM_USER + 15] = [&](WPARAM, LPARAM) {
        worker = std::thread([&] { result = ms.sendMessage(h, WM_USER + 1); });
        // The predicate and the action that sets ended both run on the UI thread, so a plain bool
        // is enough. The loop has to handle the worker's send itself, as this action does not
        // return to pumpOne until the loop ends.
        modalResult = ms.runModal([&] { return ended; });
        return LRESULT{0};
    };
    w.actions[WM_USER + 1] = [&](WPARAM, LPARAM) {
        ended = true;
        return LRESULT{99};
    };
    ms.postMessage(h, WM_USER + 15);
    ms.pumpOne();
    worker.join();
    EXPECT_TRUE(modalResult);
    EXPECT_EQ(result, 99);
    EXPECT_EQ(w.seen(), (std::vector<std::string>{"1039:0", "1025:0"}));
}

TEST_F(Messages, NestedModalLoopsWithSendsFromTwoWorkers) {
    bool outerDone = false, innerDone = false;
    LRESULT r1 = -1, r2 = -1;
    std::thread w1, w2;
    // Outer modal loop (a prompt); inside it worker 1's result opens an
    // inner one (a nested prompt) that worker 2's result ends. Each worker
    // starts only once its loop runs, so the order is fixed.
    w.actions[WM_USER + 15] = [&](WPARAM, LPARAM) {
        w1 = std::thread([&] { r1 = ms.sendMessage(h, WM_USER + 1); });
        EXPECT_TRUE(ms.runModal([&] { return outerDone; }));
        return LRESULT{0};
    };
    // Worker 1 stays blocked through the whole inner loop, because its answer is this action's
    // return value. The unwinding is 1026 sets innerDone, the inner loop returns, outerDone is
    // set, worker 1 gets 1, and then the outer loop returns.
    w.actions[WM_USER + 1] = [&](WPARAM, LPARAM) {
        w2 = std::thread([&] { r2 = ms.sendMessage(h, WM_USER + 2); });
        EXPECT_TRUE(ms.runModal([&] { return innerDone; }));
        outerDone = true;
        return LRESULT{1};
    };
    w.actions[WM_USER + 2] = [&](WPARAM, LPARAM) {
        innerDone = true;
        return LRESULT{2};
    };
    ms.postMessage(h, WM_USER + 15);
    ms.pumpOne();
    w1.join();
    w2.join();
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(r2, 2);
    EXPECT_EQ(w.seen(), (std::vector<std::string>{"1039:0", "1025:0", "1026:0"}));
}

TEST_F(Messages, QuitInsideAModalLoopEndsItAndReachesTheMainLoop) {
    bool modalResult = true;
    w.actions[WM_USER + 15] = [&](WPARAM, LPARAM) {
        // The predicate is never true, so the quit alone can end this loop. WM_USER + 16, posted
        // second, is dispatched inside it and posts that quit.
        modalResult = ms.runModal([] { return false; });
        return LRESULT{0};
    };
    w.actions[WM_USER + 16] = [&](WPARAM, LPARAM) {
        ms.postQuitMessage(7);
        return LRESULT{0};
    };
    ms.postMessage(h, WM_USER + 15);
    ms.postMessage(h, WM_USER + 16);
    // The modal loop returns false but leaves the quit pending, so run() still finds code 7. run()
    // then consumes it, which is why quitPending() is false below.
    EXPECT_EQ(ms.run(), 7);
    EXPECT_FALSE(modalResult);
    EXPECT_FALSE(ms.quitPending());
}

TEST_F(Messages, QuitWaitsForMessagesPostedBeforeIt) {
    ms.postMessage(h, WM_USER + 4, 1);
    ms.postQuitMessage(0);
    EXPECT_EQ(ms.run(), 0);
    EXPECT_EQ(w.seen(), std::vector<std::string>{"1028:1"});
}

// Timers, on the manual clock: what pumpUntilIdle dispatches after each
// clock step.
struct TimerCase {
    const char* name;
    // The last argument is the vector that the window's handler also writes to, so labels and
    // dispatched messages end up in one sequence.
    std::function<void(MessageSystem&, Hwnd, testing::ManualClock&, std::vector<std::string>&)> run;
    // "275:11" is WM_TIMER with the timer's id as its wp; the other entries are labels or posted
    // messages.
    std::vector<std::string> expected;
};

TEST_F(Messages, TimerTable) {
    // Pumps first and adds the label after, so whatever was due by a clock step stands before that
    // step's label.
    auto tick = [](MessageSystem& m, std::vector<std::string>& marks, const char* label) {
        m.pumpUntilIdle();
        marks.push_back(label);
    };
    const std::vector<TimerCase> cases = {
        {"fires once per period",
         [&](MessageSystem& m, Hwnd hw, testing::ManualClock& c, std::vector<std::string>& marks) {
             m.setTimer(hw, 11, 2000);
             c.advance(1999ms);
             tick(m, marks, "t1999");
             c.advance(1ms);
             tick(m, marks, "t2000");
             c.advance(2000ms);
             tick(m, marks, "t4000");
         },
         {"t1999", "275:11", "t2000", "275:11", "t4000"}},
        {"same id replaces",
         [&](MessageSystem& m, Hwnd hw, testing::ManualClock& c, std::vector<std::string>& marks) {
             m.setTimer(hw, 12, 100);
             // The second call replaces the 100 ms period and its due time. Nothing comes at 500,
             // where the old timer would be overdue, and a single tick comes at 1000.
             m.setTimer(hw, 12, 1000);
             c.advance(500ms);
             tick(m, marks, "t500");
             c.advance(500ms);
             tick(m, marks, "t1000");
         },
         {"t500", "275:12", "t1000"}},
        {"missed ticks coalesce into one",
         [&](MessageSystem& m, Hwnd hw, testing::ManualClock& c, std::vector<std::string>& marks) {
             m.setTimer(hw, 12, 1000);
             // Ten periods pass unpumped and give one tick. The next is due at 11000, so 999 ms
             // later there is still none and the last millisecond brings it.
             c.advance(10s);
             tick(m, marks, "t10s");
             c.advance(999ms);
             tick(m, marks, "t10999");
             c.advance(1ms);
             tick(m, marks, "t11000");
         },
         {"275:12", "t10s", "t10999", "275:12", "t11000"}},
        {"kill removes a due tick",
         [&](MessageSystem& m, Hwnd hw, testing::ManualClock& c, std::vector<std::string>& marks) {
             m.setTimer(hw, 12, 1000);
             c.advance(1500ms);
             // The tick is already overdue but not yet dispatched, and the kill takes it away too.
             // The second kill returns false because the timer is gone.
             EXPECT_TRUE(m.killTimer(hw, 12));
             EXPECT_FALSE(m.killTimer(hw, 12));
             tick(m, marks, "after kill");
         },
         {"after kill"}},
        {"posted messages go before a due tick",
         [&](MessageSystem& m, Hwnd hw, testing::ManualClock& c, std::vector<std::string>& marks) {
             m.setTimer(hw, 11, 100);
             c.advance(100ms);
             m.postMessage(hw, WM_USER + 4, 1);
             tick(m, marks, "pumped");
         },
         {"1028:1", "275:11", "pumped"}},
        {"two timers: the more overdue first",
         [&](MessageSystem& m, Hwnd hw, testing::ManualClock& c, std::vector<std::string>& marks) {
             // At 1000 timer 11 is 700 ms past its first due time and timer 12 has just become
             // due, so 11 goes first although it was set second. Its due times at 300, 600 and 900
             // merge into one tick.
             m.setTimer(hw, 12, 1000);
             m.setTimer(hw, 11, 300);
             c.advance(1000ms);
             tick(m, marks, "t1000");
         },
         {"275:11", "275:12", "t1000"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new clock and system per case, so no timer or elapsed time carries over from the case
        // before.
        testing::ManualClock c;
        MessageSystem m{c};
        std::vector<std::string> marks;
        struct Marker : MessageHandler {
            std::vector<std::string>* out;
            LRESULT dispatchMessage(UINT msg, WPARAM wp, LPARAM) override {
                out->push_back(std::to_string(msg) + ":" + std::to_string(wp));
                return 0;
            }
        } marker;
        marker.out = &marks;
        Hwnd hw = m.registerWindow(&marker);
        tc.run(m, hw, c, marks);
        EXPECT_EQ(marks, tc.expected);
    }
}

// A host loop in place of the built-in wait: every way work arrives (from
// any thread) calls the wake hook, the loops wait through the wait hook with
// the time to the next timer, and msUntilWork tells that loop when the core
// has work (a pending quit is not work for it).
TEST_F(Messages, HostLoopHooksWakeOnEveryArrivalAndWaitForTheNextTimer) {
    // Atomic because the wake hook runs on whichever thread brings the work; waits is touched by
    // the UI thread alone.
    std::atomic<int> wakes{0};
    std::vector<int> waits;
    ms.setLoopHooks([&] { ++wakes; },
                    [&](int timeoutMs) {
                        waits.push_back(timeoutMs);
                        // What a host loop does while it waits: time passes.
                        clock.advance(std::chrono::milliseconds(timeoutMs < 0 ? 1 : timeoutMs));
                    });
    EXPECT_EQ(ms.msUntilWork(), -1);
    ms.setTimer(h, 5, 250);
    // Setting a timer wakes the loop as well, since a loop already waiting would otherwise keep
    // its old, possibly longer, timeout.
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(ms.msUntilWork(), 250);
    clock.advance(100ms);
    EXPECT_EQ(ms.msUntilWork(), 150);
    // Joining at once is fine for a post, which returns without being handled. A send here would
    // block, with the UI thread stuck in join().
    std::thread([&] { ms.postMessage(h, WM_USER + 4, 1); }).join();
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(ms.msUntilWork(), 0);
    ms.pumpUntilIdle();
    ms.postTask([] {});
    ms.wake();
    EXPECT_EQ(wakes, 4);
    // Empties the queue so that the modal loop below has nothing to do but wait for the timer.
    ms.pumpUntilIdle();

    // A modal loop waits for the timer through the hook, then ends on it.
    bool ticked = false;
    w.actions[WM_TIMER] = [&](WPARAM, LPARAM) {
        ticked = true;
        return 0;
    };
    // The clock stands at 100 and the timer is due at 250, so the loop asks for one wait of 150.
    // The hook moves the clock by just that, the tick is dispatched and the predicate turns true.
    EXPECT_TRUE(ms.runModal([&] { return ticked; }));
    EXPECT_EQ(waits, std::vector<int>{150});

    // A send from a worker wakes the host loop and is handled from it.
    ms.killTimer(h, 5);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_EQ(ms.sendMessage(h, WM_USER + 1), LRESULT{(WM_USER + 1) * 10});
        sent = true;
    });
    waitForSends(1);
    EXPECT_GE(wakes, 5);
    EXPECT_EQ(ms.msUntilWork(), 0);
    ms.pumpOne();
    sender.join();
    EXPECT_TRUE(sent);

    ms.postQuitMessage(0);
    EXPECT_EQ(ms.msUntilWork(), -1);
    EXPECT_EQ(ms.run(), 0);

    // Cleared hooks: the built-in wait again. The quit comes once the loop
    // sleeps in it.
    ms.setLoopHooks({}, {});
    // Taken here, on the thread that will call run(); inside the quitter it would name the quitter
    // itself.
    const pid_t uiThread = qor::testing::support::currentTid();
    bool quitterSawItWait = false, quitWokeIt = true;
    std::atomic<bool> returned{false};
    std::thread quitter([&] {
        // Posting before the loop sleeps would prove nothing, because run() would find the quit
        // without having to be woken.
        quitterSawItWait = qor::testing::support::eventually(
            [&] { return qor::testing::support::waitsOnCondition(uiThread); });
        ms.postQuitMessage(2);
        // A quit that does not wake the loop fails here, not by hanging.
        if (!qor::testing::support::eventually([&] { return returned.load(); })) {
            quitWokeIt = false;
            ms.wake();
        }
    });
    // The loop ended once above with code 0; running it again works and returns the new code.
    EXPECT_EQ(ms.run(), 2);
    // Set before the join because the quitter polls it. Joining first would make it time out and
    // report a failed wake.
    returned = true;
    quitter.join();
    EXPECT_TRUE(quitterSawItWait);
    EXPECT_TRUE(quitWokeIt) << "the quit did not wake the built-in wait";
    // Still the single wait of 150: neither the run() with a quit already pending nor the one
    // without hooks called the wait hook.
    EXPECT_EQ(waits.size(), 1u);
}

TEST_F(Messages, TimersAndQueuedMessagesDieWithTheWindow) {
    Recorder other;
    Hwnd o = ms.registerWindow(&other);
    ms.setTimer(o, 1, 100);
    ms.postMessage(o, WM_USER + 4);
    ms.unregisterWindow(o);
    EXPECT_FALSE(ms.setTimer(o, 2, 100));
    // Well past the 100 ms period, so a timer that outlived its window would be due in this pump.
    clock.advance(1s);
    ms.pumpUntilIdle();
    EXPECT_TRUE(other.seen().empty());
    EXPECT_EQ(ms.timerCount(), 0u);
}

TEST_F(Messages, AStaleHandleNeverReachesTheWindowThatReusesItsSlot) {
    // Enough windows die that slots are handed out again.
    std::vector<Hwnd> dead;
    // Held by pointer because the system keeps each recorder's address, which must not move when
    // the vector grows.
    std::vector<std::unique_ptr<Recorder>> later;
    for (int i = 0; i < 200; ++i) {
        Recorder tmp;
        Hwnd d = ms.registerWindow(&tmp);
        // Must come before tmp goes out of scope at the end of the round, or the system would hold
        // a dangling handler.
        ms.unregisterWindow(d);
        dead.push_back(d);
    }
    for (int i = 0; i < 200; ++i) {
        later.push_back(std::make_unique<Recorder>());
        Hwnd nh = ms.registerWindow(later.back().get());
        for (Hwnd d : dead)
            ASSERT_NE(nh, d);
    }
    // Checked while 200 newer windows are registered, so a stale handle matched by slot alone
    // would reach one of them and show up in its log.
    for (Hwnd d : dead) {
        EXPECT_FALSE(ms.isWindow(d));
        EXPECT_FALSE(ms.postMessage(d, WM_USER + 4));
        EXPECT_EQ(ms.sendMessage(d, WM_USER + 1), 0);
        EXPECT_FALSE(ms.setTimer(d, 1, 10));
    }
    ms.pumpUntilIdle();
    for (auto& r : later)
        EXPECT_TRUE(r->seen().empty());
}

TEST_F(Messages, ManyWorkersSendingWhileTheUiThreadPostsToItself) {
    std::atomic<int> handled{0};
    w.actions[WM_USER + 1] = [&](WPARAM wp, LPARAM) {
        ++handled;
        return static_cast<LRESULT>(wp * 2);
    };
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Values differ across workers (0 to 49, 1000 to 1049 and so on), so an answer
                // handed to the wrong sender fails the comparison.
                WPARAM v = static_cast<WPARAM>(t * 1000 + i);
                if (ms.sendMessage(h, WM_USER + 1, v) != static_cast<LRESULT>(v * 2)) ++wrong;
            }
        });
    }
    // Ends at 4 * 50 = 200 handled sends or at the deadline. It uses real time, since the manual
    // clock does not move by itself.
    for (const auto end = std::chrono::steady_clock::now() + qor::testing::support::scaled(10s);
         handled.load() < 200 && std::chrono::steady_clock::now() < end;) {
        // A new post in each round keeps the posted queue busy while sends arrive from the
        // workers.
        ms.postMessage(h, WM_USER + 30);
        ms.pumpUntilIdle();
        std::this_thread::sleep_for(100us);
    }
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(handled.load(), 200);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qor::ui
