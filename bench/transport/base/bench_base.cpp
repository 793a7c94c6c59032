// Throughput of the primitives on the tunnel's packet path: body compression
// of channel datagrams, the pack codec of headers and maps, and the queue.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <thread>

#include "transport/base/blocking_queue.h"
#include "transport/base/compress.h"
#include "transport/base/pack.h"

namespace {

// An IPv4/TCP-like packet: a header-ish prefix, then text-like payload.
std::string packet(size_t n, unsigned seed) {
    // The generator is seeded by the caller, so a given size and seed yield the same bytes on
    // every run and results stay comparable.
    std::mt19937 rng(seed);
    std::string s;
    const char* words[] = {"GET ", "/index ", "HTTP/1.1 ", "Host: ", "accept ", "\r\n"};
    // Whole words are appended, so the text can overshoot n by a few bytes; the resize below trims
    // it to exactly n.
    while (s.size() < n)
        s += words[rng() % 6];
    // Random bytes compress poorly, unlike the repeated words after them. At n = 200 they are a
    // fifth of the packet, at 1350 about 3%.
    for (size_t i = 0; i < 40 && i < s.size(); ++i)
        s[i] = static_cast<char>(rng());
    s.resize(n);
    return s;
}

void BM_CompressBody(benchmark::State& state) {
    std::string p = packet(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(qor::compressBody(p));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CompressBody)->Arg(200)->Arg(1350)->Arg(64 * 1024);

void BM_DecompressBody(benchmark::State& state) {
    std::string c = qor::compressBody(packet(static_cast<size_t>(state.range(0)), 2));
    for (auto _ : state)
        benchmark::DoNotOptimize(qor::decompressBody(c));
    // Counts the bytes before compression, as BM_CompressBody does, so the two rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecompressBody)->Arg(200)->Arg(1350)->Arg(64 * 1024);

void BM_DecompressCorrupt(benchmark::State& state) {
    std::string c = qor::compressBody(packet(1350, 3));
    // Keeps only the first half of the compressed bytes, so each round times input that ends too
    // early.
    c.resize(c.size() / 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(qor::decompressBody(c));
}
BENCHMARK(BM_DecompressCorrupt);

void BM_PackHeader(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        qor::PackWriter w(out);
        w.writeU8(1);
        w.writeU16(0x1234);
        w.writeU32(42);
        w.writeU64(7);
        w.writeU32(99);
        qor::PackReader r(out);
        benchmark::DoNotOptimize(r.readU8() + r.readU16() + r.readU32() + r.readU64() + r.readU32());
    }
}
BENCHMARK(BM_PackHeader);

void BM_PackMap(benchmark::State& state) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < state.range(0); ++i)
        m["host-" + std::to_string(i)] = "10.0.0." + std::to_string(i % 250);
    for (auto _ : state) {
        std::string out;
        qor::PackWriter(out).writeMap(m);
        // A fresh map each round, so the timing includes inserting every entry.
        std::map<std::string, std::string> back;
        qor::PackReader(out).readMap(back);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_PackMap)->Arg(100)->Arg(10000);

void BM_QueueHandOver(benchmark::State& state) {
    for (auto _ : state) {
        // Queue and thread are created inside the timed loop, so their setup cost is spread over
        // the 10,000 items.
        qor::BlockingQueue<std::string> q;
        constexpr int kItems = 10000;
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i)
                q.push(std::string(64, 'x'));
        });
        std::string s;
        for (int i = 0; i < kItems; ++i)
            q.pop(s);
        // The producer uses q by reference, so it must end before q is destroyed; destroying a
        // joinable thread would also terminate the program.
        producer.join();
    }
    // The literal must match kItems, which is out of scope here.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_QueueHandOver);

}  // namespace
