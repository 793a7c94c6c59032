/*
 * Shows a combo's list view in a GTK popup window and feeds the popup's input back to it.
 * openDropDown works out size, scroll and place, connects the signals and grabs the seat;
 * closeDropDown undoes this, and a non-null drop_ means a list is open. The signal callbacks
 * forward to GtkHostAccess, where dropValid must hold before the list is touched and dropLayout
 * runs before drawing or hit testing. Coordinates are popup pixels, as the layout already includes
 * the scroll.
 */
#include <gtk/gtk.h>

#include <algorithm>

#include "ui/gtk/gtk_internal.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"

namespace qor::ui {

using namespace gtkdetail;

// ---------------------------------------------------------------------------
// Combo drop-downs: the combo's list view drawn in a popup window below the
// field; a click on an entry selects it in the core.

GtkWidget* GtkHost::dropDown() const {
    return drop_ ? drop_->win : nullptr;
}

ComboViewCtrl* GtkHost::dropDownCombo() const {
    return drop_ ? drop_->combo : nullptr;
}

// Needs an open drop-down that passed dropValid. The content is never lower than the popup, which
// keeps the clamp's upper bound at 0 or more. With a height of 250 and 20 entries of 30, content
// is 600 and scroll is held to 0..350; a scroll of 100 lays the list out from -100 to 500.
void GtkHostAccess::dropLayout(GtkHost& h) {
    GtkHost::DropDown& d = *h.drop_;
    ListViewCtrl* list = d.combo->listView();
    int content = std::max(d.height, list->itemCount() * d.itemHeight);
    d.scroll = std::clamp(d.scroll, 0, content - d.height);
    layoutTree(*list, Rect{0, -d.scroll, d.width, content - d.scroll});
}

namespace {
// The drop-down's combo must still be in its window's tree.
bool dropValid(GtkHost::DropDown* d) {
    // The order matters: combo is a plain pointer that can outlive its control, so it is only
    // dereferenced once found in the tree.
    return d && d->owner && stillInTree(d->owner->window->root(), d->combo) && d->combo->listView();
}

gboolean onDropDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    return GtkHostAccess::dropDraw(*static_cast<GtkHost*>(data), cr);
}
gboolean onDropPress(GtkWidget*, GdkEventButton* e, gpointer data) {
    GtkHostAccess::dropPressed(*static_cast<GtkHost*>(data), e);
    return TRUE;
}
gboolean onDropRelease(GtkWidget*, GdkEventButton* e, gpointer data) {
    GtkHostAccess::dropReleased(*static_cast<GtkHost*>(data), e);
    return TRUE;
}
gboolean onDropMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    GtkHostAccess::dropMotion(*static_cast<GtkHost*>(data), e->x, e->y);
    return TRUE;
}
gboolean onDropScroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
    GtkHostAccess::dropScroll(*static_cast<GtkHost*>(data), e);
    return TRUE;
}
gboolean onDropKey(GtkWidget*, GdkEventKey* e, gpointer data) {
    GtkHostAccess::dropKey(*static_cast<GtkHost*>(data), e->keyval);
    return TRUE;
}
// Once the grab is lost, presses outside no longer reach the popup, so the list closes.
gboolean onDropGrabBroken(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkHost*>(data)->closeDropDown();
    return TRUE;
}
}  // namespace

gboolean GtkHostAccess::dropDraw(GtkHost& h, cairo_t* cr) {
    GtkHost::DropDown* d = h.drop_.get();
    if (!dropValid(d)) return TRUE;
    dropLayout(h);
    RenderTarget rt(cr, d->width, d->height);
    rt.clear(kPopupBackground);
    ListViewCtrl* list = d->combo->listView();
    // The default, which the colorHover of the list's template may replace.
    uint32_t hoverColour = kPopupHover;
    resolveColour(list->templateNode().attribute("colorHover").value(), &d->owner->window->app().uidef(),
                  hoverColour);
    // Painted in layers: the selection, then the highlight over it, then the entries. The
    // highlighted control may have left the list since the last motion, so it is looked up first.
    if (ItemPanel* sel = list->itemPanel(d->combo->curSel())) rt.fillRect(sel->rect(), kPopupSelected);
    if (d->hover && stillInTree(*list, d->hover)) rt.fillRect(d->hover->rect(), hoverColour);
    Painter(d->owner->window->app()).paintSubtree(*list, rt, {d->hover, nullptr, nullptr, {}});
    // A slim scroll thumb when the entries do not fit.
    int content = list->itemCount() * d->itemHeight;
    if (content > d->height) {
        // The thumb takes the visible share of the content, at least 20 pixels. With a height of
        // 240 and a content of 480 it is 120 long; at scroll 120 of 240 its top is 120 * 120 / 240
        // = 60, and at full scroll it ends at the bottom edge.
        int thumb = std::max(20, d->height * d->height / content);
        int top = (d->height - thumb) * d->scroll / std::max(1, content - d->height);
        rt.fillRoundRect({d->width - 6, top + 2, d->width - 2, top + thumb - 2}, 2, 0xb8bcc4ff);
    }
    rt.strokeRect({0, 0, d->width, d->height}, kPopupBorder);
    return TRUE;
}

