// The windows on a real X server: one Xvfb for the suite is started here
// with a display number it picks itself (-displayfd), GTK draws the control
// trees, and synthesized pointer and key events travel through GTK into the
// core. Screenshots go to the test artifacts.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// After gtest: X11 defines macros (None) that gtest's names would hit.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ui/controls/own_controls.h"
#include "ui/gtk/gtk_host.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/menu.h"
#include "testing/dbus/private_bus.h"
#include "testing/dbus/sni_watcher.h"
#include "testing/support/ci.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "testing/support/timing.h"
#include "testing/xvfb/display.h"
#include "testing/xvfb/main_loop.h"
#include "testing/xvfb/xvfb.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;
namespace support = qor::testing::support;

// An Xvfb server of this test; stopped (and reaped) with the object.
using qor::testing::Xvfb;

// A private D-Bus session bus for the suite (its configuration and socket in
// a temporary folder that goes with it), so the tray's StatusNotifierItem
// meets only the test's own watcher.
using qor::testing::PrivateBus;
using qor::testing::StandInWatcher;

using qor::testing::iterateUntil;

void settle(int ms) {
    qor::testing::iterateFor(ms);
}

// ox, oy: the window's origin on the screen, for the event's root point.
void sendButton(GdkWindow* gw, GdkEventType type, int x, int y, guint button = 1, int ox = 0, int oy = 0) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(gw));
    e->button.x = x;
    e->button.y = y;
    e->button.x_root = ox + x;
    e->button.y_root = oy + y;
    e->button.button = button;
    e->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw))));
    gtk_main_do_event(e);
    gdk_event_free(e);
}

void sendMotion(GtkWidget* w, int x, int y) {
    GdkWindow* gw = gtk_widget_get_window(w);
    GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
    e->motion.window = GDK_WINDOW(g_object_ref(gw));
    e->motion.x = x;
    e->motion.y = y;
    e->motion.time = GDK_CURRENT_TIME;
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw))));
    gtk_main_do_event(e);
    gdk_event_free(e);
}

// The icon sizes in the window's _NET_WM_ICON property, as the X server holds it.
std::vector<std::pair<long, long>> netWmIconSizes(GtkWidget* w) {
    std::vector<std::pair<long, long>> out;
    GdkWindow* gw = gtk_widget_get_window(w);
    Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gw));
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, gdk_x11_window_get_xid(gw), XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20,
                           False, AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
        !data)
        return out;
    auto* v = reinterpret_cast<long*>(data);
    for (unsigned long i = 0; i + 2 <= count;) {
        long iw = v[i], ih = v[i + 1];
        if (iw <= 0 || ih <= 0) break;
        out.emplace_back(iw, ih);
        i += 2 + static_cast<unsigned long>(iw * ih);
    }
    XFree(data);
    return out;
}

void clickAt(GtkWidget* w, int x, int y) {
    sendButton(gtk_widget_get_window(w), GDK_BUTTON_PRESS, x, y);
    sendButton(gtk_widget_get_window(w), GDK_BUTTON_RELEASE, x, y);
}

void click(GtkWidget* w, const Rect& r) {
    clickAt(w, r.left + r.width() / 2, r.top + r.height() / 2);
}

void sendKeyTo(GdkWindow* gw, guint keyval, GdkEventType type, guint state = 0) {
    GdkDisplay* d = gdk_window_get_display(gw);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(d), keyval, &keys, &n);
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gw));
    e->key.keyval = keyval;
    e->key.state = state;
    e->key.time = GDK_CURRENT_TIME;
    if (n > 0) e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(d)));
    gtk_main_do_event(e);
    gdk_event_free(e);
    g_free(keys);
}

void sendKey(GtkWidget* w, guint keyval, guint state = 0) {
    for (GdkEventType t : {GDK_KEY_PRESS, GDK_KEY_RELEASE})
        sendKeyTo(gtk_widget_get_window(w), keyval, t, state);
}

// Saves a screenshot of a GDK window as an artifact; counts its distinct
// colours and its dark (ink) pixels.
struct Shot {
    size_t colours = 0;
    int dark = 0;
    int red = 0;       // the edits' text colour
    int light = 0;     // ground: an undrawn window reads back all black
    int paleBlue = 0;  // an edit's selection over its white
    bool saved = false;
};
Shot screenshot(GdkWindow* gw, const std::string& name) {
    Shot s;
    int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
    if (!shot) return s;
    std::filesystem::create_directories(QOR_TEST_ARTIFACTS);
    std::string path = std::string(QOR_TEST_ARTIFACTS) + "/" + name;
    s.saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    std::set<uint32_t> colours;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), nch = gdk_pixbuf_get_n_channels(shot);
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            const guchar* p = px + yy * stride + xx * nch;
            colours.insert((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
            if (p[0] < 80 && p[1] < 80 && p[2] < 100) ++s.dark;
            if (p[0] > 180 && p[1] < 90 && p[2] < 90) ++s.red;
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++s.light;
            if (p[0] > 170 && p[0] < 215 && p[1] > 205 && p[1] < 235 && p[2] > 235) ++s.paleBlue;
        }
    s.colours = colours.size();
    g_object_unref(shot);
    return s;
}

// A screenshot of a part of the screen (windows and the popups over them).
Shot screenshotOfScreen(int x, int y, int w, int h, const std::string& name) {
    Shot s;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
    if (!shot) return s;
    std::filesystem::create_directories(QOR_TEST_ARTIFACTS);
    s.saved = gdk_pixbuf_save(shot, (std::string(QOR_TEST_ARTIFACTS) + "/" + name).c_str(), "png", nullptr,
                              nullptr);
    std::set<uint32_t> colours;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), nch = gdk_pixbuf_get_n_channels(shot);
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            const guchar* p = px + yy * stride + xx * nch;
            colours.insert((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
        }
    s.colours = colours.size();
    g_object_unref(shot);
    return s;
}

// How many turns of 50 ms a script inside a menu's or a dialog's own loop
// waits for it to be up and drawn: 4 s, scaled.
int scriptTurns() {
    return static_cast<int>(support::scaled(std::chrono::seconds(4)) / std::chrono::milliseconds(50));
}

// The screenshot once the window shows what drawn() wants (the window is
// drawn when the loop gets to it, and a loaded machine gets there late);
// retried every 50 ms for at most 10 s (scaled by iterateUntil).
template <class Pred>
Shot screenshotWhen(GdkWindow* gw, const std::string& name, Pred drawn) {
    Shot s;
    iterateUntil(
        [&] {
            s = screenshot(gw, name);
            if (drawn(s)) return true;
            settle(50);
            return false;
        },
        10000);
    return s;
}

// A window that records the messages the tests look for.
class RecordingWindow : public HostWindow {
public:
    using HostWindow::HostWindow;
    ~RecordingWindow() override { destroy(); }
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> seen;
    std::vector<std::pair<WPARAM, LPARAM>> sizes;  // WM_SIZE
    std::function<bool(UINT, WPARAM, LPARAM, LRESULT&)> onMessage;

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override {
        if (msg >= WM_USER || msg == WM_COMMAND) seen.emplace_back(msg, wp, lp);
        if (msg == WM_SIZE) sizes.emplace_back(wp, lp);
        return onMessage ? onMessage(msg, wp, lp, result) : false;
    }
};

class RecordingDialog : public HostDialog {
public:
    using HostDialog::HostDialog;
    ~RecordingDialog() override { destroy(); }
    std::function<bool(UINT, WPARAM, LPARAM, LRESULT&)> onMessage;

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override {
        return onMessage ? onMessage(msg, wp, lp, result) : false;
    }
};

