// Page chrome, the prompt and the counted loading dialog.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/ui/main_dlg_fixture.h"

namespace qor::ui {
namespace {

using testsupport::MainDlgTest;

// Runs the main window through the test driver and checks what the user would see. The chrome
// tests set a page style and read back the three caption buttons and the caption's skin and
// colour. The prompt and loading tests must look inside a dialog while it runs, so they queue an
// idle step first, then open the dialog; the step notes what it sees in local variables and ends
// the dialog, and the checks follow once control is back in the test.
class Chrome : public MainDlgTest {
protected:
    // The three buttons must agree: a count of 1 or 2 fails the expectation, prints the count, and
    // then reads as not shown.
    bool buttonsShown() {
        int shown = 0;
        for (const char* b : {"btn_min", "btn_close", "btn_menu"})
            shown += dlg->findByName(b)->isVisibleSelf() ? 1 : 0;
        EXPECT_TRUE(shown == 0 || shown == 3) << shown;
        return shown == 3;
    }
    std::string caption(const char* key) { return dlg->findByName("app_caption")->attribute(key); }
};

// Every style from the main page's look (buttons shown, no skin, the main
// page's grey): what each one changes.
TEST_F(Chrome, StyleTable) {
    struct Row {
        int style;
        bool buttons;
        const char* skin;
        const char* colour;
    };
    // The values are the whole look after the style, not the difference from style 15. Styles 16,
    // 107, 109 and 110 give the same look as 15, so their rows prove that they change nothing.
    const Row rows[] = {
        {11, false, "image_splash_caption_png", "#eeeeeeff"},
        {10, true, "", "#ffffffff"},
        {12, true, "", "#ffffffff"},
        {13, true, "", "#ffffffff"},
        {14, true, "", "#ffffffff"},
        {105, true, "", "#ffffffff"},
        {106, true, "", "#ffffffff"},
        {15, true, "", "#eeeeeeff"},
        {100, true, "image_caption_png", "#eeeeeeff"},
        {101, true, "image_caption_png", "#eeeeeeff"},
        {102, true, "image_caption2_png", "#eeeeeeff"},
        {103, true, "image_caption2_png", "#eeeeeeff"},
        {16, true, "", "#eeeeeeff"},
        {107, true, "", "#eeeeeeff"},
        {109, true, "", "#eeeeeeff"},
        {110, true, "", "#eeeeeeff"},
    };
    open();
    for (const auto& r : rows) {
        // Back to the starting look before each row, so that no row leans on the one before it.
        // Style 11 hides the buttons, for example, and 15 has them back before style 10 is
        // applied.
        dlg->setPageChrome(15);
        dlg->setPageChrome(r.style);
        EXPECT_EQ(buttonsShown(), r.buttons) << r.style;
        EXPECT_EQ(caption("skin"), r.skin) << r.style;
        EXPECT_EQ(caption("colorBkgnd"), r.colour) << r.style;
    }
}

TEST_F(Chrome, FromTheSplashToThePhonePageTheButtonsComeBackOnWhite) {
    context->hidePrivacy = true;
    open();
    // The splash has the look of style 11 in the table above.
    EXPECT_FALSE(buttonsShown());
    EXPECT_EQ(caption("skin"), "image_splash_caption_png");
    pastSplash();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    EXPECT_TRUE(buttonsShown());
    EXPECT_EQ(caption("skin"), "");
    EXPECT_EQ(caption("colorBkgnd"), "#ffffffff");
}

// A prompt over the window closes on Enter (its one button) and on Escape,
// as on every desktop, not only on its close button.
TEST_F(Chrome, APromptClosesOnEnterAndOnEscape) {
    open();
    for (const uint32_t key : {VK_RETURN, VK_ESCAPE}) {
        SCOPED_TRACE(key);
        bool taken = false, wasOpen = false;
        // Queued before prompt(), which returns only when the prompt has closed; a step queued
        // after it would come too late.
        driver.whenIdle([&] {
            wasOpen = driver.text("prompt_text") == "请输入移动电话号码";
            taken = driver.pressKey(key);
            // A prompt the key left open is closed here, so the test ends.
            for (HostWindow* w : driver.openDialogs())
                if (w->isShown()) static_cast<HostDialog*>(w)->endDialog(99);
        });
        dlg->prompt(L"请输入移动电话号码");
        EXPECT_TRUE(wasOpen);
        EXPECT_TRUE(taken);
        EXPECT_TRUE(driver.openDialogs().empty());
        EXPECT_TRUE(dlg->inputEnabled());
    }
}

// Show and hide are only posted here: nothing happens until the pump handles them, in the order of
// the calls. A test can therefore line up a sequence first and run it with one pump.
class LoadingDialog : public MainDlgTest {
protected:
    bool loadingOpen() const {
        const auto l = driver.openLayouts();
        return std::count(l.begin(), l.end(), "LAYOUT:xml_loading") > 0;
    }
    void show() { dlg->postShowLoading(); }
    void hide() { dlg->postHideLoading(); }
};

TEST_F(LoadingDialog, AHideQueuedBeforeItsShowLeavesNoDialogOpen) {
    open();
    // The hide is handled first, yet it still cancels the show that follows: the count ends at 0.
    hide();
    show();
    driver.pump();
    EXPECT_FALSE(loadingOpen());
    EXPECT_EQ(dlg->loadingDialog(), nullptr);
    EXPECT_EQ(dlg->loadingRequests(), 0);
    // The next request shows it again.
    bool sawIt = false;
    // This step's hide is what ends the dialog, so it has to be waiting before the pump starts.
    driver.whenIdle([&] {
        sawIt = loadingOpen();
        hide();
    });
    show();
    driver.pump();
    EXPECT_TRUE(sawIt);
    EXPECT_FALSE(loadingOpen());
}

TEST_F(LoadingDialog, TwoShowsKeepOneDialogUntilTheSecondHide) {
    open();
    int dialogsSeen = 0;
    bool afterOneHide = false;
    driver.whenIdle([&] {
        const auto layouts = driver.openLayouts();
        dialogsSeen = static_cast<int>(std::count(layouts.begin(), layouts.end(), "LAYOUT:xml_loading"));
        afterOneHide = loadingOpen() && dlg->loadingRequests() == 1;
        hide();
    });
    // Two shows and one hide leave a count of 1 when the idle step runs, with one dialog for both
    // shows. The step's own hide brings the count to 0 and closes it.
    show();
    show();
    hide();
    driver.pump();
    EXPECT_EQ(dialogsSeen, 1);
    EXPECT_TRUE(afterOneHide);
    EXPECT_FALSE(loadingOpen());
    EXPECT_EQ(dlg->loadingRequests(), 0);
    // The main window takes input again.
    EXPECT_TRUE(dlg->inputEnabled());
}

TEST_F(LoadingDialog, APromptOverTheLoadingDialogLeavesItRunning) {
    open();
    std::vector<std::string> layoutsInPrompt;
    std::string promptText;
    bool loadingAfterPrompt = false;
    std::function<void()> inPrompt = [&] {
        layoutsInPrompt = driver.openLayouts();
        promptText = driver.text("prompt_text");
        driver.click(IDCANCEL);  // the prompt's close button
    };
    driver.whenIdle([&] {
        ASSERT_TRUE(loadingOpen());
        // Queued from inside the spinner's step, so that it runs in the prompt's loop; its click
        // on the close button lets prompt() return.
        driver.whenIdle(inPrompt);
        dlg->prompt(L"验证码错误或已失效");
        loadingAfterPrompt = loadingOpen();
        hide();
    });
    show();
    driver.pump();
    // Stops the test before back() and the size() - 2 index are used on a list too short for them.
    ASSERT_GE(layoutsInPrompt.size(), 3u);
    EXPECT_EQ(layoutsInPrompt.back(), "LAYOUT:xml_prompt");  // on top
    EXPECT_EQ(layoutsInPrompt[layoutsInPrompt.size() - 2], "LAYOUT:xml_loading");
    EXPECT_EQ(promptText, "验证码错误或已失效");
    EXPECT_TRUE(loadingAfterPrompt);
    EXPECT_FALSE(loadingOpen());
}

// The spinner is no dialog of the user's: Escape leaves it running until
// its request has answered.
TEST_F(LoadingDialog, EscapeLeavesItRunning) {
    open();
    // Both start at the failing value, so a step that never ran cannot pass the test.
    bool taken = true, stillOpen = false;
    driver.whenIdle([&] {
        taken = driver.pressKey(VK_ESCAPE);
        // The layout being listed is not enough: the dialog must also still be shown.
        stillOpen = loadingOpen() && dlg->loadingDialog() && dlg->loadingDialog()->isShown();
        hide();
    });
    show();
    driver.pump();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(stillOpen);
    EXPECT_FALSE(loadingOpen());
}

TEST_F(LoadingDialog, AHideWithNoShowOpensNothing) {
    open();
    hide();
    driver.pump();
    EXPECT_FALSE(loadingOpen());
    // The unmatched hide must not have closed the main window either.
    EXPECT_TRUE(ms.isWindow(dlg->hwnd()));
}

TEST_F(LoadingDialog, TheSpinnerTurnsWhileTheDialogRuns) {
    open();
    // Equal starting values make the last check fail if the step never ran.
    int frameBefore = -1, frameAfter = -1;
    driver.whenIdle([&] {
        auto* l = driver.findAs<SLoading>("velmr_async_loading");
        ASSERT_NE(l, nullptr);
        frameBefore = l->frameIndex();
        driver.frames(3);
        frameAfter = l->frameIndex();
        hide();
    });
    show();
    driver.pump();
    EXPECT_NE(frameBefore, frameAfter);
}

}  // namespace
}  // namespace qor::ui
