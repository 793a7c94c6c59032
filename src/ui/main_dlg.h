#pragma once
// The client's main window: a 370x600 borderless host window whose pages
// are the pages of the tab control "tab_main". This header is the frame
// (messages, timers, tray, power events, the RPC result hand-over, the
// event map); each page's handlers live in a file of their own
// (page_signin.cpp, page_home.cpp, page_account.cpp, page_buy.cpp) and the
// chrome, prompt and loading dialog in page_chrome.cpp.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/connection_state.h"
#include "app/content/catalogue.h"
#include "app/content/game_list.h"
#include "app/port/window_port.h"
#include "app/tunnel_access.h"
#include "platform/launch/launch.h"
#include "transport/base/interfaces.h"
#include "ui/controls/own_controls.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"

namespace app {
class UserProfileStatusPB;
}  // namespace app

namespace qor::app {
class AppContext;
class UserCenter;
class RpcHttpProxy;
}  // namespace qor::app

namespace qor::ui {

// Messages of the main window (WM_USER+n) that the rest of the program
// sends or posts to it. A message never carries ownership: a pointer in it
// is lent by a sender that waits until the window has handled the message
// or refused it, so nothing is lost when the window or its queue ends first.
inline constexpr UINT WM_RPC_SUCCESS = WM_USER + 1;
inline constexpr UINT WM_RPC_FAILURE = WM_USER + 2;
inline constexpr UINT WM_REGIONS_UPDATED = WM_USER + 3;
inline constexpr UINT WM_CONNECTION_STATE = WM_USER + 4;
inline constexpr UINT WM_CONFIG_VPNCONFIG = WM_USER + 5;
inline constexpr UINT WM_CONFIG_WINDOWS_UPDATE = WM_USER + 6;
inline constexpr UINT WM_CONFIG_CLUSTERNAME = WM_USER + 7;
// lParam: the catalogue thread's lists, lent; the handler moves them out.
inline constexpr UINT WM_CATALOGUE_READY = WM_USER + 8;
inline constexpr UINT WM_PRODUCT_SELECTED = WM_USER + 9;
inline constexpr UINT WM_WEIXIN_QR_READY = WM_USER + 10;
inline constexpr UINT WM_ORDERS_READY = WM_USER + 12;
inline constexpr UINT WM_ALLOT_SUCCEEDED = WM_USER + 13;
inline constexpr UINT WM_GAME_CONFIG_CHANGED = WM_USER + 14;
inline constexpr UINT WM_SHOW_LOADING = WM_USER + 15;
inline constexpr UINT WM_HIDE_LOADING = WM_USER + 16;
// A link's opener started but could not open it (no browser): the window
// says so instead of a page that says a browser opened.
inline constexpr UINT WM_LINK_NOT_OPENED = WM_USER + 17;
// The catalogue did not come (no answer, not HTTP 200, not a catalogue, or
// refused at the reply cap), or came without a product to sell: the buy
// page says so. wParam: which of the two.
inline constexpr UINT WM_CATALOGUE_FAILED = WM_USER + 18;
inline constexpr WPARAM kCatalogueNotLoaded = 0;
inline constexpr WPARAM kCatalogueHasNoProducts = 1;
// A save the user asked for could not be written: the window says so.
inline constexpr UINT WM_SETTINGS_NOT_SAVED = app::kWmSettingsNotSaved;
inline constexpr const wchar_t* kSettingsNotSavedText = L"设置保存失败";
inline constexpr UINT WM_TRAY_NOTIFY = 2125;

// wParam of WM_CONNECTION_STATE: the access login succeeded, failed (lParam:
// the code), the tunnel ended on its own and the application has taken
// the connect down (lParam: why, app::TunnelEnd), the login was lost and the access client
// logs in again (lParam 0), or a server refused the login and the client
// goes on trying (lParam 0), or another program's route or rule holds the
// tunnel's traffic (lParam 1) or no longer (lParam 0).
inline constexpr WPARAM kConnectionLoggedIn = 1;
inline constexpr WPARAM kConnectionLoginFailed = 2;
inline constexpr WPARAM kConnectionTunnelEnded = app::kConnectionEnded;
inline constexpr WPARAM kConnectionLoginLost = app::kConnectionLost;
inline constexpr WPARAM kConnectionLoginRefused = app::kConnectionRefused;
inline constexpr WPARAM kConnectionRoutesHeld = app::kConnectionHeld;

// Power events (wParam of WM_POWERBROADCAST).
inline constexpr WPARAM PBT_APMSUSPEND = 4;
inline constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 18;

// Timers of the main window.
inline constexpr uintptr_t kTimerSplash = 11;
inline constexpr uint32_t kSplashMs = 2000;
inline constexpr uintptr_t kTimerClock = 12;
inline constexpr uint32_t kClockMs = 1000;
// Runs while a login is awaited (a first one, or one to replace a login
// lost): its bound is the user centre's reach bound.
inline constexpr uintptr_t kTimerReach = 13;

// Settings-menu commands (WM_COMMAND, notification code 0).
inline constexpr int kCmdTerms = 2;
inline constexpr int kCmdPrivacy = 3;
inline constexpr int kCmdQuit = 5;
inline constexpr int kCmdSignOut = 6;
inline constexpr int kCmdIntelligentRoute = 7;

class AsyncLoading;

// What the window needs from outside the toolkit; the program passes the
// real pieces, tests fakes.
struct MainDlgDeps {
    std::shared_ptr<app::AppContext> context;
    std::shared_ptr<app::UserCenter> user;
    std::shared_ptr<app::RpcHttpProxy> rpc;
    // The tunnel device can be opened (after a resume the system may need a
    // moment); empty: always true.
    std::function<bool()> tunAvailable;
    // Sleeps on the UI thread between resume checks; empty: a real sleep.
    std::function<void(int ms)> sleepMs;
    // Seconds since 1970; empty: time().
    std::function<int64_t()> now;
    // Opens a web page, or a page the window wrote, in the user's browser:
    // false when no opener could start. `failed` (any thread) hears of an
    // opener that started but could not open it. Empty: nothing is opened.
    std::function<bool(const std::string& url, std::function<void()> failed)> openUrl;
    // Whether the process may bring the tunnel up (TUN device, routes,
    // filters), told to `tell` on the calling thread when it is known at
    // once, else later from another thread: opening the root helper waits
    // while pkexec asks for the administrator's password, and the window
    // keeps drawing meanwhile. `tell` may first hear kAsking (the password
    // is being asked), then once the answer. Empty: granted. A connect
    // without it says why on the status line.
    std::function<void(std::function<void(app::TunnelAccess)> tell)> askTunnelAccess;
    // Ends what askTunnelAccess still waits on (pkexec and its prompt), so a
    // cancel leaves nothing asking. Empty: nothing to end.
    std::function<void()> withdrawTunnelAccess;
    // The system's sleep waits while the tunnel is up (true), so a suspend
    // can take it down first; suspendHandled lets it sleep once that is done.
    // Empty: sleep is not held.
    std::function<void(bool connected)> holdSleep;
    std::function<void()> suspendHandled;
    // The session's end waits while the handle lives; empty or a null
    // handle: it does not wait.
    std::function<std::shared_ptr<void>(const std::string& why)> blockShutdown;
};

class CMainDlg : public HostWindow {
public:
    using SuccessMember = void (CMainDlg::*)(const std::string& reply);
    using FailureMember = void (CMainDlg::*)(int32_t code);
    using Handler = void (CMainDlg::*)();

