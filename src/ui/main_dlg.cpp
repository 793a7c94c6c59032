/*
 * Runs the main window: clicks, window messages, timers and power events come in here and are
 * routed to the page handlers, the tray icon, the settings and the tunnel. Clicks enter through
 * handleEvent and messages through handleWindowMessage; after the handler has run, both call
 * followConnection, which reports a change in the tunnel's standing to the sleep hold. RPC results
 * are sent to the window as messages that carry a member pointer and its argument, so the member
 * runs on the window's thread. onInitDialog has to come before the page handlers, since it looks
 * up the controls they share.
 */
#include "ui/main_dlg.h"

#include <chrono>
#include <thread>

#include "app/app_context.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "app/user_center.h"
#include "common/tunproxy/road/tun_operation.h"
#include "ui/named_ids.h"
#include "ui/port/toolkit_port.h"

namespace qor::ui {

namespace {

constexpr const char* kMainLayout = "LAYOUT:XML_MAINWND";
// Together these bound the wait for the tunnel driver after a resume: 100 rounds of 100 ms, about
// 10 seconds plus the time the checks take.
constexpr int kResumeRounds = 100;
constexpr int kResumeSleepMs = 100;

}  // namespace

CMainDlg::CMainDlg(Application& app, MainDlgDeps deps)
    : HostWindow(app, kMainLayout), deps_(std::move(deps)), trayIcon_(app.trayBackend()) {}

CMainDlg::~CMainDlg() {
    trayIcon_.remove();
    saveGameList();
    // A std::thread destroyed while still joinable ends the program, so each icon job is waited
    // for before the members go.
    for (auto& t : iconJobs_)
        if (t.joinable()) t.join();
    // The registration is cleared only while it still names this window, so one made since by
    // another window survives.
    if (app::MainDialogMessageNotify::instance() &&
        app::MainDialogMessageNotify::instance()->window() == toWindowHandle(hwnd()))
        app::MainDialogMessageNotify::instance()->setWindow(nullptr);
}

int64_t CMainDlg::now() const {
    // A clock supplied in the deps wins over the system's, which counts whole seconds since the
    // epoch.
    if (deps_.now) return deps_.now();
    return static_cast<int64_t>(::time(nullptr));
}

const std::vector<CMainDlg::EventRoute>& CMainDlg::eventRoutes() {
    // Built on the first call and kept for the rest of the run. The names are turned into ids here
    // once, so handleEvent compares ids and not strings for each click.
    static const std::vector<EventRoute> routes = [] {
        const std::vector<std::pair<const char*, Handler>> byName = {
            {"btn_menu", &CMainDlg::showSettingsMenu},
            {"privacy_reject_btn", &CMainDlg::onPrivacyRejected},
            {"privacy_accept_btn", &CMainDlg::onPrivacyAccepted},
            {"velmar_phoneno_btn", &CMainDlg::onPhoneSubmit},
            {"velmar_phoneno_privacy_link", &CMainDlg::showPrivacyPolicyFromPhone},
            {"velmar_smscode_send_btn", &CMainDlg::onSmsSendClicked},
            {"velmar_smscode_back", &CMainDlg::showDefaultPage},
            {"back_to_default_tab1", &CMainDlg::showDefaultPage},
            {"velmar_before_btn", &CMainDlg::onConnectClicked},
            {"velmar_connecting_btn", &CMainDlg::onCancelConnect},
            {"velmar_connected_btn", &CMainDlg::onDisconnectClicked},
            {"velmar_buy_btn", &CMainDlg::onBuyClicked},
            {"velmar_mine_buy_btn", &CMainDlg::showBuyPage},
            {"velmar_main_buy_btn", &CMainDlg::showBuyPage},
            {"velmar_mine_privacy_link", &CMainDlg::showPrivacyPolicyPage},
            {"velmar_mine_privacy_link2", &CMainDlg::showPrivacyPolicyPage},
            {"velmar_mine_service_link", &CMainDlg::showTermsPage},
            {"velmar_mine_service_link2", &CMainDlg::showTermsPage},
            {"velmar_mine_logout_btn", &CMainDlg::onLogoutClicked},
            {"velmar_main_home_btn", &CMainDlg::showHomePage},
            {"velmar_main_mine_btn", &CMainDlg::showMinePage},
            {"payorder_return_btn", &CMainDlg::showBuyPage},
            {"finish_order_pay_btn", &CMainDlg::onFinishOrderPay},
        };
        std::vector<EventRoute> out;
        for (const auto& [name, handler] : byName)
            out.push_back({name, namedControlId(name), handler});
        return out;
    }();
    return routes;
}

// The close and minimise buttons are matched by name, the others by id through the route table. A
// click without a handler returns false and keeps its bubbling, so others may still take it.
bool CMainDlg::handleEvent(Event& e) {
    if (e.id != EVT_CMD) return false;
    Handler handler = nullptr;
    if (e.nameFrom == "btn_close") {
        handler = &CMainDlg::onClose;
    } else if (e.nameFrom == "btn_min") {
        handler = &CMainDlg::minimizeToTray;
    } else {
        for (const auto& r : eventRoutes())
            if (r.id == e.idFrom) {
                handler = r.handler;
                break;
            }
    }
    if (!handler) return false;
    // The handlers do not receive the event, so this is set on their behalf before the call and
    // the click counts as handled.
    e.bubbleUp = false;
    (this->*handler)();
    followConnection();
    return !e.bubbleUp;
}

bool CMainDlg::clickRefused(Control* c) {
    // The spinner has no button of its own and its request may take long:
    // the user is not held in the window until it ends.
    if (!c || !loadingDialog_ || c->name() != "btn_close") return false;
    // Posted rather than closing at once, so the window is not destroyed while this click is still
    // being worked on.
    app().messages().postMessage(hwnd(), WM_CLOSE);
    return true;
}

// Wraps the routing so that the tunnel's state is compared after each message, whichever handler
// changed it and whether or not the message was handled.
bool CMainDlg::handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
    const bool handled = routeWindowMessage(msg, wp, lp, result);
    followConnection();
    return handled;
}

