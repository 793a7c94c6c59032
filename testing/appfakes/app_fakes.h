#pragma once
// Recording fakes of the application's ports and of the window port.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "testing/fakes/call_log.h"
#include "app/port/window_port.h"

namespace qor::appfakes {

// An ordered, thread-safe list of call texts shared by several fakes.
using CallSequence = testing::CallLog<std::string>;

// A tunnel that keeps the state the real one would leave on the machine.
class FakeTunnel final : public app::TunnelPort {
public:
    explicit FakeTunnel(std::shared_ptr<CallSequence> log) : log_(std::move(log)) {}

    void fetchDefaultGateway() override;
    void init(int mtu, const std::string& local, const std::string& remote) override;
    bool open(std::string& errText) override;
    void startReadThread(app::PacketCallback callback) override;
    bool setupRoutes() override;
    int addBypassRouteViaDefaultGateway(const std::string& host) override;
    int deleteBypassRouteViaDefaultGateway(const std::string& host) override;
    int addBypassRoute(const std::string& host, uint32_t netmask, uint32_t gateway,
                       uint32_t ifIndex) override;
    int deleteBypassRoute(const std::string& host, uint32_t netmask, uint32_t gateway,
                          uint32_t ifIndex) override;
    void getDefaultGateway(uint32_t& gateway, uint32_t& ifIndex) override;
    void removeRoutes() override;
    void flushDnsCache() override;
    void stop() override;
    bool waitReadThread(uint32_t timeoutMs) override;
    void close() override;
    void writePacket(const std::string& packet) override;
    void setEndedCallback(std::function<void()> callback) override;
    void setPinsRestoredCallback(std::function<void()> callback) override;
    app::TunnelEnd endReason() const override;
    void setRoutesHeldCallback(std::function<void(bool held)> callback) override;
    // The tunnel ends for `why`: the read thread ends and reports it, here
    // on a thread of its own as the real one does.
    void endOnItsOwn(app::TunnelEnd why = app::TunnelEnd::kAdapterRemoved);
    // Another program's route starts or stops winning over the tunnel's.
    void hold(bool held);
    // The network gave back what it had dropped and the pins are back: the
    // report, on a thread of its own as the real one makes it.
    void restorePins();

    // Settings of the fake.
    std::string openError;  // non-empty: open fails with it
    bool setupRoutesResult = true;
    uint32_t gateway = 0x0A000001;  // 10.0.0.1
    uint32_t gatewayIndex = 2;
    // A host route through the gateway that the user had before (a pin of
    // the same host then fails as already there).
    void addOwnRoute(const std::string& host);
    // Called with the host at the start of each pin, on the pinning thread
    // (set it before the pins start): a pin that takes long blocks here.
    std::function<void(const std::string&)> beforePin;

    // State.
    bool isOpen() const;
    bool readerRunning() const;
    bool tunnelRoutes() const;
    std::set<std::string> gatewayPins() const;       // host routes through the gateway
    std::multiset<std::string> blockRoutes() const;  // "addr/mask via gw if"
    std::vector<std::string> written() const;
    app::PacketCallback readCallback() const;

private:
    std::shared_ptr<CallSequence> log_;
    mutable std::mutex mutex_;
    bool open_ = false;
    bool initialised_ = false;
    bool reader_ = false;
    bool routes_ = false;
    std::set<std::string> pins_;
    std::multiset<std::string> blocks_;
    std::vector<std::string> written_;
    app::PacketCallback callback_ = nullptr;
    std::function<void()> ended_;
    app::TunnelEnd endReason_ = app::TunnelEnd::kUnknown;
    std::function<void(bool)> held_;
    std::function<void()> pinsRestored_;
};

class FakeAccess final : public app::AccessPort {
public:
    explicit FakeAccess(std::shared_ptr<CallSequence> log) : log_(std::move(log)) {}

    void setDeviceId(const std::string& id) override;
    bool start(std::shared_ptr<IUdpAccessClientProtocol> notify, const std::string& accessUrl,
               const std::string& serverKey) override;
    void setPingInterval(int seconds) override;
    void setUserAndConnect(uint64_t uid, const std::string& token,
                           const std::vector<std::string>& servers) override;
    void logout() override;
    void retryNow() override;
    void createLoginChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver) override;
    int sendChannelPacket(int channelId, const std::string& packet) override;

