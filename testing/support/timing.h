#pragma once
// The one place that says how long a test may wait for something.
//
// Every wait bound in the tests catches a hang; it is never a speed check. A
// bound is written as what a quiet machine running the plain build would
// need with a wide margin, and scaled here by how much slower this run may
// be: the build's own factor (the sanitizer builds run several times slower,
// set by cmake/Qor.cmake) times QOR_TIME_FACTOR from the environment (a whole
// number, 1 when unset), which a user raises on a slow or busy machine. The
// same product scales the ctest TIMEOUT of every test, read when ctest runs.
//
// The waiting helpers of the test kits (`eventually`, `runProgram`, the UI
// driver's `pumpUntil`, the GLib loop's `iterateUntil`, the program-driving
// kit, the netns and bus helpers) scale the bounds they are given; a test's
// own loop scales its bound with `scaled`.

#include <chrono>

namespace qor::testing::support {

// The build's factor times QOR_TIME_FACTOR; at least 1.
int timeFactor();

// `bound` scaled by timeFactor().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * timeFactor();
}

}  // namespace qor::testing::support
