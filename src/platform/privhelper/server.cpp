#include "platform/privhelper/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/leftovers/leftovers.h"
#include "platform/log/logsink.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"

namespace qor::platform::privhelper {
namespace {

namespace df = dnsfilter;
namespace nl = netlink;

constexpr size_t kMaxServers = 64;
constexpr size_t kMaxResolverServers = 8;
constexpr size_t kMaxConditions = 8;
constexpr size_t kMaxText = 256;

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
    if (hex.size() != 32) return std::nullopt;
    df::Guid g;
    for (size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        g.bytes[i] = static_cast<uint8_t>(v);
    }
    return g;
}

std::optional<std::vector<uint8_t>> hexBytes(const std::string& hex) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxText) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = hex[i + j];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A search domain as a resolver file may carry it.
bool plainDomain(const std::string& d) {
    return d.size() <= 253 && std::all_of(d.begin(), d.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
           });
}

bool ownDeviceName(const std::string& name) {
    static const std::regex pattern("qortap[0-9]{0,3}");
    return std::regex_match(name, pattern);
}

Fields statusReply(uint32_t status) {
    return status == 0 ? okReply() : failedReply(status);
}
Fields errnoReply(int rc) {
    return rc == 0 ? okReply() : failedReply(rc < 0 ? -rc : rc, std::strerror(rc < 0 ? -rc : rc));
}

}  // namespace

Session::Session(const ucred& peer) : peer_(peer) {}

Session::~Session() {
    giveBack();
}

Fields Session::refuse(const std::string& op, const std::string& why) {
    logLine(LogLevel::Warning, "helper: refused " + op.substr(0, 64) + ": " + why);
    return refusedReply(why);
}

bool Session::ownIndex(const std::string& field) const {
    const auto v = parseUnsigned(field, 0x7fffffff);
    return index_ > 0 && v && static_cast<int>(*v) == index_;
}

Fields Session::handle(const Fields& request, OwnedFd passed, OwnedFd& outFd) {
    const std::string& op = request.front();
    const Fields args(request.begin() + 1, request.end());
    if (givenBack_) return refuse(op, "the connection has ended");
    if (op == "hello") {
        if (hello_) return refuse(op, "hello already given");
        if (args.size() != 2) return refuse(op, "wrong number of fields");
        if (args[0] != kProtocolVersion) return refuse(op, "unknown version");
        if (!ownDeviceName(args[1])) return refuse(op, "not the program's device name");
        hello_ = true;
        device_ = args[1];
        logLine(LogLevel::Info, "helper: serving pid " + std::to_string(peer_.pid) + " uid " +
                                    std::to_string(peer_.uid) + " for " + device_);
        return okReply({std::to_string(::getpid())});
    }
    if (!hello_) return refuse(op, "no hello yet");
    return dispatch(op, args, std::move(passed), outFd);
}

