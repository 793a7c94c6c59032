#include "rpc/rpcproxy.h"

#include "protos/proto_io.h"
#include "rpcproxy.pb.h"
#include "transport/base/clock.h"
#include "transport/base/client_info.h"
#include "transport/base/string_util.h"

namespace qor {

namespace {

constexpr const char* kProxyMethod = "proxy";

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
        // Exceptions of the application's callbacks stop here.
    }
}

}  // namespace

// ---- DefaultRpcProxyCallback -------------------------------------------------

DefaultRpcProxyCallback::DefaultRpcProxyCallback(std::string serviceMethod, uint64_t reqId,
                                                 std::shared_ptr<QorRpcUdpProxy> target)
    : reqId_(reqId), target_(std::move(target)), serviceMethod_(std::move(serviceMethod)) {}

void DefaultRpcProxyCallback::onResult(const std::string& body) {
    if (target_) target_->onResponse(reqId_, body);
}

void DefaultRpcProxyCallback::onError(int32_t code, const std::string& /*reason*/) {
    if (target_) target_->onFailure(reqId_, code);
}

// ---- construction ---------------------------------------------------------------

QorRpcUdpProxy::QorRpcUdpProxy(SessionOwnerOptions options)
    : options_(std::move(options)), eventQueue_(std::make_shared<udpcomm::SessionEventQueue>()) {
    reqCounter_ = static_cast<uint64_t>(Clock::nowSeconds());
}

QorRpcUdpProxy::~QorRpcUdpProxy() = default;

std::shared_ptr<QorRpcUdpProxy> QorRpcUdpProxy::create(SessionOwnerOptions options) {
    return std::shared_ptr<QorRpcUdpProxy>(new QorRpcUdpProxy(std::move(options)));
}

std::shared_ptr<QorRpcUdpProxy> QorRpcUdpProxy::instance() {
    // The holder stops the threads at exit, which releases their references.
    struct Holder {
        std::shared_ptr<QorRpcUdpProxy> proxy = QorRpcUdpProxy::create();
        ~Holder() { proxy->stop(); }
    };
    static Holder holder;
    return holder.proxy;
}

uint64_t QorRpcUdpProxy::nowMs() const { return options_.nowMs ? options_.nowMs() : Clock::steadyMillis(); }

void QorRpcUdpProxy::spawn(std::function<void()> fn) {
    std::lock_guard lock(threadsMutex_);
    if (!running_) return;
    threads_.emplace_back(std::move(fn));
}

bool QorRpcUdpProxy::waitStop(int32_t ms) {
    std::unique_lock lock(threadsMutex_);
    return stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_; });
}

