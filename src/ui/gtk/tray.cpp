#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <cstdio>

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