// One Xvfb and one GTK for the whole suite; each test gets its own message
// system, host and application over the embedded resources.
class Screen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new Xvfb;
        if (!xvfb_->start(error_)) return;
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        // No accessibility bus started on the private session bus.
        setenv("NO_AT_BRIDGE", "1", 1);
        bus_ = new PrivateBus;
        std::string busError;
        if (bus_->start(PrivateBus::Kind::Session, busError))
            setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        else
            std::fprintf(stderr, "no private session bus: %s\n", busError.c_str());
        // The simple input method of GTK itself: its compose and hex entry
        // give a real preedit without an input-method daemon.
        setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
        if (!gtk_init_check(nullptr, nullptr))
            error_ = "GTK could not open " + xvfb_->display();
        else
            ready_ = true;
    }
    static void TearDownTestSuite() {
        if (ready_) qor::testing::closeDefaultDisplay();
        ready_ = false;
        delete xvfb_;
        xvfb_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ready_, "no Xvfb: " + error_);
        host = std::make_unique<GtkHost>(ms);
        app = std::make_unique<Application>(ms, host->backends());
        app->resources().addProvider(std::make_shared<EmbeddedProvider>(embeddedUiResources()));
        ASSERT_TRUE(app->loadUiDefinition("uidef:xml_init"));
        registerOwnControls(*app);
    }
    void TearDown() override {
        settle(30);
        app.reset();
        host.reset();
        settle(30);
    }
    // The main window, shown and mapped at its layout size.
    GtkWidget* showMain(HostWindow& w) {
        EXPECT_NE(w.create(), kNullHwnd);
        w.show(true);
        GtkWidget* win = host->widgetOf(w);
        EXPECT_NE(win, nullptr);
        if (!win) return nullptr;
        EXPECT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(win); }));
        return win;
    }

    MessageSystem ms;
    std::unique_ptr<GtkHost> host;
    std::unique_ptr<Application> app;
    static inline Xvfb* xvfb_ = nullptr;
    static inline PrivateBus* bus_ = nullptr;
    static inline std::string error_;
    static inline bool ready_ = false;
};

TEST_F(Screen, MainWindowMapsTakesClicksAndTextAndDraws) {
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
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
    std::vector<uint32_t> keyUps;
    edit->subscribeEvent(EVT_KEYUP, [&](Event& e) {
        keyUps.push_back(e.key);
        return false;
    });
    click(win, edit->rect());
    EXPECT_EQ(host->focusOf(w), edit);
    for (guint k : {GDK_KEY_1, GDK_KEY_3, GDK_KEY_8})
        sendKey(win, k);
    EXPECT_EQ(edit->text(), "138");
    EXPECT_EQ(keyUps, (std::vector<uint32_t>{'1', '3', '8'}));
    click(win, button->rect());
    EXPECT_EQ(commands, 1);
    // Nothing under the pointer: no command.
    click(win, Rect{150, 400, 151, 401});
    EXPECT_EQ(commands, 1);

    // A screenshot from the X server, kept as an artifact.
    gtk_widget_queue_draw(win);
    Shot s = screenshotWhen(gtk_widget_get_window(win), "main_window_xvfb.png",
                            [](const Shot& x) { return x.colours > 20 && x.dark > 200; });
    EXPECT_TRUE(s.saved);
    EXPECT_GT(s.colours, 20u);  // text, button blue, greys: not a blank window
    EXPECT_GT(s.dark, 200);     // the title's ink
}

// Text through GTK's input method: the simple context's hex entry
// (Ctrl+Shift held: U, hex digits, space) composes a preedit that is shown in the
// edit and then committed into the core; a commit of a whole phrase (what a
// pinyin method sends) lands as it is, with a key-up for the page.
TEST_F(Screen, InputMethodComposesAndCommitsIntoTheFocusedEdit) {
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_smscode_page"));
    w.relayout();
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_phoneno_page"));
    w.relayout();
    Control* edit = w.findByName("velmar_phoneno_txt");
    ASSERT_NE(edit, nullptr);
    std::vector<uint32_t> keyUps;
    edit->subscribeEvent(EVT_KEYUP, [&](Event& e) {
        keyUps.push_back(e.key);
        return false;
    });
    // No focused edit yet: a commit goes nowhere.
    g_signal_emit_by_name(host->imOf(w), "commit", "丢");
    EXPECT_EQ(edit->text(), "");
    click(win, edit->rect());
    ASSERT_EQ(host->focusOf(w), edit);

    sendKey(win, GDK_KEY_U, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    for (guint k : {GDK_KEY_4, GDK_KEY_e, GDK_KEY_2, GDK_KEY_d})
        sendKey(win, k, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    EXPECT_EQ(edit->text(), "");  // still composing
    EXPECT_NE(host->preeditOf(w).find("4e2d"), std::string::npos) << host->preeditOf(w);
    // The composition is drawn in the edit (in its text colour).
    gtk_widget_queue_draw(win);
    Shot composing = screenshotWhen(gtk_widget_get_window(win), "main_window_preedit_xvfb.png",
                                    [](const Shot& x) { return x.red > 20; });
    EXPECT_TRUE(composing.saved);
    EXPECT_GT(composing.red, 20);
    sendKey(win, GDK_KEY_space, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    EXPECT_EQ(edit->text(), "中");
    EXPECT_EQ(host->preeditOf(w), "");

    keyUps.clear();
    g_signal_emit_by_name(host->imOf(w), "commit", "文字");
    EXPECT_EQ(edit->text(), "中文字");
    EXPECT_EQ(keyUps, std::vector<uint32_t>{U'字'});

    // Focus elsewhere ends the composition; the edit keeps its text.
    sendKey(win, GDK_KEY_U, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    EXPECT_FALSE(host->preeditOf(w).empty());
    click(win, w.findByName("velmar_phoneno_btn")->rect());
    EXPECT_EQ(host->focusOf(w), nullptr);
    EXPECT_EQ(host->preeditOf(w), "");
    g_signal_emit_by_name(host->imOf(w), "commit", "x");
    EXPECT_EQ(edit->text(), "中文字");
}

// Editing keys and the clipboards of the display: the caret moves and
// deletes inside the text, Ctrl+A/C put the text on the CLIPBOARD (read
// back through GTK), Ctrl+V pastes it within the field's six digits, and
// the middle button pastes X's PRIMARY selection with a key-up for the page.
TEST_F(Screen, EditKeysAndThePastesOfTheDisplay) {
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_smscode_page"));
    w.relayout();
    auto* code = w.find<EditCtrl>("velmar_smscode_txt");
    ASSERT_NE(code, nullptr);
    int keyUps = 0;
    code->subscribeEvent(EVT_KEYUP, [&](Event&) {
        ++keyUps;
        return false;
    });
    click(win, code->rect());
    ASSERT_EQ(host->focusOf(w), code);
    // Empty with the caret: the caret in the middle, where the first digit
    // goes, and the hint out of its way.
    gtk_widget_queue_draw(win);
    Shot empty = screenshotWhen(gtk_widget_get_window(win), "edit_empty_caret_xvfb.png",
                                [](const Shot& x) { return x.light > 10000 && x.dark > 10; });
    EXPECT_TRUE(empty.saved);
    for (guint k : {GDK_KEY_1, GDK_KEY_2, GDK_KEY_4})
        sendKey(win, k);
    sendKey(win, GDK_KEY_Left);
    sendKey(win, GDK_KEY_3);
    EXPECT_EQ(code->text(), "1234");
    sendKey(win, GDK_KEY_Home);
    sendKey(win, GDK_KEY_Delete);
    sendKey(win, GDK_KEY_End);
    sendKey(win, GDK_KEY_BackSpace);
    EXPECT_EQ(code->text(), "23");
    EXPECT_EQ(code->caret(), 2u);
    sendKey(win, GDK_KEY_Left);
    // A click puts the caret where the text was clicked: the edit's far
    // left is before the first digit, its far right after the last.
    clickAt(win, code->rect().left + 3, code->rect().top + 10);
    EXPECT_EQ(code->caret(), 0u);
    clickAt(win, code->rect().right - 3, code->rect().top + 10);
    EXPECT_EQ(code->caret(), 2u);
    sendKey(win, GDK_KEY_Left);
    // The caret drawn between the digits.
    gtk_widget_queue_draw(win);
    Shot caret = screenshotWhen(gtk_widget_get_window(win), "edit_caret_xvfb.png",
                                [](const Shot& x) { return x.light > 10000 && x.dark > 50; });
    EXPECT_TRUE(caret.saved);

    sendKey(win, GDK_KEY_a, GDK_CONTROL_MASK);
    sendKey(win, GDK_KEY_c, GDK_CONTROL_MASK);
    EXPECT_EQ(host->text(ClipboardKind::Clipboard), "23");
    EXPECT_EQ(host->text(ClipboardKind::Primary), "23");
    gtk_widget_queue_draw(win);
    Shot selected = screenshotWhen(gtk_widget_get_window(win), "edit_selection_xvfb.png",
                                   [&](const Shot& x) { return x.paleBlue > caret.paleBlue + 50; });
    EXPECT_TRUE(selected.saved);
    EXPECT_GT(selected.paleBlue, caret.paleBlue + 50);  // the selection's tint

    // Over the selection, then at the end up to the field's six digits.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "98 76", -1);
    sendKey(win, GDK_KEY_v, GDK_CONTROL_MASK);
    EXPECT_EQ(code->text(), "9876");
    sendKey(win, GDK_KEY_v, GDK_CONTROL_MASK);
    EXPECT_EQ(code->text(), "987698");

    code->setText("");
    keyUps = 0;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "556677\n", -1);
    const Rect& r = code->rect();
    for (GdkEventType t : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE})
        sendButton(gtk_widget_get_window(win), t, r.left + 5, r.top + 5, 2);
    EXPECT_EQ(code->text(), "556677");
    EXPECT_EQ(keyUps, 1);
}

// The connect spinner animates while its page is shown (frames keep GLib
// busy); once the page is switched away it stops: no frames, no redraws,
// GLib's context goes quiet.
TEST_F(Screen, SpinnerOnAPageSwitchedAwayStopsAndGLibRests) {
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    auto* mainTab = w.find<TabCtrl>("tab_main");
    ASSERT_TRUE(mainTab->setCurSel("tab_velmar_main_page"));
    ASSERT_TRUE(w.find<TabCtrl>("velmr_main_tab")->setCurSel("velmar_home_page"));
    ASSERT_TRUE(w.find<TabCtrl>("velmar_connecting")->setCurSel("P2"));
    w.relayout();
    auto* spinner = w.find<SLoading>("velmr_page_loading");
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(w.timelineCount(), 1u);
    int before = spinner->frameIndex();
    // Some 9 frames in 150 ms; a loaded machine (sanitizers) may give fewer.
    EXPECT_TRUE(iterateUntil([&] { return spinner->frameIndex() > before + 2; }));
    gtk_widget_queue_draw(win);
    Shot turning = screenshotWhen(gtk_widget_get_window(win), "connect_spinner_xvfb.png",
                                  [](const Shot& x) { return x.light > 10000; });
    EXPECT_TRUE(turning.saved);

    ASSERT_TRUE(mainTab->setCurSel("tab_velmar_phoneno_page"));
    EXPECT_EQ(w.timelineCount(), 0u);
    int stopped = spinner->frameIndex(), redraws = spinner->redrawCount();
    bool quiet = false;
    for (auto end = std::chrono::steady_clock::now() + support::scaled(10s);
         !quiet && std::chrono::steady_clock::now() < end;) {
        int dispatched = 0;
        for (int i = 0; i < 3; ++i) {
            g_usleep(20000);
            while (g_main_context_iteration(nullptr, FALSE))
                ++dispatched;
        }
        quiet = dispatched == 0;
    }
    EXPECT_TRUE(quiet);
    EXPECT_EQ(spinner->frameIndex(), stopped);
    EXPECT_EQ(spinner->redrawCount(), redraws);

    ASSERT_TRUE(mainTab->setCurSel("tab_velmar_main_page"));
    EXPECT_EQ(w.timelineCount(), 1u);  // back on screen, turning again
}

// Look and feel: the program's icon on its window (as the X server holds
// it), prompts as transient tool windows of their owner, the hand cursor and
// tooltips where the layout asks for them.
TEST_F(Screen, IconTransientDialogsHandCursorAndTooltips) {
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    std::vector<std::pair<long, long>> sizes;
    ASSERT_TRUE(iterateUntil([&] { return !(sizes = netWmIconSizes(win)).empty(); }));
    std::sort(sizes.begin(), sizes.end());
    // The layout's smallIcon="ICON_LOGO:32" and bigIcon="ICON_LOGO:45".
    EXPECT_EQ(sizes, (std::vector<std::pair<long, long>>{{32, 32}, {45, 45}}));

    HostDialog prompt(*app, "LAYOUT:xml_messagebox");
    ASSERT_NE(prompt.create(w.hwnd()), kNullHwnd);
    prompt.show(true);
    GtkWidget* pw = host->widgetOf(prompt);
    ASSERT_NE(pw, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(pw); }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(pw)), GTK_WINDOW(win));
    EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(pw)), GDK_WINDOW_TYPE_HINT_DIALOG);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(pw)));
    Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gtk_widget_get_window(pw)));
    Window owner = None;
    ASSERT_TRUE(XGetTransientForHint(d, gdk_x11_window_get_xid(gtk_widget_get_window(pw)), &owner));
    EXPECT_EQ(owner, gdk_x11_window_get_xid(gtk_widget_get_window(win)));
    prompt.destroy();

    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_main_page"));
    ASSERT_TRUE(w.find<TabCtrl>("velmr_main_tab")->setCurSel("velmar_mine_page"));
    w.relayout();
    const Rect& buy = w.findByName("velmar_mine_buy_btn")->rect();  // class cls_hand
    sendMotion(win, buy.left + 5, buy.top + 5);
    EXPECT_EQ(host->cursorOf(w), "pointer");
    EXPECT_NE(gdk_window_get_cursor(gtk_widget_get_window(win)), nullptr);
    sendMotion(win, 5, 300);
    EXPECT_EQ(host->cursorOf(w), "");
    EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(win)), nullptr);

    const Rect& close = w.findByName("btn_close")->rect();
    EXPECT_EQ(host->tooltipAt(w, close.left + 3, close.top + 3), "关闭");
    EXPECT_EQ(host->tooltipAt(w, 5, 300), "");
    EXPECT_TRUE(gtk_widget_get_has_tooltip(win));
}

