/*
 * Takes a snapshot of the process's threads from /proc and compares two of them by thread id, so
 * two new threads sharing a name are both listed.
 */
#include "program/thread_census.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qor::program {

namespace {

bool glibOwn(const std::string& name) {
    return name == "gmain" || name == "gdbus" || name == "dconf worker" || name.rfind("pool-", 0) == 0;
}

}  // namespace

ThreadCensus threadCensus() {
    ThreadCensus out;
    std::error_code ec;
    // With the error code given, a directory that cannot be opened yields an empty census instead
    // of an exception.
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        char* end = nullptr;
        const std::string id = t.path().filename().string();
        const long tid = std::strtol(id.c_str(), &end, 10);
        if (!end || *end || tid <= 0) continue;
        // A thread may end before its name is read; it is then kept with an empty name.
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[static_cast<pid_t>(tid)] = name;
    }
    return out;
}

std::vector<std::string> threadsStartedSince(const ThreadCensus& before, const ThreadCensus& now) {
    std::vector<std::string> left;
    for (const auto& [tid, name] : now)
        if (!before.count(tid) && !glibOwn(name)) left.push_back(name);
    return left;
}

}  // namespace qor::program
