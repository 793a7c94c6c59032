#include "ui/gtk/gtk_host.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"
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
    std::string preedit;
    bool inKeyPress = false;
    bool inputEnabled = true;
    bool translucent = false;
    int roundW = 0, roundH = 0;
    bool iconifiedForHide = false;
    // The size GTK last configured and its state, and the WM_SIZE the core
    // last got: the core hears of real changes only.
    int width = 0, height = 0;
    bool iconified = false, maximized = false;
    WPARAM sentType = SIZE_RESTORED;
    int sentWidth = 0, sentHeight = 0;
};

struct GtkHost::DropDown {
    GtkHost* host = nullptr;
    Native* owner = nullptr;
    ComboViewCtrl* combo = nullptr;
    GtkWidget* win = nullptr;
    int width = 0, height = 0;
    int itemHeight = 30;
    int scroll = 0;
    Control* hover = nullptr;
    bool grabbed = false;
};

namespace {

constexpr int kFrameMs = 16;
// Units of core work per dispatch of the source, so a flood of posts still
// leaves GTK its turn to draw and read input.
constexpr size_t kUnitsPerDispatch = 256;
constexpr uint32_t kPopupBackground = 0xffffffff;
constexpr uint32_t kPopupBorder = 0xccccccff;
constexpr uint32_t kPopupHover = 0xe8f4ffff;
constexpr uint32_t kPopupSelected = 0xf2f7fdff;

// Controls are looked up again on every event: a pointer kept from an
// earlier event may belong to a subtree that has been rebuilt since.
bool stillInTree(Control& root, const Control* c) {
    if (!c) return false;
    if (&root == c) return true;
    for (const auto& child : root.children())
        if (stillInTree(*child, c)) return true;
    return false;
}

void setFocus(GtkHost::Native* n, Control* c);

void forgetStale(GtkHost::Native* n) {
    Control& root = n->window->root();
    if (!stillInTree(root, n->hover)) n->hover = nullptr;
    if (!stillInTree(root, n->pressed)) n->pressed = nullptr;
    if (n->focus && !stillInTree(root, n->focus)) setFocus(n, nullptr);
}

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

gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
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
    return TRUE;
}

void placeIm(GtkHost::Native* n) {
    if (!n->focus) return;
    const Rect& r = n->focus->rect();
    GdkRectangle area{r.left, r.top, r.width(), r.height()};
    gtk_im_context_set_cursor_location(n->im, &area);
}

// The edit that takes text; the input method follows it (a composition in
// progress belongs to the old edit and is dropped).
void setFocus(GtkHost::Native* n, Control* c) {
    if (n->focus == c) return;
    if (n->focus) {
        gtk_im_context_focus_out(n->im);
        gtk_im_context_reset(n->im);
        n->preedit.clear();
    }
    n->focus = c;
    if (c) {
        gtk_im_context_focus_in(n->im);
        placeIm(n);
    }
}

Control* captionAt(Control& p, double x, double y) {
    const Rect& r = p.rect();
    if (!p.isVisibleSelf() || x < r.left || y < r.top || x >= r.right || y >= r.bottom) return nullptr;
    if (p.tag() == "caption") return &p;
    for (const auto& ch : p.children())
        if (Control* f = captionAt(*ch, x, y)) return f;
    return nullptr;
}