Fields Session::dispatch(const std::string& op, const Fields& a, OwnedFd passed, OwnedFd& outFd) {
    const auto arity = [&](size_t n) { return a.size() == n; };
    if (passed && op != "mark-socket") return refuse(op, "a descriptor this op does not take");
    if (op == "servers") {
        if (!arity(1)) return refuse(op, "wrong number of fields");
        const auto list = ipv4List(a[0], kMaxServers);
        if (!list) return refuse(op, "not a list of at most 64 IPv4 addresses");
        if (!std::all_of(list->begin(), list->end(), usableServer))
            return refuse(op, "not an access server address");
        servers_ = std::set<uint32_t>(list->begin(), list->end());
        return okReply();
    }
    if (op == "tun-open") {
        if (!arity(0)) return refuse(op, "wrong number of fields");
        tun::OpenedInterface opened;
        if (const int rc = tun::openInterface(device_, opened); rc != 0) return errnoReply(rc);
        index_ = opened.index;
        outFd.reset(opened.fd);
        return okReply({std::to_string(index_)});
    }
    if (op == "link-up") {
        if (!arity(2)) return refuse(op, "wrong number of fields");
        if (!ownIndex(a[0])) return refuse(op, "not the program's device");
        if (a[1] != "0" && a[1] != "1") return refuse(op, "not 0 or 1");
        return errnoReply(nl::setLinkUp(index_, a[1] == "1"));
    }
    if (op == "link-mtu") {
        if (!arity(2)) return refuse(op, "wrong number of fields");
        if (!ownIndex(a[0])) return refuse(op, "not the program's device");
        const auto mtu = parseUnsigned(a[1], 65535);
        if (!mtu || *mtu < 576) return refuse(op, "MTU out of range");
        return errnoReply(nl::setLinkMtu(index_, static_cast<uint32_t>(*mtu)));
    }
    if (op == "addr4-add" || op == "addr4-del") {
        if (!arity(4)) return refuse(op, "wrong number of fields");
        if (!ownIndex(a[0])) return refuse(op, "not the program's device");
        const auto local = ipv4(a[1]);
        const auto prefix = parseUnsigned(a[2], 32);
        const auto peer = ipv4(a[3]);
        if (!local || !prefix || !peer) return refuse(op, "malformed address");
        const auto p = static_cast<uint8_t>(*prefix);
        return errnoReply(op == "addr4-add" ? nl::addIpv4Address(index_, *local, p, *peer)
                                            : nl::deleteIpv4Address(index_, *local, p, *peer));
    }
    if (op == "route-add" || op == "route-del") return route(op == "route-add", a);
    if (op == "resolver-apply") {
        if (!arity(3)) return refuse(op, "wrong number of fields");
        if (a[0] != device_) return refuse(op, "not the program's device");
        const auto list = ipv4List(a[1], kMaxResolverServers);
        if (!list) return refuse(op, "not a list of at most 8 IPv4 addresses");
        if (!plainDomain(a[2])) return refuse(op, "not a domain name");
        exemption();  // the fail-closed table exempts the client
        if (!resolvconf::backend()->apply({device_, *list, a[2]}))
            return failedReply(EIO, "the resolver refused");
        resolverApplied_ = device_;
        return okReply();
    }
    if (op == "resolver-revert") {
        if (!arity(1)) return refuse(op, "wrong number of fields");
        if (a[0] != device_) return refuse(op, "not the program's device");
        if (!resolvconf::backend()->revert(device_)) return failedReply(EIO, "the resolver refused");
        resolverApplied_.reset();
        return okReply();
    }
    if (op == "resolver-flush") {
        if (!arity(0)) return refuse(op, "wrong number of fields");
        return resolvconf::backend()->flushCaches() ? okReply() : failedReply(EIO, "no cache flushed");
    }
    if (op == "exempt") {
        if (!arity(0)) return refuse(op, "wrong number of fields");
        const df::Exemption& e = exemption();
        return okReply({e.kind == df::Exemption::Kind::Cgroup ? "cgroup" : "mark", e.cgroupDir, e.nftPath,
                        std::to_string(e.level), std::to_string(e.mark)});
    }
    if (op == "mark-socket") {
        if (!arity(0)) return refuse(op, "wrong number of fields");
        if (!passed) return refuse(op, "no descriptor");
        if (exemption().kind != df::Exemption::Kind::Mark) return refuse(op, "not in mark mode");
        struct stat st {};
        if (::fstat(passed.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return refuse(op, "not a socket");
        return df::markOwnSocket(passed.get()) ? okReply() : failedReply(errno, std::strerror(errno));
    }
    if (op == "filter-open") {
        if (!arity(1)) return refuse(op, "wrong number of fields");
        // A session that is not dynamic holds no table here (only the
        // engine's sublayer list): nothing of it outlives the connection.
        if (a[0] != "0" && a[0] != "1") return refuse(op, "dynamic is 0 or 1");
        df::EngineHandle h = 0;
        if (const df::Status s = engine().engineOpen(a[0] == "1", &h); s != df::kOk) return failedReply(s);
        handles_.insert(h);
        return okReply({std::to_string(h)});
    }
    const auto handleOf = [&](const std::string& field) -> std::optional<df::EngineHandle> {
        const auto h = parseUnsigned(field, UINT64_MAX);
        if (!h || !handles_.count(*h)) return std::nullopt;
        return *h;
    };
    if (op == "filter-close") {
        if (!arity(1)) return refuse(op, "wrong number of fields");
        const auto h = handleOf(a[0]);
        if (!h) return refuse(op, "not a handle of this connection");
        handles_.erase(*h);
        return statusReply(engine().engineClose(*h));
    }
    if (op == "filter-sublayer-get") {
        if (!arity(2)) return refuse(op, "wrong number of fields");
        const auto h = handleOf(a[0]);
        const auto key = guid(a[1]);
        if (!h || !key) return refuse(op, "not a handle of this connection or a key");
        return statusReply(engine().subLayerGetByKey(*h, *key));
    }
    if (op == "filter-sublayer-add") {
        if (!arity(6)) return refuse(op, "wrong number of fields");
        const auto h = handleOf(a[0]);
        const auto key = guid(a[1]);
        const auto flags = parseUnsigned(a[4], UINT32_MAX);
        const auto weight = parseUnsigned(a[5], UINT16_MAX);
        if (!h || !key || !flags || !weight || a[2].size() > kMaxText || a[3].size() > kMaxText)
            return refuse(op, "malformed sublayer");
        df::SubLayer layer{*key, widen(a[2]), widen(a[3]), static_cast<uint32_t>(*flags),
                           static_cast<uint16_t>(*weight)};
        return statusReply(engine().subLayerAdd(*h, layer));
    }
    if (op == "filter-add") return filterAdd(a);
    if (op == "leakguard-put") {
        if (!arity(3)) return refuse(op, "wrong number of fields");
        if (a[0] != device_) return refuse(op, "not the program's device");
        const auto list = ipv4List(a[1], kMaxServers);
        if (!list) return refuse(op, "not a list of IPv4 addresses");
        if (!std::all_of(list->begin(), list->end(), [&](uint32_t s) { return servers_.count(s) > 0; }))
            return refuse(op, "not an access server");
        df::LeakGuard spec{device_, *list, {}};
        for (const std::string& net : splitList(a[2])) {
            const size_t slash = net.find('/');
            const auto addr = slash == std::string::npos ? std::nullopt : ipv4(net.substr(0, slash));
            const auto prefix =
                slash == std::string::npos ? std::nullopt : parseUnsigned(net.substr(slash + 1), 32);
            // A short prefix would let the whole world through as "local".
            if (!addr || !prefix || *prefix < 8 || spec.localNets.size() == kMaxServers)
                return refuse(op, "not a local network");
            spec.localNets.emplace_back(*addr, static_cast<uint8_t>(*prefix));
        }
        exemption();
        const df::Status s = engine().leakGuardPut(spec);
        if (s == df::kOk) leakGuard_ = true;
        return statusReply(s);
    }
    if (op == "leakguard-remove") {
        if (!arity(0)) return refuse(op, "wrong number of fields");
        leakGuard_ = false;
        return statusReply(engine().leakGuardRemove());
    }
    return refuse(op, "unknown op");
}

Fields Session::route(bool add, const Fields& a) {
    const std::string op = add ? "route-add" : "route-del";
    if (a.size() != 7) return refuse(op, "wrong number of fields");
    const auto dest = ipv4(a[0]);
    const auto mask = ipv4(a[1]);
    const auto hop = ipv4(a[2]);
    const auto ifIndex = parseUnsigned(a[3], 0x7fffffff);
    const auto type = parseUnsigned(a[4], UINT32_MAX);
    const auto proto = parseUnsigned(a[5], UINT32_MAX);
    const auto metric = parseUnsigned(a[6], UINT32_MAX);
    if (!dest || !mask || !hop || !ifIndex || !type || !proto || !metric || nl::maskToPrefix(*mask) < 0)
        return refuse(op, "malformed route");
    const bool throughDevice = index_ > 0 && static_cast<int>(*ifIndex) == index_;
    const bool pin = !throughDevice && *mask == 0xFFFFFFFFu && servers_.count(*dest) > 0;
    if (!throughDevice && !pin) return refuse(op, "not through the program's device nor to an access server");
    nl::ForwardRow row;
    row.dest = *dest;
    row.mask = *mask;
    row.nextHop = *hop;
    row.ifIndex = static_cast<uint32_t>(*ifIndex);
    row.type = static_cast<uint32_t>(*type);
    row.proto = static_cast<uint32_t>(*proto);
    row.metric1 = static_cast<uint32_t>(*metric);
    auto& table = *nl::routeTable();
    if (add) {
        // Recorded before it exists: a kill of the helper in between still
        // leaves the record its next start sweeps by.
        if (pin) leftovers::recordRoute(row);
        const uint32_t status = table.createForwardEntry(row);
        if (status == nl::kRouteOk) {
            routes_.push_back(row);
        } else if (pin) {
            leftovers::forgetRoute(row);
        }
        return statusReply(status);
    }
    const uint32_t status = table.deleteForwardEntry(row);
    if (status == nl::kRouteOk || status == nl::kRouteNotFound) {
        std::erase_if(routes_, [&](const nl::ForwardRow& r) { return nl::sameStaticRoute(row, r); });
        if (pin) leftovers::forgetRoute(row);
    }
    return statusReply(status);
}

Fields Session::filterAdd(const Fields& a) {
    const std::string op = "filter-add";
    if (a.size() < 5 || a.size() > 5 + kMaxConditions) return refuse(op, "wrong number of fields");
    const auto h = parseUnsigned(a[0], UINT64_MAX);
    if (!h || !handles_.count(*h)) return refuse(op, "not a handle of this connection");
    const auto key = guid(a[1]);
    const auto action = parseUnsigned(a[3], UINT32_MAX);
    if (!key || (a[2] != "v4" && a[2] != "v6") || !action ||
        (*action != static_cast<uint32_t>(df::Action::Block) &&
         *action != static_cast<uint32_t>(df::Action::Permit)))
        return refuse(op, "malformed filter");
    df::Filter f;
    f.subLayerKey = *key;
    f.layer = a[2] == "v4" ? df::Layer::ConnectV4 : df::Layer::ConnectV6;
    f.action = static_cast<df::Action>(*action);
    if (a[4] != "-") {
        const auto weight = parseUnsigned(a[4], 255);
        if (!weight) return refuse(op, "malformed weight");
        f.weight = static_cast<uint8_t>(*weight);
    }
    for (size_t i = 5; i < a.size(); ++i) {
        const std::string& c = a[i];
        df::Condition cond{};
        if (c.rfind("port:", 0) == 0) {
            const auto port = parseUnsigned(c.substr(5), 65535);
            if (!port) return refuse(op, "malformed port");
            cond.field = df::Condition::Field::RemotePort;
            cond.port = static_cast<uint16_t>(*port);
        } else if (c.rfind("app:", 0) == 0) {
            const auto id = hexBytes(c.substr(4));
            if (!id || *id != df::appIdFor(exemption())) return refuse(op, "not the client's own exemption");
            cond.field = df::Condition::Field::AppId;
            cond.appId = *id;
        } else if (c.rfind("if:", 0) == 0) {
            if (!ownIndex(c.substr(3))) return refuse(op, "not the program's device");
            cond.field = df::Condition::Field::LocalInterface;
            cond.luid = static_cast<uint64_t>(index_);
        } else {
            return refuse(op, "unknown condition");
        }
        f.conditions.push_back(std::move(cond));
    }
    uint64_t id = 0;
    const df::Status s = engine().filterAdd(*h, f, &id);
    return s == df::kOk ? okReply({std::to_string(id)}) : failedReply(s);
}

const df::Exemption& Session::exemption() {
    if (!exemption_) {
        exemption_ = df::joinCgroupFor(peer_.pid);
        if (!exemption_) {
            df::Exemption mark;
            mark.kind = df::Exemption::Kind::Mark;
            mark.mark = df::kOwnTrafficMark;
            exemption_ = mark;
        }
        df::setOwnExemption(exemption_);
    }
    return *exemption_;
}

df::NftFilterEngine& Session::engine() {
    if (!engine_) engine_ = std::make_unique<df::NftFilterEngine>();
    return *engine_;
}

void Session::giveBack() {
    if (givenBack_) return;
    givenBack_ = true;
    const bool held = resolverApplied_ || leakGuard_ || engine_ || !routes_.empty() || exemption_;
    if (resolverApplied_ && !resolvconf::backend()->revert(*resolverApplied_))
        logLine(LogLevel::Warning,
                "helper: the resolver of " + *resolverApplied_ + " could not be given back");
    if (engine_) {
        if (leakGuard_) engine_->leakGuardRemove();
        for (df::EngineHandle h : handles_)
            engine_->engineClose(h);
        engine_.reset();  // what is left of its tables goes with its sockets
    }
    auto& table = *nl::routeTable();
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        const uint32_t status = table.deleteForwardEntry(*it);
        const bool gone = status == nl::kRouteOk || status == nl::kRouteNotFound;
        // A pin's record stays for the next start when it could not go.
        if (gone && static_cast<int>(it->ifIndex) != index_) leftovers::forgetRoute(*it);
    }
    const size_t routes = routes_.size();
    routes_.clear();
    if (exemption_) {
        df::setOwnExemption(std::nullopt);
        if (!df::leaveCgroupFor(*exemption_, peer_.pid))
            logLine(LogLevel::Warning, "helper: " + exemption_->cgroupDir + " stays for the next start");
    }
    if (held)
        logLine(LogLevel::Info, "helper: gave back what pid " + std::to_string(peer_.pid) + " held (" +
                                    std::to_string(routes) + " routes)");
}

bool peerAllowed(int sock, uid_t allowedUid, ucred* peer) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (peer) *peer = cred;
    return cred.uid == allowedUid || cred.uid == 0;
}

