#pragma once
// The region dialog: the regions of the last cluster-region reply with a
// flag and a display name each; a click makes that region current.

#include <memory>

#include "app/app_context.h"
#include "ui/toolkit/control.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

class DlgVpnLocation final : public HostDialog {
public:
    DlgVpnLocation(Application& app, std::shared_ptr<app::AppContext> context);

    LRESULT onInitDialog();
    void onRegionsUpdated();
    bool onItemClicked(Event& e);
    bool handleEvent(Event& e) override;

    app::AppContext& context() const { return *context_; }
    const app::RegionRecord& chosen() const { return chosen_; }

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

private:
    std::shared_ptr<app::AppContext> context_;
    ListViewCtrl* list_ = nullptr;
    Control* updateButton_ = nullptr;
    app::RegionRecord chosen_;
};

class LocationAdapter final : public ListAdapter {
public:
    explicit LocationAdapter(DlgVpnLocation* dialog) : dialog_(dialog) {}
    int getCount() override;
    void getView(int position, Control* panel, const pugi::xml_node& templ) override;

private:
    DlgVpnLocation* dialog_;
};

}  // namespace qor::ui
