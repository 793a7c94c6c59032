// The main window's frame: start-up tables, timers, tray, menu, power and
// session events, swallowed messages and the RPC result hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/ui/main_dlg_fixture.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::MainDlgTest;

// ---- start-up tables

TEST(NamedIds, SortedByUtf16CodeUnitsWithTheLayoutsIds) {
    const auto ids = NamedControlIds();
    ASSERT_EQ(ids.size(), 100u);
    // Starts at 1 so that each entry is held against the one before it. The test is strictly less,
    // so a name listed twice fails as surely as one out of order.
    for (size_t i = 1; i < ids.size(); ++i)
        // The names are ASCII: byte order is UTF-16 code-unit order.
        EXPECT_LT(std::string(ids[i - 1].name), std::string(ids[i].name)) << i;
    struct Spot {
        const char* name;
        int id;
    };
    // The ids do not follow the name order, so a shifted table shows here even when it is still
    // sorted. From 65535 to 65632 there are 98 values, and with 1 and 2 they make the 100 entries
    // asserted above.
    const Spot spots[] = {{"_name_start", 65535},
                          {"name", 1},
                          {"code", 2},
                          {"app_caption", 65536},
                          {"btn_menu", 65539},
                          {"velmar_before_btn", 65561},
                          {"velmar_mine_logout_btn", 65593},
                          {"tab_privacy_policy_page", 65604},
                          {"prompt_text", 65631},
                          {"velmr_async_loading", 65632}};
    for (const auto& s : spots)
        EXPECT_EQ(namedControlId(s.name), s.id) << s.name;
    // The table is ordered by name, not by id, so its last entry need not hold the highest id and
    // the whole table has to be scanned.
    int maxId = 0;
    for (const auto& n : ids)
        maxId = std::max(maxId, n.id);
    EXPECT_EQ(maxId, 65632);
}

TEST(NamedIds, EventMapRoutesTheIdsOfTheMainWindow) {
    // The ids the event map is written with.
    const std::pair<const char*, int> expected[] = {{"btn_menu", 65539},
                                                    {"privacy_reject_btn", 65543},
                                                    {"privacy_accept_btn", 65544},
                                                    {"velmar_phoneno_btn", 65548},
                                                    {"velmar_phoneno_privacy_link", 65549},
                                                    {"velmar_smscode_send_btn", 65553},
                                                    {"velmar_smscode_back", 65554},
                                                    {"back_to_default_tab1", 65603},
                                                    {"velmar_before_btn", 65561},
                                                    {"velmar_connecting_btn", 65564},
                                                    {"velmar_connected_btn", 65566},
                                                    {"velmar_buy_btn", 65581},
                                                    {"velmar_mine_buy_btn", 65588},
                                                    {"velmar_main_buy_btn", 65595},
                                                    {"velmar_mine_privacy_link", 65589},
                                                    {"velmar_mine_privacy_link2", 65590},
                                                    {"velmar_mine_service_link", 65591},
                                                    {"velmar_mine_service_link2", 65592},
                                                    {"velmar_mine_logout_btn", 65593},
                                                    {"velmar_main_home_btn", 65594},
                                                    {"velmar_main_mine_btn", 65596},
                                                    {"payorder_return_btn", 65598},
                                                    {"finish_order_pay_btn", 65600}};
    const auto& routes = CMainDlg::eventRoutes();
    // The expected names are all different, so an equal count together with the lookup of every
    // one of them leaves no room for an extra or doubled route. EXPECT lets the loop still run
    // after a wrong count and name the missing route.
    EXPECT_EQ(routes.size(), std::size(expected));
    for (const auto& [name, id] : expected) {
        // Both sides are compared as std::string; two const char pointers would be compared by
        // address and not by their characters.
        auto it = std::find_if(routes.begin(), routes.end(),
                               [&](const CMainDlg::EventRoute& r) { return std::string(r.name) == name; });
        // Has to be an ASSERT: the next line dereferences the iterator, which must not happen at
        // end().
        ASSERT_NE(it, routes.end()) << name;
        EXPECT_EQ(it->id, id) << name;
    }
}

class StartUp : public MainDlgTest {};

