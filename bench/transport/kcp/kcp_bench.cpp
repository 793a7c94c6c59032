// KCP against plain retransmission over a seeded lossy line in virtual time.
// "fast" is the data connection's setting (nodelay, fast resend after three
// passing acks, timeouts capped at 100 ms); "plain" is the same code with
// none of them: a segment is sent again only when its timeout expires.
// One iteration is one whole run: 300 messages of 1,000 bytes, one every
// 20 ms, 20 ms one way, both directions losing the given share.
// Counters: p50 and p99 message latency (virtual ms, from send to delivery)
// and wire bytes (both directions, headers and acks included) per payload
// byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/kcppair/kcp_pair.h"

namespace {

using qor::testing::KcpPair;

void run(benchmark::State& state, bool fast) {
    const int lossPercent = static_cast<int>(state.range(0));
    constexpr std::size_t kMessages = 300;
    constexpr std::size_t kSize = 1000;
    double p50 = 0, p99 = 0, perByte = 0;
    bool complete = true;
    for (auto _ : state) {
        KcpPair pair(KcpPair::Config{lossPercent / 100.0, 42, 20, 10, fast, 9});
        std::mt19937 g(7);
        std::vector<uint64_t> sentAt;
        std::size_t next = 0;
        uint64_t lastSend = 0;
        const bool done = pair.runUntil(
            [&] {
                if (next < kMessages && (next == 0 || pair.nowMs() >= lastSend + 20)) {
                    std::string m(kSize, '\0');
                    for (auto& c : m)
                        c = static_cast<char>(g());
                    pair.sendAtoB(m);
                    sentAt.push_back(pair.nowMs());
                    lastSend = pair.nowMs();
                    ++next;
                }
                return pair.deliveredToB().size() >= kMessages;
            },
            3600000);
        complete = complete && done;
        std::vector<uint64_t> lat;
        const auto& got = pair.deliveredToB();
        for (std::size_t i = 0; i < got.size(); ++i)
            lat.push_back(got[i].atMs - sentAt[i]);
        std::sort(lat.begin(), lat.end());
        if (!lat.empty()) {
            p50 = static_cast<double>(lat[lat.size() / 2]);
            p99 = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]);
        }
        // Both directions: data and its resends one way, acks the other.
        perByte = static_cast<double>(pair.wireBytesA() + pair.wireBytesB()) / double(kMessages * kSize);
    }
    if (!complete) state.SkipWithError("not every message arrived in the time allowed");
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["wire_per_payload_byte"] = perByte;
}

void BM_KcpFast(benchmark::State& state) {
    run(state, true);
}
void BM_KcpPlain(benchmark::State& state) {
    run(state, false);
}

BENCHMARK(BM_KcpFast)
    ->Arg(0)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KcpPlain)
    ->Arg(0)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