    // A clicked control's id and the page handler it runs.
    struct EventRoute {
        const char* name;
        int id;
        Handler handler;
    };

    CMainDlg(Application& app, MainDlgDeps deps);
    ~CMainDlg() override;  // removes the tray icon, saves the game list

    // The id-routed part of the event map ("btn_close" and "btn_min" go by
    // name).
    static const std::vector<EventRoute>& eventRoutes();

    bool handleEvent(Event& e) override;
    // The close button while the loading dialog spins closes the window
    // the full way, as SIGTERM does.
    bool clickRefused(Control* c) override;

    // ---- frame (main_dlg.cpp)
    LRESULT onInitDialog();
    void onClose();
    void onCommand(int id, int code);
    void onTimer(uintptr_t id);
    void onTrayNotify(LPARAM mouseMessage);
    void minimizeToTray();
    void showSettingsMenu();
    LRESULT onPowerEvent(UINT msg, WPARAM wp);
    void onSize(WPARAM type, LPARAM size);
    void onRpcSuccess(WPARAM member, LPARAM reply);
    void onRpcFailure(WPARAM member, LPARAM code);
    void onRegionsUpdated();
    // Saves the settings for something the user did; a save that fails is
    // prompted (once until one succeeds again).
    bool saveSettingsForUser();
    bool initialised() const { return initialised_ != 0; }
    bool trayAdded() const { return trayAdded_; }
    const SShellNotifyIcon& trayIcon() const { return trayIcon_; }
    const MainDlgDeps& deps() const { return deps_; }
    int64_t now() const;

    // ---- chrome, prompt, loading (page_chrome.cpp)
    void setPageChrome(int style);
    void postShowLoading();
    void postHideLoading();
    void onShowLoading();
    void onHideLoading();
    AsyncLoading* loadingDialog() const { return loadingDialog_; }
    // Show requests not yet matched by a hide (may be negative while a hide
    // overtook its show).
    int loadingRequests() const { return loadingRequests_; }
    // A prompt with text over this window (modal).
    void prompt(const std::wstring& text);

