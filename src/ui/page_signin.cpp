// Sign-in pages: splash, privacy consent, phone number, SMS code and the
// two legal texts.

#include <cstdio>
#include <limits>

#include "account.pb.h"
#include "app/app_context.h"
#include "app/constants.h"
#include "app/error_text.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "app/user_center.h"
#include "protos/proto_io.h"
#include "signup.pb.h"
#include "ui/country_codes.h"
#include "ui/main_dlg.h"

namespace qor::ui {

namespace {

constexpr const wchar_t* kUnknownError = L"未知错误";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Both sign-in requests (the code sent by SMS, the sign-in with it) go out
// the same way: under the loading dialog, a failed call prompted.
void sendSignInRequest(CMainDlg& dlg, const std::string& method, const google::protobuf::MessageLite& request,
                       CMainDlg::SuccessMember onReply) {
    if (const auto& rpc = dlg.deps().rpc)
        rpc->asyncCall(method, proto::serializeMessage(request),
                       makeMainDlgCallback(&dlg, onReply, &CMainDlg::onSignInFailed));
    dlg.postShowLoading();
}

// Their replies end the loading dialog and are read the same way; true for
// a reply with code 0. The spinner is gone either way, so a reply that
// cannot be read is said as well.
bool acceptSignInReply(CMainDlg& dlg, const std::string& reply, ::app::SignupBySmsCodeResponse& response) {
    dlg.postHideLoading();
    if (proto::parseMessage(reply, response) == proto::ParseResult::Malformed || !response.has_code()) {
        dlg.prompt(kUnknownError);
        return false;
    }
    if (response.code() != 0) {
        dlg.prompt(app::errorCodeToText(response.code()));
        return false;
    }
    return true;
}

}  // namespace

std::optional<int64_t> parsePhoneNumber(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b]))
        ++b;
    while (e > b && isSpace(text[e - 1]))
        --e;
    if (b == e) return std::nullopt;
    int64_t value = 0;
    for (size_t i = b; i < e; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value <= 0) return std::nullopt;
    return value;
}

void CMainDlg::showSplash() {
    setPageChrome(11);
    if (Control* page = findByName("tab_velmar_splash_page"))
        page->setAttribute("skin", "image_splash_body_png");
    if (mainTab) mainTab->setCurSel("tab_velmar_splash_page");
    app().messages().setTimer(hwnd(), kTimerSplash, kSplashMs);
}

void CMainDlg::onSplashEnd() {
    if (deps_.context && deps_.context->hidePrivacy)
        showPhonePage();
    else
        showPrivacyPage();
}

void CMainDlg::showPrivacyPage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_privacy_page");
    setPageChrome(12);
}

void CMainDlg::onPrivacyAccepted() {
    deps_.context->hidePrivacy = true;
    saveSettingsForUser();
    showPhonePage();
}

void CMainDlg::onPrivacyRejected() {
    deps_.context->hidePrivacy = false;
    onClose();
}

void CMainDlg::showPhonePage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_phoneno_page");
    setPageChrome(13);
    if (auto* combo = dynamic_cast<ComboViewCtrl*>(findByName("phoneno_countrycode_cbv"))) {
        const auto& list = loadCountryCodes(app());
        if (ListViewCtrl* lv = combo->listView()) lv->setAdapter(std::make_shared<CountryCodeAdapter>(list));
        int32_t wanted = deps_.context ? deps_.context->countryCode : 86;
        if (wanted < 1) wanted = 86;
        const int index = countryIndex(list, wanted);
        if (index >= 0) combo->setCurSel(index);
    }
    if (Control* edit = findByName("velmar_phoneno_txt")) {
        if (deps_.context && deps_.context->lastLoggedInUser > 0)
            edit->setText(std::to_string(deps_.context->lastLoggedInUser));
        // The user types the number at once, without a click first.
        setFocus(edit);
    }
}

