/*
 * Fills product, order and game tiles from lists held by pointer, and turns clicks on them into
 * actions. Each getView builds a panel's children from the template when it has none, then writes
 * the item's texts and attributes into children found by name. A product click moves the mark
 * within its view and posts the index to the window, while a game click flips the flag in the
 * shared list itself. Counts are read from the lists at each call, so the lists must outlive the
 * adapters.
 */
#include "ui/list_adapters.h"

#include "app/text.h"
#include "ui/main_dlg.h"

namespace qor::ui {

namespace {

void setChildText(Control* panel, const char* name, const std::string& text) {
    if (Control* c = panel->findByName(name)) c->setText(text);
}

void showQuickStart(Control* button, bool on) {
    button->setText(on ? "-快捷启动" : "+快捷启动");
    button->setAttribute("skin", on ? "image_favors_remove_png" : "image_favors_add_png");
}

}  // namespace

// ---- products

int VipListTileAdapter::getCount() {
    return static_cast<int>(products_->size());
}

void VipListTileAdapter::getView(int position, Control* panel, const pugi::xml_node& templ) {
    // The range check comes after this, so a position outside the list still leaves the panel with
    // its bare template children.
    if (panel->children().empty()) panel->createChildren(templ);
    if (position < 0 || position >= getCount()) return;
    const app::VipProduct& p = (*products_)[static_cast<size_t>(position)];
    if (p.population)
        if (Control* hot = panel->findByName("img_hot")) hot->setAttribute("skin", "image_hot_png");
    const auto t = app::productTileTexts(p);
    setChildText(panel, "productName", t.productName);
    setChildText(panel, "price", t.price);
    setChildText(panel, "unit", t.unit);
    setChildText(panel, "sale", t.sale);
    setChildText(panel, "total", t.total);
    // Written on each fill, true or false, so a panel filled again does not keep the mark of
    // another position.
    if (Control* div = panel->findByName("vip_div")) div->setChecked(position == markedIndex_);
    panel->subscribeEvent(EVT_ITEMPANEL_CLICK, [this](Event& e) { return onItemClick(e); });
}

bool VipListTileAdapter::onItemClick(Event& e) {
    auto* panel = dynamic_cast<ItemPanel*>(e.sender);
    if (!panel) return false;
    auto* view = dynamic_cast<ListViewCtrl*>(panel->parent());
    if (!view || view->adapter() != this) return false;
    // One chosen tile per view: the old one loses its mark.
    if (ItemPanel* old = view->itemPanel(markedIndex_))
        if (Control* div = old->findByName("vip_div")) div->setChecked(false);
    if (Control* div = panel->findByName("vip_div")) div->setChecked(true);
    markedIndex_ = panel->itemIndex();
    const int index = panel->itemIndex();
    // The mark moves even when this check fails; the window hears only of an index the list still
    // holds.
    if (index >= 0 && index < getCount() && owner_)
        owner_->app().messages().postMessage(owner_->hwnd(), WM_PRODUCT_SELECTED, static_cast<WPARAM>(index),
                                             0);
    e.bubbleUp = false;
    return true;
}

// ---- orders

int OrderListTileAdapter::getCount() {
    return static_cast<int>(orders_->size());
}

void OrderListTileAdapter::getView(int position, Control* panel, const pugi::xml_node& templ) {
    if (panel->children().empty()) panel->createChildren(templ);
    if (position < 0 || position >= getCount()) return;
    const app::PayOrderItem& o = (*orders_)[static_cast<size_t>(position)];
    panel->setAttribute("skin", app::orderStatusSkin(o.status));
    const auto t = app::orderTileTexts(o);
    setChildText(panel, "orderId", t.orderId);
    setChildText(panel, "productName", t.productName);
    setChildText(panel, "price", t.price);
    setChildText(panel, "created", t.created);
}

// ---- games

int GameListTileAdapter::getCount() {
    return static_cast<int>(games_->size());
}

void GameListTileAdapter::getView(int position, Control* panel, const pugi::xml_node& templ) {
    if (panel->children().empty()) panel->createChildren(templ);
    if (position < 0 || position >= getCount()) return;
    const app::GameItem& g = (*games_)[static_cast<size_t>(position)];
    setChildText(panel, "gameName", app::WideToUtf8(g.name));
    if (Control* icon = panel->findByName("gameIcon")) icon->setAttribute("src", app::WideToUtf8(g.iconPath));
    if (Control* select = panel->findByName("selectGame")) {
        showQuickStart(select, g.status);
        // The cast through uint32_t keeps the sign from spreading into a wider uintptr_t: an id of
        // -1 is stored as 0xFFFFFFFF, and onSelectClick turns it back into -1.
        select->setUserData(static_cast<uintptr_t>(static_cast<uint32_t>(g.id)));
        select->subscribeEvent(EVT_CMD, [this](Event& e) { return onSelectClick(e); });
    }
}

bool GameListTileAdapter::onSelectClick(Event& e) {
    Control* button = e.sender;
    if (!button) return false;
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(button->userData()));
    // The game is found by its id, not its position, so a reordered list still flips the right
    // one. Entries sharing an id each flip, and the button shows the last.
    for (auto& g : *games_) {
        if (g.id != id) continue;
        g.status = !g.status;
        showQuickStart(button, g.status);
    }
    e.bubbleUp = false;
    return true;
}

}  // namespace qor::ui
