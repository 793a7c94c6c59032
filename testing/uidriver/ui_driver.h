#pragma once
// Drives the window toolkit headless: finds controls by name across the open
// windows, clicks and types like a user, reads what is shown, moves the
// manual clock and pumps the message system until idle.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakes/call_log.h"
#include "testing/fakes/manual_clock.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/menu.h"

namespace qor::testing {

// A menu back end that answers with the ids queued by the test (0 when
// none) and remembers what it was asked to show.
class ScriptedMenuBackend final : public ui::MenuBackend {
public:
    int track(const ui::MenuModel& menu, ui::Hwnd owner, ui::Point at) override;
    void choose(int id) { answers_.push_back(id); }
    int tracked() const { return tracked_; }
    const ui::MenuModel& lastMenu() const { return last_; }

private:
    std::deque<int> answers_;
    int tracked_ = 0;
    ui::MenuModel last_;
};

// A tray that accepts every icon and keeps the current ones.
class RecordingTrayBackend final : public ui::TrayBackend {
public:
    bool add(const ui::TrayIconData& d) override;
    bool modify(const ui::TrayIconData& d) override;
    bool remove(const ui::TrayIconData& d) override;
    const std::vector<ui::TrayIconData>& icons() const { return icons_; }
    CallLog<std::string> calls;

private:
    std::vector<ui::TrayIconData> icons_;
};

// The clipboard and the primary selection held in memory.
class FakeClipboard final : public ui::ClipboardBackend {
public:
    std::optional<std::string> text(ui::ClipboardKind k) override;
    void setText(ui::ClipboardKind k, const std::string& utf8) override;

private:
    std::optional<std::string> clipboard_, primary_;
};

class UiDriver {
public:
    UiDriver(ui::Application& app, ManualClock& clock) : app_(app), clock_(clock) {}

    // The control of that name in the newest window that has one.
    ui::Control* find(const std::string& name) const;
    template <class T>
    T* findAs(const std::string& name) const {
        return dynamic_cast<T*>(find(name));
    }
    // As a user would: false when the control is missing, hidden, disabled
    // or its window takes no input (a modal dialog runs over it) and does
    // not act on the click (HostWindow::clickRefused).
    bool click(const std::string& name);
    // By control id (a named id of the layouts), newest window first.
    bool click(int id);
    ui::Control* findById(int id) const;
    bool clickControl(ui::Control* c);
    // Each character typed, followed by its key-up.
    bool type(const std::string& name, const std::string& utf8);
    bool backspace(const std::string& name, int count = 1);
    // A key that is no character (ui::VK_*, or 'A'..'Z' with MOD_CONTROL),
    // followed by its key-up; Enter or Escape the control does not take goes
    // on to its window (the default button, a dialog's close).
    bool key(const std::string& name, uint32_t vk, unsigned mods = 0);
    // Enter or Escape with no control focused, to the window in front (the
    // newest shown one that takes input: a modal dialog over its owner).
    bool pressKey(uint32_t vk);
    bool middleClick(const std::string& name);
    // The right button on the control (an edit's menu through the menu
    // back end).
    bool rightClick(const std::string& name);
    // Typed with no click first: each character into the control that has
    // the keyboard in the window in front (see pressKey), followed by its
    // key-up; false when no control there has it or one was refused.
    bool typeKeys(const std::string& utf8);
    // The name of the control that has the keyboard in the window in front
    // ("" when none).
    std::string focused() const;
    bool clickItem(const std::string& viewName, int index);
    // A click in the middle of a page header of the tab control, taken by
    // whatever the window has at that point (as the pointer would be).
    bool clickTabHeader(const std::string& tabName, int index);

    std::string text(const std::string& name) const;
    bool visible(const std::string& name) const;
    std::string selectedPage(const std::string& tabName) const;
    std::vector<ui::HostWindow*> openDialogs() const;
    std::vector<std::string> openLayouts() const;

    // Moves the clock and dispatches what became due.
    size_t advance(std::chrono::milliseconds d);
    size_t pump() { return app_.messages().pumpUntilIdle(); }
    // Pumps until done() holds, waiting for what worker threads post (real
    // time, not the manual clock); false when limit (scaled,
    // testing/support/timing.h) passed first.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs step at the next moment a loop runs out of work (also inside a
    // modal loop that the test thread is blocked in).
    void whenIdle(std::function<void()> step) { app_.messages().addIdleStep(std::move(step)); }
    // One timeline frame in every window.
    void frames(int n);

private:
    bool inputAllowed(ui::Control* c) const;
    ui::HostWindow* front() const;
    ui::Application& app_;
    ManualClock& clock_;
};

}  // namespace qor::testing
