// The account page and the logout.

#include <ctime>

#include "account.pb.h"
#include "app/app_context.h"
#include "app/constants.h"
#include "app/error_text.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/user_center.h"
#include "protos/proto_io.h"
#include "ui/main_dlg.h"

namespace qor::ui {

namespace {

// Levels other than 1 and 2, including 0 and negative values, get the general word for a member,
// so the result is never null and can be put straight into a std::string.
const char* memberLevelText(int32_t level) {
    switch (level) {
        case 1:
            return "普通会员";
        case 2:
            return "专享会员";
        default:
            return "会员";
    }
}

}  // namespace

// Switches the outer tab to the main page and the inner tab to the account page, then fills in the
// controls from the shared user status. Each control is looked up and tested first, so a layout
// lacking one still shows the rest.
void CMainDlg::showMinePage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_main_page");
    setPageChrome(15);
    if (mainPageTab) mainPageTab->setCurSel("velmar_mine_page");
    const auto& status = deps_.user->status;
    // With required status fields unset, the page is already showing but its texts and icons stay
    // as they were.
    if (!status.IsInitialized()) return;
    if (Control* t = findByName("mine_phoneno_txt")) t->setText(std::to_string(status.phone()));
    if (Control* t = findByName("mine_id_txt")) t->setText(std::to_string(status.uid()));
    Control* paid = findByName("paid_member_icon");
    Control* unpaid = findByName("unpaid_member_icon");
    const int64_t expiry = static_cast<int64_t>(status.expire_time());
    // An expiry equal to the current time already counts as run out: with both at 1000 the unpaid
    // icon shows, with expiry 1001 the paid one.
    if (expiry <= now()) {
        if (paid) paid->setVisible(false, false);
        if (unpaid) unpaid->setVisible(true, false);
        return;
    }
    if (unpaid) unpaid->setVisible(false, false);
    if (paid) paid->setVisible(true, false);
    std::string text = memberLevelText(status.member_level());
    const std::time_t t = static_cast<std::time_t>(expiry);
    std::tm local{};
    char buf[64] = "";
    // The date is added only if both the conversion to local time and the formatting succeed.
    // Level 1 then reads like "普通会员2030-01-02 03:04:05到期"; on failure the level and the ending are
    // joined without a date.
    if (::localtime_r(&t, &local) && std::strftime(buf, sizeof buf, "%F %T", &local) > 0) text += buf;
    text += "到期";
    if (Control* info = findByName("mine_info_txt")) info->setText(text);
}

void CMainDlg::onLogoutClicked() {
    // A connect under way or standing ends before the device is signed out.
    if (connectPhase() == ConnectPhase::kConnected || connectPhase() == ConnectPhase::kReconnecting)
        onDisconnectClicked();
    else if (connectPhase() != ConnectPhase::kIdle)
        onCancelConnect();
    ::app::LogoutDeviceRequest request;
    // The uid is read now, while the status still holds it; signOutLocally clears it only after
    // the service has agreed. Without a uid the request carries 0.
    const auto& status = deps_.user->status;
    request.set_uid(status.has_uid() ? status.uid() : 0);
    if (deps_.rpc)
        deps_.rpc->asyncCall(app::kMethodLogoutDevice(), proto::serializeMessage(request),
                             makeMainDlgCallback(this, &CMainDlg::onLogoutDone, &CMainDlg::onLogoutFailed));
}

// The local identity is dropped only on a readable reply with code 0. Both early returns leave
// token, uid and status untouched, so the user stays signed in and can try again.
void CMainDlg::onLogoutDone(const std::string& reply) {
    ::app::LogoutDeviceResponse response;
    if (proto::parseMessage(reply, response) == proto::ParseResult::Malformed) {
        prompt(L"未知错误");
        return;
    }
    if (response.code() != 0) {
        prompt(app::errorCodeToText(response.code()));
        return;
    }
    // Signed out on the server: the identity goes here too, or the next
    // start would run with a token the service no longer accepts.
    signOutLocally();
    // Comes after the local sign-out, so the phone page opens with the old identity already gone.
    showPhonePage();
}

// Reached when the call itself fails; like a refusal in onLogoutDone, it keeps the local sign-in.
void CMainDlg::onLogoutFailed(int32_t code) {
    prompt(app::errorCodeToText(code));
}

void CMainDlg::signOutLocally() {
    auto& ctx = *deps_.context;
    auto& user = *deps_.user;
    // The phase is tested again because onLogoutClicked acted before the request went out, and it
    // may have changed by the time the reply arrives.
    if (connectPhase() != ConnectPhase::kIdle) onCancelConnect();
    ctx.cancelConnect();
    ctx.token.clear();
    ctx.uid = 0;
    user.signedIn = false;
    user.status.Clear();
    // The rpc object is given its user separately from the context, so clearing ctx alone would
    // not reset it.
    if (deps_.rpc) deps_.rpc->setUser(0, "");
    // Unsaved, the next start would still be signed in.
    saveSettingsForUser();
}

}  // namespace qor::ui