// The core's queue rides on GLib: a post from another thread wakes a loop
// blocked in GLib's poll (there is no polling timer), a modal dialog's loop
// waits in GLib too and still takes sent messages and timers, and the main
// loop ends on a quit posted from a thread.
TEST_F(Screen, CoreQueueWakesGLibFromOtherThreadsAndModalLoopsReturn) {
    RecordingWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    settle(200);

    // Idle, GLib's context goes quiet: some 60 ms pass in which nothing
    // becomes ready (a polling timer would never let it). Late X events of
    // the window's start are let through first, bounded.
    bool quiet = false;
    for (auto end = std::chrono::steady_clock::now() + support::scaled(10s);
         !quiet && std::chrono::steady_clock::now() < end;) {
        int dispatched = 0;
        for (int i = 0; i < 3; ++i) {
            g_usleep(20000);
            while (g_main_context_iteration(nullptr, FALSE))
                ++dispatched;
        }
        quiet = dispatched == 0;
    }
    EXPECT_TRUE(quiet);

    // Fires when a wake-up below was lost, and again every period after, so
    // a loop that missed it runs on (and the test fails) instead of hanging.
    std::atomic<bool> watchdog{false};
    guint dog = g_timeout_add(
        static_cast<guint>(support::scaled(std::chrono::seconds(3)).count()),
        [](gpointer p) -> gboolean {
            static_cast<std::atomic<bool>*>(p)->store(true);
            return G_SOURCE_CONTINUE;
        },
        &watchdog);
    // Each message below comes from another thread once this one sleeps in
    // GLib's poll: only the message's wake-up can end that sleep in time.
    const pid_t uiThread = support::currentTid();
    bool posterSawItWait = false;
    std::thread poster([&] {
        posterSawItWait = support::waitUntilBlockedIn(uiThread, support::kPollCalls);
        ms.postMessage(w.hwnd(), WM_USER + 4, 1, 0);
    });
    while (w.seen.empty() && !watchdog)
        g_main_context_iteration(nullptr, TRUE);  // blocks until woken
    poster.join();
    EXPECT_TRUE(posterSawItWait);
    EXPECT_FALSE(watchdog) << "the post did not wake GLib";
    ASSERT_EQ(w.seen.size(), 1u);
    EXPECT_EQ(w.seen[0], std::make_tuple(WM_USER + 4, WPARAM{1}, LPARAM{0}));

    // A modal dialog over the main window.
    RecordingDialog dlg(*app, app->messageBoxTemplate());
    bool mappedWhileModal = false;
    dlg.onMessage = [&](UINT msg, WPARAM wp, LPARAM, LRESULT& r) {
        if (msg == WM_USER + 1) {
            GtkWidget* dw = host->widgetOf(dlg);
            mappedWhileModal = dw && gtk_widget_get_mapped(dw);
            ms.setTimer(dlg.hwnd(), 77, 20);
            r = 42;
            return true;
        }
        if (msg == WM_TIMER && wp == 77) {
            dlg.endDialog(7);
            return true;
        }
        return false;
    };
    LRESULT sent = 0;
    // The dialog's loop has run out of work once (so the dialog stands) and
    // then waits in GLib's poll when the send comes.
    std::atomic<bool> modalIdle{false};
    bool senderSawItWait = false;
    ms.addIdleStep([&] { modalIdle = true; });
    std::thread sender([&] {
        senderSawItWait = support::eventually([&] { return modalIdle.load(); }) &&
                          support::waitUntilBlockedIn(uiThread, support::kPollCalls);
        sent = ms.sendMessage(dlg.hwnd(), WM_USER + 1);
    });
    int code = dlg.doModal(w.hwnd());
    sender.join();
    EXPECT_TRUE(senderSawItWait);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(sent, 42);
    EXPECT_TRUE(mappedWhileModal);
    EXPECT_FALSE(watchdog);
    EXPECT_TRUE(w.inputEnabled());

    // The main loop, waiting in GLib, ends on a quit from another thread.
    bool quitterSawItWait = false;
    std::thread quitter([&] {
        quitterSawItWait = support::waitUntilBlockedIn(uiThread, support::kPollCalls);
        ms.postQuitMessage(3);
    });
    EXPECT_EQ(ms.run(), 3);
    quitter.join();
    EXPECT_TRUE(quitterSawItWait);
    EXPECT_FALSE(watchdog);
    g_source_remove(dog);
}

