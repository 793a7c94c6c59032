// The tunnel beside wireguard-go in the gateway topology, in one run.
//
// The process becomes the client namespace of the road tests' topology
// (testing/topology). It measures, each with iperf3 (TCP one stream and
// four, UDP at a fixed rate) and ping (p50 and p99 over the bare path):
//   1. the bare path (client -> access-server namespace -> internet, NAT),
//   2. our tunnel: the application context connects as the program does,
//      to the gateway-mode test access server,
//   3. wireguard-go between the same two namespaces, after ours is down.
// During each TCP run it also measures what a player feels beside a
// download: pings 10 ms apart, and a "game" flow (64-byte UDP datagrams to
// the echo service, 60 a second, each echoed back) with its round trip and
// jitter; both start once the upload has ramped up and count only what was
// sent after its start and answered by its end (testing/topology/
// probe_window.h), and print how many fell inside and outside. It prints one table with the ratios and the
// CPU of both ends. Every address is the topology's own (documentation ranges); the namespaces, links and
// children go with the process, even when it is killed.
//
//   qor_road_bench [--seconds N] [--udp-rate 200M] [--pings N] [--runs N]
//                  [--only bare|ours|wg] [--engine-verbosity 0-15] [--gateway fair|fifo]
//                  [--ping-bytes N]
// Each path is measured --runs times (default 3) in a row and every figure
// is the median of its runs. --only runs one path (for profiling);
// --engine-verbosity sets the tunnel engine's log verbosity once connected
// (the program runs at 15, which writes traces per packet to "app.log" in
// the current directory). --gateway fifo makes the test gateway queue as an
// ordinary server does (one writer queue in arrival order, every packet
// through it; testing/accessserver/gateway.h), so that the client is measured
// against a server it does not own; the default is the gateway's own flow-fair
// queue. --ping-bytes sets the pings' data bytes (ping -s; 56 by default):
// bench/road/ping_path.sh tells its pings from other packets by their size.
// The load average is printed before and after
// each path: the figures depend on how busy the machine is.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "app/app_context.h"
#include "common/tunproxy/base/error.h"
#include "app/token_protect.h"
#include "app/user_center.h"
#include "platform/adapters/adapters.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "rpc/accessclient.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/process/process.h"
#include "testing/support/support.h"
#include "testing/topology/probe_window.h"
#include "testing/topology/topology.h"
#include "transport/base/settings.h"

namespace nl = qor::platform::netlink;
namespace df = qor::platform::dnsfilter;
namespace ns = qor::testing::netns;
namespace process = qor::testing::process;
namespace support = qor::testing::support;
namespace topo = qor::testing::topology;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kUid = 28001;
constexpr const char* kToken = "bench-token";
constexpr const char* kOurTun = "qortap0";
// wireguard-go's interfaces and tunnel addresses (documentation range).
constexpr const char* kWgClientIf = "qwgc0";
constexpr const char* kWgServerIf = "qwgs0";
constexpr const char* kWgClientAddr = "198.51.100.130";
constexpr const char* kWgServerAddr = "198.51.100.129";
constexpr int kWgPort = 51820;

struct Options {
    int seconds = 5;
    std::string udpRate = "200M";
    int pings = 500;
    int runs = 3;
    std::string only;          // "bare", "ours" or "wg": that path alone (for profiling)
    int engineVerbosity = -1;  // >= 0: the tunnel engine's log verbosity once connected
    bool fifoGateway = false;  // the test gateway's writer queue in arrival order
};

// Round trips of a flow that ran beside an upload, pooled over the runs:
// only what was sent after the upload's start and answered by its end.
struct Busy {
    std::vector<double> rtt;     // ms, of what came back inside the upload
    int sent = 0;                // probes inside the upload (answered or lost)
    int outside = 0;             // probes sent before its start or answered after its end, left out
    std::vector<double> jitter;  // per run: mean change of the round trip from one to the next (ms)
};

struct Figures {
    double tcp1 = 0, tcp4 = 0;        // Mbit/s received
    Busy ping1, ping4, game1, game4;  // during TCP one stream and four
    double udpLoss = -1, udpJitter = -1;
    double udpMbps = 0;
    double pingP50 = -1, pingP99 = -1;  // ms
    // CPU in % of one core over the TCP runs: the client end and the
    // gateway end.
    double clientCpu = -1, gatewayCpu = -1;
    double busiestThreadCpu = -1;   // ours: the busiest client thread of this process
    double busiestGatewayCpu = -1;  // ours: the busiest of the gateway's threads
    std::string busiestThreads;     // ours: the busiest threads' names, client and gateway end
    std::string udpDrops;           // where the UDP run's datagrams were dropped, by counter
    std::string error;
};