void CMainDlg::followConnection() {
    // From the tunnel's start on, the first login included: a suspend then
    // takes it down first.
    const bool stands = deps_.user && connection().tunnelStands();
    // Only a change is passed on: when the tunnel comes up holdSleep(true) is called once, and
    // later messages stop here until it goes down.
    if (stands == sleepHeld_) return;
    // Stored before the callback, so if that leads back here the comparison already sees the new
    // state.
    sleepHeld_ = stands;
    if (deps_.holdSleep) deps_.holdSleep(stands);
}

// True means the message is finished and result is its answer; false hands it on to the host, even
// where a handler here has already run.
bool CMainDlg::routeWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
    result = 0;
    switch (msg) {
        case WM_TRAY_NOTIFY:
            onTrayNotify(lp);
            return true;
        case WM_CREATE:
            return false;  // the host builds the content
        case WM_INITDIALOG:
            result = onInitDialog();
            return true;
        case WM_CLOSE:
            onClose();
            return true;
        case WM_SIZE:
            onSize(wp, lp);
            return false;  // the host lays out at the new size
        case WM_COMMAND:
            // The low word is the command id and the high word the notification code: 0x00010005
            // gives id 5 with code 1, which onCommand drops.
            onCommand(static_cast<int>(wp & 0xFFFF), static_cast<int>((wp >> 16) & 0xFFFF));
            return true;
        case WM_RPC_SUCCESS:
            onRpcSuccess(wp, lp);
            return true;
        case WM_RPC_FAILURE:
            onRpcFailure(wp, lp);
            return true;
        case WM_CONNECTION_STATE:
            onConnectionState(wp, lp);
            return true;
        case WM_GAME_CONFIG_CHANGED:
            loadGameList();
            return true;
        // Taken without any work, so the host does not handle them either.
        case WM_CONFIG_VPNCONFIG:
        case WM_CONFIG_CLUSTERNAME:
        case WM_CONFIG_WINDOWS_UPDATE:
            return true;
        case WM_POWERBROADCAST:
        case WM_QUERYENDSESSION:
        case WM_ENDSESSION:
            result = onPowerEvent(msg, wp);
            return true;
        case WM_CATALOGUE_READY:
            result = onCatalogueReady(lp);
            return true;
        case WM_CATALOGUE_FAILED:
            // An empty buy page would say nothing: the user hears why (the
            // lists stay as they were; the next visit tries again).
            result = onCatalogueFailed(wp);
            return true;
        case WM_PRODUCT_SELECTED:
            result = onProductSelected(wp);
            return true;
        case WM_WEIXIN_QR_READY:
            result = onShowWeixinQr();
            return true;
        case WM_USER + 11:
            return true;
        case WM_ORDERS_READY:
            result = onOrdersReady();
            return true;
        case WM_SHOW_LOADING:
            onShowLoading();
            return true;
        case WM_HIDE_LOADING:
            onHideLoading();
            return true;
        case WM_LINK_NOT_OPENED:
            result = onLinkNotOpened();
            return true;
        case WM_SETTINGS_NOT_SAVED:
            // What the user just did looks done, but would be gone at the
            // next start.
            prompt(kSettingsNotSavedText);
            return true;
        case WM_TIMER:
            onTimer(wp);
            return false;  // the host sees every timer too
        case WM_REGIONS_UPDATED:
            onRegionsUpdated();
            return true;
        default:
            return false;
    }
}

