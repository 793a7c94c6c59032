#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/gtk/gtk_internal.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"

// Windows: one undecorated GTK window per top-level host window, its
// drawing, shape, size and state.

namespace qor::ui {

namespace gtkdetail {
namespace {

// Rows of a rectangle with corner ellipses of ew x eh, as X shapes want them.
cairo_region_t* roundRectRegion(int w, int h, int ew, int eh) {
    cairo_region_t* region = cairo_region_create();
    double rx = ew / 2.0, ry = eh / 2.0;
    for (int y = 0; y < h; ++y) {
        double dy = 0;
        if (y < ry)
            dy = ry - (y + 0.5);
        else if (y >= h - ry)
            dy = (y + 0.5) - (h - ry);
        int inset = 0;
        if (dy > 0 && ry > 0) {
            double t = std::min(1.0, dy / ry);
            inset = static_cast<int>(std::lround(rx - rx * std::sqrt(1.0 - t * t)));
        }
        cairo_rectangle_int_t row{inset, y, std::max(0, w - 2 * inset), 1};
        cairo_region_union_rectangle(region, &row);
    }
    return region;
}

void roundRectPath(cairo_t* cr, int w, int h, int ew, int eh) {
    double rx = ew / 2.0, ry = eh / 2.0;
    cairo_new_path(cr);
    cairo_save(cr);
    cairo_translate(cr, w - rx, ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, -M_PI / 2, 0);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, w - rx, h - ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, M_PI / 2);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, rx, h - ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, M_PI / 2, M_PI);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, rx, ry);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, M_PI, 3 * M_PI / 2);
    cairo_restore(cr);
    cairo_close_path(cr);
}

// "NAME:size" of the layout's bigIcon / smallIcon: the ICON resource
// rasterised at that size.
GdkPixbuf* iconPixbuf(HostWindow& w, const std::string& spec) {
    if (spec.empty()) return nullptr;
    size_t colon = spec.find(':');
    std::string name = spec.substr(0, colon);
    int size = 0;
    if (colon != std::string::npos) size = std::atoi(spec.c_str() + colon + 1);
    if (size <= 0 || size > 256) size = 32;
    auto data = w.app().resources().find("ICON", name);
    if (!data) return nullptr;
    Bitmap b = Bitmap::decode(*data);
    if (b.empty()) return nullptr;
    Bitmap sized = b.atSize(size, size);
    if (sized.width() != size || sized.height() != size) {
        RenderTarget t(size, size);
        t.drawBitmap(b, Rect{0, 0, size, size});
        sized = t.image();
    }
    return gdk_pixbuf_get_from_surface(sized.surface(), 0, 0, size, size);
}

// The program's own icon on its windows (task bar, switcher); the main
// window's becomes the default for windows without one of their own.
void setWindowIcon(GtkWindow* win, HostWindow& w) {
    GList* icons = nullptr;
    for (const char* key : {"smallIcon", "bigIcon"})
        if (GdkPixbuf* pb = iconPixbuf(w, w.root().attribute(key))) icons = g_list_append(icons, pb);
    if (!icons) return;
    gtk_window_set_icon_list(win, icons);
    if (w.root().attribute("appWnd") == "1") gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

// The input shape follows the window's size, so the cut corners stay
// click-through after a resize.
void applyInputShape(GtkHost::Native* n) {
    if (n->roundW > 0 && n->roundH > 0) {
        cairo_region_t* region = roundRectRegion(n->width, n->height, n->roundW, n->roundH);
        gtk_widget_input_shape_combine_region(n->widget, region);
        cairo_region_destroy(region);
    } else {
        gtk_widget_input_shape_combine_region(n->widget, nullptr);
    }
}

gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    // One drawing covers every region invalidated before it.
    n->drawsDone = n->drawsAsked;
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (n->translucent) {
        // A compositor blends what lies outside the drawn skin and corners.
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
        // No alpha on this screen: an opaque ground instead of black where
        // the layout leaves its shadow margin see-through.
        uint32_t bg = 0xffffffff;
        resolveColour(n->window->root().attribute("colorBkgnd"), &n->window->app().uidef(), bg);
        cairo_set_source_rgb(cr, ((bg >> 24) & 0xff) / 255.0, ((bg >> 16) & 0xff) / 255.0,
                             ((bg >> 8) & 0xff) / 255.0);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_save(cr);
    if (n->translucent && n->roundW > 0 && n->roundH > 0) {
        roundRectPath(cr, w, h, n->roundW, n->roundH);
        cairo_clip(cr);
    }
    {
        RenderTarget rt(cr, w, h);
        Painter(n->window->app()).paintWindow(*n->window, rt, {n->hover, n->pressed, n->focus, n->preedit});
    }
    cairo_restore(cr);
    // What changed the picture may have hidden the control of the tip shown.
    recheckTooltip(n);
    return TRUE;
}

// Sends WM_SIZE when the size type or the size differs from what the core
// last got. n may be gone once this returns: the core's handler may destroy
// its window.
void reportSize(GtkHost::Native* n) {
    WPARAM type = n->iconified ? SIZE_MINIMIZED : n->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED;
    int w = type == SIZE_MINIMIZED ? 0 : n->width;
    int h = type == SIZE_MINIMIZED ? 0 : n->height;
    if (type == n->sentType && w == n->sentWidth && h == n->sentHeight) return;
    n->sentType = type;
    n->sentWidth = w;
    n->sentHeight = h;
    if (type != SIZE_MINIMIZED && n->translucent && n->roundW > 0 && n->roundH > 0) applyInputShape(n);
    LPARAM lp =
        static_cast<LPARAM>((static_cast<uint32_t>(h & 0xFFFF) << 16) | static_cast<uint32_t>(w & 0xFFFF));
    n->window->app().messages().sendMessage(n->hwnd, WM_SIZE, type, lp);
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    n->width = e->width;
    n->height = e->height;
    reportSize(n);
    return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (!(e->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED))) return FALSE;
    n->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        bool iconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        n->iconified = iconified;
        n->window->setMinimised(iconified);
        if (!iconified && n->iconifiedForHide) {
            // Brought back from the task bar: the core sees it shown again.
            n->iconifiedForHide = false;
            n->window->show(true);
        }
    }
    reportSize(n);
    return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    // Closing goes through the core (WM_CLOSE), never straight to GTK.
    n->window->app().messages().postMessage(n->hwnd, WM_CLOSE);
    return TRUE;
}

}  // namespace gtkdetail

