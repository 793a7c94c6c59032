/*
 * Builds nftables output-hook tables as text and runs them through libnftables, to keep DNS
 * queries, or all outgoing traffic, from leaving outside the tunnel. The program's own sockets are
 * let through by an exemption (a firewall mark or a cgroup), taken from the shared backends switch
 * at each use. NftFilterEngine keeps its session and leak guard tables as owned tables, which
 * vanish when the netlink socket that made them closes. The fail-closed DNS table has no owner and
 * outlives the process, so ClosedDnsKeeper watches for its removal and puts it back. Names and
 * paths are checked before they enter a command, since nft parses the whole text.
 */
#include "platform/dnsfilter/dnsfilter.h"

#include "platform/backends/backends.h"
#include "platform/leftovers/leftovers.h"
#include "platform/log/logsink.h"
#include "platform/netlink/address.h"
#include "platform/textform/textform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The kernel's NLMSG_OK/NLA_OK macros compare signed with unsigned lengths.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace qor::platform::dnsfilter {

namespace {
// Held only while filterEngine() makes or reads the default engine. A backend set through the
// switch never touches gEngine, so emptying the slot brings back the same default engine with its
// sessions.
std::mutex gEngineMutex;
std::shared_ptr<IFilterEngine> gEngine;  // nftables, made at first use

// The name goes between double quotes in nft commands, so a quote, space or newline must not get
// in. IF_NAMESIZE counts the closing NUL, which leaves 15 characters; isTunDevice relies on that
// bound for its copy.
bool safeIfName(const std::string& name) {
    if (name.empty() || name.size() >= IF_NAMESIZE) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; });
}