// The settings menu: a popup window at the given screen point, styled from
// the menu document; a key picks an item, which reaches the owner as
// WM_COMMAND; Escape picks nothing.
TEST_F(Screen, MenuPopsUpAtThePointAndItsChoiceReachesTheCore) {
    RecordingWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(win), &ox, &oy);
    Point at{ox + 200, oy + 60};

    struct Case {
        const char* name;
        std::vector<guint> keys;
        int chosen;
    };
    const Case cases[] = {
        {"hot key of 退出(&X)", {GDK_KEY_x}, 5},
        {"down twice and return", {GDK_KEY_Down, GDK_KEY_Down, GDK_KEY_Return}, 3},
        {"escape", {GDK_KEY_Escape}, 0},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.seen.clear();
        struct Script {
            GtkHost* host;
            const Case* c;
            bool first;
            int tries = 0;
            int x = -1, y = -1;
            bool popup = false;
            Shot shot;
        } script{host.get(), &c, first};
        first = false;
        // Acts from inside the menu's own loop once the menu is up and drawn
        // (retried every 50 ms, at most scriptTurns()).
        g_timeout_add(
            50,
            [](gpointer p) -> gboolean {
                auto* s = static_cast<Script*>(p);
                GtkWidget* menu = s->host->openMenu();
                if (!menu) return G_SOURCE_REMOVE;
                GtkWidget* top = gtk_widget_get_toplevel(menu);
                bool last = ++s->tries >= scriptTurns();
                if (!gtk_widget_get_mapped(top) && !last) return G_SOURCE_CONTINUE;
                s->popup =
                    GTK_IS_WINDOW(top) && gtk_window_get_window_type(GTK_WINDOW(top)) == GTK_WINDOW_POPUP;
                gdk_window_get_origin(gtk_widget_get_window(top), &s->x, &s->y);
                if (s->first) {
                    s->shot = screenshot(gtk_widget_get_window(top), "settings_menu_xvfb.png");
                    if (s->shot.colours <= 10 && !last) return G_SOURCE_CONTINUE;
                }
                for (guint k : s->c->keys) {
                    sendKeyTo(gtk_widget_get_window(top), k, GDK_KEY_PRESS);
                    sendKeyTo(gtk_widget_get_window(top), k, GDK_KEY_RELEASE);
                }
                return G_SOURCE_REMOVE;
            },
            &script);
        int id = app->trackMenu("smenuex:menuex_settings", w.hwnd(), at);
        EXPECT_EQ(id, c.chosen);
        EXPECT_TRUE(script.popup);
        EXPECT_EQ(script.x, at.x);
        EXPECT_EQ(script.y, at.y);
        EXPECT_EQ(host->openMenu(), nullptr);
        ms.pumpUntilIdle();
        if (c.chosen) {
            ASSERT_EQ(w.seen.size(), 1u);
            EXPECT_EQ(w.seen[0], std::make_tuple(WM_COMMAND, WPARAM(c.chosen), LPARAM{0}));
        } else {
            EXPECT_TRUE(w.seen.empty());
        }
        if (&c == &cases[0]) {
            EXPECT_TRUE(script.shot.saved);
            EXPECT_GT(script.shot.colours, 10u);  // text on the menu's ground
        }
    }
}

// A window whose settings button opens the settings menu at the pointer,
// as the program's main window does.
class MenuWindow : public HostWindow {
public:
    using HostWindow::HostWindow;
    ~MenuWindow() override { destroy(); }
    int menus = 0;

    bool handleEvent(Event& e) override {
        if (e.id != EVT_CMD || !e.sender || e.sender->name() != "btn_menu") return false;
        ++menus;
        app().trackMenu("smenuex:menuex_settings", hwnd(), app().windowBackend().cursorPos());
        return true;
    }
};

// The real pointer and keyboard of the X server (XTEST), as a user moves
// and presses them.
class XInput {
public:
    explicit XInput(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~XInput() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void moveTo(int rootX, int rootY) {
        XTestFakeMotionEvent(d_, 0, rootX, rootY, CurrentTime);
        XSync(d_, False);
    }
    void click() {
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XSync(d_, False);
    }
    // The keyboard to a window, as a window manager gives it to the window
    // that comes up or is clicked.
    void focus(GtkWidget* w) {
        XSetInputFocus(d_, gdk_x11_window_get_xid(gtk_widget_get_window(w)), RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    void key(KeySym sym) {
        KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XSync(d_, False);
    }

private:
    Display* d_;
};

// The texts of the tooltips GTK shows at the moment.
std::vector<std::string> shownTooltips() {
    std::vector<std::string> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (std::string(G_OBJECT_TYPE_NAME(w)) != "GtkTooltipWindow" || !gtk_widget_get_visible(w)) continue;
        std::string text;
        std::function<void(GtkWidget*)> find = [&](GtkWidget* c) {
            if (GTK_IS_LABEL(c) && gtk_widget_get_visible(c)) text += gtk_label_get_text(GTK_LABEL(c));
            if (GTK_IS_CONTAINER(c)) {
                GList* kids = gtk_container_get_children(GTK_CONTAINER(c));
                for (GList* k = kids; k; k = k->next)
                    find(GTK_WIDGET(k->data));
                g_list_free(kids);
            }
        };
        find(w);
        out.push_back(text);
    }
    g_list_free(all);
    return out;
}

Control* findByText(Control& c, const std::string& text) {
    if (c.text() == text) return &c;
    for (const auto& ch : c.children())
        if (Control* f = findByText(*ch, text)) return f;
    return nullptr;
}

// A tooltip shows while the real pointer rests on its control and goes
// when the pointer leaves the control or the window, when the control is
// hidden, or when the menu the control opened closes (by Escape): it is
// not shown again over the control, nor carried to another page.
TEST_F(Screen, TooltipsGoWithTheirControlAndItsMenu) {
    XInput x(xvfb_->display());
    ASSERT_TRUE(x.ok());
    MenuWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_main_page"));
    w.relayout();
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(win), &ox, &oy);
    Control* menuBtn = w.findByName("btn_menu");
    const Rect b = menuBtn->rect();
    Control* label = findByText(w.root(), "智能路由");
    ASSERT_NE(label, nullptr);
    const Rect l = label->rect();
    // A spot of the home page without a tip, and one outside the window.
    const Point plain{60, 300};
    ASSERT_EQ(host->tooltipAt(w, plain.x, plain.y), "");
    ASSERT_EQ(host->tooltipAt(w, l.left + 4, l.top + 4), "");
    const Point outside{ox + w.root().rect().right + 20, oy + 300};

    // The points where the window, asked by GTK, offered no tip (a handler
    // after the window's own runs only when that one declined).
    std::vector<Point> declined;
    const gulong after = g_signal_connect_after(
        win, "query-tooltip",
        G_CALLBACK(+[](GtkWidget*, gint qx, gint qy, gboolean, GtkTooltip*, gpointer p) -> gboolean {
            static_cast<std::vector<Point>*>(p)->push_back({qx, qy});
            return FALSE;
        }),
        &declined);
    const std::vector<std::string> menuTip{"菜单"}, none;
    auto tipsBecome = [&](const std::vector<std::string>& want) {
        return iterateUntil([&] { return shownTooltips() == want; }, 4000);
    };
    auto escapeTheMenu = [&] {
        struct Script {
            GtkHost* host;
            XInput* x;
            int tries = 0;
            bool escaped = false;
        } script{host.get(), &x};
        // From inside the menu's loop once it is on screen (every 50 ms, at most
        // scriptTurns()).
        const guint source = g_timeout_add(
            50,
            [](gpointer p) -> gboolean {
                auto* s = static_cast<Script*>(p);
                GtkWidget* menu = s->host->openMenu();
                const bool up = menu && gtk_widget_get_mapped(gtk_widget_get_toplevel(menu));
                if (!up && ++s->tries < scriptTurns()) return G_SOURCE_CONTINUE;
                s->x->key(XK_Escape);
                s->escaped = true;
                return G_SOURCE_REMOVE;
            },
            &script);
        const size_t before = declined.size();
        x.click();
        const bool escaped =
            iterateUntil([&] { return script.escaped && host->openMenu() == nullptr; }, 5000);
        if (!script.escaped) g_source_remove(source);
        ASSERT_TRUE(escaped);
        ASSERT_EQ(w.menus, 1);
        // Asked again with the pointer still on the button, once the menu
        // has let it go, the window offers no tip there.
        EXPECT_TRUE(iterateUntil(
            [&] {
                return std::any_of(
                    declined.begin() + static_cast<long>(before), declined.end(), [&](const Point& p) {
                        return p.x >= b.left && p.x < b.right && p.y >= b.top && p.y < b.bottom;
                    });
            },
            3000));
        EXPECT_EQ(shownTooltips(), none);
        // On to another page's text.
        x.moveTo(ox + l.left + 4, oy + l.top + 4);
    };

    struct Case {
        const char* name;
        std::function<void()> act;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"the pointer leaves the control", [&] { x.moveTo(ox + plain.x, oy + plain.y); }, [] {}},
        {"the pointer leaves the window", [&] { x.moveTo(outside.x, outside.y); }, [] {}},
        {"the control is hidden", [&] { menuBtn->setVisible(false, true); },
         [&] { menuBtn->setVisible(true, true); }},
        {"its menu closes by Escape", escapeTheMenu, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x.moveTo(ox + plain.x, oy + plain.y);
        ASSERT_TRUE(tipsBecome(none));
        x.moveTo(ox + b.left + b.width() / 2, oy + b.top + b.height() / 2);
        ASSERT_TRUE(tipsBecome(menuTip)) << "no tooltip over the settings button";
        c.act();
        EXPECT_TRUE(tipsBecome(none))
            << "left on screen: " << (shownTooltips().empty() ? "" : shownTooltips()[0]);
        c.undo();
    }
    EXPECT_EQ(w.menus, 1);
    g_signal_handler_disconnect(win, after);
}

// The keyboard as a user presses it (XTEST, through the X server and
// GTK): Enter and Escape close a prompt; Enter in the phone field presses
// the page's button; Escape leaves the main window open.
TEST_F(Screen, EnterAndEscapeFromTheKeyboard) {
    XInput x(xvfb_->display());
    ASSERT_TRUE(x.ok());
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);

