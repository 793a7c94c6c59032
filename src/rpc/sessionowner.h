// What the RPC proxy and the access client share as owners of one UDP session
// at a time: the injected clock, the worker threads and their stop signal,
// the event queue of their sessions, opening and dropping a session, and the
// book of calls that wait for a reply or for a session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/serverlist.h"
#include "transport/base/interfaces.h"
#include "transport/session/session.h"

namespace qor {

// Seconds between the ".ping" calls that keep an owner's session alive,
// until the server names another interval.
inline constexpr int32_t kDefaultPingIntervalSec = 30;

// What the proxy and the access client let tests set.
struct SessionOwnerOptions {
    std::function<uint64_t()> nowMs;             // monotonic ms; empty: the steady clock
    udpcomm::UdpSessionOptions sessionTemplate;  // injection fields for every new session
    int32_t retryDelayMs = 1000;                 // pause between connect passes
    int32_t deferredTickMs = 1000;               // expiry check of queued calls
    int32_t loginTimeoutMs = 5000;
};

// Logs the exception being handled as dropped by `where`; call only inside
// a catch block.
void logDroppedException(const char* where);

// Runs a callback of the application; its exceptions are logged and stop here.
template <class F>
void guardedCallback(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        logDroppedException("application callback");
    } catch (...) {
        logDroppedException("application callback");
    }
}

// Queue the outcome of a call to run once `m` is let go (call with it held);
// a null callback is skipped.
void failLater(DeferringMutex& m, const std::shared_ptr<AsyncRpcCallbackBase>& cb, int32_t code);
void succeedLater(DeferringMutex& m, const std::shared_ptr<AsyncRpcCallbackBase>& cb, std::string body);

// The session's reply to one call, handed back to its owner by request id.
template <class Owner>
class ReplyForwarder : public udpcomm::RpcCallback {
public:
    ReplyForwarder(const std::string& /*method*/, uint64_t reqId, std::shared_ptr<Owner> owner)
        : reqId_(reqId), owner_(std::move(owner)) {}
    void onResult(const std::string& body) override {
        if (owner_) owner_->onResponse(reqId_, body);
    }
    void onError(int32_t code, const std::string& /*reason*/) override {
        if (owner_) owner_->onFailure(reqId_, code);
    }

private:
    uint64_t reqId_;
    std::shared_ptr<Owner> owner_;
};

// The process-wide object of type T (made by T::create()); stopped at exit,
// which ends its threads and so releases their references.
template <class T>
std::shared_ptr<T> processInstance() {
    struct Holder {
        std::shared_ptr<T> object = T::create();
        ~Holder() { object->stop(); }
    };
    static Holder holder;
    return holder.object;
}

// The calls of one owner: sent and waiting for a reply, or queued while no
// session is up. Guarded by the owner's DeferringMutex, which every member
// taking it expects to be held.
class OwnedCalls {
public:
    void addPending(uint64_t id, std::shared_ptr<AsyncRpcCallbackBase> cb);
    // The callback of a sent call, taken out; null when the id is unknown.
    std::shared_ptr<AsyncRpcCallbackBase> takePending(uint64_t id);
    size_t pendingCount() const { return pending_.size(); }

    void defer(uint64_t id, std::string method, std::string envelope, int32_t timeoutMs, uint64_t nowMs,
               std::shared_ptr<AsyncRpcCallbackBase> cb);
    size_t deferredCount() const { return deferred_.size(); }
    // Whether any call is queued; readable without the owner's mutex (the
    // expiry thread asks it while it sleeps).
    bool anyDeferred() const { return queued_.load() != 0; }
    // Fails every queued call with `code` and empties the queue.
    void failDeferred(DeferringMutex& m, int32_t code);
    // Fails every sent call still waiting for its reply with `code`.
    void failPending(DeferringMutex& m, int32_t code);
    // Fails (-4) the queued calls whose limit has passed.
    void expireDeferred(DeferringMutex& m, uint64_t nowMs);
    // Empties the queue: a call whose limit passed while it waited fails (-4)
    // and is never sent; every other one goes to send with the ms it has left.
    void flushDeferred(DeferringMutex& m, uint64_t nowMs,
                       const std::function<void(const DeferRpcObject&, int32_t remainingMs)>& send);

private:
    std::map<uint64_t, std::shared_ptr<AsyncRpcCallbackBase>> pending_;
    std::map<uint64_t, std::shared_ptr<DeferRpcObject>> deferred_;
    std::atomic<size_t> queued_{0};  // deferred_.size()
};

class SessionOwner;

// The connected state of an owner's session and its keepalive: a thread that
// ticks every 100 ms while the session it was started for is current, and
// the ".ping" calls. Guarded by the owner's DeferringMutex, which every
// member expects to be held.
class SessionKeepalive {
public:
    bool connected() const { return connected_; }
    void setConnected() { connected_ = true; }
    // Not connected any more; the keepalive thread ends at its next tick.
    void setDisconnected() {
        connected_ = false;
        ++generation_;
    }
    // The keepalive thread ends at its next tick (its session is replaced).
    void endThread() { ++generation_; }
    // The state of a fresh owner: not connected, the default interval.
    void reset();
    void setInterval(int32_t seconds) { intervalSec_ = seconds; }

