#pragma once
// FIFO hand-over between threads. pop blocks until an element arrives or the
// queue is closed; push fails (drops the element) when the queue is at its
// limit or closed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace qor {

template <class T>
class BlockingQueue {
public:
    static constexpr uint64_t kDefaultLimit = 10000000;

    explicit BlockingQueue(uint64_t limit = kDefaultLimit) : limit_(limit) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;
    ~BlockingQueue() { close(); }

    bool push(const T& item) { return emplace(item); }
    bool push(T&& item) { return emplace(std::move(item)); }

    // Waits for an element; false (out untouched) only once the queue is closed
    // and drained.
    bool pop(T& out) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return !items_.empty() || closed_; });
        return takeLocked(out);
    }

    // Waits at most `timeout`; false (out untouched) when nothing came.
    template <class Rep, class Period>
    bool popFor(T& out, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, timeout, [this] { return !items_.empty() || closed_; });
        return takeLocked(out);
    }

    // Never waits.
    bool tryPop(T& out) {
        std::lock_guard<std::mutex> lk(m_);
        return takeLocked(out);
    }

    // Wakes every waiter; later pushes fail, elements still queued can be
    // popped. Idempotent.
    void close() {
        {
            std::lock_guard<std::mutex> lk(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard<std::mutex> lk(m_);
        return closed_;
    }
    uint64_t size() const {
        std::lock_guard<std::mutex> lk(m_);
        return items_.size();
    }
    uint64_t limit() const { return limit_; }

private:
    template <class U>
    bool emplace(U&& item) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (closed_ || items_.size() >= limit_) return false;
            items_.push_back(std::forward<U>(item));
        }
        cv_.notify_one();
        return true;
    }

    bool takeLocked(T& out) {
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> items_;
    const uint64_t limit_;
    bool closed_ = false;
};

}  // namespace qor