gboolean onPress(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (!n->inputEnabled || e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
    forgetStale(n);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    n->pressed = hit;
    // Empty space of a caption moves the window.
    if (!hit && captionAt(n->window->root(), e->x, e->y))
        gtk_window_begin_move_drag(GTK_WINDOW(widget), int(e->button), int(e->x_root), int(e->y_root),
                                   e->time);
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
    char32_t last = 0;
    for (const gchar* p = text; *p; p = g_utf8_next_char(p)) {
        last = g_utf8_get_char(p);
        n->focus->typeChar(last);
    }
    // Text an input method commits on its own (a candidate chosen with the
    // mouse) has no key release of ours to follow: report it as one.
    if (!n->inKeyPress && last && n->focus) n->focus->keyUp(last);
    gtk_widget_queue_draw(n->widget);
}

void onPreeditChanged(GtkIMContext* im, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    gchar* text = nullptr;
    gtk_im_context_get_preedit_string(im, &text, nullptr, nullptr);
    n->preedit = n->focus && text ? text : "";
    g_free(text);
    placeIm(n);
    gtk_widget_queue_draw(n->widget);
}

void onPreeditEnd(GtkIMContext*, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    n->preedit.clear();
    gtk_widget_queue_draw(n->widget);
}

gboolean onKeyPress(GtkWidget* widget, GdkEventKey* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    if (!n->inputEnabled || !n->focus) return FALSE;
    n->inKeyPress = true;
    bool taken = gtk_im_context_filter_keypress(n->im, e);
    n->inKeyPress = false;
    if (taken) return TRUE;
    if (e->keyval == GDK_KEY_BackSpace && n->focus) {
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
    if (gtk_im_context_filter_keypress(n->im, e) || !n->focus) return TRUE;
    guint32 ch = gdk_keyval_to_unicode(e->keyval);
    n->focus->keyUp(ch ? ch : e->keyval);
    return TRUE;
}

gboolean onFocusChange(GtkWidget*, GdkEventFocus* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (!n->focus) return FALSE;
    if (e->in)
        gtk_im_context_focus_in(n->im);
    else
        gtk_im_context_focus_out(n->im);
    return FALSE;
}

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

// The core's queue as a GLib source: ready when the core has work or a
// timer or frame is due; the eventfd wakes the poll for posts from other
// threads.
struct CoreSource {
    GSource base;
    GtkHost* host;
    gpointer fdTag;
};

}  // namespace

struct GtkHostAccess {
    static int due(const GtkHost& h) { return h.msUntilDue(); }
    static void dispatch(GtkHost& h) { h.dispatchCore(); }
    static int eventFd(const GtkHost& h) { return h.eventFd_; }
    static void dropReleased(GtkHost& h, GdkEventButton* e);
    static void dropPressed(GtkHost& h, GdkEventButton* e);
    static void dropMotion(GtkHost& h, double x, double y);
    static void dropScroll(GtkHost& h, GdkEventScroll* e);
    static void dropKey(GtkHost& h, guint keyval);
    static gboolean dropDraw(GtkHost& h, cairo_t* cr);
    static void dropLayout(GtkHost& h);
    static void dropOpen(GtkHost& h, GtkHost::Native* n, ComboViewCtrl* c) { h.openDropDown(n, c); }
};

namespace {

gboolean corePrepare(GSource* s, gint* timeout) {
    int ms = GtkHostAccess::due(*reinterpret_cast<CoreSource*>(s)->host);
    *timeout = ms;
    return ms == 0;
}

gboolean coreCheck(GSource* s) {
    auto* cs = reinterpret_cast<CoreSource*>(s);
    if (g_source_query_unix_fd(s, cs->fdTag) & G_IO_IN) return TRUE;
    return GtkHostAccess::due(*cs->host) == 0;
}

gboolean coreDispatch(GSource* s, GSourceFunc, gpointer) {
    GtkHostAccess::dispatch(*reinterpret_cast<CoreSource*>(s)->host);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kCoreFuncs = {corePrepare, coreCheck, coreDispatch, nullptr, nullptr, nullptr};

}  // namespace

GtkHost::GtkHost(MessageSystem& messages) : messages_(messages) {
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    source_ = g_source_new(&kCoreFuncs, sizeof(CoreSource));
    auto* cs = reinterpret_cast<CoreSource*>(source_);
    cs->host = this;
    cs->fdTag = eventFd_ >= 0 ? g_source_add_unix_fd(source_, eventFd_, G_IO_IN) : nullptr;
    // A handler run from this source may open a modal loop, which waits on
    // this same source.
    g_source_set_can_recurse(source_, TRUE);
    g_source_set_name(source_, "qor-ui-core");
    g_source_attach(source_, nullptr);
    int fd = eventFd_;
    messages_.setLoopHooks(
        [fd] {
            uint64_t one = 1;
            // EAGAIN means the counter is already set: the loop wakes anyway.
            if (fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
                std::fprintf(stderr, "ui: wake write failed: %d\n", errno);
        },
        [this](int) {
            // The source's prepare already times the next timer or frame.
            int saved = coreWaitDepth_;
            coreWaitDepth_ = g_main_depth() + 1;
            g_main_context_iteration(nullptr, TRUE);
            coreWaitDepth_ = saved;
        });
}

GtkHost::~GtkHost() {
    messages_.setLoopHooks({}, {});
    closeDropDown();
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    if (eventFd_ >= 0) close(eventFd_);
    for (auto& [w, n] : windows_) {
        g_object_unref(n->im);
        gtk_widget_destroy(n->widget);
    }
    if (tray_) g_object_unref(G_OBJECT(tray_));
}

int GtkHost::msUntilDue() const {
    int ms = messages_.msUntilWork();
    for (const auto& [w, n] : windows_) {
        if (w->timelineCount() == 0) continue;
        long long left = kFrameMs - (g_get_monotonic_time() - lastFrameUs_) / 1000;
        int frame = static_cast<int>(std::clamp(left, 0LL, static_cast<long long>(kFrameMs)));
        ms = ms < 0 ? frame : std::min(ms, frame);
        break;
    }
    return ms;
}

void GtkHost::dispatchCore() {
    if (eventFd_ >= 0) {
        uint64_t count = 0;
        if (read(eventFd_, &count, sizeof count) < 0 && errno != EAGAIN)
            std::fprintf(stderr, "ui: wake read failed: %d\n", errno);
    }
    // Inside the core's own wait the core dispatches; here only GTK's loop
    // (gtk_main, a popup menu's loop, a test's iterations) is running.
    if (g_main_depth() != coreWaitDepth_) messages_.pumpUntilIdle(kUnitsPerDispatch);
    if (g_get_monotonic_time() - lastFrameUs_ >= kFrameMs * 1000LL) runFrames();
}

void GtkHost::runFrames() {
    lastFrameUs_ = g_get_monotonic_time();
    std::vector<Hwnd> handles;
    for (auto& [w, n] : windows_)
        handles.push_back(n->hwnd);
    // A frame handler may destroy windows: each is looked up again.
    for (Hwnd h : handles) {
        for (auto& [w, n] : windows_)
            if (n->hwnd == h && w->timelineCount() > 0) {
                n->window->onFrame();
                break;
            }
    }
}

GtkHost::Native* GtkHost::nativeOf(const HostWindow& w) const {
    auto it = windows_.find(&w);
    return it == windows_.end() ? nullptr : it->second.get();
}

namespace {
gboolean onRelease(GtkWidget* widget, GdkEventButton* e, gpointer data);
}

void GtkHost::windowCreated(HostWindow& w) {
    auto n = std::make_unique<Native>();
    n->host = this;
    n->window = &w;
    n->hwnd = w.hwnd();
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    n->widget = win;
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
            gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(o));
            gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER_ON_PARENT);
        }
    }
    gtk_widget_add_events(win, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                   GDK_STRUCTURE_MASK);
    n->im = gtk_im_multicontext_new();
    Native* raw = n.get();
    g_signal_connect(win, "draw", G_CALLBACK(onDraw), raw);
    g_signal_connect(win, "button-press-event", G_CALLBACK(onPress), raw);
    g_signal_connect(win, "button-release-event", G_CALLBACK(onRelease), raw);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(onMotion), raw);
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
}

