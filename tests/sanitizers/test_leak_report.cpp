// The leak checker of the ASan build sees leaks of our own code made inside
// GLib's dispatch (every window handler runs there): the project's one
// suppression list names the libraries' cache set-up functions, and must not
// hide a block our code allocated and lost in a GLib callback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/support/support.h"

namespace {

namespace support = qor::testing::support;

struct LeakCase {
    const char* how;       // the probe's argument
    const char* function;  // the callback that leaks, as the report names it
};

class LeakReport : public ::testing::TestWithParam<LeakCase> {};

TEST_P(LeakReport, OurLeakInAGlibCallbackIsReported) {
    const LeakCase& c = GetParam();
    // The report at exit decides the exit status (not an abort), whatever
    // the stage's own options say.
    ::setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0", 1);
    ::unsetenv("LSAN_OPTIONS");
    const support::ProgramRun r = support::runProgram({QOR_LEAK_PROBE, c.how}, {}, std::chrono::seconds(60));
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Direct leak of 4093 byte(s) in 1 object(s)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.function), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, LeakReport,
                         ::testing::Values(LeakCase{"idle", "leakInIdleCallback"},
                                           LeakCase{"signal", "leakInSignalHandler"}),
                         [](const ::testing::TestParamInfo<LeakCase>& info) {
                             return std::string(info.param.how);
                         });

}  // namespace
