#pragma once
// Where a thread waits, read from /proc: a test that must act only once a
// thread is known to wait (a wake-up it must not miss, a loop known to be
// blocked before a post must wake it) looks here instead of sleeping.
//
// A thread that is blocked shows the number of the system call it sleeps in
// (/proc/<pid>/task/<tid>/syscall); a thread that runs, or was only
// preempted, shows none. So once a thread is seen sleeping in poll() after a
// write to one of its descriptors, that write has been taken: poll does not
// sleep while a descriptor is ready.

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing::support {

// The calling thread's kernel id (to hand to another thread that waits for it).
pid_t currentTid();

// The system call thread `tid` of process `pid` (a child of ours, or this
// process: 0) sleeps in; nullopt while it runs, is being woken, or is gone.
std::optional<long> blockedIn(pid_t tid, pid_t pid = 0);

// Whether thread `tid` of process `pid` (0: this one) sleeps on a condition
// variable: a futex wait on a bit set, as the C library's condition variables
// wait (a mutex waits with a plain futex wait, so a thread held up on a lock
// for a moment does not count).
bool waitsOnCondition(pid_t tid, pid_t pid = 0);

// Whether thread `tid` of process `pid` (0: this one) sleeps in a futex wait
// with no time-out: it wakes only when another thread wakes it. A timed wait
// (a periodic tick, a bounded wait) passes its time-out there, so a thread
// seen here is not on a timer.
bool waitsWithoutTimeout(pid_t tid, pid_t pid = 0);

// The threads of process `pid` (0: this one) named `name` (their comm).
std::vector<pid_t> threadsNamed(const std::string& name, pid_t pid = 0);

// Whether thread `tid` of process `pid` (0: this one) still exists.
bool threadAlive(pid_t tid, pid_t pid = 0);

// Whether every thread of process `pid` is stopped (SIGSTOP). kill() returns
// before they are: a thread that still runs may act on what the test does
// next (a guard it sees end, it replaces), so a test waits for this first.
bool everyThreadStopped(pid_t pid);

// Waits until thread `tid` sleeps in one of `calls`, at most `limit`
// (scaled, timing.h); false when it never did.
bool waitUntilBlockedIn(pid_t tid, const std::vector<long>& calls,
                        std::chrono::milliseconds limit = std::chrono::seconds(10), pid_t pid = 0);

// The system calls a GLib or poll() loop sleeps in.
inline const std::vector<long> kPollCalls = {SYS_poll, SYS_ppoll};

}  // namespace qor::testing::support
