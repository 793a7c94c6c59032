/*
 * Fills the purchase link when the dialog opens and decides on a click whether its address may be
 * opened. onInitDialog stores the address in the link control's href attribute, and handleEvent
 * reads it back from the event's sender. paymentLinkRefusal stands between that text and openUrl_.
 */
#include "ui/dlg_purchase.h"

#include "common/tunproxy/road/tun_operation.h"
#include "platform/launch/launch.h"
#include "ui/named_ids.h"

namespace qor::ui {

std::string paymentLinkRefusal(const std::string& url) {
    if (url.rfind("https://", 0) != 0) return "not an https link";
    return platform::launch::linkRefusal(url);
}

DlgPurchase::DlgPurchase(Application& app, app::HomepageInfo info, std::string defaultUrl,
                         std::function<bool(const std::string&)> openUrl)
    : HostDialog(app, "LAYOUT:xml_deposit_dialog"),
      info_(std::move(info)),
      defaultUrl_(std::move(defaultUrl)),
      openUrl_(std::move(openUrl)) {}

bool DlgPurchase::handleWindowMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) {
    if (msg == WM_SIZE) setRoundCorners(4, 4);
    if (msg != WM_INITDIALOG) return false;
    result = onInitDialog();
    return true;
}

LRESULT DlgPurchase::onInitDialog() {
    Control* link = findById(namedControlId("dlg_purchase_link"));
    if (!link) return 1;
    // The title alone decides: a title with an empty URL leaves href empty, and a click on it is
    // then refused.
    if (!info_.paymentTitle.empty()) {
        link->setText(app::WideToUtf8(info_.paymentTitle));
        link->setAttribute("href", app::WideToUtf8(info_.paymentUrl));
    } else {
        link->setText("Go Purchase");
        link->setAttribute("href", defaultUrl_);
    }
    return 1;
}

bool DlgPurchase::handleEvent(Event& e) {
    if (e.id == EVT_CMD && e.idFrom == namedControlId("dlg_purchase_close")) {
        endDialog(2);
        return true;
    }
    if (e.id == EVT_CMD && e.idFrom == namedControlId("dlg_purchase_link")) {
        // The link comes from the service's configuration: only a payment
        // page over https is opened, never a file or a script.
        const std::string url = e.sender ? e.sender->attribute("href") : std::string();
        // A refusal is reported with its reason and the dialog stays open; a missing sender gives
        // an empty URL, which is refused too.
        if (const std::string why = paymentLinkRefusal(url); !why.empty())
            tunproxy::msgInfo("purchase link not opened: %s", why.c_str());
        else if (openUrl_)
            openUrl_(url);
        return true;
    }
    return HostDialog::handleEvent(e);
}

}  // namespace qor::ui
