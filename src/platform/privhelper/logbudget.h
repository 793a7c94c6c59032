#pragma once
// What the root helper's log may take in a window of time, per key (an
// account's uid, or one key for the whole log): a client that reconnects
// without end, or many at once, fills no disk of root's. What is left out
// is counted and said when logging resumes, and at the end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qor::platform::privhelper {

class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    // At most `lines` lines of each key in each `window`.
    LogBudget(size_t lines, Clock::duration window);

    // Whether a line of `key` may be written at `now`. When it may, `dropped`
    // receives the count of that key's lines left out before (to be said
    // first), else 0. Safe from any thread.
    bool admit(uint32_t key, Clock::time_point now, uint64_t& dropped);
    // The counts of lines left out that were not said yet, per key; they
    // start again from nothing.
    std::vector<std::pair<uint32_t, uint64_t>> takeDropped();

private:
    struct Account {
        Clock::time_point start;
        size_t used = 0;
        uint64_t dropped = 0;
    };
    const size_t lines_;
    const Clock::duration window_;
    std::mutex mutex_;
    std::map<uint32_t, Account> accounts_;
};

}  // namespace qor::platform::privhelper
