// The road with the real program: qorclient runs as a process on an Xvfb
// display inside the client namespace of the gateway topology, against the
// test back end (loopback) and the test access server in gateway mode. It is
// signed in and connected through its pages with real clicks and keys, and
// the machine's traffic then flows through the tunnel. Then its ends: the
// full close on SIGTERM, kill -9 and the next start, a second start. Every
// page seen is kept as a screenshot artifact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/topology/topology.h"
#include "testing/xdrive/xdrive.h"
#include "transport/base/settings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ns = qor::testing::netns;
namespace support = qor::testing::support;
namespace topo = qor::testing::topology;
namespace xd = qor::testing::xdrive;
using namespace std::chrono_literals;

// The test back end signs any number in with this code as this user.
constexpr uint64_t kUid = 10001;
constexpr const char* kToken = "token-10001";
constexpr const char* kPhone = "13800138000";
constexpr const char* kSmsCode = "123456";
constexpr const char* kTunName = "qortap0";
constexpr const char* kTunRemote = "10.128.225.117";

// A process started from this (threaded) process: everything the child
// needs is made before the fork; the child only redirects and execs.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
          const std::string& out) {
        std::vector<char*> a, e;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const auto& s : env)
            e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        const rlimit noCore{0, 0};
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setrlimit(RLIMIT_CORE, &noCore);
            if (chdir(cwd.c_str()) != 0) _exit(120);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execve(a[0], a.data(), e.data());
            _exit(121);
        }
    }
    ~Child() { kill(SIGKILL); }
    pid_t pid() const { return pid_; }
    // Its wait status once it ended within the limit; nullopt otherwise.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 10s) {
        if (done_) return status_;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                status_ = st;
                return st;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    void kill(int sig) {
        if (pid_ <= 0 || done_) return;
        ::kill(pid_, sig);
        if (sig == SIGKILL) waitExit(5s);
    }
    // Asks it to end (SIGTERM), as a process that cleans up after itself
    // needs; killed when it has not ended within the limit.
    void terminate(std::chrono::milliseconds limit = 10s) {
        kill(SIGTERM);
        if (!waitExit(limit)) kill(SIGKILL);
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
};

std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        // No session bus of the test's user: GTK would look for one.
        if (s.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || s.rfind("DISPLAY=", 0) == 0 ||
            s.rfind("XDG_RUNTIME_DIR=", 0) == 0 || s.rfind("QOR_UI_DUMP=", 0) == 0 ||
            s.rfind("WAYLAND_DISPLAY=", 0) == 0 || s.rfind("XDG_CONFIG_HOME=", 0) == 0)
            continue;
        env.push_back(s);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Waits (bounded) until file holds a line starting with prefix; the rest.
