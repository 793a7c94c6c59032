// The account page and the logout.

#include "app/error_text.h"
#include "ui/main_dlg.h"

namespace qor::ui {

void CMainDlg::showMinePage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_main_page");
    setPageChrome(15);
    if (mainPageTab) mainPageTab->setCurSel("velmar_mine_page");
    // Stub: the account page shows the user's values.
}

void CMainDlg::onLogoutClicked() {
    // Stub: "account.LogoutDevice".
}

void CMainDlg::onLogoutDone(const std::string&) {
    // Stub.
}

void CMainDlg::onLogoutFailed(int32_t code) {
    prompt(app::errorCodeToText(code));
}

}  // namespace qor::ui
