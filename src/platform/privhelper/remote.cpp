#include "platform/privhelper/remote.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/backends/backends.h"
#include "platform/kernel/kernel.h"
#include "platform/log/logsink.h"
#include "platform/privhelper/channel.h"
#include "platform/textform/textform.h"
#include "platform/resolvconf/resolvguard.h"

namespace qor::platform::privhelper {
namespace {

namespace df = dnsfilter;
namespace nl = netlink;
namespace k = kernel;

// What a refusal becomes in each facade: the system's "access denied".
constexpr df::Status kFilterAccessDenied = 5;

std::string dotted(uint32_t netOrder) {
    return textform::dottedQuad(netOrder);
}

// A request built by the op table; one that does not fit it (a value out of
// the protocol's range) is failed here without a call.
std::optional<Fields> request(Op op, Fields args) {
    auto r = makeRequest(op, std::move(args));
    if (!r)
        logLine(LogLevel::Warning, "helper: a request of " + std::string(opSpec(op).name) + " out of shape");
    return r;
}

Answer unsent() {
    Answer a;
    a.reply = {ReplyKind::Failed, {std::to_string(EINVAL)}};
    return a;
}

// The status a "failed" reply carries (its first field).
std::optional<long long> failedStatus(const Answer& a) {
    if (a.lost || a.reply.kind != ReplyKind::Failed || a.reply.fields.empty()) return std::nullopt;
    return parseSigned(a.reply.fields.front());
}

bool ok(const Answer& a) {
    return !a.lost && a.reply.kind == ReplyKind::Ok;
}

// A filter call's status: failed gives the helper's, refused "access
// denied", a lost helper the engine's failure.
df::Status filterStatus(const Answer& a) {
    if (ok(a)) return df::kOk;
    if (a.lost) return df::kEngineFailure;
    if (a.reply.kind == ReplyKind::Refused) return kFilterAccessDenied;
    const auto st = failedStatus(a);
    return st ? static_cast<df::Status>(*st) : df::kEngineFailure;
}

// A link call's result: 0 or a negative errno.
int linkResult(const Answer& a) {
    if (ok(a)) return 0;
    if (a.lost) return -EPIPE;
    if (a.reply.kind == ReplyKind::Refused) return -EPERM;
    const auto st = failedStatus(a);
    if (!st || *st == 0) return -EIO;
    return static_cast<int>(*st < 0 ? *st : -*st);
}

}  // namespace

HelperCallChannel::HelperCallChannel(std::shared_ptr<HelperChannel> channel)
    : channel_(std::move(channel)), bound_(HelperChannel::kReplyBound) {}

Answer HelperCallChannel::call(const Fields& request, int fd) {
    Answer a;
    if (request.empty()) {
        a.reply = {ReplyKind::Failed, {std::to_string(EINVAL)}};
        return a;
    }
    CallResult r =
        channel_->call(request.front(), Fields(request.begin() + 1, request.end()), fd, bound_.load());
    a.lost = r.reply.kind == ReplyKind::Failed && channel_->lost();
    a.reply = std::move(r.reply);
    a.fd = std::move(r.fd);
    return a;
}

// ---- session ----

bool RemoteSession::start(const std::string& deviceName, std::string& why) {
    const Answer hello = call(Op::Hello, {std::string(kProtocolVersion), deviceName});
    if (!ok(hello)) {
        why = hello.lost
                  ? "the helper ended"
                  : "hello " + (hello.reply.fields.empty() ? std::string() : hello.reply.fields.front());
        return false;
    }
    const Answer ex = call(Op::Exempt, {});
    const Fields& f = ex.reply.fields;
    if (!ok(ex) || f.size() != 5) {
        why = ex.lost ? "the helper ended" : "exempt " + (f.empty() ? std::string() : f.front());
        return false;
    }
    // The client's own sockets carry the helper's mark; nothing else is
    // taken for an exemption.
    const auto mark = f[0] == "mark" ? parseUnsigned(f[4], UINT32_MAX) : std::nullopt;
    if (!mark || *mark == 0) {
        why = "exempt: no usable mark (" + f[0] + ")";
        return false;
    }
    df::Exemption e;
    e.kind = df::Exemption::Kind::Mark;
    e.mark = static_cast<uint32_t>(*mark);
    std::lock_guard lock(m_);
    if (lostEarly_) {
        why = "the helper ended";
        return false;
    }
    deviceName_ = deviceName;
    exemption_ = e;
    started_ = true;
    return true;
}

Answer RemoteSession::call(const Fields& request, int fd) {
    Answer a = channel_->call(request, fd);
    if (a.lost) lost();
    return a;
}

Answer RemoteSession::call(Op op, Fields args, int fd) {
    const auto r = request(op, std::move(args));
    return r ? call(*r, fd) : unsent();
}

std::string RemoteSession::deviceName() const {
    std::lock_guard lock(m_);
    return deviceName_;
}

int RemoteSession::deviceIndex() const {
    std::lock_guard lock(m_);
    return deviceIndex_;
}

void RemoteSession::setDeviceIndex(int index) {
    std::lock_guard lock(m_);
    deviceIndex_ = index;
}

df::Exemption RemoteSession::exemption() const {
    std::lock_guard lock(m_);
    return exemption_;
}

bool RemoteSession::noteServers(const std::vector<uint32_t>& servers) {
    // Told each time: the helper keeps a tunnel's servers only while that
    // tunnel stands, and adding one it has is no change.
    std::vector<uint32_t> list(servers);
    // In address order, as a reader of the helper's log expects.
    std::sort(list.begin(), list.end(), [](uint32_t a, uint32_t b) { return ntohl(a) < ntohl(b); });
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.empty()) return true;
    std::vector<std::string> text;
    for (uint32_t s : list)
        text.push_back(dotted(s));
    return ok(call(Op::Servers, {joinList(text)}));
}

