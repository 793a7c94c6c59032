#pragma once
// The threads of the HTTPS calls, joined at exit: every one started is
// waited for, but only for a bounded time, so a call stuck where no abort
// reaches it (a blocking open(), say) cannot keep the program alive.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::program {

class WorkerThreads {
public:
    WorkerThreads();
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts fn on a thread of its own, named by label in the exit's report;
    // false after closeAndJoin or when no thread can be had.
    bool start(const std::string& label, std::function<void()> fn);
    // Later starts fail. Waits at most `bound` for the threads started:
    // those that ended are joined, the rest are let go (detached) and their
    // labels returned, oldest first.
    std::vector<std::string> closeAndJoin(std::chrono::milliseconds bound);

private:
    struct Shared;
    struct Worker {
        std::string label;
        std::thread thread;
        std::shared_ptr<bool> done;  // guarded by Shared::mutex
    };
    void reapLocked();
    std::shared_ptr<Shared> shared_;
    std::list<Worker> workers_;  // guarded by shared_->mutex
    bool closed_ = false;
};

}  // namespace qor::program