    // Starts the thread for the session just connected (ending the previous
    // one): `tick` runs every 100 ms under `m` until endThread,
    // setDisconnected or the next start; `keep` holds the owner alive.
    void startThread(SessionOwner& owner, DeferringMutex& m, std::shared_ptr<const void> keep,
                     std::function<void()> tick, uint64_t nowSec);
    // Whether the interval has passed since the last ping.
    bool pingDue(uint64_t nowSec) const {
        return nowSec - lastPingSec_ >= static_cast<uint64_t>(intervalSec_);
    }
    // Sends ".ping" on s unless one went out in the last two seconds (a clock
    // that went back counts as passed).
    void ping(udpcomm::UdpClientSession* s, uint64_t nowSec);

private:
    bool connected_ = false;
    uint64_t generation_ = 0;  // a new value ends the running keepalive thread
    uint64_t lastPingSec_ = 0;
    int32_t intervalSec_ = kDefaultPingIntervalSec;
};

// Clock, threads, stop signal and sessions of one owner.
class SessionOwner {
public:
    SessionOwner(SessionOwnerOptions options, bool running);
    // Owners call stopThreads first; a worker that let the last reference
    // go (and so runs this) is detached.
    ~SessionOwner();
    SessionOwner(const SessionOwner&) = delete;
    SessionOwner& operator=(const SessionOwner&) = delete;

    const SessionOwnerOptions& options() const { return options_; }
    uint64_t nowMs() const;
    uint64_t nowSec() const { return nowMs() / 1000; }

    bool running() const { return running_; }
    // Runs fn under the lock the waiters test their conditions with, so none
    // misses what it changes (wake them with wakeAll afterwards).
    template <class F>
    auto underThreadsLock(F&& fn) {
        std::lock_guard lock(threadsMutex_);
        return fn();
    }
    void wakeAll() { stopCv_.notify_all(); }
    void setRunning();

    // A new thread named `name` (at most 15 characters: what it does, not
    // whichever thread started it), unless the owner stops. Threads that
    // have finished are joined first, so an owner keeps no thread per past
    // connect or login.
    void spawn(const char* name, std::function<void()> fn);
    // Joins the threads that have finished and counts the others.
    size_t threadCount();
    // Waits up to ms; true when the owner stopped, or `ended` held, first.
    bool waitStop(int32_t ms, const std::function<bool()>& ended = {});
    // Calls tick every ms until the owner stops. With `due`, the ticks run
    // only while due() holds; otherwise the thread sleeps with no timer until
    // wakeTimer (so that an owner with nothing to do never wakes). due() is
    // asked under the threads' lock: it may take no lock of the owner's.
    void runEvery(int32_t ms, const std::function<void()>& tick, const std::function<bool()>& due = {});
    // Wakes a runEvery whose due() may hold now; callable with the owner's
    // mutex held.
    void wakeTimer() {
        { std::lock_guard lock(threadsMutex_); }
        stopCv_.notify_all();
    }
    // A new thread that calls tick every ms while the owner runs and
    // current() holds (the callers' captures keep them alive).
    void spawnWhileCurrent(const char* name, int32_t ms, std::function<bool()> current,
                           std::function<void()> tick);
    // Hands every event of the owner's sessions to handle while the owner runs.
    void runEvents(const std::function<void(const udpcomm::SessionEvent&)>& handle);
    // Ends running (and runs alsoUnderLock with it), wakes every waiter,
    // closes the event queue and joins every thread; the calling thread, if
    // it is one of them, is detached.
    void stopThreads(const std::function<void()>& alsoUnderLock = {});

    // A session to host:port with the owner's injections, registered with
    // the resend manager and started on the owner's event queue; `started`
    // tells whether it came up. `wanted`, when given, is asked once the start
    // can be aborted (abortStart): false there ends it before it sends.
    std::shared_ptr<udpcomm::UdpClientSession> openSession(const std::string& key, const std::string& host,
                                                           int port, bool& started,
                                                           const std::function<bool()>& wanted = nullptr);
    // Unregisters and destroys a session.
    static void dropSession(const std::shared_ptr<udpcomm::UdpClientSession>& s);
    // Ends a start openSession is waiting in (its handshake stops at once).
    void abortStart();

private:
    SessionOwnerOptions options_;
    std::shared_ptr<udpcomm::SessionEventQueue> eventQueue_;
    std::atomic<bool> running_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the workers that have finished (threadsMutex_ held).
    void reapFinished();

    std::mutex threadsMutex_;
    std::condition_variable stopCv_;
    std::vector<Worker> threads_;

    std::mutex startingMutex_;  // a leaf lock: nothing else is taken under it
    std::shared_ptr<udpcomm::UdpClientSession> starting_;
};

}  // namespace qor
