#pragma once
// A test that hangs says where before ctest ends it.
//
// The tests' main arms a watchdog with the time-out of its test
// (QOR_TEST_TIMEOUT, whole seconds, set by the test registration and scaled;
// ctest's own TIMEOUT is later by hangReportMargin). When that time is up,
// if the test still runs, the watchdog prints the stack of every thread of
// the test to standard error (functions with file and line where the
// executable has debug information), ends the test with SIGABRT and every
// process it started (and theirs) with SIGKILL, and removes the temporary
// folders the test's kits made and had not removed yet (TempDir, and
// folders handed to removeOnHang).
//
// The watchdog is a process of its own, started before the test has any
// thread (a root test enters its namespaces single-threaded) and not a child
// of the test (a test that waits for its children never sees it). It ends
// as soon as the test ends. Each thread of the test writes its own stack
// when asked, from a signal handler; a thread that blocks the signal, or
// runs without ever stopping under the thread checker, is listed with where
// the kernel has it waiting.

#include <chrono>
#include <string>

namespace qor::testing::support {

// Arms the watchdog when QOR_TEST_TIMEOUT is set; call first thing in main.
void armHangWatchdog();

// How long after the test's time-out ctest's own one comes, for the
// watchdog's report and end: a tenth of it, at least 3 s and at most 2
// minutes.
std::chrono::milliseconds hangReportMargin(std::chrono::seconds timeout);

// The watchdog removes `path` (a folder below the temporary folder) when it
// ends a hanging test; forgetOnHang once the owner removed it itself.
void removeOnHang(const std::string& path);
void forgetOnHang(const std::string& path);

}  // namespace qor::testing::support
