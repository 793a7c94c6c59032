// Per-packet costs of the tunnel engine's base: MSS clamping runs on every
// packet read and written, and at verbosity 15 every TAP read and write
// writes a log line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/proto.h"

namespace {

std::vector<uint8_t> synPacket(bool syn) {
    std::vector<uint8_t> p(44, 0);
    p[0] = 0x45;
    p[3] = 44;
    p[9] = 6;
    p[20 + 12] = 0x60;  // 24-byte TCP header
    p[20 + 13] = syn ? 0x02 : 0x10;
    p[40] = 2;
    p[41] = 4;
    p[42] = 0x05;
    p[43] = 0xB4;  // MSS 1460
    return p;
}

void BM_MssClampSyn(benchmark::State& state) {
    const auto orig = synPacket(true);
    auto pkt = orig;
    for (auto _ : state) {
        pkt = orig;
        tunproxy::buffer b;
        tunproxy::buffer_set_read(&b, pkt.data(), pkt.size());
        tunproxy::mss_clamp_ipv4(&b, 1310);
        benchmark::DoNotOptimize(pkt.data());
    }
}
BENCHMARK(BM_MssClampSyn);

void BM_MssClampData(benchmark::State& state) {
    auto pkt = synPacket(false);
    for (auto _ : state) {
        tunproxy::buffer b;
        tunproxy::buffer_set_read(&b, pkt.data(), pkt.size());
        tunproxy::mss_clamp_ipv4(&b, 1310);
        benchmark::DoNotOptimize(pkt.data());
    }
}
BENCHMARK(BM_MssClampData);

// The engine's log at verbosity 15 into app.log of a temporary folder of
// its own, for one benchmark; reset and removed after it.
class BenchLog {
public:
    explicit BenchLog(benchmark::State& state)
        : dir_((std::filesystem::temp_directory_path() / "tunbase-bench-XXXXXX").string()) {
        if (!::mkdtemp(dir_.data())) {
            state.SkipWithError("mkdtemp failed");
            dir_.clear();
            return;
        }
        tunproxy::log_file_path_set((dir_ + "/app.log").c_str());
        tunproxy::log_file_limit_set(4L * 1024 * 1024);
        tunproxy::debug_level_set(15);
    }
    ~BenchLog() {
        if (dir_.empty()) return;
        tunproxy::log_state_reset();
        std::filesystem::remove_all(dir_);
    }
    BenchLog(const BenchLog&) = delete;
    BenchLog& operator=(const BenchLog&) = delete;
    bool ready() const { return !dir_.empty(); }

private:
    std::string dir_;
};

// The lines one TUN read writes at verbosity 15: the reader's enter and exit
// traces of the read and of its completion, and their I/O traces.
void logReaderPacket() {
    static const char kRead[] = "int __cdecl tun_read_queue(struct tuntap_t *,int)";
    static const char kFinalize[] = "int __cdecl tun_finalize(void *,struct overlapped_io *,struct buffer *)";
    tunproxy::log_message(1, "enter %s", kRead);
    tunproxy::log_message(0x46000089, "WIN32 I/O: TAP Read immediate return [%d,%d]", 1350, 1350);
    tunproxy::log_message(1, "exit %s", kRead);
    tunproxy::log_message(1, "enter %s", kFinalize);
    tunproxy::log_message(0x46000089, "WIN32 I/O: TAP Completion non-queued success [%d]", 1350);
    tunproxy::log_message(1, "exit %s", kFinalize);
}

void BM_LogLineVerbosity15(benchmark::State& state) {
    BenchLog log(state);
    if (!log.ready()) return;
    // What the logging thread pays: the writer thread's writes are left out
    // of the time, and the buffer is emptied every 4,096 lines (far faster
    // than the file takes them, the lines would otherwise find it full and
    // be dropped, a cheaper road than a line's).
    int64_t n = 0;
    for (auto _ : state) {
        tunproxy::log_message(0x46000089, "TAP-WIN32 WRITE [%d]", 1350);
        if (++n % 4096 == 0) {
            state.PauseTiming();
            tunproxy::log_flush();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_LogLineVerbosity15);

// The lines one TUN read writes, per iteration: what one packet costs the
// reader thread. The writer's work is left out as above.
void BM_LogLineReaderPacket(benchmark::State& state) {
    BenchLog log(state);
    if (!log.ready()) return;
    int64_t n = 0;
    for (auto _ : state) {
        logReaderPacket();
        if (++n % 512 == 0) {
            state.PauseTiming();
            tunproxy::log_flush();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_LogLineReaderPacket);

// The same lines, everything counted: the CPU time of the whole process
// (the thread that logs, the log's writer thread and the file's writes) per
// packet's six lines, against the thread's own share in the row above.
void BM_LogLineReaderPacketAllThreads(benchmark::State& state) {
    BenchLog log(state);
    if (!log.ready()) return;
    int64_t n = 0;
    for (auto _ : state) {
        logReaderPacket();
        if (++n % 512 == 0) tunproxy::log_flush();
    }
    tunproxy::log_flush();
}
BENCHMARK(BM_LogLineReaderPacketAllThreads)->MeasureProcessCPUTime();

void BM_ArenaTexts(benchmark::State& state) {
    for (auto _ : state) {
        tunproxy::gc_scope gc;
        for (int i = 0; i < 8; ++i)
            benchmark::DoNotOptimize(tunproxy::gc_strdup("10.128.225.118", gc.get()));
    }
}
BENCHMARK(BM_ArenaTexts);

}  // namespace

BENCHMARK_MAIN();
