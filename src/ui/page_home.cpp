// The home page and the connect flow.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account.pb.h"
#include "app/app_context.h"
#include "app/constants.h"
#include "app/error_text.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "app/tunnel_access.h"
#include "app/user_center.h"
#include "common/tunproxy/road/tun_operation.h"
#include "protos/proto_io.h"
#include "ui/main_dlg.h"
#include "ui/port/toolkit_port.h"

namespace qor::ui {

namespace {

constexpr uintptr_t kTimerConnect = 9;
constexpr const char* kIdleText = "点击加速";
constexpr const char* kLoggingInText = "正进入加速";
constexpr const wchar_t* kUnknownError = L"未知错误";
// The tunnel ended without the user asking: why, under the button.
const wchar_t* tunnelEndedText(LPARAM why) {
    switch (static_cast<app::TunnelEnd>(why)) {
        case app::TunnelEnd::kAdapterRemoved:
            return L"加速网卡已被移除，连接已中断";
        case app::TunnelEnd::kRoutesTaken:
            return L"其他程序修改了路由，连接已中断";
        case app::TunnelEnd::kRoutesRefused:
            return L"无法设置加速路由，连接已中断";
        case app::TunnelEnd::kGuardLost:
            return L"无法阻止流量绕过加速，连接已中断";
        case app::TunnelEnd::kHelperStopped:
            return L"后台服务已停止，连接已中断";
        case app::TunnelEnd::kUnknown:
            break;
    }
    return L"连接意外中断";
}
// DNS was shut by an earlier run that ended while connected, and the way
// out: a connect gives it back first.
constexpr const char* kDnsShutText = "DNS 仍被上次运行关闭，连接一次即可恢复";
// Another process's tunnel stands on this machine (another account's, or
// the one started as root): the connect is refused, nothing of it touched.
constexpr const wchar_t* kAnotherTunnelText = L"另一个账户的加速连接正在运行";
// The tunnel's adapter could not be opened: this connect ended, nothing of
// it is left, and the next one starts afresh.
constexpr const wchar_t* kAdapterFailedText = L"无法打开虚拟网卡，本次连接未建立";
// Another program's route or rule sends traffic past the tunnel; the leak
// guard drops it, so nothing passes until that goes.
constexpr const char* kRoutesHeldText = "其他程序修改了路由，流量已暂停";
// The login was lost; the tunnel stays (nothing leaks past it) while the
// access client logs in again.
constexpr const char* kReconnectingText = "连接中断，正在重连…";
// ... and it has not come back within the bound: still trying.
constexpr const char* kOutOfReachRetryingText = "无法连接加速服务器，正在重试…";
// A first login that did not come within the bound: the connect ended.
constexpr const wchar_t* kOutOfReachText = L"无法连接加速服务器";
// A server answered the login with a failure: the client goes on trying...
constexpr const char* kRefusedRetryingText = "加速服务器拒绝登录，正在重试…";
// ... and a first login ended at the bound.
constexpr const wchar_t* kRefusedText = L"加速服务器拒绝登录";
// Under the state while a lost login is re-established: the machine's
// traffic is held in the tunnel meanwhile, and the ring gives it back.
constexpr const char* kHintName = "velmar_status_hint";
constexpr const char* kReconnectHintText = "网络流量正等待隧道恢复，点击圆环可断开";
// Under the state while another program's route or rule holds the traffic:
// the tunnel is fine, that route is not, and its end lets traffic through.
constexpr const char* kRoutesHeldHintText = "其他程序的路由或规则让流量绕过隧道，已被拦截；撤销后自动恢复";

// A reply of one connect attempt: run on the window's thread, and only while
// that attempt is still the current one (a cancel or a new attempt drops
// what is late).
class ConnectStepCallback final : public AsyncRpcCallbackBase {
public:
    ConnectStepCallback(CMainDlg* target, CMainDlg::SuccessMember success, CMainDlg::FailureMember failure)
        : target_(target),
          window_(toWindowHandle(target->hwnd())),
          attempt_(target->connectAttempt()),
          success_(success),
          failure_(failure) {}
    void onSuccess(const std::string& reply) override {
        app::runOnWindowThread(window_, [target = target_, attempt = attempt_, member = success_, &reply] {
            if (target->connectAttempt() == attempt) std::invoke(member, target, reply);
            target->followConnection();
        });
    }
    void onFailure(int code) override {
        app::runOnWindowThread(window_, [target = target_, attempt = attempt_, member = failure_, code] {
            if (target->connectAttempt() == attempt) std::invoke(member, target, static_cast<int32_t>(code));
            target->followConnection();
        });
    }

private:
    CMainDlg* target_;
    app::WindowHandle window_;
    uint64_t attempt_;
    CMainDlg::SuccessMember success_;
    CMainDlg::FailureMember failure_;
};

// The access-server reply: the server hosts are looked up and pinned here,
// on the call's own worker thread (a resolver that does not answer holds a
// lookup for seconds, a name may resolve to thousands of addresses), while
// the window goes on answering; it takes the steps between (tunnel up, then
// routes and login) itself. A cancel on the window stops the worker at its
// next step and removes what it pinned.
class AccessServerCallback final : public AsyncRpcCallbackBase {
public:
    AccessServerCallback(CMainDlg* target, std::shared_ptr<app::AppContext> context)
        : target_(target),
          window_(toWindowHandle(target->hwnd())),
          attempt_(target->connectAttempt()),
          job_(context ? context->newServerJob() : nullptr) {}
    void onSuccess(const std::string& reply) override {
        ::app::GetAccessServerResponse response;
        const bool servers = job_ && proto::parseMessage(reply, response) != proto::ParseResult::Malformed &&
                             response.has_code() && response.code() == 0 && response.servers_size() > 0;
        if (servers)
            job_->lookUp(app::boundedServerList({response.servers().begin(), response.servers().end()}));
        bool pinsWanted = false;
        app::runOnWindowThread(window_, [&] {
            if (target_->connectAttempt() == attempt_)
                pinsWanted = target_->onAccessServer(reply, servers ? job_ : nullptr);
            target_->followConnection();
        });
        if (!pinsWanted) return;
        job_->pin();
        app::runOnWindowThread(window_, [&] {
            if (target_->connectAttempt() == attempt_) target_->onServersPinned(job_);
            target_->followConnection();
        });
    }
    void onFailure(int code) override {
        app::runOnWindowThread(window_, [target = target_, attempt = attempt_, code] {
            if (target->connectAttempt() == attempt) target->onAccessServerFailed(static_cast<int32_t>(code));
            target->followConnection();
        });
    }

private:
    CMainDlg* target_;
    app::WindowHandle window_;
    uint64_t attempt_;
    std::shared_ptr<app::ServerPinJob> job_;
};

}  // namespace

app::ConnectionState& CMainDlg::connection() const {
    return deps_.user->connection;
}

CMainDlg::ConnectPhase CMainDlg::connectPhase() const {
    return connection().phase();
}

void CMainDlg::showHomePage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_main_page");
    setPageChrome(15);
    if (mainPageTab) mainPageTab->setCurSel("velmar_home_page");
    const ConnectPhase phase = connectPhase();
    if (phase == ConnectPhase::kConnected) {
        if (connectTab) connectTab->setCurSel("P3");
        if (statusText) statusText->setText(formatElapsed());
    } else if (phase == ConnectPhase::kIdle) {
        if (connectTab) connectTab->setCurSel("P1");
        if (deps_.context) deps_.context->recheckDnsShut();
        const bool shut = deps_.context && deps_.context->dnsShutAtStart();
        if (statusText) statusText->setText(shut ? kDnsShutText : kIdleText);
    }
    // A connect under way, or a connection being re-established, keeps its
    // page and status line.
}