using namespace gtkdetail;

void GtkHost::windowCreated(HostWindow& w) {
    auto n = std::make_unique<Native>();
    n->host = this;
    n->window = &w;
    n->hwnd = w.hwnd();
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference: whatever destroys the window first, the widget
    // stays a valid object until windowDestroyed lets it go.
    n->widget = GTK_WIDGET(g_object_ref(win));
    std::string title = w.root().attribute("title");
    gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(win), w.root().attribute("resizable") != "0");
    const Rect& r = w.root().rect();
    gtk_widget_set_size_request(win, r.width(), r.height());
    gtk_window_set_default_size(GTK_WINDOW(win), r.width(), r.height());
    // The core laid itself out at this size already.
    n->width = n->sentWidth = r.width();
    n->height = n->sentHeight = r.height();
    gtk_widget_set_app_paintable(win, TRUE);
    // Translucent where a compositor blends an alpha visual, opaque otherwise.
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (w.root().attribute("translucent") == "1" && gdk_screen_is_composited(screen)) {
        if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(win, v);
            n->translucent = true;
        }
    }
    if (HostWindow* owner = w.app().windowFromHandle(w.owner())) {
        if (GtkWidget* o = widgetOf(*owner)) {
            // Prompts and dialogs: tool windows over their owner, kept
            // above it and out of the task bar. Not destroyed with it by
            // GTK: the core ends them itself (a dialog's loop still runs
            // when its owner closes) and its destroy must find the widget.
            gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(o));
            gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER_ON_PARENT);
            gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DIALOG);
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
            gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
        }
    }
    setWindowIcon(GTK_WINDOW(win), w);
    gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                   GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK);
    n->im = gtk_im_multicontext_new();
    Native* raw = n.get();
    g_signal_connect(win, "draw", G_CALLBACK(onDraw), raw);
    g_signal_connect(win, "button-press-event", G_CALLBACK(onPress), raw);
    g_signal_connect(win, "button-release-event", G_CALLBACK(onRelease), raw);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(onMotion), raw);
    g_signal_connect(win, "leave-notify-event", G_CALLBACK(onLeave), raw);
    gtk_widget_set_has_tooltip(win, TRUE);
    g_signal_connect(win, "query-tooltip", G_CALLBACK(onQueryTooltip), raw);
    g_signal_connect(win, "key-press-event", G_CALLBACK(onKeyPress), raw);
    g_signal_connect(win, "key-release-event", G_CALLBACK(onKeyRelease), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(onFocusChange), raw);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(onFocusChange), raw);
    g_signal_connect(win, "window-state-event", G_CALLBACK(onWindowState), raw);
    g_signal_connect(win, "configure-event", G_CALLBACK(onConfigure), raw);
    g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), raw);
    g_signal_connect(n->im, "commit", G_CALLBACK(onCommit), raw);
    g_signal_connect(n->im, "preedit-changed", G_CALLBACK(onPreeditChanged), raw);
    g_signal_connect(n->im, "preedit-end", G_CALLBACK(onPreeditEnd), raw);
    gtk_widget_realize(win);
    gtk_im_context_set_client_window(n->im, gtk_widget_get_window(win));
    windows_[&w] = std::move(n);
    if (w.focus()) setFocus(raw, w.focus());
    if (w.isShown()) gtk_widget_show(win);
}

