// The purchase pages and orders.

#include "ui/main_dlg.h"

namespace qor::ui {

void CMainDlg::showBuyPage() {
    if (mainTab) mainTab->setCurSel("tab_velmar_main_page");
    setPageChrome(15);
    if (mainPageTab) mainPageTab->setCurSel("velmar_buy_page");
    // Stub: the catalogue is loaded by the purchase pages.
}

void CMainDlg::onBuyClicked() {
    // Stub: creates the order.
}

void CMainDlg::onFinishOrderPay() {
    // Stub.
}

LRESULT CMainDlg::onCatalogueReady() {
    // Stub.
    return 0;
}

LRESULT CMainDlg::onProductSelected(WPARAM) {
    // Stub.
    return 0;
}

LRESULT CMainDlg::onShowWeixinQr() {
    // Stub.
    return 0;
}

LRESULT CMainDlg::onOrdersReady() {
    // Stub.
    return 0;
}

}  // namespace qor::ui
