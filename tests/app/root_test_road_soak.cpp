// The soak: a bounded run of mixed traffic through the tunnel (ping, UDP
// echo, lookups through the system resolver, HTTP downloads checked by hash)
// with a disconnect and a new connect every few seconds. The process's
// memory, threads and descriptors stay flat across the reconnects, and no
// session is lost: every probe is answered, every connect logs in, nothing
// is reported as failed. QOR_SOAK_SECONDS sets the length (default 60).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/road_fixture.h"

namespace {

using namespace qor_road;
using Clock = std::chrono::steady_clock;

int entries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

struct Resources {
    long rssKb = 0;
    int threads = 0;
    int fds = 0;
};

Resources snapshot() {
    Resources r;
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    r.rssKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    r.threads = entries("/proc/self/task");
    r.fds = entries("/proc/self/fd");
    return r;
}

// The fewest threads and descriptors over a few looks (a thread that is
// just ending is not a thread kept), and the resident memory.
Resources resources() {
    Resources r = snapshot();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(50ms);
        const Resources n = snapshot();
        r.threads = std::min(r.threads, n.threads);
        r.fds = std::min(r.fds, n.fds);
    }
    return r;
}

int soakSeconds() {
    const char* v = std::getenv("QOR_SOAK_SECONDS");
    const int n = v ? std::atoi(v) : 60;
    return n > 0 && n <= 24 * 3600 ? n : 60;
}

size_t stateMessages(const qor::appfakes::FakeWindowPort& port, uintptr_t wParam) {
    size_t n = 0;
    for (const auto& m : port.messages())
        n += m.message == qor::app::kWmConnectionState && m.wParam == wParam;
    return n;
}

using RoadSoak = Road;

TEST_F(RoadSoak, MixedTrafficWithReconnectsKeepsResourcesFlatAndLosesNoSession) {
    topo::TopologyConfig cfg;
    cfg.webBytes = 256 * 1024;
    build(nullptr, cfg);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());

    const auto length = std::chrono::seconds(soakSeconds());
    const auto end = Clock::now() + length;
    // About eight reconnects in a run, at most one every three seconds.
    const auto reconnectEvery = std::max<std::chrono::milliseconds>(3s, length / 8);
    const std::string pageHash = topo::probe::sha256Hex(topo_->webContent());
    size_t logins = 1, rounds = 0, reconnects = 0;
    std::vector<Resources> samples;  // after each reconnect, once it carries traffic
    auto nextReconnect = Clock::now() + reconnectEvery;

    // Bounded by time and, in case the probes return at once, by count.
    while (Clock::now() < end && rounds < 100000) {
        ++rounds;
        const std::string tag = "soak-" + std::to_string(rounds);
        ASSERT_TRUE(topo::probe::ping(topo::kEchoHost, 2000)) << "round " << rounds;
        ASSERT_EQ(topo::probe::udpEcho(topo::kEchoHost, topo::kEchoPort, tag, 2000), tag)
            << "round " << rounds;
        ASSERT_EQ(topo::probe::resolve(topo::kEchoName), std::vector<std::string>{topo::kEchoHost})
            << "round " << rounds;
        const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath, 10000);
        ASSERT_TRUE(page.has_value()) << "round " << rounds;
        ASSERT_EQ(topo::probe::sha256Hex(*page), pageHash) << "round " << rounds;

        if (Clock::now() >= nextReconnect) {
            ctx_->stopVpn();
            ctx_->startVpn();
            ASSERT_TRUE(ctx_->tunnelUp());
            ++logins;
            ASSERT_TRUE(support::eventually([&] { return stateMessages(*port_, 1) >= logins; }, 15s))
                << "reconnect " << reconnects + 1 << " did not log in";
            ++reconnects;
            nextReconnect = Clock::now() + reconnectEvery;
            ASSERT_TRUE(topo::probe::ping(topo::kEchoHost, 2000));
            samples.push_back(resources());
        }
    }
    EXPECT_EQ(stateMessages(*port_, 2), 0u) << "a connect was reported as failed";
    // On the server: one login per connect, and every session but the last
    // ended by the client's own close, none by a time-out.
    size_t loggedIn = 0, closedByClient = 0;
    for (const auto& s : topo_->gateway().core().sessions()) {
        loggedIn += s.loggedIn;
        closedByClient += s.loggedIn && s.closedByClient;
        EXPECT_FALSE(s.closedByServer);
    }
    EXPECT_EQ(loggedIn, logins);
    EXPECT_EQ(closedByClient, logins - 1);
    ASSERT_GE(samples.size(), 3u) << "too short a run to compare (" << rounds << " rounds)";

    // The first reconnect warms up what lives for the process (pools, caches);
    // from then on every reconnect ends where the one before did.
    // What the last reconnect still holds on its way out (the old session's
    // socket, a thread ending) may take its time on a busy machine: waited
    // for, bounded; what is kept never goes.
    const Resources& base = samples[1];
    Resources last = samples.back();
    support::eventually([&] {
        const Resources now = snapshot();
        last.threads = std::min(last.threads, now.threads);
        last.fds = std::min(last.fds, now.fds);
        return last.threads <= base.threads && last.fds <= base.fds;
    });
    EXPECT_LE(last.threads, base.threads) << "threads grew over " << samples.size() << " reconnects";
    EXPECT_LE(last.fds, base.fds) << "descriptors grew over " << samples.size() << " reconnects";
    EXPECT_LE(last.rssKb - base.rssKb, 16 * 1024) << "resident memory grew by " << last.rssKb - base.rssKb
                                                  << " KB over " << samples.size() << " reconnects";
    std::printf("soak: %zu rounds, %zu reconnects; threads %d -> %d, fds %d -> %d, rss %ld -> %ld KB\n",
                rounds, reconnects, base.threads, last.threads, base.fds, last.fds, base.rssKb, last.rssKb);
}

}  // namespace