void GtkHost::showWindow(HostWindow& w, bool shown) {
    Native* n = nativeOf(w);
    if (!n) return;
    if (shown) {
        GdkWindow* gw = gtk_widget_get_window(n->widget);
        bool wasIconified =
            n->iconifiedForHide || (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED));
        n->iconifiedForHide = false;
        gtk_widget_show(n->widget);
        // Back from the tray or the task bar: in front, as the user asked for it.
        if (wasIconified) gtk_window_present(GTK_WINDOW(n->widget));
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

bool GtkHost::iconifiedInsteadOfHidden(const HostWindow& w) const {
    Native* n = nativeOf(w);
    return n && n->iconifiedForHide;
}

// ---------------------------------------------------------------------------
// Combo drop-downs: the combo's list view drawn in a popup window below the
// field; a click on an entry selects it in the core.

GtkWidget* GtkHost::dropDown() const {
    return drop_ ? drop_->win : nullptr;
}

ComboViewCtrl* GtkHost::dropDownCombo() const {
    return drop_ ? drop_->combo : nullptr;
}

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
    uint32_t hoverColour = kPopupHover;
    resolveColour(list->templateNode().attribute("colorHover").value(), &d->owner->window->app().uidef(),
                  hoverColour);
    if (ItemPanel* sel = list->itemPanel(d->combo->curSel())) rt.fillRect(sel->rect(), kPopupSelected);
    if (d->hover && stillInTree(*list, d->hover)) rt.fillRect(d->hover->rect(), hoverColour);
    Painter(d->owner->window->app()).paintSubtree(*list, rt, {d->hover, nullptr, nullptr, {}});
    // A slim scroll thumb when the entries do not fit.
    int content = list->itemCount() * d->itemHeight;
    if (content > d->height) {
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
    Control* hit = (x >= 0 && y >= 0 && x < d->width && y < d->height)
                       ? hitTest(*d->combo->listView(), int(x), int(y))
                       : nullptr;
    if (hit != d->hover) {
        d->hover = hit;
        gtk_widget_queue_draw(d->win);
    }
}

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
    d->scroll += static_cast<int>(dy * d->itemHeight * 3);
    dropMotion(h, e->x, e->y);
    gtk_widget_queue_draw(d->win);
}

