// Sign-in pages: splash, privacy consent, phone number, SMS code and the
// two legal texts.

#include "app/app_context.h"
#include "app/user_center.h"
#include "ui/main_dlg.h"

namespace qor::ui {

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
    deps_.context->saveSettings();
    showPhonePage();
}

void CMainDlg::onPrivacyRejected() {
    deps_.context->hidePrivacy = false;
    onClose();
}

void CMainDlg::showPhonePage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_phoneno_page");
    setPageChrome(13);
    // Stub: the country list and the last number are filled by the sign-in
    // pages.
}

void CMainDlg::onPhoneSubmit() {
    // Stub: the sign-in pages check the input and request the SMS code.
}

void CMainDlg::requestSmsCode(int32_t, int64_t) {
    // Stub: "signup.SignupSendSmsCode".
}

void CMainDlg::onSmsCodeSent(const std::string&) {
    // Stub.
}

void CMainDlg::showSmsPage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_smscode_page");
    setPageChrome(14);
}

bool CMainDlg::onSmsCodeChanged(Event&) {
    // Stub: shows the send link at six characters.
    return false;
}

void CMainDlg::onSmsSendClicked() {
    // Stub: "signup.SignupBySmsCode".
}

void CMainDlg::signInBySmsCode(int32_t, int64_t, const std::string&) {
    // Stub.
}

void CMainDlg::onSignedIn(const std::string&) {
    // Stub.
}

void CMainDlg::onSignInFailed(int32_t) {
    // Stub: hides the loading dialog, then prompts with the code's text.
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
