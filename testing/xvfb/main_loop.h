#pragma once
// Runs the default GLib main context until done() holds, for at most maxMs
// scaled by the run's time factor (testing/support/timing.h): false when the
// time ran out. For tests that drive real windows.

#include <glib.h>

#include <chrono>

#include "testing/support/timing.h"

namespace qor::testing {

template <class Pred>
bool iterateUntil(Pred done, int maxMs = 5000) {
    const auto deadline =
        std::chrono::steady_clock::now() + support::scaled(std::chrono::milliseconds(maxMs));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// Runs it for ms as they are, to let what is queued go through (a pause, not
// a bound: it is not scaled).
inline void iterateFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
}

}  // namespace qor::testing