void GtkHostAccess::dropMotion(GtkHost& h, double x, double y) {
    GtkHost::DropDown* d = h.drop_.get();
    if (!dropValid(d)) return;
    dropLayout(h);
    // A pointer outside the popup clears the highlight.
    Control* hit = (x >= 0 && y >= 0 && x < d->width && y < d->height)
                       ? hitTest(*d->combo->listView(), int(x), int(y))
                       : nullptr;
    if (hit != d->hover) {
        d->hover = hit;
        gtk_widget_queue_draw(d->win);
    }
}

// A press inside does nothing here, as the choice is made on release.
void GtkHostAccess::dropPressed(GtkHost& h, GdkEventButton* e) {
    GtkHost::DropDown* d = h.drop_.get();
    if (!d) return;
    // A press anywhere outside closes the list (the pointer is grabbed, so
    // such presses arrive here).
    if (e->x < 0 || e->y < 0 || e->x >= d->width || e->y >= d->height) h.closeDropDown();
}

void GtkHostAccess::dropReleased(GtkHost& h, GdkEventButton* e) {
    GtkHost::DropDown* d = h.drop_.get();
    if (!dropValid(d)) {
        h.closeDropDown();
        return;
    }
    // Another button, or a release outside the popup, leaves the list open.
    if (e->button != 1 || e->x < 0 || e->y < 0 || e->x >= d->width || e->y >= d->height) return;
    dropLayout(h);
    auto* panel = dynamic_cast<ItemPanel*>(hitTest(*d->combo->listView(), int(e->x), int(e->y)));
    if (!panel) return;
    // The choice goes to the core as a click on the entry (while the list
    // still counts as shown); its handlers may do anything, even close the
    // list or its window, so the popup is looked up again after.
    panel->click();
    h.closeDropDown();
}

void GtkHostAccess::dropScroll(GtkHost& h, GdkEventScroll* e) {
    GtkHost::DropDown* d = h.drop_.get();
    if (!d) return;
    double dy = 0;
    if (e->direction == GDK_SCROLL_UP) dy = -1;
    if (e->direction == GDK_SCROLL_DOWN) dy = 1;
    if (e->direction == GDK_SCROLL_SMOOTH)
        gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(e), nullptr, &dy);
    // Three entries a step: with entries of 30, a delta of 1 moves 90 pixels. The sum may leave
    // the range here; dropMotion runs dropLayout, which clamps it, and then finds the entry now
    // under the pointer.
    d->scroll += static_cast<int>(dy * d->itemHeight * 3);
    dropMotion(h, e->x, e->y);
    // Needed even when the highlight stays the same, as dropMotion redraws only when it changes.
    gtk_widget_queue_draw(d->win);
}

// Escape closes; Up and Down move the highlight (from the selection),
// Return chooses the highlighted entry as a click would.
void GtkHostAccess::dropKey(GtkHost& h, guint keyval) {
    GtkHost::DropDown* d = h.drop_.get();
    if (!d) return;
    // With the combo gone, whichever key comes closes the popup.
    if (keyval == GDK_KEY_Escape || !dropValid(d)) {
        h.closeDropDown();
        return;
    }
    ListViewCtrl* list = d->combo->listView();
    auto* hover = dynamic_cast<ItemPanel*>(d->hover);
    // A highlight that is no longer in the list is ignored and the selection is the starting
    // point.
    int at = hover && stillInTree(*list, hover) ? hover->itemIndex() : d->combo->curSel();
    if (keyval == GDK_KEY_Down || keyval == GDK_KEY_Up) {
        int next = std::clamp(at + (keyval == GDK_KEY_Down ? 1 : -1), 0, list->itemCount() - 1);
        if (ItemPanel* p = list->itemPanel(next)) {
            d->hover = p;
            // Kept in view.
            int top = next * d->itemHeight;
            // Scrolls just far enough. With entries of 30, a height of 240 and scroll 0, entry 8
            // spans 240 to 270, so scroll becomes 30.
            if (top < d->scroll) d->scroll = top;
            if (top + d->itemHeight > d->scroll + d->height) d->scroll = top + d->itemHeight - d->height;
            gtk_widget_queue_draw(d->win);
        }
    } else if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) {
        ItemPanel* p = list->itemPanel(at);
        if (p) p->click();
        h.closeDropDown();
    }
}