    struct Start {
        // Weak: the receiver usually holds this fake, and a cycle would leak.
        std::weak_ptr<IUdpAccessClientProtocol> notify;
        std::string url, key;
    };
    struct Connect {
        uint64_t uid = 0;
        std::string token;
        std::vector<std::string> servers;
    };
    std::string deviceId() const;
    std::vector<Start> starts() const;
    std::vector<Connect> connects() const;
    std::vector<std::pair<int, std::string>> packets() const;
    std::shared_ptr<IAccessDataChannelProtocol> loginChannel() const;

private:
    std::shared_ptr<CallSequence> log_;
    mutable std::mutex mutex_;
    std::string deviceId_;
    std::vector<Start> starts_;
    std::vector<Connect> connects_;
    std::vector<std::pair<int, std::string>> packets_;
    std::shared_ptr<IAccessDataChannelProtocol> channel_;
};

class FakeRpc final : public app::RpcPort {
public:
    struct Call {
        std::string method, request;
        int32_t timeoutMs = 0;
        std::shared_ptr<AsyncRpcCallbackBase> callback;
    };
    void asyncCall(const std::string& method, const std::string& request, int32_t timeoutMs,
                   std::shared_ptr<AsyncRpcCallbackBase> callback) override;
    std::vector<Call> calls() const;

private:
    testing::CallLog<Call> calls_;
};

class FakeAllot final : public app::AllotPort {
public:
    explicit FakeAllot(std::shared_ptr<CallSequence> log) : log_(std::move(log)) {}
    void setCacheDir(const std::string& folder) override;
    void setAddresses(const std::string& url, const std::vector<std::string>& addresses) override;
    void start(const std::string& accessUrl, const std::string& text2, const std::string& text3,
               const std::string& text4, const std::string& text5) override;
    std::vector<std::string> lastAddresses() const;

private:
    std::shared_ptr<CallSequence> log_;
    mutable std::mutex mutex_;
    std::vector<std::string> addresses_;
};

// A window port with a window thread of its own: posts and sends are
// recorded, runOnWindowThread runs there; message boxes are recorded (and
// written to standard error, for tests that watch a child process).
class FakeWindowPort final : public app::WindowPort {
public:
    struct Message {
        app::WindowHandle window = nullptr;
        unsigned message = 0;
        uintptr_t wParam = 0;
        intptr_t lParam = 0;
        bool sent = false;
    };
    struct Box {
        std::wstring text, caption;
        unsigned flags = 0;
    };

    FakeWindowPort();
    ~FakeWindowPort() override;

    bool postMessage(app::WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) override;
    intptr_t sendMessage(app::WindowHandle window, unsigned message, uintptr_t wParam,
                         intptr_t lParam) override;
    bool runOnWindowThread(app::WindowHandle window, const std::function<void()>& fn) override;
    int messageBox(app::WindowHandle owner, const std::wstring& text, const std::wstring& caption,
                   unsigned flags) override;

    // Windows that "exist"; others are dead and get nothing.
    void addWindow(app::WindowHandle window);
    std::vector<Message> messages() const;
    std::vector<Box> boxes() const;
    // How many functions ran on the window thread through runOnWindowThread.
    size_t runs() const;
    std::thread::id windowThreadId() const { return threadId_; }
    // Bounded wait until n messages are recorded; the bound is scaled
    // (testing/support/timing.h).
    bool waitForMessages(size_t n, int timeoutMs) const;

private:
    void runTask(const std::function<void()>& fn);
    void loop();

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::set<app::WindowHandle> windows_;
    std::vector<Message> messages_;
    std::vector<Box> boxes_;
    size_t runs_ = 0;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

// Fakes wired into one AppServices (resolver: a dotted address as is,
// names from the map; exitProcess records the code).
struct FakeServices {
    FakeServices();
    app::AppServices services() const;

    std::shared_ptr<CallSequence> log;
    std::shared_ptr<FakeTunnel> tunnel;
    std::shared_ptr<FakeAccess> access;
    std::shared_ptr<FakeRpc> rpc;
    std::shared_ptr<FakeAllot> allot;
    std::shared_ptr<std::map<std::string, std::vector<std::string>>> names;
    // Called with the host at the start of each lookup (on the looking-up
    // thread): a resolver that does not answer is one that blocks here.
    std::shared_ptr<std::function<void(const std::string&)>> beforeLookup;
    std::shared_ptr<std::vector<int>> exitCodes;
    std::shared_ptr<int64_t> now;
    // What the start finds: DNS shut by a run that ended while connected.
    std::shared_ptr<bool> dnsShut = std::make_shared<bool>(false);
};

}  // namespace qor::appfakes