LRESULT CMainDlg::onInitDialog() {
    // A control that is missing from the layout, or is of another type, leaves a null pointer
    // here, so users of these members must check them.
    mainTab = dynamic_cast<TabCtrl*>(findByName("tab_main"));
    mainPageTab = dynamic_cast<TabCtrl*>(findByName("velmr_main_tab"));
    connectTab = dynamic_cast<TabCtrl*>(findByName("velmar_connecting"));
    buyTab = dynamic_cast<TabCtrl*>(findByName("tab_velmar_buy"));
    weixinPayPage = findByName("tab_velmar_weixin_pay");
    alipayPage = findByName("tab_velmar_alipay");
    statusText = findByName("velmar_status");
    if (Control* sms = findByName("velmar_smscode_txt"))
        sms->subscribeEvent(EVT_KEYUP, [this](Event& e) { return onSmsCodeChanged(e); });
    initialised_ = 1;

    trayIcon_.init(hwnd(), "ICON_LOGO", NIF_MESSAGE | NIF_ICON | NIF_TIP, WM_TRAY_NOTIFY, 100, "MiRvApp");
    // The outcome decides what minimizeToTray does later: the window is hidden only if the icon
    // was really added.
    trayAdded_ = trayIcon_.AddIcon() != 0;
    if (!trayAdded_)
        tunproxy::msgInfo("no tray icon (%s): minimising iconifies the window",
                          app().trayBackend().lastError().c_str());

    // Done before the splash starts, so the proxy already has the uid and token when the pages
    // that follow make their calls.
    if (deps_.rpc && deps_.context) deps_.rpc->setUser(deps_.context->uid, deps_.context->token);
    showSplash();
    app::MainDialogMessageNotify::instance()->setWindow(toWindowHandle(hwnd()));
    return 0;
}

void CMainDlg::onClose() {
    if (deps_.context) deps_.context->onAppClose();
    alipayFormPage_.reset();
    // Nothing may post to a window that is going.
    if (app::MainDialogMessageNotify::instance()->window() == toWindowHandle(hwnd()))
        app::MainDialogMessageNotify::instance()->setWindow(nullptr);
    // Last, because the steps above still need the window's handle.
    destroy();
}

void CMainDlg::onCommand(int id, int code) {
    // A menu choice arrives with code 0; notifications with another code are ignored.
    if (code != 0) return;
    switch (id) {
        case kCmdTerms:
            showTermsPage();
            break;
        case kCmdPrivacy:
            showPrivacyPolicyPage();
            break;
        case kCmdQuit:
            // Takes the same way out as the close button, but only after this command has
            // returned.
            app().messages().postMessage(hwnd(), WM_CLOSE);
            break;
        case kCmdSignOut:
            signOutLocally();
            break;
        case kCmdIntelligentRoute: {
            auto& ctx = *deps_.context;
            const std::string name = app::WideToAnsi(ctx.routeListName);
            // Turns the route list on or off: the same name is used to load and to remove it, and
            // the flag is changed before the save so that the stored settings hold the new choice.
            if (ctx.intelligentRoute) {
                ctx.removeRouteList(name);
                ctx.intelligentRoute = false;
            } else {
                ctx.loadRouteList(name);
                ctx.intelligentRoute = true;
            }
            ctx.saveSettings();
            break;
        }
        default:
            break;
    }
}

