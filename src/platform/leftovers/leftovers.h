#pragma once
// What this process put on the machine that the kernel does not take back
// when it dies: the server pin routes (a /32 via the physical gateway) and
// its cgroup. Each change is one line appended to
// "<lock directory>/leftovers-<pid>" (a pin costs one short write, however
// many came before); the next start sweeps the records of processes that
// are gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/netlink/route.h"

namespace qor::platform::leftovers {

// A route this process added (addresses in network order, as the table's
// rows; metric1 the metric the table took it with) and removed again. The
// sweep deletes exactly that route.
void recordRoute(const netlink::ForwardRow& row);
void forgetRoute(const netlink::ForwardRow& row);
// The cgroup this process is about to make and join (recorded first, so
// that a kill right after the mkdir still leaves a record), and left again.
void recordCgroup(const std::string& dir);
void forgetCgroup(const std::string& dir);

struct Swept {
    int routes = 0;        // deleted (or already gone)
    int cgroups = 0;       // removed (or already gone)
    int records = 0;       // record files of dead processes handled to the end
    bool finished = true;  // false: the time was up; the rest stays recorded for the next start
};

struct SweepLimits {
    // How long one sweep may spend reading records and removing what they
    // name: the start waits for it.
    std::chrono::milliseconds budget{1000};
    // Monotonic; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Start-up, only while this process owns the tunnel state: undoes what the
// records of dead processes name, then drops them. Only a lock folder and
// records of this user's own that no other account may write are read; a
// cgroup that cannot be removed yet stays recorded for the next start, one
// whose path no folder can have is dropped (and logged). A process that has
// ended but was not reaped yet (a zombie) is dead.
Swept sweep(const SweepLimits& limits = {});

// How old an unrecorded cgroup must be before a start removes it: a copy
// moves into the cgroup it made at once.
inline constexpr std::chrono::seconds kSettledCgroup{10};

// Start-up, with sweep(): removes the empty "qorclient-<pid>" cgroups under
// parent (the folder this process makes its own in) whose process is gone,
// recorded or not (a record may have gone with a namespace's /run, while the
// cgroup is the host's). One this process's record names, one of a process
// that runs, one changed less than minAge ago, and any that holds a process
// stay. The number removed.
int removeEmptyCgroups(const std::string& parent, std::chrono::seconds minAge = kSettledCgroup);

}  // namespace qor::platform::leftovers