void RemoteSession::ending() {
    endTunnel("helper: the helper is ending; the tunnel is taken down");
}

void RemoteSession::lost() {
    endTunnel("helper: the connection to the helper is lost");
}

void RemoteSession::endTunnel(const char* why) {
    {
        std::lock_guard lock(m_);
        // Before the start is through, the start fails (and says so): no
        // tunnel has stood on it.
        if (!started_) lostEarly_ = true;
        if (lost_ || !started_) return;
        lost_ = true;
    }
    logLine(LogLevel::Warning, why);
    resolvconf::tellGuardLost();
}

// ---- routes ----

uint32_t RemoteRouteTable::getForwardTable(nl::ForwardRow* rows, size_t* count, bool sorted) {
    return local_.getForwardTable(rows, count, sorted);
}

nl::RoutePresence RemoteRouteTable::holdsRoute(const nl::ForwardRow& row) {
    const bool throughDevice = row.ifIndex != 0 && static_cast<int>(row.ifIndex) == session_->deviceIndex();
    if (throughDevice || row.mask != 0xFFFFFFFFu) return local_.holdsRoute(row);
    // A pin's way is the helper's choice (the machine's way to the server,
    // its metric included), not the row asked for: the pin stands while a
    // host row of the helper's to that server does.
    std::vector<nl::ForwardRow> rows;
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t count = 0;
        uint32_t status = local_.getForwardTable(nullptr, &count, false);
        if (status == nl::kRouteOk && count == 0) return nl::RoutePresence::Absent;
        if (status != nl::kRouteBufferTooSmall) return nl::RoutePresence::Unknown;
        rows.resize(count + count / 4 + 16);
        count = rows.size();
        status = local_.getForwardTable(rows.data(), &count, false);
        if (status != nl::kRouteOk) continue;
        rows.resize(count);
        const bool found = std::any_of(rows.begin(), rows.end(), [&](const nl::ForwardRow& r) {
            return r.dest == row.dest && r.mask == 0xFFFFFFFFu && r.proto == nl::kHelperRouteProto &&
                   static_cast<int>(r.ifIndex) != session_->deviceIndex();
        });
        return found ? nl::RoutePresence::Present : nl::RoutePresence::Absent;
    }
    return nl::RoutePresence::Unknown;
}

uint32_t RemoteRouteTable::createForwardEntry(const nl::ForwardRow& row) {
    return change(true, row);
}

uint32_t RemoteRouteTable::deleteForwardEntry(const nl::ForwardRow& row) {
    return change(false, row);
}

uint32_t RemoteRouteTable::change(bool add, const nl::ForwardRow& row) {
    // Through the helper's device a route of the tunnel; a host route around
    // it a pin to an access server; nothing else is the tunnel's to ask.
    const bool throughDevice = row.ifIndex != 0 && static_cast<int>(row.ifIndex) == session_->deviceIndex();
    const bool pin = !throughDevice && row.mask == 0xFFFFFFFFu;
    if (!throughDevice && !pin) return nl::kRouteAccessDenied;
    if (pin && add && !session_->noteServers({row.dest})) return nl::kRouteAccessDenied;
    // A deletion names no type; the helper matches its own row without it.
    const uint32_t type = row.type != 0 ? row.type : nl::kRouteTypeIndirect;
    // A pin names its server alone: the helper takes the machine's own way
    // there.
    const Answer a = throughDevice ? session_->call(add ? Op::RouteAdd : Op::RouteDel,
                                                    {dotted(row.dest), dotted(row.mask), dotted(row.nextHop),
                                                     std::to_string(type), std::to_string(row.metric1)})
                                   : session_->call(add ? Op::PinAdd : Op::PinDel, {dotted(row.dest)});
    if (ok(a)) return nl::kRouteOk;
    if (a.lost) return nl::kRouteGenericFailure;
    if (a.reply.kind == ReplyKind::Refused) return nl::kRouteAccessDenied;
    const auto st = failedStatus(a);
    return st ? static_cast<uint32_t>(*st) : nl::kRouteGenericFailure;
}

