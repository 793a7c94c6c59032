#include "ui/gtk/gtk_host.h"

#include <gtk/gtk.h>

#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {

struct GtkHost::Native {
    GtkHost* host = nullptr;
    HostWindow* window = nullptr;
    GtkWidget* widget = nullptr;
    GtkIMContext* im = nullptr;
    Hwnd hwnd = kNullHwnd;
    Control* hover = nullptr;
    Control* pressed = nullptr;
    Control* focus = nullptr;
    bool inputEnabled = true;
};

namespace {

constexpr guint kPumpMs = 5;
constexpr guint kFrameMs = 16;

// Controls are looked up again on every event: a pointer kept from an
// earlier event may belong to a subtree that has been rebuilt since.
bool stillInTree(Control& root, const Control* c) {
    if (!c) return false;
    if (&root == c) return true;
    for (const auto& child : root.children())
        if (stillInTree(*child, c)) return true;
    return false;
}

void forgetStale(GtkHost::Native* n) {
    Control& root = n->window->root();
    if (!stillInTree(root, n->hover)) n->hover = nullptr;
    if (!stillInTree(root, n->pressed)) n->pressed = nullptr;
    if (!stillInTree(root, n->focus)) n->focus = nullptr;
}

gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    RenderTarget rt(cr, w, h);
    Painter(n->window->app()).paintWindow(*n->window, rt, {n->hover, n->pressed, n->focus});
    return TRUE;
}

void placeIm(GtkHost::Native* n) {
    if (!n->focus) return;
    const Rect& r = n->focus->rect();
    GdkRectangle area{r.left, r.top, r.width(), r.height()};
    gtk_im_context_set_cursor_location(n->im, &area);
}

gboolean onPress(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (!n->inputEnabled || e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
    forgetStale(n);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    n->pressed = hit;
    if (!hit) {
        // Empty space of a caption moves the window.
        for (Control* c = nullptr; c == nullptr;) {
            std::function<Control*(Control&)> find = [&](Control& p) -> Control* {
                const Rect& r = p.rect();
                if (!p.isVisibleSelf() || e->x < r.left || e->y < r.top || e->x >= r.right ||
                    e->y >= r.bottom)
                    return nullptr;
                if (p.tag() == "caption") return &p;
                for (const auto& ch : p.children())
                    if (Control* f = find(*ch)) return f;
                return nullptr;
            };
            c = find(n->window->root());
            if (c)
                gtk_window_begin_move_drag(GTK_WINDOW(widget), int(e->button), int(e->x_root), int(e->y_root),
                                           e->time);
            break;
        }
    }
    gtk_widget_queue_draw(widget);
    return TRUE;
}

gboolean onRelease(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (!n->inputEnabled || e->button != 1) return TRUE;
    forgetStale(n);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    Control* pressed = n->pressed;
    n->pressed = nullptr;
    if (hit && hit == pressed) {
        if (dynamic_cast<EditCtrl*>(hit)) {
            n->focus = hit;
            gtk_im_context_focus_in(n->im);
            placeIm(n);
        } else {
            // The click may destroy this window (close button): nothing of
            // n is touched after it unless the window is still there.
            Hwnd hwnd = n->hwnd;
            MessageSystem& ms = n->window->app().messages();
            hit->click();
            if (!ms.isWindow(hwnd)) return TRUE;
        }
    }
    gtk_widget_queue_draw(widget);
    return TRUE;
}

gboolean onMotion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    if (hit != n->hover) {
        n->hover = hit;
        gtk_widget_queue_draw(widget);
    }
    return TRUE;
}

void onCommit(GtkIMContext*, const gchar* text, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    if (!n->focus || !n->inputEnabled) return;
    // One character at a time, as the core filters them (digits only, length).
    for (const gchar* p = text; *p; p = g_utf8_next_char(p))
        n->focus->typeChar(g_utf8_get_char(p));
    gtk_widget_queue_draw(n->widget);
}

gboolean onKeyPress(GtkWidget* widget, GdkEventKey* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    if (!n->inputEnabled || !n->focus) return FALSE;
    if (gtk_im_context_filter_keypress(n->im, e)) return TRUE;
    if (e->keyval == GDK_KEY_BackSpace) {
        n->focus->typeChar(8);
        gtk_widget_queue_draw(widget);
        return TRUE;
    }
    return FALSE;
}