TEST_F(StartUp, EveryLayoutLoadsWithTheProgramsClasses) {
    // Each layout gets a window of its own, destroyed at the end of its pass. The handle and the
    // load errors are checked separately, and every error becomes a failure of its own, so one run
    // lists all that is wrong in all the layouts.
    for (const char* layout : {"LAYOUT:XML_MAINWND", "LAYOUT:xml_messagebox", "LAYOUT:xml_vpn_location",
                               "LAYOUT:xml_deposit_dialog", "LAYOUT:test", "LAYOUT:xml_tips",
                               "LAYOUT:xml_prompt", "LAYOUT:xml_loading"}) {
        HostWindow w(app, layout);
        EXPECT_NE(w.create(), kNullHwnd) << layout;
        for (const auto& e : w.loadErrors())
            ADD_FAILURE() << layout << ": " << e;
    }
}

// A broken message-box template: the user is told with the built-in box,
// and the start-up goes on to its main window.
TEST(StartUpAlone, AMissingMessageBoxTemplateIsReportedAndStartUpGoesOn) {
    // Built by hand and not on the fixture, because the broken template must be registered before
    // setUpProgramToolkit runs. The order of these declarations matters: each object is built on
    // the ones above it, and they are destroyed in reverse.
    testing::ManualClock clock;
    MessageSystem ms{clock};
    Application app{ms};
    testing::UiDriver driver{app, clock};
    auto shadow = std::make_shared<MemoryProvider>();
    shadow->add("LAYOUT", "xml_messagebox", "<window><unclosed>");
    app.resources().addProvider(shadow);
    std::string text, title;
    // The box is up while setUpProgramToolkit is still running, so what a user would do is queued
    // beforehand. The texts are read before the click, since the button ends the box.
    driver.whenIdle([&] {
        text = driver.text("msgtext");
        title = driver.text("msgtitle");
        driver.click("button1st");
    });
    // False reports the template that could not be read. It is no reason to stop: the main window
    // below is created on the same Application and must load without an error.
    EXPECT_FALSE(setUpProgramToolkit(app));
    EXPECT_EQ(text, "【消息框皮肤】读取失败");
    EXPECT_EQ(title, "提示");
    CMainDlg dlg(app, {});
    EXPECT_NE(dlg.create(), kNullHwnd);
    EXPECT_TRUE(dlg.loadErrors().empty());
}