void GtkHost::windowDestroyed(HostWindow& w) {
    auto it = windows_.find(&w);
    if (it == windows_.end()) return;
    if (drop_ && drop_->owner == it->second.get()) closeDropDown();
    std::unique_ptr<Native> n = std::move(it->second);
    windows_.erase(it);
    g_signal_handlers_disconnect_by_data(n->im, n.get());
    g_signal_handlers_disconnect_by_data(n->widget, n.get());
    gtk_im_context_set_client_window(n->im, nullptr);
    g_object_unref(n->im);
    gtk_widget_destroy(n->widget);
    g_object_unref(n->widget);
}

void GtkHost::showWindow(HostWindow& w, bool shown) {
    Native* n = nativeOf(w);
    if (!n) return;
    if (shown) {
        GdkWindow* gw = gtk_widget_get_window(n->widget);
        bool wasIconified =
            n->iconifiedForHide || (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED));
        // Shown before and hidden since (to the tray).
        const bool wasHidden = gtk_widget_get_realized(n->widget) && !gtk_widget_get_visible(n->widget);
        n->iconifiedForHide = false;
        gtk_widget_show(n->widget);
        // Back from the tray or the task bar: in front, as the user asked for it.
        if (wasIconified || wasHidden) gtk_window_present(GTK_WINDOW(n->widget));
        return;
    }
    if (drop_ && drop_->owner == n) closeDropDown();
    if (!trayHosted_ && trayData_.hwnd == w.hwnd() && gtk_widget_get_visible(n->widget)) {
        // Hidden, the window of a tray icon nobody shows could never come
        // back: it goes to the task bar instead.
        n->iconifiedForHide = true;
        gtk_window_iconify(GTK_WINDOW(n->widget));
        return;
    }
    gtk_widget_hide(n->widget);
}

void GtkHost::setInputEnabled(HostWindow& w, bool enabled) {
    if (Native* n = nativeOf(w)) n->inputEnabled = enabled;
}

void GtkHost::invalidate(HostWindow& w, const Rect& r) {
    Native* n = nativeOf(w);
    if (!n) return;
    ++n->drawsAsked;
    gtk_widget_queue_draw_area(n->widget, r.left, r.top, r.width(), r.height());
}

bool GtkHost::drawn(const HostWindow& w) const {
    const Native* n = nativeOf(w);
    return n && n->drawsDone == n->drawsAsked;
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

void GtkHost::minimise(HostWindow& w, bool minimised) {
    Native* n = nativeOf(w);
    if (!n) return;
    if (minimised)
        gtk_window_iconify(GTK_WINDOW(n->widget));
    else
        gtk_window_deiconify(GTK_WINDOW(n->widget));
}

void GtkHost::setRoundCorners(HostWindow& w, int ellipseW, int ellipseH) {
    Native* n = nativeOf(w);
    // Without a compositor the corners could only be cut with a hard X
    // shape; such a screen gets the square, opaque window.
    if (!n || !n->translucent) return;
    n->roundW = std::max(0, ellipseW);
    n->roundH = std::max(0, ellipseH);
    // Clicks through the cut corners reach what lies below.
    applyInputShape(n);
    gtk_widget_queue_draw(n->widget);
}

GtkWidget* GtkHost::widgetOf(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n ? n->widget : nullptr;
}

Control* GtkHost::focusOf(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n ? n->focus : nullptr;
}

GtkIMContext* GtkHost::imOf(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n ? n->im : nullptr;
}

std::string GtkHost::preeditOf(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n ? n->preedit : std::string();
}

bool GtkHost::translucent(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n && n->translucent;
}

bool GtkHost::rounded(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n && n->translucent && n->roundW > 0 && n->roundH > 0;
}

std::string GtkHost::cursorOf(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n ? n->cursor : std::string();
}

std::string GtkHost::tooltipAt(const HostWindow& w, int x, int y) const {
    Native* n = nativeOf(w);
    if (!n) return {};
    Control* c = attributeAt(n->window->root(), x, y, "tip");
    return c ? c->attribute("tip") : std::string();
}

bool GtkHost::iconifiedInsteadOfHidden(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n && n->iconifiedForHide;
}

}  // namespace qor::ui
