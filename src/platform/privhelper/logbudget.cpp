/*
 * Counts log lines per key, in windows that begin with the first line asked for after the last one
 * ran out. The number of lines left out stays with the key until admit or takeDropped hands it
 * over and sets it back to zero, so no loss is told twice.
 */
#include "platform/privhelper/logbudget.h"

namespace qor::platform::privhelper {
namespace {

// Accounts kept before those with nothing to say are forgotten.
constexpr size_t kKeptAccounts = 64;

}  // namespace

LogBudget::LogBudget(size_t lines, Clock::duration window) : lines_(lines), window_(window) {}

bool LogBudget::admit(uint32_t key, Clock::time_point now, uint64_t& dropped) {
    std::lock_guard lock(mutex_);
    dropped = 0;
    if (accounts_.size() >= kKeptAccounts && !accounts_.count(key)) {
        // An account with an untold loss or a running window stays, so the map may pass
        // kKeptAccounts.
        for (auto it = accounts_.begin(); it != accounts_.end();)
            it = it->second.dropped == 0 && now - it->second.start >= window_ ? accounts_.erase(it) : ++it;
    }
    auto [it, added] = accounts_.try_emplace(key);
    Account& a = it->second;
    if (added || now - a.start >= window_) {
        a.start = now;
        a.used = 0;
    }
    // With lines_ at 3, the fourth call in a window returns false; the next window's first call
    // returns true with dropped at 1.
    if (a.used >= lines_) {
        ++a.dropped;
        return false;
    }
    ++a.used;
    dropped = a.dropped;
    a.dropped = 0;
    return true;
}

std::vector<std::pair<uint32_t, uint64_t>> LogBudget::takeDropped() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (auto& [key, a] : accounts_) {
        if (a.dropped == 0) continue;
        out.emplace_back(key, a.dropped);
        a.dropped = 0;
    }
    return out;
}

}  // namespace qor::platform::privhelper
