#include "rpc/accessclient.h"

#include "protos/proto_io.h"
#include "transport/base/client_info.h"
#include "transport/base/clock.h"
#include "transport/base/qor_exception.h"
#include "transport/session/session_mgr.h"
#include "transport/base/string_util.h"
#include "transport/kvstore/keyvaluestore.h"
#include "udplogin.pb.h"

namespace qor {

namespace {

// Process-wide login sequence: starts at the wall time of the first login in
// ms (the server sees increasing numbers across the process's logins).
uint64_t nextLoginSeq() {
    static std::atomic<uint64_t> seq{0};
    uint64_t expected = 0;
    seq.compare_exchange_strong(expected, Clock::nowMillis());
    return seq.fetch_add(1);
}

}  // namespace

// ---- construction and threads -----------------------------------------------------

UdpAccessClient::UdpAccessClient(SessionOwnerOptions options) : owner_(std::move(options), false) {}

UdpAccessClient::~UdpAccessClient() = default;

std::shared_ptr<UdpAccessClient> UdpAccessClient::create(SessionOwnerOptions options) {
    return std::shared_ptr<UdpAccessClient>(new UdpAccessClient(std::move(options)));
}

std::shared_ptr<UdpAccessClient> UdpAccessClient::instance() {
    return processInstance<UdpAccessClient>();
}

bool UdpAccessClient::waitStop(int32_t ms, uint64_t generation) {
    return owner_.waitStop(ms, [&] { return connectGen_.load() != generation; });
}

bool UdpAccessClient::start(std::shared_ptr<IUdpAccessClientProtocol> notify,
                            const std::string& serverListText, const std::string& serverKey) {
    DeferringMutex::Guard g(mutex_);
    notify_ = std::move(notify);
    serverListText_ = serverListText;
    serverKey_ = serverKey;
    if (started_) return true;
    connecting_ = false;
    owner_.setRunning();
    uid_ = 0;
    loginReply_.reset();
    keepalive_.reset();
    nextReqId_ = static_cast<uint64_t>(Clock::nowSeconds());
    auto self = shared_from_this();
    owner_.spawn("qor-call-expiry", [self] { self->timeoutLoop(); });
    owner_.spawn("qor-access-evts", [self] { self->eventLoop(); });
    started_ = true;
    return true;
}

void UdpAccessClient::stop() {
    owner_.stopThreads([this] { ++connectGen_; });
    std::shared_ptr<udpcomm::UdpClientSession> old;
    {
        DeferringMutex::Guard g(mutex_);
        old.swap(session_);
        sessionUuid_.clear();
        keepalive_.setDisconnected();
        loginHeld_ = false;
        connecting_ = false;
        calls_.failDeferred(mutex_, -1);
    }
    if (old) SessionOwner::dropSession(old);
}

// ---- entry points ------------------------------------------------------------------

void UdpAccessClient::setPingInterval(int seconds) {
    if (seconds <= 0) return;
    DeferringMutex::Guard g(mutex_);
    keepalive_.setInterval(seconds);
}

int UdpAccessClient::setUserAndConnect(uint64_t uid, const std::string& token,
                                       const std::vector<std::string>& servers) {
    DeferringMutex::Guard g(mutex_);
    uid_ = uid;
    token_ = token;
    reloginTries_ = 0;
    return connect(servers);
}

void UdpAccessClient::setTokenAndConnect(const std::string& token) {
    DeferringMutex::Guard g(mutex_);
    token_ = token;
    reloginTries_ = 0;
    connect(servers_);
}

void UdpAccessClient::switchServers(const std::vector<std::string>& servers) {
    DeferringMutex::Guard g(mutex_);
    servers_ = servers;
    reloginTries_ = 0;
    connect(servers);
}

void UdpAccessClient::logout() {
    {
        DeferringMutex::Guard g(mutex_);
        token_.clear();
        ++reportEpoch_;
        // A connect loop still passing ends at its next check; a later
        // connect starts afresh with its own list and token.
        owner_.underThreadsLock([this] { ++connectGen_; });
        connecting_ = false;
        reloginTries_ = 0;
        sendLogout();
    }
    // A handshake under way is not wanted any more: no datagram of it after
    // the user stopped.
    owner_.abortStart();
    owner_.wakeAll();
    // A report that passed its check before the logout ends before we return;
    // every later one fails the check.
    std::lock_guard reports(reportMutex_);
}

void UdpAccessClient::sendLogout() {
    loginReply_.reset();
    keepalive_.setDisconnected();
    loginHeld_ = false;
    sessionUuid_.clear();
    if (session_) {
        session_->asyncSendRpcNoCallback(".logout", "logout", 3000);
        session_->sendSessionClose();
        // The closed session stays current until the next connect replaces
        // it, but has nothing left to resend: off the resend registry, so
        // that a disconnected program sleeps. Its calls would only have timed
        // out; they fail now, with the same code.
        udpcomm::ResendPacketSessionMgr::getInstance().UnRegistSession(session_);
        calls_.failPending(mutex_, -1);
    }
}

void UdpAccessClient::createLoginChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver) {
    DeferringMutex::Guard g(mutex_);
    loginChannel_ = std::make_shared<UdpLoginDefaultQorUdpChannel>(std::move(receiver));
    if (session_) session_->setChannelHandler(loginChannel_);
}

