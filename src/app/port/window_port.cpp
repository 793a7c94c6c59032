/*
 * Keeps one process-wide port behind a mutex and passes the core's window calls to it. Each free
 * function takes its own shared_ptr copy and calls the port after the lock is released, so a port
 * may call back into these functions, and a replaced port lives until calls in progress return.
 */
#include "app/port/window_port.h"

#include <cstdio>
#include <mutex>

namespace qor::app {

namespace {

// Used before the toolkit installs its port: there is no window to reach,
// and a message box can only be written out.
class NoWindowPort final : public WindowPort {
public:
    bool postMessage(WindowHandle, unsigned, uintptr_t, intptr_t) override { return false; }
    intptr_t sendMessage(WindowHandle, unsigned, uintptr_t, intptr_t) override { return 0; }
    bool runOnWindowThread(WindowHandle, const std::function<void()>&) override { return false; }
    int messageBox(WindowHandle, const std::wstring& text, const std::wstring& caption, unsigned) override {
        std::fprintf(stderr, "[%ls] %ls\n", caption.c_str(), text.c_str());
        return kIdOk;
    }
};

struct Holder {
    std::mutex mutex;
    std::shared_ptr<WindowPort> port;
};

Holder& holder() {
    static Holder h;
    return h;
}

}  // namespace

std::shared_ptr<WindowPort> windowPort() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    // Fills the slot on first use and again after setWindowPort(nullptr), so callers can
    // dereference the result unchecked.
    if (!h.port) h.port = std::make_shared<NoWindowPort>();
    return h.port;
}

void setWindowPort(std::shared_ptr<WindowPort> port) {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    // The old port's reference is dropped with the mutex held, so a port's destructor must not
    // call windowPort() or setWindowPort().
    h.port = std::move(port);
}

bool postWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (!window) return false;
    return windowPort()->postMessage(window, message, wParam, lParam);
}

intptr_t sendWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (!window) return 0;
    return windowPort()->sendMessage(window, message, wParam, lParam);
}

bool runOnWindowThread(WindowHandle window, const std::function<void()>& fn) {
    // An empty fn is refused like a null window, since calling an empty std::function throws.
    if (!window || !fn) return false;
    return windowPort()->runOnWindowThread(window, fn);
}

int showMessageBox(WindowHandle owner, const std::wstring& text, const std::wstring& caption,
                   unsigned flags) {
    return windowPort()->messageBox(owner, text, caption, flags);
}

}  // namespace qor::app
