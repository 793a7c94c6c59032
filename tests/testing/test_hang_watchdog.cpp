// The hang watchdog of the test executables, on a test that hangs (a probe
// run as ctest runs a test, with its time-out): before the time-out it
// prints the stack of every thread, naming the functions they wait in, ends
// the test with SIGABRT and removes the temporary folder the test made.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

TEST(HangWatchdog, AHangingTestPrintsEveryThreadsStackAndLeavesNoFolder) {
    support::TempDir tmp("qor-hang");
    ASSERT_FALSE(tmp.path().empty());
    // The probe's time-out, as a ctest TIMEOUT is scaled: the probe is
    // waiting long before the watchdog acts.
    constexpr auto kTimeout = 5s;
    const auto timeout = std::chrono::ceil<std::chrono::seconds>(support::scaled(kTimeout));

    process::ProcessSetup s;
    s.argv = {QOR_HANG_PROBE};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QOR_TEST_TIMEOUT=", 17) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0)
            env.push_back(*e);
    env.push_back("QOR_TEST_TIMEOUT=" + std::to_string(timeout.count()));
    env.push_back("TMPDIR=" + tmp.path());
    s.env = env;
    s.output = tmp.path() + "/output.txt";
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

}  // namespace
