/*
 * Runs labelled functions on their own threads and ends them within a time bound. Each thread sets
 * its done flag under the shared mutex as its last step, which tells start and closeAndJoin which
 * threads can be joined without a long wait.
 */
#include "program/worker_threads.h"

#include <condition_variable>
#include <system_error>

namespace qor::program {

// Each thread's lambda co-owns this, so a detached thread can still lock and notify after the
// WorkerThreads object is gone.
struct WorkerThreads::Shared {
    std::mutex mutex;
    std::condition_variable ended;
};

WorkerThreads::WorkerThreads() : shared_(std::make_shared<Shared>()) {}

WorkerThreads::~WorkerThreads() {
    // A thread still running here is let go rather than joined for ever.
    closeAndJoin(std::chrono::milliseconds(0));
}

bool WorkerThreads::start(const std::string& label, std::function<void()> fn) {
    std::lock_guard lock(shared_->mutex);
    if (closed_) return false;
    // Finished threads are collected at each start, so the list does not grow with every thread
    // ever run.
    reapLocked();
    auto done = std::make_shared<bool>(false);
    try {
        std::thread t([fn = std::move(fn), done, shared = shared_] {
            fn();
            std::lock_guard l(shared->mutex);
            *done = true;
            shared->ended.notify_all();
        });
        workers_.push_back({label, std::move(t), done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::vector<std::string> WorkerThreads::closeAndJoin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::list<Worker> all;
    {
        std::unique_lock lock(shared_->mutex);
        closed_ = true;
        shared_->ended.wait_until(lock, deadline, [this] {
            for (const auto& w : workers_)
                if (!*w.done) return false;
            return true;
        });
        all.swap(workers_);
    }
    std::vector<std::string> left;
    for (auto& w : all) {
        bool done;
        {
            // Read again because a thread may finish just after the wait timed out; it is then
            // joined, not reported as left.
            std::lock_guard lock(shared_->mutex);
            done = *w.done;
        }
        if (done) {
            w.thread.join();
        } else {
            left.push_back(w.label);
            w.thread.detach();
        }
    }
    return left;
}

void WorkerThreads::reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (*it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qor::program