gboolean onKeyRelease(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    if (!n->inputEnabled || !n->focus) return FALSE;
    gtk_im_context_filter_keypress(n->im, e);
    guint32 ch = gdk_keyval_to_unicode(e->keyval);
    n->focus->keyUp(ch ? ch : e->keyval);
    return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    // Closing goes through the core (WM_CLOSE), never straight to GTK.
    n->window->app().messages().postMessage(n->hwnd, WM_CLOSE);
    return TRUE;
}

struct PumpState {
    MessageSystem* ms;
    GtkHost* host;
    gint64 lastFrame = 0;
};

}  // namespace

struct GtkHostAccess {
    static std::map<const HostWindow*, std::unique_ptr<GtkHost::Native>>& windows(GtkHost& h) {
        return h.windows_;
    }
};

namespace {
gboolean pump(gpointer data) {
    auto* s = static_cast<PumpState*>(data);
    s->ms->pumpUntilIdle(10000);
    gint64 now = g_get_monotonic_time();
    if (now - s->lastFrame >= kFrameMs * 1000) {
        s->lastFrame = now;
        std::vector<Hwnd> handles;
        for (auto& [w, n] : GtkHostAccess::windows(*s->host))
            handles.push_back(n->hwnd);
        // A frame handler may destroy windows: each is looked up again.
        for (Hwnd h : handles) {
            for (auto& [w, n] : GtkHostAccess::windows(*s->host))
                if (n->hwnd == h && w->timelineCount() > 0) {
                    n->window->onFrame();
                    break;
                }
        }
    }
    return G_SOURCE_CONTINUE;
}
}  // namespace

GtkHost::GtkHost(MessageSystem& messages) : messages_(messages) {
    auto* s = new PumpState{&messages_, this};
    pumpSource_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kPumpMs, pump, s,
                                     [](gpointer p) { delete static_cast<PumpState*>(p); });
}

GtkHost::~GtkHost() {
    if (pumpSource_) g_source_remove(pumpSource_);
    for (auto& [w, n] : windows_) {
        g_object_unref(n->im);
        gtk_widget_destroy(n->widget);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray_) g_object_unref(G_OBJECT(tray_));
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkHost::windowCreated(HostWindow& w) {
    auto n = std::make_unique<Native>();
    n->host = this;
    n->window = &w;
    n->hwnd = w.hwnd();
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    n->widget = win;
    std::string title = w.root().attribute("title");
    gtk_window_set_title(GTK_WINDOW(win), title.empty() ? "" : title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(win), w.root().attribute("resizable") != "0");
    const Rect& r = w.root().rect();
    gtk_widget_set_size_request(win, r.width(), r.height());
    gtk_window_set_default_size(GTK_WINDOW(win), r.width(), r.height());
    gtk_widget_set_app_paintable(win, TRUE);
    // Translucent where a compositor gives an alpha visual, opaque otherwise.
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (w.root().attribute("translucent") == "1" && gdk_screen_is_composited(screen))
        if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
    if (HostWindow* owner = w.app().windowFromHandle(w.owner())) {
        if (GtkWidget* o = widgetOf(*owner)) {
            gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(o));
            gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER_ON_PARENT);
        }
    }
    gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    n->im = gtk_im_multicontext_new();
    Native* raw = n.get();
    g_signal_connect(win, "draw", G_CALLBACK(onDraw), raw);
    g_signal_connect(win, "button-press-event", G_CALLBACK(onPress), raw);
    g_signal_connect(win, "button-release-event", G_CALLBACK(onRelease), raw);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(onMotion), raw);
    g_signal_connect(win, "key-press-event", G_CALLBACK(onKeyPress), raw);
    g_signal_connect(win, "key-release-event", G_CALLBACK(onKeyRelease), raw);
    g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), raw);
    g_signal_connect(n->im, "commit", G_CALLBACK(onCommit), raw);
    gtk_widget_realize(win);
    gtk_im_context_set_client_window(n->im, gtk_widget_get_window(win));
    windows_[&w] = std::move(n);
    if (w.isShown()) gtk_widget_show(win);
}