std::string num(double v, int decimals = 1) {
    if (v < 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// ---- CPU -------------------------------------------------------------------

// utime + stime of /proc/<path>/stat, in clock ticks; -1 when unreadable.
long long cpuTicks(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string line;
    if (!std::getline(in, line)) return -1;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3.. after the name; utime is field 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

std::string threadName(const std::string& taskDir) {
    std::string comm = support::readFile(taskDir + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// The threads of this process whose name starts with `prefix`, as
// /proc/self/task/<tid>.
std::vector<std::string> threadsNamed(const std::string& prefix) {
    std::vector<std::string> found;
    DIR* d = opendir("/proc/self/task");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        if (threadName(dir).rfind(prefix, 0) == 0) found.push_back(dir);
    }
    closedir(d);
    return found;
}

long long sumTicks(const std::vector<std::string>& taskDirs) {
    long long sum = 0;
    for (const auto& t : taskDirs)
        sum += std::max(0LL, cpuTicks(t + "/stat"));
    return sum;
}

std::string loadAverage() {
    std::string l = support::readFile("/proc/loadavg");
    // "1.00 2.00 3.00 r/t pid": the three averages
    std::istringstream in(l);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// CPU ticks of each thread of this process, by thread id.
std::vector<std::pair<std::string, long long>> threadTicks() {
    std::vector<std::pair<std::string, long long>> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        out.emplace_back(e->d_name, cpuTicks(std::string("/proc/self/task/") + e->d_name + "/stat"));
    }
    closedir(d);
    return out;
}

// What to sample around a run: the client end and the gateway end.
struct CpuProbe {
    std::function<long long()> client, gateway;
    std::vector<std::string> gatewayThreads;  // task folders left out of the busiest client thread
};

struct CpuSample {
    long long client = 0, gateway = 0;
    std::chrono::steady_clock::time_point at;
};

CpuSample sample(const CpuProbe& p) {
    return {p.client(), p.gateway(), std::chrono::steady_clock::now()};
}

// ---- tools -----------------------------------------------------------------

// Runs a program in the network namespace nsFd (-1: this one).
support::ProgramRun runIn(int nsFd, const std::vector<std::string>& args, const std::string& input = {},
                          std::chrono::milliseconds limit = 10s) {
    if (nsFd < 0) return support::runProgram(args, input, limit);
    support::ProgramRun out;
    topo::runInNamespace(nsFd, [&] {
        out = support::runProgram(args, input, limit);
        return 0;
    });
    return out;
}

std::string must(const support::ProgramRun& r, const std::string& what) {
    if (r.exitCode == 0) return {};
    return what + " failed (" + std::to_string(r.exitCode) + "): " + r.err;
}

// A long-running child in the network namespace nsFd (-1: this one) with
// this process's environment and `env` after it, killed with the calling
// thread if nothing else ends it: that thread must live as long as the child.
std::unique_ptr<process::Process> spawnIn(int nsFd, const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) {
    process::ProcessSetup s;
    s.argv = args;
    s.env.emplace();
    for (char** e = environ; *e; ++e)
        s.env->emplace_back(*e);
    s.env->insert(s.env->end(), env.begin(), env.end());
    s.quiet = true;
    s.isolation.netns = nsFd;
    return std::make_unique<process::Process>(s);
}

std::optional<Json::Value> parseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errs)) return std::nullopt;
    return v;
}

// iperf3 against the internet namespace's server; the parsed report.
std::optional<Json::Value> iperf(const Options& o, const std::vector<std::string>& extra, std::string& why) {
    std::vector<std::string> args = {"iperf3",
                                     "-c",
                                     topo::kIperfHost,
                                     "-p",
                                     std::to_string(topo::kIperfPort),
                                     "-t",
                                     std::to_string(o.seconds),
                                     "-J"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = support::runProgram(args, {}, std::chrono::seconds(o.seconds + 20));
    auto v = parseJson(r.out);
    if (r.exitCode != 0 || !v || v->isMember("error")) {
        why = "iperf3 " + (v && v->isMember("error") ? (*v)["error"].asString() : r.err);
        return std::nullopt;
    }
    return v;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The pings' data bytes (ping -s; --ping-bytes): ping's own 56 unless a
// measurement wants its pings told from other packets by their size.
int pingBytes = 56;

// Round-trip times (ms) of pings to addr, one every 10 ms.
std::vector<double> pingTimes(const char* addr, int count) {
    const auto r = support::runProgram({"ping", "-n", "-s", std::to_string(pingBytes), "-c",
                                        std::to_string(count), "-i", "0.01", "-W", "1", addr},
                                       {}, std::chrono::seconds(count / 50 + 15));
    std::vector<double> t;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("time=");
        if (at != std::string::npos) t.push_back(std::atof(line.c_str() + at + 5));
    }
    return t;
}

double meanChange(const std::vector<double>& rtt) {
    if (rtt.size() < 2) return -1;
    double sum = 0;
    for (size_t i = 1; i < rtt.size(); ++i)
        sum += std::abs(rtt[i] - rtt[i - 1]);
    return sum / double(rtt.size() - 1);
}

// Seconds on the wall clock, the one `ping -D` prints.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A game's flow for up to `length`, or until `stop`: 64-byte datagrams to
// the UDP echo service, 60 a second, each numbered; each one's send time and
// its round trip when it came back within a second.
std::vector<topo::Probe> gameFlow(std::chrono::milliseconds length, const std::atomic<bool>& stop) {
    using clock = std::chrono::steady_clock;
    std::vector<topo::Probe> probes;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return probes;
    const sockaddr_in to = ns::ipv4Endpoint(topo::kEchoHost, topo::kEchoPort);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return probes;
    }
    std::vector<clock::time_point> sentAt;
    const auto start = clock::now();
    auto end = start + length;
    auto next = start;
    for (;;) {
        const auto now = clock::now();
        if (stop.load() && now < end) end = now;
        if (now >= end + 1s) break;
        if (now >= next && now < end) {
            char payload[64] = {};
            const uint32_t n = uint32_t(sentAt.size());
            std::memcpy(payload, &n, sizeof n);
            sentAt.push_back(now);
            probes.push_back({wallNow(), -1});
            (void)::send(s, payload, sizeof payload, 0);
            next += std::chrono::microseconds(16'667);
        }
        const auto until = now < end ? std::min(next, now + 50ms) : end + 1s;
        pollfd p{s, POLLIN, 0};
        const int wait = int(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count()));
        if (::poll(&p, 1, wait) <= 0) continue;
        char in[128];
        const ssize_t got = ::recv(s, in, sizeof in, 0);
        uint32_t n = 0;
        if (got < ssize_t(sizeof n)) continue;
        std::memcpy(&n, in, sizeof n);
        if (n < probes.size() && probes[n].rttMs < 0)
            probes[n].rttMs = std::chrono::duration<double, std::milli>(clock::now() - sentAt[n]).count();
    }
    ::close(s);
    return probes;
}

// Pings 10 ms apart for up to `length` (ping's own deadline): each one's
// send time and round trip, from `ping -D`.
std::vector<topo::Probe> busyPings(std::chrono::milliseconds length) {
    const int count = int(length.count() / 10);
    const int deadline = int((length.count() + 999) / 1000);
    const auto r =
        support::runProgram({"ping", "-D", "-n", "-s", std::to_string(pingBytes), "-c", std::to_string(count),
                             "-w", std::to_string(deadline), "-i", "0.01", "-W", "1", topo::kEchoHost},
                            {}, std::chrono::seconds(count / 50 + 15));
    return topo::pingProbes(r.out);
}

// The probes inside [start, end] (wall-clock seconds).
Busy cutBusy(const std::vector<topo::Probe>& probes, double start, double end) {
    const topo::ProbeCut c = topo::cutToWindow(probes, start, end);
    Busy b;
    b.rtt = c.rttMs;
    b.sent = c.sent;
    b.outside = c.outside;
    b.jitter.push_back(meanChange(b.rtt));
    return b;
}

void pool(Busy& into, const Busy& from) {
    into.rtt.insert(into.rtt.end(), from.rtt.begin(), from.rtt.end());
    into.sent += from.sent;
    into.outside += from.outside;
    into.jitter.insert(into.jitter.end(), from.jitter.begin(), from.jitter.end());
}

// ---- where datagrams are dropped ---------------------------------------------

// The drop counters of one network namespace (-1: the calling thread's),
// named "<ns> <link> rx|tx dropped" and "<ns> Udp <counter>": each link's
// dropped packets and the UDP counters of a socket buffer found full.
void addDropCounts(int nsFd, const std::string& ns, std::map<std::string, long long>& out) {
    auto read = [&] {
        auto r = support::runProgram({"ip", "-s", "-j", "link", "show"}, {}, 10s);
        if (auto v = parseJson(r.out); v && v->isArray())
            for (const auto& l : *v)
                for (const char* dir : {"rx", "tx"})
                    out[ns + " " + l["ifname"].asString() + " " + dir + " dropped"] =
                        l["stats64"][dir]["dropped"].asInt64();
        // /proc/thread-self: the counters of this thread's namespace.
        std::istringstream snmp(support::readFile("/proc/thread-self/net/snmp"));
        std::string names, values;
        while (std::getline(snmp, names) && std::getline(snmp, values)) {
            if (names.rfind("Udp: ", 0) != 0) continue;
            std::istringstream n(names.substr(5)), v(values.substr(5));
            std::string name;
            long long value = 0;
            while (n >> name && v >> value)
                if (name == "InErrors" || name == "RcvbufErrors" || name == "SndbufErrors")
                    out[ns + " Udp " + name] = value;
        }
        return 0;
    };
    if (nsFd < 0)
        read();
    else
        topo::runInNamespace(nsFd, read);
}

// Set in main once the topology stands: the drop counters of its three
// namespaces (this process runs in the client's).
std::function<std::map<std::string, long long>()> dropCounts;

// The counters that grew from before to after, as "name +N, ...".
std::string dropsBetween(const std::map<std::string, long long>& before,
                         const std::map<std::string, long long>& after) {
    std::string text;
    for (const auto& [name, value] : after) {
        auto it = before.find(name);
        const long long grew = value - (it == before.end() ? 0 : it->second);
        if (grew > 0) text += (text.empty() ? "" : ", ") + name + " +" + std::to_string(grew);
    }
    return text.empty() ? "none counted" : text;
}

// iperf3 again once when the first try found the server not listening yet
// (it takes one test at a time and may still be closing the last one).
std::optional<Json::Value> iperfWithRetry(const Options& o, const std::vector<std::string>& extra,
                                          std::string& why) {
    auto v = iperf(o, extra, why);
    if (v || why.find("Connection refused") == std::string::npos) return v;
    std::this_thread::sleep_for(1s);
    why.clear();
    return iperf(o, extra, why);
}

Figures measureOnce(const Options& o, const CpuProbe* cpu) {
    Figures f;
    std::string why;
    const long hz = sysconf(_SC_CLK_TCK);
    double clientTicks = 0, gatewayTicks = 0, wall = 0, busiest = -1, busiestGateway = -1;
    std::string busiestName, busiestGatewayName;
    auto isGateway = [&](const std::string& tid) {
        if (!cpu) return false;
        for (const auto& g : cpu->gatewayThreads)
            if (g == "/proc/self/task/" + tid) return true;
        return false;
    };
    auto tcp = [&](int streams, Busy& ping, Busy& game) -> double {
        std::vector<std::string> extra;
        if (streams > 1) extra = {"-P", std::to_string(streams)};
        CpuSample a{};
        if (cpu) a = sample(*cpu);
        const auto before = threadTicks();
        // Beside the upload, once it has ramped up; each probe stops when
        // the upload ends, and only what was sent after its start and
        // answered by its end counts (a probe's sending slips on a busy
        // machine and outlives the upload).
        const auto length = std::chrono::milliseconds(std::max(200, o.seconds * 1000 - 400));
        std::atomic<bool> uploadEnded{false};
        std::vector<topo::Probe> pings, games;
        std::thread pinger([&] {
            std::this_thread::sleep_for(400ms);
            pings = busyPings(length);
        });
        std::thread player([&] {
            std::this_thread::sleep_for(400ms);
            games = gameFlow(length, uploadEnded);
        });
        const double launched = wallNow();
        auto v = iperfWithRetry(o, extra, why);
        // The upload's end: iperf3's exit (its results are exchanged after
        // the last of its data, a moment later); its start: its own length
        // of data before that, and never before it was launched.
        const double uploadEnd = wallNow();
        uploadEnded = true;
        const double uploadSeconds = v ? (*v)["end"]["sum_sent"]["end"].asDouble() : double(o.seconds);
        const double uploadStart = std::max(launched, uploadEnd - uploadSeconds);
        // For bench/road/ping_path.sh, which cuts its captures by it.
        std::printf("    upload window, TCP %d stream%s: %.6f %.6f\n", streams, streams > 1 ? "s" : "",
                    uploadStart, uploadEnd);
        std::fflush(stdout);
        pinger.join();
        player.join();
        ping = cutBusy(pings, uploadStart, uploadEnd);
        game = cutBusy(games, uploadStart, uploadEnd);
        const auto after = threadTicks();
        if (cpu) {
            CpuSample b = sample(*cpu);
            const double seconds = std::chrono::duration<double>(b.at - a.at).count();
            for (const auto& [tid, ticks] : after)
                for (const auto& [tid0, ticks0] : before)
                    if (tid == tid0) {
                        const double pct = 100.0 * double(ticks - ticks0) / double(hz) / seconds;
                        const bool gw = isGateway(tid);
                        double& top = gw ? busiestGateway : busiest;
                        if (pct > top) {
                            top = pct;
                            (gw ? busiestGatewayName : busiestName) = threadName("/proc/self/task/" + tid);
                        }
                    }
            clientTicks += double(b.client - a.client);
            gatewayTicks += double(b.gateway - a.gateway);
            wall += seconds;
        }
        if (!v) return 0;
        return (*v)["end"]["sum_received"]["bits_per_second"].asDouble() / 1e6;
    };
    f.tcp1 = tcp(1, f.ping1, f.game1);
    if (!why.empty()) {
        f.error = why;
        return f;
    }
    f.tcp4 = tcp(4, f.ping4, f.game4);
    if (cpu && wall > 0) {
        f.clientCpu = 100.0 * clientTicks / double(hz) / wall;
        f.gatewayCpu = 100.0 * gatewayTicks / double(hz) / wall;
        f.busiestThreadCpu = busiest;
        f.busiestGatewayCpu = busiestGateway;
        if (busiest >= 0 && busiestGateway >= 0)
            f.busiestThreads = busiestName + " " + num(busiest) + " %, gateway " + busiestGatewayName + " " +
                               num(busiestGateway) + " %";
    }
    const auto dropsBefore = dropCounts ? dropCounts() : std::map<std::string, long long>{};
    auto udp = iperfWithRetry(o, {"-u", "-b", o.udpRate, "-l", "1200"}, why);
    if (dropCounts) f.udpDrops = dropsBetween(dropsBefore, dropCounts());
    if (auto& v = udp) {
        // The receiving end's view: what arrived, what was lost on the way.
        // ("sum" is the sender's: it gives the offered rate.)
        const auto& end = (*v)["end"];
        const auto& sum = end.isMember("sum_received") ? end["sum_received"] : end["sum"];
        f.udpLoss = sum["lost_percent"].asDouble();
        f.udpJitter = sum["jitter_ms"].asDouble();
        f.udpMbps = sum["bits_per_second"].asDouble() / 1e6;
    }
    const auto times = pingTimes(topo::kEchoHost, o.pings);
    f.pingP50 = percentile(times, 0.50);
    f.pingP99 = percentile(times, 0.99);
    if (times.size() < size_t(o.pings) * 9 / 10)
        f.error += "ping: " + std::to_string(times.size()) + " of " + std::to_string(o.pings) + " answered; ";
    if (!why.empty()) f.error += why;
    return f;
}

double median(std::vector<double> v);

// "p50 / p99 ms, jitter J ms, lost L of N inside (M outside)".
std::string busyText(const Busy& b) {
    if (b.sent == 0) return "-";
    return "p50 " + num(percentile(b.rtt, 0.50), 2) + " / p99 " + num(percentile(b.rtt, 0.99), 2) +
           " ms, jitter " + num(median(b.jitter), 2) + " ms, lost " +
           std::to_string(b.sent - int(b.rtt.size())) + " of " + std::to_string(b.sent) + " inside (" +
           std::to_string(b.outside) + " outside)";
}

double median(std::vector<double> v) {
    std::erase_if(v, [](double x) { return x < 0; });
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// o.runs runs of one path; each figure is the median of its runs. Each run
// prints its own line with the load average after it.
Figures measure(const Options& o, const CpuProbe* cpu, const char* name) {
    std::vector<Figures> runs;
    for (int i = 0; i < o.runs; ++i) {
        runs.push_back(measureOnce(o, cpu));
        const Figures& r = runs.back();
        std::printf(
            "  %s run %d: TCP %.1f / %.1f Mbit/s, UDP %.1f Mbit/s received (%.2f %% lost), ping p50 %.3f "
            "p99 %.3f ms, CPU client %.1f %% gateway %.1f %%; load average %s%s%s\n",
            name, i + 1, r.tcp1, r.tcp4, r.udpMbps, r.udpLoss, r.pingP50, r.pingP99, r.clientCpu,
            r.gatewayCpu, loadAverage().c_str(), r.error.empty() ? "" : "; ", r.error.c_str());
        if (!r.busiestThreads.empty())
            std::printf("    busiest threads during TCP: client %s\n", r.busiestThreads.c_str());
        if (!r.udpDrops.empty())
            std::printf("    UDP run, drop counters that grew: %s\n", r.udpDrops.c_str());
        std::printf("    during TCP 1 / 4 streams: ping %s / %s; game %s / %s\n", busyText(r.ping1).c_str(),
                    busyText(r.ping4).c_str(), busyText(r.game1).c_str(), busyText(r.game4).c_str());
        std::fflush(stdout);
    }
    auto med = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& r : runs)
            v.push_back(r.*field);
        return median(v);
    };
    Figures f;
    f.tcp1 = med(&Figures::tcp1);
    f.tcp4 = med(&Figures::tcp4);
    f.udpLoss = med(&Figures::udpLoss);
    f.udpJitter = med(&Figures::udpJitter);
    f.udpMbps = med(&Figures::udpMbps);
    f.pingP50 = med(&Figures::pingP50);
    f.pingP99 = med(&Figures::pingP99);
    f.clientCpu = med(&Figures::clientCpu);
    f.gatewayCpu = med(&Figures::gatewayCpu);
    f.busiestThreadCpu = med(&Figures::busiestThreadCpu);
    f.busiestGatewayCpu = med(&Figures::busiestGatewayCpu);
    for (const auto& r : runs) {
        if (!r.error.empty()) f.error += r.error + "; ";
        pool(f.ping1, r.ping1);
        pool(f.ping4, r.ping4);
        pool(f.game1, r.game1);
        pool(f.game4, r.game4);
    }
    return f;
}

