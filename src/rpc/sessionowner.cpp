/*
 * Carries the shared work of an owner of UDP sessions: it books calls, runs worker threads and
 * opens or drops sessions. A call waits in the deferred map until a flush hands it to the owner's
 * send function, or in the pending map until its reply takes it out; outcomes are queued on the
 * owner's mutex and run after it is released. Workers are started through spawn, sleep on one
 * condition variable guarded by threadsMutex_, and end when stopThreads clears running_, wakes
 * them, closes the event queue and joins them.
 */
#include "rpc/sessionowner.h"

#include <pthread.h>

#include "transport/base/client_info.h"
#include "platform/log/logsink.h"
#include "transport/base/clock.h"
#include "transport/base/qor_exception.h"
#include "transport/session/session_mgr.h"

namespace qor {

void logDroppedException(const char* where) {
    platform::logLine(platform::LogLevel::Warning,
                      std::string(where) + " dropped: " + udpcomm::caughtExceptionText());
}

void failLater(DeferringMutex& m, const std::shared_ptr<AsyncRpcCallbackBase>& cb, int32_t code) {
    // The lambda holds its own reference to the callback, so the caller may erase its map entry
    // right after this.
    if (cb) m.later([cb, code] { guardedCallback([&] { cb->onFailure(code); }); });
}

void succeedLater(DeferringMutex& m, const std::shared_ptr<AsyncRpcCallbackBase>& cb, std::string body) {
    if (cb) m.later([cb, body = std::move(body)] { guardedCallback([&] { cb->onSuccess(body); }); });
}

// ---- OwnedCalls -------------------------------------------------------------------

void OwnedCalls::addPending(uint64_t id, std::shared_ptr<AsyncRpcCallbackBase> cb) {
    pending_[id] = std::move(cb);
}

std::shared_ptr<AsyncRpcCallbackBase> OwnedCalls::takePending(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    auto cb = std::move(it->second);
    // With the entry gone, a second reply or a late error for the same id finds null, so the
    // callback gets no second outcome.
    pending_.erase(it);
    return cb;
}

void OwnedCalls::defer(uint64_t id, std::string method, std::string envelope, int32_t timeoutMs,
                       uint64_t nowMs, std::shared_ptr<AsyncRpcCallbackBase> cb) {
    auto d = std::make_shared<DeferRpcObject>();
    d->serviceMethod = std::move(method);
    d->envelope = std::move(envelope);
    d->timeoutMs = timeoutMs;
    d->createdMs = nowMs;
    d->reqId = id;
    d->callback = std::move(cb);
    deferred_[id] = std::move(d);
    queued_.store(deferred_.size());
}

void OwnedCalls::failDeferred(DeferringMutex& m, int32_t code) {
    for (auto& [id, d] : deferred_)
        failLater(m, d->callback, code);
    deferred_.clear();
    queued_.store(0);
}

void OwnedCalls::failPending(DeferringMutex& m, int32_t code) {
    // Outcomes are only queued here, so a callback that starts a new call cannot change the map
    // during this loop.
    for (auto& [id, cb] : pending_)
        failLater(m, cb, code);
    pending_.clear();
}

void OwnedCalls::expireDeferred(DeferringMutex& m, uint64_t nowMs) {
    for (auto it = deferred_.begin(); it != deferred_.end();) {
        const auto& d = it->second;
        // The limit itself counts as passed: a call created at 5000 with 1000 ms expires at 6000,
        // not at 6001. The sum is signed 64-bit, so it does not overflow an int32_t timeout.
        if (static_cast<int64_t>(d->createdMs) + d->timeoutMs <= static_cast<int64_t>(nowMs)) {
            failLater(m, d->callback, -4);
            it = deferred_.erase(it);
        } else {
            ++it;
        }
    }
    queued_.store(deferred_.size());
}

void OwnedCalls::flushDeferred(DeferringMutex& m, uint64_t nowMs,
                               const std::function<void(const DeferRpcObject&, int32_t)>& send) {
    // The queue is moved out before anything is sent, so a call that send defers again lands in
    // the new queue and is not visited in this pass. The clear is needed because a moved-from map
    // has no guaranteed content.
    auto queued = std::move(deferred_);
    deferred_.clear();
    queued_.store(0);
    for (auto& [oldId, d] : queued) {
        // Time spent in the queue counts against the limit: created at 5000 with 3000 ms and
        // flushed at 6500, a call is sent with 1500 ms left.
        const int64_t remaining =
            static_cast<int64_t>(d->createdMs) + d->timeoutMs - static_cast<int64_t>(nowMs);
        if (remaining <= 0) {
            failLater(m, d->callback, -4);
            continue;
        }
        send(*d, static_cast<int32_t>(remaining));
    }
}

// ---- SessionOwner ------------------------------------------------------------------

SessionOwner::SessionOwner(SessionOwnerOptions options, bool running)
    : options_(std::move(options)),
      eventQueue_(std::make_shared<udpcomm::SessionEventQueue>()),
      running_(running) {}

SessionOwner::~SessionOwner() {
    // Destroying a joinable std::thread terminates the process, so every worker is joined or
    // detached here. Only a finished one is joined, which keeps the destructor from waiting for a
    // running function.
    for (auto& w : threads_) {
        if (!w.thread.joinable()) continue;
        if (w.done->load() && w.thread.get_id() != std::this_thread::get_id())
            w.thread.join();
        else
            w.thread.detach();
    }
}

uint64_t SessionOwner::nowMs() const {
    return options_.nowMs ? options_.nowMs() : Clock::steadyMillis();
}

void SessionOwner::setRunning() {
    std::lock_guard lock(threadsMutex_);
    running_ = true;
}

void SessionOwner::reapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        // The flag is the thread's last act: the join waits only for its exit.
        if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionOwner::spawn(const char* name, std::function<void()> fn) {
    // The lock covers both the running_ test and the insertion. A stop therefore either finds the
    // new worker in threads_ and joins it, or comes first and no thread is started.
    std::lock_guard lock(threadsMutex_);
    if (!running_) return;
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([name, fn = std::move(fn), done]() mutable {
        // A new thread has the name of the one that started it (the route
        // watch's, a connect loop's): this one says what it does.
        ::pthread_setname_np(::pthread_self(), name);
        fn();
        fn = nullptr;  // the captures (owner references) go before the flag
        done->store(true);
    });
    threads_.push_back(Worker{std::move(t), std::move(done)});
}

size_t SessionOwner::threadCount() {
    std::lock_guard lock(threadsMutex_);
    reapFinished();
    return threads_.size();
}

bool SessionOwner::waitStop(int32_t ms, const std::function<bool()>& ended) {
    std::unique_lock lock(threadsMutex_);
    // The result is the condition's value when the wait ends: a spurious wake-up keeps waiting,
    // and a plain timeout gives false.
    return stopCv_.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return !running_ || (ended && ended()); });
}

