/*
 * Builds throwaway network setups for tests that run as root: private network and mount namespaces
 * for the process, peer namespaces joined to it by veth pairs, a cgroup, and route changes and
 * queries. enterPrivateNetns belongs first, because the other helpers act on the namespaces the
 * caller is in, and its mounts keep files made under /run off the host. Before it leaves, it keeps
 * descriptors of the host's root and network namespace. What the kit makes under /run is noted in
 * sets behind one mutex, and the optional check at the end of a test program looks for those
 * entries in the host's /run. Setup helpers that return a string give an empty one for success.
 */
#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#if QOR_NETNS_HOST_RUN_CHECK
#include <gtest/gtest.h>
#endif

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/netlink.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/netns/ipv4.h"
#include "testing/support/support.h"

namespace qor::testing::netns {
namespace nl = qor::platform::netlink;
namespace {

// Takes errno as it is and also the negative codes of the netlink helpers: EEXIST and -EEXIST give
// the same text.
std::string errText(const std::string& what, int err) {
    return std::string(what) + ": " + std::strerror(err < 0 ? -err : err);
}

int bringLoUp() {
    nl::LinkInfo lo;
    int rc = nl::linkByName("lo", lo);
    if (rc != 0) return rc;
    return nl::setLinkUp(lo.index, true);
}

bool parse(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = a.s_addr;
    return true;
}

}  // namespace

bool haveRoot() {
    return geteuid() == 0;
}

bool haveTun() {
    return access("/dev/net/tun", R_OK | W_OK) == 0;
}

namespace {

// The host's root folder and network namespace as the process found them
// before it entered private ones; kept open for the life of the process.
int gHostRootFd = -1;
int gHostNetFd = -1;

// What this process made that could reach the host's /run: the entries the
// kit named (relative to /run) and the network namespaces it created (their
// device and inode, which a bind mount of one shows whatever its name). The
// host check judges these and nothing else.
std::mutex gMadeMutex;
// Entries are spelled as runEntries spells them, relative to /run with a leading slash
// ("/netns/peer"); in another form madeHere would not find them.
std::set<std::string> gMadeEntries;
std::set<std::pair<dev_t, ino_t>> gMadeNamespaces;
// Set once the process has its own mount namespace: from then on what the
// program under test writes to "/run" lands on the private one.
bool gLeftHostMounts = false;

void noteEntry(const std::string& entry) {
    std::lock_guard<std::mutex> lock(gMadeMutex);
    gMadeEntries.insert(entry);
}

// The descriptor must be of a namespace file: fstat then gives the same device and inode as stat
// on a bind mount of that namespace, the pair madeHere compares.
void noteNamespace(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> lock(gMadeMutex);
    gMadeNamespaces.insert({st.st_dev, st.st_ino});
}

// The resolver file the private namespace reads: a copy of the host's, on
// the private /run. Where /etc/resolv.conf is a link into /run, the link now
// leads to the copy; else the copy is bind-mounted over the file.
std::string privateResolverFile(const std::string& hostText) {
    const std::string copy = "/run/qor-test-resolv.conf";
    noteEntry("/qor-test-resolv.conf");
    support::writeFile(copy, hostText);
    struct stat st {};
    // lstat, since the question is whether the path itself is a link; stat would follow it.
    if (lstat("/etc/resolv.conf", &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        // readlink adds no terminating zero, so the text is cut by the returned length. A failed
        // call leaves t empty, which ends in the error below.
        ssize_t n = readlink("/etc/resolv.conf", target, sizeof target - 1);
        std::string t = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
        // A relative target counts from /etc. Dropping the two dots turns
        // "../run/systemd/resolve/x" into "/run/systemd/resolve/x".
        if (t.rfind("../run/", 0) == 0) t = t.substr(2);
        if (t.rfind("/run/", 0) != 0) return "/etc/resolv.conf links outside /run: " + t;
        // The private /run starts empty, so the parents of the target are made one by one, from
        // the first slash after "/run/": for "/run/systemd/resolve/x" first /run/systemd, then
        // /run/systemd/resolve.
        for (size_t slash = t.find('/', 5); slash != std::string::npos; slash = t.find('/', slash + 1))
            mkdir(t.substr(0, slash).c_str(), 0755);
        support::writeFile(t, hostText);
        return {};
    }
    // A bind mount needs an existing target, so a system without /etc/resolv.conf ends in this
    // error.
    if (mount(copy.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return errText("bind-mounting a private /etc/resolv.conf failed", errno);
    return {};
}

}  // namespace

OwnCgroup::OwnCgroup() {
    const auto loc = qor::platform::dnsfilter::locateCgroup2(support::readFile("/proc/self/mountinfo"),
                                                             support::readFile("/proc/self/cgroup"));
    // Without a cgroup v2 mount both dir_ and error_ stay empty: the process stays where it is and
    // no error is recorded.
    if (!loc) return;
    // The root cgroup's path "/" is left out so that the folder name added below does not follow a
    // double slash.
    parent_ = loc->mountPoint + (loc->path == "/" ? std::string() : loc->path);
    const std::string dir = parent_ + "/qortest-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) {
        error_ = "cannot make " + dir + ": " + std::strerror(errno);
        return;
    }
    const int fd = open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    const std::string pid = std::to_string(getpid());
    // Writing a process id to cgroup.procs moves the whole process with all its threads.
    const bool joined = fd >= 0 && write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    // Composed before close and rmdir, which may change errno.
    if (!joined) error_ = "cannot join " + dir + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    if (!joined) {
        rmdir(dir.c_str());
        return;
    }
    // Set only once the process has joined; the destructor takes an empty dir_ to mean there is
    // nothing to undo.
    dir_ = dir;
}

// Goes back to the parent first, because the kernel refuses to remove a cgroup that still has
// processes in it. The cgroup's control files need no deleting; rmdir takes them along, but child
// cgroups must go before their parent.
OwnCgroup::~OwnCgroup() {
    if (dir_.empty()) return;
    const int fd = open((parent_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    const std::string pid = std::to_string(getpid());
    if (fd >= 0) {
        if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
            std::fprintf(stderr, "cannot leave %s: %s\n", dir_.c_str(), std::strerror(errno));
        close(fd);
    }
    // Empty folders left inside only by a test that failed already.
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_type == DT_DIR && e->d_name[0] != '.') rmdir((dir_ + "/" + e->d_name).c_str());
        closedir(d);
    }
    if (rmdir(dir_.c_str()) != 0)
        std::fprintf(stderr, "cannot remove %s: %s\n", dir_.c_str(), std::strerror(errno));
}

// Call it from the main thread before other threads start: unshare moves just the calling thread
// and those it starts later, and /proc/self/ns/net names the main thread's namespace. After a
// failure past unshare the process stays in the new namespaces, half set up.
std::string enterPrivateNetns() {
    if (!haveRoot()) return "needs root (network namespaces)";
    // Must come before unshare, after which the same paths lead to the private namespaces.
    keepHostView();
    // Read while the host's /run is still visible: if resolv.conf links into /run, the link
    // dangles once the empty tmpfs covers it.
    const std::string hostResolver = support::readFile("/etc/resolv.conf");
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return errText("unshare(CLONE_NEWNET | CLONE_NEWNS) failed", errno);
    gLeftHostMounts = true;
    if (int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC); self >= 0) {
        noteNamespace(self);
        close(self);
    }
    // Mounts made from here on stay in this process's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errText("making the mounts private failed", errno);
    // Lock files, saved state and named namespaces land on these, never on
    // the host's.
    if (mount("qor-test-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return errText("a private /run failed", errno);
    if (mount("qor-test-varlib", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return errText("a private /var/lib failed", errno);
    // Needs the tmpfs on /run in place, as it writes its copy and any parent folders there.
    std::string why = privateResolverFile(hostResolver);
    if (!why.empty()) return why;
    // The resolver layer tells the host's file from ours by this view.
    qor::platform::resolvconf::setHostView(hostRootPath(), hostNetnsPath());
    int rc = bringLoUp();
    if (rc != 0) return errText("bringing lo up failed", rc);
    return {};
}

// Puts a node with the given mode over /dev/net/tun, so a test can vary the access rights without
// touching the host's node. Call it after enterPrivateNetns; without the private mounts the bind
// would cover the device for the whole machine.
std::string bindTunNode(mode_t mode) {
    struct stat tun {};
    if (stat("/dev/net/tun", &tun) != 0 || !S_ISCHR(tun.st_mode)) return errText("no /dev/net/tun", errno);
    // /run is private and nodev: the node lives on a tmpfs of its own there.
    const std::string dir = "/run/qor-test-dev";
    noteEntry("/qor-test-dev");
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errText("mkdir " + dir, errno);
    // MS_NODEV is left out here on purpose of use: a device node on a nodev mount cannot be
    // opened.
    if (mount("qor-test-dev", dir.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return errText("a tmpfs for the node failed", errno);
    const std::string node = dir + "/tun";
    // The device number is copied from the existing node, so opening the new one reaches the same
    // driver.
    if (mknod(node.c_str(), S_IFCHR | 0600, tun.st_rdev) != 0) return errText("mknod " + node, errno);
    // mknod's mode is cut by the umask; chmod sets exactly the one asked for.
    if (chmod(node.c_str(), mode) != 0) return errText("chmod " + node, errno);
    if (mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0)
        return errText("bind-mounting the node over /dev/net/tun failed", errno);
    return {};
}

// Later calls keep the first descriptors. Opening them anew from inside the private namespaces
// would replace the host's view with the private one.
void keepHostView() {
    if (gHostRootFd < 0) gHostRootFd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (gHostNetFd < 0) gHostNetFd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
}

// A descriptor opened before unshare still refers to the host's mounts, so a path through it
// reaches the host's /run and not the tmpfs. The path holds in this process only, since
// /proc/self/fd is its own table.
std::string hostRootPath() {
    return gHostRootFd < 0 ? std::string("/") : "/proc/self/fd/" + std::to_string(gHostRootFd);
}

std::string hostNetnsPath() {
    return gHostNetFd < 0 ? std::string("/proc/self/ns/net") : "/proc/self/fd/" + std::to_string(gHostNetFd);
}

namespace {

// The program's own folder of lock files: no other program makes it.
constexpr const char* kLockFolder = "/qorclient";

// Decides whether an entry found under run is this process's doing: by the lock folder, by a noted
// name, or, below /netns, by the identity of the namespace mounted there. The slash added to the
// folder name keeps "/qorclient2" from matching. The lock folder counts only when the program
// could write to this /run at all.
bool madeHere(const std::string& run, const std::string& entry, bool programWroteHere) {
    if (programWroteHere && (entry == kLockFolder || entry.rfind(std::string(kLockFolder) + "/", 0) == 0))
        return true;
    std::lock_guard<std::mutex> lock(gMadeMutex);
    if (gMadeEntries.count(entry)) return true;
    struct stat st {};
    return entry.rfind("/netns/", 0) == 0 && stat((run + entry).c_str(), &st) == 0 &&
           gMadeNamespaces.count({st.st_dev, st.st_ino}) > 0;
}

#if QOR_NETNS_HOST_RUN_CHECK
// The plain root already ends in a slash: "/" gives "/run", while "/proc/self/fd/5" gives
// "/proc/self/fd/5/run".
std::string hostRun() {
    return hostRootPath() + (hostRootPath() == "/" ? "run" : "/run");
}

// Fails the test program when the host's /run gained, while it ran, an
// entry this process made. What other programs on the machine add meanwhile
// (a namespace of their own, say) is not this test's doing. (Left out where
// the kit serves the run command's programs alone, built without tests.)
class HostRunUntouched : public ::testing::Environment {
public:
    // The path used here and the one in TearDown may differ in spelling once the host view is
    // kept; the two listings still compare, because entries are relative to /run.
    void SetUp() override { before_ = runEntries(hostRun()); }
    void TearDown() override {
        for (const std::string& e : leftInRun(hostRun(), before_, !gLeftHostMounts))
            ADD_FAILURE() << "the host's /run gained " << e;
    }

private:
    std::set<std::string> before_;
};

// Registered during static initialisation, ahead of the tests; gtest takes ownership of the object
// and deletes it.
[[maybe_unused]] ::testing::Environment* const gHostRunCheck =
    ::testing::AddGlobalTestEnvironment(new HostRunUntouched);
#endif

}  // namespace

// Lists /run and two of its subfolders, one level each, with names such as "/lock" or
// "/netns/peer". A folder that cannot be opened adds nothing.
std::set<std::string> runEntries(const std::string& run) {
    std::set<std::string> out;
    for (const char* sub : {"", "/netns", kLockFolder}) {
        DIR* d = opendir((run + sub).c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") out.insert(std::string(sub) + "/" + name);
        }
        closedir(d);
    }
    return out;
}

std::vector<std::string> leftInRun(const std::string& run, const std::set<std::string>& before,
                                   bool programWroteHere) {
    std::vector<std::string> out;
    for (const std::string& e : runEntries(run))
        if (!before.count(e) && madeHere(run, e, programWroteHere)) out.push_back(e);
    return out;
}

std::string PeerNamespace::path() const {
    return "/run/netns/" + cfg_.name;
}

// Every failure returns null, with the reason in *error if the caller gave one. The half-built
// object is then destroyed, and its destructor undoes what fd_, mounted_ and localIndex_ record,
// so each of them is set as soon as its step has succeeded.
std::unique_ptr<PeerNamespace> PeerNamespace::create(const PeerConfig& cfg, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<PeerNamespace> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    uint32_t localAddr = 0, peerAddr = 0;
    // The name becomes a file below /run/netns; a slash in it would lead into another folder.
    if (cfg.name.empty() || cfg.name.find('/') != std::string::npos) return fail("bad namespace name");
    if (!parse(cfg.localAddr, localAddr) || !parse(cfg.peerAddr, peerAddr) || cfg.prefixLen > 32)
        return fail("bad address");

    std::unique_ptr<PeerNamespace> ns(new PeerNamespace());
    ns->cfg_ = cfg;

    // A thread of its own makes the namespace, so the caller's stays as it is.
    int nsFd = -1, loRc = 0, err = 0;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        // thread-self, not self: /proc/self names the main thread's namespace, which has not
        // changed. The open descriptor keeps the new namespace alive after this thread ends.
        nsFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (nsFd < 0)
            err = errno;
        else
            loRc = bringLoUp();
    });
    // The results are written by the thread and may be read only after the join.
    maker.join();
    if (nsFd < 0) return fail(errText("creating the peer namespace failed", err));
    ns->fd_ = nsFd;  // the destructor cleans up from here on
    noteNamespace(nsFd);
    if (loRc != 0) return fail(errText("lo up in the peer namespace failed", loRc));

    // Give it a name the way the usual tools expect.
    if (mkdir("/run/netns", 0755) == 0) noteEntry("/netns");
    noteEntry("/netns/" + cfg.name);
    std::string p = ns->path();
    // Fails harmlessly when nothing is mounted there, so the result is not looked at.
    umount2(p.c_str(), MNT_DETACH);  // a leftover of a crashed run
    // Only a target for the bind mount, which needs an existing file; its content does not matter.
    int f = open(p.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
    if (f < 0) return fail(errText("creating the namespace file failed", errno));
    close(f);
    // The maker thread is gone and its /proc entry with it, so the namespace is reached through
    // the descriptor.
    std::string src = "/proc/self/fd/" + std::to_string(nsFd);
    if (mount(src.c_str(), p.c_str(), "none", MS_BIND, nullptr) != 0) {
        // Kept aside because unlink may overwrite errno.
        int e = errno;
        unlink(p.c_str());
        return fail(errText("bind-mounting the namespace failed", e));
    }
    ns->mounted_ = true;

    int rc = nl::addVethPair(cfg.localIf, cfg.peerIf, nsFd);
    if (rc != 0) return fail(errText("creating the veth pair failed", rc));
    nl::LinkInfo local;
    rc = nl::linkByName(cfg.localIf, local);
    if (rc != 0) return fail(errText("finding the local veth end failed", rc));
    // From here the destructor deletes the pair, also when one of the steps below fails.
    ns->localIndex_ = local.index;
    rc = nl::addIpv4Address(local.index, localAddr, cfg.prefixLen);
    if (rc == 0) rc = nl::setLinkUp(local.index, true);
    if (rc != 0) return fail(errText("configuring the local veth end failed", rc));

    // The peer end lives in the other namespace and can be looked up only from a thread inside it.
    rc = ns->runIn([&] {
        nl::LinkInfo peer;
        int r = nl::linkByName(cfg.peerIf, peer);
        if (r == 0) r = nl::addIpv4Address(peer.index, peerAddr, cfg.prefixLen);
        if (r == 0) r = nl::setLinkUp(peer.index, true);
        return r;
    });
    if (rc != 0) return fail(errText("configuring the peer veth end failed", rc));
    return ns;
}

// Runs fn on a fresh thread inside the peer namespace and waits for it, so the caller's own
// namespace never changes and fn may capture locals by reference. A failed setns gives -1, the
// same as an fn that returns -1. errno is per thread and does not reach the caller, and an
// exception leaving fn ends the program.
int PeerNamespace::runIn(const std::function<int()>& fn) const {
    int result = -1;
    std::thread t([&] {
        if (setns(fd_, CLONE_NEWNET) != 0) return;
        result = fn();
    });
    t.join();
    return result;
}

// r keeps the first error and turns the remaining rounds into no-ops; addresses added before it
// stay.
int PeerNamespace::addLoopbackAddresses(const std::vector<std::string>& addrs) const {
    return runIn([&] {
        nl::LinkInfo lo;
        int r = nl::linkByName("lo", lo);
        for (const std::string& a : addrs) {
            uint32_t v = 0;
            if (r == 0 && !parse(a, v)) r = -EINVAL;
            if (r == 0) r = nl::addIpv4Address(lo.index, v, 32);
        }
        return r;
    });
}

// A socket stays in the namespace it was created in, while descriptors belong to the whole
// process: the caller can use the result from its own namespace, and has to close it. -1 means
// failure.
int PeerNamespace::udpSocket(const char* addr, uint16_t port) const {
    return runIn([&] { return boundUdp4Socket(addr, port); });
}

// The route goes into the caller's namespace, not the peer's: the peer's address is the gateway,
// reached through the local veth end.
uint32_t PeerNamespace::routeDefaultThrough(uint32_t metric) const {
    return addDefaultRoute(cfg_.peerAddr.c_str(), localIndex_, metric, 3);
}

// Has to run in the namespace create was called from, because localIndex_ means something only
// there. The mount goes before the unlink, as a file that is a mount point cannot be unlinked.
PeerNamespace::~PeerNamespace() {
    if (localIndex_ > 0) nl::deleteLink(localIndex_);  // takes the peer end with it
    if (mounted_) {
        std::string p = path();
        umount2(p.c_str(), MNT_DETACH);
        unlink(p.c_str());
    }
    if (fd_ >= 0) close(fd_);
}

// Both ends stay in the current namespace, and the addresses go to the local end only. After an
// error the pair and the addresses added so far remain.
std::string addVeth(const std::string& localIf, const std::string& peerIf,
                    const std::vector<std::string>& cidrs, int* localIndex) {
    int rc = nl::addVethPair(localIf, peerIf);
    if (rc != 0) return errText("creating the veth pair failed", rc);
    nl::LinkInfo local, peer;
    rc = nl::linkByName(localIf, local);
    if (rc == 0) rc = nl::linkByName(peerIf, peer);
    if (rc != 0) return errText("finding the veth ends failed", rc);
    for (const std::string& cidr : cidrs) {
        const size_t slash = cidr.find('/');
        uint32_t addr = 0;
        if (slash == std::string::npos || !parse(cidr.substr(0, slash), addr)) return "bad address " + cidr;
        const int prefix = std::atoi(cidr.c_str() + slash + 1);
        // Checked before the cast to uint8_t, which would turn 256 into 0.
        if (prefix < 0 || prefix > 32) return "bad prefix " + cidr;
        rc = nl::addIpv4Address(local.index, addr, static_cast<uint8_t>(prefix));
        if (rc != 0) return errText(("adding " + cidr + " failed").c_str(), rc);
    }
    // A veth end has carrier only while its partner is up too, so both are raised.
    rc = nl::setLinkUp(local.index, true);
    if (rc == 0) rc = nl::setLinkUp(peer.index, true);
    if (rc != 0) return errText("bringing the veth ends up failed", rc);
    if (localIndex) *localIndex = local.index;
    return {};
}

uint32_t addDefaultRoute(const char* gateway, int ifIndex, uint32_t metric, uint32_t proto) {
    nl::ForwardRow def{};
    def.nextHop = ipv4(gateway);
    def.ifIndex = static_cast<uint32_t>(ifIndex);
    def.type = nl::kRouteTypeIndirect;
    def.proto = proto;
    def.metric1 = metric;
    nl::LinuxRouteTable table;
    return table.createForwardEntry(def);
}

bool hasRoute(const char* dest, uint8_t prefix, const char* via, int ifIndex) {
    std::vector<nl::ForwardRow> rows;
    if (nl::LinuxRouteTable::dump(rows) != 0) return false;
    for (const nl::ForwardRow& r : rows)
        if (r.dest == ipv4(dest) && r.mask == nl::prefixToMask(prefix) && (!via || r.nextHop == ipv4(via)) &&
            (ifIndex == 0 || static_cast<int>(r.ifIndex) == ifIndex))
            return true;
    return false;
}

// Unlike in hasRoute, a null via matches only routes without a gateway: hop then stays all zero,
// as does gateway when the route carries none. In the same way "::" with prefix 0 finds a default
// route, which comes without a destination attribute.
bool hasIpv6Route(const char* dest, uint8_t prefix, const char* via, int ifIndex) {
    in6_addr want{}, hop{};
    if (inet_pton(AF_INET6, dest, &want) != 1) return false;
    if (via && inet_pton(AF_INET6, via, &hop) != 1) return false;
    auto sock = nl::Socket::open();
    if (!sock) return false;
    rtmsg rt{};
    rt.rtm_family = AF_INET6;
    nl::Request req(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    bool found = false;
    const int rc = sock->transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
        if (r->rtm_family != AF_INET6 || r->rtm_dst_len != prefix || r->rtm_type != RTN_UNICAST) return;
        in6_addr dst{}, gateway{};
        int oif = 0;
        // The header field has only 8 bits; RTA_TABLE carries the full table number and replaces
        // it when present.
        uint32_t table = r->rtm_table;
        nl::forEachAttr(m, sizeof(rtmsg), [&](uint16_t type, const void* data, size_t len) {
            if (type == RTA_DST && len == 16) std::memcpy(&dst, data, 16);
            if (type == RTA_GATEWAY && len == 16) std::memcpy(&gateway, data, 16);
            if (type == RTA_OIF && len == 4) std::memcpy(&oif, data, 4);
            if (type == RTA_TABLE && len == 4) std::memcpy(&table, data, 4);
        });
        if (table == RT_TABLE_MAIN && std::memcmp(&dst, &want, 16) == 0 &&
            std::memcmp(&gateway, &hop, 16) == 0 && (ifIndex == 0 || oif == ifIndex))
            found = true;
    });
    // found may be set before a dump breaks off, so the return code must be good as well.
    return rc == 0 && found;
}

// With NLM_F_EXCL the kernel refuses a route that already exists instead of replacing it. An
// address that does not parse gives -EINVAL before any socket is opened.
int addUserIpv6Route(const char* dest, uint8_t prefix, const char* via, int ifIndex, uint32_t metric,
                     uint8_t proto) {
    in6_addr dst{}, hop{};
    if (inet_pton(AF_INET6, dest, &dst) != 1 || inet_pton(AF_INET6, via, &hop) != 1) return -EINVAL;
    auto sock = nl::Socket::open();
    if (!sock) return -errno;
    rtmsg rt{};
    rt.rtm_family = AF_INET6;
    rt.rtm_dst_len = prefix;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = proto;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    nl::Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof rt);
    req.addAttr(RTA_DST, &dst, 16);
    req.addAttr(RTA_GATEWAY, &hop, 16);
    // A link-local gateway such as fe80::1 has no meaning without its interface.
    req.addAttrU32(RTA_OIF, static_cast<uint32_t>(ifIndex));
    req.addAttrU32(RTA_PRIORITY, metric);
    return sock->transact(req);
}

// Looks in the caller's namespace; a lookup that fails for another reason also counts as absent.
bool linkExists(const std::string& name) {
    nl::LinkInfo li;
    return nl::linkByName(name, li) == 0;
}

// Empty text can mean no tables or a failed nft; nftUsable tells the two apart.
std::string nftTables() {
    const support::ProgramRun run = support::runProgram({"nft", "list", "tables"});
    return run.exitCode == 0 ? run.out : std::string();
}

// Runs a real listing, so it covers the kernel's answer and the caller's rights as well as the
// program being there.
bool nftUsable() {
    return support::runProgram({"nft", "list", "tables"}).exitCode == 0;
}

}  // namespace qor::testing::netns
