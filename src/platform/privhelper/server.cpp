#include "platform/privhelper/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/leftovers/leftovers.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/log/logsink.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/privhelper/logbudget.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/textform/textform.h"
#include "platform/tun/tun.h"

namespace qor::platform::privhelper {
namespace {

namespace df = dnsfilter;
namespace nl = netlink;

// The peer's pidfd (Linux 6.5); the C library's headers may not name it yet.
#ifdef SO_PEERPIDFD
constexpr int kSoPeerPidfd = SO_PEERPIDFD;
#else
constexpr int kSoPeerPidfd = 77;
#endif

constexpr size_t kMaxResolverServers = 8;
constexpr size_t kMaxConditions = 8;

// The main table's IPv4 rows.
bool readRoutes(nl::LinuxRouteTable& table, std::vector<nl::ForwardRow>& rows) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t count = 0;
        uint32_t status = table.getForwardTable(nullptr, &count, false);
        if (status == nl::kRouteOk && count == 0) {
            rows.clear();
            return true;
        }
        if (status != nl::kRouteBufferTooSmall) return false;
        rows.resize(count + count / 4 + 16);
        count = rows.size();
        status = table.getForwardTable(rows.data(), &count, false);
        if (status == nl::kRouteOk) {
            rows.resize(count);
            return true;
        }
    }
    return false;
}

// Strict dotted quad.
std::optional<uint32_t> ipv4(const std::string& text) {
    in_addr a{};
    if (text.empty() || text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return a.s_addr;
}

std::optional<std::vector<uint32_t>> ipv4List(const std::string& field, size_t max) {
    std::vector<uint32_t> out;
    for (const std::string& item : splitList(field)) {
        const auto a = ipv4(item);
        if (!a || out.size() == max) return std::nullopt;
        out.push_back(*a);
    }
    return out;
}

// What no access server can be: unspecified, loopback, multicast, broadcast.
bool usableServer(uint32_t netOrder) {
    const uint32_t a = ntohl(netOrder);
    return a != 0 && (a >> 24) != 127 && (a >> 28) != 0xE && a != 0xFFFFFFFFu;
}

std::optional<df::Guid> guid(const std::string& hex) {
    const auto bytes = textform::bytesFromHex(hex);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    df::Guid g;
    std::copy(bytes->begin(), bytes->end(), g.bytes);
    return g;
}

// A session socket's buffers, as a root client sizes its own.
constexpr int kSessionSocketBuffer = 4 << 20;
// The widest prefix a tunnel's own address is given (its pair is a /32).
constexpr uint8_t kNarrowestTunnelPrefix = 24;
// The helper's rows carry a protocol of its own: a delete matches only
// them, never an administrator's row that is the same in every other field.
constexpr uint32_t kRouteProto = nl::kHelperRouteProto;

// What a tunnel's address can be: no unspecified, loopback, link-local,
// multicast, reserved or broadcast address.
bool tunnelAddress(uint32_t netOrder) {
    const uint32_t a = ntohl(netOrder);
    return a != 0 && (a >> 24) != 0 && (a >> 24) != 127 && (a >> 16) != 0xA9FE && (a >> 28) < 0xE;
}

// Whether the machine has `addr` on an interface other than `own`, inside
// a network it has on a link (its network and broadcast address, and every
// neighbour there, such as a LAN's resolver), or routes through it as a
// gateway.
bool machineUses(uint32_t addr, int own) {
    std::vector<nl::Ipv4Address> addresses;
    if (nl::dumpIpv4Addresses(addresses) != 0) return true;  // unknown: refused
    for (const auto& a : addresses) {
        if (a.index == own) continue;
        const uint32_t mask = a.prefixLen == 0 ? 0 : htonl(~0u << (32 - std::min<int>(a.prefixLen, 32)));
        if (a.local == addr || a.address == addr || (addr & mask) == (a.address & mask)) return true;
    }
    nl::LinuxRouteTable table;
    std::vector<nl::ForwardRow> rows;
    if (!readRoutes(table, rows)) return true;
    return std::any_of(rows.begin(), rows.end(), [&](const nl::ForwardRow& r) {
        return static_cast<int>(r.ifIndex) != own && r.nextHop == addr;
    });
}

// Whether (hop, ifIndex) is how the machine itself reaches `server`: the
// best route to it that is neither through the tunnel's device nor one of
// this connection's own, or the machine's default route.
bool machinesWay(uint32_t server, uint32_t hop, uint32_t ifIndex, int device,
                 const std::vector<nl::ForwardRow>& own) {
    nl::LinuxRouteTable table;
    std::vector<nl::ForwardRow> rows;
    if (!readRoutes(table, rows)) return false;
    const nl::ForwardRow* best = nullptr;
    for (const nl::ForwardRow& r : rows) {
        if (static_cast<int>(r.ifIndex) == device || r.ifIndex == 0) continue;
        const bool mine = std::any_of(own.begin(), own.end(), [&](const nl::ForwardRow& o) {
            return o.dest == r.dest && o.mask == r.mask && o.nextHop == r.nextHop && o.ifIndex == r.ifIndex;
        });
        if (mine) continue;
        if ((r.mask == 0 && r.nextHop == hop && r.ifIndex == ifIndex)) return true;
        if ((server & r.mask) != r.dest) continue;
        if (!best || ntohl(r.mask) > ntohl(best->mask) || (r.mask == best->mask && r.metric1 < best->metric1))
            best = &r;
    }
    return best && best->ifIndex == ifIndex && best->nextHop == hop;
}

// Announcements of the machine's links (rtnetlink's link group): the
// tunnel's device going is what ends a tunnel, read as it happens so the
// machine's tunnel-owner claim is not held past it. -1 when none can be had
// (the device is then checked at the next request).
int openLinkEvents() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what has come, without waiting: whether anything came (or was lost
// for want of room, which may have been anything).
bool drainLinkEvents(int fd) {
    if (fd < 0) return true;
    bool any = false;
    char buf[8192];
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) any = true;
        break;
    }
    return any;
}