// A path nftables may be handed inside double quotes.
bool safeNftPath(const std::string& p) {
    // A quote would end the string early and a control character such as a newline could start
    // another command. Spaces pass, because the path is always written inside quotes.
    return !p.empty() && p.size() < 1024 && std::all_of(p.begin(), p.end(), [](unsigned char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
}

// Streams to the end of the file instead of asking for its size first, as files under /proc report
// a size of zero. A file that cannot be opened gives an empty string.
std::string readText(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where a cgroup of an older version's was made: the cgroup the process is
// in ("" without cgroup v2).
std::string parentOfOwnCgroup() {
    // A mount point /sys/fs/cgroup with the path /user.slice gives /sys/fs/cgroup/user.slice. For
    // the root path "/" nothing is appended, so the result does not end in a doubled or stray
    // slash.
    auto loc = locateCgroup2(readText("/proc/self/mountinfo"), readText("/proc/self/cgroup"));
    if (!loc) return {};
    return loc->mountPoint + (loc->path == "/" ? std::string() : loc->path);
}

// The default when no source is set; it agrees with markOwnSocket, which in that case puts the
// same kOwnTrafficMark on the sockets.
Exemption markExemption() {
    Exemption e;
    e.kind = Exemption::Kind::Mark;
    e.mark = kOwnTrafficMark;
    return e;
}

}  // namespace

// Works on the two texts alone, so it can be called with any content. Gives nothing unless a
// cgroup v2 entry and a whole-hierarchy cgroup2 mount are both found.
std::optional<CgroupLocation> locateCgroup2(const std::string& mountinfo, const std::string& procCgroup) {
    std::optional<std::string> path;
    std::istringstream cg(procCgroup);
    // The cgroup v2 entry is the one with hierarchy 0 and no controller list, as in
    // "0::/user.slice"; on a mixed system the lines of v1 hierarchies stand beside it and are
    // passed over.
    for (std::string line; std::getline(cg, line);)
        if (line.compare(0, 3, "0::") == 0) path = line.substr(3);
    if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
    std::istringstream mi(mountinfo);
    for (std::string line; std::getline(mi, line);) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::istringstream f(line);
        std::string id, parent, dev, root, mountPoint;
        if (!(f >> id >> parent >> dev >> root >> mountPoint)) continue;
        // The number of optional fields before the dash varies from line to line, so the type
        // cannot be found by counting fields from the left.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        // A mount whose root is not "/" shows only a subtree, and the process's path, counted from
        // the hierarchy's root, would not fit below its mount point.
        if (type != "cgroup2" || root != "/") continue;
        // "/a/" becomes "/a", while the root's lone slash is kept, since parentOfOwnCgroup
        // compares against it.
        if (path->size() > 1 && path->back() == '/') path->pop_back();
        return CgroupLocation{mountPoint, *path};
    }
    return std::nullopt;
}

namespace {
// The returned pointer shares ownership, so the source outlives the caller's use of it even when
// another thread changes the slot meanwhile.
std::shared_ptr<IExemptionSource> exemptionSource() {
    return backends::current()->exemption;
}

// SO_MARK needs a network capability such as CAP_NET_ADMIN; without it this returns false and
// errno tells why.
bool markWithOwnMark(int fd) {
    uint32_t mark = kOwnTrafficMark;
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

// Answers with one exemption fixed at construction. The field is const, so several threads can
// read it without a lock.
class GivenExemption : public IExemptionSource {
public:
    explicit GivenExemption(const Exemption& e) : e_(e) {}
    Exemption exemption() override { return e_; }
    bool markSocket(int fd) override { return markWithOwnMark(fd); }

private:
    const Exemption e_;
};
}  // namespace

// A null source empties the slot and brings back the mark. The edit runs while the switch's lock
// is held, so nothing in it may call a backends getter: the mutex is not recursive.
void setExemptionSource(std::shared_ptr<IExemptionSource> source) {
    backends::change([&](backends::Backends& b) { b.exemption = std::move(source); });
}

std::shared_ptr<IExemptionSource> givenExemption(const Exemption& e) {
    return std::make_shared<GivenExemption>(e);
}

// Asked anew on each call. Rule text built earlier keeps the exemption it was built with, so a
// change of source reaches only the rules made after it.
Exemption ownExemption() {
    if (const auto source = exemptionSource()) return source->exemption();
    return markExemption();
}

std::string cgroupParent() {
    return parentOfOwnCgroup();
}

// Must go through the same source as ownExemption(), or the rules would match something the
// program's sockets do not carry and drop its own traffic.
bool markOwnSocket(int fd) {
    if (const auto source = exemptionSource()) return source->markSocket(fd);
    return markWithOwnMark(fd);
}

// Packs an exemption into the byte form a filter's AppId condition carries, and exemptionFromAppId
// reads it back: mark 7 becomes "mark:7", level 2 with path a/b becomes "cgroup:2:a/b". No NUL is
// added at the end.
std::vector<uint8_t> appIdFor(const Exemption& e) {
    std::string text = e.kind == Exemption::Kind::Cgroup
                           ? "cgroup:" + std::to_string(e.level) + ":" + e.nftPath
                           : "mark:" + std::to_string(e.mark);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The strict inverse of appIdFor. Whatever is accepted here ends up in a rule's text, so anything
// out of form gives nothing rather than a partial exemption.
std::optional<Exemption> exemptionFromAppId(const std::vector<uint8_t>& appId) {
    std::string text(appId.begin(), appId.end());
    Exemption e;
    if (text.compare(0, 5, "mark:") == 0) {
        const std::string num = text.substr(5);
        // Ten digits hold the largest mark, 4294967295, and keep stoull from throwing: 9999999999
        // still fits the 64-bit value and is refused by the range check that follows.
        if (num.empty() || num.size() > 10 || !std::all_of(num.begin(), num.end(), ::isdigit))
            return std::nullopt;
        unsigned long long v = std::stoull(num);
        // Zero is the mark of a socket nobody has marked, so accepting it would exempt nearly all
        // traffic.
        if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
        e.kind = Exemption::Kind::Mark;
        e.mark = static_cast<uint32_t>(v);
        return e;
    }
    if (text.compare(0, 7, "cgroup:") == 0) {
        // The search starts after "cgroup:", and only the first colon found separates.
        // "cgroup:2:a:b" gives level 2 and the path "a:b".
        size_t colon = text.find(':', 7);
        if (colon == std::string::npos) return std::nullopt;
        const std::string num = text.substr(7, colon - 7);
        if (num.empty() || num.size() > 3 || !std::all_of(num.begin(), num.end(), ::isdigit))
            return std::nullopt;
        e.kind = Exemption::Kind::Cgroup;
        e.level = std::stoi(num);
        e.nftPath = text.substr(colon + 1);
        if (e.level < 1 || !safeNftPath(e.nftPath)) return std::nullopt;
        return e;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- nftables

struct NftFilterEngine::Session {
    // Given by engineOpen. The leak guard's session is kept outside sessions_ and leaves this at
    // 0.
    EngineHandle handle = 0;
    // A raw pointer, and Session has no destructor of its own: whoever drops a session must call
    // nft_ctx_free, or the socket stays open and an owned table stays in the kernel.
    nft_ctx* ctx = nullptr;
    std::string table;  // empty for a non-dynamic handle
    // Borrowed from the context: never closed here, and no longer valid once nft_ctx_free has run.
    // It is -1 when the socket was not found, which does not stop the table from working.
    int owner = -1;     // the context's socket that owns the table (the library's)
};

namespace {
// Runs one nft command on the context; false with the error logged.
bool runNft(nft_ctx* ctx, const std::string& cmd) {
    // With buffering on, the library keeps its messages instead of printing them to stderr. The
    // buffer belongs to the context, so it is copied into the log before buffering is switched
    // off. Several commands in one text go to the kernel as one transaction: a failing line leaves
    // none of them applied.
    nft_ctx_buffer_error(ctx);
    int rc = nft_run_cmd_from_buffer(ctx, cmd.c_str());
    if (rc != 0) {
        const char* err = nft_ctx_get_error_buffer(ctx);
        logLine(LogLevel::Warning, std::string("nft: ") + (err ? err : "failed") + " [" + cmd + "]");
    }
    nft_ctx_unbuffer_error(ctx);
    return rc == 0;
}
}  // namespace

namespace {
// The netlink port id that owns the inet table `name` (NFTA_TABLE_OWNER),
// asked of the kernel on a socket of its own; 0 when it cannot be told.
// `found`, when given, tells whether the kernel named the table at all.
uint32_t tableOwnerPort(const std::string& name, bool* found = nullptr) {
    // Cleared before the first early return, so a query that fails for its own reasons reads as
    // "not named".
    if (found) *found = false;
    // The request buffer has 256 bytes for the name, its closing NUL included.
    if (name.size() > 255) return 0;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return 0;
    const timeval bound{2, 0};  // a kernel that does not answer never hangs a connect
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    uint32_t owner = 0;
    alignas(nlmsghdr) char req[NLMSG_SPACE(sizeof(nfgenmsg) + NLA_HDRLEN + 256)] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(req);
    h->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE);
    // The requested acknowledgement marks the end of the answer. A known table gives a NEWTABLE
    // message and then the acknowledgement; an unknown one gives an error alone, so found stays
    // false.
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = 1;
    auto* g = static_cast<nfgenmsg*>(NLMSG_DATA(h));
    g->nfgen_family = NFPROTO_INET;
    g->version = NFNETLINK_V0;
    auto* a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(g) + NLMSG_ALIGN(sizeof(nfgenmsg)));
    a->nla_type = NFTA_TABLE_NAME;
    a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + name.size() + 1);
    std::memcpy(reinterpret_cast<char*>(a) + NLA_HDRLEN, name.c_str(), name.size() + 1);
    // For "qor_leakguard_1234", 18 characters, the attribute is 4 + 18 + 1 = 23 bytes, padded to
    // 24. With 4 bytes of nfgenmsg and the 16-byte netlink header the message is 44 bytes long.
    h->nlmsg_len = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)) + NLA_ALIGN(a->nla_len));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::sendto(fd, req, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(h->nlmsg_len)) {
        alignas(nlmsghdr) char buf[8192];
        bool done = false;
        // Bounded, so a stream of messages without an end marker cannot hold the caller; the first
        // timeout or error ends the loop as well.
        for (int reads = 0; reads < 8 && !done; ++reads) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            int left = static_cast<int>(n);
            for (auto* m = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
                if (m->nlmsg_type == NLMSG_ERROR || m->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (m->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE)) continue;
                if (found) *found = true;
                const size_t head = NLMSG_ALIGN(sizeof(nfgenmsg));
                if (m->nlmsg_len < NLMSG_LENGTH(head)) continue;
                const char* p = static_cast<const char*>(NLMSG_DATA(m)) + head;
                size_t rest = m->nlmsg_len - NLMSG_LENGTH(head);
                while (rest >= NLA_HDRLEN) {
                    const auto* at = reinterpret_cast<const nlattr*>(p);
                    // A length below the header's could give a step of zero and loop forever; one
                    // above the rest would read past the message.
                    if (at->nla_len < NLA_HDRLEN || at->nla_len > rest) break;
                    // The mask takes off the flag bits that share the type field with the
                    // attribute's number.
                    if ((at->nla_type & NLA_TYPE_MASK) == NFTA_TABLE_OWNER &&
                        at->nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
                        uint32_t v = 0;
                        std::memcpy(&v, p + NLA_HDRLEN, sizeof v);
                        // nf_tables sends its integer attributes in network byte order, while
                        // nl_pid, which this is compared with later, is in host order.
                        owner = ntohl(v);
                    }
                    const size_t step = NLA_ALIGN(at->nla_len);
                    // The last attribute may come without padding, so its aligned step can exceed
                    // what is left; subtracting it would wrap the unsigned rest.
                    if (step >= rest) break;
                    p += step;
                    rest -= step;
                }
            }
        }
    }
    ::close(fd);
    return owner;
}