void SessionOwner::runEvery(int32_t ms, const std::function<void()>& tick, const std::function<bool()>& due) {
    for (;;) {
        if (due) {
            std::unique_lock lock(threadsMutex_);
            // Tested before each interval, not after it, so one tick may still run when due() has
            // turned false during the wait. The lock is released before tick, which may therefore
            // take the owner's mutex.
            stopCv_.wait(lock, [&] { return !running_ || due(); });
            if (!running_) return;
        }
        if (waitStop(ms)) return;
        tick();
    }
}

// The generation is left alone: restarting its count could make an old thread's number current
// again.
void SessionKeepalive::reset() {
    connected_ = false;
    intervalSec_ = kDefaultPingIntervalSec;
    lastPingSec_ = 0;
}

void SessionKeepalive::startThread(SessionOwner& owner, DeferringMutex& m, std::shared_ptr<const void> keep,
                                   std::function<void()> tick, uint64_t nowSec) {
    // Raising the number ends the previous thread, whose captured value no longer matches.
    const uint64_t generation = ++generation_;
    // Counts the connect as a ping: connected at second 100 with an interval of 30, the first one
    // is due at 130.
    lastPingSec_ = nowSec;
    // `this` and `m` live in the owner, which `keep` holds.
    owner.spawnWhileCurrent(
        "qor-keepalive", 100,
        [this, &m, keep, generation] {
            DeferringMutex::Guard g(m);
            return generation_ == generation;
        },
        std::move(tick));
}

void SessionKeepalive::ping(udpcomm::UdpClientSession* s, uint64_t nowSec) {
    // After a ping at second 10, one at 12 is skipped and one at 13 goes out. At second 9 the
    // unsigned difference wraps to a huge value, so the ping is sent.
    if (nowSec - lastPingSec_ < 3 && nowSec >= lastPingSec_) return;
    lastPingSec_ = nowSec;
    if (s) s->asyncSendRpcNoCallback(".ping", "ping", 10000);
}