void CMainDlg::onConnectClicked() {
    if (connectPhase() != ConnectPhase::kIdle) return;
    ++connectAttempt_;
    connection().begin();
    if (connectTab) connectTab->setCurSel("P2");
    if (auto* l = find<SLoading>("velmr_page_loading")) l->start();
    if (!deps_.askTunnelAccess) return requestUserStatus();
    // The attempt stands while the answer is awaited, so a cancel or a sign-
    // out meanwhile ends it as any other step, and a late answer is dropped.
    const uint64_t attempt = connectAttempt_;
    const app::WindowHandle window = toWindowHandle(hwnd());
    const std::thread::id windowThread = std::this_thread::get_id();
    accessAsked_ = true;
    deps_.askTunnelAccess([this, attempt, window, windowThread](app::TunnelAccess access) {
        auto told = [this, attempt, access] {
            if (connectAttempt_ != attempt || !accessAsked_) return;
            if (access == app::TunnelAccess::kAsking) {
                if (statusText) statusText->setText(app::WideToUtf8(app::tunnelAccessText(access)));
                return;
            }
            accessAsked_ = false;
            // The helper's start gave back what a dead run shut.
            if (deps_.context) deps_.context->recheckDnsShut();
            if (access == app::TunnelAccess::kGranted) {
                if (statusText) statusText->setText(kIdleText);
                return requestUserStatus();
            }
            // Each failure says what happened: through the helper, "run as
            // root" would be the wrong advice.
            const std::wstring text = app::tunnelAccessText(access);
            endConnectAttempt(text.empty() ? app::Utf8ToWide(kIdleText) : text);
            if (!text.empty()) prompt(text);
        };
        if (std::this_thread::get_id() == windowThread)
            told();
        else
            app::runOnWindowThread(window, told);  // not run once the window is gone
    });
}