void CMainDlg::onPhoneSubmit() {
    int32_t countryCode = 86;
    if (auto* combo = dynamic_cast<ComboViewCtrl*>(findByName("phoneno_countrycode_cbv"))) {
        const auto& list = loadCountryCodes(app());
        const int sel = combo->curSel();
        if (sel < 0 || static_cast<size_t>(sel) >= list.size()) {
            prompt(L"请选择区域号");
            return;
        }
        countryCode = list[static_cast<size_t>(sel)].data;
    }
    const Control* edit = findByName("velmar_phoneno_txt");
    const auto phone = parsePhoneNumber(edit ? edit->text() : std::string());
    if (!phone) {
        prompt(L"请输入移动电话号码");
        return;
    }
    requestSmsCode(countryCode, *phone);
}

void CMainDlg::requestSmsCode(int32_t countryCode, int64_t phone) {
    deps_.user->countryCode = countryCode;
    deps_.user->phoneNumber = phone;
    ::app::SignupSendSmsCodeRequest request;
    request.set_country_code(countryCode);
    request.set_phone(static_cast<uint64_t>(phone));
    sendSignInRequest(*this, app::kMethodSendSmsCode(), request, &CMainDlg::onSmsCodeSent);
}

void CMainDlg::onSmsCodeSent(const std::string& reply) {
    ::app::SignupBySmsCodeResponse response;
    if (acceptSignInReply(*this, reply, response)) showSmsPage();
}

void CMainDlg::showSmsPage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_smscode_page");
    setPageChrome(14);
    if (Control* edit = findByName("velmar_smscode_txt")) {
        edit->setText("");
        // The code is typed at once, without a click first.
        setFocus(edit);
    }
    if (Control* status = findByName("velmar_smsno_status_txt")) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "6位短信验证码已发送至手机号码:+%d%lld", deps_.user->countryCode,
                      static_cast<long long>(deps_.user->phoneNumber));
        status->setText(buf);
    }
}

bool CMainDlg::onSmsCodeChanged(Event&) {
    const Control* edit = findByName("velmar_smscode_txt");
    if (Control* link = findByName("velmar_smscode_send_btn"))
        link->setVisible(edit && app::Utf8ToWide(edit->text()).size() == 6, true);
    return false;
}

void CMainDlg::onSmsSendClicked() {
    const Control* edit = findByName("velmar_smscode_txt");
    signInBySmsCode(deps_.user->countryCode, deps_.user->phoneNumber, edit ? edit->text() : std::string());
}

void CMainDlg::signInBySmsCode(int32_t countryCode, int64_t phone, const std::string& code) {
    ::app::SignupBySmsCodeRequest request;
    request.set_country_code(countryCode);
    request.set_phone(static_cast<uint64_t>(phone));
    request.set_sms_code(code);
    sendSignInRequest(*this, app::kMethodSignupBySmsCode(), request, &CMainDlg::onSignedIn);
}

void CMainDlg::onSignedIn(const std::string& reply) {
    ::app::SignupBySmsCodeResponse response;
    if (!acceptSignInReply(*this, reply, response)) return;
    // Without a whole profile there is no identity to sign in with.
    if (!response.has_profile() || !response.profile().IsInitialized()) {
        prompt(kUnknownError);
        return;
    }
    // The identity goes everywhere at once (session, context, RPC client), so
    // no later call runs with the identity of an earlier user.
    if (!applyUserStatus(response.profile())) {
        prompt(kUnknownError);
        return;
    }
    if (deps_.rpc)
        deps_.rpc->setUser(static_cast<int64_t>(response.profile().uid()), response.profile().token());
    deps_.user->signedIn = true;
    showHomePage();
    // Kept now, not only at the close: a sign-in that cannot be kept is said
    // while the user is there to hear it.
    saveSettingsForUser();
}

void CMainDlg::onSignInFailed(int32_t code) {
    postHideLoading();
    onRpcErrorPrompt(code);
}

void CMainDlg::showDefaultPage() {
    if (deps_.user && deps_.user->signedIn)
        showMinePage();
    else
        showPhonePage();
}

void CMainDlg::showTermsPage() {
    setPageChrome(109);
    if (mainTab) mainTab->setCurSel("tab_terms_of_service_page");
}

void CMainDlg::showPrivacyPolicyPage() {
    setPageChrome(110);
    if (mainTab) mainTab->setCurSel("tab_privacy_policy_page");
}

void CMainDlg::showPrivacyPolicyFromPhone() {
    if (mainTab) mainTab->setCurSel("tab_privacy_policy_page");
    setPageChrome(16);
}

}  // namespace qor::ui
