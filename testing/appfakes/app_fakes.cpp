/*
 * Stands in for the application's tunnel, access, RPC, allot and window services with in-memory
 * objects that record what they are told. The tunnel, access and allot fakes write to one shared
 * call log, so a test can check the order of calls across them, while arguments and state sit
 * behind each fake's own mutex and are read back as copies. Tunnel events are raised by the test
 * through restorePins(), hold() and endOnItsOwn(). The window fake owns a real thread that runs
 * queued tasks one at a time. FakeServices ties the fakes together and services() hands them out
 * as one AppServices.
 */
#include "testing/appfakes/app_fakes.h"

#include <thread>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

#include "testing/support/timing.h"

namespace qor::appfakes {

namespace {
std::string dotted(uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}
}  // namespace

// ---- tunnel ----

void FakeTunnel::fetchDefaultGateway() {
    log_->add("tun.fetchDefaultGateway");
}

void FakeTunnel::init(int mtu, const std::string& local, const std::string& remote) {
    log_->add("tun.init " + std::to_string(mtu) + " " + local + " " + remote);
    std::lock_guard lock(mutex_);
    initialised_ = true;
}

bool FakeTunnel::open(std::string& errText) {
    log_->add("tun.open");
    std::lock_guard lock(mutex_);
    // A configured openError wins over the missing init(), so a test gets exactly the text it set.
    // errText is left alone on success.
    if (!openError.empty() || !initialised_) {
        errText = openError.empty() ? "not initialised" : openError;
        return false;
    }
    open_ = true;
    return true;
}

void FakeTunnel::startReadThread(app::PacketCallback callback) {
    log_->add("tun.startReadThread");
    std::lock_guard lock(mutex_);
    // No thread is started: the reader counts as running only if the tunnel is open at this
    // moment. The callback is kept either way, for the test to fetch with readCallback() and feed
    // packets through.
    reader_ = open_;
    callback_ = callback;
}

bool FakeTunnel::setupRoutes() {
    log_->add("tun.setupRoutes");
    std::lock_guard lock(mutex_);
    // The flag and the result are independent: a test can make the call report failure while the
    // routes are marked as set, and on a closed tunnel the configured result is still returned.
    if (open_) routes_ = true;
    return setupRoutesResult;
}

int FakeTunnel::addBypassRouteViaDefaultGateway(const std::string& host) {
    // Runs before the log entry and outside the lock, so the hook can call this fake itself, for
    // example to add the same route first.
    if (beforePin) beforePin(host);
    log_->add("tun.pin " + host);
    std::lock_guard lock(mutex_);
    // As the routing table answers a second route of the same destination
    // and metric (ERROR_OBJECT_ALREADY_EXISTS).
    if (!pins_.insert(host).second) return 5010;
    return 0;
}

// Puts a route in the table without a log entry, as if it were there beforehand; a later pin of
// the same host then gets 5010.
void FakeTunnel::addOwnRoute(const std::string& host) {
    std::lock_guard lock(mutex_);
    pins_.insert(host);
}

int FakeTunnel::deleteBypassRouteViaDefaultGateway(const std::string& host) {
    log_->add("tun.unpin " + host);
    std::lock_guard lock(mutex_);
    // Returns 1 when a pin was removed and 0 when there was none, unlike deleteBypassRoute(),
    // which reports a missing route as -1.
    return pins_.erase(host) ? 1 : 0;
}

int FakeTunnel::addBypassRoute(const std::string& host, uint32_t netmask, uint32_t gw, uint32_t ifIndex) {
    const std::string route =
        host + "/" + dotted(netmask) + " via " + dotted(gw) + " if " + std::to_string(ifIndex);
    log_->add("tun.addRoute " + route);
    std::lock_guard lock(mutex_);
    blocks_.insert(route);
    return 0;
}

int FakeTunnel::deleteBypassRoute(const std::string& host, uint32_t netmask, uint32_t gw, uint32_t ifIndex) {
    const std::string route =
        host + "/" + dotted(netmask) + " via " + dotted(gw) + " if " + std::to_string(ifIndex);
    log_->add("tun.deleteRoute " + route);
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(route);
    if (it == blocks_.end()) return -1;
    // Erasing by iterator removes one copy; erasing by value would drop every duplicate and hide
    // an unbalanced add and delete.
    blocks_.erase(it);
    return 1;
}

void FakeTunnel::getDefaultGateway(uint32_t& gw, uint32_t& ifIndex) {
    std::lock_guard lock(mutex_);
    gw = gateway;
    ifIndex = gatewayIndex;
}

void FakeTunnel::removeRoutes() {
    log_->add("tun.removeRoutes");
    std::lock_guard lock(mutex_);
    // Only the tunnel's own routes go; pins and block routes stay until they are deleted one by
    // one, so leftovers show up in a test.
    routes_ = false;
}

void FakeTunnel::flushDnsCache() {
    log_->add("tun.flushDnsCache");
}

void FakeTunnel::stop() {
    log_->add("tun.stop");
    std::lock_guard lock(mutex_);
    // The ended callback is not called here; only endOnItsOwn() does that.
    reader_ = false;
}

// Never blocks and ignores the timeout: it reports whether the reader has already been stopped.
bool FakeTunnel::waitReadThread(uint32_t) {
    log_->add("tun.waitReadThread");
    std::lock_guard lock(mutex_);
    return !reader_;
}

void FakeTunnel::setEndedCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    ended_ = std::move(callback);
}

