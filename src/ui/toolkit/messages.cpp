/*
 * Carries messages, tasks, timer ticks and quit requests to windows on one UI thread. Other
 * threads add work under a single mutex, and dispatchOne() takes one unit at a time in a fixed
 * order: sent messages, posted ones, quit, then the most overdue timer. The blocking loops call it
 * repeatedly, run an idle step when it finds nothing, and wait only when there is no such step
 * either. A blocked sender sleeps until its message is handled, its window is unregistered, the
 * main loop ends or the system is destroyed. Handlers run with the mutex released, so they may
 * call back in or start a nested loop.
 */
#include "ui/toolkit/messages.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace qor::ui {

namespace {
// Shortest timer period; a zero period would keep every pump busy.
constexpr std::chrono::milliseconds kMinTimerPeriod{10};
// Slots are reused only once this many are free, so a handle value comes back
// (with a new generation) only long after its window died.
constexpr size_t kFreeSlotReserve = 64;

// Returns the low half of the handle, which is the slot index plus one; callers subtract 1 before
// using it on slots_, and 0 means the null handle.
uint32_t slotIndex(Hwnd h) {
    return static_cast<uint32_t>(static_cast<uint64_t>(h) & 0xffffffffu);
}
uint32_t slotGeneration(Hwnd h) {
    return static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32);
}
}  // namespace

MessageSystem::MessageSystem(const IClock& clock) : clock_(clock), uiThread_(std::this_thread::get_id()) {}

MessageSystem::~MessageSystem() {
    std::unique_lock lock(mu_);
    closed_ = true;
    releaseSendersLocked(kNullHwnd, true);
    // Released senders still need this mutex to return; wait until they have.
    sentCv_.wait(lock, [&] { return waitingSenders_ == 0; });
}

Hwnd MessageSystem::registerWindow(MessageHandler* handler) {
    std::lock_guard lock(mu_);
    uint32_t index;
    // The slot freed longest ago is taken first. With 64 free slots a new one is still appended;
    // the 65th free slot makes reuse start.
    if (freeSlots_.size() > kFreeSlotReserve) {
        index = freeSlots_.front();
        freeSlots_.pop_front();
    } else {
        index = static_cast<uint32_t>(slots_.size());
        slots_.push_back(Slot{});
    }
    slots_[index].handler = handler;
    // Index + 1 so that no window has the null handle.
    return Hwnd{(static_cast<uint64_t>(slots_[index].generation) << 32) | (index + 1)};
}

// The caller holds mu_. A stale handle fails on the generation: the first window in slot 0 has
// handle 0x100000001, and once it is unregistered the slot holds generation 2, so the old value no
// longer matches.
MessageHandler* MessageSystem::lookupLocked(Hwnd hwnd) const {
    uint32_t idx = slotIndex(hwnd);
    if (idx == 0 || idx > slots_.size()) return nullptr;
    const Slot& s = slots_[idx - 1];
    if (s.generation != slotGeneration(hwnd)) return nullptr;
    return s.handler;
}

void MessageSystem::unregisterWindow(Hwnd hwnd) {
    std::lock_guard lock(mu_);
    if (!lookupLocked(hwnd)) return;
    Slot& s = slots_[slotIndex(hwnd) - 1];
    s.handler = nullptr;
    ++s.generation;
    // Skips 0 on wrap-around, so a live slot keeps a nonzero generation.
    if (s.generation == 0) s.generation = 1;
    freeSlots_.push_back(slotIndex(hwnd) - 1);
    for (auto it = timers_.begin(); it != timers_.end();) {
        it = it->first.hwnd == hwnd ? timers_.erase(it) : std::next(it);
    }
    // Tasks belong to no window and stay queued.
    std::erase_if(posted_, [&](const Posted& p) { return !p.task && p.hwnd == hwnd; });
    releaseSendersLocked(hwnd, false);
}