void serveConnection(int sock, const ucred& peer, int stopFd) {
    Session session(peer);
    // A reply never waits on a client that does not read its replies (ours
    // reads each before the next request): the helper stays free to end.
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        logLine(LogLevel::Warning, std::string("helper: connection unusable: ") + std::strerror(errno));
        return;
    }
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (stopFd >= 0 && fds[1].revents)) break;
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
            logLine(LogLevel::Warning, "helper: refused a request: oversized request");
            reply = refusedReply("oversized request");
        } else if (const auto request = decodeMessage(got.bytes)) {
            reply = session.handle(*request, std::move(got.fd), outFd);
        } else {
            logLine(LogLevel::Warning, "helper: refused a request: malformed request");
            reply = refusedReply("malformed request");
        }
        auto bytes = encodeMessage(reply);
        if (!bytes) bytes = encodeMessage(failedReply(EPROTO, "reply not expressible"));
        if (const int e = sendMessage(sock, *bytes, outFd.get()); e != 0) {
            logLine(LogLevel::Warning, std::string("helper: cannot reply: ") + std::strerror(e));
            break;
        }
    }
    session.giveBack();
}

void serveListener(int listenFd, uid_t allowedUid, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) return;
        OwnedFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        ucred peer{};
        if (!peerAllowed(client.get(), allowedUid, &peer)) {
            logLine(LogLevel::Warning, "helper: refused a connection of uid " + std::to_string(peer.uid) +
                                           " pid " + std::to_string(peer.pid) + ": not the helper's user");
            if (const auto bytes = encodeMessage(refusedReply("not the helper's user")))
                sendMessage(client.get(), *bytes);
            continue;
        }
        serveConnection(client.get(), peer, stopFd);
    }
}

int listenAt(const std::string& path, uid_t uid, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return -1;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path[0] != '/' || path.size() >= sizeof(addr.sun_path))
        return fail("not an absolute socket path: " + path);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != uid) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        return fail(folder + " is not a folder of root's or the user's that nobody else may write");
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path + " is there and not a socket");
        ::unlink(path.c_str());
    }
    OwnedFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock) return fail(std::string("socket: ") + std::strerror(errno));
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return fail("cannot bind " + path + ": " + std::strerror(errno));
    if (::chmod(path.c_str(), 0600) != 0 || ::chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0 ||
        ::listen(sock.get(), 4) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return fail("cannot set up " + path + ": " + std::strerror(e));
    }
    return sock.release();
}

}  // namespace qor::platform::privhelper
