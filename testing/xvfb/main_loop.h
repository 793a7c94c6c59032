#pragma once
// Runs the default GLib main context until done() holds, for at most maxMs:
// false when the time ran out. For tests that drive real windows.

#include <glib.h>

#include <chrono>

namespace qor::testing {

template <class Pred>
bool iterateUntil(Pred done, int maxMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

}  // namespace qor::testing