// Closes an open list first, so the host has at most one. The owner's widget must be realised,
// since its GDK window gives the popup's position.
void GtkHost::openDropDown(Native* n, ComboViewCtrl* combo) {
    closeDropDown();
    ListViewCtrl* list = combo->listView();
    if (!list) return;
    auto d = std::make_unique<DropDown>();
    d->host = this;
    d->owner = n;
    d->combo = combo;
    // atoi gives 0 for a missing or non-numeric attribute, which then falls back to 30.
    int itemH = std::atoi(list->attribute("itemHeight").c_str());
    d->itemHeight = itemH > 0 ? itemH : 30;
    const Rect& r = combo->rect();
    d->width = combo->dropWidth() > 0 ? combo->dropWidth() : r.width();
    int wanted = combo->dropHeight() > 0 ? combo->dropHeight() : 250;
    // Three entries of 30 give 90 and twenty are cut to the wanted 250; an empty list still gets
    // the height of one entry.
    d->height = std::max(d->itemHeight, std::min(wanted, list->itemCount() * d->itemHeight));
    // The selected entry in view.
    d->scroll = std::max(0, combo->curSel() * d->itemHeight - (d->height - d->itemHeight) / 2);
    // The list takes clicks while it is dropped down.
    list->setVisible(true, false);

    // A popup window is not placed by the window manager, so this code moves it and grabs the
    // input itself.
    GtkWidget* win = gtk_window_new(GTK_WINDOW_POPUP);
    d->win = win;
    gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_COMBO);
    gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(n->widget));
    gtk_window_set_attached_to(GTK_WINDOW(win), n->widget);
    gtk_widget_set_app_paintable(win, TRUE);
    gtk_widget_set_size_request(win, d->width, d->height);
    gtk_window_resize(GTK_WINDOW(win), d->width, d->height);
    // Below the field, or above it where the screen ends.
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(n->widget), &ox, &oy);
    // The combo's rectangle is relative to its window, so the window's origin is added to get
    // screen coordinates.
    int x = ox + r.left, y = oy + r.bottom;
    GdkMonitor* mon = gdk_display_get_monitor_at_window(gtk_widget_get_display(n->widget),
                                                        gtk_widget_get_window(n->widget));
    if (mon) {
        GdkRectangle g;
        gdk_monitor_get_geometry(mon, &g);
        // On a monitor 1080 high, a field from 1000 to 1030 with a list of 250 would end at 1280,
        // so the list opens at 750 instead. The inner max below keeps the clamp's bounds in order
        // when the popup is wider than the monitor.
        if (y + d->height > g.y + g.height) y = std::max(g.y, oy + r.top - d->height);
        x = std::clamp(x, g.x, std::max(g.x, g.x + g.width - d->width));
    }
    gtk_window_move(GTK_WINDOW(win), x, y);
    gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK);
    g_signal_connect(win, "draw", G_CALLBACK(onDropDraw), this);
    g_signal_connect(win, "button-press-event", G_CALLBACK(onDropPress), this);
    g_signal_connect(win, "button-release-event", G_CALLBACK(onDropRelease), this);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(onDropMotion), this);
    g_signal_connect(win, "scroll-event", G_CALLBACK(onDropScroll), this);
    g_signal_connect(win, "key-press-event", G_CALLBACK(onDropKey), this);
    g_signal_connect(win, "grab-broken-event", G_CALLBACK(onDropGrabBroken), this);
    // Stored before the window is shown, because the signal callbacks find their state through
    // drop_.
    drop_ = std::move(d);
    gtk_widget_show(win);
    // Every press goes to the popup while it is open, so one outside closes it.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win));
    // Grabbed after showing, since a grab on a window that is not viewable fails. The outcome is
    // kept so that closeDropDown releases only a grab that was obtained.
    drop_->grabbed = gdk_seat_grab(seat, gtk_widget_get_window(win), GDK_SEAT_CAPABILITY_ALL, FALSE, nullptr,
                                   nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS;
}

void GtkHost::closeDropDown() {
    if (!drop_) return;
    // drop_ is emptied first, so a nested call, such as one from a broken grab, returns at the
    // check above.
    std::unique_ptr<DropDown> d = std::move(drop_);
    if (d->grabbed) gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(d->win)));
    // Disconnected before the destroy, so no late event of the popup reaches this host.
    g_signal_handlers_disconnect_by_data(d->win, this);
    gtk_widget_destroy(d->win);
    // The combo may have gone while its list was open. If it is still there, the list that
    // openDropDown made visible is hidden again and the owner is laid out and redrawn.
    if (d->owner && stillInTree(d->owner->window->root(), d->combo) && d->combo->listView()) {
        d->combo->listView()->setVisible(false, false);
        d->owner->window->relayout();
        gtk_widget_queue_draw(d->owner->widget);
    }
}

}  // namespace qor::ui