int64_t CMainDlg::currentUserId() const {
    if (deps_.user && deps_.user->status.IsInitialized() && deps_.user->status.has_uid())
        return static_cast<int64_t>(deps_.user->status.uid());
    return deps_.context ? deps_.context->uid : 0;
}

void CMainDlg::requestUserStatus() {
    ::app::GetUserStatusRequest request;
    request.set_uid(static_cast<uint64_t>(currentUserId()));
    if (deps_.rpc)
        deps_.rpc->asyncCall(app::kMethodGetUserStatus(), proto::serializeMessage(request),
                             std::make_shared<ConnectStepCallback>(this, &CMainDlg::onUserStatusForConnect,
                                                                   &CMainDlg::onAccessServerFailed));
}

void CMainDlg::onUserStatusForConnect(const std::string& reply) {
    if (connectPhase() != ConnectPhase::kUserStatus) return;
    ::app::GetUserStatusResponse response;
    const bool read = proto::parseMessage(reply, response) != proto::ParseResult::Malformed;
    if (!read || !response.has_code()) return endConnectAttempt(kUnknownError);
    if (response.code() != 0) {
        endConnectAttempt(app::errorCodeToText(response.code()));
        if (response.code() == 208) showPhonePage();
        return;
    }
    if (!response.has_profile() || !response.profile().IsInitialized())
        return endConnectAttempt(kUnknownError);
    const ::app::UserProfileStatusPB profile = response.profile();
    if (!applyUserStatus(profile)) return endConnectAttempt(kUnknownError);
    connection().askForServers();
    requestAccessServer(static_cast<int64_t>(profile.uid()), true);
}

bool CMainDlg::applyUserStatus(const ::app::UserProfileStatusPB& profile) {
    // A token no server hands out would only bloat the settings file.
    if (profile.has_token() && !app::tokenAcceptable(profile.token())) return false;
    deps_.user->status = profile;
    if (!deps_.context) return true;
    auto& ctx = *deps_.context;
    if (profile.has_uid()) ctx.uid = static_cast<int64_t>(profile.uid());
    if (profile.has_token()) ctx.token = profile.token();
    if (profile.has_country_code()) ctx.countryCode = profile.country_code();
    if (profile.has_phone()) ctx.lastLoggedInUser = static_cast<int64_t>(profile.phone());
    return true;
}

void CMainDlg::requestAccessServer(int64_t uid, bool flag) {
    ::app::GetAccessServerRequest request;
    request.set_uid(static_cast<uint64_t>(uid));
    request.set_flag_3(flag);
    if (deps_.rpc)
        deps_.rpc->asyncCall(app::kMethodGetAccessServer(), proto::serializeMessage(request),
                             std::make_shared<AccessServerCallback>(this, deps_.context));
}