// ---- filters ----

df::Status RemoteFilterEngine::engineOpen(bool dynamic, df::EngineHandle* handle) {
    if (!handle) return df::kInvalidHandle;
    std::lock_guard lock(m_);
    *handle = nextHandle_++;
    handles_.push_back({*handle, dynamic, false});
    return df::kOk;
}

df::Status RemoteFilterEngine::engineClose(df::EngineHandle handle) {
    bool lastGuard = false;
    {
        std::lock_guard lock(m_);
        const auto it =
            std::find_if(handles_.begin(), handles_.end(), [&](const Handle& h) { return h.id == handle; });
        if (it == handles_.end()) return df::kInvalidHandle;
        const bool guarded = it->guarded;
        handles_.erase(it);
        lastGuard = guarded &&
                    std::none_of(handles_.begin(), handles_.end(), [](const Handle& h) { return h.guarded; });
    }
    return lastGuard ? filterStatus(session_->call(Op::DnsGuardRemove, {})) : df::kOk;
}

df::Status RemoteFilterEngine::subLayerGetByKey(df::EngineHandle, const df::Guid& key) {
    std::lock_guard lock(m_);
    return std::find(subLayers_.begin(), subLayers_.end(), key) != subLayers_.end() ? df::kOk
                                                                                    : df::kSubLayerNotFound;
}

df::Status RemoteFilterEngine::subLayerAdd(df::EngineHandle, const df::SubLayer& layer) {
    // Only recorded, as the real engine does: it has no filtering effect.
    std::lock_guard lock(m_);
    if (std::find(subLayers_.begin(), subLayers_.end(), layer.key) != subLayers_.end())
        return df::kAlreadyExists;
    subLayers_.push_back(layer.key);
    return df::kOk;
}

bool RemoteFilterEngine::partOfTheGuard(const df::Filter& filter) const {
    using Field = df::Condition::Field;
    bool dns = false;
    for (const df::Condition& c : filter.conditions) {
        switch (c.field) {
            case Field::RemotePort:
                if (c.port != 53) return false;
                dns = true;
                break;
            case Field::AppId:
                if (c.appId != df::appIdFor(session_->exemption())) return false;
                break;
            case Field::LocalInterface:
                if (c.luid == 0 || c.luid != static_cast<uint64_t>(session_->deviceIndex())) return false;
                break;
        }
    }
    return dns;
}

df::Status RemoteFilterEngine::filterAdd(df::EngineHandle handle, const df::Filter& filter, uint64_t* id) {
    {
        std::lock_guard lock(m_);
        const auto it =
            std::find_if(handles_.begin(), handles_.end(), [&](const Handle& h) { return h.id == handle; });
        // As the real engine: filters only in a dynamic session.
        if (it == handles_.end() || !it->dynamic) return df::kInvalidHandle;
    }
    if (!partOfTheGuard(filter)) return kFilterAccessDenied;
    const bool put = [&] {
        std::lock_guard lock(m_);
        return std::any_of(handles_.begin(), handles_.end(),
                           [&](const Handle& h) { return h.id == handle && h.guarded; });
    }();
    // The first filter puts the whole guard; the rest are in it already.
    if (!put) {
        const Answer a = session_->call(Op::DnsGuardPut, {});
        if (!ok(a)) return filterStatus(a);
    }
    {
        std::lock_guard lock(m_);
        const auto it =
            std::find_if(handles_.begin(), handles_.end(), [&](const Handle& h) { return h.id == handle; });
        if (it != handles_.end()) {
            it->guarded = true;
            if (id) *id = nextFilterId_;
            ++nextFilterId_;
            return df::kOk;
        }
        if (put || std::any_of(handles_.begin(), handles_.end(), [](const Handle& h) { return h.guarded; }))
            return df::kInvalidHandle;
    }
    // Closed meanwhile: the guard it put goes with it.
    session_->call(Op::DnsGuardRemove, {});
    return df::kInvalidHandle;
}

