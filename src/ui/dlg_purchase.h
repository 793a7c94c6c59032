#pragma once
// The purchase-link dialog: the traffic allowance is used up; a link to
// the purchase web page.

#include <functional>
#include <string>

#include "app/text.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

// Why a payment link is not opened ("" when it may be): a payment page is
// only ever opened over https, whatever a reply or a setting says.
std::string paymentLinkRefusal(const std::string& url);

class DlgPurchase final : public HostDialog {
public:
    // info: a copy of the home-page configuration (payment title and URL);
    // defaultUrl: the purchase page when it names none; openUrl: the
    // browser (only links paymentLinkRefusal lets through reach it).
    DlgPurchase(Application& app, app::HomepageInfo info, std::string defaultUrl,
                std::function<bool(const std::string&)> openUrl);
    LRESULT onInitDialog();
    bool handleEvent(Event& e) override;

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

private:
    app::HomepageInfo info_;
    std::string defaultUrl_;
    std::function<bool(const std::string&)> openUrl_;
};

}  // namespace qor::ui