// The alias the helper gives each device it makes: only root in the
// device's namespace can set or change it, so at a later start it tells the
// helper's own devices from another program's of the same name.
constexpr const char* kDeviceMark = "qorhelper";

int markOwnDevice(int index) {
    return nl::setLinkAlias(index, kDeviceMark);
}

// What an account's connections may log in a window, however often it
// reconnects: the rest is counted, and the count said when it may log again.
LogBudget& accountLog() {
    static LogBudget budget(60, std::chrono::minutes(1));
    return budget;
}

// A line on behalf of the account `uid`, within its budget.
void logFor(uid_t uid, LogLevel level, const std::string& text) {
    uint64_t dropped = 0;
    if (!accountLog().admit(uid, LogBudget::Clock::now(), dropped)) return;
    if (dropped > 0)
        logLine(LogLevel::Warning, "helper: " + std::to_string(dropped) + " lines of uid " +
                                       std::to_string(uid) + " were not logged");
    logLine(level, text);
}

Fields statusReply(uint32_t status) {
    return status == 0 ? okReply() : failedReply(status);
}
Fields errnoReply(int rc) {
    return rc == 0 ? okReply() : failedReply(rc < 0 ? -rc : rc, std::strerror(rc < 0 ? -rc : rc));
}

}  // namespace

Session::Session(const ucred& peer, OwnedFd pidfd, SessionLimits limits)
    : peer_(peer), pidfd_(std::move(pidfd)), limits_(limits) {}

Session::~Session() {
    giveBack();
}

Fields Session::refuse(const std::string& op, const std::string& why) {
    // A client that sends nothing but refused requests, on one connection
    // or reconnecting without end, must not fill root's disk: its account's
    // first few lines in a minute are logged, the rest counted.
    logFor(peer_.uid, LogLevel::Warning, "helper: refused " + op.substr(0, 64) + ": " + why);
    return refusedReply(why);
}

Fields Session::refuseUnread(const std::string& why) {
    return refuse("a request", why);
}

bool Session::ownIndex(const std::string& field) const {
    const auto v = parseUnsigned(field, 0x7fffffff);
    return index_ > 0 && v && static_cast<int>(*v) == index_;
}

bool Session::peerAlive() const {
    // Signal 0 through the pidfd: the process taken at accept, never a
    // later one that got its pid.
    return pidfd_ && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0;
}

Fields Session::handle(const Fields& request, OwnedFd passed, OwnedFd& outFd) {
    const std::string& name = request.front();
    if (givenBack_) return refuse(name, "the connection has ended");
    const Checked checked = checkRequest(request, static_cast<bool>(passed));
    if (!checked.spec) return refuse(name, checked.why);
    const Fields args(request.begin() + 1, request.end());
    if (checked.spec->op == Op::Hello) {
        if (hello_) return refuse(name, "hello already given");
        hello_ = true;
        device_ = args[1];
        logFor(peer_.uid, LogLevel::Info,
               "helper: serving pid " + std::to_string(peer_.pid) + " uid " + std::to_string(peer_.uid) +
                   " for " + device_);
        return okReply({std::to_string(::getpid())});
    }
    if (!hello_) return refuse(name, "no hello yet");
    return dispatch(checked.spec->op, name, args, std::move(passed), outFd);
}