bool CMainDlg::onAccessServer(const std::string& reply, const std::shared_ptr<app::ServerPinJob>& job) {
    if (connectPhase() != ConnectPhase::kAccessServer) return false;
    ::app::GetAccessServerResponse response;
    const bool read = proto::parseMessage(reply, response) != proto::ParseResult::Malformed;
    if (!read || !response.has_code()) {
        endConnectAttempt(kUnknownError);
        return false;
    }
    const int32_t code = response.code();
    if (code == 210) {
        endConnectAttempt(app::errorCodeToText(code));
        showBuyPage();
        return false;
    }
    if (code == 208) {
        endConnectAttempt(app::errorCodeToText(code));
        showPhonePage();
        return false;
    }
    if (code != 0) {
        endConnectAttempt(app::errorCodeToText(code));
        prompt(app::errorCodeToText(code));
        return false;
    }
    // A handful of the reply's entries, each pinned and stored: those the
    // lookups were made for.
    std::vector<std::string> servers;
    if (job)
        for (const auto& r : job->resolved())
            servers.push_back(r.entry);
    else
        servers = app::boundedServerList({response.servers().begin(), response.servers().end()});
    if (servers.empty()) {
        endConnectAttempt(kUnknownError);
        return false;
    }
    auto& ctx = *deps_.context;
    ctx.servers = std::move(servers);
    connection().startLogin();
    // From here a login is awaited, for a bounded time.
    armReachTimer();
    if (job) {
        // The tunnel comes up here; the pins follow on the worker.
        if (ctx.beginVpn(job)) return true;
    } else {
        ctx.startVpn();
        if (ctx.tunnelUp()) {
            if (statusText) statusText->setText(kLoggingInText);
            return false;
        }
    }
    // The tunnel could not be opened (the user has been told): nothing will
    // report a login.
    ctx.cancelConnect();
    endConnectAttempt(ctx.refusedBesideAnotherTunnel() ? kAnotherTunnelText
                      : ctx.adapterOpenFailed()        ? kAdapterFailedText
                                                       : kUnknownError);
    return false;
}

void CMainDlg::onServersPinned(const std::shared_ptr<app::ServerPinJob>& job) {
    if (connectPhase() != ConnectPhase::kLoggingIn) return;
    auto& ctx = *deps_.context;
    if (!ctx.finishVpn(job)) {
        // Taken down meanwhile (the tunnel ended on its own, say).
        ctx.cancelConnect();
        return endConnectAttempt(kUnknownError);
    }
    if (statusText) statusText->setText(kLoggingInText);
}

void CMainDlg::onAccessServerFailed(int32_t code) {
    endConnectAttempt(app::errorCodeToText(code));
    prompt(app::errorCodeToText(code));
}

void CMainDlg::endConnectAttempt(const std::wstring& status) {
    ++connectAttempt_;
    if (accessAsked_) {
        // pkexec's prompt must not outlive the attempt that opened it.
        accessAsked_ = false;
        if (deps_.withdrawTunnelAccess) deps_.withdrawTunnelAccess();
    }
    connection().end();
    lostAt_.reset();
    routesHeld_ = false;
    app().messages().killTimer(hwnd(), kTimerReach);
    if (Control* hint = findByName(kHintName)) hint->setVisible(false, true);
    if (connectTab) connectTab->setCurSel("P1");
    if (auto* l = find<SLoading>("velmr_page_loading")) l->stop();
    if (statusText) statusText->setText(app::WideToUtf8(status));
}

void CMainDlg::showHint(const char* text) {
    if (Control* hint = findByName(kHintName)) {
        hint->setText(text);
        hint->setVisible(true, true);
    }
}

void CMainDlg::armReachTimer() {
    const auto ms = connection().reachBound().count();
    app().messages().setTimer(hwnd(), kTimerReach,
                              static_cast<uint32_t>(std::min<int64_t>(ms, int64_t{24} * 3600 * 1000)));
}