// ---- our tunnel --------------------------------------------------------------

void pointSettingsAtTopology(const std::string& serverKey) {
    auto& s = qor::transportSettings();
    s.serverPublicKeyBase64 = qor::base64Encode(serverKey);
    s.tunnelDnsServer = topo::kDnsHost;
    s.accessHost = topo::kAccessAddr;
    s.accessPort = topo::kAccessPort;
    qor::platform::adapters::resetList();
    nl::setRouteTable(nullptr);
    df::setFilterEngine(nullptr);
    qor::platform::resolvconf::setResolvConfPath("/etc/resolv.conf");
    qor::platform::resolvconf::setBackend(nullptr);
}

Figures measureOurs(topo::Topology& t, const Options& o) {
    pointSettingsAtTopology(t.gateway().core().publicKey());
    const std::string dir = t.folder() + "/app";
    mkdir(dir.c_str(), 0700);
    qor::app::setExeDirectoryOverride(qor::app::Utf8ToWide(dir));
    qor::app::setTokenKeyPath(dir + "/token.key");
    auto port = std::make_shared<qor::appfakes::FakeWindowPort>();
    int window = 0;
    port->addWindow(&window);
    qor::app::setWindowPort(port);
    qor::app::MainDialogMessageNotify::instance()->setWindow(&window);

    Figures f;
    auto ctx = std::make_shared<qor::app::AppContext>(qor::app::realServices());
    ctx->init();
    ctx->uid = static_cast<int64_t>(kUid);
    ctx->token = kToken;
    ctx->servers = {t.accessServerUrl()};
    ctx->startVpn();
    const bool up =
        ctx->tunnelUp() &&
        support::eventually([] { return qor::app::UserCenter::instance()->accessLoggedIn.load(); }, 15s);
    if (!up) {
        f.error = "our tunnel did not come up";
    } else {
        // What the engine's per-packet traces cost: the program runs at 15.
        if (o.engineVerbosity >= 0) tunproxy::debug_level_set(o.engineVerbosity);
        // The gateway's threads ("qor-gateway", "qor-gateway-wr",
        // "qor-gateway-tun") run in this process too: the client is the rest
        // of it.
        const std::vector<std::string> gateway = threadsNamed("qor-gateway");
        CpuProbe cpu{[gateway] { return cpuTicks("/proc/self/stat") - sumTicks(gateway); },
                     [gateway] { return sumTicks(gateway); }, gateway};
        f = measure(o, gateway.empty() ? nullptr : &cpu, "ours");
    }
    ctx->stopVpn();
    support::eventually([] { return !ns::linkExists(kOurTun); }, 5s);
    ctx.reset();
    qor::UdpAccessClient::instance()->stop();
    qor::app::MainDialogMessageNotify::instance()->setWindow(nullptr);
    qor::app::setWindowPort(nullptr);
    return f;
}