void UdpAccessClient::deliverKcpOutput(uint32_t localIp, uint16_t localPort, uint32_t remoteIp,
                                       uint16_t remotePort, bool enable) {
    DeferringMutex::Guard g(mutex_);
    if (session_ && keepalive_.connected())
        session_->deliverKcpOutput(localIp, localPort, remoteIp, remotePort, enable);
}

int UdpAccessClient::sendChannelPacket(int channelId, const std::string& packet) {
    std::shared_ptr<udpcomm::UdpClientSession> s;
    {
        DeferringMutex::Guard g(mutex_);
        s = session_;
    }
    if (!s) return udpcomm::kChannelPacketTaken;
    try {
        std::vector<std::string> scratch;
        return s->sendChannelNetPacket(static_cast<uint8_t>(channelId), packet, scratch);
    } catch (...) {
        // The tunnel's packet path calls in here: nothing may escape to it.
        logDroppedException("channel packet");
        return udpcomm::kChannelPacketTaken;
    }
}

void UdpAccessClient::closeSession() {
    std::shared_ptr<udpcomm::UdpClientSession> s;
    {
        DeferringMutex::Guard g(mutex_);
        s.swap(session_);
        sessionUuid_.clear();
        keepalive_.setDisconnected();
        loginHeld_ = false;
    }
    if (s) {
        s->sendSessionClose();
        SessionOwner::dropSession(s);
    }
}

std::string UdpAccessClient::serverListText() const {
    DeferringMutex::Guard g(mutex_);
    return joinServerList(servers_);
}

void UdpAccessClient::eraseServerKey() {
    auto& store = KeyValueStore::getInstance();
    store.erase("kUdpAccessServerEccPubKey");
    store.save();
}

// ---- calls ----------------------------------------------------------------------------

void UdpAccessClient::sendOnSession(uint64_t id, const std::string& method, const std::string& body,
                                    int32_t timeoutMs, const std::shared_ptr<AsyncRpcCallbackBase>& cb) {
    if (cb) {
        calls_.addPending(id, cb);
        session_->asyncSendRpc(method, body, timeoutMs,
                               std::make_shared<DefaultUdpLoginCallback>(method, id, shared_from_this()));
    } else {
        session_->asyncSendRpcNoCallback(method, body, timeoutMs);
    }
}

void UdpAccessClient::asyncCall(const std::string& method, const std::string& body, int timeoutMs,
                                std::shared_ptr<AsyncRpcCallbackBase> callback) {
    DeferringMutex::Guard g(mutex_);
    const uint64_t id = ++nextReqId_;
    if (!started_ || !owner_.running()) {
        failLater(mutex_, callback, -1);
        return;
    }
    if (keepalive_.connected() && session_) {
        sendOnSession(id, method, body, timeoutMs, callback);
        return;
    }
    calls_.defer(id, method, body, timeoutMs, nowMs(), std::move(callback));
    owner_.wakeTimer();
}

void UdpAccessClient::sendOneWay(const std::string& method, const std::string& body) {
    DeferringMutex::Guard g(mutex_);
    const uint64_t id = ++nextReqId_;
    if (keepalive_.connected() && session_) {
        sendOnSession(id, method, body, 10000, nullptr);
        return;
    }
    calls_.defer(id, method, body, 5000, nowMs(), nullptr);
    owner_.wakeTimer();
    connect(servers_);
}

void UdpAccessClient::onResponse(uint64_t reqId, const std::string& body) {
    DeferringMutex::Guard g(mutex_);
    succeedLater(mutex_, calls_.takePending(reqId), body);
}

void UdpAccessClient::onFailure(uint64_t reqId, int code) {
    DeferringMutex::Guard g(mutex_);
    failLater(mutex_, calls_.takePending(reqId), code);
}

