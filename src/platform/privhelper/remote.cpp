#include "platform/privhelper/remote.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/kernel/kernel.h"
#include "platform/log/logsink.h"
#include "platform/privhelper/channel.h"
#include "platform/resolvconf/resolvguard.h"

namespace qor::platform::privhelper {
namespace {

namespace df = dnsfilter;
namespace nl = netlink;
namespace k = kernel;

// What a refusal becomes in each facade: the system's "access denied".
constexpr df::Status kFilterAccessDenied = 5;

std::string dotted(uint32_t netOrder) {
    char b[INET_ADDRSTRLEN] = {};
    in_addr a{netOrder};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

std::string hexOf(const uint8_t* p, size_t n) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xF];
    }
    return out;
}

std::string guidHex(const df::Guid& g) {
    return hexOf(g.bytes, sizeof g.bytes);
}

// The names the engine gives are wide; the messages carry UTF-8.
std::string utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        const auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string conditionField(const df::Condition& c) {
    switch (c.field) {
        case df::Condition::Field::RemotePort:
            return "port:" + std::to_string(c.port);
        case df::Condition::Field::AppId:
            return "app:" + hexOf(c.appId.data(), c.appId.size());
        case df::Condition::Field::LocalInterface:
            return "if:" + std::to_string(c.luid);
    }
    return {};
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
    const Answer hello = call({"hello", std::string(kProtocolVersion), deviceName});
    if (!ok(hello)) {
        why = hello.lost
                  ? "the helper ended"
                  : "hello " + (hello.reply.fields.empty() ? std::string() : hello.reply.fields.front());
        return false;
    }
    const Answer ex = call({"exempt"});
    const Fields& f = ex.reply.fields;
    if (!ok(ex) || f.size() != 5) {
        why = ex.lost ? "the helper ended" : "exempt " + (f.empty() ? std::string() : f.front());
        return false;
    }
    df::Exemption e;
    if (f[0] == "cgroup") {
        const auto level = parseUnsigned(f[3], 1024);
        if (!level || f[1].empty() || f[2].empty()) {
            why = "exempt: no usable cgroup";
            return false;
        }
        e.kind = df::Exemption::Kind::Cgroup;
        e.cgroupDir = f[1];
        e.nftPath = f[2];
        e.level = static_cast<int>(*level);
    } else if (f[0] == "mark") {
        const auto mark = parseUnsigned(f[4], UINT32_MAX);
        if (!mark) {
            why = "exempt: no usable mark";
            return false;
        }
        e.kind = df::Exemption::Kind::Mark;
        e.mark = static_cast<uint32_t>(*mark);
    } else {
        why = "exempt: unknown kind " + f[0];
        return false;
    }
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
    std::vector<std::string> list;
    {
        std::lock_guard lock(m_);
        std::set<uint32_t> all = servers_;
        all.insert(servers.begin(), servers.end());
        if (all == servers_) return true;
        // In address order, as a reader of the helper's log expects.
        std::vector<uint32_t> ordered(all.begin(), all.end());
        std::sort(ordered.begin(), ordered.end(), [](uint32_t a, uint32_t b) { return ntohl(a) < ntohl(b); });
        for (uint32_t s : ordered)
            list.push_back(dotted(s));
    }
    if (!ok(call({"servers", joinList(list)}))) return false;
    std::lock_guard lock(m_);
    servers_.insert(servers.begin(), servers.end());
    return true;
}

void RemoteSession::lost() {
    {
        std::lock_guard lock(m_);
        // Before the start is through, the start fails (and says so): no
        // tunnel has stood on it.
        if (!started_) lostEarly_ = true;
        if (lost_ || !started_) return;
        lost_ = true;
    }
    logLine(LogLevel::Warning, "helper: the connection to the helper is lost");
    resolvconf::tellGuardLost();
}

// ---- routes ----

uint32_t RemoteRouteTable::getForwardTable(nl::ForwardRow* rows, size_t* count, bool sorted) {
    return local_.getForwardTable(rows, count, sorted);
}

nl::RoutePresence RemoteRouteTable::holdsRoute(const nl::ForwardRow& row) {
    return local_.holdsRoute(row);
}

uint32_t RemoteRouteTable::createForwardEntry(const nl::ForwardRow& row) {
    const bool pin = row.mask == 0xFFFFFFFFu && static_cast<int>(row.ifIndex) != session_->deviceIndex();
    if (pin && !session_->noteServers({row.dest})) return nl::kRouteAccessDenied;
    return change("route-add", row);
}

uint32_t RemoteRouteTable::deleteForwardEntry(const nl::ForwardRow& row) {
    return change("route-del", row);
}

uint32_t RemoteRouteTable::change(const char* op, const nl::ForwardRow& row) {
    const Answer a = session_->call({op, dotted(row.dest), dotted(row.mask), dotted(row.nextHop),
                                     std::to_string(row.ifIndex), std::to_string(row.type),
                                     std::to_string(row.proto), std::to_string(row.metric1)});
    if (ok(a)) return nl::kRouteOk;
    if (a.lost) return nl::kRouteGenericFailure;
    if (a.reply.kind == ReplyKind::Refused) return nl::kRouteAccessDenied;
    const auto st = failedStatus(a);
    return st ? static_cast<uint32_t>(*st) : nl::kRouteGenericFailure;
}

// ---- filters ----

