// The adaptive FEC stage over a seeded lossy link in virtual time: one side
// sends 1,350-byte packets at one per millisecond for 60 s through a fault
// line that drops a share of the datagrams; the other side's loss feedback
// comes back through a second fault line with the same loss. Reported per
// loss rate, all measured in the same run:
//   raw_loss_pct       datagrams the link dropped (what plain sending loses)
//   residual_loss_pct  packets that never reached the receiver despite FEC
//   extra_traffic_pct  FEC bytes on the wire beyond the payload bytes
//   corrupt            delivered packets that differ from what was sent (0)
//   k, m               the group shape the feedback settled on
// and the CPU time of the whole simulation per packet.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "testing/faults/faults.h"
#include "transport/fec/fec_connection.h"

namespace {

using namespace std::chrono_literals;
namespace ts = qor::testsrv;

constexpr int kPackets = 60000;
constexpr size_t kPacketSize = 1350;

struct Result {
    uint64_t sent = 0, delivered = 0, corrupt = 0;
    uint64_t payloadBytes = 0, wireBytes = 0;
    uint64_t linkIn = 0, linkDropped = 0;
    int finalK = 0, finalM = 0;
};

Result simulate(double loss, uint64_t seed) {
    qor::testing::ManualClock clock;
    qor::wqx::FecAdaptiveConnection tx(&clock), rx(&clock);
    ts::FaultSpec spec;
    spec.dropRate = loss;
    ts::FaultLine forward(spec, seed * 2 + 1), backward(spec, seed * 2 + 2);
    std::mt19937 g{static_cast<uint32_t>(seed)};
    std::string base(kPacketSize, '\0');
    for (auto& c : base)
        c = char(g());
    std::vector<char> seen(kPackets, 0);
    Result r;
    std::vector<std::string> out, delivered, back, ignored, ignoredBack;
    for (int i = 0; i < kPackets; ++i) {
        std::string p = base;
        std::memcpy(p.data(), &i, sizeof i);
        r.payloadBytes += p.size();
        out.clear();
        tx.send(p, out);
        for (auto& d : out) {
            r.wireBytes += d.size();
            for (auto& rel : forward.push(std::move(d), clock.steadyNow())) {
                delivered.clear();
                back.clear();
                rx.input(rel.bytes, delivered, back);
                for (auto& got : delivered) {
                    int id = -1;
                    if (got.size() == kPacketSize) std::memcpy(&id, got.data(), sizeof id);
                    std::string expect = base;
                    if (id >= 0 && id < kPackets) std::memcpy(expect.data(), &id, sizeof id);
                    if (id < 0 || id >= kPackets || got != expect) {
                        ++r.corrupt;
                        continue;
                    }
                    if (!seen[size_t(id)]) {
                        seen[size_t(id)] = 1;
                        ++r.delivered;
                    }
                }
                for (auto& b : back)
                    for (auto& fb : backward.push(std::move(b), clock.steadyNow()))
                        tx.input(fb.bytes, ignored, ignoredBack);
            }
        }
        clock.advance(1ms);
    }
    r.sent = kPackets;
    r.finalK = tx.nextDataShards();
    r.finalM = tx.nextParityShards();
    r.linkIn = forward.stats().in;
    r.linkDropped = forward.stats().dropped;
    return r;
}

void BM_FecLossyLink(benchmark::State& state) {
    const double loss = double(state.range(0)) / 100.0;
    Result r;
    // The same seed every iteration: the loss figures are those of one fixed run.
    for (auto _ : state)
        r = simulate(loss, 1);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPackets);
    state.counters["raw_loss_pct"] = 100.0 * double(r.linkDropped) / double(r.linkIn);
    state.counters["residual_loss_pct"] = 100.0 * double(r.sent - r.delivered) / double(r.sent);
    state.counters["extra_traffic_pct"] = 100.0 * (double(r.wireBytes) / double(r.payloadBytes) - 1.0);
    state.counters["corrupt"] = double(r.corrupt);
    state.counters["k"] = r.finalK;
    state.counters["m"] = r.finalM;
}
BENCHMARK(BM_FecLossyLink)->Arg(0)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
