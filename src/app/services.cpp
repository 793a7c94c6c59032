/*
 * Adapts the process-wide lower-layer objects to the port interfaces the application calls, and
 * keeps the one set of services that code without an owner can fetch. The adapters hold no data:
 * each call goes straight to a singleton or global below, so two sets from realServices() still
 * drive the same tunnel and session. appServices() builds the real set on first use unless
 * setAppServices() has installed another, and both go through one mutex-guarded holder. The host
 * lookup offered to the application is resolveIpv4(), which blocks its caller while the system
 * resolver works.
 */
#include "app/services.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tun_operation.h"
#include "rpc/accessclient.h"
#include "rpc/allotresolver.h"
#include "rpc/rpcproxy.h"
#include "transport/base/client_info.h"

namespace qor::app {

namespace {

class RealTunnel final : public TunnelPort {
public:
    static tunproxy::TunOperation& op() { return *tunproxy::TunOperation::instance(); }
    void fetchDefaultGateway() override { op().fetchDefaultGateway(); }
    void init(int mtu, const std::string& local, const std::string& remote) override {
        // The c_str() pointers borrow from local and remote, which are sure to live only until
        // this call returns.
        op().init(tunproxy::TunConfig{mtu, local.c_str(), remote.c_str()});
    }
    bool open(std::string& errText) override { return op().open(errText); }
    void startReadThread(PacketCallback callback) override { op().startReadThread(callback); }
    bool setupRoutes() override { return op().setupRoutes(); }
    int addBypassRouteViaDefaultGateway(const std::string& host) override {
        return op().addBypassRouteViaDefaultGateway(host);
    }
    int deleteBypassRouteViaDefaultGateway(const std::string& host) override {
        return op().deleteBypassRouteViaDefaultGateway(host);
    }
    int addBypassRoute(const std::string& host, uint32_t netmask, uint32_t gateway,
                       uint32_t ifIndex) override {
        return op().addBypassRoute(host, netmask, gateway, ifIndex);
    }
    int deleteBypassRoute(const std::string& host, uint32_t netmask, uint32_t gateway,
                          uint32_t ifIndex) override {
        return op().deleteBypassRoute(host, netmask, gateway, ifIndex);
    }
    void getDefaultGateway(uint32_t& gateway, uint32_t& ifIndex) override {
        // Both start at 0, so the caller reads 0 for gateway and interface if the lower call
        // leaves them unset.
        unsigned g = 0, i = 0;
        op().getDefaultGateway(g, i);
        gateway = g, ifIndex = i;
    }
    void removeRoutes() override { op().removeRoutes(); }
    void flushDnsCache() override { tunproxy::flushDnsCache(); }
    void stop() override { op().stop(); }
    bool waitReadThread(uint32_t timeoutMs) override { return op().waitReadThread(timeoutMs); }
    void close() override { op().close(); }
    void writePacket(const std::string& packet) override {
        // The port's writePacket returns nothing, so the error text ends here and the caller is
        // not told of a failed write.
        std::string err;
        op().writePacket(packet, err);
    }
    void setEndedCallback(std::function<void()> callback) override {
        op().setEndedCallback(std::move(callback));
    }
    void setPinsRestoredCallback(std::function<void()> callback) override {
        op().setPinsRestoredCallback(std::move(callback));
    }
    TunnelEnd endReason() const override {
        // Translated case by case rather than cast, so the numbering of the lower enum can differ
        // from TunnelEnd, whose values travel in a message parameter.
        switch (op().endReason()) {
            case tunproxy::TunnelEndReason::adapterRemoved:
                return TunnelEnd::kAdapterRemoved;
            case tunproxy::TunnelEndReason::routesTaken:
                return TunnelEnd::kRoutesTaken;
            case tunproxy::TunnelEndReason::routesRefused:
                return TunnelEnd::kRoutesRefused;
            case tunproxy::TunnelEndReason::guardLost:
                return TunnelEnd::kGuardLost;
            case tunproxy::TunnelEndReason::helperStopped:
                return TunnelEnd::kHelperStopped;
        }
        // Reached for a reason the switch does not list; a new lower-layer reason shows up as
        // kUnknown until it gets a case.
        return TunnelEnd::kUnknown;
    }
    void setRoutesHeldCallback(std::function<void(bool held)> callback) override {
        op().setRoutesHeldCallback(std::move(callback));
    }
};

class RealAccess final : public AccessPort {
public:
    static std::shared_ptr<UdpAccessClient> client() { return UdpAccessClient::instance(); }
    // Assigns through the reference deviceId() returns; the access client itself is not called.
    void setDeviceId(const std::string& id) override { qor::deviceId() = id; }
    bool start(std::shared_ptr<IUdpAccessClientProtocol> notify, const std::string& accessUrl,
               const std::string& serverKey) override {
        return client()->start(std::move(notify), accessUrl, serverKey);
    }
    void setPingInterval(int seconds) override { client()->setPingInterval(seconds); }
    void setUserAndConnect(uint64_t uid, const std::string& token,
                           const std::vector<std::string>& servers) override {
        client()->setUserAndConnect(uid, token, servers);
    }
    void logout() override { client()->logout(); }
    void retryNow() override { client()->retryNow(); }
    void createLoginChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver) override {
        client()->createLoginChannel(std::move(receiver));
    }
    int sendChannelPacket(int channelId, const std::string& packet) override {
        return client()->sendChannelPacket(channelId, packet);
    }
};

class RealRpc final : public RpcPort {
public:
    void asyncCall(const std::string& method, const std::string& request, int32_t timeoutMs,
                   std::shared_ptr<AsyncRpcCallbackBase> callback) override {
        QorRpcUdpProxy::instance()->asyncCall(method, request, timeoutMs, std::move(callback));
    }
};

class RealAllot final : public AllotPort {
public:
    void setCacheDir(const std::string& folder) override { AllotDnsResolver::instance().setCacheDir(folder); }
    void setAddresses(const std::string& url, const std::vector<std::string>& addresses) override {
        AllotDnsResolver::instance().setAddresses(url, addresses);
    }
    void start(const std::string& accessUrl, const std::string& text2, const std::string& text3,
               const std::string& text4, const std::string& text5) override {
        AllotDnsResolver::instance().start(accessUrl, text2, text3, text4, text5);
    }
};

// The mutex guards only the pointer. The set behind it is const and shared, so callers use their
// copy of the pointer without the lock.
struct Holder {
    std::mutex mutex;
    std::shared_ptr<const AppServices> services;
};
// A function-local static is built on first call, thread-safely, so code running during static
// initialization can use it too.
Holder& holder() {
    static Holder h;
    return h;
}

}  // namespace

