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
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/leftovers/leftovers.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/log/logsink.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/match.h"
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

bool sameRow(const nl::MatchedRoute& m, const nl::ForwardRow& r) {
    return m.dest == r.dest && nl::prefixToMask(m.prefixLen) == r.mask && m.gateway == r.nextHop &&
           m.ifIndex == r.ifIndex && m.priority == r.metric1;
}

// How the machine reaches `server` without the tunnel: the route the kernel
// matches for it, or, while the tunnel's own routes answer (through
// `device`, or a row of this connection's), the main table's best row
// without those, by the kernel's rule (longest prefix, then lowest
// metric). Nothing, with why, when that is no unicast route through an
// interface: a blackhole, unreachable or prohibit route, an address of the
// machine, no route at all.
std::optional<nl::MatchedRoute> machinesWay(uint32_t server, int device,
                                            const std::vector<nl::ForwardRow>& own, std::string& why) {
    const auto ours = [&](const nl::MatchedRoute& m) {
        return (device > 0 && static_cast<int>(m.ifIndex) == device) ||
               std::any_of(own.begin(), own.end(), [&](const nl::ForwardRow& r) { return sameRow(m, r); });
    };
    nl::MatchedRoute way;
    if (const int rc = nl::matchRoute(server, way); rc != 0) {
        why = std::string("the machine has no way there (") + std::strerror(-rc) + ")";
        return std::nullopt;
    }
    if (ours(way)) {
        std::vector<nl::MatchedRoute> rows;
        if (nl::dumpMainRoutes(rows) != 0) {
            why = "the route table cannot be read";
            return std::nullopt;
        }
        const nl::MatchedRoute* best = nullptr;
        for (const nl::MatchedRoute& r : rows) {
            if (ours(r) || (server & nl::prefixToMask(r.prefixLen)) != r.dest) continue;
            if (!best || r.prefixLen > best->prefixLen ||
                (r.prefixLen == best->prefixLen && r.priority < best->priority))
                best = &r;
        }
        if (!best) {
            why = "the machine has no way there but the tunnel";
            return std::nullopt;
        }
        way = *best;
    }
    if (way.type != RTN_UNICAST || way.ifIndex == 0) {
        why = "the machine has no way there (route type " + std::to_string(way.type) + ")";
        return std::nullopt;
    }
    return way;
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

// The sockets (their inodes) the process behind `pidfd` holds now, as its
// descriptor table shows them; none once it is no longer that process.
std::set<ino_t> socketsHeldBy(pid_t pid, int pidfd) {
    std::set<ino_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        char target[64];
        const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        unsigned long long ino = 0;
        if (std::sscanf(target, "socket:[%llu]", &ino) == 1) out.insert(static_cast<ino_t>(ino));
    }
    // Read while it was still that process: a pid taken over since names
    // another's sockets.
    if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) out.clear();
    return out;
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
        case Op::Exempt:
            return okReply({"mark", "", "", "0", std::to_string(exemption().mark)});
        case Op::OwnSocket:
            return ownSocket(std::move(passed));
        case Op::LeakGuardPut:
            return leakGuardPut();
        case Op::LeakGuardRemove:
            if (!leakGuard_) return okReply();
            leakGuard_ = false;
            return statusReply(engine().leakGuardRemove());
        case Op::DnsGuardPut:
            return dnsGuardPut();
        case Op::DnsGuardRemove: {
            if (dnsGuard_ == 0) return okReply();
            const df::EngineHandle h = dnsGuard_;
            dnsGuard_ = 0;
            return statusReply(engine().engineClose(h));
        }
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
    const uint32_t server = *ipv4(a[0]);
    if (!add) {
        // This tunnel's own pin of that server, whatever way it took.
        const auto held = std::find_if(routes_.begin(), routes_.end(), [&](const nl::ForwardRow& r) {
            return r.dest == server && r.mask == 0xFFFFFFFFu && static_cast<int>(r.ifIndex) != index_;
        });
        if (held == routes_.end()) return failedReply(nl::kRouteNotFound, "no pin of this tunnel there");
        return deleteRow(*held);
    }
    if (!servers_.count(server)) return refuse(op, "not an access server");
    // Only the way the machine itself goes to that server: a pin never
    // sends the server's traffic somewhere of the client's choosing, nor
    // opens a way the machine does not have.
    std::string why;
    const auto way = machinesWay(server, index_, routes_, why);
    if (!way) return refuse(op, why);
    // A host route of the machine's own already is the way: a pin over it
    // would override it.
    if (way->prefixLen == 32) return refuse(op, "the machine has a host route of its own there");
    nl::ForwardRow row;
    row.dest = server;
    row.mask = 0xFFFFFFFFu;
    row.nextHop = way->gateway;
    row.ifIndex = way->ifIndex;
    row.type = way->onLink ? nl::kRouteTypeDirect : nl::kRouteTypeIndirect;
    row.proto = kRouteProto;
    row.metric1 = way->priority;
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

