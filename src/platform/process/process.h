#pragma once
// Runs outside programs for the tunnel engine: an argument vector started
// with posix_spawn, never through a shell. The network-shell programs of the
// engine's platform (netsh, route, net, ipconfig) do not exist here: a
// handler installed for one performs its effect with a Linux facility; without
// one, a Windows program path does not run and the caller sees that failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qor::platform::process {

struct RunRequest {
    std::vector<std::string> argv;                // argv[0] is the program path
    std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt inherits ours
    bool wait = true;                             // false: start and return at once
};

struct RunResult {
    bool started = false;  // the program ran (or was recorded as run)
    int exitCode = -1;     // valid when started and waited for
    int error = 0;         // errno when it did not start
};

class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;
    virtual RunResult run(const RunRequest& req) = 0;
};

// posix_spawn(p) the program and wait for it.
class SpawnRunner : public ICommandRunner {
public:
    RunResult run(const RunRequest& req) override;
};

using ProgramHandler = std::function<RunResult(const RunRequest&)>;

// The process-wide runner: a program with a handler goes to it; a Windows
// program path (with a backslash) without one fails as not found; every other
// program is spawned.
class DefaultRunner : public ICommandRunner {
public:
    RunResult run(const RunRequest& req) override;
    // Performs `program`'s runs with the handler (nullptr removes it).
    void setHandler(const std::string& program, ProgramHandler handler);

private:
    SpawnRunner spawner_;
    std::mutex m_;
    std::vector<std::pair<std::string, ProgramHandler>> handlers_;
};

// "C:\\Windows\\system32\\NETSH.EXE" -> "netsh": the last path component,
// lower case, without a ".exe" ending.
std::string programName(const std::string& path);

// The runner the engine uses (a DefaultRunner unless replaced); tests install
// their own. nullptr restores the default.
std::shared_ptr<ICommandRunner> commandRunner();
void setCommandRunner(std::shared_ptr<ICommandRunner> runner);
// The default runner itself (its handlers).
DefaultRunner& defaultRunner();

// Path of this program's executable.
std::string executablePath();

// Whether pid is a process that runs: one of another account's does; one
// that has ended and was not reaped yet (a zombie, whose id kill(pid, 0)
// still answers for) does not, nor does an id no process has.
bool processRuns(pid_t pid);

}  // namespace qor::platform::process