    // ---- sign-in pages (page_signin.cpp)
    void showSplash();
    void onSplashEnd();
    void showPrivacyPage();
    void onPrivacyAccepted();
    void onPrivacyRejected();
    void showPhonePage();
    void onPhoneSubmit();
    void requestSmsCode(int32_t countryCode, int64_t phone);
    void onSmsCodeSent(const std::string& reply);
    void showSmsPage();
    bool onSmsCodeChanged(Event& e);
    void onSmsSendClicked();
    void signInBySmsCode(int32_t countryCode, int64_t phone, const std::string& code);
    void onSignedIn(const std::string& reply);
    void onSignInFailed(int32_t code);
    void showDefaultPage();
    void showTermsPage();
    void showPrivacyPolicyPage();
    void showPrivacyPolicyFromPhone();

    // ---- home page and connect flow (page_home.cpp)
    void showHomePage();
    void onConnectClicked();
    void requestUserStatus();
    void onUserStatusForConnect(const std::string& reply);
    // false (nothing applied) when the profile's token is refused.
    bool applyUserStatus(const ::app::UserProfileStatusPB& profile);
    int64_t currentUserId() const;
    void requestAccessServer(int64_t uid, bool flag);
    // job: the reply's server hosts looked up already (on the call's
    // worker); null does the whole connect road here. True when the tunnel
    // is up and waits for the job's pins (onServersPinned).
    bool onAccessServer(const std::string& reply, const std::shared_ptr<app::ServerPinJob>& job = nullptr);
    void onServersPinned(const std::shared_ptr<app::ServerPinJob>& job);
    void onAccessServerFailed(int32_t code);
    void onCancelConnect();
    void onDisconnectClicked();
    void onConnectionState(WPARAM result, LPARAM code);
    void onRpcErrorPrompt(int32_t code);
    void requestUserStatusRefresh();
    void onUserStatusRefreshed(const std::string& reply);
    void onUserStatusRefreshFailed(int32_t code);
    std::string formatElapsed() const;
    // The bound of the login awaited passed (timer kTimerReach).
    void onReachBoundPassed();
    // Where the connection stands (the user centre's, which this window
    // shows). A connect attempt's replies and its login result count only
    // while that attempt is the current one.
    using ConnectPhase = app::ConnectionPhase;
    ConnectPhase connectPhase() const;
    uint64_t connectAttempt() const { return connectAttempt_; }

    // ---- account page (page_account.cpp)
    void showMinePage();
    void onLogoutClicked();
    void onLogoutDone(const std::string& reply);
    void onLogoutFailed(int32_t code);
    // The identity leaves every copy (context, session, RPC client), saved.
    void signOutLocally();

    // ---- purchase pages (page_buy.cpp)
    void showBuyPage();
    void onBuyClicked();
    void onFinishOrderPay();
    // lists: the catalogue thread's products (lent, moved out here), or 0
    // to bind the lists the window holds.
    LRESULT onCatalogueReady(LPARAM lists = 0);
    LRESULT onCatalogueFailed(WPARAM why);
    LRESULT onProductSelected(WPARAM index);
    LRESULT onShowWeixinQr();
    LRESULT onOrdersReady();
    void loadVipCatalogue();
    void onOrderCreated(const std::string& reply);
    void onOrderFailed(int32_t code);
    void showWeixinPayPage();
    void showAlipayPage();
    void onOrderHistory(const std::string& reply);
    void onAlipayOrderCreated(const std::string& reply);
    // Opens a payment page in the browser: https only.
    bool openPaymentLink(const std::string& url);
    // Opens a link; when none can open (now or once the opener ends), the
    // window prompts "无法打开浏览器" and leaves the Alipay waiting page.
    bool openLink(const std::string& url);
    LRESULT onLinkNotOpened();
    // The Alipay form page last written; removed when the window closes.
    const platform::launch::TemporaryPage* alipayFormPage() const { return alipayFormPage_.get(); }
    app::VipProductList vipProducts, svipProducts;
    int selectedProduct = 0;
    std::string weixinCodeUrl;
    std::string orderId;
    std::vector<app::PayOrderItem> orders;

    // ---- not wired to a control, timer or message yet: remote configuration,
    // update offer, other pages (main_dlg_unwired.cpp)
    void requestClusterNames();
    void requestUpdateInfo();
    void requestHomepageInfo();
    void requestGameConfig();
    void onClusterNames(const std::string& reply);
    void onUpdateInfo(const std::string& reply);
    void onHomepageInfo(const std::string& reply);
    void onGameConfig(const std::string& reply);
    void onAllotSucceeded(const std::string& reply);
    void offerUpdate();
    void showNewVersionPage();
    void skipUpdate();
    void showAboutPage();
    void showGameListPage();
    void openRegionDialog();
    void maximize();
    void restore();
    void clearTrafficStatus();
    bool userHasUid() const;
    void stampUpdateTime();
    // Game list file (WM_USER+14 reloads it; the destructor saves it).
    void loadGameList();
    void saveGameList();
    std::vector<app::GameItem> games;