// Escape closes; Up and Down move the highlight (from the selection),
// Return chooses the highlighted entry as a click would.
void GtkHostAccess::dropKey(GtkHost& h, guint keyval) {
    GtkHost::DropDown* d = h.drop_.get();
    if (!d) return;
    if (keyval == GDK_KEY_Escape || !dropValid(d)) {
        h.closeDropDown();
        return;
    }
    ListViewCtrl* list = d->combo->listView();
    auto* hover = dynamic_cast<ItemPanel*>(d->hover);
    int at = hover && stillInTree(*list, hover) ? hover->itemIndex() : d->combo->curSel();
    if (keyval == GDK_KEY_Down || keyval == GDK_KEY_Up) {
        int next = std::clamp(at + (keyval == GDK_KEY_Down ? 1 : -1), 0, list->itemCount() - 1);
        if (ItemPanel* p = list->itemPanel(next)) {
            d->hover = p;
            // Kept in view.
            int top = next * d->itemHeight;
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

void GtkHost::openDropDown(Native* n, ComboViewCtrl* combo) {
    closeDropDown();
    ListViewCtrl* list = combo->listView();
    if (!list) return;
    auto d = std::make_unique<DropDown>();
    d->host = this;
    d->owner = n;
    d->combo = combo;
    int itemH = std::atoi(list->attribute("itemHeight").c_str());
    d->itemHeight = itemH > 0 ? itemH : 30;
    const Rect& r = combo->rect();
    d->width = combo->dropWidth() > 0 ? combo->dropWidth() : r.width();
    int wanted = combo->dropHeight() > 0 ? combo->dropHeight() : 250;
    d->height = std::max(d->itemHeight, std::min(wanted, list->itemCount() * d->itemHeight));
    // The selected entry in view.
    d->scroll = std::max(0, combo->curSel() * d->itemHeight - (d->height - d->itemHeight) / 2);
    // The list takes clicks while it is dropped down.
    list->setVisible(true, false);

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
    int x = ox + r.left, y = oy + r.bottom;
    GdkMonitor* mon = gdk_display_get_monitor_at_window(gtk_widget_get_display(n->widget),
                                                        gtk_widget_get_window(n->widget));
    if (mon) {
        GdkRectangle g;
        gdk_monitor_get_geometry(mon, &g);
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
    drop_ = std::move(d);
    gtk_widget_show(win);
    // Every press goes to the popup while it is open, so one outside closes it.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win));
    drop_->grabbed = gdk_seat_grab(seat, gtk_widget_get_window(win), GDK_SEAT_CAPABILITY_ALL, FALSE, nullptr,
                                   nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS;
}

void GtkHost::closeDropDown() {
    if (!drop_) return;
    std::unique_ptr<DropDown> d = std::move(drop_);
    if (d->grabbed) gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(d->win)));
    g_signal_handlers_disconnect_by_data(d->win, this);
    gtk_widget_destroy(d->win);
    if (d->owner && stillInTree(d->owner->window->root(), d->combo) && d->combo->listView()) {
        d->combo->listView()->setVisible(false, false);
        d->owner->window->relayout();
        gtk_widget_queue_draw(d->owner->widget);
    }
}

namespace {
gboolean onRelease(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (!n->inputEnabled || e->button != 1) return TRUE;
    forgetStale(n);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    Control* pressed = n->pressed;
    n->pressed = nullptr;
    if (hit && hit == pressed) {
        if (dynamic_cast<EditCtrl*>(hit)) {
            setFocus(n, hit);
        } else if (auto* combo = dynamic_cast<ComboViewCtrl*>(hit)) {
            setFocus(n, nullptr);
            GtkHost* host = n->host;
            if (host->dropDownCombo() == combo)
                host->closeDropDown();
            else
                GtkHostAccess::dropOpen(*host, n, combo);
        } else {
            setFocus(n, nullptr);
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
}  // namespace

// ---------------------------------------------------------------------------
// Menus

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

std::string cssColour(const std::string& text, const UiDefinition* uidef, uint32_t fallback) {
    uint32_t c = fallback;
    if (!text.empty()) resolveColour(text, uidef, c);
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", (c >> 24) & 0xff, (c >> 16) & 0xff, (c >> 8) & 0xff,
                  (c & 0xff) / 255.0);
    return buf;
}

int intAttr(const MenuModel& m, const char* key, int fallback) {
    std::string v = m.attribute(key);
    return v.empty() ? fallback : std::atoi(v.c_str());
}

// The menu document's look (colours, font, item height, widths) as CSS for
// GTK's menu widgets.
std::string menuCss(const MenuModel& m, const UiDefinition* uidef) {
    FontSpec font = parseFontSpec(m.attribute("font"), FontSpec{});
    std::ostringstream css;
    css << "menu.qor-menu { background-color: " << cssColour(m.attribute("colorBkgnd"), uidef, 0xffffffff)
        << "; border: 1px solid " << cssColour(m.attribute("colorBorder"), uidef, 0xccccccff)
        << "; padding: " << intAttr(m, "margin", 1) << "px; min-width: " << intAttr(m, "minWidth", 120)
        << "px; }\n"
        << "menu.qor-menu menuitem { min-height: " << intAttr(m, "itemHeight", 24) << "px; padding: 0 12px 0 "
        << intAttr(m, "iconBarWidth", 24) + intAttr(m, "textOffset", 5)
        << "px; color: " << cssColour(m.attribute("colorText"), uidef, 0x000000ff) << "; font-family: \""
        << uiFontFamilies() << "\"; font-size: " << font.size
        << "px; }\n"
        // The item skin's two states: a white row over the menu's ground, blue under the pointer.
        << "menu.qor-menu menuitem { background-color: #ffffff; }\n"
        << "menu.qor-menu menuitem:hover { background-color: #2d8cf0; color: #ffffff; }\n"
        // A hairline on the rows' white, not a gap down to the menu's dark ground.
        << "menu.qor-menu separator { margin: 0; min-height: 1px; background-color: #dddddd; "
           "border-top: 3px solid #ffffff; border-bottom: 3px solid #ffffff; }\n";
    return css.str();
}
}  // namespace

int GtkHost::track(const MenuModel& menu, Hwnd owner, Point at) {
    closeDropDown();
    GtkWidget* m = gtk_menu_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(m), "qor-menu");
    HostWindow* ownerWindow = nullptr;
    for (auto& [w, n] : windows_)
        if (n->hwnd == owner) ownerWindow = n->window;
    GtkCssProvider* css = gtk_css_provider_new();
    std::string text = menuCss(menu, ownerWindow ? &ownerWindow->app().uidef() : nullptr);
    gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
    GdkScreen* screen = gdk_screen_get_default();
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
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
    GtkWidget* ownerWidget = ownerWindow ? widgetOf(*ownerWindow) : nullptr;
    if (ownerWidget && gtk_widget_get_mapped(ownerWidget)) {
        // At the given screen point, kept on screen by GTK.
        GdkWindow* gw = gtk_widget_get_window(ownerWidget);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gw, &ox, &oy);
        GdkRectangle rect{at.x - ox, at.y - oy, 1, 1};
        // A menu opened from a posted message (a tray click) has no event
        // of GTK's to start from; the grab then takes the current time.
        GdkEvent* trigger = gtk_get_current_event();
        if (!trigger) {
            trigger = gdk_event_new(GDK_BUTTON_PRESS);
            trigger->button.window = GDK_WINDOW(g_object_ref(gw));
            trigger->button.time = GDK_CURRENT_TIME;
            gdk_event_set_device(
                trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw))));
        }
        gtk_menu_popup_at_rect(GTK_MENU(m), gw, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               trigger);
        gdk_event_free(trigger);
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(m), nullptr);
    }
    // The nested loop still drives the core's queue through the source.
    openMenu_ = m;
    if (gtk_widget_get_visible(m)) g_main_loop_run(loop);
    openMenu_ = nullptr;
    g_main_loop_unref(loop);
    gtk_widget_destroy(m);
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
    g_object_unref(css);
    return chosen;
}

