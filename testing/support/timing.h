#pragma once
// The one place that says how long a test may wait for something.
//
// Every wait bound in the tests catches a hang; it is never a speed check. A
// bound is written as what a quiet machine running the plain build would
// need with a wide margin, and scaled here by how much slower this run may
// be: the build's own factor (the sanitizer builds run several times slower,
// set by cmake/Qor.cmake) times QOR_TIME_FACTOR from the environment (a whole
// number from 1 to 1000 written plainly; unset counts as 1, anything else is
// refused with a line on standard error and counts as 1, as scripts/test.sh
// refuses it), which a user raises on a slow or busy machine. The same
// product scales the ctest TIMEOUT of every test, read when ctest runs.
//
// Who scales: a bound is scaled exactly once, by whoever waits on it.
// - The waiting helpers of the test kits (`eventually`, `runProgram`,
//   `CallLog` and the recorders built on it such as `ChannelRecorder`, the
//   process kit, the UI driver's `pumpUntil`, the GLib loop's
//   `iterateUntil`, the program-driving kit, the netns, topology and bus
//   helpers) take a bound as written and scale it themselves, their defaults
//   too. Never hand them a `scaled` bound.
// - A test scales with `scaled` only a bound it waits on itself: its own
//   loop, a standard or system wait (a future, poll, a condition variable),
//   or a limit it hands to the code under test.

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
