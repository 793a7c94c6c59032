#pragma once
// Network-namespace fixture for root tests.
//
// enterPrivateNetns() moves the calling process (call it first thing in a
// test, while the process has one thread) into a fresh network and mount
// namespace with "lo" up; everything the test does to links, addresses,
// routes, nftables, /run, /var/lib and the resolver file then stays there and
// vanishes with the process. Every test program linking this checks at its
// end that the host's /run gained nothing this process made (leftInRun).
//
// PeerNamespace creates a second, named namespace (/run/netns/<name>) joined
// to the current one by a veth pair with one IPv4 address on each end, and
// removes both again when destroyed. As a gateway it owns "outside"
// addresses on its lo and carries the current namespace's default route.
//
// addVeth, addDefaultRoute and the state queries below serve the tests that
// build their links inside the private namespace itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qor::testing::netns {

// Empty on success, else why the test must be skipped (not root, no
// namespaces, ...). The process also gets a mount namespace of its own with
// a private tmpfs over /run and /var/lib and a private /etc/resolv.conf (a
// copy of the host's), so lock files, saved state and resolver changes never
// reach the host; the resolver layer is told which file is the host's.
std::string enterPrivateNetns();

// Puts a node of the TUN device with the given mode over /dev/net/tun, in
// this process's private mount namespace (after enterPrivateNetns), so that
// tests see the node as a machine with that mode would; empty on success.
std::string bindTunNode(mode_t mode);

// The host's root folder and network namespace as this process saw them
// before entering private ones ("/" and its own before that).
// Keeps the host's root folder and network namespace open, before a test
// enters namespaces of its own, so hostRootPath/hostNetnsPath still reach them.
void keepHostView();
std::string hostRootPath();
std::string hostNetnsPath();

// The entries of a /run folder that root tests could leave, relative to it
// ("/name", "/netns/name", "/qorclient/name"): its top level and the
// folders of named namespaces and of the program's lock files.
std::set<std::string> runEntries(const std::string& run);

// Of the entries of `run` now that `before` (runEntries earlier) lacks,
// those this process made: a name this kit gave a namespace or file, a mount
// of a namespace the kit created here (whatever it is named), and, when the
// program under test wrote to this folder (programWroteHere), the program's
// lock folder. What other programs add meanwhile is not listed. The end of
// every test program checks the host's /run with it.
std::vector<std::string> leftInRun(const std::string& run, const std::set<std::string>& before,
                                   bool programWroteHere);

// True when the process may create network namespaces and TUN devices.
bool haveRoot();
bool haveTun();

struct PeerConfig {
    std::string name;       // namespace name; also prefixes nothing else
    std::string localIf;    // veth end that stays here
    std::string peerIf;     // veth end inside the peer namespace
    std::string localAddr;  // dotted IPv4, e.g. "10.200.1.1"
    std::string peerAddr;   // e.g. "10.200.1.2"
    uint8_t prefixLen = 24;
};

class PeerNamespace {
public:
    // nullptr with *error set on failure (nothing is left behind then).
    static std::unique_ptr<PeerNamespace> create(const PeerConfig& cfg, std::string* error);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    const PeerConfig& config() const { return cfg_; }
    int fd() const { return fd_; }  // namespace handle (O_RDONLY)
    std::string path() const;       // /run/netns/<name>
    int localIndex() const { return localIndex_; }

    // Runs fn on a short-lived thread that has joined the peer namespace and
    // returns its result; -1 when the thread could not join.
    int runIn(const std::function<int()>& fn) const;

    // Adds each dotted address as a /32 on the peer's lo; 0 or the netlink
    // error.
    int addLoopbackAddresses(const std::vector<std::string>& addrs) const;
    // A UDP socket bound to addr:port inside the peer namespace (it stays
    // there whatever thread uses it); -1 when it cannot be had.
    int udpSocket(const char* addr, uint16_t port) const;
    // Routes the current namespace's default traffic to the peer's address
    // (kernel-protocol route, the given metric); the route table's status.
    uint32_t routeDefaultThrough(uint32_t metric = 10) const;

private:
    PeerNamespace() = default;
    PeerConfig cfg_;
    int fd_ = -1;
    int localIndex_ = 0;
    bool mounted_ = false;
};

// A veth pair in the current namespace, both ends up, each "a.b.c.d/n" of
// `cidrs` on localIf; empty on success, else why. *localIndex (if given)
// receives localIf's index.
std::string addVeth(const std::string& localIf, const std::string& peerIf,
                    const std::vector<std::string>& cidrs = {}, int* localIndex = nullptr);

// A default route in the current namespace via `gateway` on link ifIndex;
// the route table's status.
uint32_t addDefaultRoute(const char* gateway, int ifIndex, uint32_t metric = 1, uint32_t proto = 0);

// Whether the main table of the current namespace has dest/prefix via `via`
// (nullptr: whatever the next hop) on ifIndex (0: any link).
bool hasRoute(const char* dest, uint8_t prefix, const char* via, int ifIndex = 0);

// Whether the main table of the current namespace has the IPv6 route
// dest/prefix via `via` (nullptr: an on-link route) on ifIndex (0: any link).
bool hasIpv6Route(const char* dest, uint8_t prefix, const char* via, int ifIndex = 0);

// A route as the user's own tools add it (`ip -6 route add DEST/PREFIX via
// VIA dev IF metric M proto P`, main table; `ip` gives boot (3), a network
// manager's configured routes are static (4)) in the current namespace; 0 or
// a negative errno.
int addUserIpv6Route(const char* dest, uint8_t prefix, const char* via, int ifIndex, uint32_t metric,
                     uint8_t proto);

// Whether a link of that name exists in the current namespace.
bool linkExists(const std::string& name);

// A cgroup v2 folder of the test's own, "<the process's cgroup>/qortest-<pid>",
// joined by the calling process for the object's life: the cgroups the
// program under test makes for itself and for its forked copies are then
// made inside it, and a test judges only those, whatever other copies of the
// program on the machine do meanwhile. Where cgroup v2 is not mounted nothing
// is made (dir() is empty). The end puts the process back and removes the
// folder.
class OwnCgroup {
public:
    OwnCgroup();
    ~OwnCgroup();
    OwnCgroup(const OwnCgroup&) = delete;
    OwnCgroup& operator=(const OwnCgroup&) = delete;
    const std::string& dir() const { return dir_; }
    // Why it could not be made ("" when it was, or where there is no cgroup v2).
    const std::string& error() const { return error_; }

private:
    std::string parent_;
    std::string dir_;
    std::string error_;
};

// `nft list tables` of the current namespace (every family); empty when nft
// cannot run.
std::string nftTables();
// True when nftables answers here.
bool nftUsable();

}  // namespace qor::testing::netns
