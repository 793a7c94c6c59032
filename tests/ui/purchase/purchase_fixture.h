#pragma once
// The main window headless with a signed-in user, and helpers for the
// purchase road: the back end's recorded calls by method, and a prompt
// closer that runs inside the prompt's modal loop.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/ui/main_dlg_fixture.h"

namespace qor::ui::testsupport {

class PurchaseTest : public MainDlgTest {
protected:
    static constexpr int64_t kUid = 4242;

    void signIn() {
        context->uid = kUid;
        context->token = "tok";
        rpc->setUser(kUid, "tok");
        user->signedIn = true;
    }

    std::vector<testing::RecordedCall> calls(const std::string& method) const {
        std::vector<testing::RecordedCall> out;
        for (auto& c : backend.calls())
            if (c.method == method) out.push_back(c);
        return out;
    }

    bool loadingGone() const { return dlg->loadingDialog() == nullptr && dlg->loadingRequests() <= 0; }

    // Opens the window past the splash, signed in, and shows the buy page
    // once the catalogue is there (or the download ended).
    void openBuyPage() {
        signIn();
        open();
        pastSplash();
        dlg->showBuyPage();
        ASSERT_TRUE(driver.pumpUntil(
            [&] { return loadingGone() && backend.catalogueRequests() > 0 && rpc->runningCalls() == 0; },
            std::chrono::seconds(10)));
        driver.pump();
    }

    int tiles(const std::string& view) const {
        auto* v = driver.findAs<ListViewCtrl>(view);
        return v ? v->itemCount() : -1;
    }

    // Every prompt that opens from now on is read and closed, for a while
    // (limit, scaled: a prompt that comes later stays open).
    void closePrompts(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + qor::testing::support::scaled(limit);
        closePromptStep(until);
    }

    std::vector<std::string> prompts;

private:
    void closePromptStep(std::chrono::steady_clock::time_point until) {
        driver.whenIdle([this, until] {
            for (HostWindow* w : driver.openDialogs()) {
                if (w->layoutName().find("xml_prompt") == std::string::npos) continue;
                Control* t = w->findByName("prompt_text");
                prompts.push_back(t ? t->text() : std::string());
                static_cast<HostDialog*>(w)->endDialog(2);
            }
            if (std::chrono::steady_clock::now() < until) closePromptStep(until);
        });
    }
};

}  // namespace qor::ui::testsupport
