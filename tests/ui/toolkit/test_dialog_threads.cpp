// RPC results sent from worker threads while dialogs run modally over the
// main window: handled at once, in nested dialogs too, and never for a
// window that is gone.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/support.h"
#include "tests/ui/toolkit/app_fixture.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {
namespace {

constexpr UINT kRpcSuccess = WM_USER + 1;
constexpr UINT kRpcFailure = WM_USER + 2;

class Main : public HostWindow {
public:
    explicit Main(Application& app) : HostWindow(app, "LAYOUT:XML_MAINWND") {}
    ~Main() override { destroy(); }
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM, LRESULT& result) override {
        if (msg != kRpcSuccess && msg != kRpcFailure) return false;
        handled.push_back(static_cast<int>(wp));
        if (onResult) onResult(msg, wp);
        result = static_cast<LRESULT>(wp) + 1000;
        return true;
    }
    std::vector<int> handled;
    std::function<void(UINT, WPARAM)> onResult;
};

class DialogThreads : public ::testing::Test, public testsupport::AppFixture {
protected:
    void SetUp() override {
        ASSERT_NE(main.create(), kNullHwnd);
        main.show(true);
    }
    Main main{app};
};

TEST_F(DialogThreads, AResultSentDuringTheLoadingDialogIsHandledAtOnce) {
    HostDialog loading(app, "LAYOUT:xml_loading");
    main.onResult = [&](UINT, WPARAM) { loading.endDialog(1); };
    LRESULT sent = 0;
    std::thread worker;
    int result = 0;
    ms.postTask([&] { result = loading.doModal(main.hwnd()); });
    // Started once the dialog's loop runs out of work.
    driver.whenIdle(
        [&] { worker = std::thread([&] { sent = ms.sendMessage(main.hwnd(), kRpcSuccess, 5); }); });
    driver.pump();
    worker.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(sent, 1005);
    EXPECT_EQ(main.handled, std::vector<int>{5});
}

TEST_F(DialogThreads, NestedDialogsWithResultsFromTwoWorkers) {
    HostDialog loading(app, "LAYOUT:xml_loading");
    HostDialog prompt(app, "LAYOUT:xml_prompt");
    LRESULT r1 = 0, r2 = 0;
    std::thread w1, w2;
    int promptResult = 0;
    main.onResult = [&](UINT msg, WPARAM wp) {
        if (msg == kRpcFailure && wp == 1) {
            // The first failure shows a prompt over the loading dialog; the
            // second worker's result arrives while it runs and closes both.
            w2 = std::thread([&] { r2 = ms.sendMessage(main.hwnd(), kRpcSuccess, 2); });
            promptResult = prompt.doModal(main.hwnd());
        } else if (msg == kRpcSuccess && wp == 2) {
            prompt.endDialog(2);
            loading.endDialog(1);
        }
    };
    int loadingResult = 0;
    ms.postTask([&] { loadingResult = loading.doModal(main.hwnd()); });
    driver.whenIdle([&] { w1 = std::thread([&] { r1 = ms.sendMessage(main.hwnd(), kRpcFailure, 1); }); });
    driver.pump();
    w1.join();
    w2.join();
    EXPECT_EQ(loadingResult, 1);
    EXPECT_EQ(promptResult, 2);
    EXPECT_EQ(r1, 1001);
    EXPECT_EQ(r2, 1002);
    EXPECT_EQ(main.handled, (std::vector<int>{1, 2}));
    EXPECT_TRUE(main.inputEnabled());
}

TEST_F(DialogThreads, AResultForAWindowThatIsGoneNeverRunsAndReleasesTheWorker) {
    auto other = std::make_unique<Main>(app);
    ASSERT_NE(other->create(), kNullHwnd);
    Hwnd gone = other->hwnd();
    std::atomic<bool> queued{false};
    LRESULT result = -1;
    std::thread worker([&] {
        queued = true;
        result = ms.sendMessage(gone, kRpcSuccess, 9);
    });
    EXPECT_TRUE(qor::testing::support::eventually([&] { return ms.pendingSends() != 0; }));
    other.reset();  // destroys the window while the worker waits
    worker.join();
    EXPECT_TRUE(queued.load());
    EXPECT_EQ(result, 0);
    driver.pump();
    EXPECT_TRUE(main.handled.empty());
}

}  // namespace
}  // namespace qor::ui
