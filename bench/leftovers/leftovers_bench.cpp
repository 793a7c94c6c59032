// The start-up sweep of one record whose middle is a single line of N MiB
// without a line end (a file with a hole: the bytes cost no disk), between
// two short lines (cgroups outside the hierarchy, which the sweep only
// names in its log); and of one record of N distinct cgroup lines. What it measures is the reading of the
// record and the replay of its lines: the start waits for it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/leftovers/leftovers.h"
#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "testing/support/support.h"

namespace {

namespace lo = qor::platform::leftovers;

// A pid no process has: a child that has been reaped.
pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

void writeRecord(const std::string& path, off_t hole) {
    const std::string head = "cgroup /qor-bench/qorclient-1\n";
    const std::string tail = "\ncgroup /qor-bench/qorclient-2\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
        ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size()) + hole) !=
            static_cast<ssize_t>(tail.size()))
        std::abort();
    ::close(fd);
}

void BM_SweepRecordWithOneLongLine(benchmark::State& state) {
    qor::testing::support::TempDir dir("qor-leftovers-bench");
    qor::platform::netcmdlock::setLockDirectory(dir.path());
    qor::platform::setLogSink([](qor::platform::LogLevel, std::string_view) {});
    const std::string path = dir.path() + "/leftovers-" + std::to_string(deadPid());
    const off_t hole = static_cast<off_t>(state.range(0)) << 20;
    for (auto _ : state) {
        state.PauseTiming();
        writeRecord(path, hole);
        state.ResumeTiming();
        const lo::Swept s = lo::sweep();
        benchmark::DoNotOptimize(s.records);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (static_cast<int64_t>(hole) + 80));
    qor::platform::setLogSink({});
}
BENCHMARK(BM_SweepRecordWithOneLongLine)->Arg(8)->Arg(32)->Arg(512)->Unit(benchmark::kMillisecond);

// N lines "cgroup /qor-bench/qorclient-<i>": outside the hierarchy, so the
// sweep only names each in its log (the sink drops the lines) and touches
// no folder of the machine's.
void BM_SweepRecordOfManyCgroups(benchmark::State& state) {
    qor::testing::support::TempDir dir("qor-leftovers-bench");
    qor::platform::netcmdlock::setLockDirectory(dir.path());
    qor::platform::setLogSink([](qor::platform::LogLevel, std::string_view) {});
    const std::string path = dir.path() + "/leftovers-" + std::to_string(deadPid());
    std::string record;
    for (int64_t i = 0; i < state.range(0); ++i)
        record += "cgroup /qor-bench/qorclient-" + std::to_string(i) + "\n";
    // Time enough for the whole record: the replay is what is measured.
    lo::SweepLimits limits;
    limits.budget = std::chrono::hours(1);
    for (auto _ : state) {
        state.PauseTiming();
        qor::testing::support::writeFile(path, record);
        state.ResumeTiming();
        const lo::Swept s = lo::sweep(limits);
        benchmark::DoNotOptimize(s.cgroups);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    qor::platform::setLogSink({});
}
BENCHMARK(BM_SweepRecordOfManyCgroups)->Arg(20000)->Arg(80000)->Arg(160000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