void CMainDlg::onTimer(uintptr_t id) {
    if (id == kTimerSplash) {
        // A window timer repeats until it is killed, so this comes first and onSplashEnd runs
        // once.
        app().messages().killTimer(hwnd(), kTimerSplash);
        onSplashEnd();
    } else if (id == kTimerClock) {
        if (statusText) statusText->setText(formatElapsed());
    } else if (id == kTimerReach) {
        onReachBoundPassed();
    }
}

void CMainDlg::minimizeToTray() {
    dispatchMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    // Without a tray icon a hidden window could never come back: it stays
    // iconified on the task bar instead.
    if (trayAdded_) show(false);
}

void CMainDlg::onTrayNotify(LPARAM mouseMessage) {
    if (mouseMessage == WM_LBUTTONDOWN) {
        // Iconified and hidden both count as away, since minimizeToTray can leave the window in
        // either state. A left click then restores and shows it; otherwise the click sends it
        // away.
        if (minimised() || !isShown()) {
            dispatchMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
            show(true);
        } else {
            minimizeToTray();
        }
    } else if (mouseMessage == WM_RBUTTONDOWN) {
        showSettingsMenu();
    }
}

void CMainDlg::showSettingsMenu() {
    app().trackMenu("smenuex:menuex_settings", hwnd(), app().windowBackend().cursorPos());
}

// Answers 1 to the session messages, which lets the session end, and to suspend and automatic
// resume; other power events get 0. The connection's state is carried from suspend to resume in
// the user object's two flags.
LRESULT CMainDlg::onPowerEvent(UINT msg, WPARAM wp) {
    auto& user = *deps_.user;
    if (msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION) {
        {
            // The session's end waits while the settings are written. Without
            // the lock they are written all the same (and again on close).
            std::shared_ptr<void> block =
                deps_.blockShutdown ? deps_.blockShutdown("Saving Settings") : nullptr;
            // The block is held by a local pointer and released at the end of this scope, so
            // shutdown is delayed just for the write.
            if (deps_.context) deps_.context->saveSettings();
        }
        tunproxy::msgInfo("WM_QUERYENDSESSION Or WM_ENDSESSION Occur ");
        // The session ends for real: the tunnel comes down and the program
        // ends as on a close, rather than being killed with routes in place.
        if (msg == WM_ENDSESSION && wp != 0) app().messages().postMessage(hwnd(), WM_CLOSE);
        return 1;
    }
    if (wp == PBT_APMSUSPEND) {
        if (connection().tunnelStands()) {
            // Set only when the suspend found a tunnel standing, so waking from any other suspend
            // does not connect by itself.
            user.suspendedWhileConnected = true;
            user.resumed = false;
            tunproxy::msgInfo("WM_POWERBROADCAST PBT_APMSUSPEND Event Occur Step 1");
            onDisconnectClicked();
            tunproxy::msgInfo("WM_POWERBROADCAST PBT_APMSUSPEND Event Occur Step 2");
            // Called here and not left to handleWindowMessage, so that the sleep hold is updated
            // before suspendHandled reports that the machine may sleep.
            followConnection();
        }
        // The machine may sleep now: the tunnel is down.
        if (deps_.suspendHandled) deps_.suspendHandled();
        return 1;
    }
    if (wp == PBT_APMRESUMEAUTOMATIC) {
        if (user.suspendedWhileConnected) {
            // Cleared before the wait, so a second resume message does not connect again.
            user.suspendedWhileConnected = false;
            user.resumed = true;
            // The window's own thread waits here, handling no other message between rounds. If the
            // driver never turns up, the loop runs out and no connection is tried.
            for (int round = 0; round < kResumeRounds; ++round) {
                // Without a check supplied the driver counts as present, and the first round
                // connects at once.
                if (!deps_.tunAvailable || deps_.tunAvailable()) {
                    onConnectClicked();
                    tunproxy::msgInfo("WM_POWERBROADCAST  PBT_APMRESUMEAUTOMATIC Event Occur");
                    return 1;
                }
                tunproxy::msgInfo("Driver not loaded waiting loop count: %d", round);
                if (deps_.sleepMs)
                    deps_.sleepMs(kResumeSleepMs);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(kResumeSleepMs));
            }
            tunproxy::msgInfo("WM_POWERBROADCAST  PBT_APMRESUMEAUTOMATIC Event Occur");
        }
        return 1;
    }
    return 0;
}

