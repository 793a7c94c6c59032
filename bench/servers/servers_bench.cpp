// qor_servers_bench: the real program against server names that resolve to
// thousands of addresses, measured from outside (run by hand as root; not a
// test). The gateway topology's client namespace gets a hosts file of its own
// (bound over /etc/hosts in its private mounts): NAMES names of ADDRESSES
// addresses each (the benchmarking range 198.18.0.0/15; the first name's first
// address is the topology's access server), and the test back end hands the
// names out. The program is signed in and connected through its window, then:
//
//   1. the window's longest stall from the connect press until connected:
//      the longest round trip of a window dump (SIGUSR1 to the dump written),
//      dumps one after the other, each waited for at most --cap seconds;
//   2. the exit time after SIGTERM (SIGKILL after --cap seconds), sent once
//      connected, or --term-at seconds after the press (anywhere in the
//      connect: the lookups, the pins, the login);
//   3. the pin routes left (host routes through the client's gateway) and
//      the size of the record of them the program left;
//   4. the next start's time: its start until its main window is shown
//      (at most --cap seconds), with the routes left after its sweep; then
//      its own exit after SIGTERM.
//
//   qor_servers_bench [--client EXE] [--next EXE] [--names N] [--addresses N] [--cap SECONDS]
//                     [--term-at SECONDS]
//
// --client: the program to measure (default: this build's); --next: the one
// started the second time (default: the same). Everything started is ended
// and the namespaces go with the topology.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/netlink/route.h"
#include "testing/netns/ipv4.h"
#include "testing/support/support.h"
#include "testing/topology/topology.h"
#include "testing/xdrive/xdrive.h"
#include "testing/xvfb/xvfb.h"
#include "transport/base/settings.h"

namespace {

namespace fs = std::filesystem;
namespace nl = qor::platform::netlink;
namespace ns = qor::testing::netns;
namespace support = qor::testing::support;
namespace topo = qor::testing::topology;
namespace xd = qor::testing::xdrive;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kUid = 10001;
constexpr const char* kToken = "token-10001";
constexpr const char* kPhone = "13800138000";
constexpr const char* kSmsCode = "123456";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string address(int name, int i, int perName) {
    if (name == 0 && i == 0) return topo::kAccessAddr;
    const long k = static_cast<long>(name) * perName + i;
    return "198." + std::to_string(18 + k / 65536) + "." + std::to_string(k / 256 % 256) + "." +
           std::to_string(k % 256);
}

// Host routes through the client's gateway.
size_t pins() {
    std::vector<nl::ForwardRow> all;
    if (nl::LinuxRouteTable::dump(all) != 0) return 0;
    size_t n = 0;
    for (const auto& r : all)
        n += r.mask == 0xFFFFFFFFu && r.nextHop == ns::ipv4(topo::kRouterAddr);
    return n;
}

// The records of pins left in the program's lock folder: files and bytes.
std::pair<size_t, uintmax_t> records() {
    size_t files = 0;
    uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/qorclient", ec))
        if (e.path().filename().string().rfind("leftovers-", 0) == 0) {
            ++files;
            bytes += e.file_size(ec);
        }
    return {files, bytes};
}

// SIGTERM and the time until the program ended (SIGKILL after cap).
void endIt(xd::Program& p, std::chrono::seconds cap, const char* what) {
    const auto t = Clock::now();
    p.signal(SIGTERM);
    const auto status = p.waitExit(cap);
    if (status)
        std::printf("%s: exit %.2f s after SIGTERM (exit code %d)\n", what, seconds(Clock::now() - t),
                    qor::testing::process::exitCode(*status));
    else
        std::printf("%s: still running %lld s after SIGTERM; killed\n", what,
                    static_cast<long long>(cap.count()));
    if (!status) p.kill();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::map<std::string, std::string> a;
    for (int i = 1; i + 1 < argc; i += 2)
        a[argv[i]] = argv[i + 1];
    const std::string client = a.count("--client") ? a["--client"] : QOR_CLIENT_EXE;
    const std::string next = a.count("--next") ? a["--next"] : client;
    const int names = a.count("--names") ? std::atoi(a["--names"].c_str()) : 64;
    const int perName = a.count("--addresses") ? std::atoi(a["--addresses"].c_str()) : 2000;
    const auto cap = std::chrono::seconds(a.count("--cap") ? std::atoi(a["--cap"].c_str()) : 120);
    // Negative: once connected.
    const double termAt = a.count("--term-at") ? std::atof(a["--term-at"].c_str()) : -1;
    if (names < 1 || perName < 1 || static_cast<long>(names) * perName > 131000 || cap.count() < 1) {
        std::fprintf(stderr,
                     "usage: %s [--client EXE] [--next EXE] [--names N] [--addresses N] [--cap SECONDS]\n"
                     "       [--term-at SECONDS]\n"
                     "(names x addresses at most 131,000: the benchmarking range)\n",
                     argv[0]);
        return 2;
    }

    topo::TopologyConfig cfg;
    cfg.logins = {{kUid, kToken, 0}};
    std::string err;
    auto topology = topo::Topology::create(cfg, &err);
    if (!topology) {
        std::fprintf(stderr, "no topology: %s\n", err.c_str());
        return 1;
    }
    const std::string dir = topology->folder();
    qor::testing::Xvfb xvfb;
    if (!xvfb.start(err)) {
        std::fprintf(stderr, "no Xvfb: %s\n", err.c_str());
        return 1;
    }

    std::string hosts = "127.0.0.1 localhost\n";
    xd::ProcessSetup backendSetup;
    backendSetup.argv = {QOR_BACKEND_EXE};
    for (int n = 0; n < names; ++n) {
        const std::string name = "s" + std::to_string(n) + ".many.example";
        for (int i = 0; i < perName; ++i)
            hosts += address(n, i, perName) + " " + name + "\n";
        backendSetup.argv.push_back("--access-server");
        backendSetup.argv.push_back(name + ":" + std::to_string(topo::kAccessPort));
    }
    support::writeFile(dir + "/hosts", hosts);
    if (::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "hosts file not bound: %s\n", std::strerror(errno));
        return 1;
    }
    backendSetup.env = xd::environmentWith();
    backendSetup.cwd = dir;
    backendSetup.output = dir + "/backend.log";
    xd::Process backend(backendSetup);
    const auto port = support::lineStartingWith(dir + "/backend.log", "port ");
    const auto ca = support::lineStartingWith(dir + "/backend.log", "ca ");
    if (!port || !ca) {
        std::fprintf(stderr, "no back end: %s\n", support::readFile(dir + "/backend.log").c_str());
        ::umount2("/etc/hosts", MNT_DETACH);
        return 1;
    }
    const std::string settings = topology->programServiceSettings(*port, *ca);
    const std::string runtime = dir + "/xdg";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::deque<xd::Program> programs;
    auto start = [&](const std::string& exe, const std::string& install) -> xd::Program& {
        fs::create_directories(install);
        if (!fs::exists(install + "/app.ini")) std::ofstream(install + "/app.ini") << settings;
        xd::ProgramSetup s;
        s.exe = exe;
        s.install = install;
        s.display = xvfb.display();
        s.runtime = runtime;
        s.configHome = dir + "/config";
        return programs.emplace_back(s);
    };