// ---- wireguard-go ------------------------------------------------------------

struct WireGuard {
    std::unique_ptr<process::Process> client, server;
    ~WireGuard() {
        for (auto* p : {&client, &server})
            if (*p) (*p)->stop(1s);
    }
};

std::string keyPair(const std::string& folder, const std::string& name, std::string& pub) {
    const auto priv = support::runProgram({"wg", "genkey"});
    if (priv.exitCode != 0) return "wg genkey failed";
    const auto p = support::runProgram({"wg", "pubkey"}, priv.out);
    if (p.exitCode != 0) return "wg pubkey failed";
    pub = p.out.substr(0, p.out.find('\n'));
    const std::string path = folder + "/" + name + ".key";
    const mode_t old = umask(077);
    support::writeFile(path, priv.out);
    umask(old);
    return {};
}

bool waitForSocket(const std::string& ifname) {
    const std::string path = "/run/wireguard/" + ifname + ".sock";
    return support::eventually(
        [&] {
            struct stat st {};
            return stat(path.c_str(), &st) == 0;
        },
        5s);
}

std::string startWireGuard(topo::Topology& t, WireGuard& wg) {
    std::string clientPub, serverPub, why;
    if (!(why = keyPair(t.folder(), "wgc", clientPub)).empty()) return why;
    if (!(why = keyPair(t.folder(), "wgs", serverPub)).empty()) return why;
    // On Linux wireguard-go refuses to run beside the kernel module unless told.
    const std::vector<std::string> env = {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                                          "LOG_LEVEL=error"};
    const int sns = t.serverNamespace();
    wg.server = spawnIn(sns, {"wireguard-go", "-f", kWgServerIf}, env);
    wg.client = spawnIn(-1, {"wireguard-go", "-f", kWgClientIf}, env);
    if (!wg.server->started() || !wg.client->started())
        return "cannot start wireguard-go: " + wg.server->failure() + wg.client->failure();
    if (!waitForSocket(kWgServerIf) || !waitForSocket(kWgClientIf)) return "wireguard-go did not start";

    const std::string host = std::string(kWgServerAddr) + "/32", peer = std::string(kWgClientAddr) + "/32";
    const std::vector<std::vector<std::string>> server = {
        {"wg", "set", kWgServerIf, "listen-port", std::to_string(kWgPort), "private-key",
         t.folder() + "/wgs.key", "peer", clientPub, "allowed-ips", peer},
        {"ip", "address", "add", host, "dev", kWgServerIf},
        {"ip", "link", "set", kWgServerIf, "up"},
        {"ip", "route", "add", peer, "dev", kWgServerIf},
    };
    for (const auto& c : server)
        if (!(why = must(runIn(sns, c), c[0] + " " + c[1] + " (server)")).empty()) return why;
    const std::vector<std::vector<std::string>> client = {
        {"wg", "set", kWgClientIf, "private-key", t.folder() + "/wgc.key", "peer", serverPub, "endpoint",
         std::string(topo::kAccessAddr) + ":" + std::to_string(kWgPort), "allowed-ips", "0.0.0.0/0"},
        {"ip", "address", "add", peer, "dev", kWgClientIf},
        {"ip", "link", "set", kWgClientIf, "up"},
        {"ip", "route", "add", "203.0.113.0/24", "dev", kWgClientIf, "src", kWgClientAddr},
    };
    for (const auto& c : client)
        if (!(why = must(runIn(-1, c), c[0] + " " + c[1] + " (client)")).empty()) return why;
    return {};
}