// ---------------------------------------------------------------------------
// Tray

namespace {
// Whether a system tray manager owns the tray selection of the screen: with
// none nothing will ever embed the icon.
bool trayManagerPresent(GdkScreen* screen) {
    GdkDisplay* display = gdk_screen_get_display(screen);
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    char name[64];
    std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", gdk_x11_screen_get_screen_number(screen));
    Display* x = gdk_x11_display_get_xdisplay(display);
    return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, name)) != None;
}

GdkPixbuf* trayPixbuf(HostWindow* w, const std::string& icon) {
    if (!w || icon.empty()) return nullptr;
    auto data = w->app().resources().find("ICON", icon);
    if (!data) data = w->app().resources().find(icon);
    if (!data) return nullptr;
    Bitmap b = Bitmap::decode(*data);
    if (b.empty()) return nullptr;
    return gdk_pixbuf_get_from_surface(b.surface(), 0, 0, b.width(), b.height());
}

void postTrayClick(GtkHost* host, UINT mouseMessage);
}  // namespace

struct GtkHostTray {
    static void click(GtkHost* h, UINT mouseMessage) {
        const TrayIconData& d = h->trayData_;
        if (!(d.flags & NIF_MESSAGE)) return;
        h->messages_.postMessage(d.hwnd, d.callbackMessage, d.id, static_cast<LPARAM>(mouseMessage));
    }
    static void embeddedChanged(GtkHost* h) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        h->trayHosted_ = gtk_status_icon_is_embedded(GTK_STATUS_ICON(h->tray_));
        G_GNUC_END_IGNORE_DEPRECATIONS
        h->trayError_ = h->trayHosted_ ? "" : "no tray host";
    }
};