// Gives an empty list for an empty host, most == 0 or a failed lookup, without telling these
// apart. With most 4 and six distinct addresses, the first four are returned and the log line
// names six.
std::vector<std::string> resolveIpv4(const std::string& host, size_t most) {
    std::vector<std::string> out;
    if (host.empty() || most == 0) return out;
    addrinfo hints{};
    // IPv4 only: the cast to sockaddr_in below relies on it.
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return out;
    size_t offered = 0;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        ++offered;
        // Goes on instead of breaking off, so that offered still counts the entries past the limit
        // for the log line.
        if (out.size() == most) continue;
        char buf[INET_ADDRSTRLEN] = {};
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // Compares the dotted text, so a repeated address takes up no place among the first most.
        if (::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf) &&
            std::find(out.begin(), out.end(), buf) == out.end())
            out.emplace_back(buf);
    }
    ::freeaddrinfo(list);
    if (out.size() == most && offered > most)
        tunproxy::msgInfo("server host %s resolves to %zu addresses; the first %zu are used", host.c_str(),
                          offered, most);
    return out;
}

AppServices realServices() {
    AppServices s;
    s.tunnel = std::make_shared<RealTunnel>();
    s.access = std::make_shared<RealAccess>();
    s.rpc = std::make_shared<RealRpc>();
    s.allot = std::make_shared<RealAllot>();
    // The lambda lets the default limit of kAddressesPerHost apply, since a std::function carries
    // no default arguments.
    s.resolveHost = [](const std::string& host) { return resolveIpv4(host); };
    s.exitProcess = [](int code) {
        // Threads of the lower layers still run: leave without running
        // static destructors under them, once the log's lines (the one that
        // explains the exit among them) are written out.
        tunproxy::log_write_out_for_exit();
        // _Exit does not promise to flush stdio buffers, so all open output streams are flushed
        // here first.
        std::fflush(nullptr);
        std::_Exit(code);
    };
    s.nowSeconds = [] {
        // Wall-clock time cut to whole seconds; it can jump, even backwards, when the system clock
        // is set.
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    s.dnsShutByEndedRun = [] { return tunproxy::dnsShutByEndedRun(); };
    return s;
}

// The returned pointer keeps its set alive even if another is installed meanwhile. realServices()
// runs under the lock, which is not recursive, so nothing it calls may come back here.
std::shared_ptr<const AppServices> appServices() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.services) h.services = std::make_shared<const AppServices>(realServices());
    return h.services;
}

void setAppServices(AppServices services) {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    // If nobody else holds the previous set, it is destroyed here with the lock held, so
    // destructors of its members must not call appServices() or setAppServices().
    h.services = std::make_shared<const AppServices>(std::move(services));
}

}  // namespace qor::app
