#pragma once
// Runs outside programs for the tunnel engine: an argument vector started
// with posix_spawn (never through a shell), or recorded. The network-shell
// programs of the engine's platform (netsh, route, net, ipconfig) do not exist
// here: they are recorded, or handed to a handler that performs their effect.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform::process {

struct RunRequest {
    std::vector<std::string> argv;                 // argv[0] is the program path
    std::optional<std::vector<std::string>> env;   // "NAME=value"; nullopt inherits ours
    bool wait = true;                              // false: start and return at once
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

// Keeps every request and answers with a configured exit code.
class RecordingRunner : public ICommandRunner {
public:
    RunResult run(const RunRequest& req) override;
    std::vector<RunRequest> requests() const;
    void clear();
    // Exit code returned for a program (by programName); 0 by default.
    void setExitCode(const std::string& program, int code);
    void setDefaultExitCode(int code);

private:
    mutable std::mutex m_;
    std::vector<RunRequest> reqs_;
    std::vector<std::pair<std::string, int>> codes_;
    int defaultCode_ = 0;
};

using ProgramHandler = std::function<RunResult(const RunRequest&)>;

// The process-wide runner: programs of the recorded set go to their handler
// when one is installed, else to the recorder; every other program is spawned.
class DefaultRunner : public ICommandRunner {
public:
    DefaultRunner();
    RunResult run(const RunRequest& req) override;
    RecordingRunner& recorder() { return *recorder_; }
    void setHandler(const std::string& program, ProgramHandler handler);
    static bool isRecordedProgram(const std::string& program);

private:
    std::shared_ptr<RecordingRunner> recorder_;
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
// The default runner itself (its recorder and handlers).
DefaultRunner& defaultRunner();

// Path of this program's executable.
std::string executablePath();

}  // namespace qor::platform::process
