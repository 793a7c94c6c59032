#pragma once
// The lower layers as the application sees them: the tunnel object, the
// access client, the RPC proxy over the session and the allotment resolver,
// plus the process exit, the wall clock and the host-name lookup. In the
// program they are the real objects (realServices); tests install fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/base/interfaces.h"

namespace qor::app {

// Called on the tunnel's read thread with each packet read from the adapter.
using PacketCallback = void (*)(const std::string& packet);

// Why the tunnel ended on its own; the lParam of kConnectionEnded.
enum class TunnelEnd : uintptr_t {
    kUnknown = 0,
    kAdapterRemoved = 1,  // the adapter was deleted or set down for good
    kRoutesTaken = 2,     // another program took the tunnel's routes
    kRoutesRefused = 3,   // the tunnel's routes could not be added
    kGuardLost = 4,       // traffic or lookups outside the tunnel could not be stopped
    kHelperStopped = 5,   // the root helper that held the tunnel ended
};

class TunnelPort {
public:
    virtual ~TunnelPort() = default;
    virtual void fetchDefaultGateway() = 0;
    virtual void init(int mtu, const std::string& local, const std::string& remote) = 0;
    // false with a text when the adapter cannot be opened.
    virtual bool open(std::string& errText) = 0;
    virtual void startReadThread(PacketCallback callback) = 0;
    virtual bool setupRoutes() = 0;
    virtual int addBypassRouteViaDefaultGateway(const std::string& host) = 0;
    virtual int deleteBypassRouteViaDefaultGateway(const std::string& host) = 0;
    // netmask and gateway in host byte order.
    virtual int addBypassRoute(const std::string& host, uint32_t netmask, uint32_t gateway,
                               uint32_t ifIndex) = 0;
    virtual int deleteBypassRoute(const std::string& host, uint32_t netmask, uint32_t gateway,
                                  uint32_t ifIndex) = 0;
    virtual void getDefaultGateway(uint32_t& gateway, uint32_t& ifIndex) = 0;
    virtual void removeRoutes() = 0;
    virtual void flushDnsCache() = 0;
    virtual void stop() = 0;
    // true when the read thread has ended within the time.
    virtual bool waitReadThread(uint32_t timeoutMs) = 0;
    virtual void close() = 0;
    virtual void writePacket(const std::string& packet) = 0;
    // Called on the read thread when the tunnel ended on its own (the
    // adapter was deleted); it must not wait for that thread.
    virtual void setEndedCallback(std::function<void()> callback) = 0;
    // Why, once the ended callback was called.
    virtual TunnelEnd endReason() const = 0;
    // Called, on a thread of the tunnel's, when another program's route or
    // rule starts (true) or stops (false) sending traffic past the tunnel.
    virtual void setRoutesHeldCallback(std::function<void(bool held)> callback) = 0;
    // Called, on a thread of the tunnel's, when server pins the system had
    // dropped while the routes stood (a link that went down) were put back:
    // the way to the servers is there again.
    virtual void setPinsRestoredCallback(std::function<void()> callback) = 0;
};

class AccessPort {
public:
    virtual ~AccessPort() = default;
    // The process-wide device id the sessions and envelopes carry.
    virtual void setDeviceId(const std::string& id) = 0;
    virtual bool start(std::shared_ptr<IUdpAccessClientProtocol> notify, const std::string& accessUrl,
                       const std::string& serverKey) = 0;
    virtual void setPingInterval(int seconds) = 0;
    virtual void setUserAndConnect(uint64_t uid, const std::string& token,
                                   const std::vector<std::string>& servers) = 0;
    virtual void logout() = 0;
    // A connect or re-login under way starts over at once (the way to the
    // servers changed); any thread.
    virtual void retryNow() = 0;
    virtual void createLoginChannel(std::shared_ptr<IAccessDataChannelProtocol> receiver) = 0;
    virtual int sendChannelPacket(int channelId, const std::string& packet) = 0;
};

class RpcPort {
public:
    virtual ~RpcPort() = default;
    virtual void asyncCall(const std::string& method, const std::string& request, int32_t timeoutMs,
                           std::shared_ptr<AsyncRpcCallbackBase> callback) = 0;
};

class AllotPort {
public:
    virtual ~AllotPort() = default;
    virtual void setCacheDir(const std::string& folder) = 0;
    virtual void setAddresses(const std::string& url, const std::vector<std::string>& addresses) = 0;
    virtual void start(const std::string& accessUrl, const std::string& text2, const std::string& text3,
                       const std::string& text4, const std::string& text5) = 0;
};

struct AppServices {
    std::shared_ptr<TunnelPort> tunnel;
    std::shared_ptr<AccessPort> access;
    std::shared_ptr<RpcPort> rpc;
    std::shared_ptr<AllotPort> allot;
    // Dotted IPv4 addresses of a host (a dotted address comes back as is).
    std::function<std::vector<std::string>(const std::string& host)> resolveHost;
    // Ends the process with the code (never returns in the program).
    std::function<void(int code)> exitProcess;
    // Seconds since 1970.
    std::function<int64_t()> nowSeconds;
    // Whether DNS is shut by a run that ended while connected (none: never).
    std::function<bool()> dnsShutByEndedRun;
};

// The real lower layers.
AppServices realServices();

// The process-wide set used by the callbacks that have no owner to ask (the
// packet callback of the read thread); real until a test replaces it.
std::shared_ptr<const AppServices> appServices();
void setAppServices(AppServices services);

// Most addresses taken from one server name. A service hands out a few per
// name; the access client tries each in turn, five seconds per address and
// port that does not answer, so a fifth would be reached only after some
// forty seconds, and each one taken costs a host route. A name may resolve
// to thousands (a DNS answer over TCP carries some 4,000, a hosts file
// more).
constexpr size_t kAddressesPerHost = 4;

// Default host lookup: the first `most` distinct IPv4 addresses through the
// system resolver, in its order.
std::vector<std::string> resolveIpv4(const std::string& host, size_t most = kAddressesPerHost);

}  // namespace qor::app
