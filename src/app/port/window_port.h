#pragma once
// What the application core needs of the windows: post a message, send one
// and wait for it to be handled, run code on a window's thread, and a modal
// message box. The window layer implements WindowPort; the core only ever
// calls the free functions below, which drop anything aimed at a null handle.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qor::app {

// Opaque handle of a top-level window; nullptr is "no window".
using WindowHandle = void*;

constexpr unsigned kWmUser = 0x0400;
// The main window's messages that the core sends or posts.
constexpr unsigned kWmRegionsUpdated = kWmUser + 3;   // wParam 0, lParam 0
constexpr unsigned kWmConnectionState = kWmUser + 4;  // wParam 1 connected, 2 failed (lParam: code)
// wParam of kWmConnectionState: the tunnel ended on its own and the connect
// has been taken down; lParam says why (TunnelEnd).
constexpr uintptr_t kConnectionEnded = 3;
// wParam of kWmConnectionState: the access login was lost; the client logs
// in again by itself (lParam 0).
constexpr uintptr_t kConnectionLost = 4;
// wParam of kWmConnectionState: a server answered the login with a call
// failure, refusing it; the client goes on trying (lParam 0).
constexpr uintptr_t kConnectionRefused = 5;
// wParam of kWmConnectionState: another program's route or rule sends
// traffic past the tunnel, which the leak guard drops: held (lParam 1), or
// the tunnel's routes win again (lParam 0).
constexpr uintptr_t kConnectionHeld = 6;
// A save the user's own action asked for could not be written (wParam 0,
// lParam 0): the window tells the user.
constexpr unsigned kWmSettingsNotSaved = kWmUser + 19;

// Message-box buttons and results the core uses.
constexpr unsigned kMbOk = 0x0;
constexpr int kIdOk = 1;

class WindowPort {
public:
    virtual ~WindowPort() = default;
    // Queues the message for the window's thread and returns at once; false
    // when the window does not exist (any more).
    virtual bool postMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) = 0;
    // Delivers the message on the window's thread and waits until it has
    // been handled; 0 when the window does not exist.
    virtual intptr_t sendMessage(WindowHandle window, unsigned message, uintptr_t wParam,
                                 intptr_t lParam) = 0;
    // Runs fn on the window's thread and waits for it; false (fn not run)
    // when the window does not exist.
    virtual bool runOnWindowThread(WindowHandle window, const std::function<void()>& fn) = 0;
    // A modal box; owner may be null. Returns the button pressed.
    virtual int messageBox(WindowHandle owner, const std::wstring& text, const std::wstring& caption,
                           unsigned flags) = 0;
};

// The installed port (a stand-in that drops messages when none is installed).
std::shared_ptr<WindowPort> windowPort();
// Installs a port; nullptr restores the stand-in.
void setWindowPort(std::shared_ptr<WindowPort> port);

// The calls the core makes. A null window drops the message (post: false,
// send: 0, run: false, fn not run).
bool postWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam);
intptr_t sendWindowMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam);
bool runOnWindowThread(WindowHandle window, const std::function<void()>& fn);
int showMessageBox(WindowHandle owner, const std::wstring& text, const std::wstring& caption, unsigned flags);

}  // namespace qor::app