void UdpAccessClient::flushDeferredCalls() {
    calls_.flushDeferred(mutex_, nowMs(), [this](const DeferRpcObject& d, int32_t remainingMs) {
        sendOnSession(++nextReqId_, d.serviceMethod, d.envelope, remainingMs, d.callback);
    });
}

void UdpAccessClient::timeoutLoop() {
    // Asleep while no call is queued: a disconnected program has nothing to expire.
    owner_.runEvery(
        owner_.options().deferredTickMs, [&] { expireDeferredCalls(); },
        [&] { return calls_.anyDeferred(); });
}

void UdpAccessClient::expireDeferredCalls() {
    DeferringMutex::Guard g(mutex_);
    calls_.expireDeferred(mutex_, nowMs());
}

// ---- connect and login -------------------------------------------------------------------

int UdpAccessClient::connect(const std::vector<std::string>& servers, int32_t delayMs) {
    DeferringMutex::Guard g(mutex_);
    if (connecting_ || token_.empty() || !owner_.running()) return 0;
    servers_ = servers;
    connecting_ = true;
    loginReply_.reset();
    keepalive_.setDisconnected();
    const uint64_t gen = owner_.underThreadsLock([this] { return ++connectGen_; });
    owner_.wakeAll();
    auto self = shared_from_this();
    const uint64_t epoch = reportEpoch_;
    owner_.spawn("qor-access-conn",
                 [self, gen, epoch, delayMs] { self->connectAndLoginLoop(gen, epoch, delayMs); });
    return 0;
}

bool UdpAccessClient::report(uint64_t epoch, const std::function<void(IUdpAccessClientProtocol&)>& fn) {
    std::lock_guard reports(reportMutex_);
    std::shared_ptr<IUdpAccessClientProtocol> notify;
    {
        DeferringMutex::Guard g(mutex_);
        if (reportEpoch_ != epoch || !owner_.running() || token_.empty()) return false;
        notify = notify_;
    }
    if (notify) guardedCallback([&] { fn(*notify); });
    return true;
}

std::pair<std::string, std::string> UdpAccessClient::buildLoginRequest() {
    com::qor::im::proto::DevUserLoginRequest req;
    {
        DeferringMutex::Guard g(mutex_);
        req.set_uid(uid_);
        req.set_token(token_);
    }
    req.set_login_seq(nextLoginSeq());
    fillClientInfo(*req.mutable_client_info());
    return {"qauth", proto::serializeMessage(req)};
}

void UdpAccessClient::connectAndLoginLoop(uint64_t generation, uint64_t epoch, int32_t delayMs) {
    enum class Outcome { Stopped, Lost, Answered };
    Outcome outcome = Outcome::Stopped;
    com::qor::im::proto::DevUserLoginResponse resp;
    bool readable = false;
    std::vector<std::string> list;
    if (delayMs > 0) waitStop(delayMs, generation);
    while (owner_.running() && connectGen_ == generation) {
        bool ok = false;
        try {
            ok = tryServers(generation, epoch);
        } catch (...) {
            // The login thread's entry point: log, count as a failed pass.
            logDroppedException("login pass");
            ok = false;
        }
        int32_t pause = owner_.options().retryDelayMs;
        if (ok) {
            DeferringMutex::Guard g(mutex_);
            if (connectGen_ != generation) return;  // logout or stop took over
            if (!sessionUuid_.empty()) {
                // Decided in the same step that ends "connecting": a close
                // from here on is a close after this login, handled by the
                // event thread.
                connecting_ = false;
                if (!owner_.running() || token_.empty() || !loginReply_) return;
                const auto parsed = proto::parseMessage(*loginReply_, resp);
                readable = parsed != proto::ParseResult::Malformed && resp.has_code();
                for (const auto& s : servers_)
                    list.push_back(stripUdpScheme(s));
                loginHeld_ = readable && resp.code() == 0;
                if (loginHeld_) loginAtMs_ = nowMs();
                outcome = Outcome::Answered;
                break;
            }
            // A session the server closed before we got here is no login:
            // its close event found this loop running and cleared the name.
            // It counts against the same bound as a close after a login; a
            // session lost to the path gave the count back when it closed.
            if (reloginTries_ >= kMaxRelogins) {
                reloginTries_ = 0;
                connecting_ = false;
                outcome = Outcome::Lost;
                break;
            }
            pause = owner_.options().retryDelayMs << reloginTries_;
            ++reloginTries_;
        }
        if (waitStop(pause, generation)) break;
    }

    if (outcome == Outcome::Stopped) {
        DeferringMutex::Guard g(mutex_);
        if (connectGen_ == generation) connecting_ = false;
        return;
    }
    if (outcome == Outcome::Lost) {
        report(epoch, [](IUdpAccessClientProtocol& n) {
            n.OnLoginFail(kSessionLostCode, "session closed", "", "", "");
        });
        return;
    }
    if (!readable) {
        // A reply we cannot read is no login.
        report(epoch,
               [](IUdpAccessClientProtocol& n) { n.OnLoginFail(kLoginReplyUnreadableCode, "", "", "", ""); });
        return;
    }
    if (resp.code() != 0) {
        report(epoch, [&](IUdpAccessClientProtocol& n) {
            n.OnLoginFail(resp.code(), resp.msg(), resp.wan_ip(), resp.ip_country(), resp.ext());
        });
        return;
    }
    // The application hears of the login before the queued calls go out.
    if (!report(epoch, [&](IUdpAccessClientProtocol& n) {
            n.OnLoginSuccess(resp.wan_ip(), list, resp.ip_country(), resp.ext());
        }))
        return;
    DeferringMutex::Guard g(mutex_);
    if (connectGen_ != generation || !owner_.running()) return;
    onConnected();
}

