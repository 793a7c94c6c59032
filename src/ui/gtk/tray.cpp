#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <memory>

#include "ui/gtk/gtk_internal.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

using namespace gtkdetail;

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

// The pixbuf's pixels as the item's pixmap: A, R, G, B per pixel.
platform::statusitem::Pixmap toPixmap(GdkPixbuf* pb) {
    platform::statusitem::Pixmap p;
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    const bool alpha = gdk_pixbuf_get_has_alpha(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    p.width = w;
    p.height = h;
    p.argb.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* q = px + y * stride + x * channels;
            p.argb.insert(p.argb.end(), {alpha ? q[3] : guchar{255}, q[0], q[1], q[2]});
        }
    return p;
}
}  // namespace

struct GtkHostTray {
    static void click(GtkHost* h, UINT mouseMessage) {
        const TrayIconData& d = h->trayData_;
        if (!(d.flags & NIF_MESSAGE)) return;
        h->messages_.postMessage(d.hwnd, d.callbackMessage, d.id, static_cast<LPARAM>(mouseMessage));
    }
    static void embeddedChanged(GtkHost* h) {
        // The XEmbed icon stood in for the item and was put away: the item
        // is what the panel shows.
        if (h->itemRunning_ && h->trayKind_ == "sni") return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        h->trayHosted_ = gtk_status_icon_is_embedded(GTK_STATUS_ICON(h->tray_));
        G_GNUC_END_IGNORE_DEPRECATIONS
        h->trayError_ = h->trayHosted_ ? "" : "no tray host";
    }
    // On the window thread: the panel's watcher took the item (again) or
    // went. Without it the XEmbed icon stands in where a tray manager runs.
    static void itemShown(GtkHost* h, bool shown) {
        if (!h->itemRunning_) return;
        if (shown) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (h->tray_) gtk_status_icon_set_visible(GTK_STATUS_ICON(h->tray_), FALSE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            h->trayHosted_ = true;
            h->trayError_.clear();
            h->trayKind_ = "sni";
        } else {
            h->addStatusIcon(h->trayData_);
        }
    }
};

namespace {
void postTrayClick(GtkHost* host, UINT mouseMessage) {
    GtkHostTray::click(host, mouseMessage);
}
}  // namespace

platform::statusitem::ItemState GtkHost::itemState(const TrayIconData& d) const {
    platform::statusitem::ItemState st;
    st.id = "qorclient";
    // The tip is all the icon has to say: the item's title and tool tip.
    if (d.flags & NIF_TIP) st.title = d.tip;
    // An empty icon is the blinking "off" phase.
    st.active = !d.icon.empty();
    HostWindow* owner = nullptr;
    for (auto& [w, n] : windows_)
        if (n->hwnd == d.hwnd) owner = n->window;
    if (GdkPixbuf* pb = trayPixbuf(owner, d.icon.empty() ? trayData_.icon : d.icon)) {
        st.icon.push_back(toPixmap(pb));
        g_object_unref(pb);
    }
    return st;
}

bool GtkHost::addItem(const TrayIconData& d) {
    if (itemRunning_) {
        item_->update(itemState(d));
        return true;
    }
    if (!item_) item_ = std::make_unique<platform::statusitem::SdBusStatusItem>();
    // The item's thread hands everything to the window thread; a task that
    // runs after this host has gone does nothing.
    std::weak_ptr<int> alive = alive_;
    auto onEvent = [this, alive](const platform::statusitem::ItemEvent& e) {
        using K = platform::statusitem::ItemEventKind;
        messages_.postTask([this, alive, kind = e.kind] {
            if (alive.expired()) return;
            switch (kind) {
                case K::Activate:
                    postTrayClick(this, WM_LBUTTONDOWN);
                    break;
                case K::ContextMenu:
                    postTrayClick(this, WM_RBUTTONDOWN);
                    break;
                case K::SecondaryActivate:
                    postTrayClick(this, WM_MBUTTONDOWN);
                    break;
                case K::Shown:
                case K::NotShown:
                    GtkHostTray::itemShown(this, kind == K::Shown);
                    break;
            }
        });
    };
    itemRunning_ = item_->start(itemState(d), onEvent);
    return itemRunning_;
}

void GtkHost::dropItem() {
    if (item_) item_->stop();
    itemRunning_ = false;
}

std::string GtkHost::trayItemName() const {
    return itemRunning_ ? item_->busName() : "";
}

bool GtkHost::add(const TrayIconData& d) {
    trayData_ = d;
    if (addItem(d)) {
        trayKind_ = "sni";
        trayHosted_ = true;
        trayError_.clear();
        return true;
    }
    return addStatusIcon(d);
}

bool GtkHost::addStatusIcon(const TrayIconData& d) {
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
    trayKind_ = embedded ? "xembed" : "";
    return embedded;
}

bool GtkHost::modify(const TrayIconData& d) {
    if (itemRunning_) {
        trayData_.tip = d.tip;
        item_->update(itemState(d));
        if (trayKind_ == "sni" || !tray_) return true;
    }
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
    const bool wasItem = itemRunning_;
    dropItem();
    if (!tray_) {
        trayData_ = {};
        trayHosted_ = true;
        return wasItem;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(GTK_STATUS_ICON(tray_), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Nothing to bring a window back from any more: hiding hides again.
    trayData_ = {};
    trayHosted_ = true;
    return true;
}

}  // namespace qor::ui
