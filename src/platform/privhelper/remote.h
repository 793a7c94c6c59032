#pragma once
// The client's side of the root helper: the platform calls that need root
// (routes, filters, resolver, the device, link writes, the exemption) sent
// over a channel to the helper, each shaped as the real backend answers
// (its status values), so the tunnel engine cannot tell the difference.
// Reads (the route table, links) stay local: they need no privilege.
//
// A refused request answers as the kernel's "access denied" would; a
// failed one with the status the helper's real call returned.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/route.h"
#include "platform/netlink/writer.h"
#include "platform/privhelper/protocol.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"

namespace qor::platform::privhelper {

// One request's outcome: the reply and the descriptor that came with it, or
// lost when the helper is gone (no reply will come).
struct Answer {
    bool lost = false;
    Reply reply;
    OwnedFd fd;
};

// A request/reply channel to the helper; one call at a time per channel is
// the channel's own business.
class ICallChannel {
public:
    virtual ~ICallChannel() = default;
    // Sends the request, `fd` passed with it when >= 0, and waits for its
    // reply.
    virtual Answer call(const Fields& request, int fd = -1) = 0;
};

class HelperChannel;

// A HelperChannel as a call channel: a call the channel could not carry
// because it is lost is an Answer with lost set.
class HelperCallChannel : public ICallChannel {
public:
    explicit HelperCallChannel(std::shared_ptr<HelperChannel> channel);
    Answer call(const Fields& request, int fd = -1) override;
    // How long a reply may take (the channel's bound by default): the first
    // reply of a helper started through pkexec waits for the password.
    void setReplyBound(std::chrono::milliseconds bound) { bound_ = bound; }

private:
    std::shared_ptr<HelperChannel> channel_;
    std::atomic<std::chrono::milliseconds> bound_;
};

// What the adapters share: the channel, the helper's device and the
// exemption the helper made.
class RemoteSession {
public:
    explicit RemoteSession(std::shared_ptr<ICallChannel> channel) : channel_(std::move(channel)) {}

    // "hello" with the device's name, then "exempt". False with why.
    bool start(const std::string& deviceName, std::string& why);
    // A call; the first one that finds the helper gone reports it (lost()).
    Answer call(const Fields& request, int fd = -1);
    // A call of `op` built by the op table (args that do not fit it fail
    // without a call).
    Answer call(Op op, Fields args, int fd = -1);

    std::string deviceName() const;
    int deviceIndex() const;
    void setDeviceIndex(int index);
    dnsfilter::Exemption exemption() const;

    // Tells the helper access servers of the tunnel (it adds them to the
    // tunnel's list); true when none or the helper took them.
    bool noteServers(const std::vector<uint32_t>& servers);

    // The helper is gone: said once (once started), and the tunnel then
    // ends as when its device goes (through the resolver layer's guard-lost
    // report: the helper was the resolver's guard).
    void lost();
    // The helper says it is ending: the tunnel ends as when it is lost, and
    // is taken down through the helper while it still serves.
    void ending();

private:
    // Said once, once started; the tunnel then ends through the guard-lost
    // report.
    void endTunnel(const char* why);