// This process's netfilter netlink socket bound to port id `port`; -1 when
// there is none.
int netfilterSocketOfPort(uint32_t port) {
    // Zero is tableOwnerPort's "cannot be told". An unbound netlink socket also reports port 0, so
    // searching for it could return a socket that has nothing to do with the table.
    if (port == 0) return -1;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Passes over "." and "..", which are not numbers, and the descriptor that opendir itself
        // holds for this listing.
        if (!end || *end || fd < 0 || fd == ::dirfd(d)) continue;
        int v = 0;
        socklen_t len = sizeof v;
        // getsockopt fails on a descriptor that is not a socket, which filters out files and
        // pipes. The protocol is checked next because port ids are unique only within one netlink
        // protocol: a route socket may have the same number.
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &v, &len) != 0 || v != AF_NETLINK)
            continue;
        len = sizeof v;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &v, &len) != 0 ||
            v != NETLINK_NETFILTER)
            continue;
        sockaddr_nl sa{};
        len = sizeof sa;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
            sa.nl_pid == port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(d);
    return found;
}
}  // namespace

namespace {
// The match of this program's own sockets ("" when it cannot be expressed).
std::string ownMatch(const Exemption& own) {
    // Mark 7 gives "meta mark 7". An empty result must stop the caller from building a table, as
    // the program would otherwise be shut out by its own drop rules.
    if (own.kind == Exemption::Kind::Mark) return "meta mark " + std::to_string(own.mark);
    if (own.level < 1 || !safeNftPath(own.nftPath)) return {};
    return "socket cgroupv2 level " + std::to_string(own.level) + " \"" + own.nftPath + "\"";
}

// For tables without the owner flag: they stay in the kernel after the context is freed and after
// the process ends, until something deletes them.
bool runNftAlone(const std::string& cmd) {
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) {
        logLine(LogLevel::Warning, "nft: no context");
        return false;
    }
    const bool ok = runNft(ctx, cmd);
    nft_ctx_free(ctx);
    return ok;
}
}  // namespace

