// The main window's tray icon on a desktop whose panel runs a
// StatusNotifierWatcher: the real window under Xvfb, the program's own item
// on a private session bus, and a stand-in watcher that clicks it the way a
// panel does.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

// After gtest: X11 defines macros (None) that gtest's names would hit.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/text.h"
#include "testing/dbus/private_bus.h"
#include "testing/support/ci.h"
#include "testing/dbus/sni_watcher.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/xvfb/display.h"
#include "testing/xvfb/main_loop.h"
#include "testing/xvfb/xvfb.h"
#include "ui/gtk/gtk_host.h"
#include "ui/main_dlg.h"
#include "ui/named_ids.h"

namespace qor::ui {
namespace {

using qor::testing::iterateUntil;

// What GTK still has queued (the menu's windows going), at most 100 ms.
void settle() {
    qor::testing::iterateFor(100);
}

// The viewable top-level window on top of the stack (no window manager:
// the toplevels are the root's children, bottom to top).
Window topmost(Display* d) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window top = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = n; i-- > 0 && !top;) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) top = kids[i];
    }
    if (kids) XFree(kids);
    return top;
}

// The settings menu as the panel's right click opens it: its entries, read
// from inside the menu's own loop, which Escape then ends.
struct MenuWatch {
    GtkHost* host;
    std::vector<std::string> labels;
    int tries = 0;
    static gboolean tick(gpointer p) {
        auto* s = static_cast<MenuWatch*>(p);
        GtkWidget* menu = s->host->openMenu();
        if (!menu) return ++s->tries < 200 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        GtkWidget* top = gtk_widget_get_toplevel(menu);
        if (!gtk_widget_get_mapped(top) && ++s->tries < 200) return G_SOURCE_CONTINUE;
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* i = items; i; i = i->next)
            if (GTK_IS_MENU_ITEM(i->data) && !GTK_IS_SEPARATOR_MENU_ITEM(i->data))
                s->labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
        g_list_free(items);
        gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
        return G_SOURCE_REMOVE;
    }
};

// Shuts a menu that opens where none should: a click that opens one fails
// the test within its bound instead of holding it in the menu's loop.
struct NoMenu {
    GtkHost* host;
    bool opened = false;
    static gboolean tick(gpointer p) {
        auto* s = static_cast<NoMenu*>(p);
        if (GtkWidget* menu = s->host->openMenu()) {
            s->opened = true;
            gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
        }
        return G_SOURCE_CONTINUE;
    }
};

// Activate on a shown window hides it to the tray; on the hidden window it
// shows it again, in front of the window that covered it; ContextMenu opens
// the settings menu; the tip is the item's tool tip.
TEST(TrayOnAPanel, ActivateHidesAndShowsInFrontAndContextMenuOpensTheSettingsMenu) {
    qor::testing::Xvfb xvfb;
    qor::testing::PrivateBus bus;
    std::string error;
    const bool ready = xvfb.start(error) && bus.start(qor::testing::PrivateBus::Kind::Session, error);
    QOR_REQUIRE_PREREQ(ready, error);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    qor::testing::support::TempDir dir("tray-panel");
    app::setExeDirectoryOverride(app::Utf8ToWide(dir.path()));
    qor::testing::StandInWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    Display* x = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(x, nullptr);
    {
        MessageSystem ms;
        GtkHost host(ms);
        Application app(ms, host.backends());
        ASSERT_TRUE(setUpProgramToolkit(app));
        CMainDlg dlg(app, MainDlgDeps{});
        ASSERT_NE(dlg.create(), kNullHwnd);
        dlg.dispatchMessage(WM_INITDIALOG, 0, 0);
        dlg.show(true);
        GtkWidget* win = host.widgetOf(dlg);
        ASSERT_NE(win, nullptr);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(win); }));
        const Window ours = gdk_x11_window_get_xid(gtk_widget_get_window(win));
        ASSERT_TRUE(dlg.trayAdded());
        EXPECT_EQ(host.trayKind(), "sni");
        ASSERT_TRUE(watcher.items.waitForCount(1, std::chrono::seconds(10)));
        EXPECT_EQ(watcher.toolTipTitle(), "MiRvApp");

        // Another window over it.
        Window cover = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 800, 800, 0, 0, 0);
        XMapRaised(x, cover);
        XSync(x, False);
        ASSERT_TRUE(iterateUntil([&] { return topmost(x) == cover; }));

        NoMenu noMenu{&host};
        const guint guard = g_timeout_add(20, &NoMenu::tick, &noMenu);
        EXPECT_EQ(watcher.call("Activate", 5, 5), "");
        ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_visible(win); }))
            << (noMenu.opened ? "Activate opened the menu" : "the window stayed");
        EXPECT_FALSE(dlg.isShown());

        EXPECT_EQ(watcher.call("Activate", 5, 5), "");
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(win) && topmost(x) == ours; }))
            << "top: " << topmost(x) << ", ours: " << ours
            << (noMenu.opened ? "; Activate opened the menu" : "");
        EXPECT_TRUE(dlg.isShown());
        EXPECT_FALSE(dlg.minimised());
        EXPECT_FALSE(noMenu.opened) << "Activate opened the menu";
        g_source_remove(guard);

        MenuWatch menu{&host};
        g_timeout_add(20, &MenuWatch::tick, &menu);
        EXPECT_EQ(watcher.call("ContextMenu", 5, 5), "");
        ASSERT_TRUE(iterateUntil([&] { return !menu.labels.empty() && !host.openMenu(); }));
        EXPECT_EQ(menu.labels, (std::vector<std::string>{"服务条款", "隐私政策", "退出(_X)"}));
        EXPECT_TRUE(gtk_widget_get_visible(win));  // the right click leaves the window as it is

        XDestroyWindow(x, cover);
        XSync(x, False);
        settle();
    }
    settle();
    // The window's tray icon went with it: the item is off the bus.
    EXPECT_NE(watcher.call("Activate", 5, 5), "");
    XCloseDisplay(x);
    app::setExeDirectoryOverride(L"");
    qor::testing::closeDefaultDisplay();
}

}  // namespace
}  // namespace qor::ui
