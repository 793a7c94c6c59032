/*
 * Builds a small network inside one test process: a client, an access server with its gateway, and
 * an internet, held in three network namespaces joined by veth pairs. create moves the calling
 * process into the client's namespaces and then has build make the other two; work meant for those
 * runs through runInNamespace on short-lived threads. A socket stays in the namespace it was
 * opened in, so the descriptors made there are served afterwards by the Gateway, the DNS Responder
 * and the serveInternet thread from this process. An nft table on the client's link counts what
 * crosses it, for physicalLinkCounts to read back. The destructor undoes a topology at whatever
 * stage it stands, and the probe functions send traffic from the calling thread's namespace.
 */
#include "testing/topology/topology.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "transport/base/settings.h"
#include "testing/dnsserver/dnsserver.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/process/process.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "transport/session/codec.h"

namespace qor::testing::topology {
namespace nl = qor::platform::netlink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Veth ends: qs-down faces the client and qs-up the internet, both in the server namespace;
// qi-down is the peer of qs-up. Linux allows an interface name at most 15 characters.
constexpr const char* kServerDownIf = "qs-down";
constexpr const char* kServerUpIf = "qs-up";
constexpr const char* kInternetIf = "qi-down";
// build creates the table under this name; the reading, the resetting and the teardown find it by
// the same one.
constexpr const char* kCountTable = "qor_road_count";

// Takes an error number of either sign, since errno is positive while the netlink helpers' codes
// and newNetworkNamespace's result are negative: 17 and -17 give the same text.
std::string errText(const std::string& what, int err) {
    return what + ": " + std::strerror(err < 0 ? -err : err);
}

// Counts the entries of /proc/self/task, which has one folder per thread. The -1 of a failed
// opendir is refused by create as well, because it asks for exactly 1.
int threadCount() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    // Thread folders have numeric names, so a leading dot marks just the "." and ".." entries.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// A sysctl of the calling thread's network namespace.
bool writeProc(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A sysctl takes its value in one write, so a short write counts as a failure and is not
    // continued.
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
}

// A fresh network namespace made on a thread of its own; its descriptor or -errno.
int newNetworkNamespace() {
    int result = -EINVAL;
    // unshare moves the calling thread alone, so the caller keeps its own namespace. The open
    // descriptor is what keeps the new namespace alive once this thread has ended.
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            result = -errno;
            return;
        }
        // /proc/self would name the main thread's namespace; thread-self names the one just made.
        const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            result = -errno;
            return;
        }
        // A new namespace starts with lo down, and the server and the internet later put service
        // addresses on it.
        nl::LinkInfo lo;
        int rc = nl::linkByName("lo", lo);
        if (rc == 0) rc = nl::setLinkUp(lo.index, true);
        if (rc != 0) {
            ::close(fd);
            result = rc;
            return;
        }
        result = fd;
    });
    t.join();
    return result;
}

// Address, up, and no IPv6 unless asked for (no router solicitations or MLD
// reports on the links the tests count).
int configureLink(const std::string& name, const char* addr, uint8_t prefix, bool ipv6 = false) {
    // The sysctls come before the link goes up: the kernel gives an IPv6 link its link-local
    // address and begins neighbour discovery as soon as it is up, and those packets would already
    // be on the wire.
    const std::string conf = "/proc/sys/net/ipv6/conf/" + name + "/";
    writeProc(conf + "disable_ipv6", ipv6 ? "0" : "1");
    if (ipv6) {
        // Without duplicate address detection an address is usable at once instead of staying
        // tentative for a while.
        writeProc(conf + "accept_dad", "0");
        writeProc(conf + "accept_ra", "0");
        writeProc(conf + "router_solicitations", "0");
    }
    nl::LinkInfo li;
    int rc = nl::linkByName(name, li);
    // Once a step has failed, the later ones are skipped and its code is returned. A null addr
    // just brings the link up, as startServer does with the gateway TUN.
    if (rc == 0 && addr) rc = nl::addIpv4Address(li.index, netns::ipv4(addr), prefix);
    if (rc == 0) rc = nl::setLinkUp(li.index, true);
    return rc;
}

// Gives one namespace several host addresses as /32s on lo; Linux accepts packets for a local
// address whichever link they arrive on. The first error stops the adding and is returned.
int addLoopback(const std::vector<const char*>& addrs) {
    nl::LinkInfo lo;
    int rc = nl::linkByName("lo", lo);
    for (const char* a : addrs)
        if (rc == 0) rc = nl::addIpv4Address(lo.index, netns::ipv4(a), 32);
    return rc;
}

// A bound in ms that catches a hang, scaled (timing.h).
int scaledMs(int ms) {
    // Takes the bound as written: 2000 ms under a time factor of 3 becomes 6000. Passing in a
    // bound that is already scaled would multiply it twice.
    return static_cast<int>(support::scaled(std::chrono::milliseconds(ms)).count());
}