void CMainDlg::onSize(WPARAM type, LPARAM size) {
    // The last real size is kept while minimised, so a restore to the same size has nothing to do.
    if (type == SIZE_MINIMIZED) return;
    // Width is in the low word and height in the high one: 0x012C0190 is 400 wide and 300 high.
    const int w = static_cast<int>(size & 0xFFFF), h = static_cast<int>((size >> 16) & 0xFFFF);
    if (w == lastWidth_ && h == lastHeight_) return;
    lastWidth_ = w;
    lastHeight_ = h;
    setRoundCorners(4, 4);
}

void CMainDlg::onRpcSuccess(WPARAM member, LPARAM reply) {
    // A pointer to member can be wider than a WPARAM, so its address travels instead. It and the
    // reply belong to the sender and may be used only until this returns.
    const auto* m = reinterpret_cast<const SuccessMember*>(member);
    const auto* body = reinterpret_cast<const std::string*>(reply);
    if (m && *m && body) (this->*(*m))(*body);
}

void CMainDlg::onRpcFailure(WPARAM member, LPARAM code) {
    const auto* m = reinterpret_cast<const FailureMember*>(member);
    // The code travels by value, and the cast brings a negative one back unchanged: -1 stays -1. A
    // null member means that nobody wants to hear of the failure.
    if (m && *m) (this->*(*m))(static_cast<int32_t>(code));
}

bool CMainDlg::saveSettingsForUser() {
    // Without a context nothing is written and the answer is false.
    return deps_.context && deps_.context->saveSettingsForUser(toWindowHandle(hwnd()));
}

void CMainDlg::onRegionsUpdated() {
    auto& ctx = *deps_.context;
    // A region that already has servers is kept; the update only fills in a first choice, taken
    // from the front of the list.
    if (!ctx.currentRegion.servers.empty()) return;
    // A local copy, so the front entry stays valid while its fields are taken over.
    const auto regions = ctx.regions();
    if (regions.empty()) return;
    ctx.currentRegion.servers = regions.front().servers;
    ctx.currentRegion.clusterName = regions.front().clusterName;
    ctx.currentRegion.region = regions.front().region;
    // Saved at once, so the choice made here is part of the stored settings.
    ctx.saveSettings();
}

// ---- RPC result hand-over

AsyncMainDlgRpccallback::AsyncMainDlgRpccallback(CMainDlg* target, CMainDlg::SuccessMember success,
                                                 CMainDlg::FailureMember failure)
    : target_(target), window_(target ? target->hwnd() : kNullHwnd), success_(success), failure_(failure) {}

void AsyncMainDlgRpccallback::onSuccess(const std::string& reply) {
    // The member pointer and the reply stay valid: this thread waits in the
    // send until the window's thread has run the member (or refused it).
    app::sendWindowMessage(toWindowHandle(window_), WM_RPC_SUCCESS, reinterpret_cast<uintptr_t>(&success_),
                           reinterpret_cast<intptr_t>(&reply));
}

void AsyncMainDlgRpccallback::onFailure(int code) {
    // The address of failure_ is good for the whole call because the send returns only after the
    // window has dealt with it.
    app::sendWindowMessage(toWindowHandle(window_), WM_RPC_FAILURE, reinterpret_cast<uintptr_t>(&failure_),
                           code);
}

// The callback takes the window's handle when it is built, so this must be called once the window
// has one. A null dlg leaves it with kNullHwnd.
std::shared_ptr<AsyncRpcCallbackBase> makeMainDlgCallback(CMainDlg* dlg, CMainDlg::SuccessMember success,
                                                          CMainDlg::FailureMember failure) {
    return std::make_shared<AsyncMainDlgRpccallback>(dlg, success, failure);
}

}  // namespace qor::ui
