#include <gtk/gtk.h>

#include "ui/gtk/gtk_internal.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"

// Input: the pointer and keys into the core, the edit that takes text and
// its input method.

namespace qor::ui::gtkdetail {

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
    if (!stillInTree(root, n->refusedPress)) n->refusedPress = nullptr;
    if (!stillInTree(root, n->tipMuted)) n->tipMuted = nullptr;
    if (!stillInTree(root, n->tipUnder)) n->tipUnder = nullptr;
    if (n->focus && !stillInTree(root, n->focus)) setFocus(n, nullptr);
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
    if (e->type != GDK_BUTTON_PRESS) return TRUE;
    if (!n->inputEnabled) {
        // Offered to the window once released over the same control.
        forgetStale(n);
        n->refusedPress = e->button == 1 ? hitTest(n->window->root(), int(e->x), int(e->y)) : nullptr;
        return TRUE;
    }
    forgetStale(n);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    if (e->button == 3) {
        // The right button opens an edit's menu at the pointer.
        if (dynamic_cast<EditCtrl*>(hit)) {
            Hwnd hwnd = n->hwnd;
            MessageSystem& ms = n->window->app().messages();
            // The menu runs a loop of its own: this window may be gone after.
            hit->rightClick(int(e->x_root), int(e->y_root));
            if (!ms.isWindow(hwnd)) return TRUE;
            gtk_widget_queue_draw(widget);
        }
        return TRUE;
    }
    if (e->button == 2) {
        // The middle button pastes the primary selection into an edit.
        if (auto* edit = dynamic_cast<EditCtrl*>(hit)) {
            n->window->setFocus(hit);
            // The caret goes where the text was clicked.
            RenderTarget measure(1, 1);
            edit->setCaret(Painter(n->window->app()).caretAt(*edit, measure, int(e->x)));
            Hwnd hwnd = n->hwnd;
            MessageSystem& ms = n->window->app().messages();
            hit->middleClick();
            if (!ms.isWindow(hwnd)) return TRUE;
            gtk_widget_queue_draw(widget);
        }
        return TRUE;
    }
    if (e->button != 1) return TRUE;
    n->pressed = hit;
    // Empty space of a caption moves the window.
    if (!hit && captionAt(n->window->root(), e->x, e->y))
        gtk_window_begin_move_drag(GTK_WINDOW(widget), int(e->button), int(e->x_root), int(e->y_root),
                                   e->time);
    gtk_widget_queue_draw(widget);
    return TRUE;
}

Control* attributeAt(Control& c, int x, int y, const char* key) {
    const Rect& r = c.rect();
    if (!c.isVisibleSelf() || x < r.left || y < r.top || x >= r.right || y >= r.bottom) return nullptr;
    auto* tab = dynamic_cast<TabCtrl*>(&c);
    // Later children lie on top.
    for (auto it = c.children().rbegin(); it != c.children().rend(); ++it) {
        if (tab && (*it)->tag() == "page" && tab->page(tab->curSel()) != it->get()) continue;
        if (Control* found = attributeAt(**it, x, y, key)) return found;
    }
    return c.hasAttribute(key) && !c.attribute(key).empty() ? &c : nullptr;
}

// The hand over what the layout marks with cursor="hand" (when it takes
// clicks), the arrow elsewhere.
void updateCursor(GtkHost::Native* n, int x, int y) {
    Control* c = attributeAt(n->window->root(), x, y, "cursor");
    std::string want = c && c->isEnabled() && c->attribute("cursor") == "hand" ? "pointer" : "";
    if (want == n->cursor) return;
    n->cursor = want;
    GdkWindow* gw = gtk_widget_get_window(n->widget);
    if (!gw) return;
    GdkCursor* cur =
        want.empty() ? nullptr : gdk_cursor_new_from_name(gdk_window_get_display(gw), want.c_str());
    gdk_window_set_cursor(gw, cur);
    if (cur) g_object_unref(cur);
}

namespace {
// GTK asks for the tip at the pointer again at once: a tip whose control
// the pointer has left (or that has gone) is hidden. GTK's own tracking
// keeps a tip shown over a window that is one widget, and brings it back
// when a menu's grab ends; so the tips are asked for whenever they change.
void requeryTooltip(GtkWidget* widget) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            if (gtk_widget_get_realized(GTK_WIDGET(p))) gtk_widget_trigger_tooltip_query(GTK_WIDGET(p));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
}

Control* tipAt(GtkHost::Native* n, int x, int y) {
    return x < 0 ? nullptr : attributeAt(n->window->root(), x, y, "tip");
}
}  // namespace

gboolean onMotion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    n->pointerX = int(e->x);
    n->pointerY = int(e->y);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    if (hit != n->hover) {
        n->hover = hit;
        gtk_widget_queue_draw(widget);
    }
    if (tipAt(n, n->pointerX, n->pointerY) != n->tipMuted) n->tipMuted = nullptr;
    recheckTooltip(n);
    updateCursor(n, int(e->x), int(e->y));
    return TRUE;
}