namespace {
constexpr const char* kClosedDnsPrefix = "qor_dnsclosed_";
}  // namespace

// Process 1234 with random 0xab gives "qor_dnsclosed_1234_000000ab". The padding to eight
// lowercase digits is what isClosedDnsTable expects, so the two must change together.
std::string closedDnsTableName(pid_t pid, uint32_t random) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", random);
    return kClosedDnsPrefix + std::to_string(pid) + "_" + hex;
}

// Guards both the making and the deletion of tables: the name enters nft commands unquoted, and a
// looser test would let reopenOutsideDns delete a table of another program.
bool isClosedDnsTable(const std::string& table) {
    const size_t plen = std::strlen(kClosedDnsPrefix);
    if (table.size() > 64 || table.compare(0, plen, kClosedDnsPrefix) != 0) return false;
    const size_t sep = table.find('_', plen);
    // One to ten characters for the process id, and exactly eight after the separator.
    if (sep == std::string::npos || sep == plen || sep - plen > 10 || table.size() - sep - 1 != 8)
        return false;
    // Digits up to the '_' (the first that is not one), hex after it.
    return table.find_first_not_of("0123456789", plen) == sep &&
           table.find_first_not_of("0123456789abcdef", sep + 1) == std::string::npos;
}

// Rules are tried in order and the first verdict ends the chain, so loopback, the tunnel and the
// program's own sockets must be accepted before the drops. An empty text means the spec or the
// exemption cannot be expressed.
std::string closedDnsText(const ClosedDns& spec, const Exemption& own) {
    const std::string match = ownMatch(own);
    if (!isClosedDnsTable(spec.table) || !safeIfName(spec.interfaceName) || match.empty()) return {};
    const std::string t = "inet " + spec.table;
    // Made anew in one transaction: a table of that name from before is
    // never missing in between.
    std::string text = "add table " + t + "\ndelete table " + t + "\nadd table " + t + "\n" + "add chain " +
                       t + " out { type filter hook output priority 0; policy accept; }\n" + "add rule " + t +
                       " out oifname \"lo\" accept\n" + "add rule " + t + " out oifname \"" +
                       spec.interfaceName + "\" accept\n" + "add rule " + t + " out " + match + " accept\n";
    std::string servers;
    for (uint32_t a : spec.servers)
        servers += (servers.empty() ? "" : ", ") + textform::dottedQuad(a);
    // These servers are cut off on all ports, which also covers DNS that does not use port 53.
    // Without servers the rule is left out, since nft does not accept an empty set.
    if (!servers.empty()) text += "add rule " + t + " out ip daddr { " + servers + " } drop\n";
    // The table is of the inet family, so this one rule covers IPv4 and IPv6 alike.
    text += "add rule " + t + " out meta l4proto { tcp, udp } th dport 53 drop\n";
    return text;
}

// Takes the exemption in force now. When a table of that name already stands, the text replaces it
// whole, so calling again with a changed spec is allowed.
bool closeOutsideDns(const ClosedDns& spec) {
    const std::string text = closedDnsText(spec, ownExemption());
    if (text.empty()) {
        logLine(LogLevel::Warning, "dnsfilter: no fail-closed table for " + spec.interfaceName);
        return false;
    }
    return runNftAlone(text);
}

// Can be called again for the same table, and needs no record of who made it: the name alone
// decides. A ClosedDnsKeeper for the table must be gone first, or its watch puts the table back.
bool reopenOutsideDns(const std::string& table) {
    if (!isClosedDnsTable(table)) {
        logLine(LogLevel::Warning, "dnsfilter: " + table.substr(0, 64) +
                                       " is not a fail-closed table of the program's; left alone");
        return false;
    }
    // Added first, so that a table already gone is no error.
    return runNftAlone("add table inet " + table + "\ndelete table inet " + table + "\n");
}

// Shared by the keeper and its watch thread without a lock: the fields the thread reads are set
// before it starts and do not change until it has been joined.
struct ClosedDnsKeeper::State {
    std::string table;
    std::string text;  // the table's, made with the exemption at the start
    int events = -1;   // netlink socket in the ruleset's change group
    int wake = -1;     // eventfd that ends the watch
    std::thread watch;

