// The exit's census names every thread a run started and left running,
// whatever the thread is called; GLib's own threads, which GLib keeps for
// the life of the process, and threads older than the run are not the run's.
#include "program/thread_census.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::program {
namespace {

// Threads that run, named, until the object goes.
class NamedThreads {
public:
    ~NamedThreads() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            t.join();
    }
    void start(const std::string& name) {
        threads_.emplace_back([this] {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return done_; });
        });
        pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

TEST(ThreadCensus, NamesEachThreadTheRunLeftButGLibsOwnAndOlderOnes) {
    NamedThreads older;
    older.start("qor-older");
    const ThreadCensus atStart = threadCensus();
    EXPECT_TRUE(threadsStartedSince(atStart, threadCensus()).empty());

    NamedThreads run;
    for (const char* name :
         {"link-watcher", "gmain", "qor-poller", "gdbus", "pool-spawner", "pool-qorclient", "dconf worker"})
        run.start(name);
    EXPECT_EQ(threadsStartedSince(atStart, threadCensus()),
              (std::vector<std::string>{"link-watcher", "qor-poller"}));
}

}  // namespace
}  // namespace qor::program
