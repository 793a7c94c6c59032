#pragma once
// Seams to the screen: the window host (native windows, painting of the
// control tree), the menu and the tray. The null back ends here let the whole
// toolkit run without a display.

#include <optional>
#include <string>

#include "ui/toolkit/control.h"
#include "ui/toolkit/messages.h"

namespace qor::ui {

class HostWindow;
class MenuModel;

struct Point {
    int x = 0, y = 0;
};

class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual void windowCreated(HostWindow&) {}
    virtual void windowDestroyed(HostWindow&) {}
    virtual void showWindow(HostWindow&, bool /*shown*/) {}
    virtual void setInputEnabled(HostWindow&, bool /*enabled*/) {}
    virtual void invalidate(HostWindow&, const Rect&) {}
    virtual void centreOnWorkArea(HostWindow&) {}
    // The control that takes the keyboard changed (HostWindow::focus).
    virtual void focusChanged(HostWindow&, Control* /*focus*/) {}
    virtual Point cursorPos() const { return {}; }
    // The window goes to the task bar (iconified) or comes back from it.
    virtual void minimise(HostWindow&, bool /*minimised*/) {}
    // Rounds the window's frame with corner ellipses of w x h pixels; a host
    // whose screen cannot show it keeps the window square.
    virtual void setRoundCorners(HostWindow&, int /*ellipseW*/, int /*ellipseH*/) {}
    // Called by the host once per frame period while timelines run.
    virtual bool wantsFrames() const { return false; }
};

// Runs a popup menu; returns the chosen item id or 0.
class MenuBackend {
public:
    virtual ~MenuBackend() = default;
    virtual int track(const MenuModel& menu, Hwnd owner, Point at) = 0;
};

struct TrayIconData {
    Hwnd hwnd = kNullHwnd;
    uint32_t id = 0;
    uint32_t flags = 0;  // NIF_*
    UINT callbackMessage = 0;
    std::string icon;  // icon resource name
    std::string tip;
};
inline constexpr uint32_t NIF_MESSAGE = 1;
inline constexpr uint32_t NIF_ICON = 2;
inline constexpr uint32_t NIF_TIP = 4;

class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    virtual bool add(const TrayIconData&) = 0;
    virtual bool modify(const TrayIconData&) = 0;
    virtual bool remove(const TrayIconData&) = 0;
    virtual std::string lastError() const { return {}; }
};

// The system's clipboards: the one Ctrl+C / Ctrl+V use and X's primary
// selection (what is selected, pasted with the middle button).
enum class ClipboardKind { Clipboard, Primary };
class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;
    // Nothing when the clipboard holds no text.
    virtual std::optional<std::string> text(ClipboardKind) = 0;
    virtual void setText(ClipboardKind, const std::string& utf8) = 0;
};

class NullWindowBackend final : public WindowBackend {};

class NullMenuBackend final : public MenuBackend {
public:
    int track(const MenuModel&, Hwnd, Point) override { return 0; }
};

class NullTrayBackend final : public TrayBackend {
public:
    bool add(const TrayIconData&) override { return false; }
    bool modify(const TrayIconData&) override { return false; }
    bool remove(const TrayIconData&) override { return false; }
    std::string lastError() const override { return "no tray host"; }
};

class NullClipboardBackend final : public ClipboardBackend {
public:
    std::optional<std::string> text(ClipboardKind) override { return std::nullopt; }
    void setText(ClipboardKind, const std::string&) override {}
};

}  // namespace qor::ui