    // Also false when the kernel could not be asked. The table is then made anew, which its text
    // allows even if it was still there.
    bool stands() const {
        bool found = false;
        tableOwnerPort(table, &found);
        return found;
    }
    // Runs on the watch thread until woken. Putting the table back raises change events itself, so
    // the loop looks once more, finds the table standing and goes back to sleep.
    void run() {
        // Checked once subscribed: a change between the put and the
        // subscription is not missed.
        for (bool check = true;;) {
            if (check && !stands()) {
                logLine(LogLevel::Warning,
                        "dnsfilter: " + table + " was taken out while connected; put back");
                if (!runNftAlone(text))
                    logLine(LogLevel::Warning, "dnsfilter: " + table + " cannot be put back");
            }
            pollfd p[2] = {{wake, POLLIN, 0}, {events, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                logLine(LogLevel::Warning, std::string("dnsfilter: the fail-closed table's watch ends: ") +
                                               std::strerror(errno));
                return;
            }
            // Looked at before the netlink events, so a stop request wins and the table is not put
            // back while the keeper is ending.
            if (p[0].revents) return;
            // Every message read; an overrun (ENOBUFS) may have hidden a
            // removal, so the table is looked at after either.
            alignas(nlmsghdr) char buf[8192];
            // The messages' content is not parsed, as only the table's presence counts. Emptying
            // the queue first lets a burst, such as a whole ruleset reload, be answered by one
            // check.
            while (::recv(events, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {}
            check = true;
        }
    }
};

// The exemption is taken once, here, and every later put-back uses it. On failure no thread is
// started and the object is still valid, just without a watch; the destructor copes with either
// state.
ClosedDnsKeeper::ClosedDnsKeeper(const ClosedDns& spec) : s_(std::make_unique<State>()) {
    s_->table = spec.table;
    s_->text = closedDnsText(spec, ownExemption());
    if (s_->text.empty()) return;
    s_->events = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    s_->wake = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // The address takes groups as a bit mask in which group n is bit n - 1: NFNLGRP_NFTABLES is 7,
    // so bit 6 is set.
    local.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
    if (s_->events < 0 || s_->wake < 0 ||
        ::bind(s_->events, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        logLine(LogLevel::Warning, "dnsfilter: " + spec.table + " is not watched (" + std::strerror(errno) +
                                       "); a firewall reload takes it out for good");
        return;
    }
    State* state = s_.get();
    s_->watch = std::thread([state] { state->run(); });
}

// The thread is woken and joined before the descriptors are closed; in the other order it could
// poll a number already reused for something else. The table itself is left standing for
// reopenOutsideDns to remove.
ClosedDnsKeeper::~ClosedDnsKeeper() {
    if (s_->watch.joinable()) {
        const uint64_t one = 1;
        if (::write(s_->wake, &one, sizeof one) != sizeof one)
            logLine(LogLevel::Warning, "dnsfilter: the fail-closed table's watch cannot be woken");
        s_->watch.join();
    }
    if (s_->events >= 0) ::close(s_->events);
    if (s_->wake >= 0) ::close(s_->wake);
}

namespace {
std::string ipv4Text(uint32_t a) {
    return textform::dottedQuad(a);
}
}  // namespace

namespace {
// "qor_leakguard_<pid>", the only name the leak guard is made under.
bool isLeakGuardTable(const std::string& table) {
    // One to ten digits must follow the prefix: "qor_leakguard_4321" passes, the bare prefix does
    // not.
    constexpr const char* kPrefix = "qor_leakguard_";
    const size_t plen = std::strlen(kPrefix);
    return table.size() > plen && table.size() <= plen + 10 && table.compare(0, plen, kPrefix) == 0 &&
           table.find_first_not_of("0123456789", plen) == std::string::npos;
}
}  // namespace

namespace {
// The ranges a link may keep outside the tunnel: private and link-local.
constexpr std::pair<uint32_t, uint8_t> kPrivateRanges[] = {
    {0x0A000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}, {0xA9FE0000, 16}};  // host order

// Prefix 12 gives 0xFFF00000. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined; the prefix must not exceed 32 for the same kind of reason.
uint32_t hostMask(uint8_t prefix) {
    return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

std::string netsText(const std::vector<std::pair<uint32_t, uint8_t>>& nets) {
    std::string text;
    for (const auto& [net, prefix] : nets)
        text += (text.empty() ? "" : ", ") + ipv4Text(net) + "/" + std::to_string(prefix);
    return text;
}

// Whether the interface is a TUN (or TAP) device of this network namespace.
bool isTunDevice(const std::string& name) {
    // Also bounds the copy into ifr_name: at most 15 characters go in, and the zeroed request
    // supplies the NUL.
    if (!safeIfName(name)) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq req{};
    std::memcpy(req.ifr_name, name.c_str(), name.size());
    req.ifr_data = reinterpret_cast<char*>(&info);
    // The kernel's tun driver gives this name for TUN and TAP devices alike, whatever the
    // interface itself is called.
    const bool tun = ::ioctl(fd, SIOCETHTOOL, &req) == 0 && std::strcmp(info.driver, "tun") == 0;
    ::close(fd);
    return tun;
}
}  // namespace

// Groups the private part of each address's network by interface and leaves out the tunnel's own.
// Addresses arrive in network byte order and the nets go out in it; the comparisons in between are
// made in host order.
std::vector<LocalLink> privateOnLinkNets(const std::vector<OnLinkAddress>& addresses, int tunnelIndex) {
    std::vector<LocalLink> links;
    for (const OnLinkAddress& a : addresses) {
        // A longer prefix would make hostMask shift by a negative count.
        if (a.index == tunnelIndex || a.prefixLen > 32) continue;
        const uint32_t net = ntohl(a.address) & hostMask(a.prefixLen);
        if ((net >> 24) == 127) continue;
        std::vector<std::pair<uint32_t, uint8_t>> kept;
        // The part of the on-link network inside each range: the network
        // itself when it lies in one, the range when the network holds it.
        for (const auto& [range, rangePrefix] : kPrivateRanges) {
            if (a.prefixLen >= rangePrefix && (net & hostMask(rangePrefix)) == range)
                kept.emplace_back(htonl(net), a.prefixLen);
            else if (a.prefixLen < rangePrefix && (range & hostMask(a.prefixLen)) == net)
                kept.emplace_back(htonl(range), rangePrefix);
        }
        if (kept.empty()) continue;
        auto it =
            std::find_if(links.begin(), links.end(), [&](const LocalLink& l) { return l.index == a.index; });
        if (it == links.end()) it = links.insert(links.end(), LocalLink{a.index, {}});
        it->nets.insert(it->nets.end(), kept.begin(), kept.end());
    }
    // Two addresses in one subnet give the same net twice, and unique drops only neighbours, hence
    // the sort. A fixed order of nets and links also makes equal input give equal rule text, which
    // leakGuardPut compares to skip needless reloads.
    for (LocalLink& l : links) {
        std::sort(l.nets.begin(), l.nets.end());
        l.nets.erase(std::unique(l.nets.begin(), l.nets.end()), l.nets.end());
    }
    std::sort(links.begin(), links.end(),
              [](const LocalLink& x, const LocalLink& y) { return x.index < y.index; });
    return links;
}

// Expects the table to exist already. Adding a chain that is there changes nothing and the flush
// empties it, so the same text serves the first fill and every update. Run as one transaction, it
// leaves no moment with half the rules in force.
std::string leakGuardText(const std::string& table, const LeakGuard& spec, const Exemption& own,
                          const std::vector<NamedLink>& links) {
    const std::string match = ownMatch(own);
    if (!isLeakGuardTable(table) || !safeIfName(spec.interfaceName) || match.empty()) return {};
    const std::string rule = "add rule inet " + table + " out ";
    std::string text = "add chain inet " + table +
                       " out { type filter hook output priority 0; policy accept; }\n"
                       "flush chain inet " +
                       table + " out\n";
    text += rule + "oifname \"lo\" accept\n";
    text += rule + "oifname \"" + spec.interfaceName + "\" accept\n";
    // The program's own sockets, the access servers' traffic among them.
    text += rule + match + " accept\n";
    // IPv6: the link's own housekeeping only.
    text += rule + "ip6 daddr { fe80::/10, ff02::/16 } accept\n";
    // Needed beside the address rule above: a neighbour solicitation answering or probing a global
    // address may be sent to that address, outside both ranges.
    text += rule + "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    text += rule + "meta nfproto ipv6 drop\n";
    for (const NamedLink& l : links) {
        // A link whose name cannot be quoted gets no rule, so its traffic falls to the final drop.
        // The tunnel is accepted in full above, and an empty set would make nft refuse the whole
        // text.
        if (!safeIfName(l.name) || l.name == spec.interfaceName || l.nets.empty()) continue;
        text += rule + "oifname \"" + l.name + "\" ip daddr { " + netsText(l.nets) + " } accept\n";
    }
    // DHCP: a lease is asked for by broadcast (renewing it with a server on
    // a private link is let out above).
    text += rule + "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n";
    // The chain's policy is accept, so this last rule is what turns the list into "nothing else
    // goes out".
    text += rule + "drop\n";
    return text;
}

// Gives s a context of its own and makes table in it, rules after it, as an
// "owner" table: the kernel removes it when the context's netlink socket
// closes, the process being killed included. The table lives as long as
// that socket: known (s.owner, -1 when not found), it can be handed to a
// process that must keep the table past this one's end, and it does not
// pass into programs this one runs. False, s empty, when nft refuses.
bool NftFilterEngine::openOwnedTable(Session& s, const std::string& table, const std::string& rules) {
    s.ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!s.ctx) return false;
    // Table and rules travel in one transaction, so a refusal leaves neither behind and only the
    // context has to be freed.
    if (!runNft(s.ctx, "add table inet " + table + " { flags owner; }\n" + rules)) {
        nft_ctx_free(s.ctx);
        s.ctx = nullptr;
        return false;
    }
    s.table = table;
    // Two steps: the kernel names the port id that owns the table, and that id is then looked for
    // among this process's own descriptors. Not finding it is no failure, since the table is in
    // force already.
    s.owner = netfilterSocketOfPort(tableOwnerPort(table));
    if (s.owner >= 0) {
        // A copy inherited across exec would hold the socket open, and the table would then
        // outlive this process for as long as that program ran.
        const int flags = ::fcntl(s.owner, F_GETFD);
        if (flags >= 0) ::fcntl(s.owner, F_SETFD, flags | FD_CLOEXEC);
    }
    return true;
}

Status NftFilterEngine::leakGuardPut(const LeakGuard& spec) {
    // Everything leaving through this interface is accepted, so naming a physical one would turn
    // the guard into an open door. Failing here, or in the address dump below, leaves a guard
    // already in force as it was.
    if (!isTunDevice(spec.interfaceName)) {
        logLine(LogLevel::Warning, "dnsfilter: no leak guard: " + spec.interfaceName.substr(0, IF_NAMESIZE) +
                                       " is not a tunnel device");
        return kEngineFailure;
    }
    // The networks the machine is on, as its own addresses say (an on-link
    // route others flushed does not take a network away).
    std::vector<netlink::Ipv4Address> addresses;
    if (netlink::dumpIpv4Addresses(addresses) != 0) {
        logLine(LogLevel::Warning, "dnsfilter: no leak guard: the machine's addresses cannot be read");
        return kEngineFailure;
    }
    std::vector<OnLinkAddress> onLink;
    for (const netlink::Ipv4Address& a : addresses)
        onLink.push_back({a.index, a.address, a.prefixLen});
    std::vector<NamedLink> links;
    for (LocalLink& l :
         privateOnLinkNets(onLink, static_cast<int>(::if_nametoindex(spec.interfaceName.c_str())))) {
        // An interface can disappear between the address dump and this lookup; it is then left out
        // and gets no accept rule.
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(static_cast<unsigned>(l.index), name))
            links.push_back({name, std::move(l.nets)});
    }
    // The kernel queries above need no shared state, so the lock covers only the session and the
    // remembered text.
    std::lock_guard lock(mutex_);
    if (!leakGuard_) {
        // The kernel takes the table out when its socket closes, with the
        // process and its tunnel device.
        auto s = std::make_unique<Session>();
        if (!openOwnedTable(*s, "qor_leakguard_" + std::to_string(::getpid()), "")) return kEngineFailure;
        leakGuard_ = std::move(s);
        // A new table holds no rules yet; an old text left here could match the new one and the
        // rules would never be put in.
        leakGuardText_.clear();
    }
    const std::string text = leakGuardText(leakGuard_->table, spec, ownExemption(), links);
    if (text.empty()) {
        logLine(LogLevel::Warning, "dnsfilter: no leak guard for " + spec.interfaceName);
        return kEngineFailure;
    }
    // The table is the process's alone: rules put in stay as they were.
    if (text == leakGuardText_) return kOk;
    // On a refusal the previous rules stay in force, and the remembered text stays with them, so a
    // later call with the new rules tries again.
    if (!runNft(leakGuard_->ctx, text)) return kEngineFailure;
    leakGuardText_ = text;
    return kOk;
}

// Removing a guard that was never put is a success. The session is moved out under the lock and
// nft runs after it is released, so other calls do not wait for the kernel.
Status NftFilterEngine::leakGuardRemove() {
    std::unique_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        s = std::move(leakGuard_);
        leakGuardText_.clear();
    }
    if (!s) return kOk;
    const bool deleted = runNft(s->ctx, "delete table inet " + s->table);
    nft_ctx_free(s->ctx);  // the owner's socket closes: the kernel drops the table in any case
    return deleted ? kOk : kEngineFailure;
}

NftFilterEngine::NftFilterEngine() = default;

// Sessions left open are ended here, since dropping the pointers alone would free neither the
// contexts nor their sockets.
NftFilterEngine::~NftFilterEngine() {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_) {
        if (!s->table.empty()) runNft(s->ctx, "delete table inet " + s->table);
        nft_ctx_free(s->ctx);
    }
    if (leakGuard_) {
        runNft(leakGuard_->ctx, "delete table inet " + leakGuard_->table);
        nft_ctx_free(leakGuard_->ctx);
    }
}

// A dynamic session gets an owned table of its own; another kind gets only a context, and
// filterAdd refuses its handle. The handle is written on success alone.
Status NftFilterEngine::engineOpen(bool dynamic, EngineHandle* handle) {
    if (!handle) return kInvalidHandle;
    // Static, so that two engines in one process cannot pick the same table name.
    static std::atomic<uint32_t> seq{0};
    auto s = std::make_unique<Session>();
    if (dynamic) {
        const std::string table = "qor_dnsguard_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        // Loopback never leaves the machine: a local stub resolver's port 53
        // stays reachable.
        const std::string rules = "add chain inet " + table +
                                  " out { type filter hook output priority 0; policy accept; }\n" +
                                  "add rule inet " + table + " out oifname \"lo\" accept\n";
        if (!openOwnedTable(*s, table, rules)) return kEngineFailure;
        // The rules work all the same; what is lost is that keepAliveDescriptors has nothing to
        // give for this session.
        if (s->owner < 0)
            logLine(LogLevel::Warning, "dnsfilter: the socket that owns " + s->table + " was not found");
    } else {
        s->ctx = nft_ctx_new(NFT_CTX_DEFAULT);
        if (!s->ctx) return kEngineFailure;
    }
    std::lock_guard lock(mutex_);
    s->handle = nextHandle_++;
    *handle = s->handle;
    sessions_.push_back(std::move(s));
    return kOk;
}

// Deleting the table takes all the session's filters with it, so they need no removal one by one.
// Closing the same handle again gives kInvalidHandle.
Status NftFilterEngine::engineClose(EngineHandle handle) {
    std::unique_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(sessions_.begin(), sessions_.end(), [&](auto& p) { return p->handle == handle; });
        if (it == sessions_.end()) return kInvalidHandle;
        s = std::move(*it);
        sessions_.erase(it);
    }
    if (!s->table.empty()) runNft(s->ctx, "delete table inet " + s->table);
    nft_ctx_free(s->ctx);  // closing the socket drops an owned table in any case
    return kOk;
}