    std::printf("client: %s\nnext start: %s\nserver names: %d x %d addresses\n", client.c_str(), next.c_str(),
                names, perName);
    int rc = 0;
    do {
        xd::Program& p = start(client, dir + "/first");
        xd::ProgramWindow& w = p.window();
        const bool typed =
            w.click("privacy_accept_btn", 60s) && w.click("velmar_phoneno_txt") && w.type(kPhone);
        if (typed) w.dumpUntil([](const std::string& d) { return xd::showsText(d, kPhone); }, 5s);
        if (!typed || !w.click("velmar_phoneno_btn") || !w.click("velmar_smscode_txt") || !w.type(kSmsCode) ||
            !w.click("velmar_smscode_send_btn") || !w.click("velmar_before_btn", 15s)) {
            std::fprintf(stderr, "sign-in failed: %s\n%s\n", w.failure().c_str(), w.lastDump().c_str());
            rc = 1;
            break;
        }
        // 1. Dumps one after the other from the connect press.
        const auto pressed = Clock::now();
        Clock::duration longest{};
        size_t dumps = 0;
        bool connected = false, answered = true;
        while (!connected && Clock::now() - pressed < 2 * cap &&
               (termAt < 0 || seconds(Clock::now() - pressed) < termAt)) {
            const auto t = Clock::now();
            const std::string d = w.dump(cap);
            const auto took = Clock::now() - t;
            longest = std::max(longest, took);
            ++dumps;
            if (d.empty()) {
                answered = false;
                break;
            }
            connected = xd::findShown(xd::parseDump(d), "velmar_connected_btn") != nullptr;
        }
        if (!answered)
            std::printf("window: no answer within %lld s (after %zu dumps, %.2f s after the press)\n",
                        static_cast<long long>(cap.count()), dumps, seconds(Clock::now() - pressed));
        else
            std::printf("window: longest stall %.3f s over %zu dumps; %s %.2f s after the press\n",
                        seconds(longest), dumps, connected ? "connected" : "not connected",
                        seconds(Clock::now() - pressed));
        std::printf("pins at the SIGTERM: %zu\n", pins());

        // 2. and 3.
        endIt(p, cap, "first start");
        const auto [files, bytes] = records();
        std::printf("routes left: %zu (records: %zu, %ju bytes)\n", pins(), files, bytes);

        // 4. The next start.
        const auto t = Clock::now();
        xd::Program& q = start(next, dir + "/next");
        const unsigned long xid = q.window().mainWindow(cap);
        if (xid)
            std::printf("next start: main window after %.2f s; routes left after its sweep: %zu\n",
                        seconds(Clock::now() - t), pins());
        else
            std::printf("next start: no main window within %lld s (%s); routes left: %zu\n",
                        static_cast<long long>(cap.count()), q.window().failure().c_str(), pins());
        endIt(q, cap, "next start");
        const auto [files2, bytes2] = records();
        std::printf("routes left at the end: %zu (records: %zu, %ju bytes)\n", pins(), files2, bytes2);
    } while (false);
    programs.clear();
    backend.stop(10s);
    ::umount2("/etc/hosts", MNT_DETACH);
    return rc;
}