void CMainDlg::showConnected() {
    app().messages().killTimer(hwnd(), kTimerReach);
    if (lostAt_) {
        const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(
            app().messages().clock().steadyNow() - *lostAt_);
        tunproxy::msgInfo("the access login is back after %lld ms", static_cast<long long>(away.count()));
        lostAt_.reset();
    } else {
        tunproxy::msgInfo("the access login succeeded; connected");
    }
    if (Control* hint = findByName(kHintName)) hint->setVisible(false, true);
    if (connectTab) connectTab->setCurSel("P3");
    if (statusText) statusText->setText("00:00:00");
    connectStartTime = now();
    app().messages().setTimer(hwnd(), kTimerClock, kClockMs);
    if (routesHeld_) {
        // Logged in, but nothing passes yet: never shown as connected.
        routesHeld_ = false;
        showRoutesHeld(true);
    }
}

void CMainDlg::showRoutesHeld(bool held) {
    if (held == routesHeld_) return;
    routesHeld_ = held;
    const ConnectPhase phase = connection().phase();
    if (held) {
        tunproxy::msgInfo("another program's route holds the tunnel's traffic");
        app().messages().killTimer(hwnd(), kTimerClock);
        if (connectTab) connectTab->setCurSel("P2");
        if (auto* l = find<SLoading>("velmr_page_loading")) l->start();
        if (statusText) statusText->setText(kRoutesHeldText);
        showHint(kRoutesHeldHintText);
        return;
    }
    tunproxy::msgInfo("the tunnel's routes win again");
    if (phase == ConnectPhase::kConnected) {
        // The clock goes on from the login: the connection never ended.
        if (Control* hint = findByName(kHintName)) hint->setVisible(false, true);
        if (auto* l = find<SLoading>("velmr_page_loading")) l->stop();
        if (connectTab) connectTab->setCurSel("P3");
        if (statusText) statusText->setText(formatElapsed());
        app().messages().setTimer(hwnd(), kTimerClock, kClockMs);
    } else if (phase == ConnectPhase::kReconnecting) {
        const char* text = !connection().outOfReach() ? kReconnectingText
                           : connection().refused()   ? kRefusedRetryingText
                                                      : kOutOfReachRetryingText;
        if (statusText) statusText->setText(text);
        showHint(kReconnectHintText);
    } else if (phase == ConnectPhase::kLoggingIn) {
        if (Control* hint = findByName(kHintName)) hint->setVisible(false, true);
        if (statusText) statusText->setText(kLoggingInText);
    }
}

void CMainDlg::showReconnecting() {
    // The tunnel stays up, so nothing passes it in the clear meanwhile; the
    // page says that nothing passes through it either, and cancel is at hand.
    app().messages().killTimer(hwnd(), kTimerClock);
    if (connectTab) connectTab->setCurSel("P2");
    if (auto* l = find<SLoading>("velmr_page_loading")) l->start();
    if (statusText) statusText->setText(routesHeld_ ? kRoutesHeldText : kReconnectingText);
    showHint(routesHeld_ ? kRoutesHeldHintText : kReconnectHintText);
    armReachTimer();
    lostAt_ = app().messages().clock().steadyNow();
    tunproxy::msgInfo("the access login was lost; logging in again");
}

void CMainDlg::onReachBoundPassed() {
    app().messages().killTimer(hwnd(), kTimerReach);
    const auto bound = static_cast<long long>(connection().reachBound().count());
    const bool refused = connection().refused();
    switch (connection().boundPassed()) {
        case app::OutOfReach::kGiveUp:
            // The machine's traffic has been held in a tunnel that carries
            // nothing: it gets its network back, as with a cancel.
            tunproxy::msgInfo("no access login within %lld ms: the connect ends", bound);
            app().messages().killTimer(hwnd(), kTimerConnect);
            endConnectAttempt(refused ? kRefusedText : kOutOfReachText);
            deps_.context->cancelConnect();
            break;
        case app::OutOfReach::kKeepTrying:
            tunproxy::msgInfo("the access login has not come back within %lld ms; still trying", bound);
            if (statusText && !routesHeld_)
                statusText->setText(refused ? kRefusedRetryingText : kOutOfReachRetryingText);
            break;
        case app::OutOfReach::kNothing:
            break;
    }
}