Figures measureWireGuard(topo::Topology& t, const Options& o) {
    WireGuard wg;
    Figures f;
    if (std::string why = startWireGuard(t, wg); !why.empty()) {
        f.error = why;
        return f;
    }
    const pid_t c = wg.client->pid(), s = wg.server->pid();
    CpuProbe cpu{[c] { return cpuTicks("/proc/" + std::to_string(c) + "/stat"); },
                 [s] { return cpuTicks("/proc/" + std::to_string(s) + "/stat"); },
                 {}};
    f = measure(o, &cpu, "wireguard-go");
    return f;
}

// ---- report ------------------------------------------------------------------

std::string ratio(double a, double b) {
    if (a < 0 || b <= 0) return "-";
    return num(a / b, 2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--seconds" && v) {
            o.seconds = std::max(1, std::atoi(v));
            ++i;
        } else if (a == "--udp-rate" && v) {
            o.udpRate = v;
            ++i;
        } else if (a == "--engine-verbosity" && v) {
            o.engineVerbosity = std::clamp(std::atoi(v), 0, 15);
            ++i;
        } else if (a == "--only" && v) {
            o.only = v;
            ++i;
        } else if (a == "--runs" && v) {
            o.runs = std::clamp(std::atoi(v), 1, 9);
            ++i;
        } else if (a == "--gateway" && v && (std::string(v) == "fair" || std::string(v) == "fifo")) {
            o.fifoGateway = std::string(v) == "fifo";
            ++i;
        } else if (a == "--ping-bytes" && v) {
            pingBytes = std::clamp(std::atoi(v), 16, 1200);
            ++i;
        } else if (a == "--pings" && v) {
            o.pings = std::max(10, std::atoi(v));
            ++i;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--seconds N] [--udp-rate RATE] [--pings N] [--runs N] [--only bare|ours|wg] "
                "[--engine-verbosity 0-15] [--gateway fair|fifo] [--ping-bytes N]\n",
                argv[0]);
            return 2;
        }
    }
    if (!ns::haveRoot() || !ns::haveTun()) {
        std::fprintf(stderr, "needs root and /dev/net/tun\n");
        return 2;
    }
    // The topology first, while this process has one thread.
    topo::TopologyConfig cfg;
    cfg.logins = {{kUid, kToken, 0}};
    cfg.iperf3 = true;
    cfg.gatewayQueue = o.fifoGateway ? qor::testsrv::GatewayQueue::Fifo : qor::testsrv::GatewayQueue::Fair;
    std::string err;
    auto t = topo::Topology::create(cfg, &err);
    if (!t) {
        std::fprintf(stderr, "topology: %s\n", err.c_str());
        return 1;
    }
    dropCounts = [&t] {
        std::map<std::string, long long> c;
        addDropCounts(-1, "client", c);
        addDropCounts(t->serverNamespace(), "server", c);
        addDropCounts(t->internetNamespace(), "internet", c);
        return c;
    };
    std::printf(
        "topology up; test gateway's queue %s; %d s per iperf3 run, UDP at %s bit/s, %d pings, %d runs per "
        "path (medians); load average %s on %ld CPUs\n",
        o.fifoGateway ? "FIFO (an ordinary server's)" : "flow-fair (its own)", o.seconds, o.udpRate.c_str(),
        o.pings, o.runs, loadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    std::printf("bare path...\n");
    std::fflush(stdout);
    auto wanted = [&](const char* what) { return o.only.empty() || o.only == what; };
    const Figures bare = wanted("bare") ? measure(o, nullptr, "bare") : Figures{};
    std::printf("our tunnel...\n");
    std::fflush(stdout);
    const Figures ours = wanted("ours") ? measureOurs(*t, o) : Figures{};
    std::printf("wireguard-go...\n");
    std::fflush(stdout);
    const Figures wg = wanted("wg") ? measureWireGuard(*t, o) : Figures{};

    for (const auto* f : {&bare, &ours, &wg})
        if (!f->error.empty())
            std::printf("note (%s): %s\n",
                        f == &bare   ? "bare"
                        : f == &ours ? "ours"
                                     : "wireguard-go",
                        f->error.c_str());

    std::printf(
        "\n| figure | bare path | ours | wireguard-go | ours / wireguard-go |\n|---|---|---|---|---|\n");
    std::printf("| TCP 1 stream (Mbit/s) | %s | %s | %s | %s |\n", num(bare.tcp1).c_str(),
                num(ours.tcp1).c_str(), num(wg.tcp1).c_str(), ratio(ours.tcp1, wg.tcp1).c_str());
    std::printf("| TCP 4 streams (Mbit/s) | %s | %s | %s | %s |\n", num(bare.tcp4).c_str(),
                num(ours.tcp4).c_str(), num(wg.tcp4).c_str(), ratio(ours.tcp4, wg.tcp4).c_str());
    std::printf("| UDP at %s: received (Mbit/s) | %s | %s | %s | %s |\n", o.udpRate.c_str(),
                num(bare.udpMbps).c_str(), num(ours.udpMbps).c_str(), num(wg.udpMbps).c_str(),
                ratio(ours.udpMbps, wg.udpMbps).c_str());
    std::printf("| UDP loss (%%) | %s | %s | %s | |\n", num(bare.udpLoss, 2).c_str(),
                num(ours.udpLoss, 2).c_str(), num(wg.udpLoss, 2).c_str());
    std::printf("| UDP jitter (ms) | %s | %s | %s | |\n", num(bare.udpJitter, 3).c_str(),
                num(ours.udpJitter, 3).c_str(), num(wg.udpJitter, 3).c_str());
    auto added = [&](double v, double base) { return v < 0 || base < 0 ? -1.0 : v - base; };
    std::printf("| ping p50 (ms) | %s | %s | %s | |\n", num(bare.pingP50, 3).c_str(),
                num(ours.pingP50, 3).c_str(), num(wg.pingP50, 3).c_str());
    std::printf("| ping p99 (ms) | %s | %s | %s | |\n", num(bare.pingP99, 3).c_str(),
                num(ours.pingP99, 3).c_str(), num(wg.pingP99, 3).c_str());
    std::printf("| ping p50 added over bare (ms) | | %s | %s | |\n",
                num(added(ours.pingP50, bare.pingP50), 3).c_str(),
                num(added(wg.pingP50, bare.pingP50), 3).c_str());
    std::printf("| ping p99 added over bare (ms) | | %s | %s | |\n",
                num(added(ours.pingP99, bare.pingP99), 3).c_str(),
                num(added(wg.pingP99, bare.pingP99), 3).c_str());
    auto busyRow = [&](const char* what, Busy Figures::*field) {
        std::printf("| %s | %s | %s | %s | |\n", what, busyText(bare.*field).c_str(),
                    busyText(ours.*field).c_str(), busyText(wg.*field).c_str());
    };
    busyRow("ping during TCP 1 stream", &Figures::ping1);
    busyRow("ping during TCP 4 streams", &Figures::ping4);
    busyRow("game flow during TCP 1 stream", &Figures::game1);
    busyRow("game flow during TCP 4 streams", &Figures::game4);
    std::printf("| client CPU during TCP (%% of a core) | | %s | %s | |\n", num(ours.clientCpu).c_str(),
                num(wg.clientCpu).c_str());
    std::printf("| gateway CPU during TCP (%% of a core) | | %s | %s | |\n", num(ours.gatewayCpu).c_str(),
                num(wg.gatewayCpu).c_str());
    std::printf("| busiest client thread of this process during TCP (%% of a core) | | %s | | |\n",
                num(ours.busiestThreadCpu).c_str());
    std::printf("| busiest gateway thread during TCP (%% of a core) | | %s | | |\n",
                num(ours.busiestGatewayCpu).c_str());

    const double p50 = added(ours.pingP50, bare.pingP50), p99 = added(ours.pingP99, bare.pingP99);
    const double wp50 = added(wg.pingP50, bare.pingP50), wp99 = added(wg.pingP99, bare.pingP99);
    auto verdict = [](bool known, bool met) { return !known ? "-" : met ? "met" : "not met"; };
    const bool tcpKnown = wg.tcp1 > 0 && wg.tcp4 > 0 && ours.tcp1 >= 0 && ours.tcp4 >= 0;
    const double low = tcpKnown ? std::min(ours.tcp1 / wg.tcp1, ours.tcp4 / wg.tcp4) : -1;
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    std::printf(
        "targets: TCP 1 and 4 streams >= 0.8x (quiet machine): %s; >= 1.0x (loaded machine): %s "
        "(lower ratio %s); ping added below wireguard-go's, p50: %s, p99: %s; UDP loss at most "
        "wireguard-go's: %s\n",
        verdict(tcpKnown, low >= 0.8), verdict(tcpKnown, low >= 1.0), num(low, 2).c_str(),
        verdict(p50 >= 0 && wp50 >= 0, p50 < wp50), verdict(p99 >= 0 && wp99 >= 0, p99 < wp99),
        verdict(ours.udpLoss >= 0 && wg.udpLoss >= 0, ours.udpLoss <= wg.udpLoss));
    t.reset();
    return ours.error.empty() && wg.error.empty() && bare.error.empty() ? 0 : 1;
}
