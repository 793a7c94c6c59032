#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether a StatusNotifierItem watcher runs on the session bus (a panel
// that shows such items); asked with a short, bounded call.
bool sniWatcherPresent() {
    // Only a bus that exists is asked: GIO would otherwise start one of its
    // own (autolaunch) and leave it behind.
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    bool haveBus = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
                   (runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
    if (!haveBus) return false;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
    g_object_unref(bus);
    if (!r) {
        g_clear_error(&err);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}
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
    // The watcher came or went (a panel restarted or quit). Without it the
    // library shows its own XEmbed icon, which only a tray manager shows.
    static void indicatorConnection(GtkHost* h, bool connected) {
        if (!h->indicator_ || h->trayData_.hwnd == kNullHwnd) return;
        h->trayHosted_ = connected || trayManagerPresent(gdk_screen_get_default());
        h->trayError_ = h->trayHosted_ ? "" : "no tray host";
    }
};

namespace {
void postTrayClick(GtkHost* host, UINT mouseMessage) {
    GtkHostTray::click(host, mouseMessage);
}
}  // namespace

void GtkHost::setIndicatorIcon(const TrayIconData& d) {
    auto* ind = APP_INDICATOR(indicator_);
    if (d.icon.empty()) {
        // The blinking "off" phase.
        app_indicator_set_status(ind, APP_INDICATOR_STATUS_PASSIVE);
        return;
    }
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    if (d.icon == iconShown_) return;
    HostWindow* owner = nullptr;
    for (auto& [w, n] : windows_)
        if (n->hwnd == d.hwnd) owner = n->window;
    GdkPixbuf* pb = trayPixbuf(owner, d.icon);
    if (!pb) {
        app_indicator_set_icon_full(ind, "network-vpn", d.tip.c_str());
        iconShown_ = d.icon;
        return;
    }
    // A fresh name per change: hosts cache icons by name.
    std::string name = "qor-tray-" + std::to_string(++iconSerial_);
    std::string path = iconDir_ + "/" + name + ".png";
    GError* err = nullptr;
    if (gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr)) {
        app_indicator_set_icon_theme_path(ind, iconDir_.c_str());
        app_indicator_set_icon_full(ind, name.c_str(), d.tip.c_str());
        std::error_code ec;
        if (iconSerial_ > 1)
            std::filesystem::remove(iconDir_ + "/qor-tray-" + std::to_string(iconSerial_ - 1) + ".png", ec);
    } else {
        std::fprintf(stderr, "ui: tray icon not written: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        app_indicator_set_icon_full(ind, "network-vpn", d.tip.c_str());
    }
    g_object_unref(pb);
    iconShown_ = d.icon;
}

bool GtkHost::addIndicator(const TrayIconData& d) {
    if (!indicator_) {
        if (iconDir_.empty()) {
            GError* err = nullptr;
            gchar* dir = g_dir_make_tmp("qor-tray-XXXXXX", &err);
            if (!dir) {
                std::fprintf(stderr, "ui: no folder for the tray icon: %s\n", err ? err->message : "?");
                g_clear_error(&err);
                return false;
            }
            iconDir_ = dir;
            g_free(dir);
        }
        std::string id = "qorclient-" + std::to_string(getpid());
        AppIndicator* ind =
            app_indicator_new(id.c_str(), "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        indicator_ = ind;
        g_signal_connect(ind, "connection-changed",
                         G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer h) {
                             GtkHostTray::indicatorConnection(static_cast<GtkHost*>(h), connected);
                         }),
                         this);
        // The item is a menu for most hosts: its first entry does what a
        // left click does, its second what a right click does (the core's
        // own menu at the pointer); the middle click acts as the left.
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* open = gtk_menu_item_new_with_label("显示/隐藏");
        GtkWidget* more = gtk_menu_item_new_with_label("菜单");
        g_signal_connect_swapped(open, "activate",
                                 G_CALLBACK(+[](GtkHost* h) { postTrayClick(h, WM_LBUTTONDOWN); }), this);
        g_signal_connect_swapped(more, "activate",
                                 G_CALLBACK(+[](GtkHost* h) { postTrayClick(h, WM_RBUTTONDOWN); }), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), more);
        gtk_widget_show_all(menu);
        indicatorMenu_ = GTK_WIDGET(g_object_ref_sink(menu));
        app_indicator_set_menu(ind, GTK_MENU(menu));
        app_indicator_set_secondary_activate_target(ind, open);
    }
    auto* ind = APP_INDICATOR(indicator_);
    if (d.flags & NIF_TIP) app_indicator_set_title(ind, d.tip.c_str());
    iconShown_.clear();
    setIndicatorIcon(d);
    return true;
}

void GtkHost::dropIndicator() {
    if (indicator_) {
        app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(G_OBJECT(indicator_));
        indicator_ = nullptr;
    }
    if (indicatorMenu_) {
        gtk_widget_destroy(indicatorMenu_);
        g_object_unref(indicatorMenu_);
        indicatorMenu_ = nullptr;
    }
    if (!iconDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(iconDir_, ec);
        iconDir_.clear();
    }
    iconShown_.clear();
}

bool GtkHost::add(const TrayIconData& d) {
    trayData_ = d;
    if (indicator_ || sniWatcherPresent()) {
        if (addIndicator(d)) {
            trayKind_ = "sni";
            trayHosted_ = true;
            trayError_.clear();
            return true;
        }
    }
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
    if (indicator_) {
        trayData_.tip = d.tip;
        if (d.flags & NIF_TIP) app_indicator_set_title(APP_INDICATOR(indicator_), d.tip.c_str());
        setIndicatorIcon(d);
        return true;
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
    if (indicator_) {
        app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
        trayData_ = {};
        trayHosted_ = true;
        return true;
    }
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