bool UdpAccessClient::tryServers(uint64_t generation, uint64_t epoch) {
    std::vector<std::string> list;
    std::string text;
    {
        DeferringMutex::Guard g(mutex_);
        list = servers_;
        text = serverListText_;
    }
    for (const auto& entry : list) {
        if (!owner_.running() || connectGen_ != generation) return false;
        std::string host;
        int port = 443;
        parseServerUrl(entry, host, port);
        if (connectOne(host, port, generation, epoch)) return true;
        if (port != 53 && connectOne(host, 53, generation, epoch)) return true;
    }
    std::vector<std::string> mapped;
    splitString(mappedServerListText(text), ',', mapped);
    DeferringMutex::Guard g(mutex_);
    if (connectGen_ == generation && !sameServerList(mapped, servers_)) servers_ = mapped;
    return false;
}

bool UdpAccessClient::connectOne(const std::string& host, int port, uint64_t generation, uint64_t epoch) {
    std::string key;
    {
        DeferringMutex::Guard g(mutex_);
        if (token_.empty() || connectGen_ != generation || !owner_.running()) return false;
        key = serverKey_;
        loginReply_.reset();
    }
    if (!report(epoch, [](IUdpAccessClientProtocol& n) { n.OnLogining(); })) return false;

    bool started = false;
    auto s = owner_.openSession(key, host, port, started, [&] { return connectGen_ == generation; });
    auto& mgr = udpcomm::ResendPacketSessionMgr::getInstance();

    std::shared_ptr<udpcomm::UdpClientSession> old;
    {
        DeferringMutex::Guard g(mutex_);
        if (connectGen_ != generation) {
            old = s;  // a logout came in meanwhile: this session is not wanted
        } else {
            keepalive_.endThread();
            old = session_;
            session_ = s;
            sessionUuid_ = started ? s->getConnUuid() : std::string();
            if (started && loginChannel_) s->setChannelHandler(loginChannel_);
        }
    }
    if (old) {
        mgr.UnRegistSession(old);
        if (old == s) s->sendSessionClose();
        old->destroy();
        if (old == s) return false;
    }
    if (!started) {
        mgr.UnRegistSession(s);
        return false;
    }

    auto [method, body] = buildLoginRequest();
    std::string reply;
    try {
        reply = s->sendRpc(method, body, owner_.options().loginTimeoutMs);
        // Every login brings the session's stream manager (channels 33/34).
        s->attachKcpSessionMgr(nullptr);
    } catch (const udpcomm::QorException& e) {
        // The call failed or timed out: the next server is tried. A failure
        // the server answered with is its refusal, which the application
        // hears of (it is no server out of reach).
        logDroppedException("login call");
        if (udpcomm::failedByServer(e.errorCode(), e.getMessage()))
            report(epoch, [&](IUdpAccessClientProtocol& n) { n.OnLoginRefused(e.getMessage()); });
        return false;
    } catch (const std::exception&) {
        logDroppedException("login call");
        return false;
    }
    DeferringMutex::Guard g(mutex_);
    if (connectGen_ != generation || session_ != s) return false;
    loginReply_ = reply;
    return true;
}

void UdpAccessClient::onConnected() {
    keepalive_.setConnected();
    flushDeferredCalls();
    auto self = shared_from_this();
    keepalive_.startThread(
        owner_, mutex_, self, [self] { self->checkAlive(); }, nowSec());
}