void FakeTunnel::setPinsRestoredCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    pinsRestored_ = std::move(callback);
}

// Announces restored pins without changing the pin set.
void FakeTunnel::restorePins() {
    std::function<void()> restored;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called after its release, because the callback may call back
        // into this fake and would otherwise deadlock on mutex_.
        restored = pinsRestored_;
    }
    log_->add("tun.pinsRestored");
    // The callback runs on a thread other than the caller's, yet the join means its effects are
    // complete when this returns.
    if (restored) std::thread(restored).join();
}

app::TunnelEnd FakeTunnel::endReason() const {
    std::lock_guard lock(mutex_);
    return endReason_;
}

void FakeTunnel::setRoutesHeldCallback(std::function<void(bool held)> callback) {
    std::lock_guard lock(mutex_);
    held_ = std::move(callback);
}

// Tells the callback whether routes are held, with the same copy, unlock and join steps as
// restorePins().
void FakeTunnel::hold(bool held) {
    std::function<void(bool)> told;
    {
        std::lock_guard lock(mutex_);
        told = held_;
    }
    log_->add(held ? "tun.held" : "tun.passes");
    if (told) std::thread(told, held).join();
}

void FakeTunnel::endOnItsOwn(app::TunnelEnd why) {
    std::function<void()> ended;
    {
        std::lock_guard lock(mutex_);
        // The reason and flags are set before the callback runs, so a callback that asks
        // endReason() or readerRunning() sees the ended state. The tunnel still counts as open
        // until close() is called.
        endReason_ = why;
        reader_ = false;
        routes_ = false;  // the kernel takes the adapter's routes with it
        ended = ended_;
    }
    log_->add("tun.ended");
    if (ended) std::thread(ended).join();
}

void FakeTunnel::close() {
    log_->add("tun.close");
    std::lock_guard lock(mutex_);
    open_ = false;
    // A closed tunnel needs init() again before open() succeeds. Pins and block routes survive the
    // close.
    initialised_ = false;
    routes_ = false;
}

void FakeTunnel::writePacket(const std::string& packet) {
    // Packets are kept apart from the call log, so traffic does not disturb checks on the order of
    // calls.
    std::lock_guard lock(mutex_);
    written_.push_back(packet);
}

bool FakeTunnel::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}
bool FakeTunnel::readerRunning() const {
    std::lock_guard lock(mutex_);
    return reader_;
}
bool FakeTunnel::tunnelRoutes() const {
    std::lock_guard lock(mutex_);
    return routes_;
}
std::set<std::string> FakeTunnel::gatewayPins() const {
    std::lock_guard lock(mutex_);
    return pins_;
}
std::multiset<std::string> FakeTunnel::blockRoutes() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}
std::vector<std::string> FakeTunnel::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}
app::PacketCallback FakeTunnel::readCallback() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

// ---- access ----

void FakeAccess::setDeviceId(const std::string& id) {
    log_->add("access.setDeviceId " + id);
    std::lock_guard lock(mutex_);
    deviceId_ = id;
}

bool FakeAccess::start(std::shared_ptr<IUdpAccessClientProtocol> notify, const std::string& accessUrl,
                       const std::string& serverKey) {
    log_->add("access.start " + accessUrl);
    std::lock_guard lock(mutex_);
    // Nothing is reported to notify here; it is kept so that a test can take it from starts() and
    // play the service's events itself.
    starts_.push_back(Start{std::move(notify), accessUrl, serverKey});
    return true;
}

void FakeAccess::setPingInterval(int seconds) {
    log_->add("access.setPingInterval " + std::to_string(seconds));
}