gboolean onLeave(GtkWidget* widget, GdkEventCrossing* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    // A grab (a menu, a drop-down) takes the pointer without moving it.
    if (e->mode != GDK_CROSSING_NORMAL || e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    n->pointerX = n->pointerY = -1;
    n->tipMuted = nullptr;
    if (n->hover) {
        n->hover = nullptr;
        gtk_widget_queue_draw(widget);
    }
    recheckTooltip(n);
    return FALSE;
}

void recheckTooltip(GtkHost::Native* n) {
    Control* now = tipAt(n, n->pointerX, n->pointerY);
    if (now == n->tipUnder) return;
    n->tipUnder = now;
    requeryTooltip(n->widget);
}

gboolean onQueryTooltip(GtkWidget*, gint x, gint y, gboolean keyboard, GtkTooltip* tip, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (keyboard) return FALSE;
    forgetStale(n);
    Control* c = attributeAt(n->window->root(), x, y, "tip");
    if (!c || c == n->tipMuted) return FALSE;
    gtk_tooltip_set_text(tip, c->attribute("tip").c_str());
    const Rect& r = c->rect();
    GdkRectangle area{r.left, r.top, r.width(), r.height()};
    gtk_tooltip_set_tip_area(tip, &area);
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

namespace {
// GTK key values of the keys the core takes as keyDown (not characters).
uint32_t coreKey(guint keyval, GdkModifierType state, unsigned& mods) {
    mods = 0;
    if (state & GDK_CONTROL_MASK) mods |= MOD_CONTROL;
    if (state & GDK_SHIFT_MASK) mods |= MOD_SHIFT;
    switch (keyval) {
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            return VK_LEFT;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            return VK_RIGHT;
        case GDK_KEY_Home:
        case GDK_KEY_KP_Home:
            return VK_HOME;
        case GDK_KEY_End:
        case GDK_KEY_KP_End:
            return VK_END;
        case GDK_KEY_Delete:
        case GDK_KEY_KP_Delete:
            return VK_DELETE;
        case GDK_KEY_BackSpace:
            return VK_BACK;
        default:
            break;
    }
    if (mods & MOD_CONTROL) {
        guint up = gdk_keyval_to_upper(keyval);
        if (up == GDK_KEY_A || up == GDK_KEY_C || up == GDK_KEY_V || up == GDK_KEY_X)
            return static_cast<uint32_t>('A' + (up - GDK_KEY_A));
    }
    return 0;
}
}  // namespace

gboolean onKeyPress(GtkWidget* widget, GdkEventKey* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    forgetStale(n);
    if (!n->inputEnabled) return FALSE;
    if (n->focus) {
        n->inKeyPress = true;
        bool taken = gtk_im_context_filter_keypress(n->im, e);
        n->inKeyPress = false;
        if (taken) return TRUE;
        unsigned mods = 0;
        uint32_t key = n->focus ? coreKey(e->keyval, static_cast<GdkModifierType>(e->state), mods) : 0;
        if (key) {
            n->focus->keyDown(key, mods);
            gtk_widget_queue_draw(widget);
            return TRUE;
        }
    }
    // Enter and Escape, with no modifier, go to the window: its default
    // button, or a dialog's close.
    const uint32_t key =
        e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter || e->keyval == GDK_KEY_ISO_Enter
            ? VK_RETURN
        : e->keyval == GDK_KEY_Escape ? VK_ESCAPE
                                      : 0;
    if (!key || (e->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)))
        return FALSE;
    // The default button's click may open a dialog or destroy this window:
    // nothing of n is touched after it unless the window is still there.
    Hwnd hwnd = n->hwnd;
    MessageSystem& ms = n->window->app().messages();
    const bool taken = n->window->dialogKey(key, n->focus);
    if (ms.isWindow(hwnd)) gtk_widget_queue_draw(widget);
    return taken ? TRUE : FALSE;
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

gboolean onRelease(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* n = static_cast<GtkHost::Native*>(data);
    if (e->button != 1) return TRUE;
    if (!n->inputEnabled) {
        forgetStale(n);
        Control* pressed = n->refusedPress;
        n->refusedPress = nullptr;
        Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
        // The window may act on it by closing: nothing of it is used after.
        if (hit && hit == pressed) n->window->clickRefused(hit);
        return TRUE;
    }
    forgetStale(n);
    Control* hit = hitTest(n->window->root(), int(e->x), int(e->y));
    Control* pressed = n->pressed;
    n->pressed = nullptr;
    if (hit && hit == pressed) {
        if (auto* edit = dynamic_cast<EditCtrl*>(hit)) {
            n->window->setFocus(hit);
            // The caret goes where the text was clicked.
            RenderTarget measure(1, 1);
            edit->setCaret(Painter(n->window->app()).caretAt(*edit, measure, int(e->x)));
        } else if (auto* tab = dynamic_cast<TabCtrl*>(hit)) {
            n->window->setFocus(nullptr);
            tab->clickHeader(tab->headerAt(int(e->x), int(e->y)));
        } else if (auto* combo = dynamic_cast<ComboViewCtrl*>(hit)) {
            n->window->setFocus(nullptr);
            GtkHost* host = n->host;
            if (host->dropDownCombo() == combo)
                host->closeDropDown();
            else
                GtkHostAccess::dropOpen(*host, n, combo);
        } else {
            n->window->setFocus(nullptr);
            // The clicked control's tip stays away: what the click opens
            // (a menu, a dialog) may close with the pointer still on it.
            n->tipMuted = tipAt(n, int(e->x), int(e->y));
            // The click may destroy this window (close button): nothing of
            // n is touched after it unless the window is still there.
            Hwnd hwnd = n->hwnd;
            MessageSystem& ms = n->window->app().messages();
            hit->click();
            if (!ms.isWindow(hwnd)) return TRUE;
            requeryTooltip(widget);
        }
    }
    gtk_widget_queue_draw(widget);
    return TRUE;
}

}  // namespace qor::ui::gtkdetail

namespace qor::ui {

// The core moved the keyboard (a page opened with its edit, a click): the
// input method follows.
void GtkHost::focusChanged(HostWindow& w, Control* c) {
    Native* n = nativeOf(w);
    if (!n || n->focus == c) return;
    gtkdetail::setFocus(n, c);
    gtk_widget_queue_draw(n->widget);
}

}  // namespace qor::ui