df::Status RemoteFilterEngine::engineOpen(bool dynamic, df::EngineHandle* handle) {
    const Answer a = session_->call({"filter-open", dynamic ? "1" : "0"});
    if (!ok(a)) return filterStatus(a);
    const auto h = a.reply.fields.empty() ? std::nullopt : parseUnsigned(a.reply.fields.front(), UINT64_MAX);
    if (!h || *h == 0) return df::kEngineFailure;
    if (handle) *handle = *h;
    return df::kOk;
}

df::Status RemoteFilterEngine::engineClose(df::EngineHandle handle) {
    return filterStatus(session_->call({"filter-close", std::to_string(handle)}));
}

df::Status RemoteFilterEngine::subLayerGetByKey(df::EngineHandle handle, const df::Guid& key) {
    return filterStatus(session_->call({"filter-sublayer-get", std::to_string(handle), guidHex(key)}));
}

df::Status RemoteFilterEngine::subLayerAdd(df::EngineHandle handle, const df::SubLayer& layer) {
    return filterStatus(session_->call({"filter-sublayer-add", std::to_string(handle), guidHex(layer.key),
                                        utf8(layer.displayName), utf8(layer.description),
                                        std::to_string(layer.flags), std::to_string(layer.weight)}));
}

df::Status RemoteFilterEngine::filterAdd(df::EngineHandle handle, const df::Filter& filter, uint64_t* id) {
    Fields request{"filter-add",
                   std::to_string(handle),
                   guidHex(filter.subLayerKey),
                   filter.layer == df::Layer::ConnectV4 ? "v4" : "v6",
                   std::to_string(static_cast<uint32_t>(filter.action)),
                   filter.weight ? std::to_string(*filter.weight) : "-"};
    for (const auto& c : filter.conditions)
        request.push_back(conditionField(c));
    const Answer a = session_->call(request);
    if (!ok(a)) return filterStatus(a);
    const auto got =
        a.reply.fields.empty() ? std::nullopt : parseUnsigned(a.reply.fields.front(), UINT64_MAX);
    if (!got) return df::kEngineFailure;
    if (id) *id = *got;
    return df::kOk;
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
    if (!session_->noteServers(spec.servers)) return kFilterAccessDenied;
    std::vector<std::string> servers, nets;
    for (uint32_t s : spec.servers)
        servers.push_back(dotted(s));
    for (const auto& [net, prefix] : spec.localNets)
        nets.push_back(dotted(net) + "/" + std::to_string(prefix));
    return filterStatus(
        session_->call({"leakguard-put", spec.interfaceName, joinList(servers), joinList(nets)}));
}

df::Status RemoteFilterEngine::leakGuardRemove() {
    return filterStatus(session_->call({"leakguard-remove"}));
}

// ---- resolver ----

bool RemoteResolver::apply(const resolvconf::InterfaceDns& dns) {
    std::vector<std::string> servers;
    for (uint32_t s : dns.servers)
        servers.push_back(dotted(s));
    return ok(session_->call({"resolver-apply", dns.interfaceName, joinList(servers), dns.domain}));
}

bool RemoteResolver::revert(const std::string& interfaceName) {
    return ok(session_->call({"resolver-revert", interfaceName}));
}

bool RemoteResolver::flushCaches() {
    return ok(session_->call({"resolver-flush"}));
}

// ---- links ----

int RemoteLinkWriter::setLinkUp(int index, bool up) {
    return linkResult(session_->call({"link-up", std::to_string(index), up ? "1" : "0"}));
}

int RemoteLinkWriter::setLinkMtu(int index, uint32_t mtu) {
    return linkResult(session_->call({"link-mtu", std::to_string(index), std::to_string(mtu)}));
}

int RemoteLinkWriter::addIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) {
    return linkResult(session_->call(
        {"addr4-add", std::to_string(index), dotted(local), std::to_string(prefixLen), dotted(peer)}));
}

int RemoteLinkWriter::deleteIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) {
    return linkResult(session_->call(
        {"addr4-del", std::to_string(index), dotted(local), std::to_string(prefixLen), dotted(peer)}));
}

// ---- exemption ----

bool RemoteExemption::markSocket(int fd) {
    // A socket of the helper's cgroup is exempt already.
    if (session_->exemption().kind == df::Exemption::Kind::Cgroup) return true;
    return ok(session_->call({"mark-socket"}, fd));
}

// ---- device ----

tun::DeviceOpener remoteDeviceOpener(std::shared_ptr<RemoteSession> session) {
    return [session](const std::string& interfaceName, tun::OpenedInterface& out) -> uint32_t {
        if (interfaceName != session->deviceName()) return k::err::AccessDenied;
        Answer a = session->call({"tun-open"});
        if (a.lost) return k::err::GenFailure;
        if (a.reply.kind == ReplyKind::Refused) return k::err::AccessDenied;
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
    if (!session) {
        nl::setRouteTable(nullptr);
        df::setFilterEngine(nullptr);
        df::setExemptionSource(nullptr);
        resolvconf::setBackend(nullptr);
        nl::setLinkWriter(nullptr);
        tun::setDeviceOpener(nullptr);
        return;
    }
    nl::setRouteTable(std::make_shared<RemoteRouteTable>(session));
    df::setFilterEngine(std::make_shared<RemoteFilterEngine>(session));
    df::setExemptionSource(std::make_shared<RemoteExemption>(session));
    resolvconf::setBackend(std::make_shared<RemoteResolver>(session));
    nl::setLinkWriter(std::make_shared<RemoteLinkWriter>(session));
    tun::setDeviceOpener(remoteDeviceOpener(session));
}

}  // namespace qor::platform::privhelper
