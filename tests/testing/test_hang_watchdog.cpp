// The hang watchdog of the test executables, on probe tests run as ctest
// runs a test, with its time-out: once it is up, for a test that hangs, it
// prints the stack of every thread, naming the functions they wait in, ends
// the test with SIGABRT and the processes it started, and removes the
// temporary folder the test made; a test that passes within its time-out
// is left alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/process/process.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

extern char** environ;

namespace {

namespace support = qor::testing::support;
namespace process = qor::testing::process;
using namespace std::chrono_literals;

// The probe's time-out, as a ctest TIMEOUT is scaled: the probe is waiting
// long before the watchdog acts.
constexpr auto kTimeout = 5s;

// The setup of a run of one probe test, its output in a file of tmp's.
process::ProcessSetup probeSetup(const std::string& test, const std::string& tmp) {
    const auto timeout = std::chrono::ceil<std::chrono::seconds>(support::scaled(kTimeout));
    process::ProcessSetup s;
    s.argv = {QOR_HANG_PROBE, "--gtest_filter=HangProbe." + test};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QOR_TEST_TIMEOUT=", 17) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0)
            env.push_back(*e);
    env.push_back("QOR_TEST_TIMEOUT=" + std::to_string(timeout.count()));
    env.push_back("TMPDIR=" + tmp);
    s.env = env;
    s.output = tmp + "/output.txt";
    return s;
}

TEST(HangWatchdog, AHangingTestPrintsEveryThreadsStackAndLeavesNoFolder) {
    support::TempDir tmp("qor-hang");
    ASSERT_FALSE(tmp.path().empty());
    const process::ProcessSetup s = probeSetup("WaitsForever", tmp.path());
    process::Process probe(s);
    ASSERT_TRUE(probe.started()) << probe.failure();

    // Ended by the watchdog before its time-out; the bound only catches a
    // watchdog that never acts.
    const auto status = probe.waitExit(kTimeout + 30s);
    ASSERT_TRUE(status.has_value()) << support::readFile(s.output);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;

    // The watchdog removes the folder once the test has ended.
    const auto said = [&](const std::string& part) {
        return support::readFile(s.output).find(part) != std::string::npos;
    };
    EXPECT_TRUE(support::eventually([&] { return said("[hang watchdog] removed "); }));
    const std::string out = support::readFile(s.output);
    const size_t at = out.find("folder ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string folder = out.substr(at + 7, out.find('\n', at) - at - 7);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    EXPECT_NE(out.find("[hang watchdog] removed " + folder + "\n"), std::string::npos) << out;

    // Each thread with where it waits: the test's own body on the main
    // thread, the waiting function on the other, with file and line.
    EXPECT_NE(out.find("still runs"), std::string::npos) << out;
    for (const char* frame :
         {"HangProbe_WaitsForever_Test::TestBody() at ", "hangProbeWaitsForAWakeUpThatNeverComes() at "})
        EXPECT_NE(out.find(frame), std::string::npos) << frame << "\n" << out;
    EXPECT_NE(out.find("hang_probe.cpp:"), std::string::npos) << out;
    EXPECT_EQ(out.find("no stack"), std::string::npos) << out;
}

// A child the hanging test started ("sleep 600") ends with it: left running
// it would hold the test's output open, and ctest would wait for it.
TEST(HangWatchdog, WhatAHangingTestStartedEndsWithIt) {
    support::TempDir tmp("qor-hang");
    ASSERT_FALSE(tmp.path().empty());
    const process::ProcessSetup s = probeSetup("WaitsForeverWithAChildThatRunsOn", tmp.path());
    process::Process probe(s);
    ASSERT_TRUE(probe.started()) << probe.failure();
    const auto said = support::lineStartingWith(s.output, "child ");
    ASSERT_TRUE(said.has_value()) << support::readFile(s.output);
    const pid_t child = static_cast<pid_t>(std::stol(*said));
    const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(childFd, 0) << std::strerror(errno);

    const auto status = probe.waitExit(kTimeout + 30s);
    ASSERT_TRUE(status.has_value()) << support::readFile(s.output);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
    pollfd p{childFd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(support::scaled(10s).count())) == 1;
    EXPECT_TRUE(ended) << "the probe's child " << child << " still runs\n" << support::readFile(s.output);
    if (!ended)
        ::syscall(SYS_pidfd_send_signal, childFd, SIGKILL, nullptr, 0);  // not left behind on a failure
    ::close(childFd);
}

// A test that passes late, after what the watchdog needs to report but
// within its time-out, passes.
TEST(HangWatchdog, ATestThatPassesWithinItsTimeOutIsLeftAlone) {
    support::TempDir tmp("qor-hang");
    ASSERT_FALSE(tmp.path().empty());
    const process::ProcessSetup s = probeSetup("PassesLateInItsTime", tmp.path());
    process::Process probe(s);
    ASSERT_TRUE(probe.started()) << probe.failure();
    const auto status = probe.waitExit(kTimeout + 30s);
    ASSERT_TRUE(status.has_value()) << support::readFile(s.output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n"
                                                                 << support::readFile(s.output);
}

}  // namespace
