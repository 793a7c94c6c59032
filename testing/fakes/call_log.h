#pragma once
// A thread-safe list of recorded calls that tests can wait on (bounded).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "testing/support/timing.h"

namespace qor::testing {

template <class Call>
class CallLog {
public:
    void add(Call c) {
        {
            std::lock_guard<std::mutex> lk(m_);
            calls_.push_back(std::move(c));
        }
        cv_.notify_all();
    }

    // True once at least n calls are recorded; false when `timeout` (scaled,
    // testing/support/timing.h) passes.
    bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, support::scaled(timeout), [&] { return calls_.size() >= n; });
    }

    // True once `done` holds for the calls recorded; false when `timeout`
    // (scaled) passes.
    bool waitUntil(const std::function<bool(const std::vector<Call>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, support::scaled(timeout), [&] { return done(calls_); });
    }

    size_t count() const {
        std::lock_guard<std::mutex> lk(m_);
        return calls_.size();
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lk(m_);
        return calls_;
    }

    // The calls recorded so far; the log starts empty again.
    std::vector<Call> take() {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<Call> out;
        out.swap(calls_);
        return out;
    }

    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        calls_.clear();
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;
};

}  // namespace qor::testing