void SessionOwner::spawnWhileCurrent(const char* name, int32_t ms, std::function<bool()> current,
                                     std::function<void()> tick) {
    spawn(name, [this, ms, current = std::move(current), tick = std::move(tick)] {
        // current() may take the owner's mutex, so it is asked without threadsMutex_. wakeTimer
        // can take threadsMutex_ with the owner's mutex already held, and the opposite order here
        // could deadlock.
        while (running_ && current()) {
            if (waitStop(ms)) return;
            // Asked again because the session may have been replaced during the wait; otherwise
            // the old thread would tick once for the new session.
            if (!current()) return;
            tick();
        }
    });
}

void SessionOwner::runEvents(const std::function<void(const udpcomm::SessionEvent&)>& handle) {
    while (running_) {
        udpcomm::SessionEvent e;
        // The close at stop wakes it: no polling while nothing happens.
        if (!eventQueue_->pop(e)) return;
        handle(e);
    }
}

// Must not be called with the owner's DeferringMutex held: the keepalive thread takes that mutex,
// and the join would wait for it forever.
void SessionOwner::stopThreads(const std::function<void()>& alsoUnderLock) {
    {
        std::lock_guard lock(threadsMutex_);
        running_ = false;
        if (alsoUnderLock) alsoUnderLock();
    }
    stopCv_.notify_all();
    eventQueue_->close();
    for (;;) {
        std::vector<Worker> threads;
        {
            std::lock_guard lock(threadsMutex_);
            // The workers are taken out under the lock but joined without it, since they need the
            // same lock to leave waitStop. The loop repeats until no worker is left.
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& w : threads) {
            // A thread cannot join itself, so a stop called from a worker lets that worker run on
            // to its own end.
            if (w.thread.get_id() == std::this_thread::get_id())
                w.thread.detach();
            else if (w.thread.joinable())
                w.thread.join();
        }
    }
}

std::shared_ptr<udpcomm::UdpClientSession> SessionOwner::openSession(const std::string& key,
                                                                     const std::string& host, int port,
                                                                     bool& started,
                                                                     const std::function<bool()>& wanted) {
    udpcomm::UdpSessionOptions opts = options_.sessionTemplate;
    opts.deviceId = deviceId();
    opts.appId = 22;
    opts.netType = 3;
    auto s = std::make_shared<udpcomm::UdpClientSession>(key, host, port, opts);
    // Diagnostics of the session and of the process-wide resend manager go
    // nowhere; the manager keeps the first callback it is given.
    const udpcomm::UdpClientSession::LogCallback quiet = [](const std::string&) {};
    s->setLogCallback(quiet);
    auto& mgr = udpcomm::ResendPacketSessionMgr::getInstance();
    mgr.setLogCallback(quiet);
    mgr.RegistConnect(s);
    {
        // Published before wanted() is asked: a stop after this point finds the session through
        // abortStart, and an earlier one shows in wanted(). The reverse order would leave a gap
        // between the two.
        std::lock_guard lock(startingMutex_);
        starting_ = s;
    }
    // A stop that came before the start could be aborted is seen here.
    if (wanted && !wanted()) s->destroy();
    // Called with startingMutex_ free, so abortStart can get in and destroy the session while the
    // start is waiting.
    started = s->startSession(eventQueue_);
    {
        std::lock_guard lock(startingMutex_);
        // Cleared only if it is still this session: abortStart may have emptied the slot, or
        // another start may have filled it.
        if (starting_ == s) starting_.reset();
    }
    // The session is returned even when the start failed, and it is still registered then, so the
    // caller has to check started and drop it.
    return s;
}

void SessionOwner::abortStart() {
    std::shared_ptr<udpcomm::UdpClientSession> s;
    {
        std::lock_guard lock(startingMutex_);
        // Swapping empties the slot, so a second abort finds nothing, and destroy runs after the
        // lock is released.
        s.swap(starting_);
    }
    if (s) s->destroy();
}

// Expects a non-null session, because destroy is called on it without a test.
void SessionOwner::dropSession(const std::shared_ptr<udpcomm::UdpClientSession>& s) {
    udpcomm::ResendPacketSessionMgr::getInstance().UnRegistSession(s);
    s->destroy();
}

}  // namespace qor
