#pragma once
// Which threads a run of the program started and left running: a census of
// the process's threads at the start, compared with one at the end.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qor::program {

// The threads of this process by id, with their names.
using ThreadCensus = std::map<pid_t, std::string>;

ThreadCensus threadCensus();

// The names of the threads in `now` that `before` did not have, by id,
// less GLib's own (its main context's, D-Bus's, settings' and thread pools'
// threads, which GLib keeps for the life of the process): what is left of
// the threads the run started.
std::vector<std::string> threadsStartedSince(const ThreadCensus& before, const ThreadCensus& now);

}  // namespace qor::program
