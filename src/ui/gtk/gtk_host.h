#pragma once
// GTK 3 back ends for the toolkit (see README.md).

#include <map>
#include <memory>
#include <string>

#include "ui/render/painter.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/backend.h"

typedef struct _GtkWidget GtkWidget;

namespace qor::ui {

class GtkHost final : public WindowBackend, public MenuBackend, public TrayBackend {
public:
    // gtk_init must have succeeded. Installs a GLib source that drives the
    // application's message queue and a frame tick for timelines.
    explicit GtkHost(MessageSystem& messages);
    ~GtkHost() override;
    Backends backends() { return {this, this, this}; }

    // WindowBackend
    void windowCreated(HostWindow& w) override;
    void windowDestroyed(HostWindow& w) override;
    void showWindow(HostWindow& w, bool shown) override;
    void setInputEnabled(HostWindow& w, bool enabled) override;
    void invalidate(HostWindow& w, const Rect& r) override;
    void centreOnWorkArea(HostWindow& w) override;
    Point cursorPos() const override;
    bool wantsFrames() const override { return true; }

    // MenuBackend: a popup menu run in a nested GLib loop.
    int track(const MenuModel& menu, Hwnd owner, Point at) override;

    // TrayBackend
    bool add(const TrayIconData& d) override;
    bool modify(const TrayIconData& d) override;
    bool remove(const TrayIconData& d) override;
    std::string lastError() const override { return trayError_; }

    // The GTK window of a host window (null when it has none).
    GtkWidget* widgetOf(const HostWindow& w) const;
    // The edit that takes typed text in w (null when none).
    Control* focusOf(const HostWindow& w) const;

    struct Native;

private:
    friend struct GtkHostAccess;
    MessageSystem& messages_;
    std::map<const HostWindow*, std::unique_ptr<Native>> windows_;
    unsigned pumpSource_ = 0;
    void* tray_ = nullptr;
    std::string trayError_;
};

}  // namespace qor::ui
