#include <gtk/gtk.h>

#include <cstdio>
#include <sstream>

#include "ui/gtk/gtk_internal.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {

using namespace gtkdetail;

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
        // An entry the field does not allow now: grey, and no blue under the pointer.
        << "menu.qor-menu menuitem:disabled, menu.qor-menu menuitem:disabled:hover { background-color: "
           "#ffffff; "
           "color: #a0a0a0; }\n"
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
        if (!item.separator && !item.enabled) gtk_widget_set_sensitive(mi, FALSE);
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

}  // namespace qor::ui