    const std::pair<KeySym, const char*> promptKeys[] = {{XK_Return, "Enter"}, {XK_Escape, "Escape"}};
    for (const auto& [sym, name] : promptKeys) {
        SCOPED_TRACE(name);
        HostDialog prompt(*app, "LAYOUT:xml_prompt");
        ASSERT_NE(prompt.create(w.hwnd()), kNullHwnd);
        prompt.findByName("prompt_text")->setText("请输入移动电话号码");
        struct Script {
            GtkHost* host;
            HostDialog* prompt;
            XInput* x;
            KeySym sym;
            bool first;
            int tries = 0;
            bool pressed = false, done = false;
            Shot shot;
        } script{host.get(), &prompt, &x, sym, sym == XK_Return};
        // From inside the prompt's modal loop once it is on screen and drawn
        // (every 50 ms); a prompt still up after scriptTurns() is ended with a
        // code of its own.
        const guint source = g_timeout_add(
            50,
            [](gpointer p) -> gboolean {
                auto* s = static_cast<Script*>(p);
                if (++s->tries >= scriptTurns() || !s->prompt->running()) {
                    if (s->prompt->running()) s->prompt->endDialog(99);
                    s->done = true;
                    return G_SOURCE_REMOVE;
                }
                GtkWidget* pw = s->host->widgetOf(*s->prompt);
                if (s->pressed || !pw || !gtk_widget_get_mapped(pw)) return G_SOURCE_CONTINUE;
                if (s->first) {
                    s->shot = screenshot(gtk_widget_get_window(pw), "prompt_xvfb.png");
                    if (s->shot.colours <= 8) return G_SOURCE_CONTINUE;
                }
                s->x->focus(pw);
                s->x->key(s->sym);
                s->pressed = true;
                return G_SOURCE_CONTINUE;
            },
            &script);
        const int result = prompt.doModal(w.hwnd());
        if (!script.done) g_source_remove(source);
        EXPECT_TRUE(script.pressed);
        EXPECT_EQ(result, IDCANCEL);  // its one button is the close (id 2)
        EXPECT_TRUE(w.inputEnabled());
        if (script.first) {
            EXPECT_TRUE(script.shot.saved);
            EXPECT_GT(script.shot.colours, 8u);  // its text on its ground
        }
    }

    // The phone page: typed digits, then Enter, press "获得短信验证码".
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_phoneno_page"));
    w.relayout();
    Control* edit = w.findByName("velmar_phoneno_txt");
    int commands = 0;
    w.findByName("velmar_phoneno_btn")->subscribeEvent(EVT_CMD, [&](Event&) {
        ++commands;
        return true;
    });
    click(win, edit->rect());
    ASSERT_EQ(host->focusOf(w), edit);
    x.focus(win);
    for (KeySym k : {XK_1, XK_3, XK_8})
        x.key(k);
    ASSERT_TRUE(iterateUntil([&] { return edit->text() == "138"; }));
    x.key(XK_Escape);  // the main window stays
    x.key(XK_Return);
    EXPECT_TRUE(iterateUntil([&] { return commands == 1; }));
    EXPECT_TRUE(ms.isWindow(w.hwnd()));
    EXPECT_TRUE(gtk_widget_get_visible(win));
    EXPECT_EQ(edit->text(), "138");
}

// The keyboard goes where the core puts it: a page's edit set as the
// window's focus takes typed keys with no click. The right button in an
// edit opens the edit menu at the pointer (what the field does not allow
// greyed), and its paste puts the clipboard's number into the field.
TEST_F(Screen, EditTakesKeysWithoutAClickAndItsRightClickMenuPastes) {
    XInput x(xvfb_->display());
    ASSERT_TRUE(x.ok());
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_phoneno_page"));
    w.relayout();
    auto* edit = w.find<EditCtrl>("velmar_phoneno_txt");
    ASSERT_NE(edit, nullptr);
    w.setFocus(edit);
    EXPECT_EQ(host->focusOf(w), edit);
    x.focus(win);
    for (KeySym k : {XK_1, XK_3, XK_9})
        x.key(k);
    EXPECT_TRUE(iterateUntil([&] { return edit->text() == "139"; })) << edit->text();

    edit->setText("");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "13912345678", -1);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(win), &ox, &oy);
    const Rect r = edit->rect();
    struct Script {
        GtkHost* host;
        int ox, oy;
        int tries = 0;
        bool done = false;
        std::vector<std::pair<std::string, bool>> entries;  // label, sensitive
        Shot shot;
    } script{host.get(), ox, oy};
    // From inside the menu's loop once it is up and drawn (every 50 ms, at
    // most scriptTurns()): its entries read, the window with the menu over it shot,
    // then its hot key P (粘贴) pressed.
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<Script*>(p);
            GtkWidget* menu = s->host->openMenu();
            const bool last = ++s->tries >= scriptTurns();
            if (!menu) {
                if (last) s->done = true;
                return last ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            }
            GtkWidget* top = gtk_widget_get_toplevel(menu);
            if (!gtk_widget_get_mapped(top) && !last) return G_SOURCE_CONTINUE;
            s->entries.clear();
            GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
            for (GList* k = kids; k; k = k->next) {
                GtkWidget* item = GTK_WIDGET(k->data);
                if (GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
                const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
                s->entries.emplace_back(label ? label : "", gtk_widget_is_sensitive(item));
            }
            g_list_free(kids);
            s->shot = screenshotOfScreen(s->ox, s->oy, 370, 600, "edit_menu_xvfb.png");
            if (s->shot.colours <= 20 && !last) return G_SOURCE_CONTINUE;
            sendKeyTo(gtk_widget_get_window(top), GDK_KEY_p, GDK_KEY_PRESS);
            sendKeyTo(gtk_widget_get_window(top), GDK_KEY_p, GDK_KEY_RELEASE);
            s->done = true;
            return G_SOURCE_REMOVE;
        },
        &script);
    // The right button through GTK, at its point on the screen (a real
    // pointer over the window leaves GTK's tooltip state behind, which the
    // suite's closing of the display then trips over).
    sendButton(gtk_widget_get_window(win), GDK_BUTTON_PRESS, r.left + 20, (r.top + r.bottom) / 2, 3, ox, oy);
    EXPECT_TRUE(iterateUntil([&] { return script.done && host->openMenu() == nullptr; }, 6000));
    EXPECT_TRUE(iterateUntil([&] { return edit->text() == "13912345678"; })) << edit->text();
    EXPECT_EQ(script.entries,
              (std::vector<std::pair<std::string, bool>>{
                  {"剪切(_T)", false}, {"复制(_C)", false}, {"粘贴(_P)", true}, {"全选(_A)", false}}));
    EXPECT_TRUE(script.shot.saved);
    EXPECT_EQ(host->focusOf(w), edit);
}

