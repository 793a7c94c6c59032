#pragma once
// The tips dialog: a picture with a close button.

#include "ui/toolkit/host_window.h"

namespace qor::ui {

class DlgTips final : public HostDialog {
public:
    explicit DlgTips(Application& app) : HostDialog(app, "LAYOUT:xml_tips") {}

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
};

}  // namespace qor::ui