    std::shared_ptr<ICallChannel> channel_;
    mutable std::mutex m_;
    std::string deviceName_;
    int deviceIndex_ = 0;
    dnsfilter::Exemption exemption_;
    bool started_ = false;
    bool lostEarly_ = false;  // lost before the start was through
    bool lost_ = false;
};

// Reads local (the kernel's table); route-add/route-del remote. A host
// route not through the helper's device is a server pin: its destination
// goes to the helper with "servers" first.
class RemoteRouteTable : public netlink::IRouteTable {
public:
    explicit RemoteRouteTable(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}
    uint32_t getForwardTable(netlink::ForwardRow* rows, size_t* count, bool sorted) override;
    uint32_t createForwardEntry(const netlink::ForwardRow& row) override;
    uint32_t deleteForwardEntry(const netlink::ForwardRow& row) override;
    netlink::RoutePresence holdsRoute(const netlink::ForwardRow& row) override;

private:
    uint32_t change(bool add, const netlink::ForwardRow& row);
    std::shared_ptr<RemoteSession> session_;
    netlink::LinuxRouteTable local_;
};

// The filter engine as the tunnel engine uses it, over the helper's one
// DNS guard: sessions, sublayers and filters are kept here, answered with
// the real engine's status values, and the first filter of a dynamic
// session puts the guard (the helper computes its rules: lookups leave
// through the tunnel or from the client's exempt sockets only); the close
// of the last session that put it takes it out. A filter that is not part
// of that guard (no port 53, another interface, another exemption) is
// refused. The interface's luid and the program's application id are
// computed here as the real engine does (the id from the helper's
// exemption). leakguard-* remote. No descriptor keeps a remote table: the
// helper's connection does.
class RemoteFilterEngine : public dnsfilter::IFilterEngine {
public:
    explicit RemoteFilterEngine(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}
    dnsfilter::Status engineOpen(bool dynamic, dnsfilter::EngineHandle* handle) override;
    dnsfilter::Status engineClose(dnsfilter::EngineHandle handle) override;
    dnsfilter::Status subLayerGetByKey(dnsfilter::EngineHandle handle, const dnsfilter::Guid& key) override;
    dnsfilter::Status subLayerAdd(dnsfilter::EngineHandle handle, const dnsfilter::SubLayer& layer) override;
    dnsfilter::Status filterAdd(dnsfilter::EngineHandle handle, const dnsfilter::Filter& filter,
                                uint64_t* id) override;
    dnsfilter::Status convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) override;
    dnsfilter::Status appIdFromFileName(const std::wstring& path, std::vector<uint8_t>* appId) override;
    std::vector<int> keepAliveDescriptors(dnsfilter::EngineHandle) override { return {}; }
    dnsfilter::Status leakGuardPut(const dnsfilter::LeakGuard& spec) override;
    dnsfilter::Status leakGuardRemove() override;

private:
    bool partOfTheGuard(const dnsfilter::Filter& filter) const;

    struct Handle {
        dnsfilter::EngineHandle id = 0;
        bool dynamic = false;
        bool guarded = false;  // its filters put the guard
    };
    std::shared_ptr<RemoteSession> session_;
    dnsfilter::NftFilterEngine local_;  // only its luid of an interface is used
    std::mutex m_;                      // over what follows; never held over a call
    std::vector<Handle> handles_;
    std::vector<dnsfilter::Guid> subLayers_;  // kept for the program's life, as the real engine's
    dnsfilter::EngineHandle nextHandle_ = 1;
    uint64_t nextFilterId_ = 1;
};

// resolver-apply/revert/flush remote; recovery after a crash is the
// helper's.
class RemoteResolver : public resolvconf::IResolverBackend {
public:
    explicit RemoteResolver(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}
    std::string name() const override { return "helper"; }
    bool apply(const resolvconf::InterfaceDns& dns) override;
    bool revert(const std::string& interfaceName) override;
    bool flushCaches() override;

private:
    std::shared_ptr<RemoteSession> session_;
};

// link-up, link-mtu, addr4-add, addr4-del.
class RemoteLinkWriter : public netlink::ILinkWriter {
public:
    explicit RemoteLinkWriter(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}
    int setLinkUp(int index, bool up) override;
    int setLinkMtu(int index, uint32_t mtu) override;
    int addIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) override;
    int deleteIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) override;

private:
    std::shared_ptr<RemoteSession> session_;
};

// The helper's exemption; in mark mode sockets go to it to be marked.
class RemoteExemption : public dnsfilter::IExemptionSource {
public:
    explicit RemoteExemption(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}
    dnsfilter::Exemption exemption() override { return session_->exemption(); }
    bool markSocket(int fd) override;

private:
    std::shared_ptr<RemoteSession> session_;
};

// tun-open: the helper's descriptor and index for the session's device
// (another name is refused as access denied).
tun::DeviceOpener remoteDeviceOpener(std::shared_ptr<RemoteSession> session);

// Every seam above set to the session's adapters in one switch
// (platform/backends); with nullptr all of them back to the process's own
// at once.
void installRemote(const std::shared_ptr<RemoteSession>& session);

}  // namespace qor::platform::privhelper
