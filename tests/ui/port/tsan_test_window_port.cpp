// The application core's window seam over the toolkit's message system:
// what workers post, send and run reaches the UI thread, and workers that
// keep calling while the loop ends and the message system goes get
// failures, never a dangling message system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "testing/support/timing.h"
#include "testing/uidriver/ui_driver.h"
#include "ui/port/toolkit_port.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;

constexpr UINT kPing = WM_USER + 40;

// A window that counts what reaches it, on the thread it runs on.
struct Counter final : MessageHandler {
    std::atomic<int> handled{0};
    std::thread::id lastThread;
    LRESULT dispatchMessage(UINT msg, WPARAM wp, LPARAM) override {
        if (msg != kPing) return 0;
        lastThread = std::this_thread::get_id();
        ++handled;
        return static_cast<LRESULT>(wp) + 1;
    }
};

bool pumpUntil(MessageSystem& ms, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + qor::testing::support::scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!ms.pumpOne()) ms.waitForPostsFor(5ms);
    }
    return true;
}

TEST(WindowPort, WorkersPostSendAndRunOnTheWindowThread) {
    MessageSystem ms;
    Application app(ms);
    auto port = std::make_shared<ToolkitWindowPort>(app);
    Counter counter;
    const Hwnd h = ms.registerWindow(&counter);
    const app::WindowHandle w = toWindowHandle(h);

    std::atomic<intptr_t> sent{-1};
    std::atomic<bool> ran{false}, runResult{false}, posted{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        posted = port->postMessage(w, kPing, 1, 0);
        sent = port->sendMessage(w, kPing, 41, 0);  // blocks until handled
        runResult = port->runOnWindowThread(w, [&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
    });
    EXPECT_TRUE(pumpUntil(
        ms, [&] { return runResult.load(); }, 5s));
    worker.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(sent, 42);
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(counter.lastThread, std::this_thread::get_id());
    EXPECT_EQ(counter.handled, 2);
    port->close();
}

TEST(WindowPort, ADeadWindowGetsNothingAndItsFunctionDoesNotRun) {
    MessageSystem ms;
    Application app(ms);
    auto port = std::make_shared<ToolkitWindowPort>(app);
    Counter counter;
    const Hwnd h = ms.registerWindow(&counter);
    ms.unregisterWindow(h);
    bool ran = false;
    std::atomic<bool> done{false};
    bool postOk = true, runOk = true;
    intptr_t sendResult = -1;
    std::thread worker([&] {
        postOk = port->postMessage(toWindowHandle(h), kPing, 0, 0);
        sendResult = port->sendMessage(toWindowHandle(h), kPing, 0, 0);
        runOk = port->runOnWindowThread(toWindowHandle(h), [&] { ran = true; });
        done = true;
    });
    EXPECT_TRUE(pumpUntil(
        ms, [&] { return done.load(); }, 5s));
    worker.join();
    EXPECT_FALSE(postOk);
    EXPECT_EQ(sendResult, 0);
    EXPECT_FALSE(runOk);
    EXPECT_FALSE(ran);
    EXPECT_EQ(counter.handled, 0);
    port->close();
}

// A function queued for the window thread when the loop has already ended
// is refused at close; its caller wakes with false.
TEST(WindowPort, CloseRefusesFunctionsStillQueued) {
    auto ms = std::make_unique<MessageSystem>();
    auto app = std::make_unique<Application>(*ms);
    auto port = std::make_shared<ToolkitWindowPort>(*app);
    Counter counter;
    const Hwnd h = ms->registerWindow(&counter);
    std::atomic<int> result{-1};
    bool ran = false;
    std::thread worker(
        [&] { result = port->runOnWindowThread(toWindowHandle(h), [&] { ran = true; }) ? 1 : 0; });
    // The function is queued and its caller waits; nobody pumps.
    const auto end = std::chrono::steady_clock::now() + qor::testing::support::scaled(5s);
    while (port->inFlight() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(port->inFlight(), 1);
    port->close();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(ran);
    app.reset();
    ms.reset();
}

// Workers keep posting, sending, running and asking for message boxes
// while the main loop ends, the port is removed and the message system and
// application are destroyed. Every call either reached the window before
// the end or failed; none touched a message system that was gone (the
// sanitizers watch) and none hung.
TEST(WindowPort, WorkersRacingTheShutdownGetFailures) {
    for (int round = 0; round < 20; ++round) {
        auto ms = std::make_unique<MessageSystem>();
        auto app = std::make_unique<Application>(*ms);
        auto scoped = std::make_unique<ScopedWindowPort>(*app);
        Counter counter;
        const Hwnd h = ms->registerWindow(&counter);
        const app::WindowHandle w = toWindowHandle(h);

        std::atomic<bool> stop{false};
        std::atomic<int> failures{0}, successes{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 6; ++i)
            workers.emplace_back([&, i] {
                // The port as the core reaches it: the process-wide one,
                // which after removal is the stand-in.
                // Each worker makes at least one call, however late the
                // scheduler starts it.
                for (int n = 0; n < 400 && (n == 0 || !stop); ++n) {
                    bool ok = false;
                    switch ((i + n) % 4) {
                        case 0:
                            ok = app::postWindowMessage(w, kPing, 0, 0);
                            break;
                        case 1:
                            ok = app::sendWindowMessage(w, kPing, 1, 0) == 2;
                            break;
                        case 2:
                            ok = app::runOnWindowThread(w, [] {});
                            break;
                        case 3:
                            // Held across the shutdown: the installed port
                            // itself, not the stand-in.
                            ok = scoped->port()->sendMessage(w, kPing, 1, 0) == 2;
                            break;
                    }
                    (ok ? successes : failures)++;
                }
            });
        const auto portHeld = scoped->port();
        // The loop runs a moment, then ends as the program's does.
        std::thread quitter([&ms = *ms] {
            std::this_thread::sleep_for(2ms);
            ms.postQuitMessage(1);
        });
        ms->run();
        quitter.join();
        scoped->remove();
        EXPECT_TRUE(portHeld->closed());
        EXPECT_EQ(portHeld->inFlight(), 0);
        ms->unregisterWindow(h);
        app.reset();
        ms.reset();
        // The workers go on against a port whose message system is gone.
        EXPECT_FALSE(portHeld->postMessage(w, kPing, 0, 0));
        EXPECT_EQ(portHeld->sendMessage(w, kPing, 0, 0), 0);
        EXPECT_FALSE(portHeld->runOnWindowThread(w, [] {}));
        EXPECT_EQ(portHeld->messageBox(nullptr, L"late", L"late", 0), -1);
        std::this_thread::sleep_for(1ms);
        stop = true;
        for (auto& t : workers)
            t.join();
        EXPECT_GT(failures + successes, 0);
        scoped.reset();
    }
}

TEST(WindowPort, InstalledAtStartAndRemovedBeforeTeardown) {
    MessageSystem ms;
    Application app(ms);
    const auto before = app::windowPort();
    {
        ScopedWindowPort scoped(app);
        EXPECT_EQ(app::windowPort(), scoped.port());
    }
    EXPECT_NE(app::windowPort(), nullptr);
    EXPECT_EQ(dynamic_cast<ToolkitWindowPort*>(app::windowPort().get()), nullptr);
    (void)before;
}

// A worker's message box runs on the UI thread over the window; the user's
// answer comes back to the worker.
TEST(WindowPort, MessageBoxFromAWorkerRunsOnTheWindowThread) {
    MessageSystem ms;
    Application app(ms);
    app.resources().addProvider(std::make_shared<EmbeddedProvider>(embeddedUiResources()));
    auto port = std::make_shared<ToolkitWindowPort>(app);
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = port->messageBox(nullptr, L"只能运行一个实例!", L"错误", MB_OK); });
    testing::ManualClock clock;
    testing::UiDriver driver(app, clock);
    // Runs inside the box's modal loop once it waits for the user.
    std::string text, title;
    std::function<void()> answerBox = [&] {
        if (!driver.find("msgtext")) return driver.whenIdle(answerBox);
        text = driver.text("msgtext");
        title = driver.text("msgtitle");
        driver.click("button1st");
    };
    driver.whenIdle(answerBox);
    ASSERT_TRUE(pumpUntil(
        ms, [&] { return answer != 0; }, 5s));
    worker.join();
    EXPECT_EQ(text, "只能运行一个实例!");
    EXPECT_EQ(title, "错误");
    EXPECT_EQ(answer, IDOK);
    port->close();
}

}  // namespace
}  // namespace qor::ui