// The caller holds mu_. Only messages still in sent_ are released here; one that dispatchOne() has
// already taken out is completed there when its handler returns. Erasing an entry is harmless to
// its sender, which holds its own shared pointer and reads the result from that.
void MessageSystem::releaseSendersLocked(Hwnd onlyFor, bool all) {
    bool any = false;
    for (auto it = sent_.begin(); it != sent_.end();) {
        if (all || (*it)->hwnd == onlyFor) {
            (*it)->result = 0;
            (*it)->done = true;
            it = sent_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    if (any) sentCv_.notify_all();
}

bool MessageSystem::isWindow(Hwnd hwnd) const {
    std::lock_guard lock(mu_);
    return lookupLocked(hwnd) != nullptr;
}

MessageHandler* MessageSystem::handlerOf(Hwnd hwnd) const {
    std::lock_guard lock(mu_);
    return lookupLocked(hwnd);
}

bool MessageSystem::postMessage(Hwnd hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    {
        std::lock_guard lock(mu_);
        if (!lookupLocked(hwnd)) return false;
        posted_.push_back(Posted{hwnd, msg, wp, lp, {}});
        notifyLocked();
    }
    wakeCv_.notify_all();
    return true;
}

void MessageSystem::postTask(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        posted_.push_back(Posted{kNullHwnd, 0, 0, 0, std::move(task)});
        notifyLocked();
    }
    wakeCv_.notify_all();
}

LRESULT MessageSystem::sendMessage(Hwnd hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Queuing here would block the very thread that has to empty the queue. handlerOf() has
    // released the mutex by the time the handler runs.
    if (onUiThread()) {
        MessageHandler* h = handlerOf(hwnd);
        return h ? h->dispatchMessage(msg, wp, lp) : 0;
    }
    auto item = std::make_shared<Sent>(Sent{hwnd, msg, wp, lp});
    std::unique_lock lock(mu_);
    // Checked under the same lock that run() and the destructor hold when they set closed_ and
    // release senders, so a message cannot slip into the queue after that sweep and wait forever.
    if (closed_ || !lookupLocked(hwnd)) return 0;
    sent_.push_back(item);
    notifyLocked();
    wakeCv_.notify_all();
    ++waitingSenders_;
    sentCv_.wait(lock, [&] { return item->done; });
    // Notified while the lock is held, so a destructor waiting for this
    // sender cannot free the condition variable under it.
    if (--waitingSenders_ == 0 && closed_) sentCv_.notify_all();
    return item->result;
}

bool MessageSystem::setTimer(Hwnd hwnd, uintptr_t id, uint32_t periodMs) {
    {
        std::lock_guard lock(mu_);
        if (!lookupLocked(hwnd)) return false;
        // The first tick comes one full period from now. A period of 3 ms is raised to 10 ms, and
        // one of 50 ms is kept.
        auto period = std::max(std::chrono::milliseconds(periodMs), kMinTimerPeriod);
        timers_[TimerKey{hwnd, id}] = Timer{period, clock_.steadyNow() + period};
        notifyLocked();
    }
    wakeCv_.notify_all();
    return true;
}

bool MessageSystem::killTimer(Hwnd hwnd, uintptr_t id) {
    std::lock_guard lock(mu_);
    return timers_.erase(TimerKey{hwnd, id}) > 0;
}

void MessageSystem::postQuitMessage(int exitCode) {
    {
        std::lock_guard lock(mu_);
        // Quit is a flag, not a queue entry, so messages posted after this call are still
        // dispatched before the loop ends. A second call just replaces the exit code.
        quit_ = true;
        quitCode_ = exitCode;
        notifyLocked();
    }
    wakeCv_.notify_all();
}

bool MessageSystem::quitPending() const {
    std::lock_guard lock(mu_);
    return quit_;
}

int MessageSystem::quitCode() const {
    std::lock_guard lock(mu_);
    return quitCode_;
}

void MessageSystem::wake() {
    {
        std::lock_guard lock(mu_);
        notifyLocked();
    }
    wakeCv_.notify_all();
}

void MessageSystem::notifyLocked() {
    if (wakeHook_) wakeHook_();
}

void MessageSystem::setLoopHooks(std::function<void()> wakeHook, std::function<void(int)> waitHook) {
    std::lock_guard lock(mu_);
    wakeHook_ = std::move(wakeHook);
    waitHook_ = std::move(waitHook);
}

// The caller holds mu_. Gives -1 without timers, 0 when one is due or overdue, otherwise whole
// milliseconds: 2.3 ms left becomes 3.
int MessageSystem::msUntilTimerLocked() const {
    if (timers_.empty()) return -1;
    auto due = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                   return a.second.due < b.second.due;
               })->second.due;
    auto left = due - clock_.steadyNow();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up: waking a little late is harmless, early only spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

int MessageSystem::msUntilWork() const {
    std::lock_guard lock(mu_);
    if (!sent_.empty() || !posted_.empty() || !idle_.empty()) return 0;
    return msUntilTimerLocked();
}

size_t MessageSystem::postedCount() const {
    std::lock_guard lock(mu_);
    return posted_.size();
}

size_t MessageSystem::pendingSends() const {
    std::lock_guard lock(mu_);
    return sent_.size();
}

size_t MessageSystem::timerCount() const {
    std::lock_guard lock(mu_);
    return timers_.size();
}

void MessageSystem::addIdleStep(std::function<void()> step) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(step));
}

size_t MessageSystem::idleSteps() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