// Sublayers exist only in this list, not in nftables. The handle is ignored: they are shared by
// all sessions of the engine and stay when a session closes.
Status NftFilterEngine::subLayerGetByKey(EngineHandle, const Guid& key) {
    std::lock_guard lock(mutex_);
    for (auto& l : subLayers_)
        if (l.key == key) return kOk;
    return kSubLayerNotFound;
}

Status NftFilterEngine::subLayerAdd(EngineHandle, const SubLayer& layer) {
    std::lock_guard lock(mutex_);
    for (auto& l : subLayers_)
        if (l.key == layer.key) return kAlreadyExists;
    subLayers_.push_back(layer);
    return kOk;
}

// Conditions written one after another must all match. Port 53 blocked on ConnectV4 gives "meta
// nfproto ipv4 meta l4proto { tcp, udp } th dport 53 drop". A condition that cannot be expressed
// empties the whole text, because leaving it out would make the rule match more than was asked.
std::string NftFilterEngine::ruleText(const Filter& f) {
    std::string rule = f.layer == Layer::ConnectV4 ? "meta nfproto ipv4" : "meta nfproto ipv6";
    for (auto& c : f.conditions) {
        switch (c.field) {
            case Condition::Field::RemotePort:
                rule += " meta l4proto { tcp, udp } th dport " + std::to_string(c.port);
                break;
            case Condition::Field::AppId: {
                auto e = exemptionFromAppId(c.appId);
                if (!e) return {};
                if (e->kind == Exemption::Kind::Cgroup)
                    rule += " socket cgroupv2 level " + std::to_string(e->level) + " \"" + e->nftPath + "\"";
                else
                    rule += " meta mark " + std::to_string(e->mark);
                break;
            }
            case Condition::Field::LocalInterface: {
                char name[IF_NAMESIZE] = {};
                // The luid here is an interface index, as convertInterfaceIndexToLuid gives it.
                // Without the range check 4294967297 would be cut to 1 and name another interface.
                // The rule then matches by name, looked up once, now.
                if (c.luid > 0xFFFFFFFFu || !if_indextoname(static_cast<unsigned>(c.luid), name)) return {};
                if (!safeIfName(name)) return {};
                rule += std::string(" oifname \"") + name + "\"";
                break;
            }
        }
    }
    rule += f.action == Action::Permit ? " accept" : " drop";
    return rule;
}

