#include "ui/port/toolkit_port.h"

#include <chrono>
#include <cstdio>

#include "ui/toolkit/control.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

namespace {

// wchar_t holds one code point here (UTF-32); the toolkit takes UTF-8.
std::string toUtf8(const std::wstring& w) {
    std::string out;
    for (wchar_t wc : w) {
        auto c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        appendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// How long close() waits for callers before it says so in the log; it goes
// on waiting, since letting the message system go under a caller would be
// worse than a slow exit.
constexpr auto kCloseReport = std::chrono::seconds(5);

}  // namespace

struct ToolkitWindowPort::Pending {
    enum class State { kWaiting, kRunning, kRan, kRefused };
    Hwnd window = kNullHwnd;
    bool needWindow = true;
    std::function<void()> fn;
    State state = State::kWaiting;
};

ToolkitWindowPort::ToolkitWindowPort(Application& app) : app_(&app), messages_(&app.messages()) {}

ToolkitWindowPort::~ToolkitWindowPort() = default;

bool ToolkitWindowPort::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inFlight_;
    return true;
}

void ToolkitWindowPort::leave() {
    std::lock_guard lock(mutex_);
    --inFlight_;
    idle_.notify_all();
}

bool ToolkitWindowPort::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

int ToolkitWindowPort::inFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

bool ToolkitWindowPort::postMessage(app::WindowHandle window, unsigned message, uintptr_t wParam,
                                    intptr_t lParam) {
    if (!enter()) return false;
    const bool ok = messages_->postMessage(toHwnd(window), message, wParam, lParam);
    leave();
    return ok;
}

intptr_t ToolkitWindowPort::sendMessage(app::WindowHandle window, unsigned message, uintptr_t wParam,
                                        intptr_t lParam) {
    if (!enter()) return 0;
    // Blocks until the UI thread handled it, the window died or the loop
    // ended; close() keeps the message system alive (and pumping) until then.
    const intptr_t r = messages_->sendMessage(toHwnd(window), message, wParam, lParam);
    leave();
    return r;
}

bool ToolkitWindowPort::runGuarded(Hwnd window, const std::function<void()>& fn, bool needWindow) {
    // Inside the guard before the message system is touched at all: once
    // closed, it may be gone.
    if (!enter()) return false;
    if (messages_->onUiThread()) {
        struct Leave {
            ToolkitWindowPort* port;
            ~Leave() { port->leave(); }
        } leaveOnReturn{this};
        const bool run = !needWindow || messages_->isWindow(window);
        if (run) fn();
        return run;
    }
    auto p = std::make_shared<Pending>();
    p->window = window;
    p->needWindow = needWindow;
    p->fn = fn;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(p);
    }
    std::weak_ptr<ToolkitWindowPort> weak = weak_from_this();
    messages_->postTask([weak, p] {
        auto self = weak.lock();
        if (!self) return;  // close() refused every waiter before the port went
        {
            std::lock_guard lock(self->mutex_);
            if (p->state != Pending::State::kWaiting) return;
            if (self->closed_) {
                p->state = Pending::State::kRefused;
                self->idle_.notify_all();
                return;
            }
            p->state = Pending::State::kRunning;
        }
        const bool alive = !p->needWindow || self->messages_->isWindow(p->window);
        auto finish = [&](Pending::State s) {
            std::lock_guard lock(self->mutex_);
            p->state = s;
            self->idle_.notify_all();
        };
        if (!alive) return finish(Pending::State::kRefused);
        try {
            p->fn();
        } catch (...) {
            // The caller learns that it did not run to the end; the UI
            // thread's own handling of the exception goes on.
            finish(Pending::State::kRefused);
            throw;
        }
        finish(Pending::State::kRan);
    });
    bool ran = false;
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock,
                   [&] { return p->state == Pending::State::kRan || p->state == Pending::State::kRefused; });
        ran = p->state == Pending::State::kRan;
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (*it == p) {
                pending_.erase(it);
                break;
            }
        --inFlight_;
        idle_.notify_all();
    }
    return ran;
}

bool ToolkitWindowPort::runOnWindowThread(app::WindowHandle window, const std::function<void()>& fn) {
    if (!fn) return false;
    return runGuarded(toHwnd(window), fn, true);
}

int ToolkitWindowPort::messageBox(app::WindowHandle owner, const std::wstring& text,
                                  const std::wstring& caption, unsigned flags) {
    int result = -1;
    const bool ran = runGuarded(
        kNullHwnd,
        [&] {
            const Hwnd o = app_->messages().isWindow(toHwnd(owner)) ? toHwnd(owner) : kNullHwnd;
            result = ui::messageBox(*app_, o, toUtf8(text), toUtf8(caption), flags);
        },
        false);
    if (!ran) std::fprintf(stderr, "[%ls] %ls\n", caption.c_str(), text.c_str());
    return result;
}

void ToolkitWindowPort::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Waiters on queued functions are refused now; the functions, when the
    // queue reaches them, see the state and do nothing.
    for (auto& p : pending_)
        if (p->state == Pending::State::kWaiting) p->state = Pending::State::kRefused;
    idle_.notify_all();
    auto since = std::chrono::steady_clock::now();
    bool reported = false;
    while (inFlight_ > 0) {
        lock.unlock();
        // A sender blocked on this thread is served here (or was released
        // when the main loop ended).
        const bool worked = messages_->onUiThread() && messages_->pumpOne();
        lock.lock();
        if (!worked) idle_.wait_for(lock, std::chrono::milliseconds(5));
        if (!reported && std::chrono::steady_clock::now() - since > kCloseReport) {
            reported = true;
            std::fprintf(stderr, "window port: %d caller(s) still inside at close\n", inFlight_);
        }
    }
}

ScopedWindowPort::ScopedWindowPort(Application& app) : port_(std::make_shared<ToolkitWindowPort>(app)) {
    qor::app::setWindowPort(port_);
    installed_ = true;
}

ScopedWindowPort::~ScopedWindowPort() {
    remove();
}

void ScopedWindowPort::remove() {
    if (!installed_) return;
    installed_ = false;
    if (app::windowPort() == port_) app::setWindowPort(nullptr);
    port_->close();
}

}  // namespace qor::ui