void UdpAccessClient::checkAlive() {
    DeferringMutex::Guard g(mutex_);
    if (!keepalive_.connected()) {
        keepalive_.endThread();
        return;
    }
    if (keepalive_.pingDue(nowSec())) sendPing();
}

void UdpAccessClient::sendPing() {
    if (keepalive_.connected()) {
        keepalive_.ping(session_.get(), nowSec());
    } else if (uid_ != 0 && !token_.empty()) {
        connect(servers_);
    }
}

void UdpAccessClient::eventLoop() {
    owner_.runEvents([&](const udpcomm::SessionEvent& e) {
        if (e.kind == udpcomm::SESSION_EVENT_NOTIFY) {
            std::shared_ptr<IUdpAccessClientProtocol> notify;
            {
                DeferringMutex::Guard g(mutex_);
                notify = notify_;
            }
            if (notify) guardedCallback([&] { notify->OnNotify(e.method, e.body); });
            return;
        }
        if (e.kind != udpcomm::SESSION_EVENT_CLOSED) return;
        {
            DeferringMutex::Guard g(mutex_);
            if (e.connUuid.empty() || e.connUuid != sessionUuid_) return;
        }
        onCurrentSessionClosed(e.byServer);
    });
}

void UdpAccessClient::onCurrentSessionClosed(bool byServer) {
    uint64_t epoch = 0;
    int32_t delay = 0;
    bool relogin = false;
    {
        DeferringMutex::Guard g(mutex_);
        // While a connect loop runs, the close only tells it that the
        // session it got is gone.
        const bool wasLoggedIn = loginHeld_;
        loginHeld_ = false;
        sessionUuid_.clear();
        keepalive_.setDisconnected();
        // Only closes by the server in a row count (here or in a connect loop
        // under way): a link that drops twice within a minute is no server
        // that refuses the account.
        if (!byServer) reloginTries_ = 0;
        if (connecting_ || token_.empty() || !owner_.running()) return;
        if (wasLoggedIn && nowMs() - loginAtMs_ >= kStableLoginMs) reloginTries_ = 0;
        if (reloginTries_ < kMaxRelogins) {
            // Log in again, after a pause that grows with every close in a
            // row: a server that closes each login, or another device on the
            // same account, gets a handful of tries, not a storm.
            delay = owner_.options().retryDelayMs << reloginTries_;
            ++reloginTries_;
            if (!wasLoggedIn) {
                connect(servers_, delay);
                return;
            }
            relogin = true;
        } else {
            reloginTries_ = 0;
            if (!wasLoggedIn) return;  // the failed login was reported already
            // A connect loop still reporting this login must not mark the
            // client connected once its report returns.
            owner_.underThreadsLock([this] { ++connectGen_; });
        }
        epoch = reportEpoch_;
    }
    if (relogin) {
        // The application hears that its login is gone before the first
        // attempt to get it back; a logout meanwhile ends both.
        if (!report(epoch, [](IUdpAccessClientProtocol& n) { n.OnLoginLost(); })) return;
        DeferringMutex::Guard g(mutex_);
        if (reportEpoch_ == epoch) connect(servers_, delay);
        return;
    }
    // The application still thinks it is logged in: tell it that it is not.
    report(epoch, [](IUdpAccessClientProtocol& n) {
        n.OnLoginFail(kSessionLostCode, "session closed", "", "", "");
    });
}

void UdpAccessClient::retryNow() {
    DeferringMutex::Guard g(mutex_);
    if (!connecting_ || token_.empty() || !owner_.running()) return;
    // The running loop ends at its next check and its handshake at once (its
    // datagrams may have gone the old way, or nowhere); a fresh pass starts
    // with the first server.
    owner_.underThreadsLock([this] { ++connectGen_; });
    owner_.abortStart();
    connecting_ = false;
    connect(servers_);
}

// ---- inspection ----------------------------------------------------------------------------

bool UdpAccessClient::isConnected() const {
    DeferringMutex::Guard g(mutex_);
    return keepalive_.connected();
}

bool UdpAccessClient::isConnecting() const {
    DeferringMutex::Guard g(mutex_);
    return connecting_;
}

std::shared_ptr<udpcomm::UdpClientSession> UdpAccessClient::session() const {
    DeferringMutex::Guard g(mutex_);
    return session_;
}

std::vector<std::string> UdpAccessClient::servers() const {
    DeferringMutex::Guard g(mutex_);
    return servers_;
}

size_t UdpAccessClient::deferredCount() const {
    DeferringMutex::Guard g(mutex_);
    return calls_.deferredCount();
}

}  // namespace qor