class Countries final : public ListAdapter {
public:
    struct Row {
        const char* name;
        const char* code;
    };
    std::vector<Row> rows{{"中国", "+86"},   {"中国香港", "+852"}, {"日本", "+81"},
                          {"新加坡", "+65"}, {"英国", "+44"},      {"美国", "+1"}};
    int getCount() override { return static_cast<int>(rows.size()); }
    void getView(int position, Control* panel, const pugi::xml_node& templ) override {
        if (panel->children().empty()) panel->createChildren(templ);
        if (Control* n = panel->findByName("name")) n->setText(rows[position].name);
        if (Control* c = panel->findByName("code")) c->setText(rows[position].code);
    }
    std::string getItemDesc(int position) override { return rows[position].code; }
};

// The country-code combo drops its list down in a popup window right below
// the field; a click on an entry (or Down/Up and Return) selects it in the
// core, a press outside or Escape closes the list and keeps the selection.
TEST_F(Screen, ComboDropsDownInAPopupAndTheClickedEntryBecomesTheSelection) {
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_phoneno_page"));
    w.relayout();
    auto* combo = w.find<ComboViewCtrl>("phoneno_countrycode_cbv");
    ASSERT_NE(combo, nullptr);
    auto adapter = std::make_shared<Countries>();
    combo->listView()->setAdapter(adapter);
    combo->setCurSel(0);
    std::vector<int> changes;
    combo->subscribeEvent(EVT_CB_SELCHANGE, [&](Event&) {
        changes.push_back(combo->curSel());
        return false;
    });

    click(win, combo->rect());
    GtkWidget* popup = host->dropDown();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(gtk_window_get_window_type(GTK_WINDOW(popup)), GTK_WINDOW_POPUP);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(popup); }));
    int ox = 0, oy = 0, px = 0, py = 0;
    gdk_window_get_origin(gtk_widget_get_window(win), &ox, &oy);
    gdk_window_get_origin(gtk_widget_get_window(popup), &px, &py);
    const Rect field = combo->rect();
    EXPECT_EQ(px, ox + field.left);
    EXPECT_EQ(py, oy + field.bottom);
    // dropDown="200,250": six rows of 30 pixels fit in 180.
    EXPECT_EQ(gdk_window_get_width(gtk_widget_get_window(popup)), 200);
    EXPECT_EQ(gdk_window_get_height(gtk_widget_get_window(popup)), 180);
    Shot s = screenshotWhen(gtk_widget_get_window(popup), "combo_dropdown_xvfb.png",
                            [](const Shot& x) { return x.dark > 50 && x.light > 200 * 180 / 2; });
    EXPECT_TRUE(s.saved);
    EXPECT_GT(s.dark, 50);              // the country names' ink
    EXPECT_GT(s.light, 200 * 180 / 2);  // on a drawn light ground, not an undrawn black window

    // The third row (日本 +81).
    clickAt(popup, 100, 2 * 30 + 15);
    EXPECT_EQ(host->dropDown(), nullptr);
    EXPECT_EQ(combo->curSel(), 2);
    EXPECT_EQ(combo->text(), "+81");
    EXPECT_EQ(changes, std::vector<int>{2});

    // Outside presses and Escape close it without choosing.
    click(win, combo->rect());
    ASSERT_NE(host->dropDown(), nullptr);
    sendButton(gtk_widget_get_window(host->dropDown()), GDK_BUTTON_PRESS, -20, 40);
    EXPECT_EQ(host->dropDown(), nullptr);
    click(win, combo->rect());
    ASSERT_NE(host->dropDown(), nullptr);
    sendKeyTo(gtk_widget_get_window(host->dropDown()), GDK_KEY_Escape, GDK_KEY_PRESS);
    EXPECT_EQ(host->dropDown(), nullptr);
    // The keyboard: Down twice from the selection, Return chooses.
    click(win, combo->rect());
    ASSERT_NE(host->dropDown(), nullptr);
    for (guint k : {GDK_KEY_Down, GDK_KEY_Down, GDK_KEY_Return})
        sendKeyTo(gtk_widget_get_window(host->dropDown()), k, GDK_KEY_PRESS);
    EXPECT_EQ(host->dropDown(), nullptr);
    EXPECT_EQ(combo->curSel(), 4);
    EXPECT_EQ(combo->text(), "+44");
    EXPECT_EQ(changes, (std::vector<int>{2, 4}));
    // A second click on the field closes it too.
    click(win, combo->rect());
    ASSERT_NE(host->dropDown(), nullptr);
    click(win, combo->rect());
    EXPECT_EQ(host->dropDown(), nullptr);
    EXPECT_EQ(combo->curSel(), 4);
    EXPECT_EQ(changes, (std::vector<int>{2, 4}));
    EXPECT_FALSE(combo->listView()->isVisibleSelf());
}

// Size and state changes reach the core as WM_SIZE (type; width in the low
// word, height in the high one), once per real change, and the core lays
// itself out at the new size.
TEST_F(Screen, ResizeAndIconifyReachTheCoreAsOneWmSizeEach) {
    RecordingWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    settle(30);
    EXPECT_TRUE(w.sizes.empty()) << "mapped at its layout size: nothing changed";

    // The main layout is fixed-size; GTK then keeps its size request.
    gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
    gtk_window_resize(GTK_WINDOW(win), 420, 640);
    ASSERT_TRUE(iterateUntil([&] { return !w.sizes.empty(); }, 3000));
    gtk_window_resize(GTK_WINDOW(win), 420, 640);  // the same size again
    settle(50);
    ASSERT_EQ(w.sizes.size(), 1u);
    EXPECT_EQ(w.sizes[0], std::make_pair(WPARAM{0}, LPARAM{640 * 65536 + 420}));  // SIZE_RESTORED
    EXPECT_EQ(w.root().rect(), (Rect{0, 0, 420, 640}));

    // No window manager runs here: unmapping the window behind GTK's back
    // is what one does when it iconifies it.
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XUnmapWindow(dpy, GDK_WINDOW_XID(gtk_widget_get_window(win)));
    XFlush(dpy);
    ASSERT_TRUE(iterateUntil([&] { return w.sizes.size() >= 2; }, 3000));
    settle(30);
    ASSERT_EQ(w.sizes.size(), 2u);
    EXPECT_EQ(w.sizes[1], std::make_pair(WPARAM{1}, LPARAM{0}));  // SIZE_MINIMIZED
    EXPECT_TRUE(w.minimised());
    EXPECT_EQ(w.root().rect(), (Rect{0, 0, 420, 640})) << "no relayout to nothing";

    gtk_window_deiconify(GTK_WINDOW(win));
    ASSERT_TRUE(iterateUntil([&] { return w.sizes.size() >= 3; }, 3000));
    settle(30);
    ASSERT_EQ(w.sizes.size(), 3u);
    EXPECT_EQ(w.sizes[2], std::make_pair(WPARAM{0}, LPARAM{640 * 65536 + 420}));
    EXPECT_FALSE(w.minimised());
}

