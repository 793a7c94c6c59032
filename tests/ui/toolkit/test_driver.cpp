// The test driver over the main window: a splash timer on the manual clock,
// pages selected by name, typing with key-up subscriptions, clicks that only
// reach what a user could click, and show/hide with and without redraw.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/timing.h"
#include "tests/ui/toolkit/app_fixture.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;

// A small stand-in for the client's window: just enough behaviour to drive.
class Shell : public HostWindow {
public:
    explicit Shell(Application& app) : HostWindow(app, "LAYOUT:XML_MAINWND") {}
    ~Shell() override { destroy(); }
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM, LRESULT& result) override {
        result = 0;
        if (msg == WM_INITDIALOG) {
            find<TabCtrl>("tab_main")->setCurSel("tab_velmar_splash_page");
            app().messages().setTimer(hwnd(), 11, 2000);
            findByName("velmar_smscode_txt")->subscribeEvent(EVT_KEYUP, [this](Event&) {
                bool six = findByName("velmar_smscode_txt")->text().size() == 6;
                findByName("velmar_smscode_send_btn")->setVisible(six, true);
                return false;
            });
            return true;
        }
        if (msg == WM_TIMER && wp == 11) {
            app().messages().killTimer(hwnd(), 11);
            find<TabCtrl>("tab_main")->setCurSel("tab_velmar_smscode_page");
            return false;  // the host sees every timer too
        }
        return false;
    }
    bool handleEvent(Event& e) override {
        if (e.id == EVT_CMD) commands.push_back(e.nameFrom + "#" + std::to_string(e.idFrom));
        return e.id == EVT_CMD;
    }
    std::vector<std::string> commands;
};

class Driver : public ::testing::Test, public testsupport::AppFixture {
protected:
    void SetUp() override {
        ASSERT_NE(shell.create(), kNullHwnd);
        ms.sendMessage(shell.hwnd(), WM_INITDIALOG);
        shell.show(true);
    }
    Shell shell{app};
};

TEST_F(Driver, SplashTimerOnTheManualClock) {
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_splash_page");
    driver.advance(1999ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_splash_page");
    driver.advance(1ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_smscode_page");
    EXPECT_EQ(ms.timerCount(), 0u);
}

TEST_F(Driver, TypingRaisesKeyUpsAndControlsWhatCanBeClicked) {
    driver.advance(2000ms);
    EXPECT_FALSE(driver.visible("velmar_smscode_send_btn"));
    EXPECT_FALSE(driver.click("velmar_smscode_send_btn"));  // hidden
    EXPECT_TRUE(driver.type("velmar_smscode_txt", "12345"));
    EXPECT_FALSE(driver.visible("velmar_smscode_send_btn"));
    EXPECT_TRUE(driver.type("velmar_smscode_txt", "6"));
    EXPECT_TRUE(driver.visible("velmar_smscode_send_btn"));
    EXPECT_FALSE(driver.type("velmar_smscode_txt", "7"));  // at most 6
    EXPECT_FALSE(driver.type("velmar_smscode_txt", "x"));
    EXPECT_EQ(driver.text("velmar_smscode_txt"), "123456");
    EXPECT_TRUE(driver.click("velmar_smscode_send_btn"));
    EXPECT_TRUE(driver.backspace("velmar_smscode_txt"));
    EXPECT_FALSE(driver.visible("velmar_smscode_send_btn"));
    // Controls on pages that are not selected cannot be clicked.
    EXPECT_FALSE(driver.visible("velmar_phoneno_btn"));
    EXPECT_FALSE(driver.click("velmar_phoneno_btn"));
    driver.findAs<TabCtrl>("tab_main")->setCurSel("tab_velmar_phoneno_page");
    EXPECT_TRUE(driver.click("velmar_phoneno_btn"));
    // A disabled button neither.
    driver.find("velmar_phoneno_btn")->setEnabled(false);
    EXPECT_FALSE(driver.click("velmar_phoneno_btn"));
    EXPECT_EQ(shell.commands,
              (std::vector<std::string>{"velmar_smscode_send_btn#65553", "velmar_phoneno_btn#65548"}));
}

TEST_F(Driver, ShowAndHideWithAndWithoutRedraw) {
    Control* b = driver.find("btn_min");
    int before = b->redrawCount();
    b->setVisible(false, false);
    EXPECT_EQ(b->redrawCount(), before);
    EXPECT_FALSE(driver.visible("btn_min"));
    b->setVisible(true, true);
    EXPECT_GT(b->redrawCount(), before);
    EXPECT_TRUE(driver.visible("btn_min"));
    // Caption attributes changed at run time.
    Control* caption = driver.find("app_caption");
    EXPECT_TRUE(caption->setAttribute("skin", "image_splash_caption_png"));
    EXPECT_TRUE(caption->setAttribute("colorBkgnd", "#eeeeeeff"));
    EXPECT_EQ(caption->attribute("skin"), "image_splash_caption_png");
    EXPECT_EQ(caption->attribute("colorBkgnd"), "#eeeeeeff");
    // User data on any control.
    b->setUserData(42);
    EXPECT_EQ(b->userData(), 42u);
}

TEST_F(Driver, RadioBoxesExcludeEachOther) {
    driver.findAs<TabCtrl>("tab_main")->setCurSel("tab_velmar_main_page");
    driver.findAs<TabCtrl>("velmr_main_tab")->setCurSel("velmar_buy_page");
    EXPECT_TRUE(driver.find("payment_weixin_radiobox")->isChecked());
    EXPECT_TRUE(driver.click("payment_alipay_radiobox"));
    EXPECT_TRUE(driver.find("payment_alipay_radiobox")->isChecked());
    EXPECT_FALSE(driver.find("payment_weixin_radiobox")->isChecked());
    EXPECT_TRUE(driver.click("payment_weixin_radiobox"));
    EXPECT_FALSE(driver.find("payment_alipay_radiobox")->isChecked());
}

TEST_F(Driver, ClickByControlIdReachesOnlyWhatAUserCouldClick) {
    driver.advance(2000ms);  // the sms-code page
    // 65553 and 65548 are the named ids of the send and phone-number buttons.
    EXPECT_FALSE(driver.click(65553));  // hidden until six digits
    ASSERT_TRUE(driver.type("velmar_smscode_txt", "123456"));
    EXPECT_TRUE(driver.click(65553));
    EXPECT_FALSE(driver.click(65548));  // on a page not selected
    EXPECT_FALSE(driver.click(0));      // no control is addressed by 0
    EXPECT_FALSE(driver.click(999999));
    EXPECT_EQ(shell.commands, (std::vector<std::string>{"velmar_smscode_send_btn#65553"}));
}

// Results that worker threads post arrive while the driver waits; a wait
// for something that never comes ends at its limit, scaled by the run's
// time factor as every wait bound of the kits is.
TEST_F(Driver, PumpUntilWaitsForWorkerPostsWithinItsLimit) {
    std::atomic<int> delivered{0};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(5ms);
            ms.postTask([&] { delivered.fetch_add(1); });
        }
    });
    EXPECT_TRUE(driver.pumpUntil([&] { return delivered.load() == 3; }, 5s));
    worker.join();

    // A sent message from a worker is handled while the driver waits.
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        ms.sendMessage(shell.hwnd(), WM_USER + 77);
        returned = true;
    });
    EXPECT_TRUE(driver.pumpUntil([&] { return returned.load(); }, 5s));
    sender.join();

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.pumpUntil([] { return false; }, 60ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, qor::testing::support::scaled(60ms));
    EXPECT_LT(took, qor::testing::support::scaled(3s));
}

}  // namespace
}  // namespace qor::ui