void CMainDlg::onConnectionState(WPARAM result, LPARAM code) {
    auto& conn = connection();
    const bool stands = conn.tunnelStands();
    if (result == kConnectionLoggedIn) {
        if (conn.loggedIn()) {
            showConnected();
        } else if (conn.phase() == ConnectPhase::kIdle) {
            // The login of a cancelled attempt went through after all: its
            // session must not stay open on the server.
            if (deps_.context->services().access) deps_.context->services().access->logout();
            deps_.user->accessLoggedIn = false;
        }
    } else if (result == kConnectionLoginLost) {
        if (conn.lost()) showReconnecting();
    } else if (result == kConnectionLoginRefused) {
        if (conn.loginRefused() && statusText) statusText->setText(kRefusedRetryingText);
    } else if (result == kConnectionLoginFailed && stands) {
        app().messages().killTimer(hwnd(), kTimerClock);
        endConnectAttempt(app::loginFailureText(static_cast<int32_t>(code)));
        if (code == 208) showPhonePage();
        if (code == 210) showBuyPage();
        // Everything the connect set up goes, the server pins included.
        deps_.context->cancelConnect();
    } else if (result == kConnectionTunnelEnded && stands) {
        app().messages().killTimer(hwnd(), kTimerClock);
        endConnectAttempt(tunnelEndedText(code));
        deps_.context->cancelConnect();
    } else if (result == kConnectionRoutesHeld && stands) {
        showRoutesHeld(code != 0);
    }
    // Anything else belongs to an attempt that is over. The spinner turns
    // only while something is awaited (held traffic included).
    const ConnectPhase phase = conn.phase();
    if (phase == ConnectPhase::kIdle || (phase == ConnectPhase::kConnected && !routesHeld_))
        if (auto* l = find<SLoading>("velmr_page_loading")) l->stop();
}

void CMainDlg::onCancelConnect() {
    // The tunnel, its routes and the server pins stand once startVpn ran,
    // logged in, lost or not yet.
    const bool vpnStarted = connection().tunnelStands();
    endConnectAttempt(L"点击加速");
    if (vpnStarted) {
        deps_.context->stopVpn();
    } else {
        if (deps_.user->signedIn && deps_.context->services().access)
            deps_.context->services().access->logout();
        // Lookups under way stop.
        deps_.context->cancelConnect();
    }
    app().messages().killTimer(hwnd(), kTimerConnect);
}

void CMainDlg::onDisconnectClicked() {
    // The frame's suspend handling relies on this bringing everything down.
    endConnectAttempt(L"点击加速");
    app().messages().killTimer(hwnd(), kTimerClock);
    if (deps_.context) deps_.context->stopVpn();
}

void CMainDlg::onRpcErrorPrompt(int32_t code) {
    prompt(app::errorCodeToText(code));
}

void CMainDlg::requestUserStatusRefresh() {
    ::app::GetUserStatusRequest request;
    request.set_uid(static_cast<uint64_t>(currentUserId()));
    if (deps_.rpc)
        deps_.rpc->asyncCall(app::kMethodGetUserStatus(), proto::serializeMessage(request),
                             makeMainDlgCallback(this, &CMainDlg::onUserStatusRefreshed,
                                                 &CMainDlg::onUserStatusRefreshFailed));
    postShowLoading();
}

void CMainDlg::onUserStatusRefreshed(const std::string& reply) {
    postHideLoading();
    ::app::GetUserStatusResponse response;
    if (proto::parseMessage(reply, response) == proto::ParseResult::Malformed) return;
    if (!response.has_code() || response.code() != 0 || !response.has_profile()) return;
    const ::app::UserProfileStatusPB profile = response.profile();
    applyUserStatus(profile);
}

void CMainDlg::onUserStatusRefreshFailed(int32_t code) {
    postHideLoading();
    onRpcErrorPrompt(code);
}

std::string CMainDlg::formatElapsed() const {
    int64_t elapsed = now() - connectStartTime;
    if (elapsed < 0) elapsed = 0;  // the wall clock went back
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(elapsed / 3600),
                  static_cast<long long>((elapsed / 60) % 60), static_cast<long long>(elapsed % 60));
    return buf;
}

}  // namespace qor::ui