Fields Session::dispatch(Op op, const std::string& name, const Fields& a, OwnedFd passed, OwnedFd& outFd) {
    // Every field is of its kind already (checkRequest); what is checked
    // here is whether it is this connection's own.
    switch (op) {
        case Op::Hello:
            break;
        case Op::Servers: {
            const auto list = ipv4List(a[0], kMaxListItems);
            if (!list || !std::all_of(list->begin(), list->end(), usableServer))
                return refuse(name, "not an access server address");
            // Added to the list: two pins told at once each keep theirs.
            std::set<uint32_t> all = servers_;
            all.insert(list->begin(), list->end());
            if (all.size() > limits_.servers) return refuse(name, "too many access servers");
            servers_ = std::move(all);
            return okReply();
        }
        case Op::TunOpen: {
            // The last tunnel's device may have gone a moment ago, its
            // announcement not yet read.
            checkDevice();
            if (index_ > 0) return refuse(name, "the device is open already");
            // One owner of the machine's tunnel, whoever started it: beside
            // another's live tunnel nothing of it is touched.
            const bool heldBefore = netcmdlock::tunnelOwnerHeld();
            bool another = false;
            if (const std::string why = netcmdlock::claimTunnelOwner(&another); !why.empty())
                return refuse(name, another ? std::string(kTunnelOwnedElsewhere) : why);
            tun::OpenedInterface opened;
            int rc = tun::openInterface(device_, opened);
            if (rc == 0 && (rc = markOwnDevice(opened.index)) != 0)
                ::close(opened.fd);  // the device goes with it
            if (rc != 0) {
                // No tunnel came of it: the claim is not kept for nothing.
                if (!heldBefore) netcmdlock::releaseTunnelOwner();
                return errnoReply(rc);
            }
            ownsTunnel_ = !heldBefore;
            index_ = opened.index;
            outFd.reset(opened.fd);
            return okReply({std::to_string(index_)});
        }
        case Op::LinkUp:
            if (!ownIndex(a[0])) return refuse(name, "not the program's device");
            return errnoReply(nl::setLinkUp(index_, a[1] == "1"));
        case Op::LinkMtu: {
            if (!ownIndex(a[0])) return refuse(name, "not the program's device");
            const auto mtu = parseUnsigned(a[1], 65535);
            if (!mtu || *mtu < 576) return refuse(name, "MTU out of range");
            return errnoReply(nl::setLinkMtu(index_, static_cast<uint32_t>(*mtu)));
        }
        case Op::Addr4Add:
        case Op::Addr4Del:
            return address(op == Op::Addr4Add, a);
        case Op::RouteAdd:
        case Op::RouteDel:
            return route(op == Op::RouteAdd, a);
        case Op::PinAdd:
        case Op::PinDel:
            return pin(op == Op::PinAdd, a);
        case Op::ResolverApply: {
            if (index_ <= 0) return refuse(name, "no device yet");
            const auto list = ipv4List(a[0], kMaxResolverServers);
            if (!list) return refuse(name, "not a list of at most 8 IPv4 addresses");
            exemption();  // the fail-closed table exempts the client
            if (!resolvconf::backend()->apply({device_, *list, a[1]}))
                return failedReply(EIO, "the resolver refused");
            resolverApplied_ = device_;
            return okReply();
        }
        case Op::ResolverRevert:
            if (!resolverApplied_) return failedReply(ENOENT, "no resolver entry of this connection");
            if (!resolvconf::backend()->revert(device_)) return failedReply(EIO, "the resolver refused");
            resolverApplied_.reset();
            return okReply();
        case Op::ResolverFlush:
            return resolvconf::backend()->flushCaches() ? okReply() : failedReply(EIO, "no cache flushed");
        case Op::Exempt: {
            const df::Exemption& e = exemption();
            return okReply({e.kind == df::Exemption::Kind::Cgroup ? "cgroup" : "mark", e.cgroupDir, e.nftPath,
                            std::to_string(e.level), std::to_string(e.mark)});
        }
        case Op::OwnSocket: {
            int type = 0, domain = 0;
            socklen_t len = sizeof type;
            struct stat st {};
            if (::fstat(passed.get(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
                ::getsockopt(passed.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
                (len = sizeof domain, ::getsockopt(passed.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len)) !=
                    0 ||
                type != SOCK_DGRAM || (domain != AF_INET && domain != AF_INET6))
                return refuse(name, "not a UDP socket");
            if (exemption().kind == df::Exemption::Kind::Mark && !df::markOwnSocket(passed.get()))
                return failedReply(errno, std::strerror(errno));
            // The room a root client gives its session socket, past the
            // system's ceiling for a process without the right to pass it.
            const int bytes = kSessionSocketBuffer;
            if (::setsockopt(passed.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 ||
                ::setsockopt(passed.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
                return failedReply(errno, std::strerror(errno));
            return okReply();
        }
        case Op::FilterOpen: {
            if (handles_.size() >= limits_.filterHandles) return refuse(name, "too many filter sessions");
            df::EngineHandle h = 0;
            if (const df::Status s = engine().engineOpen(a[0] == "1", &h); s != df::kOk)
                return failedReply(s);
            handles_.insert(h);
            return okReply({std::to_string(h)});
        }
        case Op::FilterClose:
        case Op::SublayerGet:
        case Op::SublayerAdd: {
            const auto h = parseUnsigned(a[0], UINT64_MAX);
            if (!h || !handles_.count(*h)) return refuse(name, "not a handle of this connection");
            if (op == Op::FilterClose) {
                handles_.erase(*h);
                return statusReply(engine().engineClose(*h));
            }
            const auto key = guid(a[1]);
            if (!key) return refuse(name, "not a key");
            if (op == Op::SublayerGet) return statusReply(engine().subLayerGetByKey(*h, *key));
            const auto flags = parseUnsigned(a[2], UINT32_MAX);
            const auto weight = parseUnsigned(a[3], UINT16_MAX);
            if (!flags || !weight) return refuse(name, "malformed sublayer");
            df::SubLayer layer{*key, L"qorclient", L"", static_cast<uint32_t>(*flags),
                               static_cast<uint16_t>(*weight)};
            return statusReply(engine().subLayerAdd(*h, layer));
        }
        case Op::FilterAdd:
            return filterAdd(a);
        case Op::LeakGuardPut:
            return leakGuardPut();
        case Op::LeakGuardRemove:
            if (!leakGuard_) return okReply();
            leakGuard_ = false;
            return statusReply(engine().leakGuardRemove());
    }
    return refuse(name, "unknown op");
}

Fields Session::address(bool add, const Fields& a) {
    const std::string op = add ? "addr4-add" : "addr4-del";
    if (!ownIndex(a[0])) return refuse(op, "not the program's device");
    const auto local = ipv4(a[1]);
    const auto prefix = parseUnsigned(a[2], 32);
    const auto peer = ipv4(a[3]);
    if (!local || !prefix || !peer) return refuse(op, "malformed address");
    const auto p = static_cast<uint8_t>(*prefix);
    const auto held = std::find_if(addresses_.begin(), addresses_.end(), [&](const Address& x) {
        return x.local == *local && x.peer == *peer && x.prefix == p;
    });
    if (!add) {
        if (held == addresses_.end()) return refuse(op, "not an address of this connection");
        const int rc = nl::deleteIpv4Address(index_, *local, p, *peer);
        if (rc == 0 || rc == -EADDRNOTAVAIL) addresses_.erase(held);
        return errnoReply(rc);
    }
    if (held != addresses_.end()) return errnoReply(-EEXIST);
    if (addresses_.size() >= limits_.addresses) return refuse(op, "too many addresses");
    // What a tunnel's point-to-point pair can be: never a prefix route over
    // a large part of the address space, nor an address the machine uses
    // for anything else.
    if (p < kNarrowestTunnelPrefix) return refuse(op, "a prefix wider than a tunnel's");
    for (uint32_t x : {*local, *peer}) {
        if (x == *peer && x == 0) continue;  // no peer: not point-to-point
        if (!tunnelAddress(x)) return refuse(op, "not an address a tunnel can have");
        if (machineUses(x, index_)) return refuse(op, "an address the machine uses elsewhere");
    }
    const int rc = nl::addIpv4Address(index_, *local, p, *peer);
    if (rc == 0) addresses_.push_back({*local, *peer, p});
    return errnoReply(rc);
}

Fields Session::route(bool add, const Fields& a) {
    const std::string op = add ? "route-add" : "route-del";
    if (index_ <= 0) return refuse(op, "no device yet");
    nl::ForwardRow row;
    row.dest = *ipv4(a[0]);
    row.mask = *ipv4(a[1]);
    row.nextHop = *ipv4(a[2]);
    row.ifIndex = static_cast<uint32_t>(index_);
    const auto type = parseUnsigned(a[3], UINT32_MAX);
    const auto metric = parseUnsigned(a[4], UINT32_MAX);
    if (nl::maskToPrefix(row.mask) < 0 || (row.dest & ~row.mask) != 0 || !type ||
        (*type != nl::kRouteTypeDirect && *type != nl::kRouteTypeIndirect) || !metric)
        return refuse(op, "malformed route");
    row.type = static_cast<uint32_t>(*type);
    row.proto = kRouteProto;
    row.metric1 = static_cast<uint32_t>(*metric);
    return add ? addRow(op, row, false) : deleteRow(row);
}

Fields Session::pin(bool add, const Fields& a) {
    const std::string op = add ? "pin-add" : "pin-del";
    nl::ForwardRow row;
    row.dest = *ipv4(a[0]);
    row.mask = 0xFFFFFFFFu;
    row.nextHop = *ipv4(a[1]);
    const auto ifIndex = parseUnsigned(a[2], 0x7fffffff);
    const auto type = parseUnsigned(a[3], UINT32_MAX);
    const auto metric = parseUnsigned(a[4], UINT32_MAX);
    if (!ifIndex || !type || (*type != nl::kRouteTypeDirect && *type != nl::kRouteTypeIndirect) || !metric)
        return refuse(op, "malformed pin");
    row.ifIndex = static_cast<uint32_t>(*ifIndex);
    row.type = static_cast<uint32_t>(*type);
    row.proto = kRouteProto;
    row.metric1 = static_cast<uint32_t>(*metric);
    if (!add) return deleteRow(row);
    if (!servers_.count(row.dest)) return refuse(op, "not an access server");
    if (static_cast<int>(row.ifIndex) == index_) return refuse(op, "a pin goes around the device");
    // Only the way the machine itself goes to that server (or its default
    // way): a pin never sends the server's traffic somewhere of the
    // client's choosing.
    if (!machinesWay(row.dest, row.nextHop, row.ifIndex, index_, routes_))
        return refuse(op, "not the machine's way to that server");
    return addRow(op, row, true);
}

Fields Session::addRow(const std::string& op, const nl::ForwardRow& row, bool isPin) {
    const size_t pins = static_cast<size_t>(std::count_if(routes_.begin(), routes_.end(), [&](const auto& r) {
        return static_cast<int>(r.ifIndex) != index_;
    }));
    if (isPin ? pins >= limits_.pins : routes_.size() - pins >= limits_.routes)
        return refuse(op, "too many routes");
    auto& table = *nl::routeTable();
    // Recorded before it exists: a kill of the helper in between still
    // leaves the record its next start sweeps by.
    if (isPin) leftovers::recordRoute(row);
    const uint32_t status = table.createForwardEntry(row);
    if (status == nl::kRouteOk) {
        routes_.push_back(row);
    } else if (isPin) {
        leftovers::forgetRoute(row);
    }
    return statusReply(status);
}

Fields Session::deleteRow(const nl::ForwardRow& row) {
    // Only a row this connection added: never the machine's own route that
    // happens to look the same.
    const auto held = std::find_if(routes_.begin(), routes_.end(), [&](const nl::ForwardRow& r) {
        return r.dest == row.dest && r.mask == row.mask && r.nextHop == row.nextHop &&
               r.ifIndex == row.ifIndex && r.metric1 == row.metric1;
    });
    if (held == routes_.end()) return failedReply(nl::kRouteNotFound, "not a route of this connection");
    const nl::ForwardRow mine = *held;
    const uint32_t status = nl::routeTable()->deleteForwardEntry(mine);
    if (status == nl::kRouteOk || status == nl::kRouteNotFound) {
        routes_.erase(held);
        if (static_cast<int>(mine.ifIndex) != index_) leftovers::forgetRoute(mine);
    }
    return statusReply(status);
}

Fields Session::filterAdd(const Fields& a) {
    const std::string op = "filter-add";
    const auto h = parseUnsigned(a[0], UINT64_MAX);
    if (!h || !handles_.count(*h)) return refuse(op, "not a handle of this connection");
    if (filters_ >= limits_.filters) return refuse(op, "too many filters");
    const auto key = guid(a[1]);
    const auto action = parseUnsigned(a[3], UINT32_MAX);
    if (!key || !action ||
        (*action != static_cast<uint32_t>(df::Action::Block) &&
         *action != static_cast<uint32_t>(df::Action::Permit)))
        return refuse(op, "malformed filter");
    df::Filter f;
    f.subLayerKey = *key;
    f.layer = a[2] == "v4" ? df::Layer::ConnectV4 : df::Layer::ConnectV6;
    f.action = static_cast<df::Action>(*action);
    if (a[4] != "-") f.weight = static_cast<uint8_t>(*parseUnsigned(a[4], 255));
    for (size_t i = 5; i < a.size(); ++i) {
        const std::string& c = a[i];
        df::Condition cond{};
        if (c.rfind("port:", 0) == 0) {
            cond.field = df::Condition::Field::RemotePort;
            cond.port = static_cast<uint16_t>(*parseUnsigned(c.substr(5), 65535));
        } else if (c.rfind("app:", 0) == 0) {
            const auto id = textform::bytesFromHex(c.substr(4));
            if (!id || *id != df::appIdFor(exemption())) return refuse(op, "not the client's own exemption");
            cond.field = df::Condition::Field::AppId;
            cond.appId = *id;
        } else {
            if (!ownIndex(c.substr(3))) return refuse(op, "not the program's device");
            cond.field = df::Condition::Field::LocalInterface;
            cond.luid = static_cast<uint64_t>(index_);
        }
        f.conditions.push_back(std::move(cond));
    }
    uint64_t id = 0;
    const df::Status s = engine().filterAdd(*h, f, &id);
    if (s != df::kOk) return failedReply(s);
    ++filters_;
    return okReply({std::to_string(id)});
}

Fields Session::leakGuardPut() {
    const std::string op = "leakguard-put";
    // A guard only around a tunnel that stands: without one it would only
    // block other accounts' traffic.
    nl::LinkInfo link;
    if (index_ <= 0 || nl::linkByIndex(index_, link) != 0 || link.name != device_)
        return refuse(op, "no tunnel device");
    df::LeakGuard spec;
    spec.interfaceName = device_;
    exemption();
    const df::Status s = engine().leakGuardPut(spec);
    if (s == df::kOk) leakGuard_ = true;
    return statusReply(s);
}

const df::Exemption& Session::exemption() {
    if (!exemption_) {
        exemption_ = peerAlive() ? df::joinCgroupFor(peer_.pid, pidfd_.get()) : std::nullopt;
        if (!exemption_) {
            df::Exemption mark;
            mark.kind = df::Exemption::Kind::Mark;
            mark.mark = df::kOwnTrafficMark;
            exemption_ = mark;
        }
        df::setExemptionSource(df::givenExemption(*exemption_));
    }
    return *exemption_;
}

df::NftFilterEngine& Session::engine() {
    if (!engine_) engine_ = std::make_unique<df::NftFilterEngine>();
    return *engine_;
}

bool Session::holdsTunnel() const {
    return !routes_.empty() || !handles_.empty() || leakGuard_ || resolverApplied_.has_value();
}

void Session::checkDevice() {
    if (index_ <= 0) return;
    nl::LinkInfo link;
    if (nl::linkByIndex(index_, link) == 0 && link.name == device_) return;
    endTunnel("its device " + device_ + " is gone");
}

void Session::endTunnel(const std::string& why) {
    const bool held = resolverApplied_ || leakGuard_ || engine_ || !routes_.empty() || !addresses_.empty() ||
                      index_ > 0 || !servers_.empty() || ownsTunnel_;
    if (resolverApplied_ && !resolvconf::backend()->revert(*resolverApplied_))
        logLine(LogLevel::Warning,
                "helper: the resolver of " + *resolverApplied_ + " could not be given back");
    resolverApplied_.reset();
    if (engine_) {
        if (leakGuard_) engine_->leakGuardRemove();
        for (df::EngineHandle h : handles_)
            engine_->engineClose(h);
        engine_.reset();  // what is left of its tables goes with its sockets
    }
    leakGuard_ = false;
    handles_.clear();
    filters_ = 0;
    auto& table = *nl::routeTable();
    size_t removed = 0;
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        const uint32_t status = table.deleteForwardEntry(*it);
        const bool gone = status == nl::kRouteOk || status == nl::kRouteNotFound;
        if (status == nl::kRouteOk) ++removed;
        // A pin's record stays for the next start when it could not go.
        if (gone && static_cast<int>(it->ifIndex) != index_) leftovers::forgetRoute(*it);
    }
    routes_.clear();
    // The device goes with its tunnel, whatever the client did with its
    // descriptor (made it persistent, gave it to another owner): by its
    // index, and only while that index is still the device made here.
    bool deviceGone = false;
    if (index_ > 0) {
        nl::LinkInfo link;
        if (nl::linkByIndex(index_, link) == 0 && link.name == device_) {
            deviceGone = nl::deleteLink(index_) == 0;
            if (!deviceGone)
                logLine(LogLevel::Warning, "helper: the device " + device_ + " could not be removed");
        }
    }
    index_ = 0;
    addresses_.clear();
    servers_.clear();
    if (ownsTunnel_) netcmdlock::releaseTunnelOwner();
    ownsTunnel_ = false;
    if (held)
        logFor(peer_.uid, LogLevel::Info,
               "helper: the tunnel of pid " + std::to_string(peer_.pid) + " ended (" + why + "); gave back " +
                   std::to_string(removed) + " routes" +
                   (deviceGone ? " and the device " + device_ : std::string()));
}

void Session::giveBack() {
    if (givenBack_) return;
    givenBack_ = true;
    endTunnel("the connection ended");
    if (exemption_) {
        df::setExemptionSource(nullptr);
        // The pid is written back only while it is still the client's.
        if (!df::leaveCgroupFor(*exemption_, pidfd_ ? peer_.pid : 0, pidfd_.get()))
            logLine(LogLevel::Warning, "helper: " + exemption_->cgroupDir + " stays for the next start");
    }
}

void logLeftOutLines() {
    for (const auto& [uid, count] : accountLog().takeDropped())
        logLine(LogLevel::Warning, "helper: " + std::to_string(count) + " lines of uid " +
                                       std::to_string(uid) + " were not logged");
}

bool peerAllowed(int sock, uid_t allowedUid, ucred* peer) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (peer) *peer = cred;
    return cred.uid == allowedUid || cred.uid == 0;
}

OwnedFd peerPidfd(int sock, const ucred& peer) {
    int fd = -1;
    socklen_t len = sizeof fd;
    if (::getsockopt(sock, SOL_SOCKET, kSoPeerPidfd, &fd, &len) == 0 && fd >= 0) return OwnedFd(fd);
    // Older kernels: the pid as the credentials name it, taken only while
    // that pid still belongs to the peer's uid (a pid reused by another
    // account is not the peer).
    OwnedFd opened(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
    if (!opened) return {};
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(peer.pid)).c_str(), &st) != 0 || st.st_uid != peer.uid) return {};
    return opened;
}

int removeStrayDevices() {
    std::vector<nl::LinkInfo> links;
    if (nl::dumpLinks(links) != 0) return 0;
    int removed = 0;
    for (const nl::LinkInfo& link : links) {
        // Neither the helper nor a root client makes its device persistent:
        // one that is was made so by a client, to keep it past its
        // connection, attached or not.
        // Only its own, by the mark it gave them: another root program's
        // device of a name like these stays.
        if (!fieldFits(FieldKind::Device, link.name) || link.kind != "tun" || link.tunPersist != 1 ||
            link.alias != kDeviceMark)
            continue;
        if (nl::deleteLink(link.index) == 0) {
            ++removed;
            logLine(LogLevel::Info, "helper: removed the stray persistent device " + link.name);
        }
    }
    return removed;
}

void serveConnection(int sock, const ucred& peer, int stopFd, std::chrono::milliseconds endingBound) {
    Session session(peer, peerPidfd(sock, peer));
    const OwnedFd links(openLinkEvents());
    // A reply never waits on a client that does not read its replies (ours
    // reads each before the next request): the helper stays free to end.
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        logLine(LogLevel::Warning, std::string("helper: connection unusable: ") + std::strerror(errno));
        return;
    }
    // Told to end: the client hears it first and takes its tunnel down in
    // its own order (routes out before the filters, so nothing leaves
    // outside the tunnel meanwhile, and the window says so at once), within
    // a bound; what it leaves is given back below.
    bool ending = false;
    std::chrono::steady_clock::time_point deadline;
    for (;;) {
        if (ending && !session.holdsTunnel()) break;
        int timeout = -1;
        if (ending) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                logLine(LogLevel::Warning, "helper: pid " + std::to_string(peer.pid) +
                                               " did not take its tunnel down in time; it is taken back");
                break;
            }
            timeout = static_cast<int>(left.count());
        }
        pollfd fds[3] = {{sock, POLLIN, 0}, {links.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, !ending && stopFd >= 0 ? 3 : 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // A device that went ends its tunnel before anything the client
        // sent after closing it is read.
        if ((fds[1].revents || !links) && drainLinkEvents(links.get()) && session.deviceOpen())
            session.checkDevice();
        if (!ending && stopFd >= 0 && fds[2].revents) {
            ending = true;
            deadline = std::chrono::steady_clock::now() + endingBound;
            const auto notice = encodeMessage(endingNotice());
            if (const int e = sendMessage(sock, *notice); e != 0) {
                logLine(LogLevel::Warning,
                        std::string("helper: cannot tell the client it ends: ") + std::strerror(e));
                break;
            }
            logLine(LogLevel::Info,
                    "helper: told to end; pid " + std::to_string(peer.pid) + " takes its tunnel down first");
            continue;
        }
        if (n == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Received got = receiveMessage(sock);
        if (got.status == ReceiveStatus::Closed) break;
        if (got.status == ReceiveStatus::Error) {
            if (got.error == EAGAIN || got.error == EWOULDBLOCK) continue;
            logLine(LogLevel::Warning, std::string("helper: connection lost: ") + std::strerror(got.error));
            break;
        }
        Fields reply;
        OwnedFd outFd;
        if (got.status == ReceiveStatus::Oversized) {
            reply = session.refuseUnread("oversized request");
        } else if (const auto request = decodeMessage(got.bytes)) {
            reply = session.handle(*request, std::move(got.fd), outFd);
        } else {
            reply = session.refuseUnread("malformed request");
        }
        auto bytes = encodeMessage(reply);
        if (!bytes) bytes = encodeMessage(failedReply(EPROTO, "reply not expressible"));
        if (const int e = sendMessage(sock, *bytes, outFd.get()); e != 0) {
            logLine(LogLevel::Warning, std::string("helper: cannot reply: ") + std::strerror(e));
            break;
        }
    }
    session.giveBack();
    // What the connection's tables and contexts took goes back to the
    // system, not only to the heap: the helper may serve for a long time.
    ::malloc_trim(0);
}

void serveListener(int listenFd, uid_t allowedUid, int stopFd, std::chrono::milliseconds endingBound) {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) return;
        OwnedFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        ucred peer{};
        if (!peerAllowed(client.get(), allowedUid, &peer)) {
            logFor(peer.uid, LogLevel::Warning,
                   "helper: refused a connection of uid " + std::to_string(peer.uid) + " pid " +
                       std::to_string(peer.pid) + ": not the helper's user");
            if (const auto bytes = encodeMessage(refusedReply("not the helper's user")))
                sendMessage(client.get(), *bytes);
            continue;
        }
        serveConnection(client.get(), peer, stopFd, endingBound);
    }
}

