#pragma once
// What the GTK back end's files share: the per-window and drop-down state,
// the signal handlers the windows connect, and the helpers the files call
// across. Private to src/ui/gtk.

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "ui/gtk/gtk_host.h"

namespace qor::ui {

struct GtkHost::Native {
    GtkHost* host = nullptr;
    HostWindow* window = nullptr;
    GtkWidget* widget = nullptr;
    GtkIMContext* im = nullptr;
    Hwnd hwnd = kNullHwnd;
    Control* hover = nullptr;
    Control* pressed = nullptr;
    Control* refusedPress = nullptr;  // pressed while input was off
    Control* focus = nullptr;
    // The control with a tip under the pointer as GTK was last asked; a
    // clicked control whose tip stays away until the pointer leaves it (its
    // menu or dialog may have come and gone meanwhile); the last pointer
    // position in the window.
    Control* tipUnder = nullptr;
    Control* tipMuted = nullptr;
    int pointerX = -1, pointerY = -1;
    std::string preedit;
    bool inKeyPress = false;
    bool inputEnabled = true;
    bool translucent = false;
    int roundW = 0, roundH = 0;
    bool iconifiedForHide = false;
    std::string cursor;  // the named cursor set on the window ("" = the arrow)
    // The size GTK last configured and its state, and the WM_SIZE the core
    // last got: the core hears of real changes only.
    int width = 0, height = 0;
    bool iconified = false, maximized = false;
    WPARAM sentType = SIZE_RESTORED;
    int sentWidth = 0, sentHeight = 0;
    // Redraws the core asked for (the first drawing counts as one) and how
    // many of them a drawing has covered: equal once the screen shows what
    // the core last changed.
    unsigned long long drawsAsked = 1, drawsDone = 0;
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

namespace gtkdetail {

constexpr int kFrameMs = 16;
// Units of core work per dispatch of the source, so a flood of posts still
// leaves GTK its turn to draw and read input.
constexpr size_t kUnitsPerDispatch = 256;
constexpr uint32_t kPopupBackground = 0xffffffff;
constexpr uint32_t kPopupBorder = 0xccccccff;
constexpr uint32_t kPopupHover = 0xe8f4ffff;
constexpr uint32_t kPopupSelected = 0xf2f7fdff;

// input.cpp
bool stillInTree(Control& root, const Control* c);
void forgetStale(GtkHost::Native* n);
void setFocus(GtkHost::Native* n, Control* c);
gboolean onPress(GtkWidget* widget, GdkEventButton* e, gpointer data);
gboolean onRelease(GtkWidget* widget, GdkEventButton* e, gpointer data);
gboolean onMotion(GtkWidget* widget, GdkEventMotion* e, gpointer data);
gboolean onLeave(GtkWidget* widget, GdkEventCrossing* e, gpointer data);
gboolean onQueryTooltip(GtkWidget*, gint x, gint y, gboolean keyboard, GtkTooltip* tip, gpointer data);
// The pointer moved or the picture changed: when another control (or none)
// with a tip lies under the pointer, GTK is asked for the tip again.
void recheckTooltip(GtkHost::Native* n);
// The deepest shown control at a window point that has the attribute.
Control* attributeAt(Control& c, int x, int y, const char* key);
void onCommit(GtkIMContext*, const gchar* text, gpointer data);
void onPreeditChanged(GtkIMContext* im, gpointer data);
void onPreeditEnd(GtkIMContext*, gpointer data);
gboolean onKeyPress(GtkWidget* widget, GdkEventKey* e, gpointer data);
gboolean onKeyRelease(GtkWidget*, GdkEventKey* e, gpointer data);
gboolean onFocusChange(GtkWidget*, GdkEventFocus* e, gpointer data);

// windows.cpp
gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data);
gboolean onConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data);
gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data);
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);

}  // namespace gtkdetail
}  // namespace qor::ui