void GtkHost::windowDestroyed(HostWindow& w) {
    auto it = windows_.find(&w);
    if (it == windows_.end()) return;
    std::unique_ptr<Native> n = std::move(it->second);
    windows_.erase(it);
    gtk_im_context_set_client_window(n->im, nullptr);
    g_object_unref(n->im);
    gtk_widget_destroy(n->widget);
}

void GtkHost::showWindow(HostWindow& w, bool shown) {
    GtkWidget* win = widgetOf(w);
    if (!win) return;
    if (shown)
        gtk_widget_show(win);
    else
        gtk_widget_hide(win);
}

void GtkHost::setInputEnabled(HostWindow& w, bool enabled) {
    auto it = windows_.find(&w);
    if (it != windows_.end()) it->second->inputEnabled = enabled;
}

void GtkHost::invalidate(HostWindow& w, const Rect& r) {
    GtkWidget* win = widgetOf(w);
    if (win) gtk_widget_queue_draw_area(win, r.left, r.top, r.width(), r.height());
}

void GtkHost::centreOnWorkArea(HostWindow& w) {
    GtkWidget* win = widgetOf(w);
    if (win) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
}

Point GtkHost::cursorPos() const {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return {};
    GdkSeat* seat = gdk_display_get_default_seat(d);
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {x, y};
}

GtkWidget* GtkHost::widgetOf(const HostWindow& w) const {
    auto it = windows_.find(&w);
    return it == windows_.end() ? nullptr : it->second->widget;
}

Control* GtkHost::focusOf(const HostWindow& w) const {
    auto it = windows_.find(&w);
    return it == windows_.end() ? nullptr : it->second->focus;
}

namespace {
// "&X" marks a hot key in our menus, "_X" in GTK's; a literal "_" doubles.
std::string menuLabel(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&')
            out += '&', ++i;
        else if (text[i] == '&')
            out += '_';
        else if (text[i] == '_')
            out += "__";
        else
            out += text[i];
    }
    return out;
}
}  // namespace

int GtkHost::track(const MenuModel& menu, Hwnd, Point) {
    GtkWidget* m = gtk_menu_new();
    int chosen = 0;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    struct Pick {
        int* chosen;
        int id;
    };
    std::vector<std::unique_ptr<Pick>> picks;
    for (const auto& item : menu.items()) {
        GtkWidget* mi = item.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_mnemonic(menuLabel(item.text).c_str());
        if (!item.separator) {
            picks.push_back(std::make_unique<Pick>(Pick{&chosen, item.id}));
            g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                                 auto* pick = static_cast<Pick*>(p);
                                 *pick->chosen = pick->id;
                             }),
                             picks.back().get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(m), mi);
    }
    g_signal_connect_swapped(m, "deactivate", G_CALLBACK(g_main_loop_quit), loop);
    gtk_widget_show_all(m);
    gtk_menu_popup_at_pointer(GTK_MENU(m), nullptr);
    // The nested loop still drives the core's queue through the pump source.
    if (gtk_widget_get_visible(m)) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    gtk_widget_destroy(m);
    return chosen;
}

bool GtkHost::add(const TrayIconData& d) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!tray_) tray_ = gtk_status_icon_new();
    auto* icon = GTK_STATUS_ICON(tray_);
    gtk_status_icon_set_from_icon_name(icon, "network-vpn");
    gtk_status_icon_set_tooltip_text(icon, d.tip.c_str());
    gtk_status_icon_set_visible(icon, TRUE);
    // Let the tray host answer before asking whether it embedded the icon.
    for (int i = 0; i < 20 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
    bool embedded = gtk_status_icon_is_embedded(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    trayError_ = embedded ? "" : "no tray host";
    return embedded;
}

bool GtkHost::modify(const TrayIconData& d) {
    if (!tray_) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(tray_), d.tip.c_str());
    gtk_status_icon_set_visible(GTK_STATUS_ICON(tray_), !d.icon.empty());
    G_GNUC_END_IGNORE_DEPRECATIONS
    return true;
}

bool GtkHost::remove(const TrayIconData&) {
    if (!tray_) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(GTK_STATUS_ICON(tray_), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return true;
}

}  // namespace qor::ui
