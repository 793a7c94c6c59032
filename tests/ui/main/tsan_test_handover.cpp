// The hand-over of HTTPS results from worker threads to the main window
// (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/support/support.h"
#include "tests/ui/main_dlg_fixture.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::MainDlgTest;

// A window with members a request would name, recording where and when
// they ran.
class RecordingDlg : public CMainDlg {
public:
    using CMainDlg::CMainDlg;
    void onTestReply(const std::string& reply) {
        replies.push_back(reply);
        threads.push_back(std::this_thread::get_id());
    }
    void onTestCode(int32_t code) { codes.push_back(code); }
    std::vector<std::string> replies;
    std::vector<int32_t> codes;
    std::vector<std::thread::id> threads;
};

std::shared_ptr<AsyncRpcCallbackBase> recordingCallback(RecordingDlg& d) {
    return makeMainDlgCallback(&d, static_cast<CMainDlg::SuccessMember>(&RecordingDlg::onTestReply),
                               static_cast<CMainDlg::FailureMember>(&RecordingDlg::onTestCode));
}

class HandOver : public MainDlgTest {};

TEST_F(HandOver, AWorkersResultRunsOnTheWindowThreadWhileTheWorkerWaits) {
    auto& d = open<RecordingDlg>();
    auto cb = recordingCallback(d);
    std::atomic<bool> successReturned{false}, failureReturned{false};
    std::thread worker([&] {
        cb->onSuccess("reply bytes");
        // The member has run by the time the worker goes on.
        EXPECT_EQ(d.replies.size(), 1u);
        successReturned = true;
        cb->onFailure(410);
        failureReturned = true;
    });
    // Nothing runs the member until the window's thread takes the message,
    // so the worker is held in its send.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return ms.pendingSends() == 1; }));
    EXPECT_FALSE(successReturned);
    EXPECT_TRUE(d.replies.empty());
    EXPECT_TRUE(driver.pumpUntil([&] { return failureReturned.load(); }, 5s));
    worker.join();
    EXPECT_EQ(d.replies, std::vector<std::string>{"reply bytes"});
    EXPECT_EQ(d.codes, std::vector<int32_t>{410});
    EXPECT_EQ(d.threads.front(), std::this_thread::get_id());
}

TEST_F(HandOver, AResultDuringAModalPromptIsHandledAtOnce) {
    auto& d = open<RecordingDlg>();
    auto cb = recordingCallback(d);
    std::thread worker;
    size_t repliesWhilePromptOpen = 0;
    bool promptWasOpen = false;
    driver.whenIdle([&] { worker = std::thread([&] { cb->onSuccess("during prompt"); }); });
    std::function<void()> waitForReply = [&] {
        if (d.replies.empty()) {
            ms.waitForPostsFor(10ms);
            return driver.whenIdle(waitForReply);
        }
        repliesWhilePromptOpen = d.replies.size();
        promptWasOpen = driver.find("prompt_text") != nullptr;
        driver.click(IDCANCEL);  // the prompt's close button
    };
    driver.whenIdle(waitForReply);
    d.prompt(L"请输入移动电话号码");
    worker.join();
    EXPECT_TRUE(promptWasOpen);
    EXPECT_EQ(repliesWhilePromptOpen, 1u);
}

TEST_F(HandOver, AResultAfterTheWindowIsGoneDoesNotRun) {
    auto& d = open<RecordingDlg>();
    auto cb = recordingCallback(d);
    d.destroy();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        cb->onSuccess("too late");
        cb->onFailure(1);
        returned = true;
    });
    EXPECT_TRUE(driver.pumpUntil([&] { return returned.load(); }, 5s));
    worker.join();
    EXPECT_TRUE(d.replies.empty());
    EXPECT_TRUE(d.codes.empty());
}

}  // namespace
}  // namespace qor::ui
