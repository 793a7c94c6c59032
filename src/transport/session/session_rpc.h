#pragma once
// What the session's calls and its end hand back to their owner: events
// (server notifications, session closed) for the owner's queue, and the
// completions of calls and of a start. Implemented in session_rpc.cpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "transport/base/blocking_queue.h"
#include "transport/base/primitives.h"

namespace qor::udpcomm {

// ---- events ----------------------------------------------------------------

inline constexpr int32_t SESSION_EVENT_NOTIFY = 0;
inline constexpr int32_t SESSION_EVENT_CLOSED = 1;

struct SessionEvent {
    int32_t kind = SESSION_EVENT_NOTIFY;
    std::string serverHostPort;  // closed events
    std::string method;          // notifications
    std::string body;            // notifications
    std::string connUuid;        // the session that posted it
    // Closed events: the server closed the session (its close packet);
    // false when it timed out or the server no longer knew it (a path or a
    // server that went away).
    bool byServer = false;
};
using SessionEventQueue = qor::BlockingQueue<SessionEvent>;

// The code a call fails with (not connected, failed, timed out, session
// ended); sendRpc turns a timeout into WaitObject::kTimedOut (258).
inline constexpr int32_t kCallFailed = -1;

// Whether a call's failure (code, reason) is the server's failure reply to
// it, rather than the session's own (not connected, timed out, ended).
bool failedByServer(int32_t code, const std::string& reason);

// ---- completions -------------------------------------------------------------

// Completion of one call: exactly one of the two, once.
class RpcCallback {
public:
    virtual ~RpcCallback() = default;
    virtual void onResult(const std::string& body) = 0;
    virtual void onError(int32_t code, const std::string& reason) = 0;
};

class DefaultSyncRpcCallback : public RpcCallback {
public:
    DefaultSyncRpcCallback() : wait_(qor::WaitObject::create()) {}
    void onResult(const std::string& body) override;
    void onError(int32_t code, const std::string& reason) override;
    // 0 with reply set, the call's failure code, or 258 when nothing came in ms.
    int32_t wait(int32_t ms, std::string& reply);
    std::string reason() const;

private:
    mutable qor::Mutex m_;
    std::shared_ptr<qor::WaitObject> wait_;
    std::string result_;
    std::string reason_;
    int32_t code_ = kCallFailed;
};

class SessionCallBack {
public:
    virtual ~SessionCallBack() = default;
    virtual void onStartSuccess(const std::string& /*serverHostPort*/) {}
    virtual void onStartFail(const std::string& /*serverHostPort*/) {}
};

class DefaultSyncSessionCallback : public SessionCallBack {
public:
    explicit DefaultSyncSessionCallback(std::shared_ptr<qor::WaitObject> w) : wait_(std::move(w)) {}
    void onStartSuccess(const std::string&) override {
        result_ = 0;
        wait_->set();
    }
    void onStartFail(const std::string&) override {
        result_ = -1;
        wait_->set();
    }
    bool succeeded() const { return result_.load() == 0; }

private:
    std::shared_ptr<qor::WaitObject> wait_;
    std::atomic<int> result_{-1};
};

}  // namespace qor::udpcomm