df::Status RemoteFilterEngine::convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) {
    return local_.convertInterfaceIndexToLuid(ifIndex, luid);
}

df::Status RemoteFilterEngine::appIdFromFileName(const std::wstring&, std::vector<uint8_t>* appId) {
    // As the real engine: the running program, whatever the path; exempt
    // as the helper made it.
    if (appId) *appId = df::appIdFor(session_->exemption());
    return df::kOk;
}

df::Status RemoteFilterEngine::leakGuardPut(const df::LeakGuard& spec) {
    // The helper guards its own device and reads the networks to let out
    // from the machine itself.
    if (spec.interfaceName != session_->deviceName()) return kFilterAccessDenied;
    return filterStatus(session_->call(Op::LeakGuardPut, {}));
}

df::Status RemoteFilterEngine::leakGuardRemove() {
    return filterStatus(session_->call(Op::LeakGuardRemove, {}));
}

// ---- resolver ----

bool RemoteResolver::apply(const resolvconf::InterfaceDns& dns) {
    if (dns.interfaceName != session_->deviceName()) return false;
    std::vector<std::string> servers;
    for (uint32_t s : dns.servers)
        servers.push_back(dotted(s));
    return ok(session_->call(Op::ResolverApply, {joinList(servers), dns.domain}));
}

bool RemoteResolver::revert(const std::string& interfaceName) {
    if (interfaceName != session_->deviceName()) return false;
    return ok(session_->call(Op::ResolverRevert, {}));
}

bool RemoteResolver::flushCaches() {
    return ok(session_->call(Op::ResolverFlush, {}));
}

// ---- links ----

int RemoteLinkWriter::setLinkUp(int index, bool up) {
    return linkResult(session_->call(Op::LinkUp, {std::to_string(index), up ? "1" : "0"}));
}

int RemoteLinkWriter::setLinkMtu(int index, uint32_t mtu) {
    return linkResult(session_->call(Op::LinkMtu, {std::to_string(index), std::to_string(mtu)}));
}

int RemoteLinkWriter::addIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) {
    return linkResult(session_->call(
        Op::Addr4Add, {std::to_string(index), dotted(local), std::to_string(prefixLen), dotted(peer)}));
}

int RemoteLinkWriter::deleteIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) {
    return linkResult(session_->call(
        Op::Addr4Del, {std::to_string(index), dotted(local), std::to_string(prefixLen), dotted(peer)}));
}

// ---- exemption ----

bool RemoteExemption::markSocket(int fd) {
    // Marked, and given the buffers a root client gives its own (this
    // process may not pass the system's ceiling).
    return ok(session_->call(Op::OwnSocket, {}, fd));
}

// ---- device ----

tun::DeviceOpener remoteDeviceOpener(std::shared_ptr<RemoteSession> session) {
    return [session](const std::string& interfaceName, tun::OpenedInterface& out) -> uint32_t {
        if (interfaceName != session->deviceName()) return k::err::AccessDenied;
        Answer a = session->call(Op::TunOpen, {});
        if (a.lost) return k::err::GenFailure;
        if (a.reply.kind == ReplyKind::Refused)
            return a.reply.fields.front() == kTunnelOwnedElsewhere ? k::err::SharingViolation
                                                                   : k::err::AccessDenied;
        if (a.reply.kind == ReplyKind::Failed) {
            // The errno of the helper's open, as Device::open maps its own.
            const auto e = failedStatus(a);
            return e && *e != 0 ? k::errorFromErrno(static_cast<int>(*e < 0 ? -*e : *e)) : k::err::GenFailure;
        }
        const auto index =
            a.reply.fields.empty() ? std::nullopt : parseUnsigned(a.reply.fields.front(), INT32_MAX);
        if (!index || *index == 0 || !a.fd) return k::err::GenFailure;
        session->setDeviceIndex(static_cast<int>(*index));
        out.fd = a.fd.release();
        out.index = static_cast<int>(*index);
        return k::err::Success;
    };
}

void installRemote(const std::shared_ptr<RemoteSession>& session) {
    // All six in one step: a thread in the middle of a tunnel operation
    // never meets a remote route table beside a local filter engine.
    backends::Backends set;
    if (session) {
        set.routeTable = std::make_shared<RemoteRouteTable>(session);
        set.linkWriter = std::make_shared<RemoteLinkWriter>(session);
        set.filterEngine = std::make_shared<RemoteFilterEngine>(session);
        set.exemption = std::make_shared<RemoteExemption>(session);
        set.resolver = std::make_shared<RemoteResolver>(session);
        set.deviceOpener = remoteDeviceOpener(session);
    }
    backends::publish(std::move(set));
}

}  // namespace qor::platform::privhelper
