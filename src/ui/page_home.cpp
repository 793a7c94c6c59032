// The home page and the connect flow.

#include "app/app_context.h"
#include "app/error_text.h"
#include "app/user_center.h"
#include "ui/main_dlg.h"

namespace qor::ui {

void CMainDlg::showHomePage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_main_page");
    setPageChrome(15);
    if (mainPageTab) mainPageTab->setCurSel("velmar_home_page");
    // Stub: the connection state is shown by the home page.
}

void CMainDlg::onConnectClicked() {
    // Stub: user status, access server, tunnel up.
}

void CMainDlg::onCancelConnect() {
    // Stub.
}

void CMainDlg::onDisconnectClicked() {
    // The frame's suspend handling relies on this bringing everything down;
    // the home page adds its own display on top.
    if (connectTab) connectTab->setCurSel("P1");
    app().messages().killTimer(hwnd(), kTimerClock);
    if (deps_.context) deps_.context->stopVpn();
}

void CMainDlg::onConnectionState(WPARAM, LPARAM) {
    // Stub: the connect flow's result.
}

void CMainDlg::onRpcErrorPrompt(int32_t code) {
    prompt(app::errorCodeToText(code));
}

std::string CMainDlg::formatElapsed() const {
    // Stub: "%02lld:%02lld:%02lld" of the time since connectStartTime.
    return {};
}

}  // namespace qor::ui