    // Controls kept by onInitDialog (null when the layout lacks them).
    TabCtrl* mainTab = nullptr;        // "tab_main"
    TabCtrl* mainPageTab = nullptr;    // "velmr_main_tab"
    TabCtrl* connectTab = nullptr;     // "velmar_connecting"
    TabCtrl* buyTab = nullptr;         // "tab_velmar_buy"
    Control* weixinPayPage = nullptr;  // "tab_velmar_weixin_pay"
    Control* alipayPage = nullptr;     // "tab_velmar_alipay"
    Control* statusText = nullptr;     // "velmar_status"
    int64_t connectStartTime = 0;

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

public:
    // Tells holdSleep when whether the tunnel stands has changed (after
    // every handler, whichever road changed it: the connect's steps that
    // run on the window's thread call it too).
    void followConnection();

private:
    bool routeWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
    bool sleepHeld_ = false;
    MainDlgDeps deps_;
    int initialised_ = 0;
    SShellNotifyIcon trayIcon_;
    bool trayAdded_ = false;
    AsyncLoading* loadingDialog_ = nullptr;
    int loadingRequests_ = 0;
    int lastWidth_ = -1, lastHeight_ = -1;
    // Connect flow (page_home.cpp).
    app::ConnectionState& connection() const;
    void endConnectAttempt(const std::wstring& status);
    void showConnected();
    void showReconnecting();
    // Another program's route or rule sends traffic past the tunnel (the
    // leak guard drops it): never shown as connected meanwhile.
    void showRoutesHeld(bool held);
    // The line under the status, shown with text.
    void showHint(const char* text);
    void armReachTimer();
    bool routesHeld_ = false;
    uint64_t connectAttempt_ = 0;
    bool accessAsked_ = false;  // askTunnelAccess has not answered this attempt yet
    // When the login being re-established was lost (the window's clock).
    std::optional<std::chrono::steady_clock::time_point> lostAt_;
    int selectedPerTab_[2] = {0, 0};  // the product chosen on each buy tab
    bool buyTabWatched_ = false;
    std::vector<std::thread> iconJobs_;
    std::unique_ptr<platform::launch::TemporaryPage> alipayFormPage_;
};

// "0755" -> 755: trimmed decimal digits, greater than 0, within 64 bits.
std::optional<int64_t> parsePhoneNumber(const std::string& text);

// The main window's completion of an HTTPS RPC: the result is sent to the
// window's thread (the worker waits until the member ran there); once the
// window is gone nothing runs.
class AsyncMainDlgRpccallback final : public AsyncRpcCallbackBase {
public:
    AsyncMainDlgRpccallback(CMainDlg* target, CMainDlg::SuccessMember success,
                            CMainDlg::FailureMember failure);
    void onSuccess(const std::string& reply) override;
    void onFailure(int code) override;

private:
    CMainDlg* target_;
    Hwnd window_;
    CMainDlg::SuccessMember success_;
    CMainDlg::FailureMember failure_;
};

std::shared_ptr<AsyncRpcCallbackBase> makeMainDlgCallback(CMainDlg* dlg, CMainDlg::SuccessMember success,
                                                          CMainDlg::FailureMember failure);

// The modal prompt: one text and a close button.
class MsgPrompt final : public HostDialog {
public:
    MsgPrompt(Application& app, const std::wstring* text);

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

private:
    const std::wstring* text_;
};

// The small modal spinner shown while a request runs.
class AsyncLoading final : public HostDialog {
public:
    explicit AsyncLoading(Application& app);
    // No key closes it: it goes when its requests have answered.
    bool dialogKey(uint32_t, Control* = nullptr) override { return false; }

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
};

// Runs a prompt modally over owner; returns when the user closed it.
void showPrompt(Application& app, Hwnd owner, const std::wstring& text);

// The tips dialog, modal without an owner.
void openTipsDialog(Application& app);
// Hands over to the updater: the window's full close first (tunnel down,
// settings saved), "updater.ini", then the updater named by the setting
// "updater" of "app.ini" ([update]) started detached; the loop ends.
void launchUpdater(CMainDlg& dlg);
// Gives a window an elliptic region.
void makeWindowElliptic(HostWindow& window);
// The e-mail and password checks: the error shown in the label (empty when
// the input passes).
bool checkEmailInput(Control* edit, Control* label);
bool checkPasswordInput(Control* edit, Control* label);

}  // namespace qor::ui
