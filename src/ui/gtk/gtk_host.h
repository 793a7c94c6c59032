#pragma once
// GTK 3 back ends for the toolkit (see README.md).

#include <map>
#include <optional>
#include <memory>
#include <string>

#include "platform/statusitem/statusitem.h"
#include "ui/render/painter.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/backend.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkIMContext GtkIMContext;
typedef struct _GObject GObject;
typedef struct _GSource GSource;

namespace qor::ui {

class GtkHost final : public WindowBackend, public MenuBackend, public TrayBackend, public ClipboardBackend {
public:
    // gtk_init must have succeeded. From here on the core's message queue
    // runs from GLib's default main context: an eventfd source wakes it for
    // every post (from any thread) and the core's own loops (run, modal
    // loops) wait by iterating that context.
    explicit GtkHost(MessageSystem& messages);
    ~GtkHost() override;
    Backends backends() { return {this, this, this, this}; }

    // WindowBackend
    void windowCreated(HostWindow& w) override;
    void windowDestroyed(HostWindow& w) override;
    void showWindow(HostWindow& w, bool shown) override;
    void setInputEnabled(HostWindow& w, bool enabled) override;
    void invalidate(HostWindow& w, const Rect& r) override;
    void centreOnWorkArea(HostWindow& w) override;
    void focusChanged(HostWindow& w, Control* focus) override;
    Point cursorPos() const override;
    bool wantsFrames() const override { return true; }
    void minimise(HostWindow& w, bool minimised) override;
    void setRoundCorners(HostWindow& w, int ellipseW, int ellipseH) override;

    // MenuBackend: a popup menu at `at` (screen coordinates), run in a
    // nested GLib loop.
    int track(const MenuModel& menu, Hwnd owner, Point at) override;

    // TrayBackend: the program's own StatusNotifierItem where a watcher
    // runs on the session bus, else the XEmbed icon (a GtkStatusIcon) where
    // a tray manager owns the screen's tray selection, else none ("no tray
    // host"). Clicks post the icon's callback message with the button's
    // message (an item's Activate the left, ContextMenu the right,
    // SecondaryActivate the middle button).
    bool add(const TrayIconData& d) override;
    bool modify(const TrayIconData& d) override;
    bool remove(const TrayIconData& d) override;
    std::string lastError() const override { return trayError_; }

    // ClipboardBackend: GTK's CLIPBOARD and X's PRIMARY selection. Reading
    // waits for the owner (bounded by GTK) without running core handlers.
    std::optional<std::string> text(ClipboardKind kind) override;
    void setText(ClipboardKind kind, const std::string& utf8) override;

    // What the screen side shows (also for tests).
    GtkWidget* widgetOf(const HostWindow& w) const;
    // Whether GTK has drawn w since the core last changed what it shows
    // (false before its first drawing).
    bool drawn(const HostWindow& w) const;
    // The edit that takes typed text in w (null when none).
    Control* focusOf(const HostWindow& w) const;
    GtkIMContext* imOf(const HostWindow& w) const;
    // Text the input method is composing for the focused edit.
    std::string preeditOf(const HostWindow& w) const;
    // The menu being tracked (null when none).
    GtkWidget* openMenu() const { return openMenu_; }
    // The drop-down popup of a combo view and its combo (null when closed).
    GtkWidget* dropDown() const;
    ComboViewCtrl* dropDownCombo() const;
    void closeDropDown();
    // Drawn with an alpha channel (a compositor shows it) / with rounded corners.
    bool translucent(const HostWindow& w) const;
    bool rounded(const HostWindow& w) const;
    // The named cursor over the window ("pointer" for the hand, "" for the
    // arrow) and the tooltip text at a window point.
    std::string cursorOf(const HostWindow& w) const;
    std::string tooltipAt(const HostWindow& w, int x, int y) const;
    // Hidden by the core but kept iconified, as there is no tray to bring it back.
    bool iconifiedInsteadOfHidden(const HostWindow& w) const;
    GObject* trayIcon() const { return static_cast<GObject*>(tray_); }
    // "sni", "xembed" or "" (no host) for the icon added last.
    const std::string& trayKind() const { return trayKind_; }
    // The item's bus name while it is served ("" when none).
    std::string trayItemName() const;

    struct Native;
    struct DropDown;

private:
    friend struct GtkHostAccess;
    friend struct GtkHostTray;
    int msUntilDue() const;
    void dispatchCore();
    void runFrames();
    void openDropDown(Native* n, ComboViewCtrl* combo);
    Native* nativeOf(const HostWindow& w) const;

    MessageSystem& messages_;
    std::map<const HostWindow*, std::unique_ptr<Native>> windows_;
    GSource* source_ = nullptr;
    int eventFd_ = -1;
    // The GLib dispatch depth at which the core's own loop waits; there the
    // source only wakes it and the core dispatches its work itself.
    int coreWaitDepth_ = -1;
    long long lastFrameUs_ = 0;
    GtkWidget* openMenu_ = nullptr;
    std::unique_ptr<DropDown> drop_;
    void* tray_ = nullptr;
    TrayIconData trayData_;
    bool trayHosted_ = true;
    std::string trayError_;
    std::string trayKind_;
    std::unique_ptr<platform::statusitem::SdBusStatusItem> item_;
    bool itemRunning_ = false;
    // Tasks the item's thread posts run only while this host lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    platform::statusitem::ItemState itemState(const TrayIconData& d) const;
    bool addItem(const TrayIconData& d);
    void dropItem();
    bool addStatusIcon(const TrayIconData& d);
};

}  // namespace qor::ui