// Bare Xvfb has no tray: adding the icon reports "no tray host", and the
// main window's minimise-to-tray (SC_MINIMIZE, then hide) leaves it
// iconified instead of hidden. Clicks the icon would get go into the core
// as its callback message.
TEST_F(Screen, WithoutATrayHostTheMainWindowIconifiesInsteadOfHiding) {
    RecordingWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    SShellNotifyIcon tray(app->trayBackend());
    tray.init(w.hwnd(), "ICON_LOGO", NIF_MESSAGE | NIF_ICON | NIF_TIP, 2125, 100, "MiRvApp");
    EXPECT_EQ(tray.AddIcon(), 0);
    EXPECT_EQ(app->trayBackend().lastError(), "no tray host");

    ASSERT_NE(host->trayIcon(), nullptr);
    g_signal_emit_by_name(host->trayIcon(), "activate");
    g_signal_emit_by_name(host->trayIcon(), "popup-menu", 3u, 0u);
    ms.pumpUntilIdle();
    ASSERT_EQ(w.seen.size(), 2u);
    EXPECT_EQ(w.seen[0], std::make_tuple(UINT{2125}, WPARAM{100}, LPARAM{WM_LBUTTONDOWN}));
    EXPECT_EQ(w.seen[1], std::make_tuple(UINT{2125}, WPARAM{100}, LPARAM{WM_RBUTTONDOWN}));

    ms.sendMessage(w.hwnd(), WM_SYSCOMMAND, SC_MINIMIZE);
    w.show(false);
    settle(50);
    EXPECT_TRUE(w.minimised());
    EXPECT_TRUE(host->iconifiedInsteadOfHidden(w));
    EXPECT_TRUE(gtk_widget_get_visible(win));
    w.show(true);
    EXPECT_FALSE(host->iconifiedInsteadOfHidden(w));
    EXPECT_FALSE(w.minimised());

    // A window without the tray icon hides as asked.
    RecordingDialog other(*app, app->messageBoxTemplate());
    ASSERT_NE(other.create(), kNullHwnd);
    other.show(true);
    GtkWidget* ow = host->widgetOf(other);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(ow); }));
    other.show(false);
    EXPECT_FALSE(gtk_widget_get_visible(ow));
}

// A minimal system tray on its own X connection and thread: owns the tray
// selection, announces itself, and embeds what asks to dock (XEmbed: the
// icon window is reparented into a window of the tray, which is on screen,
// so real pointer clicks can land on the icon).
class FakeTray {
public:
    static constexpr int kX = 990, kY = 740;
    explicit FakeTray(const std::string& display) : display_(display) {
        x_ = XOpenDisplay(display.c_str());
        if (!x_) return;
        Window root = DefaultRootWindow(x_);
        owner_ = XCreateSimpleWindow(x_, root, 0, 0, 1, 1, 0, 0, 0);
        // The tray's area in the screen's bottom right corner.
        XSetWindowAttributes a{};
        a.override_redirect = True;
        container_ = XCreateWindow(x_, root, kX, kY, 24, 24, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect, &a);
        XMapWindow(x_, container_);
        Atom selection = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
        opcode_ = XInternAtom(x_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(x_, selection, owner_, CurrentTime);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = root;
        ev.xclient.message_type = XInternAtom(x_, "MANAGER", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = CurrentTime;
        ev.xclient.data.l[1] = static_cast<long>(selection);
        ev.xclient.data.l[2] = static_cast<long>(owner_);
        XSendEvent(x_, root, False, StructureNotifyMask, &ev);
        XSync(x_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeTray() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }
    Window docked() const { return docked_; }
    // A real click (through the XTEST extension) on the docked icon.
    void click(unsigned button) {
        Display* d = XOpenDisplay(display_.c_str());
        if (!d) return;
        XTestFakeMotionEvent(d, 0, kX + 8, kY + 8, CurrentTime);
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
    }

private:
    void serve() {
        pollfd p{ConnectionNumber(x_), POLLIN, 0};
        while (!stop_) {
            while (XPending(x_)) {
                XEvent ev;
                XNextEvent(x_, &ev);
                if (ev.type == ClientMessage && ev.xclient.message_type == opcode_ &&
                    ev.xclient.data.l[1] == 0) {
                    Window icon = static_cast<Window>(ev.xclient.data.l[2]);
                    // Back to the root, not destroyed, when this tray goes.
                    XAddToSaveSet(x_, icon);
                    XReparentWindow(x_, icon, container_, 0, 0);
                    XMapWindow(x_, icon);
                    XSync(x_, False);
                    docked_ = icon;
                }
            }
            poll(&p, 1, 20);
        }
    }
    std::string display_;
    Display* x_ = nullptr;
    Window owner_ = 0, container_ = 0;
    Atom opcode_ = 0;
    std::atomic<Window> docked_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// With a tray the icon is embedded, its clicks reach the main window as the
// callback message, and hiding really hides.
TEST_F(Screen, WithATrayHostClicksReachTheCoreAndHidingHides) {
    FakeTray trayHost(xvfb_->display());
    ASSERT_TRUE(trayHost.ok());
    RecordingWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    SShellNotifyIcon tray(app->trayBackend());
    tray.init(w.hwnd(), "ICON_LOGO", NIF_MESSAGE | NIF_ICON | NIF_TIP, 2125, 100, "MiRvApp");
    ASSERT_EQ(tray.AddIcon(), 1) << app->trayBackend().lastError();
    EXPECT_EQ(app->trayBackend().lastError(), "");
    ASSERT_NE(trayHost.docked(), Window{0});

    trayHost.click(1);
    ASSERT_TRUE(iterateUntil([&] { return w.seen.size() == 1; }, 3000));
    EXPECT_EQ(w.seen[0], std::make_tuple(UINT{2125}, WPARAM{100}, LPARAM{WM_LBUTTONDOWN}));
    trayHost.click(3);
    ASSERT_TRUE(iterateUntil([&] { return w.seen.size() == 2; }, 3000));
    EXPECT_EQ(w.seen[1], std::make_tuple(UINT{2125}, WPARAM{100}, LPARAM{WM_RBUTTONDOWN}));

    ms.sendMessage(w.hwnd(), WM_SYSCOMMAND, SC_MINIMIZE);
    w.show(false);
    EXPECT_FALSE(host->iconifiedInsteadOfHidden(w));
    EXPECT_FALSE(gtk_widget_get_visible(win));
    tray.remove();
}

// With a StatusNotifierItem watcher on the session bus the tray icon is the
// program's own item, registered with it (before any XEmbed tray): the tip is
// its title and tool tip, the icon its pixmap (A, R, G, B bytes, the same
// pixels an outside decoder reads from the resource), no menu of its own.
// Activate, ContextMenu and SecondaryActivate reach the core as the left,
// right and middle button. When the watcher goes the XEmbed icon stands in;
// when it comes back the item registers again.
TEST_F(Screen, WithAStatusNotifierWatcherTheTrayIsTheProgramsOwnItem) {
    QOR_REQUIRE_PREREQ(bus_ && !bus_->address().empty(), "no private session bus (dbus-daemon)");
    auto watcher = std::make_unique<StandInWatcher>(bus_->address());
    ASSERT_TRUE(watcher->ok());
    auto xembed = std::make_unique<FakeTray>(xvfb_->display());  // present too: the item is preferred
    RecordingWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    SShellNotifyIcon tray(app->trayBackend());
    tray.init(w.hwnd(), "ICON_LOGO", NIF_MESSAGE | NIF_ICON | NIF_TIP, 2125, 100, "MiRvApp");
    ASSERT_EQ(tray.AddIcon(), 1) << app->trayBackend().lastError();
    EXPECT_EQ(host->trayKind(), "sni");
    EXPECT_EQ(xembed->docked(), Window{0});
    ASSERT_TRUE(watcher->items.waitForCount(1, std::chrono::seconds(10)));
    EXPECT_EQ(watcher->items.calls()[0].service, host->trayItemName());
    EXPECT_EQ(host->trayItemName().rfind("org.kde.StatusNotifierItem-", 0), 0u) << host->trayItemName();

    EXPECT_EQ(watcher->stringProperty("Status"), "Active");
    EXPECT_EQ(watcher->stringProperty("Title"), "MiRvApp");
    EXPECT_EQ(watcher->toolTipTitle(), "MiRvApp");
    EXPECT_EQ(watcher->stringProperty("Category"), "ApplicationStatus");
    EXPECT_FALSE(watcher->stringProperty("Id").empty());
    EXPECT_FALSE(watcher->boolProperty("ItemIsMenu"));
    EXPECT_EQ(watcher->objectProperty("Menu"), "/NO_DBUSMENU");

    const auto pixmaps = watcher->pixmapProperty("IconPixmap");
    ASSERT_EQ(pixmaps.size(), 1u);
    const auto& px = pixmaps[0];
    ASSERT_GT(px.width, 0);
    ASSERT_EQ(px.argb.size(), static_cast<size_t>(px.width) * px.height * 4);
    {
        auto data = app->resources().find("ICON", "ICON_LOGO");
        ASSERT_TRUE(data);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        gdk_pixbuf_loader_set_size(loader, px.width, px.height);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data->data()),
                                            data->size(), nullptr));
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
        GdkPixbuf* ref = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_NE(ref, nullptr);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(ref));
        // Every opaque pixel of the reference, in A, R, G, B order.
        const guchar* rp = gdk_pixbuf_read_pixels(ref);
        const int stride = gdk_pixbuf_get_rowstride(ref);
        int opaque = 0, close = 0;
        for (int y = 0; y < px.height; ++y)
            for (int x = 0; x < px.width; ++x) {
                const guchar* q = rp + y * stride + x * 4;
                if (q[3] != 255) continue;
                ++opaque;
                const uint8_t* a = &px.argb[(static_cast<size_t>(y) * px.width + x) * 4];
                if (a[0] == 255 && std::abs(a[1] - q[0]) <= 8 && std::abs(a[2] - q[1]) <= 8 &&
                    std::abs(a[3] - q[2]) <= 8)
                    ++close;
            }
        g_object_unref(loader);
        EXPECT_GT(opaque, 0);
        EXPECT_GE(close * 10, opaque * 9) << close << " of " << opaque;
    }

