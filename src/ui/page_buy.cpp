// The purchase pages and orders: the buy page with the two product lists,
// the WeChat order with its QR page, the Alipay link, finishing a payment.

#include <memory>

#include "account.pb.h"
#include "app/app_context.h"
#include "app/constants.h"
#include "app/error_text.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "app/user_center.h"
#include "charge.pb.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/launch/launch.h"
#include "protos/proto_io.h"
#include "ui/controls/own_controls.h"
#include "ui/dlg_purchase.h"
#include "ui/list_adapters.h"
#include "ui/main_dlg.h"
#include "ui/port/toolkit_port.h"

namespace qor::ui {

namespace {

constexpr int32_t kPayTypeWeixin = 3;

// What the catalogue thread lends the window in WM_CATALOGUE_READY.
struct CatalogueLists {
    app::VipProductList vip, svip;
};

// A text the window would show other than it came: cut at a NUL, or with
// bytes that are not UTF-8 replaced.
bool changedOnTheWay(const std::string& utf8) {
    return app::WideToUtf8(app::Utf8ToWide(utf8)) != utf8;
}

}  // namespace

bool CMainDlg::openPaymentLink(const std::string& url) {
    if (const std::string why = paymentLinkRefusal(url); !why.empty()) {
        tunproxy::msgInfo("payment link refused (%s): %s", why.c_str(), url.c_str());
        return false;
    }
    return openLink(url);
}

bool CMainDlg::openLink(const std::string& url) {
    const app::WindowHandle window = toWindowHandle(hwnd());
    const bool started = deps_.openUrl && deps_.openUrl(url, [window] {
        app::postWindowMessage(window, WM_LINK_NOT_OPENED, 0, 0);
    });
    if (!started) onLinkNotOpened();
    return started;
}

LRESULT CMainDlg::onLinkNotOpened() {
    // The Alipay page tells the user to finish paying in the browser: with
    // no browser the buy page comes back instead.
    if (mainTab && mainTab->curPageName() == "tab_velmar_alipay") showBuyPage();
    prompt(L"无法打开浏览器");
    return 0;
}

void CMainDlg::showBuyPage() {
    setPageChrome(15);
    if (mainTab) mainTab->setCurSel("tab_velmar_main_page");
    if (mainPageTab) mainPageTab->setCurSel("velmar_buy_page");
    if (buyTab && !buyTabWatched_) {
        // Each tab keeps its own choice; the pay button follows the tab shown.
        buyTabWatched_ = true;
        buyTab->subscribeEvent(EVT_TAB_SELCHANGED, [this](Event&) {
            onProductSelected(static_cast<WPARAM>(selectedPerTab_[buyTab->curSel() == 0 ? 0 : 1]));
            return false;
        });
    }
    // The button shows what this tab can sell until the catalogue says more.
    onProductSelected(static_cast<WPARAM>(selectedPerTab_[buyTab && buyTab->curSel() != 0 ? 1 : 0]));
    if (vipProducts.empty() || svipProducts.empty()) {
        postShowLoading();
        loadVipCatalogue();
    } else {
        onCatalogueReady(0);
    }
}

void CMainDlg::loadVipCatalogue() {
    auto rpc = deps_.rpc;
    const app::WindowHandle window = toWindowHandle(hwnd());
    auto run = [rpc, window] {
        auto lists = std::make_unique<CatalogueLists>();
        const auto outcome = app::fetchCatalogue(*rpc, lists->vip, lists->svip);
        app::postWindowMessage(window, WM_HIDE_LOADING, 0, 0);
        if (outcome != app::CatalogueFetch::Ok) {
            app::postWindowMessage(window, WM_CATALOGUE_FAILED, kCatalogueNotLoaded, 0);
            return;
        }
        // The lists stay this thread's until the window has taken them: they
        // are lent on the window's thread, in turn after the hide above, and
        // go with this thread when the window or its queue ended first.
        app::runOnWindowThread(window, [window, &lists] {
            app::sendWindowMessage(window, WM_CATALOGUE_READY, 0, reinterpret_cast<intptr_t>(lists.get()));
        });
    };
    if (!rpc || !rpc->runWorker(run, "catalogue")) {
        tunproxy::msgInfo("catalogue download not started");
        postHideLoading();
        app().messages().postMessage(hwnd(), WM_CATALOGUE_FAILED, kCatalogueNotLoaded);
    }
}

LRESULT CMainDlg::onCatalogueFailed(WPARAM why) {
    prompt(why == kCatalogueHasNoProducts ? L"暂无可购买的商品" : L"未知错误");
    return 0;
}

LRESULT CMainDlg::onCatalogueReady(LPARAM lists) {
    // A new catalogue starts over at product 0 on each tab; coming back to
    // the lists the window holds keeps the tiles and the choices the user
    // made on them.
    const bool fresh = lists != 0;
    if (fresh) {
        auto* got = reinterpret_cast<CatalogueLists*>(lists);
        vipProducts = std::move(got->vip);
        svipProducts = std::move(got->svip);
        selectedPerTab_[0] = selectedPerTab_[1] = 0;
        // A catalogue that sells nothing would leave an empty page without a
        // word. Said once this handler has returned: the catalogue thread
        // waits for it.
        if (vipProducts.empty() && svipProducts.empty())
            app().messages().postMessage(hwnd(), WM_CATALOGUE_FAILED, kCatalogueHasNoProducts);
    }
    const std::pair<const char*, app::VipProductList*> views[] = {{"velmar_vip_tile_view", &vipProducts},
                                                                  {"velmar_svip_tile_view", &svipProducts}};
    for (const auto& [name, list] : views) {
        auto* view = dynamic_cast<ListViewCtrl*>(findByName(name));
        if (!view || list->empty()) continue;
        auto* bound = dynamic_cast<VipListTileAdapter*>(view->adapter());
        if (fresh || !bound || bound->products() != list)
            view->setAdapter(std::make_shared<VipListTileAdapter>(this, list));
    }
    const int tab = buyTab && buyTab->curSel() != 0 ? 1 : 0;
    app().messages().postMessage(hwnd(), WM_PRODUCT_SELECTED, static_cast<WPARAM>(selectedPerTab_[tab]), 0);
    return 0;
}

LRESULT CMainDlg::onProductSelected(WPARAM index) {
    const int tab = buyTab && buyTab->curSel() != 0 ? 1 : 0;
    const app::VipProductList& list = tab == 0 ? vipProducts : svipProducts;
    Control* button = findByName("velmar_buy_btn");
    if (list.empty()) {
        // Nothing to pay for on this tab: the button neither names a price
        // nor looks as if it could be pressed.
        if (button) {
            button->setText("确认支付");
            button->setEnabled(false);
        }
        return 0;
    }
    const auto i = static_cast<int64_t>(index);
    if (i < 0 || i >= static_cast<int64_t>(list.size())) return 0;
    selectedProduct = static_cast<int>(i);
    selectedPerTab_[tab] = selectedProduct;
    if (button) {
        button->setText(app::payButtonText(list[static_cast<size_t>(i)]));
        button->setEnabled(true);
    }
    return 0;
}

void CMainDlg::onBuyClicked() {
    const Control* alipay = findByName("payment_alipay_radiobox");
    const bool byAlipay = alipay && alipay->isChecked();
    const int tab = buyTab && buyTab->curSel() != 0 ? 1 : 0;
    const app::VipProductList& list = tab == 0 ? vipProducts : svipProducts;
    if (list.empty()) return;
    // The product ordered is the one this tab's button names.
    selectedProduct = selectedPerTab_[tab];
    if (selectedProduct < 0 || selectedProduct >= static_cast<int>(list.size())) {
        selectedProduct = 0;
        selectedPerTab_[tab] = 0;
        onProductSelected(0);
    }
    const app::VipProduct& product = list[static_cast<size_t>(selectedProduct)];
    const int64_t uid = currentUserId();

    if (byAlipay) {
        const std::string url = "https://" + (deps_.rpc ? deps_.rpc->apiHost() : std::string()) +
                                "/payntfapi/wpy?u=" + std::to_string(uid) +
                                "&p=" + app::UrlEncode(app::WideToUtf8(product.pid));
        if (openPaymentLink(url)) showAlipayPage();
        return;
    }
    weixinCodeUrl.clear();
    orderId.clear();
    ::app::CreateOrderRequest q;
    q.set_uid(static_cast<uint64_t>(uid));
    q.set_pay_type(kPayTypeWeixin);
    q.set_pid(app::WideToUtf8(product.pid));
    deps_.rpc->asyncCall(app::kMethodCreateOrder(), proto::serializeMessage(q),
                         makeMainDlgCallback(this, &CMainDlg::onOrderCreated, &CMainDlg::onOrderFailed));
    postShowLoading();
}

void CMainDlg::onOrderFailed(int32_t code) {
    // The pay press showed the loading dialog: it goes before the user hears
    // why, or the window would stay behind the spinner for good.
    postHideLoading();
    onRpcErrorPrompt(code);
}

void CMainDlg::onOrderCreated(const std::string& reply) {
    postHideLoading();
    ::app::CreateOrderResponse r;
    if (proto::parseMessage(reply, r) == proto::ParseResult::Malformed || !r.has_code()) {
        // The user pressed pay and waited: an answer that cannot be read is
        // a failed order all the same.
        tunproxy::msgInfo("order reply of %zu bytes not read", reply.size());
        prompt(L"未知错误");
        return;
    }
    if (r.code() != 0) {
        // The service refused the order: the user hears why.
        prompt(app::errorCodeToText(r.code()));
        return;
    }
    weixinCodeUrl = r.has_wx_prepay() ? r.wx_prepay().code_url() : std::string();
    const auto* qr = dynamic_cast<const SQrCtrl*>(findByName("weixin_qrcode_image"));
    // No link leaves nothing to scan; a link the control would get cut or
    // altered would pay somewhere else; a blank code, or one too fine for
    // the control, cannot be read.
    const char* refused = nullptr;
    if (weixinCodeUrl.empty())
        refused = "no payment link";
    else if (changedOnTheWay(weixinCodeUrl))
        refused = "a payment link holding a NUL or bytes that are not UTF-8";
    else if (!(qr ? qr->fitsReadably(weixinCodeUrl) : SQrCtrl::fits(weixinCodeUrl)))
        refused = "a payment link that does not fit a QR code";
    if (refused) {
        tunproxy::msgInfo("order refused: %s (%zu bytes)", refused, weixinCodeUrl.size());
        weixinCodeUrl.clear();
        prompt(L"未知错误");
    } else {
        app().messages().postMessage(hwnd(), WM_WEIXIN_QR_READY);
    }
    orderId = r.order_id();
}

LRESULT CMainDlg::onShowWeixinQr() {
    showWeixinPayPage();
    return 0;
}

void CMainDlg::showWeixinPayPage() {
    setPageChrome(106);
    if (mainTab) mainTab->setCurSel("tab_velmar_weixin_pay");
    if (Control* qr = findByName("weixin_qrcode_image"))
        qr->setText(app::WideToUtf8(app::Utf8ToWide(weixinCodeUrl)));
}

void CMainDlg::showAlipayPage() {
    setPageChrome(105);
    if (mainTab) mainTab->setCurSel("tab_velmar_alipay");
}

void CMainDlg::onFinishOrderPay() {
    showHomePage();
    requestUserStatusRefresh();
}

void CMainDlg::onOrderHistory(const std::string& reply) {
    if (app::parseOrderHistory(reply, orders)) app().messages().postMessage(hwnd(), WM_ORDERS_READY);
}

LRESULT CMainDlg::onOrdersReady() {
    auto* view = dynamic_cast<ListViewCtrl*>(findByName("orderlist_tileview"));
    if (view && !orders.empty()) view->setAdapter(std::make_shared<OrderListTileAdapter>(this, &orders));
    return 0;
}

void CMainDlg::onAlipayOrderCreated(const std::string& reply) {
    postHideLoading();
    ::app::CreateOrderResponse r;
    if (proto::parseMessage(reply, r) == proto::ParseResult::Malformed || !r.has_code() || r.code() != 0)
        return;
    // A private page of our own (0600, a fresh name in the cache folder),
    // written in full or not opened at all; it goes when the window closes.
    const std::string page = " <!DOCTYPE html> <html> <head> <meta charset=\"UTF-8\"> </head><body>" +
                             r.alipay_form() + "</body></html>";
    std::string why;
    auto written = platform::launch::TemporaryPage::create(app::WideToUtf8(app::getCacheDirectory()),
                                                           "alipay_", ".htm", page, &why);
    if (!written) {
        tunproxy::msgInfo("alipay page: %s", why.c_str());
        prompt(L"内部错误");
        return;
    }
    alipayFormPage_ = std::move(written);
    orderId = r.order_id();
    if (openLink(alipayFormPage_->url())) showAlipayPage();
}

}  // namespace qor::ui