void QorRpcUdpProxy::stop() {
    {
        std::lock_guard lock(threadsMutex_);
        running_ = false;
    }
    stopCv_.notify_all();
    eventQueue_->close();
    std::vector<std::thread> threads;
    for (;;) {
        {
            std::lock_guard lock(threadsMutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& t : threads) {
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else if (t.joinable())
                t.join();
        }
        threads.clear();
    }
    std::shared_ptr<udpcomm::UdpClientSession> old;
    std::map<uint64_t, std::shared_ptr<DeferRpcObject>> queued;
    {
        DeferringMutex::Guard g(mutex_);
        old.swap(session_);
        sessionUuid_.clear();
        connected_ = false;
        queued.swap(deferred_);
        for (auto& [id, d] : queued)
            if (d->callback) mutex_.later([cb = d->callback] { guarded([&] { cb->onFailure(-1); }); });
    }
    if (old) {
        udpcomm::ResendPacketSessionMgr::getInstance().UnRegistSession(old);
        old->destroy();
    }
}

// ---- configuration ------------------------------------------------------------------

void QorRpcUdpProxy::init(const std::string& serverList, const std::string& serverKey) {
    DeferringMutex::Guard g(mutex_);
    configuredList_ = serverList;
    serverKey_ = serverKey;
    if (initialised_) return;
    connecting_ = false;
    uid_ = 0;
    connected_ = false;
    pingIntervalSec_ = kDefaultPingIntervalSec;
    lastPingSec_ = 0;
    lastActivitySec_ = 0;
    reqCounter_ = static_cast<uint64_t>(Clock::nowSeconds());
    auto self = shared_from_this();
    spawn([self] { self->deferredTimeoutLoop(); });
    spawn([self] { self->eventLoop(); });
    initialised_ = true;
    connect();
}

void QorRpcUdpProxy::setUser(uint64_t uid, const std::string& token) {
    DeferringMutex::Guard g(mutex_);
    uid_ = uid;
    token_ = token;
}

void QorRpcUdpProxy::setPingInterval(int32_t seconds) {
    if (seconds <= 0) return;
    DeferringMutex::Guard g(mutex_);
    pingIntervalSec_ = seconds;
}

void QorRpcUdpProxy::setServerList(const std::vector<std::string>& servers) {
    DeferringMutex::Guard g(mutex_);
    currentList_ = servers;
    if (initialised_) connect();
}

// ---- calls ----------------------------------------------------------------------------

std::string QorRpcUdpProxy::buildEnvelope(const std::string& method, const std::string& innerRequest) {
    uint64_t uid;
    std::string token;
    {
        DeferringMutex::Guard g(mutex_);
        uid = uid_;
        token = token_;
    }
    com::qor::rpcproxy::proto::RpcProxyRequest req;
    req.set_method(method);
    req.set_body(innerRequest);
    fillClientInfo(*req.mutable_client_info());
    if (uid != 0) req.set_uid(uid);
    if (!token.empty()) req.set_token(token);
    return proto::serializeMessage(req);
}

void QorRpcUdpProxy::asyncCall(const std::string& method, const std::string& innerRequest, int32_t timeoutMs,
                               std::shared_ptr<AsyncRpcCallbackBase> callback) {
    enqueueOrSend(buildEnvelope(method, innerRequest), timeoutMs, std::move(callback), false);
}

void QorRpcUdpProxy::sendOneWay(const std::string& method, const std::string& innerRequest) {
    enqueueOrSend(buildEnvelope(method, innerRequest), 0, nullptr, true);
}

void QorRpcUdpProxy::enqueueOrSend(const std::string& envelope, int32_t timeoutMs,
                                   std::shared_ptr<AsyncRpcCallbackBase> cb, bool oneWay) {
    DeferringMutex::Guard g(mutex_);
    const uint64_t id = ++reqCounter_;
    if (!initialised_ || !running_) {
        // Nothing would ever connect or expire the call: fail it now.
        if (cb) mutex_.later([cb] { guarded([&] { cb->onFailure(-1); }); });
        return;
    }
    if (!connected_ || !session_) {
        auto d = std::make_shared<DeferRpcObject>();
        d->serviceMethod = kProxyMethod;
        d->envelope = envelope;
        d->timeoutMs = oneWay ? 5000 : timeoutMs;
        d->createdMs = nowMs();
        d->reqId = id;
        d->callback = std::move(cb);
        deferred_[id] = std::move(d);
        connect();
        return;
    }
    sendOnSession(id, envelope, oneWay ? 10000 : timeoutMs, cb);
    lastActivitySec_ = nowSec();
}

void QorRpcUdpProxy::sendOnSession(uint64_t id, const std::string& envelope, int32_t timeoutMs,
                                   const std::shared_ptr<AsyncRpcCallbackBase>& cb) {
    auto s = session_;
    if (cb) {
        pending_[id] = cb;
        s->asyncSendRpc(kProxyMethod, envelope, timeoutMs,
                        std::make_shared<DefaultRpcProxyCallback>(kProxyMethod, id, shared_from_this()));
    } else {
        s->asyncSendRpcNoCallback(kProxyMethod, envelope, timeoutMs);
    }
}

void QorRpcUdpProxy::onResponse(uint64_t reqId, const std::string& sessionReplyBody) {
    DeferringMutex::Guard g(mutex_);
    auto it = pending_.find(reqId);
    if (it == pending_.end()) return;
    auto cb = it->second;
    pending_.erase(it);
    com::qor::rpcproxy::proto::RpcProxyResponse resp;
    // A reply that cannot be read is a failure, never an empty success.
    if (proto::parseMessage(sessionReplyBody, resp) == proto::ParseResult::Malformed || !resp.has_code()) {
        mutex_.later([cb] { guarded([&] { cb->onFailure(-1); }); });
    } else if (resp.code() != 0) {
        mutex_.later([cb, code = resp.code()] { guarded([&] { cb->onFailure(code); }); });
    } else {
        mutex_.later([cb, body = resp.body()] { guarded([&] { cb->onSuccess(body); }); });
    }
}

void QorRpcUdpProxy::onFailure(uint64_t reqId, int32_t code) {
    DeferringMutex::Guard g(mutex_);
    auto it = pending_.find(reqId);
    if (it == pending_.end()) return;
    auto cb = it->second;
    pending_.erase(it);
    mutex_.later([cb, code] { guarded([&] { cb->onFailure(code); }); });
}

// ---- connecting -------------------------------------------------------------------------

void QorRpcUdpProxy::connect() {
    DeferringMutex::Guard g(mutex_);
    if (connecting_ || !running_) return;
    std::string list = joinServerList(currentList_);
    if (list.empty()) list = mappedServerListText(configuredList_);
    if (list.empty()) list = configuredList_;
    currentList_.clear();
    splitString(list, ',', currentList_);
    connecting_ = true;
    auto self = shared_from_this();
    spawn([self] { self->connectLoop(); });
}

void QorRpcUdpProxy::connectLoop() {
    {
        DeferringMutex::Guard g(mutex_);
        connecting_ = true;
        connected_ = false;
    }
    bool ok = false;
    while (running_) {
        try {
            ok = tryServers();
        } catch (...) {
            ok = false;
        }
        if (ok) {
            // A session the server closed while we were getting here does not count
            // (its close event found this loop running and cleared the name).
            DeferringMutex::Guard g(mutex_);
            if (!sessionUuid_.empty()) break;
            ok = false;
        }
        if (waitStop(options_.retryDelayMs)) break;
    }
    DeferringMutex::Guard g(mutex_);
    connecting_ = false;
    if (running_ && ok) onConnected();
}

bool QorRpcUdpProxy::tryServers() {
    std::vector<std::string> list;
    std::string configured;
    {
        DeferringMutex::Guard g(mutex_);
        list = currentList_;
        configured = configuredList_;
    }
    for (const auto& entry : list) {
        if (!running_) return false;
        std::string host;
        int port = 443;
        parseServerUrl(entry, host, port);
        if (connectOne(host, port)) return true;
        if (port != 53 && running_ && connectOne(host, 53)) return true;
    }
    std::vector<std::string> mapped;
    splitString(mappedServerListText(configured), ',', mapped);
    DeferringMutex::Guard g(mutex_);
    if (!sameServerList(mapped, currentList_)) currentList_ = mapped;
    return false;
}

bool QorRpcUdpProxy::connectOne(const std::string& host, int port) {
    std::string key;
    {
        DeferringMutex::Guard g(mutex_);
        key = serverKey_;
    }
    udpcomm::UdpSessionOptions opts = options_.sessionTemplate;
    opts.deviceId = deviceId();
    opts.appId = 22;
    opts.netType = 3;
    auto s = std::make_shared<udpcomm::UdpClientSession>(key, host, port, opts);
    s->setLogCallback([](const std::string&) {});
    auto& mgr = udpcomm::ResendPacketSessionMgr::getInstance();
    mgr.RegistConnect(s);
    const bool ok = s->startSession(eventQueue_);

    std::shared_ptr<udpcomm::UdpClientSession> old;
    {
        DeferringMutex::Guard g(mutex_);
        ++keepaliveGen_;
        old = session_;
        session_ = s;
        sessionUuid_ = ok ? s->getConnUuid() : std::string();
    }
    if (old && old != s) {
        mgr.UnRegistSession(old);
        old->destroy();
    }
    if (!ok) mgr.UnRegistSession(s);
    return ok;
}

void QorRpcUdpProxy::onConnected() {
    connected_ = true;
    lastActivitySec_ = nowSec();
    flushDeferredCalls();
    startKeepalive();
}

void QorRpcUdpProxy::flushDeferredCalls() {
    const uint64_t now = nowMs();
    auto queued = std::move(deferred_);
    deferred_.clear();
    for (auto& [oldId, d] : queued) {
        const int64_t remaining = static_cast<int64_t>(d->createdMs) + d->timeoutMs - static_cast<int64_t>(now);
        if (remaining <= 0) {
            // Its limit passed while it waited: it fails and is never sent.
            if (d->callback) mutex_.later([cb = d->callback] { guarded([&] { cb->onFailure(-4); }); });
            continue;
        }
        sendOnSession(++reqCounter_, d->envelope, static_cast<int32_t>(remaining), d->callback);
    }
}

void QorRpcUdpProxy::startKeepalive() {
    const uint64_t gen = ++keepaliveGen_;
    lastPingSec_ = nowSec();
    auto self = shared_from_this();
    spawn([self, gen] { self->keepaliveLoop(gen); });
}

void QorRpcUdpProxy::keepaliveLoop(uint64_t generation) {
    auto current = [&] {
        DeferringMutex::Guard g(mutex_);
        return keepaliveGen_ == generation;
    };
    while (running_ && current()) {
        if (waitStop(100)) return;
        if (!current()) return;
        checkAlive();
    }
}

void QorRpcUdpProxy::checkAlive() {
    DeferringMutex::Guard g(mutex_);
    if (!connected_) {
        ++keepaliveGen_;
        return;
    }
    const uint64_t now = nowSec();
    if (lastActivitySec_ == 0) lastActivitySec_ = now;
    if (now - lastActivitySec_ > static_cast<uint64_t>(kIdleLimitSec)) {
        connected_ = false;
        ++keepaliveGen_;
        return;
    }
    if (now - lastPingSec_ >= static_cast<uint64_t>(pingIntervalSec_)) sendPing();
}

void QorRpcUdpProxy::sendPing() {
    const uint64_t now = nowSec();
    if (now - lastPingSec_ <= 2) return;
    lastPingSec_ = now;
    if (session_) session_->asyncSendRpcNoCallback(".ping", "ping", 10000);
}

void QorRpcUdpProxy::deferredTimeoutLoop() {
    while (!waitStop(options_.deferredTickMs)) expireDeferredCalls();
}

void QorRpcUdpProxy::expireDeferredCalls() {
    DeferringMutex::Guard g(mutex_);
    const uint64_t now = nowMs();
    for (auto it = deferred_.begin(); it != deferred_.end();) {
        const auto& d = it->second;
        if (static_cast<int64_t>(d->createdMs) + d->timeoutMs <= static_cast<int64_t>(now)) {
            if (d->callback) mutex_.later([cb = d->callback] { guarded([&] { cb->onFailure(-4); }); });
            it = deferred_.erase(it);
        } else {
            ++it;
        }
    }
}

void QorRpcUdpProxy::eventLoop() {
    while (running_) {
        udpcomm::SessionEvent e;
        if (!eventQueue_->popFor(e, std::chrono::milliseconds(100))) continue;
        if (e.kind != udpcomm::SESSION_EVENT_CLOSED) continue;
        DeferringMutex::Guard g(mutex_);
        if (e.connUuid.empty() || e.connUuid != sessionUuid_) continue;
        // The current session is gone: say so and open a new one.
        sessionUuid_.clear();
        connected_ = false;
        ++keepaliveGen_;
        connect();
    }
}

// ---- inspection -------------------------------------------------------------------------

bool QorRpcUdpProxy::isConnected() const {
    DeferringMutex::Guard g(mutex_);
    return connected_;
}

bool QorRpcUdpProxy::isConnecting() const {
    DeferringMutex::Guard g(mutex_);
    return connecting_;
}

size_t QorRpcUdpProxy::deferredCount() const {
    DeferringMutex::Guard g(mutex_);
    return deferred_.size();
}

size_t QorRpcUdpProxy::pendingCount() const {
    DeferringMutex::Guard g(mutex_);
    return pending_.size();
}

std::shared_ptr<udpcomm::UdpClientSession> QorRpcUdpProxy::session() const {
    DeferringMutex::Guard g(mutex_);
    return session_;
}

std::vector<std::string> QorRpcUdpProxy::currentList() const {
    DeferringMutex::Guard g(mutex_);
    return currentList_;
}

}  // namespace qor
