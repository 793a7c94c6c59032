// The main window on a real X server: Xvfb is started here with a display
// number it picks itself (-displayfd), GTK draws the control tree, and
// synthesized pointer and key events travel through GTK into the core.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "ui/controls/own_controls.h"
#include "ui/gtk/gtk_host.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"

// GTK, GLib and fontconfig keep process-wide caches that LeakSanitizer
// reports at exit; leaks of our own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
           "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\nleak:libharfbuzz\n"
           "leak:libgdk_pixbuf\nleak:libatk\nleak:libdbus\nleak:librsvg\n";
}

namespace qor::ui {
namespace {

bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// An Xvfb server of this test; stopped (and reaped) with the object.
class Xvfb {
public:
    bool start(std::string& error) {
        int fds[2];
        if (pipe(fds) != 0) return error = "pipe", false;
        pid_ = fork();
        if (pid_ < 0) return error = "fork", false;
        if (pid_ == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[16];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) return error = "Xvfb did not report a display", false;
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                usleep(20000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

template <class Pred>
bool iterateUntil(Pred done, int maxMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

void settle(int ms) {
    iterateUntil([] { return false; }, ms);
}

void sendButton(GtkWidget* w, GdkEventType type, int x, int y) {
    GdkWindow* gw = gtk_widget_get_window(w);
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(gw));
    e->button.x = x;
    e->button.y = y;
    e->button.button = 1;
    e->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw))));
    gtk_main_do_event(e);
    gdk_event_free(e);
}

void click(GtkWidget* w, const Rect& r) {
    int x = r.left + r.width() / 2, y = r.top + r.height() / 2;
    sendButton(w, GDK_BUTTON_PRESS, x, y);
    sendButton(w, GDK_BUTTON_RELEASE, x, y);
}

void sendKey(GtkWidget* w, guint keyval) {
    GdkWindow* gw = gtk_widget_get_window(w);
    GdkDisplay* d = gdk_window_get_display(gw);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(d), keyval, &keys, &n);
    for (GdkEventType t : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(t);
        e->key.window = GDK_WINDOW(g_object_ref(gw));
        e->key.keyval = keyval;
        e->key.time = GDK_CURRENT_TIME;
        if (n > 0) e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(d)));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
    g_free(keys);
}

TEST(GtkWindow, MainWindowMapsTakesClicksAndTextAndDraws) {
    Xvfb x;
    std::string error;
    if (!x.start(error)) {
        if (inCi()) FAIL() << "no Xvfb under CI: " << error;
        GTEST_SKIP() << error;
    }
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open " << x.display();

    MessageSystem ms;
    auto host = std::make_unique<GtkHost>(ms);
    {
        Application app(ms, host->backends());
        app.resources().addProvider(std::make_shared<EmbeddedProvider>(embeddedUiResources()));
        ASSERT_TRUE(app.loadUiDefinition("uidef:xml_init"));
        registerOwnControls(app);
        HostWindow w(app, "XML_MAINWND");
        ASSERT_NE(w.create(), kNullHwnd);
        w.show(true);
        GtkWidget* win = host->widgetOf(w);
        ASSERT_NE(win, nullptr);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(win); }));
        int gx = 0, gy = 0, gw = 0, gh = 0;
        ASSERT_TRUE(iterateUntil([&] {
            gdk_window_get_geometry(gtk_widget_get_window(win), &gx, &gy, &gw, &gh);
            return gw == 370 && gh == 600;
        })) << gw
            << "x" << gh;

        // The phone-number page: a click focuses the edit, typed keys fill it,
        // a click on the button fires its command in the core.
        auto* tab = w.find<TabCtrl>("tab_main");
        ASSERT_TRUE(tab->setCurSel("tab_velmar_phoneno_page"));
        w.relayout();
        Control* edit = w.findByName("velmar_phoneno_txt");
        Control* button = w.findByName("velmar_phoneno_btn");
        ASSERT_TRUE(edit && button);
        int commands = 0;
        button->subscribeEvent(EVT_CMD, [&](Event&) {
            ++commands;
            return true;
        });
        click(win, edit->rect());
        EXPECT_EQ(host->focusOf(w), edit);
        for (guint k : {GDK_KEY_1, GDK_KEY_3, GDK_KEY_8})
            sendKey(win, k);
        EXPECT_EQ(edit->text(), "138");
        click(win, button->rect());
        EXPECT_EQ(commands, 1);
        // Nothing under the pointer: no command.
        click(win, Rect{150, 400, 151, 401});
        EXPECT_EQ(commands, 1);

        // A screenshot from the X server, kept as an artifact.
        gtk_widget_queue_draw(win);
        settle(300);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(win), 0, 0, 370, 600);
        ASSERT_NE(shot, nullptr);
        std::filesystem::create_directories(QOR_TEST_ARTIFACTS);
        std::string path = std::string(QOR_TEST_ARTIFACTS) + "/main_window_xvfb.png";
        EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
        std::set<uint32_t> colours;
        int dark = 0;
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), nch = gdk_pixbuf_get_n_channels(shot);
        for (int yy = 0; yy < 600; ++yy)
            for (int xx = 0; xx < 370; ++xx) {
                const guchar* p = px + yy * stride + xx * nch;
                colours.insert((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
                if (p[0] < 80 && p[1] < 80 && p[2] < 100) ++dark;
            }
        g_object_unref(shot);
        EXPECT_GT(colours.size(), 20u);  // text, button blue, greys: not a blank window
        EXPECT_GT(dark, 200);            // the title's ink
        w.destroy();
        settle(50);
    }
    host.reset();
    settle(50);
}

}  // namespace
}  // namespace qor::ui