bool removeBoundName(const BoundName& bound) {
    struct stat st {};
    if (!bound.folder || ::fstatat(bound.folder.get(), bound.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode) || st.st_dev != bound.dev || st.st_ino != bound.ino)
        return false;
    return ::unlinkat(bound.folder.get(), bound.name.c_str(), 0) == 0;
}

int listenAt(const std::string& path, uid_t uid, std::string* error, BoundName* boundName) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return -1;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    if (path.empty() || path[0] != '/' || name.empty() || name == "." || name == "..")
        return fail("not an absolute socket path: " + path);
    // The folder is opened once, without a link, and checked by the rule of
    // root's state folders: nobody else can rename, replace or link
    // anything in it. Everything after goes through that descriptor.
    std::string why;
    OwnedFd folder(netcmdlock::openOwnFolder(p.parent_path().string(), why));
    if (!folder)
        return fail(p.parent_path().string() + " is not a folder of root's that nobody else may write" +
                    (why.empty() ? std::string() : " (" + why + ")"));
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path + " is there and not a socket");
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
    // Bound through the folder's descriptor, so the name resolves in the
    // folder checked above.
    const std::string via = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
    if (via.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path);
    OwnedFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock) return fail(std::string("socket: ") + std::strerror(errno));
    std::memcpy(addr.sun_path, via.data(), via.size());
    // Made 0600 from the start: there is no moment it is open to others.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int bindErr = errno;
    ::umask(old);
    if (bound != 0) return fail("cannot bind " + path + ": " + std::strerror(bindErr));
    if (::fchownat(folder.get(), name.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(sock.get(), 4) != 0) {
        const int e = errno;
        ::unlinkat(folder.get(), name.c_str(), 0);
        return fail("cannot set up " + path + ": " + std::strerror(e));
    }
    if (boundName) {
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            ::unlinkat(folder.get(), name.c_str(), 0);
            return fail("cannot set up " + path + ": " + std::strerror(e));
        }
        boundName->dev = st.st_dev;
        boundName->ino = st.st_ino;
        boundName->name = name;
        boundName->folder = std::move(folder);
    }
    return sock.release();
}

}  // namespace qor::platform::privhelper
