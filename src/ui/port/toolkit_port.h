#pragma once
// WindowPort over the toolkit's message system: what the application core
// posts, sends or runs reaches the windows of one Application on its UI
// thread. The port guards the message system's lifetime: once `close` has
// run (before the message system goes away) every call fails at once, and
// close waits until no call is inside the message system any more.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "app/port/window_port.h"
#include "ui/toolkit/application.h"

namespace qor::ui {

inline app::WindowHandle toWindowHandle(Hwnd h) {
    return reinterpret_cast<app::WindowHandle>(static_cast<uintptr_t>(static_cast<uint64_t>(h)));
}
inline Hwnd toHwnd(app::WindowHandle w) {
    return static_cast<Hwnd>(reinterpret_cast<uintptr_t>(w));
}

class ToolkitWindowPort final : public app::WindowPort,
                                public std::enable_shared_from_this<ToolkitWindowPort> {
public:
    // Made on the application's UI thread.
    explicit ToolkitWindowPort(Application& app);
    ~ToolkitWindowPort() override;

    bool postMessage(app::WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) override;
    intptr_t sendMessage(app::WindowHandle window, unsigned message, uintptr_t wParam,
                         intptr_t lParam) override;
    bool runOnWindowThread(app::WindowHandle window, const std::function<void()>& fn) override;
    // From another thread the box runs on the UI thread; -1 when it cannot.
    int messageBox(app::WindowHandle owner, const std::wstring& text, const std::wstring& caption,
                   unsigned flags) override;

    // UI thread, not from a function the port runs. Later calls fail at
    // once; calls in flight are finished (sent messages and queued functions
    // are handled or refused) before it returns. Safe to call twice.
    void close();
    bool closed() const;
    // Calls inside the message system right now (tests).
    int inFlight() const;

private:
    struct Pending;
    // Enters the guard; false when closed.
    bool enter();
    void leave();
    bool runGuarded(Hwnd window, const std::function<void()>& fn, bool needWindow);

    Application* app_;
    MessageSystem* messages_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    int inFlight_ = 0;
    // Functions queued for the UI thread whose callers still wait.
    std::deque<std::shared_ptr<Pending>> pending_;
};

// Installs a port over app as the process's window port and removes it
// again (closing it) when destroyed; on the UI thread, before the message
// system and the application go.
class ScopedWindowPort {
public:
    explicit ScopedWindowPort(Application& app);
    ~ScopedWindowPort();
    ScopedWindowPort(const ScopedWindowPort&) = delete;
    ScopedWindowPort& operator=(const ScopedWindowPort&) = delete;
    // Closes and uninstalls now (idempotent).
    void remove();
    const std::shared_ptr<ToolkitWindowPort>& port() const { return port_; }

private:
    std::shared_ptr<ToolkitWindowPort> port_;
    bool installed_ = false;
};

}  // namespace qor::ui
