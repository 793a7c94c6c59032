#pragma once
// The main window's tile adapters: membership products, order history and
// games. Each reads a list the main window owns and fills the item panels
// of its view from the view's item template.

#include <memory>
#include <vector>

#include "app/content/catalogue.h"
#include "app/content/game_list.h"
#include "ui/toolkit/control.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

class CMainDlg;

class VipListTileAdapter final : public ListAdapter {
public:
    VipListTileAdapter(CMainDlg* owner, const app::VipProductList* products)
        : owner_(owner), products_(products) {}
    int getCount() override;
    void getView(int position, Control* panel, const pugi::xml_node& templ) override;
    // A product panel was clicked: it becomes the marked one and the window
    // hears WM_PRODUCT_SELECTED with its index.
    bool onItemClick(Event& e);
    int markedIndex() const { return markedIndex_; }
    const app::VipProductList* products() const { return products_; }

private:
    CMainDlg* owner_;
    const app::VipProductList* products_;
    // The tile shown as chosen: product 0 when the view is bound, as the
    // window selects it then.
    int markedIndex_ = 0;
};

class OrderListTileAdapter final : public ListAdapter {
public:
    OrderListTileAdapter(CMainDlg* owner, const std::vector<app::PayOrderItem>* orders)
        : owner_(owner), orders_(orders) {}
    int getCount() override;
    void getView(int position, Control* panel, const pugi::xml_node& templ) override;

private:
    CMainDlg* owner_;
    const std::vector<app::PayOrderItem>* orders_;
};

class GameListTileAdapter final : public ListAdapter {
public:
    GameListTileAdapter(CMainDlg* owner, std::vector<app::GameItem>* games) : owner_(owner), games_(games) {}
    int getCount() override;
    void getView(int position, Control* panel, const pugi::xml_node& templ) override;
    // The quick-start button of a game: flips the game's flag (in memory).
    bool onSelectClick(Event& e);

private:
    CMainDlg* owner_;
    std::vector<app::GameItem>* games_;
};

}  // namespace qor::ui
