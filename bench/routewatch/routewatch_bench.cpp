// The tunnel's route watch beside a large route table (run by hand as root;
// not a test). The process enters a network namespace of its own, with a
// veth link and a default route through it, brings the tunnel up with one
// server pin (a TUN device, the tunnel's routes, the DNS filter), and adds
// N routes of its own: hosts of 192.0.2.0/24 through the link, told apart by
// their metric.
//
//   BM_PinLook/routes:N    one restorePins() with the pin in place: the look
//                          the watch makes after a change that matters
//   BM_RouteFlood/routes:N one flood beside the table: 1,000 other routes
//                          added, then deleted, as fast as netlink takes
//                          them; the time is the flood's, and the counters
//                          are the watch thread's CPU for it (until it
//                          sleeps again) and that CPU as a share of the
//                          flood's time
//
//   sudo qor_routewatch_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tun_operation.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/netlink.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/platformfakes/resolver.h"
#include "testing/support/support.h"
#include "transport/base/settings.h"

namespace {

namespace nl = qor::platform::netlink;
namespace ns = qor::testing::netns;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLink = "qrw-c";
constexpr const char* kGateway = "10.200.1.1";
constexpr const char* kServer = "198.51.100.10";
constexpr uint32_t kFlood = 1000;

int gLinkIndex = 0;
uint32_t gRoutes = 0;  // routes of the bench's own in the table now

int changeRoute(nl::Socket& sock, bool add, uint32_t i) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = 32;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    nl::Request req(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0, &rt, sizeof rt);
    const uint32_t dst = htonl(0xC0000200u | (i & 0xFFu));
    const uint32_t via = ns::ipv4(kGateway);
    req.addAttr(RTA_DST, &dst, 4);
    req.addAttr(RTA_GATEWAY, &via, 4);
    req.addAttrU32(RTA_OIF, static_cast<uint32_t>(gLinkIndex));
    req.addAttrU32(RTA_PRIORITY, 1000 + i / 256);
    return sock.transact(req);
}

// Grows or shrinks the bench's own routes to n.
void tableOf(uint32_t n) {
    auto sock = nl::Socket::open();
    if (!sock) std::abort();
    for (; gRoutes < n; ++gRoutes)
        if (changeRoute(*sock, true, gRoutes) != 0) std::abort();
    for (; gRoutes > n; --gRoutes)
        if (changeRoute(*sock, false, gRoutes - 1) != 0) std::abort();
}

// CPU time of the watch thread in ns (0 when there is none).
uint64_t watchCpuNs() {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    uint64_t ns = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "qor-route-watch") continue;
        std::ifstream stat(task + "/schedstat");
        stat >> ns;
    }
    ::closedir(d);
    return ns;
}

// Waits until the watch has used no CPU for 100 ms (at most 30 s).
void watchSettles() {
    uint64_t last = watchCpuNs();
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        const uint64_t now = watchCpuNs();
        if (now == last) return;
        last = now;
    }
}

void BM_PinLook(benchmark::State& state) {
    tableOf(static_cast<uint32_t>(state.range(0)));
    auto& op = *tunproxy::TunOperation::instance();
    watchSettles();
    for (auto _ : state)
        benchmark::DoNotOptimize(op.restorePins());
}

void BM_RouteFlood(benchmark::State& state) {
    const auto base = static_cast<uint32_t>(state.range(0));
    tableOf(base);
    watchSettles();
    auto sock = nl::Socket::open();
    if (!sock) std::abort();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const uint64_t before = watchCpuNs();
        const auto start = Clock::now();
        for (uint32_t i = base; i < base + kFlood; ++i)
            if (changeRoute(*sock, true, i) != 0) std::abort();
        for (uint32_t i = base; i < base + kFlood; ++i)
            if (changeRoute(*sock, false, i) != 0) std::abort();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        watchSettles();
        cpu += static_cast<double>(watchCpuNs() - before) / 1e9;
        wall += seconds;
    }
    state.counters["watch_cpu_ms"] = benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
    state.counters["watch_share"] = benchmark::Counter(wall > 0 ? cpu / wall : 0);
}

// Each table size once, growing: both cases at one size, then the next.
void registerAll() {
    for (const int n : {0, 20000, 50000}) {
        benchmark::RegisterBenchmark("BM_PinLook", BM_PinLook)
            ->ArgName("routes")
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_RouteFlood", BM_RouteFlood)
            ->ArgName("routes")
            ->Arg(n)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
}

// The tunnel as the connect road brings it up, with the pin.
std::string connect() {
    auto& op = *tunproxy::TunOperation::instance();
    op.fetchDefaultGateway();
    op.init(tunproxy::TunConfig{1350, "10.128.225.118", "10.128.225.117"});
    std::string err;
    op.open(err);
    if (!err.empty()) return "open: " + err;
    op.startReadThread([](const std::string&) {});
    if (op.addBypassRouteViaDefaultGateway(kServer) != 0) return "pin failed";
    if (!op.setupRoutes()) return "setupRoutes returned false";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (!ns::haveRoot() || !ns::haveTun()) {
        std::fprintf(stderr, "needs root and /dev/net/tun\n");
        return 1;
    }
    if (const std::string why = ns::enterPrivateNetns(); !why.empty()) {
        std::fprintf(stderr, "no namespace: %s\n", why.c_str());
        return 1;
    }
    qor::testing::support::TempDir logs("qor-routewatch-bench");
    tunproxy::log_file_path_set((logs.path() + "/app.log").c_str());
    auto cgroup = std::make_unique<ns::OwnCgroup>();
    nl::setRouteTable(nullptr);
    qor::platform::dnsfilter::setFilterEngine(nullptr);
    qor::platform::resolvconf::setBackend(std::make_shared<qor::testing::RecordingResolver>());
    qor::transportSettings().tunnelDnsServer = "203.0.113.53";
    qor::platform::netcmdlock::setLockDirectory(logs.path());
    if (const std::string why = ns::addVeth(kLink, "qrw-g", {"10.200.1.2/24"}, &gLinkIndex); !why.empty()) {
        std::fprintf(stderr, "veth: %s\n", why.c_str());
        return 1;
    }
    if (ns::addDefaultRoute(kGateway, gLinkIndex, 10) != nl::kRouteOk) {
        std::fprintf(stderr, "no default route\n");
        return 1;
    }
    if (const std::string why = connect(); !why.empty()) {
        std::fprintf(stderr, "connect: %s\n", why.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    auto& op = *tunproxy::TunOperation::instance();
    op.removeRoutes();
    op.deleteBypassRouteViaDefaultGateway(kServer);
    op.stop();
    op.waitReadThread(10000);
    op.close();
    tunproxy::TunOperation::instance().reset();
    tunproxy::log_state_reset();
    benchmark::Shutdown();
    return 0;
}