Status NftFilterEngine::filterAdd(EngineHandle handle, const Filter& filter, uint64_t* id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](auto& p) { return p->handle == handle; });
    // An empty table marks a session that is not dynamic and so has no chain to put a rule in.
    if (it == sessions_.end() || (*it)->table.empty()) return kInvalidHandle;
    std::string rule = ruleText(filter);
    if (rule.empty()) return kEngineFailure;
    // Weighted permits go in front of the unweighted blocks, as a higher
    // weight is evaluated first.
    std::string verb = filter.weight ? "insert" : "add";
    // An insert goes to the head of the chain, ahead of the loopback rule and of weighted filters
    // added before it. Only whether a weight is set counts, not its size. A refused rule uses up
    // no filter id.
    if (!runNft((*it)->ctx, verb + " rule inet " + (*it)->table + " out " + rule)) return kEngineFailure;
    if (id) *id = nextFilterId_;
    ++nextFilterId_;
    return kOk;
}

Status NftFilterEngine::convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) {
    char name[IF_NAMESIZE];
    // Index 0 names no interface. The luid pointer may be null, which leaves a plain test of
    // whether the interface exists.
    if (ifIndex == 0 || !if_indextoname(ifIndex, name)) return kNotFound;
    if (luid) *luid = ifIndex;
    return kOk;
}