TEST_F(StartUp, SplashForTwoSecondsThenThePrivacyPage) {
    open();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_splash_page");
    EXPECT_FALSE(driver.visible("btn_close"));
    // One millisecond short of two seconds, then the missing one: 1999 + 1 = 2000. This pins the
    // change of page to the exact tick, so a timer that is early or late by 1 ms fails.
    driver.advance(1999ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_splash_page");
    driver.advance(1ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_privacy_page");
    EXPECT_TRUE(driver.visible("btn_close"));
    // Timer 11 is gone: later ticks change nothing.
    driver.click("privacy_accept_btn");
    driver.advance(5000ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
}

TEST_F(StartUp, ConsentGivenBeforeGoesStraightToThePhonePage) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
}

// ---- tray, menu and close

class Frame : public MainDlgTest {};

TEST_F(Frame, TrayIconCarriesTheWindowsCallback) {
    open();
    ASSERT_EQ(tray.recorder.icons().size(), 1u);
    const auto& icon = tray.recorder.icons()[0];
    EXPECT_EQ(icon.hwnd, dlg->hwnd());
    EXPECT_EQ(icon.id, 100u);
    EXPECT_EQ(icon.flags, 7u);
    EXPECT_EQ(icon.callbackMessage, 2125u);
    EXPECT_EQ(icon.icon, "ICON_LOGO");
    EXPECT_EQ(icon.tip, "MiRvApp");
    // The checks of the icon's fields must come before this line: icon is bound to an entry of the
    // recorder's list, and that list is empty once the window is gone.
    dlg.reset();
    EXPECT_TRUE(tray.recorder.icons().empty());  // removed with the window
}

TEST_F(Frame, LeftClicksOnTheTrayHideAndBringBackTheWindow) {
    open();
    pastSplash();  // the caption buttons show from the privacy page on
    // Posted and then pumped, so the message takes the way through the queue. The WPARAM is the
    // icon's id (100), the LPARAM the mouse message that happened on it.
    auto trayClick = [&](LPARAM mouse) {
        ms.postMessage(dlg->hwnd(), WM_TRAY_NOTIFY, 100, mouse);
        driver.pump();
    };
    trayClick(WM_LBUTTONDOWN);
    EXPECT_TRUE(dlg->minimised());
    EXPECT_FALSE(dlg->isShown());
    // The same click as before now does the opposite: what it does depends on whether the window
    // is minimised at that moment.
    trayClick(WM_LBUTTONDOWN);
    EXPECT_FALSE(dlg->minimised());
    EXPECT_TRUE(dlg->isShown());
    // Hidden by the caption button this time. The tray click has to bring the window back
    // whichever way it was hidden.
    driver.click("btn_min");
    EXPECT_FALSE(dlg->isShown());
    trayClick(WM_LBUTTONDOWN);
    EXPECT_TRUE(dlg->isShown());
}

TEST_F(Frame, WithoutATrayHostMinimisingIconifiesInsteadOfHiding) {
    // Must be set before open(), because the icon is added while the window opens; trayAdded()
    // then tells that there is none.
    tray.host = false;
    open();
    pastSplash();
    EXPECT_FALSE(dlg->trayAdded());
    driver.click("btn_min");
    EXPECT_TRUE(dlg->minimised());
    EXPECT_TRUE(dlg->isShown());  // still on the task bar, where the user can find it
}

TEST_F(Frame, RightClickOnTheTrayOpensTheSettingsMenu) {
    open();
    pastSplash();
    // The choice is laid ready before the menu opens, as the menu is answered while it is being
    // tracked. Item 2 leads to the terms of service and item 3 to the privacy policy, from the
    // tray and the menu button alike.
    menu.choose(2);
    ms.postMessage(dlg->hwnd(), WM_TRAY_NOTIFY, 100, WM_RBUTTONDOWN);
    driver.pump();
    EXPECT_EQ(menu.tracked(), 1);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_terms_of_service_page");
    menu.choose(3);
    driver.click("btn_menu");
    driver.pump();
    EXPECT_EQ(menu.tracked(), 2);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_privacy_policy_page");
}

TEST_F(Frame, QuitFromTheMenuSavesAndEndsTheProgram) {
    open();
    pastSplash();
    driver.click("privacy_accept_btn");
    // Accepting the terms has already written the file. With that copy removed, the hidePrivacy
    // line read at the end can only come from the save that quitting makes.
    ASSERT_EQ(std::remove(iniPath().c_str()), 0);
    menu.choose(kCmdQuit);
    driver.click("btn_menu");
    driver.pump();
    EXPECT_FALSE(ms.isWindow(dlg->hwnd()));
    EXPECT_TRUE(ms.quitPending());
    EXPECT_EQ(iniLine("app", "hidePrivacy"), "hidePrivacy=1");
}

TEST_F(Frame, CloseWhileConnectedTakesTheTunnelDown) {
    open();
    pastSplash();
    // The tunnel is opened by hand and the connection put into its phase directly, so the close is
    // tested without running a connect through the back end.
    fakes.tunnel->init(1350, "10.128.225.118", "10.128.225.117");
    std::string err;
    ASSERT_TRUE(fakes.tunnel->open(err));
    context->startTunnelAndRoutes();
    connectionAt(app::ConnectionPhase::kConnected);
    driver.click("btn_close");
    EXPECT_FALSE(ms.isWindow(dlg->hwnd()));
    EXPECT_FALSE(fakes.tunnel->isOpen());
    // iniLine gives an empty string for a key that is not there, so any deviceID line proves that
    // closing wrote the settings.
    EXPECT_NE(iniLine("user", "deviceID"), "");
}

TEST_F(Frame, SignOutClearsEveryCopyOfTheIdentity) {
    open();
    // The identity is held in three places: the context, the user's status and the RPC proxy. All
    // of them are filled here, so that one forgotten by the sign-out shows up below.
    context->uid = 10001;
    context->token = "token-10001";
    user->signedIn = true;
    user->status.set_uid(10001);
    user->status.set_token("token-10001");
    rpc->setUser(10001, "token-10001");
    // Dispatched straight to the window, so the handler has finished when the call returns and
    // nothing needs to be pumped before the checks.
    dlg->dispatchMessage(WM_COMMAND, kCmdSignOut, 0);
    EXPECT_EQ(context->uid, 0);
    EXPECT_TRUE(context->token.empty());
    EXPECT_FALSE(user->signedIn);
    EXPECT_FALSE(user->status.has_uid());
    EXPECT_FALSE(user->status.has_token());
    // The keys stay in the file with the values of nobody, so the old uid and token are
    // overwritten on disk too and not just in memory.
    EXPECT_EQ(iniLine("user", "uid"), "uid=0");
    EXPECT_EQ(iniLine("user", "token"), "token=");
    // The next HTTPS call carries no identity either.
    rpc->call("account.GetUserStatus", "", nullptr);
    const auto calls = backend.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().envelope.uid(), 0u);
    EXPECT_TRUE(calls.back().envelope.token().empty());
}

TEST_F(Frame, OtherCommandsAndCodesDoNothing) {
    open();
    pastSplash();
    // WM_COMMAND carries the command id in the low word and a notification code in the high word.
    // The third value is the quit id with code 1: a handler that looked at the low word alone
    // would end the program.
    for (WPARAM wp : {WPARAM{4}, WPARAM{8}, WPARAM{kCmdQuit | (1u << 16)}})
        dlg->dispatchMessage(WM_COMMAND, wp, 0);
    // Pumped before the checks, so that a close or a change of page that was merely queued would
    // have happened by now.
    driver.pump();
    EXPECT_TRUE(ms.isWindow(dlg->hwnd()));
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_privacy_page");
}

TEST_F(Frame, MessagesWithNoHandlerAreSwallowed) {
    open();
    pastSplash();
    for (UINT m : {WM_USER + 5, WM_USER + 6, WM_USER + 7, WM_USER + 11})
        EXPECT_EQ(dlg->dispatchMessage(m, 1, 2), 0) << m;
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_privacy_page");
}

// ---- power and session

class Power : public MainDlgTest {
protected:
    // Dispatched directly and not posted, because the tests need the answer: 1 for suspend and
    // resume, whether or not there was anything to do, and 0 for an event the window does not
    // handle.
    LRESULT power(WPARAM event) { return dlg->dispatchMessage(WM_POWERBROADCAST, event, 0); }
};

TEST_F(Power, SuspendWhileConnectedDisconnectsAndResumeWaitsForTheTunnelDevice) {
    open();
    connectionAt(app::ConnectionPhase::kConnected);
    EXPECT_EQ(power(PBT_APMSUSPEND), 1);
    EXPECT_TRUE(user->suspendedWhileConnected);
    EXPECT_FALSE(user->resumed);
    EXPECT_EQ(user->connection.phase(), app::ConnectionPhase::kIdle);
    EXPECT_EQ(driver.selectedPage("velmar_connecting"), "P1");
    // The device is back at the fourth look: three pauses of 100 ms.
    tunReadyAtLook = 4;
    EXPECT_EQ(power(PBT_APMRESUMEAUTOMATIC), 1);
    EXPECT_EQ(tunLooks, 4);
    EXPECT_EQ(sleeps, (std::vector<int>{100, 100, 100}));
    // The resume uses up the suspend's mark and sets its own. With the mark cleared, a further
    // resume has no reason to wait for the device again.
    EXPECT_FALSE(user->suspendedWhileConnected);
    EXPECT_TRUE(user->resumed);
}

TEST_F(Power, ResumeGivesUpAfterAHundredLooks) {
    open();
    connectionAt(app::ConnectionPhase::kConnected);
    power(PBT_APMSUSPEND);
    tunReadyAtLook = 0;  // never
    EXPECT_EQ(power(PBT_APMRESUMEAUTOMATIC), 1);
    // A pause follows every look that fails, the last one included, hence 100 looks and 100
    // pauses. In the test above the fourth look succeeds and only three pauses are made. At 100 ms
    // each, the wait ends after about 10 s.
    EXPECT_EQ(tunLooks, 100);
    EXPECT_EQ(sleeps.size(), 100u);
    // A second resume has nothing to wait for.
    EXPECT_EQ(power(PBT_APMRESUMEAUTOMATIC), 1);
    // Still the count of the first resume: giving up clears the suspend's mark just as finding the
    // device does.
    EXPECT_EQ(tunLooks, 100);
}

// Wherever the tunnel stands, a first login awaited or a lost one being
// re-established included, a suspend takes it down (once a suspend during
// the first login left it up); before the tunnel it has nothing to take.
TEST_F(Power, SuspendTakesDownEveryConnectWhoseTunnelStands) {
    const std::pair<app::ConnectionPhase, bool> rows[] = {
        {app::ConnectionPhase::kUserStatus, false},  {app::ConnectionPhase::kAccessServer, false},
        {app::ConnectionPhase::kLoggingIn, true},    {app::ConnectionPhase::kConnected, true},
        {app::ConnectionPhase::kReconnecting, true},
    };
    open();
    for (const auto& [phase, takenDown] : rows) {
        SCOPED_TRACE(static_cast<int>(phase));
        // Each row starts from a connection that is ended and a cleared mark. Otherwise the phase
        // left standing by a row that is not taken down, or the mark set by one that is, would
        // carry over into the next.
        user->connection.end();
        user->suspendedWhileConnected = false;
        connectionAt(phase);
        EXPECT_EQ(power(PBT_APMSUSPEND), 1);
        EXPECT_EQ(user->suspendedWhileConnected.load(), takenDown);
        // Checked both ways: a connect that is taken down must be idle, and one that is not must
        // still be in progress. For kUserStatus the phase therefore has to be anything but idle.
        EXPECT_EQ(user->connection.phase() == app::ConnectionPhase::kIdle, takenDown);
    }
}

TEST_F(Power, SuspendAndResumeWhileIdleDoNothing) {
    open();
    EXPECT_EQ(power(PBT_APMSUSPEND), 1);
    EXPECT_FALSE(user->suspendedWhileConnected);
    EXPECT_EQ(power(PBT_APMRESUMEAUTOMATIC), 1);
    EXPECT_EQ(tunLooks, 0);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(power(7), 0);  // another power event
}

// Each session-end message holds the session's end ("Saving Settings")
// while the settings are written; the lock is let go once they are.
TEST_F(Power, SessionEndSavesUnderAShutdownLockAndThenClosesTheFullWay) {
    std::vector<std::string> locks;
    // Set before open(), which hands the deps to the window. Every entry also notes what the file
    // holds at that moment, so the list shows the order of locking, writing and releasing.
    deps.blockShutdown = [&](const std::string& why) {
        locks.push_back("block " + why + ", saved: " + iniLine("app", "hidePrivacy"));
        // The pointer merely has to be non-null; the deleter frees nothing and records the release
        // when the last owner lets go of the lock.
        return std::shared_ptr<void>(
            &locks, [&](void*) { locks.push_back("release, saved: " + iniLine("app", "hidePrivacy")); });
    };
    open();
    context->hidePrivacy = true;
    EXPECT_EQ(dlg->dispatchMessage(WM_QUERYENDSESSION, 0, 0), 1);
    EXPECT_EQ(iniLine("app", "hidePrivacy"), "hidePrivacy=1");
    // The first entry ends blank because nothing was saved when the lock was taken, and the second
    // already has the line. The write therefore lies between the two.
    EXPECT_EQ(locks,
              (std::vector<std::string>{"block Saving Settings, saved: ", "release, saved: hidePrivacy=1"}));
    // WM_QUERYENDSESSION asks whether the session may end, and another program may still refuse.
    // Pumping here would carry out a close queued by mistake.
    driver.pump();
    EXPECT_TRUE(ms.isWindow(dlg->hwnd()));  // only asked
    // Removes what the query saved, so that the lines checked below must have been written by
    // WM_ENDSESSION itself.
    ASSERT_EQ(std::remove(iniPath().c_str()), 0);
    // A WPARAM of 1 says that the session really is ending; only now may the window go.
    EXPECT_EQ(dlg->dispatchMessage(WM_ENDSESSION, 1, 0), 1);
    // Two entries for each of the two messages, a block and a release, so index 3 is the release
    // that belongs to WM_ENDSESSION.
    EXPECT_EQ(locks.size(), 4u);
    EXPECT_EQ(locks[3], "release, saved: hidePrivacy=1");
    driver.pump();
    EXPECT_FALSE(ms.isWindow(dlg->hwnd()));
    EXPECT_TRUE(ms.quitPending());
    EXPECT_EQ(iniLine("app", "hidePrivacy"), "hidePrivacy=1");
}

// No lock to be had: the settings are written all the same.
TEST_F(Power, SessionEndWithoutAShutdownLockStillSaves) {
    // An empty pointer stands for a lock that was refused. The answer to the query and the save
    // must not depend on it.
    deps.blockShutdown = [](const std::string&) { return std::shared_ptr<void>(); };
    open();
    context->hidePrivacy = true;
    EXPECT_EQ(dlg->dispatchMessage(WM_QUERYENDSESSION, 0, 0), 1);
    EXPECT_EQ(iniLine("app", "hidePrivacy"), "hidePrivacy=1");
}

}  // namespace
}  // namespace qor::ui