// An empty result means success, so callers can chain steps on why.empty(). input becomes the
// program's standard input, which is how nft receives its rules. The 5 s stay unscaled because
// runProgram scales its own bound. args must not be empty.
std::string run(const std::vector<std::string>& args, const std::string& input = {}) {
    const support::ProgramRun r = support::runProgram(args, input, 5s);
    if (r.exitCode == 0) return {};
    return args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed (" + std::to_string(r.exitCode) +
           "): " + r.err;
}

std::string makeContent(std::size_t n) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so the same
    // length gives the same bytes in each run.
    std::mt19937 rng(27);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

void setTimeouts(int fd, int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value
    // of 0 would mean no timeout at all. On Linux the send timeout bounds connect too, which
    // httpGet relies on.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send may take just part of the data, so the rest is offered again until nothing is left. A
// timeout set by setTimeouts ends it with false.
bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return; otherwise SIGPIPE could
        // end the whole test process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The ICMPv6 of a link's own housekeeping (neighbour and router discovery,
// multicast listeners), as an nft set body.
constexpr const char* kIcmp6Housekeeping =
    "nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect, "
    "mld-listener-query, mld-listener-report, mld-listener-done, mld2-listener-report";

// "4430, 53": the access server's ports as an nft set body.
std::string accessPorts() {
    return std::to_string(kAccessPort) + ", " + std::to_string(kAccessFallbackPort);
}

// Inet addresses compared as addresses, not as texts.
bool sameAddress(const std::string& a, const std::string& b) {
    // A colon decides the family, and addresses of different families are unequal. "::1" equals
    // "0:0:0:0:0:0:0:1" because the parsed bytes are compared; a text that does not parse equals
    // nothing, not even itself.
    unsigned char x[16] = {}, y[16] = {};
    const int family = a.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (family != (b.find(':') != std::string::npos ? AF_INET6 : AF_INET)) return false;
    return inet_pton(family, a.c_str(), x) == 1 && inet_pton(family, b.c_str(), y) == 1 &&
           std::memcmp(x, y, family == AF_INET6 ? 16 : 4) == 0;
}

uint16_t portOf(const Json::Value& v) {
    // 0 stands for whatever is not a number from 0 to 65535: a string, a negative number and 70000
    // all give 0.
    return v.isUInt() && v.asUInt() <= 0xFFFF ? static_cast<uint16_t>(v.asUInt()) : 0;
}

}  // namespace

// The first group of settings is stored by build before it calls startServer, which reads it again
// at each restart. The descriptors start at -1 and the link index at 0, so the destructor can tell
// what was really made.
struct Topology::Impl {
    std::unique_ptr<support::TempDir> tmp;
    std::vector<testsrv::LoginEntry> logins;
    testsrv::LoginBehaviour loginBehaviour;
    testsrv::GatewayQueue gatewayQueue = testsrv::GatewayQueue::Fair;
    std::string serverKey;  // the access server's private key, kept across restarts
    // 0 until the client's link exists; the destructor deletes the counter table and the link only
    // when this is positive.
    int clientPhysIndex = 0;
    int httpFd = -1;
    int echoFd = -1;
    // An eventfd the destructor writes to, so that serveInternet leaves its poll without waiting
    // for the timeout.
    int wakeFd = -1;
    std::unique_ptr<dnsserver::Responder> dns;
    // Cleared by the destructor's thread while the internet thread reads it, hence atomic.
    std::atomic<bool> serving{true};
    std::thread internet;
    std::unique_ptr<process::Process> iperf;
};

// setns changes just the calling thread, so fn runs on a temporary one and the caller stays where
// it was. The join makes it fine for fn to capture the caller's locals by reference. Gives fn's
// result, or -1 when the namespace could not be entered and fn did not run.
int runInNamespace(int nsFd, const std::function<int()>& fn) {
    int result = -1;
    std::thread t([&] {
        if (setns(nsFd, CLONE_NEWNET) != 0) return;
        result = fn();
    });
    t.join();
    return result;
}

// The order matters: check, enter the client namespaces, make the private mounts, fork the child,
// then build, which starts threads. On failure the half-made Topology is destroyed on return, but
// the process stays in the namespaces it has entered.
std::unique_ptr<Topology> Topology::create(const TopologyConfig& cfg, std::string* error,
                                           ChildMain childMain) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<Topology> {
        if (error) *error = why;
        return nullptr;
    };
    if (geteuid() != 0) return fail("needs root (namespaces)");
    // unshare would move this thread alone, and other threads would go on seeing the host's
    // network and mounts.
    if (threadCount() != 1)
        return fail(
            "the process must have one thread when it enters the client namespaces "
            "(run each test as a process of its own, as ctest does)");
    // lstat does not follow links, so a resolver file that is a symbolic link is refused as well.
    struct stat st {};
    if (lstat("/etc/resolv.conf", &st) != 0 || !S_ISREG(st.st_mode))
        return fail(
            "/etc/resolv.conf is not a regular file here; the client namespace binds its own over it");

    std::unique_ptr<Topology> t(new Topology());
    t->impl_ = std::make_unique<Impl>();
    t->impl_->tmp = std::make_unique<support::TempDir>("qor-topology");
    const std::string dir = t->impl_->tmp->path();
    if (dir.empty()) return fail("no temporary folder");

    // The client: a network and a mount namespace of its own; /run, /var/lib
    // and the resolver file private to it. The host's view is kept first, so
    // the check that the host's /run gained nothing looks at the host's.
    netns::keepHostView();
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail(errText("unshare(client namespaces)", errno));
    // The copied mounts may still share propagation with the host's. Without this step, the mounts
    // made below over /run, /var/lib and /etc could appear on the host too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(errText("making the mounts private", errno));
    // Has to come before the /etc overlay, whose default layer is a folder under this /run.
    if (mount("qor-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return fail(errText("private /run", errno));
    if (access("/var/lib", F_OK) == 0 &&
        mount("qor-varlib", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return fail(errText("private /var/lib", errno));
    // /etc as an overlay whose changes stay in the private /run: a file bound
    // over the host's resolver file would come off (and expose the host's)
    // the moment anything on the host renames over that file.
    // On disk, the layer lives in the test's own folder and goes with it.
    const std::string layer = cfg.etcOnDisk ? dir + "/etc-layer" : std::string("/run/qor-etc");
    // Overlayfs wants upper and work on the same filesystem and work empty, so both are made fresh
    // under one layer folder. A layer left from before makes mkdir fail.
    if (mkdir(layer.c_str(), 0700) != 0 || mkdir((layer + "/upper").c_str(), 0755) != 0 ||
        mkdir((layer + "/work").c_str(), 0700) != 0)
        return fail(errText("overlay folders", errno));
    const std::string overlay = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (mount("qor-etc", "/etc", "overlay", 0, overlay.c_str()) != 0)
        return fail(errText("private /etc overlay", errno));
    // The write lands in the overlay's upper folder and leaves the host's file alone. Reading it
    // back is the check that the write took effect.
    support::writeFile("/etc/resolv.conf", kOriginalResolvConf);
    if (support::readFile("/etc/resolv.conf") != kOriginalResolvConf)
        return fail("cannot write the own /etc/resolv.conf");
    {
        nl::LinkInfo lo;
        int rc = nl::linkByName("lo", lo);
        if (rc == 0) rc = nl::setLinkUp(lo.index, true);
        if (rc != 0) return fail(errText("lo up in the client namespace", rc));
    }

    if (childMain) {
        // go carries the start message from parent to child, rep the child's report lines back.
        // Close-on-exec keeps both out of the programs started later.
        int go[2], rep[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0) return fail("pipe2 failed");
        // The child is forked before build because fork copies just the calling thread, and build
        // starts several. It shares the client's network and mount namespaces, which have been
        // entered by now.
        const pid_t pid = fork();
        if (pid < 0) return fail(errText("fork", errno));
        if (pid == 0) {
            // The child is killed when the parent's forking thread ends. It also closes its copy
            // of the go pipe's write end below: read reports the end of the message only when no
            // copy of that end is open.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(go[1]);
            ::close(rep[0]);
            // The message ends where the parent closes its end; bounded in
            // time and size.
            std::string message;
            const auto deadline = Clock::now() + support::scaled(60s);
            char b[4096];
            bool done = false;
            // A message has to stay below 65536 bytes. One that reaches this size ends the loop
            // before its end is seen, leaves done false, and the child exits with 3.
            while (!done && Clock::now() < deadline && message.size() < (1u << 16)) {
                pollfd p{go[0], POLLIN, 0};
                // Waits in slices of 1 s so that the deadline is looked at again even when nothing
                // arrives.
                if (poll(&p, 1, 1000) != 1) continue;
                const ssize_t n = ::read(go[0], b, sizeof b);
                if (n <= 0) {
                    done = n == 0;
                    break;
                }
                message.append(b, static_cast<size_t>(n));
            }
            // _exit skips the static destructors and exit handlers the child copied from the
            // parent. The child does not return from create either, so it never destroys its copy
            // of the Topology, which would tear at the parent's links.
            if (!done) _exit(3);
            _exit(childMain(rep[1], message));
        }
        ::close(go[0]);
        ::close(rep[1]);
        // Stored before build runs, so that a failure there still has the destructor kill and reap
        // the child.
        t->child_ = pid;
        t->goFd_ = go[1];
        t->reportFd_ = rep[0];
    }

    const std::string why = t->build(cfg);
    if (!why.empty()) return fail(why);
    return t;
}

// Returns an empty string on success, otherwise the reason. Both other namespaces come first
// because a veth pair is made with its far end placed directly into one of them.
std::string Topology::build(const TopologyConfig& cfg) {
    serverNs_ = newNetworkNamespace();
    if (serverNs_ < 0) return errText("server namespace", serverNs_);
    internetNs_ = newNetworkNamespace();
    if (internetNs_ < 0) return errText("internet namespace", internetNs_);

    // The client's physical link and its default route.
    int rc = nl::addVethPair(kClientPhysIf, kServerDownIf, serverNs_);
    if (rc != 0) return errText("client veth", rc);
    rc = configureLink(kClientPhysIf, kClientPhysAddr, 24, cfg.ipv6);
    if (rc != 0) return errText("client link", rc);
    if (cfg.ipv6) {
        std::string why = run({"ip", "-6", "addr", "add", std::string(kClientPhysAddr6) + "/64", "dev",
                               kClientPhysIf, "nodad"});
        if (why.empty()) why = run({"ip", "-6", "route", "add", "default", "via", kRouterAddr6});
        if (!why.empty()) return why;
    }
    nl::LinkInfo phys;
    nl::linkByName(kClientPhysIf, phys);
    impl_->clientPhysIndex = phys.index;
    if (netns::addDefaultRoute(kRouterAddr, phys.index, 10, 3) != 0) return "client default route failed";

    // The server: access address, uplink, gateway TUN, forwarding and NAT.
    std::string serverWhy;
    runInNamespace(serverNs_, [&] {
        int r = configureLink(kServerDownIf, kRouterAddr, 24, cfg.ipv6);
        if (r == 0) r = addLoopback({kAccessAddr});
        // Made from inside the server namespace, with the peer going to the internet namespace,
        // where the second runInNamespace below configures it.
        if (r == 0) r = nl::addVethPair(kServerUpIf, kInternetIf, internetNs_);
        if (r == 0) r = configureLink(kServerUpIf, "203.0.113.1", 24, cfg.ipv6);
        if (r != 0) {
            serverWhy = errText("server links", r);
            return 0;
        }
        if (cfg.ipv6) {
            // The router and the link's own IPv6 DNS server (which answers nothing).
            for (const char* a : {kRouterAddr6, kLanDns6}) {
                serverWhy =
                    run({"ip", "-6", "addr", "add", std::string(a) + "/64", "dev", kServerDownIf, "nodad"});
                if (!serverWhy.empty()) return 0;
            }
            // Routed on to the internet's link, as a router with IPv6 would.
            serverWhy = run(
                {"ip", "-6", "addr", "add", std::string(kUplinkAddr6) + "/64", "dev", kServerUpIf, "nodad"});
            if (!serverWhy.empty()) return 0;
            if (!writeProc("/proc/sys/net/ipv6/conf/all/forwarding", "1")) {
                serverWhy = "cannot turn IPv6 forwarding on";
                return 0;
            }
        }
        for (const char* p : {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv4/conf/all/rp_filter",
                              "/proc/sys/net/ipv4/conf/default/rp_filter"}) {
            // Just the ip_forward path contains "forward", so it gets 1 and both rp_filter paths
            // get 0. The kernel applies the larger of the "all" and the per-link value, and
            // "default" is what links created later inherit. Reverse path filtering can drop
            // packets whose source routes back over another link, as happens with a default route
            // through the TUN.
            const bool on = std::strstr(p, "forward") != nullptr;
            if (!writeProc(p, on ? "1" : "0")) {
                serverWhy = std::string("cannot write ") + p;
                return 0;
            }
        }
        // Packets leave for the internet with the uplink's own address as their source. The
        // internet namespace gets no IPv4 route back to the client or the tunnel, so without this
        // rule replies would have nowhere to go.
        serverWhy =
            run({"nft", "-f", "-"},
                std::string("table ip qor_gateway {\n"
                            "  chain post { type nat hook postrouting priority srcnat; policy accept;\n"
                            "    oifname \"") +
                    kServerUpIf + "\" masquerade\n  }\n}\n");
        return 0;
    });
    if (!serverWhy.empty()) return serverWhy;
    impl_->logins = cfg.logins;
    impl_->loginBehaviour = cfg.loginBehaviour;
    impl_->gatewayQueue = cfg.gatewayQueue;
    // Made once here and not in startServer, so a restarted server has the same public key and
    // settings that name it stay valid.
    impl_->serverKey = udpcomm::generateEccKeyPair().priv;
    serverWhy = startServer();
    if (!serverWhy.empty()) return serverWhy;

    // The internet: its hosts and services.
    web_ = makeContent(cfg.webBytes);
    std::string netWhy;
    int dnsFd = -1;
    runInNamespace(internetNs_, [&] {
        int r = configureLink(kInternetIf, "203.0.113.2", 24, cfg.ipv6);
        if (r == 0) r = addLoopback({kWebHost, kDnsHost, kEchoHost, kIperfHost});
        if (r != 0) {
            netWhy = errText("internet links", r);
            return 0;
        }
        if (cfg.ipv6) {
            netWhy = run({"ip", "-6", "addr", "add", std::string(kInternetAddr6) + "/64", "dev", kInternetIf,
                          "nodad"});
            if (netWhy.empty()) netWhy = run({"ip", "-6", "route", "add", "default", "via", kUplinkAddr6});
            if (!netWhy.empty()) return 0;
        }
        // Opened on a thread inside the internet namespace, so these sockets stay there although
        // other threads serve them later.
        dnsFd = netns::boundUdp4Socket(kDnsHost, 53);
        impl_->echoFd = netns::boundUdp4Socket(kEchoHost, kEchoPort);
        impl_->httpFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = netns::ipv4Endpoint(kWebHost, 80);
        if (dnsFd < 0 || impl_->echoFd < 0 || impl_->httpFd < 0 ||
            bind(impl_->httpFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(impl_->httpFd, 16) != 0) {
            netWhy = errText("internet services", errno);
            return 0;
        }
        if (cfg.iperf3) {
            // Started from this thread, the server lives in the internet
            // namespace; the thread ends at once, so no death signal.
            process::ProcessSetup iperf;
            iperf.argv = {"iperf3", "-s", "-B", kIperfHost, "-p", std::to_string(kIperfPort)};
            iperf.quiet = true;
            iperf.deathSignal = 0;
            impl_->iperf = std::make_unique<process::Process>(iperf);
            if (!impl_->iperf->started()) {
                netWhy = "iperf3: " + impl_->iperf->failure();
                return 0;
            }
            // Started is not yet listening, so this connects until it succeeds. The 2 s are
            // unscaled because eventually scales them.
            const bool up = support::eventually(
                [] {
                    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    const sockaddr_in to = netns::ipv4Endpoint(kIperfHost, kIperfPort);
                    const bool listens = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
                    ::close(s);
                    return listens;
                },
                2s);
            if (!up) netWhy = "iperf3 did not start listening (is it installed?)";
        }
        return 0;
    });
    // Comes before the look at netWhy, so the descriptor is handed over even when a later service
    // failed; dnsFd is a local that nothing here closes.
    if (dnsFd >= 0)
        impl_->dns = std::make_unique<dnsserver::Responder>(
            dnsFd, dnsserver::Zone{{kWebName, netns::ipv4(kWebHost)}, {kEchoName, netns::ipv4(kEchoHost)}});
    if (!netWhy.empty()) return netWhy;
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started after the sockets, the eventfd and web_ are in place, because the loop uses them
    // from its first turn.
    impl_->internet = std::thread([this] { serveInternet(); });

    // Counters of the client's physical link, after every filter of the
    // output path (postrouting) and before any of the input path.
    const std::string counters =
        std::string("table inet ") + kCountTable +
        " {\n"
        "  counter session_out {}\n  counter other_out {}\n  counter dns_out {}\n"
        "  counter session_in {}\n  counter other_in {}\n  counter tunnel_dns_out {}\n"
        "  set other_out_v4 { type ipv4_addr . inet_proto . inet_service . inet_service; flags dynamic; "
        "size 1024; }\n"
        "  set other_out_v6 { type ipv6_addr . inet_proto . inet_service . inet_service; flags dynamic; "
        "size 1024; }\n"
        "  chain out { type filter hook postrouting priority 300; policy accept;\n"
        // Every datagram to the access server is the session's, on either
        // of its ports.
        "    oifname \"" +
        kClientPhysIf + "\" ip daddr " + kAccessAddr + " udp dport { " + accessPorts() +
        " } counter name \"session_out\" return\n"
        // Neighbour discovery and MLD are the link's own housekeeping.
        "    oifname \"" +
        kClientPhysIf + "\" icmpv6 type { " + kIcmp6Housekeeping +
        " } return\n"
        "    oifname \"" +
        kClientPhysIf +
        "\" counter name \"other_out\"\n"
        "    oifname \"" +
        kClientPhysIf +
        "\" meta l4proto { tcp, udp } th dport 53 counter name \"dns_out\"\n"
        "    oifname \"" +
        kClientPhysIf + "\" ip daddr " + kDnsHost +
        " meta l4proto { tcp, udp } th dport 53 counter name \"tunnel_dns_out\"\n"
        "    oifname \"" +
        kClientPhysIf +
        "\" meta nfproto ipv4 meta l4proto { tcp, udp } add @other_out_v4 { ip daddr . meta l4proto . th "
        "dport . th sport }\n"
        "    oifname \"" +
        kClientPhysIf +
        "\" meta nfproto ipv6 meta l4proto { tcp, udp } add @other_out_v6 { ip6 daddr . meta l4proto . th "
        "dport . th sport }\n"
        "  }\n"
        "  chain in { type filter hook prerouting priority -300; policy accept;\n"
        "    iifname \"" +
        kClientPhysIf + "\" ip saddr " + kAccessAddr + " udp sport { " + accessPorts() +
        " } counter name \"session_in\" return\n"
        "    iifname \"" +
        kClientPhysIf + "\" icmpv6 type { " + kIcmp6Housekeeping +
        " } return\n"
        "    iifname \"" +
        kClientPhysIf +
        "\" counter name \"other_in\"\n"
        "  }\n}\n";
    // The order of the rules decides what a packet counts as. Session datagrams and housekeeping
    // return early, so they stay out of other_out. What is left may match several rules: a DNS
    // query to kDnsHost adds one to other_out, dns_out and tunnel_dns_out and puts its address,
    // protocol and ports into a set. A rule moved above the returns would count session traffic
    // too.
    return run({"nft", "-f", "-"}, counters);
}

// Used by build and by restartAccessServer. The TUN and the UDP socket are opened inside the
// server namespace, then handed to a new Gateway that runs from this process. Links, NAT and
// forwarding are build's work and outlast a kill of the server.
std::string Topology::startServer() {
    int tunFd = -1, udpFd = -1;
    std::string why;
    runInNamespace(serverNs_, [&] {
        tunFd = testsrv::openTunDevice(kGatewayTun);
        if (tunFd < 0) {
            why = errText("gateway TUN", tunFd);
            return 0;
        }
        const int r = configureLink(kGatewayTun, nullptr, 0);
        if (r != 0) {
            why = errText("gateway TUN up", r);
            return 0;
        }
        // The TUN is a new device at each start, so its own setting is written again.
        writeProc(std::string("/proc/sys/net/ipv4/conf/") + kGatewayTun + "/rp_filter", "0");
        // This route disappears with the device when the server is killed, so each start adds it
        // anew.
        why = run({"ip", "route", "add", "default", "dev", kGatewayTun});
        if (why.empty()) {
            udpFd = netns::boundUdp4Socket(kAccessAddr, kAccessPort);
            if (udpFd < 0) why = errText("access server socket", errno);
        }
        return 0;
    });
    // Until the Gateway is made, both descriptors belong to this function, which closes whichever
    // was opened.
    if (!why.empty()) {
        if (tunFd >= 0) ::close(tunFd);
        if (udpFd >= 0) ::close(udpFd);
        return why;
    }
    testsrv::ServerConfig sc;
    sc.logins = impl_->logins;
    sc.privateKey = impl_->serverKey;
    // Differs between processes, but a restart within the same process uses the same seed.
    sc.seed = static_cast<uint64_t>(getpid());
    gateway_ = std::make_unique<testsrv::Gateway>(udpFd, tunFd, std::move(sc), nullptr, impl_->gatewayQueue);
    testsrv::applyLoginBehaviour(impl_->loginBehaviour, gateway_->core());
    return {};
}

void Topology::killAccessServer() {
    // Closing the TUN deletes the device and every route through it.
    gateway_.reset();
}

// Refuses while a Gateway exists, so killAccessServer comes first. The new server gets the stored
// logins, key, login behaviour and queue.
std::string Topology::restartAccessServer() {
    if (gateway_) return "the access server is running";
    return startServer();
}

// Makes the client's session datagrams appear to come from seenAs. The old table is deleted first,
// so a second call replaces the address instead of stacking rules, and a null seenAs just ends the
// translation. The delete's result is ignored because there may be no table yet.
std::string Topology::natClientAddress(const char* seenAs) {
    support::runProgram({"nft", "delete", "table", "ip", "qor_road_nat"});
    if (!seenAs) return {};
    // The outside address answers on the link, and is turned back into the
    // client's own before anything else of the input path sees it.
    nl::LinkInfo phys;
    if (nl::linkByName(kClientPhysIf, phys) != 0) return "no physical link";
    std::vector<nl::Ipv4Address> have;
    nl::dumpIpv4Addresses(have, phys.index);
    // An address from an earlier call is still on the link, since deleting the table leaves it
    // there; adding it a second time would fail.
    bool present = false;
    for (const auto& a : have)
        present = present || a.local == netns::ipv4(seenAs);
    if (!present && nl::addIpv4Address(phys.index, netns::ipv4(seenAs), 32) != 0)
        return std::string("cannot add ") + seenAs;
    // Matches kAccessPort alone, so datagrams to kAccessFallbackPort keep the client's own
    // address.
    const std::string session =
        std::string(" ip daddr ") + kAccessAddr + " udp dport " + std::to_string(kAccessPort);
    const std::string back =
        std::string(" ip saddr ") + kAccessAddr + " udp sport " + std::to_string(kAccessPort);
    // Lower priorities run first. Outgoing, 100 comes before the counters' 300; incoming, -350
    // comes before their -300, so the counters see the changed source going out and the restored
    // destination coming in. The rules rewrite the header directly and keep no connection state.
    return run({"nft", "-f", "-"},
               std::string("table ip qor_road_nat {\n"
                           "  chain out { type filter hook postrouting priority 100; policy accept;\n"
                           "    oifname \"") +
                   kClientPhysIf + "\" ip saddr " + kClientPhysAddr + session + " ip saddr set " + seenAs +
                   "\n  }\n"
                   "  chain in { type filter hook prerouting priority -350; policy accept;\n"
                   "    iifname \"" +
                   kClientPhysIf + "\" ip daddr " + seenAs + back + " ip daddr set " + kClientPhysAddr +
                   "\n  }\n}\n");
}

// One thread serves both echo and HTTP, a connection at a time. Nothing reads the wake descriptor:
// its readiness ends the poll, and the loop condition then sees that serving is false.
void Topology::serveInternet() {
    // Large enough for the biggest UDP datagram, so an echo is not cut short.
    std::string buf(65536, '\0');
    while (impl_->serving) {
        pollfd p[3] = {{impl_->httpFd, POLLIN, 0}, {impl_->echoFd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
        if (poll(p, 3, 100) <= 0) continue;
        if (p[1].revents & POLLIN) {
            // At most 64 echoes per turn, so a steady flood of datagrams cannot keep HTTP
            // connections waiting for good.
            for (int i = 0; i < 64; ++i) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(impl_->echoFd, buf.data(), buf.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) break;
                sendto(impl_->echoFd, buf.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        if (p[0].revents & POLLIN) {
            const int c = accept4(impl_->httpFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // A client that stalls would otherwise hold up this thread, and the echo service with
            // it.
            setTimeouts(c, 5000);
            // One request per connection, read up to the end of its head.
            std::string req;
            for (int i = 0; i < 64 && req.find("\r\n\r\n") == std::string::npos && req.size() < 8192; ++i) {
                const ssize_t n = recv(c, buf.data(), 4096, 0);
                if (n <= 0) break;
                req.append(buf.data(), static_cast<size_t>(n));
            }
            // rfind from position 0 tests how the request begins. The space after the path makes
            // it match whole, so a longer path with the same beginning gets the 404.
            const bool ok = req.rfind(std::string("GET ") + kWebPath + " ", 0) == 0;
            const std::string body = ok ? web_ : std::string("not found\n");
            // The exact length lets httpGet tell a complete page from one that was cut off.
            const std::string head = std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            if (sendAll(c, head.data(), head.size())) sendAll(c, body.data(), body.size());
            shutdown(c, SHUT_WR);
            ::close(c);
        }
    }
}

// Copes with a Topology that create gave up on halfway, so each part is checked before it is
// undone. Users go before what they use: the child, then the internet thread, then its
// descriptors, the gateway, the links and finally the namespaces.
Topology::~Topology() {
    if (child_ > 0) killChild(SIGKILL);
    if (goFd_ >= 0) ::close(goFd_);
    if (reportFd_ >= 0) ::close(reportFd_);
    if (impl_) {
        // Cleared before the wake-up write, so that the woken loop finds it false.
        impl_->serving = false;
        const uint64_t one = 1;
        if (impl_->wakeFd >= 0 && ::write(impl_->wakeFd, &one, sizeof one) < 0) {
            // The loop sees the flag within its 100 ms poll.
        }
        // The thread polls these descriptors, so it has to end before they are closed; a closed
        // number could be reused for something else.
        if (impl_->internet.joinable()) impl_->internet.join();
        impl_->iperf.reset();
        impl_->dns.reset();
        for (int fd : {impl_->httpFd, impl_->echoFd, impl_->wakeFd})
            if (fd >= 0) ::close(fd);
    }
    gateway_.reset();
    // The counters go with the client namespace; the links go with their
    // namespaces once the last descriptor of each is closed. Deleting the
    // client's end takes the server's end with it at once.
    if (impl_ && impl_->clientPhysIndex > 0) {
        support::runProgram({"nft", "delete", "table", "inet", kCountTable});
        nl::deleteLink(impl_->clientPhysIndex);
    }
    if (serverNs_ >= 0) ::close(serverNs_);
    if (internetNs_ >= 0) ::close(internetNs_);
}

std::string Topology::accessServerUrl() const {
    return std::string("udp://") + kAccessAddr + ":" + std::to_string(kAccessPort);
}

// The key is read from the gateway at the time of the call. Since startServer passes the same
// private key each time, the text stays valid after a restart.
std::string Topology::programServiceSettings(const std::string& apiPort, const std::string& caFile) {
    return "[service]\napiHost=127.0.0.1:" + apiPort +
           "\nserviceHost=localhost\naccessServer=" + kAccessAddr + ":" + std::to_string(kAccessPort) +
           "\naccessKey=" + base64Encode(gateway().core().publicKey()) + "\ncaFile=" + caFile +
           "\ntunnelDnsServer=" + kDnsHost + "\n";
}

const std::string& Topology::folder() const {
    return impl_->tmp->path();
}

// Looks at UDP departures alone. Addresses go through sameAddress, so a different spelling of the
// same IPv6 address still matches.
bool LinkCounts::left(const std::string& address, uint16_t port, uint16_t sourcePort) const {
    for (const Departure& d : otherOutDepartures)
        if (d.protocol == "udp" && d.port == port && d.sourcePort == sourcePort &&
            sameAddress(d.address, address))
            return true;
    return false;
}

LinkCounts Topology::physicalLinkCounts() const {
    LinkCounts c;
    // The largest value marks a counter that was not read. It stays when nft fails or a counter is
    // missing, so a test that expects 0 fails instead of passing by accident.
    c.sessionOut = c.otherOut = c.sessionIn = c.otherIn = c.dnsOut = c.tunnelDnsOut = UINT64_MAX;
    // One nft call reads every counter and set at the same moment; a read per
    // counter costs a process each, seconds on a loaded machine.
    const support::ProgramRun r =
        support::runProgram({"nft", "-j", "list", "table", "inet", kCountTable}, {}, 10s);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string why;
    std::istringstream in(r.out);
    if (r.exitCode != 0 || !Json::parseFromStream(builder, in, &root, &why)) {
        c.otherOutDestinations = "(nft gave no counters: " + r.err + why + ")";
        return c;
    }
    const std::pair<const char*, uint64_t*> counters[] = {
        {"session_out", &c.sessionOut}, {"other_out", &c.otherOut}, {"session_in", &c.sessionIn},
        {"other_in", &c.otherIn},       {"dns_out", &c.dnsOut},     {"tunnel_dns_out", &c.tunnelDnsOut}};
    // nft's JSON is a list of objects, each holding one thing under a key that names its kind;
    // kinds other than counter and set are passed over.
    for (const Json::Value& item : root["nftables"]) {
        if (item.isMember("counter")) {
            const Json::Value& k = item["counter"];
            for (const auto& [name, value] : counters)
                if (k["name"].asString() == name && k["packets"].isUInt64()) *value = k["packets"].asUInt64();
        } else if (item.isMember("set")) {
            const Json::Value& set = item["set"];
            const std::string name = set["name"].asString();
            if (name != "other_out_v4" && name != "other_out_v6") continue;
            for (const Json::Value& e : set["elem"]) {
                // A plain element, or one wrapped with its own attributes.
                const Json::Value& v = e.isMember("elem") ? e["elem"]["val"] : e;
                // The four parts come in the order of the set's type in build: destination
                // address, protocol, destination port, source port.
                const Json::Value& parts = v["concat"];
                if (!parts.isArray() || parts.size() != 4) continue;
                Departure d;
                d.address = parts[0].asString();
                // The protocol may come as a name or as a number; 17 would be kept as the text
                // "17".
                d.protocol = parts[1].isString() ? parts[1].asString() : std::to_string(parts[1].asInt());
                d.port = portOf(parts[2]);
                d.sourcePort = portOf(parts[3]);
                if (!c.otherOutDestinations.empty()) c.otherOutDestinations += ", ";
                c.otherOutDestinations += d.address + " " + d.protocol + " " + std::to_string(d.port) +
                                          " from " + std::to_string(d.sourcePort);
                // Moved last, because the text above still reads d.
                c.otherOutDepartures.push_back(std::move(d));
            }
        }
    }
    return c;
}

// Counters and sets are cleared together; otherwise the departures would still list flows from
// before the counters' new zero.
void Topology::resetPhysicalLinkCounts() {
    support::runProgram({"nft", "-f", "-"},
                        std::string("reset counters table inet ") + kCountTable + "\nflush set inet " +
                            kCountTable + " other_out_v4\nflush set inet " + kCountTable + " other_out_v6\n");
}

// Closing the pipe is the start signal: the child runs childMain only after it has read to the
// end, so an empty message is just the close. It works once; a second call finds goFd_ at -1 and
// returns false.
bool Topology::startChild(const std::string& message) {
    if (goFd_ < 0) return false;
    const bool ok = message.empty() ||
                    ::write(goFd_, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::close(goFd_);
    goFd_ = -1;
    return ok;
}

// Gives the next whole line from the child, or nothing on timeout, end of file or error. Bytes
// read past the newline wait in reportBuf_ for the next call: "a\nb" yields "a" and keeps "b".
std::optional<std::string> Topology::childLine(int ms) {
    ms = scaledMs(ms);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        // This nl is the newline's position and hides the netlink alias inside the loop. Looking
        // in the buffer first means a line already received is returned even when no time is left
        // or the child is gone.
        const auto nl = reportBuf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = reportBuf_.substr(0, nl);
            reportBuf_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (reportFd_ < 0 || left <= 0) return std::nullopt;
        pollfd p{reportFd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
        char b[512];
        const ssize_t n = ::read(reportFd_, b, sizeof b);
        if (n <= 0) return std::nullopt;
        reportBuf_.append(b, static_cast<size_t>(n));
    }
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin, or -1 when there is
// no child. The wait has no bound, so sig has to be one that ends the child.
int Topology::killChild(int sig) {
    if (child_ <= 0) return -1;
    kill(child_, sig);
    int status = 0;
    waitpid(child_, &status, 0);
    // Stops a later call or the destructor from signalling a process id that the system may have
    // given to another process.
    child_ = 0;
    return status;
}

void Topology::report(int reportFd, const std::string& line) {
    // Text and newline go out in one write. The line itself must hold no newline, because
    // childLine splits at the first one.
    const std::string l = line + "\n";
    if (::write(reportFd, l.data(), l.size()) < 0) {
        // The parent went; the child ends with it (parent-death signal).
    }
}

namespace probe {

// Sends one echo request from the calling thread's namespace and waits for its reply. The raw
// socket needs root, and false covers a missing socket, a failed send and a timeout alike.
bool ping(const char* addr, int ms) {
    ms = scaledMs(ms);
    const int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) return false;
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.un.echo.id = htons(static_cast<uint16_t>(getpid()));
    h.un.echo.sequence = htons(1);
    char pkt[sizeof h + 16];
    std::memcpy(pkt, &h, sizeof h);
    std::memcpy(pkt + sizeof h, "qor-road-ping-01", 16);
    // RFC 1071 checksum over the ICMP message.
    uint32_t sum = 0;
    // Adds the message up as big-endian 16-bit words. The packet is 8 + 16 = 24 bytes, an even
    // number, so pkt[i + 1] stays inside. The checksum field is still 0 here, as the sum requires.
    for (size_t i = 0; i < sizeof pkt; i += 2)
        sum += static_cast<uint16_t>((static_cast<uint8_t>(pkt[i]) << 8) | static_cast<uint8_t>(pkt[i + 1]));
    // Folds the carries back into the low 16 bits: 0x2ABCD becomes 0xABCD + 2 = 0xABCF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t ck = htons(static_cast<uint16_t>(~sum));
    std::memcpy(pkt + 2, &ck, 2);
    const sockaddr_in to = netns::ipv4Endpoint(addr, 0);
    bool ok = false;
    if (sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == sizeof pkt) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        char buf[1500];
        // A raw ICMP socket also receives messages meant for others, so the loop goes on until a
        // reply matches or time runs out.
        while (!ok && Clock::now() < deadline) {
            pollfd p{s, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // At least 1 ms, because a negative timeout would make poll wait without end if the
            // deadline passed just now.
            if (poll(&p, 1, static_cast<int>(std::max<long>(1, left))) != 1) break;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20) continue;
            // Raw IPv4 sockets deliver the IP header too. Its length is the low four bits of the
            // first byte, in 32-bit words: 0x45 gives 5 * 4 = 20, so a reply needs at least 20 + 8
            // bytes.
            const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (static_cast<size_t>(n) < ihl + sizeof h) continue;
            icmphdr r{};
            std::memcpy(&r, buf + ihl, sizeof r);
            ok = from.sin_addr.s_addr == to.sin_addr.s_addr && r.type == ICMP_ECHOREPLY &&
                 r.un.echo.id == h.un.echo.id;
        }
    }
    ::close(s);
    return ok;
}

std::optional<std::string> udpEcho(const char* addr, uint16_t port, const std::string& payload, int ms) {
    ms = scaledMs(ms);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    const sockaddr_in to = netns::ipv4Endpoint(addr, port);
    std::optional<std::string> got;
    // Connecting the UDP socket makes the kernel drop datagrams from other senders. What comes
    // back is not compared with payload; that is left to the caller.
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        send(s, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size()))
        got = netns::receiveDatagram(s, ms);
    ::close(s);
    return got;
}

// Asks through the C library, so it follows the private /etc/resolv.conf of the client's mount
// namespace. A failed lookup gives an empty list.
std::vector<std::string> resolve(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        out.emplace_back(text);
    }
    freeaddrinfo(res);
    return out;
}

// Gives the body only of a 200 answer that arrived whole; a failed lookup, a timeout, another
// status and a short body all give nothing.
std::optional<std::string> httpGet(const char* host, const char* path, int ms) {
    ms = scaledMs(ms);
    std::vector<std::string> addrs;
    in_addr probeAddr{};
    // An address written as numbers is used as it stands, so such a request makes no DNS traffic.
    if (inet_pton(AF_INET, host, &probeAddr) == 1)
        addrs = {host};
    else
        addrs = resolve(host);
    if (addrs.empty()) return std::nullopt;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    setTimeouts(s, ms);
    const sockaddr_in to = netns::ipv4Endpoint(addrs.front().c_str(), 80);
    std::string resp;
    const std::string req =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    // The clock starts after the lookup, so the lookup's time is not part of ms. The socket
    // timeouts bound each single call, the deadline the reading as a whole.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        sendAll(s, req.data(), req.size())) {
        char buf[65536];
        // Reads until the server closes, which the request asks for with "Connection: close", and
        // takes no further data once it holds 64 MiB.
        while (Clock::now() < deadline && resp.size() < (64u << 20)) {
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            resp.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(s);
    const auto headEnd = resp.find("\r\n\r\n");
    if (resp.rfind("HTTP/1.1 200 ", 0) != 0 || headEnd == std::string::npos) return std::nullopt;
    std::smatch m;
    static const std::regex length("Content-Length: ([0-9]+)", std::regex::icase);
    const std::string head = resp.substr(0, headEnd);
    std::string body = resp.substr(headEnd + 4);
    // A missing length or one that differs from the bytes received counts as a failure, so a page
    // cut off midway is not taken for the real one.
    if (!std::regex_search(head, m, length) || std::stoull(m[1].str()) != body.size()) return std::nullopt;
    return body;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // n comes back as 32 for SHA-256, well within the buffer; the digest is binary, so it is
    // passed on with its length.
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return support::toHex(std::string(reinterpret_cast<char*>(md), n));
}

}  // namespace probe
}  // namespace qor::testing::topology