// The bytes hold the exemption of this moment, and ruleText turns them back into a match when a
// filter is added.
Status NftFilterEngine::appIdFromFileName(const std::wstring&, std::vector<uint8_t>* appId) {
    // The running program is this process, whatever path it is asked about.
    if (appId) *appId = appIdFor(ownExemption());
    return kOk;
}

// The descriptor is lent: the caller must not close it, and it is good only until engineClose. A
// duplicate held by another process keeps the owner's socket open, and the table with it, after
// this process ends. Empty for an unknown handle, a session without a table, or an owner that was
// not found.
std::vector<int> NftFilterEngine::keepAliveDescriptors(EngineHandle handle) {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_)
        if (s->handle == handle && s->owner >= 0) return {s->owner};
    return {};
}

// Empty both for an unknown handle and for a session without a table, so the two cannot be told
// apart here.
std::string NftFilterEngine::tableName(EngineHandle handle) const {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_)
        if (s->handle == handle) return s->table;
    return {};
}

// The slot is read first, so the default engine is made only when no backend is set and someone
// asks for one.
std::shared_ptr<IFilterEngine> filterEngine() {
    if (auto set = backends::current()->filterEngine) return set;
    std::lock_guard lock(gEngineMutex);
    if (!gEngine) gEngine = std::make_shared<NftFilterEngine>();
    return gEngine;
}

// Null goes back to the nftables engine. Handles belong to the engine that gave them, so a session
// opened before the change has to be closed on the old engine, through a pointer the caller kept.
void setFilterEngine(std::shared_ptr<IFilterEngine> engine) {
    backends::change([&](backends::Backends& b) { b.filterEngine = std::move(engine); });
}

}  // namespace qor::platform::dnsfilter
