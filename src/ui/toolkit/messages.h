#pragma once
// Window handles, message numbers and the message system: the queue, the
// sent-message hand-over between threads, timers and the (nested) loops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/base/clock.h"

namespace qor::ui {

using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// An opaque window handle: slot index and a generation, so a handle of a
// destroyed window never reaches a later window in the same slot.
enum class Hwnd : uint64_t {};
inline constexpr Hwnd kNullHwnd{0};

// Message numbers the application and the toolkit share.
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_LBUTTONDOWN = 513;
inline constexpr UINT WM_RBUTTONDOWN = 516;
inline constexpr UINT WM_MBUTTONDOWN = 519;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_RESTORE = 0xF120;
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;

// Implemented by every window that has a handle.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual LRESULT dispatchMessage(UINT msg, WPARAM wp, LPARAM lp) = 0;
};

// One per UI thread. The thread that constructs it is the UI thread.
// postMessage, sendMessage and wake may be called from any thread; the rest
// only on the UI thread.
class MessageSystem {
public:
    explicit MessageSystem(const IClock& clock = systemClock());
    ~MessageSystem();  // releases every blocked sender with 0
    MessageSystem(const MessageSystem&) = delete;
    MessageSystem& operator=(const MessageSystem&) = delete;

    Hwnd registerWindow(MessageHandler* handler);
    // Timers and queued messages of the window go with it; senders waiting
    // on it are released with 0.
    void unregisterWindow(Hwnd hwnd);
    bool isWindow(Hwnd hwnd) const;
    MessageHandler* handlerOf(Hwnd hwnd) const;

    // FIFO; false for a handle that is not (or no longer) a window.
    bool postMessage(Hwnd hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
    // On the UI thread a direct call. From another thread the message waits
    // in the sent queue, which every pump empties before posted messages, and
    // the caller blocks until it has been handled. 0 at once for a dead
    // handle or once the main loop has ended.
    LRESULT sendMessage(Hwnd hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
    // Runs a function on the UI thread in posted order (test tooling, hosts).
    void postTask(std::function<void()> task);

    // Same (window, id) replaces the timer. Ticks are generated only when no
    // sent or posted message waits and at most one per period (coalesced).
    bool setTimer(Hwnd hwnd, uintptr_t id, uint32_t periodMs);
    bool killTimer(Hwnd hwnd, uintptr_t id);

    void postQuitMessage(int exitCode);
    bool quitPending() const;
    int quitCode() const;

    // Main loop: until quit. Afterwards waiting senders are released and
    // later sends return 0 until the next run.
    int run();
    // Nested loop until done() holds (true) or quit is seen (false; the quit
    // stays pending for the outer loop).
    bool runModal(const std::function<bool()>& done);

    // Dispatches one unit of work without waiting; false when there was none.
    bool pumpOne();
    // Dispatches until nothing is left (idle steps included); returns the
    // count. At most maxUnits, so a self-reposting handler cannot hang it.
    size_t pumpUntilIdle(size_t maxUnits = 100000);
    // Blocks the UI thread until a message, task or idle step arrives from
    // any thread, or limit passes (timers are not waited for); true when
    // work is waiting.
    bool waitForPostsFor(std::chrono::milliseconds limit);

    // Steps run one at a time whenever a loop on the UI thread runs out of
    // work, before it would wait (test scripts use this to act inside modal
    // loops).
    void addIdleStep(std::function<void()> step);
    size_t idleSteps() const;

    void wake();
    // A host that runs its own event loop (GLib's) takes over waiting:
    // wakeHook is called from any thread, with the queue's lock held, each
    // time work arrives (so it must only signal, never call back in);
    // waitHook is called on the UI thread in place of blocking, with the
    // milliseconds until the next timer is due (-1: no timer). Empty
    // functions restore the built-in wait.
    void setLoopHooks(std::function<void()> wakeHook, std::function<void(int timeoutMs)> waitHook);
    // For such a loop: 0 when a sent or posted message or an idle step waits
    // or a timer is due, else the milliseconds until the next timer, -1 when
    // there is nothing to wait for. A pending quit is the core loops'
    // business and counts as nothing here.
    int msUntilWork() const;
    bool onUiThread() const { return std::this_thread::get_id() == uiThread_; }
    const IClock& clock() const { return clock_; }
    size_t postedCount() const;
    size_t pendingSends() const;
    size_t timerCount() const;

private:
    struct Slot {
        uint32_t generation = 1;
        MessageHandler* handler = nullptr;
    };
    struct Posted {
        Hwnd hwnd;
        UINT msg;
        WPARAM wp;
        LPARAM lp;
        std::function<void()> task;
    };
    struct Sent {
        Hwnd hwnd;
        UINT msg;
        WPARAM wp;
        LPARAM lp;
        LRESULT result = 0;
        bool done = false;
    };
    struct TimerKey {
        Hwnd hwnd;
        uintptr_t id;
        bool operator<(const TimerKey& o) const {
            return hwnd != o.hwnd ? static_cast<uint64_t>(hwnd) < static_cast<uint64_t>(o.hwnd) : id < o.id;
        }
    };
    struct Timer {
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
    };
    enum class Step { kWork, kQuit, kIdle };

    MessageHandler* lookupLocked(Hwnd hwnd) const;
    Step dispatchOne();
    bool runIdleStep();
    void waitForWork();
    void releaseSendersLocked(Hwnd onlyFor, bool all);
    void notifyLocked();
    int msUntilTimerLocked() const;

    const IClock& clock_;
    std::thread::id uiThread_;
    mutable std::mutex mu_;
    std::condition_variable wakeCv_;
    std::condition_variable sentCv_;
    std::vector<Slot> slots_;
    std::deque<uint32_t> freeSlots_;
    std::deque<Posted> posted_;
    std::deque<std::shared_ptr<Sent>> sent_;
    std::map<TimerKey, Timer> timers_;
    std::deque<std::function<void()>> idle_;
    bool quit_ = false;
    int quitCode_ = 0;
    bool closed_ = false;
    int waitingSenders_ = 0;
    std::function<void()> wakeHook_;
    std::function<void(int)> waitHook_;
};

}  // namespace qor::ui
