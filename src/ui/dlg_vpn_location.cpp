/*
 * Lists the regions held by the shared AppContext and stores the clicked one as the current
 * region. LocationAdapter keeps no regions, only a plain pointer to the dialog, and reads the
 * context by position on each call. A click comes back through onItemClicked, which copies the
 * record, saves the settings and ends the dialog. The update button sends a request whose answer
 * arrives as WM_REGIONS_UPDATED.
 */
#include "ui/dlg_vpn_location.h"

#include "app/text.h"
#include "ui/main_dlg.h"
#include "ui/named_ids.h"
#include "ui/port/toolkit_port.h"
#include "ui/render/skins.h"

namespace qor::ui {

DlgVpnLocation::DlgVpnLocation(Application& app, std::shared_ptr<app::AppContext> context)
    : HostDialog(app, "LAYOUT:xml_vpn_location"), context_(std::move(context)) {}

bool DlgVpnLocation::handleWindowMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) {
    switch (msg) {
        case WM_SIZE:
            setRoundCorners(4, 4);
            return false;
        case WM_INITDIALOG:
            result = onInitDialog();
            return true;
        case WM_REGIONS_UPDATED:
            onRegionsUpdated();
            result = 0;
            return true;
        default:
            return false;
    }
}

LRESULT DlgVpnLocation::onInitDialog() {
    // Null when the control is missing or is no list view, hence the checks before each use.
    list_ = dynamic_cast<ListViewCtrl*>(findById(namedControlId("vpn_location_lists")));
    updateButton_ = findById(namedControlId("vpn_location_btn_update_server"));
    if (list_) list_->setAdapter(std::make_shared<LocationAdapter>(this));
    return 1;
}

void DlgVpnLocation::onRegionsUpdated() {
    if (updateButton_) updateButton_->setEnabled(true);
    // The new adapter reads the context afresh, so it shows the regions as they are now.
    if (list_) list_->setAdapter(std::make_shared<LocationAdapter>(this));
}

bool DlgVpnLocation::onItemClicked(Event& e) {
    auto* panel = dynamic_cast<ItemPanel*>(e.sender);
    if (!panel) return false;
    e.bubbleUp = false;
    const int index = panel->itemIndex();
    const auto regions = context_->regions();
    // The list may have changed since the item was built: an index it no
    // longer has chooses nothing.
    if (index < 0 || index >= static_cast<int>(regions.size())) return true;
    // Kept as a copy, so chosen() does not depend on the context's list.
    chosen_ = regions[static_cast<size_t>(index)];
    auto& current = context_->currentRegion;
    // Just these three fields are taken over; they must be set before saveSettings.
    current.servers = chosen_.servers;
    current.clusterName = chosen_.clusterName;
    current.region = chosen_.region;
    context_->saveSettings();
    panel->setEnabled(false);
    // Ends with 1 for a choice, where the close button ends with 2, so the caller can tell them
    // apart.
    endDialog(1);
    return true;
}

bool DlgVpnLocation::handleEvent(Event& e) {
    if (e.id == EVT_CMD) {
        if (e.idFrom == namedControlId("vpn_location_btn_close")) {
            endDialog(2);
            return true;
        }
        if (e.idFrom == namedControlId("vpn_location_btn_update_server")) {
            // Stays disabled until onRegionsUpdated, so the button cannot send a second request
            // meanwhile.
            if (updateButton_) updateButton_->setEnabled(false);
            context_->requestClusterRegions(toWindowHandle(hwnd()));
            return true;
        }
    }
    return HostDialog::handleEvent(e);
}

int LocationAdapter::getCount() {
    return static_cast<int>(dialog_->context().regions().size());
}

void LocationAdapter::getView(int position, Control* panel, const pugi::xml_node& templ) {
    if (panel->children().empty()) panel->createChildren(templ);
    Control* name = panel->findByName("vpn_location_vpn_name");
    Control* id = panel->findByName("vpn_location_vpn_id");
    Control* flag = panel->findByName("vpn_location_flag_img");
    if (id) id->setVisible(false, false);
    panel->setUserData(static_cast<uintptr_t>(position));
    const auto regions = dialog_->context().regions();
    if (position >= 0 && position < static_cast<int>(regions.size())) {
        const app::RegionRecord& r = regions[static_cast<size_t>(position)];
        std::wstring display = r.clusterName;
        const auto& names = dialog_->context().clusterNames;
        // A cluster "abc" is looked up as "abc.en"; without such an entry the cluster name itself
        // is shown.
        if (auto it = names.find(r.clusterName + L".en"); it != names.end()) display = it->second;
        if (name) name->setText(app::WideToUtf8(display));
        if (id) id->setUserData(static_cast<uintptr_t>(position));
        std::string skin = "flag_ic_" + app::WideToUtf8(r.region) + "_mac_png";
        // Region "jp" asks for "flag_ic_jp_mac_png"; a region without a skin of its own gets the
        // "us" flag.
        if (!SkinPool::of(dialog_->app()).get(skin)) skin = "flag_ic_us_mac_png";
        if (flag) flag->setAttribute("skin", skin);
    }
    // Captures the dialog and not the adapter, since onRegionsUpdated replaces the adapter.
    panel->subscribeEvent(EVT_ITEMPANEL_CLICK, [d = dialog_](Event& e) { return d->onItemClicked(e); });
}

}  // namespace qor::ui