Fields Session::dnsGuardPut() {
    const std::string op = "dnsguard-put";
    // Only around a tunnel that stands: without one it would only block
    // other accounts' lookups.
    nl::LinkInfo link;
    if (index_ <= 0 || nl::linkByIndex(index_, link) != 0 || link.name != device_)
        return refuse(op, "no tunnel device");
    if (dnsGuard_ != 0) return okReply();
    // Lookups (TCP and UDP to port 53) leave through the tunnel's device or
    // from the client's own exempt sockets; the rest are dropped. Loopback
    // stays open in the engine's table (a local stub resolver).
    using Field = df::Condition::Field;
    const df::Condition port{Field::RemotePort, 53, {}, 0};
    const df::Condition own{Field::AppId, 0, df::appIdFor(exemption()), 0};
    const df::Condition tunnel{Field::LocalInterface, 0, {}, static_cast<uint64_t>(index_)};
    struct Rule {
        df::Action action;
        std::optional<uint8_t> weight;
        std::vector<df::Condition> conditions;
    };
    const Rule rules[] = {
        {df::Action::Permit, 15, {port, own}},
        {df::Action::Block, std::nullopt, {port}},
        {df::Action::Permit, 14, {port, tunnel}},
    };
    df::EngineHandle h = 0;
    if (const df::Status s = engine().engineOpen(true, &h); s != df::kOk) return failedReply(s);
    for (const Rule& r : rules) {
        for (df::Layer layer : {df::Layer::ConnectV4, df::Layer::ConnectV6}) {
            df::Filter f;
            f.layer = layer;
            f.action = r.action;
            f.weight = r.weight;
            f.conditions = r.conditions;
            uint64_t id = 0;
            if (const df::Status s = engine().filterAdd(h, f, &id); s != df::kOk) {
                engine().engineClose(h);
                return failedReply(s);
            }
        }
    }
    dnsGuard_ = h;
    return okReply();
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
        // The client's own sockets carry the mark; no process is exempt.
        df::Exemption mark;
        mark.kind = df::Exemption::Kind::Mark;
        mark.mark = df::kOwnTrafficMark;
        exemption_ = mark;
        df::setExemptionSource(df::givenExemption(*exemption_));
    }
    return *exemption_;
}

Fields Session::ownSocket(OwnedFd passed) {
    const std::string op = "own-socket";
    int type = 0, domain = 0;
    socklen_t len = sizeof type;
    struct stat st {};
    if (::fstat(passed.get(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockopt(passed.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        (len = sizeof domain, ::getsockopt(passed.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len)) != 0 ||
        type != SOCK_DGRAM || (domain != AF_INET && domain != AF_INET6))
        return refuse(op, "not a UDP socket");
    // The kernel's word on whose socket it is (the account that made it):
    // another account's socket is not the client's to have marked.
    if (st.st_uid != peer_.uid) return refuse(op, "not a socket of the client's account");
    // Counted while the client still holds them: a socket it closed (a
    // lookup's, say) no longer counts against the tunnel's bound.
    if (!marked_.empty()) {
        const std::set<ino_t> live = socketsHeldBy(peer_.pid, pidfd_.get());
        for (auto it = marked_.begin(); it != marked_.end();)
            it = live.count(*it) ? std::next(it) : marked_.erase(it);
    }
    if (!marked_.count(st.st_ino) && marked_.size() >= limits_.ownSockets)
        return refuse(op, "too many sockets");
    if (!df::markOwnSocket(passed.get())) return failedReply(errno, std::strerror(errno));
    marked_.insert(st.st_ino);
    // The room a root client gives its session socket, past the system's
    // ceiling for a process without the right to pass it: for the first
    // few only, so that what the kernel holds for the client stays bounded.
    if (buffered_.size() < limits_.bufferedSockets || buffered_.count(st.st_ino)) {
        const int bytes = kSessionSocketBuffer;
        if (::setsockopt(passed.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 ||
            ::setsockopt(passed.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
            return failedReply(errno, std::strerror(errno));
        buffered_.insert(st.st_ino);
    }
    return okReply();
}

df::NftFilterEngine& Session::engine() {
    if (!engine_) engine_ = std::make_unique<df::NftFilterEngine>();
    return *engine_;
}

bool Session::holdsTunnel() const {
    return !routes_.empty() || dnsGuard_ != 0 || leakGuard_ || resolverApplied_.has_value();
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
        if (dnsGuard_ != 0) engine_->engineClose(dnsGuard_);
        engine_.reset();  // what is left of its tables goes with its sockets
    }
    leakGuard_ = false;
    dnsGuard_ = 0;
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
    marked_.clear();
    buffered_.clear();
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
    if (exemption_) df::setExemptionSource(nullptr);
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