    const std::pair<const char*, LPARAM> clicks[] = {
        {"Activate", WM_LBUTTONDOWN},
        {"ContextMenu", WM_RBUTTONDOWN},
        {"SecondaryActivate", WM_MBUTTONDOWN},
    };
    for (const auto& [method, message] : clicks) {
        SCOPED_TRACE(method);
        w.seen.clear();
        EXPECT_EQ(watcher->call(method, 10, 10), "");
        ASSERT_TRUE(iterateUntil([&] { return !w.seen.empty(); }, 3000));
        EXPECT_EQ(w.seen[0], std::make_tuple(UINT{2125}, WPARAM{100}, message));
    }

    // Blinking: the "on" phase shows the icon, the "off" phase makes the
    // item passive.
    tray.blink();
    EXPECT_EQ(watcher->stringProperty("Status"), "Active");
    tray.blink();
    EXPECT_EQ(watcher->stringProperty("Status"), "Passive");
    tray.blink();
    EXPECT_EQ(watcher->stringProperty("Status"), "Active");

    // A host shows the item: hiding hides.
    ms.sendMessage(w.hwnd(), WM_SYSCOMMAND, SC_MINIMIZE);
    w.show(false);
    EXPECT_FALSE(host->iconifiedInsteadOfHidden(w));
    EXPECT_FALSE(gtk_widget_get_visible(win));
    w.show(true);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(win); }));

    // The panel quits: the XEmbed tray takes the icon.
    watcher.reset();
    ASSERT_TRUE(iterateUntil([&] { return host->trayKind() == "xembed"; }, 3000)) << host->trayKind();
    // The tray docks the icon on its own thread, once its dock request arrives.
    EXPECT_TRUE(iterateUntil([&] { return xembed->docked() != Window{0}; }, 3000));
    EXPECT_EQ(app->trayBackend().lastError(), "");

    // It comes back: the item registers again and is the icon.
    watcher = std::make_unique<StandInWatcher>(bus_->address());
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(watcher->items.waitForCount(1, std::chrono::seconds(10)));
    ASSERT_TRUE(iterateUntil([&] { return host->trayKind() == "sni"; }, 3000)) << host->trayKind();
    // The XEmbed icon is put away (no longer embedded) and the item stays
    // the host.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    ASSERT_TRUE(
        iterateUntil([&] { return !gtk_status_icon_is_embedded(GTK_STATUS_ICON(host->trayIcon())); }));
    G_GNUC_END_IGNORE_DEPRECATIONS
    for (int i = 0; i < 256 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    EXPECT_EQ(app->trayBackend().lastError(), "");
    EXPECT_EQ(host->trayKind(), "sni");
    w.seen.clear();
    EXPECT_EQ(watcher->call("Activate", 0, 0), "");
    ASSERT_TRUE(iterateUntil([&] { return !w.seen.empty(); }, 3000));

    // Removed: the item leaves the bus.
    tray.remove();
    EXPECT_EQ(host->trayItemName(), "");
    EXPECT_NE(watcher->call("Activate", 0, 0), "");
}

// With neither a watcher nor a tray manager, hiding the window of the icon
// iconifies it; a watcher that quits with no tray manager left does the same.
TEST_F(Screen, WhenTheWatcherQuitsWithNoTrayManagerHidingIconifies) {
    QOR_REQUIRE_PREREQ(bus_ && !bus_->address().empty(), "no private session bus (dbus-daemon)");
    auto watcher = std::make_unique<StandInWatcher>(bus_->address());
    ASSERT_TRUE(watcher->ok());
    RecordingWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    SShellNotifyIcon tray(app->trayBackend());
    tray.init(w.hwnd(), "ICON_LOGO", NIF_MESSAGE | NIF_ICON | NIF_TIP, 2125, 100, "MiRvApp");
    ASSERT_EQ(tray.AddIcon(), 1) << app->trayBackend().lastError();
    watcher.reset();
    ASSERT_TRUE(iterateUntil([&] { return app->trayBackend().lastError() == "no tray host"; }, 3000));
    w.show(false);
    EXPECT_TRUE(host->iconifiedInsteadOfHidden(w));
    tray.remove();
}

// Claims the compositing-manager selection of screen 0, which is what GDK
// asks to know whether a compositor runs.
class FakeCompositor {
public:
    explicit FakeCompositor(const std::string& display) {
        x_ = XOpenDisplay(display.c_str());
        if (!x_) return;
        Window root = DefaultRootWindow(x_);
        owner_ = XCreateSimpleWindow(x_, root, 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(x_, XInternAtom(x_, "_NET_WM_CM_S0", False), owner_, CurrentTime);
        XSync(x_, False);
    }
    ~FakeCompositor() {
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }

private:
    Display* x_ = nullptr;
    Window owner_ = 0;
};

// The main layout asks for a translucent window. Without a compositor it is
// opaque and square (its see-through shadow margin on an opaque ground, not
// black); with one it gets an alpha visual and its rounded corners.
TEST_F(Screen, TranslucentRoundedWindowsOnlyWhereACompositorRuns) {
    {
        HostWindow w(*app, "XML_MAINWND");
        GtkWidget* win = showMain(w);
        ASSERT_NE(win, nullptr);
        ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
        w.setRoundCorners(4, 4);
        EXPECT_FALSE(host->translucent(w));
        EXPECT_FALSE(host->rounded(w));
        EXPECT_NE(gtk_widget_get_visual(win), gdk_screen_get_rgba_visual(gdk_screen_get_default()));
        gtk_widget_queue_draw(win);
        // The corner once drawn (an undrawn window reads back black).
        guchar corner[3] = {0, 0, 0};
        auto cornerLight = [&] {
            GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(win), 0, 0, 4, 4);
            if (!shot) return false;
            const guchar* p = gdk_pixbuf_get_pixels(shot);
            std::copy(p, p + 3, corner);
            g_object_unref(shot);
            return corner[0] + corner[1] + corner[2] > 3 * 150;
        };
        iterateUntil([&] {
            if (cornerLight()) return true;
            settle(50);
            return false;
        });
        EXPECT_GT(corner[0] + corner[1] + corner[2], 3 * 150)
            << "corner " << int(corner[0]) << "," << int(corner[1]) << "," << int(corner[2]);
    }
    FakeCompositor compositor(xvfb_->display());
    ASSERT_TRUE(compositor.ok());
    ASSERT_TRUE(iterateUntil([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 2000));
    HostWindow w(*app, "XML_MAINWND");
    GtkWidget* win = showMain(w);
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(host->translucent(w));
    EXPECT_EQ(gtk_widget_get_visual(win), gdk_screen_get_rgba_visual(gdk_screen_get_default()));
    w.setRoundCorners(4, 4);
    EXPECT_TRUE(host->rounded(w));
    Shot s = screenshotWhen(gtk_widget_get_window(win), "main_window_translucent_xvfb.png",
                            [](const Shot& x) { return x.colours > 20; });
    EXPECT_TRUE(s.saved);
    EXPECT_GT(s.colours, 20u);
}

}  // namespace
}  // namespace qor::ui