// Each branch moves its unit out of the queue, or re-arms its timer, before unlocking. A nested
// loop started by the handler therefore goes on with the next unit instead of running the same one
// again.
MessageSystem::Step MessageSystem::dispatchOne() {
    std::unique_lock lock(mu_);
    // 1. Messages sent from other threads, before anything posted.
    if (!sent_.empty()) {
        std::shared_ptr<Sent> item = sent_.front();
        sent_.pop_front();
        MessageHandler* h = lookupLocked(item->hwnd);
        lock.unlock();
        LRESULT r = h ? h->dispatchMessage(item->msg, item->wp, item->lp) : 0;
        lock.lock();
        // The result and the done flag are written under the lock, because the sender tests done
        // under it and returns the result right after waking.
        item->result = r;
        item->done = true;
        sentCv_.notify_all();
        return Step::kWork;
    }
    // 2. Posted messages in order.
    if (!posted_.empty()) {
        Posted p = std::move(posted_.front());
        posted_.pop_front();
        if (p.task) {
            lock.unlock();
            p.task();
            return Step::kWork;
        }
        MessageHandler* h = lookupLocked(p.hwnd);
        lock.unlock();
        if (h) h->dispatchMessage(p.msg, p.wp, p.lp);
        return Step::kWork;
    }
    // 3. Quit, once nothing sent or posted waits.
    if (quit_) return Step::kQuit;
    // 4. The most overdue timer; re-armed one period from now, so ticks
    // missed while busy fold into one.
    auto now = clock_.steadyNow();
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= now && (best == timers_.end() || it->second.due < best->second.due)) best = it;
    }
    if (best != timers_.end()) {
        // Re-armed before the handler runs, so the handler can still kill or replace its own
        // timer. With a period of 100 ms, a tick due at 1000 but reached at 1350 fires once and is
        // next due at 1450.
        best->second.due = now + best->second.period;
        Hwnd hwnd = best->first.hwnd;
        uintptr_t id = best->first.id;
        MessageHandler* h = lookupLocked(hwnd);
        lock.unlock();
        if (h) h->dispatchMessage(WM_TIMER, id, 0);
        return Step::kWork;
    }
    return Step::kIdle;
}

// The step is taken out first and run without the lock, so it may add further steps or enter a
// modal loop that runs the ones behind it.
bool MessageSystem::runIdleStep() {
    std::function<void()> step;
    {
        std::lock_guard lock(mu_);
        if (idle_.empty()) return false;
        step = std::move(idle_.front());
        idle_.pop_front();
    }
    step();
    return true;
}

// May return without any work being ready, for instance when a timer falls due or the host's hook
// returns, so callers go round their loop again.
void MessageSystem::waitForWork() {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !sent_.empty() || !posted_.empty() || quit_ || !idle_.empty(); };
    // Tested under the lock, which catches work that arrived after dispatchOne() found nothing.
    if (ready()) return;
    if (waitHook_) {
        int ms = msUntilTimerLocked();
        if (ms == 0) return;
        // Copied: the host may change its hooks while its loop runs.
        auto hook = waitHook_;
        lock.unlock();
        hook(ms);
        return;
    }
    if (timers_.empty()) {
        wakeCv_.wait(lock, ready);
        return;
    }
    auto due = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                   return a.second.due < b.second.due;
               })->second.due;
    auto left = due - clock_.steadyNow();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // Ends early when work arrives; otherwise it runs out about when the nearest timer is due, and
    // the next dispatchOne() picks that up.
    wakeCv_.wait_for(lock, left, ready);
}

bool MessageSystem::pumpOne() {
    Step s = dispatchOne();
    if (s == Step::kWork) return true;
    // Reached on a pending quit as well as on idle, so idle steps still run then and the quit
    // itself does not count as work.
    return runIdleStep();
}

size_t MessageSystem::pumpUntilIdle(size_t maxUnits) {
    size_t n = 0;
    while (n < maxUnits && pumpOne())
        ++n;
    return n;
}

bool MessageSystem::waitForPostsFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // A pending quit does not end this wait.
    return wakeCv_.wait_for(lock, limit,
                            [&] { return !sent_.empty() || !posted_.empty() || !idle_.empty(); });
}

// The condition is tested before each unit, so a loop whose condition already holds dispatches
// nothing, and work left over stays queued for the outer loop.
bool MessageSystem::runModal(const std::function<bool()>& done) {
    while (!done()) {
        Step s = dispatchOne();
        if (s == Step::kQuit) return false;
        if (s == Step::kIdle && !runIdleStep()) waitForWork();
    }
    return true;
}

int MessageSystem::run() {
    {
        std::lock_guard lock(mu_);
        closed_ = false;
    }
    for (;;) {
        Step s = dispatchOne();
        if (s == Step::kQuit) break;
        if (s == Step::kIdle && !runIdleStep()) waitForWork();
    }
    std::lock_guard lock(mu_);
    // The flag is cleared so that run() can be called again. Closing and releasing happen under
    // the same lock, and the exit code remains readable through quitCode().
    quit_ = false;
    closed_ = true;
    releaseSendersLocked(kNullHwnd, true);
    return quitCode_;
}

}  // namespace qor::ui