std::optional<std::string> lineOf(const std::string& file, const std::string& prefix,
                                  std::chrono::milliseconds limit = 10s) {
    std::optional<std::string> found;
    support::eventually(
        [&] {
            std::ifstream in(file);
            for (std::string l; std::getline(in, l);)
                if (l.rfind(prefix, 0) == 0) {
                    found = l.substr(prefix.size());
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// The cgroup v2 folder this process is in ("" where there is none).
std::string ownCgroupDir() {
    const auto loc = qor::platform::dnsfilter::locateCgroup2(support::readFile("/proc/self/mountinfo"),
                                                             support::readFile("/proc/self/cgroup"));
    return loc ? loc->mountPoint + (loc->path == "/" ? "" : loc->path) : "";
}

// The cgroups of the given program processes still there (other tests'
// copies of the program share the parent and are not looked at).
std::vector<std::string> programCgroups(const std::string& dir, const std::vector<pid_t>& pids) {
    std::vector<std::string> out;
    if (dir.empty()) return out;
    for (pid_t p : pids) {
        const std::string path = dir + "/qorclient-" + std::to_string(p);
        if (fs::exists(path)) out.push_back(path);
    }
    return out;
}

// The home page's states (named controls of the connect button).
constexpr const char* kHome = "velmar_before_btn";
constexpr const char* kConnected = "velmar_connected_btn";

class ProgramRoad : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces, TUN, nftables)");
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
        topo::TopologyConfig cfg;
        cfg.logins = {{kUid, kToken, 0}};
        cfg.webBytes = 256 * 1024;
        std::string err;
        topo_ = topo::Topology::create(cfg, &err);
        QOR_REQUIRE_PREREQ(topo_ != nullptr, err);
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
        dir_ = topo_->folder();
        runtime_ = dir_ + "/xdg";
        ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
        cgroupDir_ = ownCgroupDir();

        // An X server of the test's own, in this namespace.
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        {
            const std::string fd = std::to_string(fds[1]);
            std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", fd,   "-screen", "0",
                                             "1024x768x24",   "-nolisten",  "tcp"};
            // The pipe's write end must survive the exec.
            fcntl(fds[1], F_SETFD, 0);
            xvfb_ = std::make_unique<Child>(argv, environment({}), dir_, dir_ + "/xvfb.log");
            close(fds[1]);
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[16];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb gave no display";
        display_ = ":" + number.substr(0, number.find('\n'));

        // The back end hands out the topology's access server.
        backend_ = std::make_unique<Child>(std::vector<std::string>{QOR_BACKEND_EXE, "--access-server",
                                                                    std::string(topo::kAccessAddr) + ":" +
                                                                        std::to_string(topo::kAccessPort)},
                                           environment({}), dir_, dir_ + "/backend.log");
        const auto port = lineOf(dir_ + "/backend.log", "port ");
        const auto ca = lineOf(dir_ + "/backend.log", "ca ");
        ASSERT_TRUE(port && ca) << support::readFile(dir_ + "/backend.log");
        settings_ = "[service]\napiHost=127.0.0.1:" + *port +
                    "\nserviceHost=localhost\naccessServer=" + topo::kAccessAddr + ":" +
                    std::to_string(topo::kAccessPort) +
                    "\naccessKey=" + qor::base64Encode(topo_->gateway().core().publicKey()) +
                    "\ncaFile=" + *ca + "\ntunnelDnsServer=" + topo::kDnsHost + "\n";
    }

    void TearDown() override {
        clients_.clear();
        // The back end removes its folder (the CA it made) when it ends.
        if (backend_) backend_->terminate();
        backend_.reset();
        xvfb_.reset();
        topo_.reset();
    }

    struct Program {
        std::unique_ptr<Child> process;
        std::unique_ptr<xd::ProgramWindow> window;
        std::string install;
    };

    // Starts qorclient from its install folder (settings pointing at the
    // topology written on the first start only).
    Program& start(const std::string& name) {
        Program p;
        p.install = dir_ + "/" + name;
        fs::create_directories(p.install);
        const std::string exe = p.install + "/qorclient";
        if (!fs::exists(exe)) {
            fs::copy_file(QOR_CLIENT_EXE, exe);
            std::ofstream(p.install + "/app.ini") << settings_;
        }
        const std::string dump = p.install + "/ui-dump.txt";
        p.process = std::make_unique<Child>(
            std::vector<std::string>{exe},
            // The sign-in's key file goes to the test's own folder.
            environment({"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_, "QOR_UI_DUMP=" + dump,
                         "XDG_CONFIG_HOME=" + dir_ + "/config"}),
            p.install, p.install + "/output.txt");
        p.window = std::make_unique<xd::ProgramWindow>(p.process->pid(), dump, display_);
        clients_.push_back(std::move(p));
        return clients_.back();
    }

    std::string shot(Program& p, const std::string& name) {
        const std::string path = std::string(QOR_TEST_ARTIFACTS) + "/program-road/" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" +
                                 name + ".png";
        const xd::Shot s = p.window->screenshot(path);
        EXPECT_TRUE(s.saved) << name;
        EXPECT_GT(s.colours, 20u) << name << ": a blank window";
        return path;
    }

    // From the first start to the connected page, with real input.
    void signInAndConnect(Program& p) {
        xd::ProgramWindow& w = *p.window;
        ASSERT_TRUE(w.click("privacy_accept_btn", 15s)) << w.lastDump() << output(p);
        shot(p, "01_privacy_accepted");
        ASSERT_TRUE(w.click("velmar_phoneno_txt"));
        ASSERT_TRUE(w.type(kPhone));
        w.dumpUntil([](const std::string& d) { return xd::showsText(d, kPhone); }, 5s);
        shot(p, "02_phone");
        ASSERT_TRUE(w.click("velmar_phoneno_btn"));
        ASSERT_TRUE(w.click("velmar_smscode_txt")) << w.lastDump();
        ASSERT_TRUE(w.type(kSmsCode));
        shot(p, "03_sms");
        ASSERT_TRUE(w.click("velmar_smscode_send_btn")) << w.lastDump();
        connect(p);
    }

    void connect(Program& p) {
        xd::ProgramWindow& w = *p.window;
        ASSERT_TRUE(w.click(kHome, 15s)) << w.lastDump() << output(p);
        shot(p, "04_home_clicked");
        const std::string d = w.dumpUntil(
            [](const std::string& s) { return xd::findShown(xd::parseDump(s), kConnected) != nullptr; }, 20s);
        ASSERT_NE(xd::findShown(xd::parseDump(d), kConnected), nullptr) << d << output(p);
        shot(p, "05_connected");
    }

    static std::string output(const Program& p) { return support::readFile(p.install + "/output.txt"); }

    // Nothing the connect set up is left in the client namespace.
    void expectNothingLeft() {
        EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 5s));
        EXPECT_FALSE(ns::hasRoute("0.0.0.0", 1, kTunRemote));
        EXPECT_FALSE(ns::hasRoute("128.0.0.0", 1, kTunRemote));
        EXPECT_FALSE(ns::hasRoute(topo::kDnsHost, 32, kTunRemote));
        EXPECT_FALSE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr));
        EXPECT_EQ(ns::nftTables().find("qor_dnsguard_"), std::string::npos) << ns::nftTables();
        EXPECT_EQ(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
        std::vector<pid_t> pids;
        for (const auto& c : clients_)
            pids.push_back(c.process->pid());
        EXPECT_TRUE(support::eventually([&] { return programCgroups(cgroupDir_, pids).empty(); }, 5s))
            << programCgroups(cgroupDir_, pids).front();
    }

    std::unique_ptr<topo::Topology> topo_;
    std::unique_ptr<Child> xvfb_, backend_;
    std::deque<Program> clients_;  // references stay valid as it grows
    std::string dir_, runtime_, display_, settings_, cgroupDir_;
};