void FakeAccess::setUserAndConnect(uint64_t uid, const std::string& token,
                                   const std::vector<std::string>& servers) {
    // Only the uid is logged; the token and server list are found in connects().
    log_->add("access.setUserAndConnect " + std::to_string(uid));
    std::lock_guard lock(mutex_);
    connects_.push_back(Connect{uid, token, servers});
}

void FakeAccess::logout() {
    log_->add("access.logout");
}

void FakeAccess::retryNow() {
    log_->add("access.retryNow");
}

void FakeAccess::createLoginChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver) {
    log_->add("access.createLoginChannel");
    std::lock_guard lock(mutex_);
    // A later call replaces the receiver, so loginChannel() gives the newest one.
    channel_ = std::move(receiver);
}

int FakeAccess::sendChannelPacket(int channelId, const std::string& packet) {
    std::lock_guard lock(mutex_);
    packets_.emplace_back(channelId, packet);
    return 0;
}

std::string FakeAccess::deviceId() const {
    std::lock_guard lock(mutex_);
    return deviceId_;
}
std::vector<FakeAccess::Start> FakeAccess::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}
std::vector<FakeAccess::Connect> FakeAccess::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}
std::vector<std::pair<int, std::string>> FakeAccess::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}
std::shared_ptr<IAccessDataChannelProtocol> FakeAccess::loginChannel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

// ---- rpc, allot ----

void FakeRpc::asyncCall(const std::string& method, const std::string& request, int32_t timeoutMs,
                        std::shared_ptr<AsyncRpcCallbackBase> callback) {
    // The callback is stored and not called, so the call stays pending until the test answers it
    // through calls().
    calls_.add(Call{method, request, timeoutMs, std::move(callback)});
}
std::vector<FakeRpc::Call> FakeRpc::calls() const {
    return calls_.calls();
}

void FakeAllot::setCacheDir(const std::string& folder) {
    log_->add("allot.setCacheDir " + folder);
}
void FakeAllot::setAddresses(const std::string& url, const std::vector<std::string>& addresses) {
    // Logs only the number of addresses; the list itself replaces the earlier one and is read with
    // lastAddresses().
    log_->add("allot.setAddresses " + url + " " + std::to_string(addresses.size()));
    std::lock_guard lock(mutex_);
    addresses_ = addresses;
}
void FakeAllot::start(const std::string& accessUrl, const std::string&, const std::string&,
                      const std::string&, const std::string& text5) {
    log_->add("allot.start " + accessUrl + " " + text5);
}
std::vector<std::string> FakeAllot::lastAddresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

// ---- window port ----

FakeWindowPort::FakeWindowPort() {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mutex_);
    // Waits until the loop has published its id, because runTask() reads threadId_ without the
    // lock and relies on it not changing after construction.
    cv_.wait(lock, [this] { return threadId_ != std::thread::id(); });
}

FakeWindowPort::~FakeWindowPort() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the loop cannot miss it between testing its condition and going to
        // sleep.
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FakeWindowPort::loop() {
    std::unique_lock lock(mutex_);
    threadId_ = std::this_thread::get_id();
    cv_.notify_all();
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // An empty queue after the wait means stopping_ is set. Tasks queued before the stop are
        // still run first, so a runTask() caller is not left waiting.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task runs unlocked because the tasks queued by sendMessage() and runOnWindowThread()
        // take mutex_ themselves, and others must be able to queue work meanwhile.
        lock.unlock();
        task();
        lock.lock();
    }
}

// Runs fn on the window thread and returns once it has finished. Callers must not hold mutex_,
// which is taken here and by the tasks.
void FakeWindowPort::runTask(const std::function<void()>& fn) {
    // On the window thread itself, queueing and waiting would deadlock, since that thread is the
    // one that empties the queue.
    if (std::this_thread::get_id() == threadId_) {
        fn();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        // Capturing the caller's locals by reference works because the caller stays in the wait
        // below until done is set.
        tasks_.push_back([&] {
            fn();
            std::lock_guard l(doneMutex);
            done = true;
            // Notified with doneMutex still held: the waiter cannot return and destroy doneCv,
            // which lives on its stack, until this call is over.
            doneCv.notify_all();
        });
    }
    cv_.notify_all();
    std::unique_lock l(doneMutex);
    doneCv.wait(l, [&] { return done; });
}

void FakeWindowPort::addWindow(app::WindowHandle window) {
    std::lock_guard lock(mutex_);
    windows_.insert(window);
}