namespace {
void postTrayClick(GtkHost* host, UINT mouseMessage) {
    GtkHostTray::click(host, mouseMessage);
}
}  // namespace

bool GtkHost::add(const TrayIconData& d) {
    trayData_ = d;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!tray_) {
        tray_ = gtk_status_icon_new();
        g_signal_connect_swapped(tray_, "activate",
                                 G_CALLBACK(+[](GtkHost* h) { postTrayClick(h, WM_LBUTTONDOWN); }), this);
        g_signal_connect_swapped(tray_, "popup-menu",
                                 G_CALLBACK(+[](GtkHost* h) { postTrayClick(h, WM_RBUTTONDOWN); }), this);
        g_signal_connect_swapped(tray_, "notify::embedded",
                                 G_CALLBACK(+[](GtkHost* h) { GtkHostTray::embeddedChanged(h); }), this);
    }
    auto* icon = GTK_STATUS_ICON(tray_);
    HostWindow* owner = nullptr;
    for (auto& [w, n] : windows_)
        if (n->hwnd == d.hwnd) owner = n->window;
    if (GdkPixbuf* pb = trayPixbuf(owner, d.icon)) {
        gtk_status_icon_set_from_pixbuf(icon, pb);
        g_object_unref(pb);
    } else {
        gtk_status_icon_set_from_icon_name(icon, "network-vpn");
    }
    if (d.flags & NIF_TIP) gtk_status_icon_set_tooltip_text(icon, d.tip.c_str());
    gtk_status_icon_set_visible(icon, TRUE);
    bool embedded = false;
    if (trayManagerPresent(gdk_screen_get_default())) {
        // Give the tray host a moment to embed the icon (bounded); the core's
        // source only wakes meanwhile, so no handler runs inside this call.
        int saved = coreWaitDepth_;
        coreWaitDepth_ = g_main_depth() + 1;
        gint64 deadline = g_get_monotonic_time() + 500 * 1000;
        while (!(embedded = gtk_status_icon_is_embedded(icon)) && g_get_monotonic_time() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
        }
        coreWaitDepth_ = saved;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    trayHosted_ = embedded;
    trayError_ = embedded ? "" : "no tray host";
    return embedded;
}

bool GtkHost::modify(const TrayIconData& d) {
    if (!tray_) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* icon = GTK_STATUS_ICON(tray_);
    trayData_.tip = d.tip;
    if (d.flags & NIF_TIP) gtk_status_icon_set_tooltip_text(icon, d.tip.c_str());
    // An empty icon is the blinking "off" phase.
    gtk_status_icon_set_visible(icon, !d.icon.empty());
    G_GNUC_END_IGNORE_DEPRECATIONS
    return true;
}

bool GtkHost::remove(const TrayIconData&) {
    if (!tray_) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(GTK_STATUS_ICON(tray_), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Nothing to bring a window back from any more: hiding hides again.
    trayData_ = {};
    trayHosted_ = true;
    return true;
}

}  // namespace qor::ui
