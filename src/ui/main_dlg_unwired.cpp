// Members of the main window that no control, timer or message reaches yet:
// the remote configuration requests and replies, the update offer and the
// updater hand-over, the about and game-list pages, the region and tips
// dialogs, the e-mail sign-in checks and a few small helpers. Beside them the
// game list file, which a message reloads and the destructor saves.

#include <unistd.h>

#include "allot.pb.h"
#include "app/app_context.h"
#include "app/constants.h"
#include "app/content/game_list.h"
#include "app/content/remote_config.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "app/user_center.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/launch/launch.h"
#include "protos/proto_io.h"
#include "ui/dlg_tips.h"
#include "ui/dlg_vpn_location.h"
#include "ui/list_adapters.h"
#include "ui/main_dlg.h"

namespace qor::ui {

namespace {

// Milliseconds, so a configuration request is given 15 seconds.
constexpr int32_t kConfigTimeoutMs = 15000;
// Sent as the wParam of WM_SYSCOMMAND by maximize() and restore(); the values are the Win32
// numbers of these commands.
constexpr WPARAM kScMaximize = 0xF030;
constexpr WPARAM kScRestore = 0xF120;
// The updater program: an absolute path in "app.ini" ([update] updater).
constexpr const wchar_t* kUpdaterKey = L"updater";

// Shared road of the four configuration requests. The request carries the version already held for
// the item. The reply comes back through makeMainDlgCallback, so success runs on the window's
// thread and may touch controls; a failure of any item goes to onRpcErrorPrompt. Without a context
// or an RPC client nothing is sent and neither member runs.
void sendConfigRequest(CMainDlg& dlg, app::ConfigItem item, CMainDlg::SuccessMember success) {
    auto ctx = dlg.deps().context;
    if (!ctx || !ctx->services().rpc) return;
    ctx->services().rpc->asyncCall(
        app::kMethodGetAppConfig(), app::buildAppConfigRequest(item, app::heldConfigVersion(*ctx, item)),
        kConfigTimeoutMs, makeMainDlgCallback(&dlg, success, &CMainDlg::onRpcErrorPrompt));
}

std::wstring trimmedText(Control* edit) {
    return edit ? app::Utf8ToWide(edit->text()) : std::wstring();
}

}  // namespace

// ---- remote configuration

void CMainDlg::requestClusterNames() {
    sendConfigRequest(*this, app::ConfigItem::ClusterNames, &CMainDlg::onClusterNames);
}
void CMainDlg::requestUpdateInfo() {
    sendConfigRequest(*this, app::ConfigItem::UpdateInfo, &CMainDlg::onUpdateInfo);
}
void CMainDlg::requestHomepageInfo() {
    sendConfigRequest(*this, app::ConfigItem::HomepageInfo, &CMainDlg::onHomepageInfo);
}
void CMainDlg::requestGameConfig() {
    sendConfigRequest(*this, app::ConfigItem::GameConfig, &CMainDlg::onGameConfig);
}

// The message goes out only when applyConfigReply returns true, so its handler finds the context
// already updated. onUpdateInfo and onHomepageInfo follow the same order with their own item and
// message.
void CMainDlg::onClusterNames(const std::string& reply) {
    if (app::applyConfigReply(*deps_.context, app::ConfigItem::ClusterNames, reply))
        app().messages().sendMessage(hwnd(), WM_CONFIG_CLUSTERNAME);
}

void CMainDlg::onUpdateInfo(const std::string& reply) {
    if (app::applyConfigReply(*deps_.context, app::ConfigItem::UpdateInfo, reply))
        app().messages().sendMessage(hwnd(), WM_CONFIG_WINDOWS_UPDATE);
}

void CMainDlg::onHomepageInfo(const std::string& reply) {
    if (app::applyConfigReply(*deps_.context, app::ConfigItem::HomepageInfo, reply))
        app().messages().sendMessage(hwnd(), WM_CONFIG_VPNCONFIG);
}

// Every outcome but Ignored announces the change, and the message makes the window reload its game
// list. It does not wait for the icons, which may still be downloading then.
void CMainDlg::onGameConfig(const std::string& reply) {
    std::vector<std::wstring> icons;
    const auto outcome = app::applyGameConfigReply(*deps_.context, reply, icons);
    if (outcome == app::GameConfigOutcome::Ignored) return;
    for (const auto& url : icons) {
        try {
            // The URL is captured by value because the icons vector ends with this method while
            // the thread may still run. If the system can't start a thread, std::system_error is
            // caught for that icon alone and the loop goes on.
            iconJobs_.emplace_back([url] { app::downloadGameIcon(url); });
        } catch (const std::system_error& e) {
            tunproxy::msgInfo("game icon not fetched: %s", e.what());
        }
    }
    app().messages().sendMessage(hwnd(), WM_GAME_CONFIG_CHANGED);
}

void CMainDlg::onAllotSucceeded(const std::string& reply) {
    ::app::AllotResponse r;
    if (proto::parseMessage(reply, r) == proto::ParseResult::Malformed) return;
    // A reply without a code counts as no success, as does any code but 0. The message is posted,
    // so this returns before its handler runs.
    if (r.has_code() && r.code() == 0) app().messages().postMessage(hwnd(), WM_ALLOT_SUCCEEDED);
}

// ---- game list file

void CMainDlg::loadGameList() {
    // The qualifier picks the free function over this member of the same name. Without a context
    // the list stays as it was.
    if (deps_.context) app::loadGameList(deps_.context->games, games);
}

void CMainDlg::saveGameList() {
    app::saveGameList(games);
}

// ---- update offer

void CMainDlg::offerUpdate() {
    // Nothing is shown unless the held configuration forces the update.
    if (deps_.context && deps_.context->forceUpdate) showNewVersionPage();
}

void CMainDlg::showNewVersionPage() {
    setPageChrome(108);
    if (mainTab) mainTab->setCurSel("tab_new_version_page");
    if (Control* t = findByName("newversion_update_info")) {
        const std::wstring& text = deps_.context->updateInfo.updateInfo;
        t->setText(text.empty() ? "有新的版本需要更新" : app::WideToUtf8(text));
    }
}

// The page changes before the save, so a prompt about a failed save appears over the default page.
// The skip is kept with its time in seconds since 1970.
void CMainDlg::skipUpdate() {
    showDefaultPage();
    deps_.context->skipVersion = true;
    deps_.context->skipTime = now();
    saveSettingsForUser();
}

void launchUpdater(CMainDlg& dlg) {
    auto ctx = dlg.deps().context;
    if (!ctx) return;
    Application& app = dlg.app();
    // The updater fetches and runs what this URL names: only over https.
    const std::string url = app::WideToUtf8(ctx->updateInfo.downloadUrl);
    if (url.rfind("https://", 0) != 0 || !platform::launch::linkRefusal(url).empty()) {
        tunproxy::msgInfo("update not started: the download URL is not https");
        return;
    }
    std::wstring updater;
    {
        // Read before the window closes; a missing key gives an empty path, which is refused
        // further down.
        app::CIniAppSettings ini(app::getAppIniPath());
        updater = ini.GetStringDefault(app::ini::kUpdate, kUpdaterKey, L"");
    }
    // The full close first: tunnel down, settings saved, window gone.
    dlg.onClose();
    // The window is closed by now, so each way out from here must post the quit message or the
    // loop would run on without it. ctx, a shared pointer of its own, keeps the context alive for
    // this call.
    if (!ctx->writeUpdaterIni(static_cast<int64_t>(::getpid()))) {
        app.messages().postQuitMessage(0);
        return;
    }
    const std::string path = app::WideToUtf8(updater);
    // A relative path is refused, since it would depend on the working directory; the file must
    // also be executable by this user.
    if (path.empty() || path.front() != '/' || ::access(path.c_str(), X_OK) != 0) {
        tunproxy::msgInfo("no updater installed (%s)", path.empty() ? "none configured" : path.c_str());
    } else {
        const auto r = platform::launch::spawnDetached(path, {path});
        if (!r.ok) tunproxy::msgInfo("updater not started: %s", r.message.c_str());
    }
    app.messages().postQuitMessage(0);
}

// ---- other pages and dialogs

void CMainDlg::showAboutPage() {
    setPageChrome(107);
    if (mainTab) mainTab->setCurSel("tab_about_us_page");
}

void CMainDlg::showGameListPage() {
    setPageChrome(111);
    if (mainTab) mainTab->setCurSel("tab_game_list_management_page");
    auto* view = dynamic_cast<ListViewCtrl*>(findByName("gamelist_tileview"));
    // The adapter gets the address of the member list, not a copy. With an empty list the view
    // keeps the adapter it had.
    if (view && !games.empty()) view->setAdapter(std::make_shared<GameListTileAdapter>(this, &games));
}

void CMainDlg::openRegionDialog() {
    const std::string colour = mainTab ? mainTab->attribute("colorBkgnd") : std::string();
    if (mainTab) mainTab->setAttribute("colorBkgnd", "#0000001F");
    DlgVpnLocation dialog(app(), deps_.context);
    // doModal returns once the dialog is closed; only result 1 connects, and the server list is
    // pushed first so that the connect finds it. The background colour is put back for every
    // result.
    if (dialog.doModal(hwnd()) == 1) {
        deps_.context->pushDefaultServerList();
        onConnectClicked();
    }
    if (mainTab) mainTab->setAttribute("colorBkgnd", colour.empty() ? "#00000000" : colour);
}

void openTipsDialog(Application& app) {
    DlgTips dialog(app);
    dialog.doModal(kNullHwnd);
}

// A null edit is checked as empty text, and a null label only drops the display. Passing input
// clears an error shown earlier.
bool checkEmailInput(Control* edit, Control* label) {
    const std::wstring error = app::emailInputError(trimmedText(edit));
    if (label) label->setText(app::WideToUtf8(error));
    return error.empty();
}

bool checkPasswordInput(Control* edit, Control* label) {
    const std::wstring error = app::passwordInputError(trimmedText(edit));
    if (label) label->setText(app::WideToUtf8(error));
    return error.empty();
}

// ---- small helpers

void makeWindowElliptic(HostWindow& window) {
    const Rect& r = window.root().rect();
    window.setRoundCorners(r.width(), r.height());
}

void CMainDlg::clearTrafficStatus() {
    if (Control* t = findByName("traffic_flow_status_txt")) t->setText("");
}

bool CMainDlg::userHasUid() const {
    // Tests that the field is present, not its value.
    return deps_.user && deps_.user->status.has_uid();
}

void CMainDlg::stampUpdateTime() {
    // Hands the held regions back unchanged, so only their time is new.
    deps_.context->setRegions(deps_.context->regions(), now());
}

void CMainDlg::maximize() {
    dispatchMessage(WM_SYSCOMMAND, kScMaximize, 0);
}

void CMainDlg::restore() {
    dispatchMessage(WM_SYSCOMMAND, kScRestore, 0);
}

}  // namespace qor::ui