bool FakeWindowPort::postMessage(app::WindowHandle window, unsigned message, uintptr_t wParam,
                                 intptr_t lParam) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(window)) return false;
    // Recorded at once on the caller's thread, without passing through the task queue. The last
    // field is false for a posted message and true for a sent one.
    messages_.push_back(Message{window, message, wParam, lParam, false});
    cv_.notify_all();
    return true;
}

intptr_t FakeWindowPort::sendMessage(app::WindowHandle window, unsigned message, uintptr_t wParam,
                                     intptr_t lParam) {
    {
        // The lock covers only the window check and is released before runTask(), which needs it.
        std::lock_guard lock(mutex_);
        if (!windows_.count(window)) return 0;
    }
    // The record is made on the window thread, so it waits behind tasks queued earlier, and it
    // exists by the time this returns.
    runTask([&] {
        std::lock_guard lock(mutex_);
        messages_.push_back(Message{window, message, wParam, lParam, true});
        cv_.notify_all();
    });
    return 1;
}

bool FakeWindowPort::runOnWindowThread(app::WindowHandle window, const std::function<void()>& fn) {
    {
        std::lock_guard lock(mutex_);
        if (!windows_.count(window)) return false;
    }
    runTask([&] {
        fn();
        std::lock_guard lock(mutex_);
        // Counted after fn returns, so runs() covers completed calls only; fn itself runs without
        // the lock and may use this port.
        ++runs_;
    });
    return true;
}

int FakeWindowPort::messageBox(app::WindowHandle, const std::wstring& text, const std::wstring& caption,
                               unsigned flags) {
    // Also printed, so an unexpected box shows in the test's output. The call never waits for a
    // user and answers OK.
    std::fprintf(stderr, "MESSAGEBOX[%ls]: %ls\n", caption.c_str(), text.c_str());
    std::lock_guard lock(mutex_);
    boxes_.push_back(Box{text, caption, flags});
    return app::kIdOk;
}

std::vector<FakeWindowPort::Message> FakeWindowPort::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}
size_t FakeWindowPort::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}
std::vector<FakeWindowPort::Box> FakeWindowPort::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}
bool FakeWindowPort::waitForMessages(size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    // Shares cv_ with the task loop, so it can wake for unrelated changes and rechecks the count
    // each time. Returns false if fewer than n messages have arrived by the scaled timeout.
    return cv_.wait_for(lock, qor::testing::support::scaled(std::chrono::milliseconds(timeoutMs)),
                        [&] { return messages_.size() >= n; });
}

// ---- bundle ----

FakeServices::FakeServices()
    : log(std::make_shared<CallSequence>()),
      tunnel(std::make_shared<FakeTunnel>(log)),
      access(std::make_shared<FakeAccess>(log)),
      rpc(std::make_shared<FakeRpc>()),
      allot(std::make_shared<FakeAllot>(log)),
      names(std::make_shared<std::map<std::string, std::vector<std::string>>>()),
      beforeLookup(std::make_shared<std::function<void(const std::string&)>>()),
      exitCodes(std::make_shared<std::vector<int>>()),
      now(std::make_shared<int64_t>(1700000000)) {}

app::AppServices FakeServices::services() const {
    app::AppServices s;
    s.tunnel = tunnel;
    s.access = access;
    s.rpc = rpc;
    s.allot = allot;
    // The lambdas capture the shared pointers and not this object, so they keep working after the
    // FakeServices is gone, and changes a test makes later to the names, hook or clock are seen by
    // services already handed out.
    auto n = names;
    auto hook = beforeLookup;
    s.resolveHost = [n, hook](const std::string& host) -> std::vector<std::string> {
        // The hook sees every lookup, including those of plain addresses, and runs before the
        // table is read, so it can still change the answer.
        if (*hook) (*hook)(host);
        in_addr a{};
        // A dotted IPv4 address resolves to itself without a table entry; an unknown name gives an
        // empty list.
        if (inet_pton(AF_INET, host.c_str(), &a) == 1) return {host};
        auto it = n->find(host);
        return it == n->end() ? std::vector<std::string>{} : it->second;
    };
    auto codes = exitCodes;
    // Only records the code and returns, so the code under test carries on after asking to exit.
    s.exitProcess = [codes](int code) { codes->push_back(code); };
    auto t = now;
    s.nowSeconds = [t] { return *t; };
    auto shut = dnsShut;
    s.dnsShutByEndedRun = [shut] { return *shut; };
    return s;
}

}  // namespace qor::appfakes