bool sawTo(const std::vector<std::string>& packets, uint8_t proto, const char* dst) {
    for (const auto& p : packets) {
        if (p.size() < 20) continue;
        uint32_t d = 0;
        std::memcpy(&d, p.data() + 16, 4);
        if (static_cast<uint8_t>(p[9]) == proto && d == ns::ipv4(dst)) return true;
    }
    return false;
}

TEST_F(ProgramRoad, SignedInAndConnectedThroughItsPagesTheMachinesTrafficGoesThroughTheTunnel) {
    topo_->resetPhysicalLinkCounts();
    Program& p = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p));
    // From the start to connected: the back end is on loopback, so only the
    // session left the link.
    const topo::LinkCounts untilConnected = topo_->physicalLinkCounts();
    EXPECT_EQ(untilConnected.otherOut, 0u) << untilConnected.otherOutDestinations;
    EXPECT_GT(untilConnected.sessionOut, 0u);

    topo_->resetPhysicalLinkCounts();
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));
    EXPECT_EQ(topo::probe::resolve(topo::kWebName), std::vector<std::string>{topo::kWebHost});
    const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    EXPECT_EQ(topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, "program-road"), "program-road");

    const auto toTun = topo_->gateway().packetsToTun();
    EXPECT_TRUE(sawTo(toTun, IPPROTO_ICMP, topo::kEchoHost));
    EXPECT_TRUE(sawTo(toTun, IPPROTO_UDP, topo::kDnsHost));
    EXPECT_TRUE(sawTo(toTun, IPPROTO_TCP, topo::kWebHost));
    EXPECT_TRUE(sawTo(toTun, IPPROTO_UDP, topo::kEchoHost));
    const topo::LinkCounts link = topo_->physicalLinkCounts();
    EXPECT_EQ(link.otherOut, 0u) << link.otherOutDestinations;
    EXPECT_EQ(link.otherIn, 0u);
    EXPECT_GT(link.sessionOut, 0u);
    EXPECT_GT(link.sessionIn, 0u);
    EXPECT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);

    // SIGTERM runs the full close.
    ASSERT_EQ(kill(p.process->pid(), SIGTERM), 0);
    const auto status = p.process->waitExit(15s);
    ASSERT_TRUE(status.has_value()) << output(p);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << output(p);
    EXPECT_EQ(output(p).find("threads left"), std::string::npos) << output(p);
    expectNothingLeft();
}

TEST_F(ProgramRoad, KillNineWhileConnectedThenTheNextStartLeavesNothing) {
    Program& first = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(first));
    ASSERT_TRUE(ns::linkExists(kTunName));
    first.process->kill(SIGKILL);
    ASSERT_TRUE(first.process->waitExit(5s).has_value());

    // The next start comes up past the splash (on the phone page: the
    // killed process saved no sign-in) having swept what the first left.
    Program& next = start("install");
    auto pastSplash = [](const std::string& s) {
        const auto ws = xd::parseDump(s);
        return xd::findShown(ws, kHome) || xd::findShown(ws, "velmar_phoneno_btn");
    };
    const std::string d = next.window->dumpUntil(pastSplash, 15s);
    ASSERT_TRUE(pastSplash(d)) << d << output(next);
    shot(next, "06_next_start");
    expectNothingLeft();
    EXPECT_TRUE(topo::probe::ping(topo::kAccessAddr));

    ASSERT_EQ(kill(next.process->pid(), SIGTERM), 0);
    const auto status = next.process->waitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ProgramRoad, ASecondStartWhileTheFirstIsConnectedSaysSoAndEndsWithZero) {
    Program& first = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(first));

    Program& second = start("second");
    const std::string d = second.window->dumpUntil(
        [](const std::string& s) { return xd::showsText(s, "只能运行一个实例!"); }, 15s);
    ASSERT_TRUE(xd::showsText(d, "只能运行一个实例!")) << d << output(second);
    EXPECT_EQ(xd::mainXid(d), 0u) << d;
    ASSERT_TRUE(second.window->click("button1st")) << d;
    const auto status = second.process->waitExit(10s);
    ASSERT_TRUE(status.has_value()) << output(second);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    // The first is still connected and carries traffic.
    EXPECT_NE(xd::findShown(xd::parseDump(first.window->dump()), kConnected), nullptr);
    EXPECT_TRUE(topo::probe::ping(topo::kEchoHost));
}

}  // namespace
