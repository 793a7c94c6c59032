#pragma once
// A helper program a test starts and always ends: made from a (threaded)
// process by fork and exec, with everything the child needs made before the
// fork; it dies with the thread that started it, does not dump core, and is
// killed and reaped with the object. Every wait is bounded, and the bounds
// given go through support::scaled.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::testing::process {

// Where a started process lives. Everything but the defaults needs root.
struct Isolation {
    // A mount namespace of its own with empty /run and /var/lib, so that the
    // machine's lock and state files it makes are its own.
    bool privateMounts = false;
    // With privateMounts: /etc becomes an overlay whose changes land in
    // etcUpper (read back by the test; the host's /etc is never written).
    std::string etcUpper, etcWork;
    // Files bound over their targets ({file, target}) in a mount namespace of
    // its own (made for them when privateMounts is not set): only the child
    // sees them, and they go with it.
    std::vector<std::pair<std::string, std::string>> bindOver;
    // Joins the mount namespace of this process instead (the same machine).
    pid_t mountsOf = 0;
    // Joins this network namespace (a descriptor of it; -1: this process's).
    int netns = -1;
    // A folder (and its parent) made in its own view before the start.
    std::string folderInside;
    // From root: runs as this user (and group) without supplementary groups.
    uid_t uid = 0;
};

struct ProcessSetup {
    std::vector<std::string> argv;                // argv[0]: a path, or a name looked up in PATH
    std::optional<std::vector<std::string>> env;  // the whole environment; unset: this process's
    std::string cwd;                              // "": this process's
    // Standard output and error go to this file (made 0600: emptied, or
    // added to with appendOutput).
    std::string output;
    bool appendOutput = false;
    // Standard output comes through a pipe (readLine); standard error too
    // with errorsToPipe.
    bool pipeOutput = false;
    bool errorsToPipe = false;
    // Standard input from /dev/null, and whatever has no file or pipe goes
    // there too (otherwise both are this process's).
    bool quiet = false;
    // Standard input, output and error closed, as a shell's `0<&- 1>&- 2>&-`
    // starts it (output, pipeOutput and quiet are then left out).
    bool closeStandard = false;
    // Sent to it when the thread that started it ends (0: none, for a child
    // started from a short-lived thread and ended with the object).
    int deathSignal = SIGKILL;
    Isolation isolation;
};

class Process {
public:
    // Starts it at once; started() says whether the exec happened.
    explicit Process(const ProcessSetup& setup);
    // Killed and reaped when still running.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The exec happened; otherwise failure() says what failed, and a set-up
    // that failed in the child ended it with status 120 to 127.
    bool started() const { return pid_ > 0 && failure_.empty(); }
    const std::string& failure() const { return failure_; }
    // Reaped: its status is known.
    bool ended() const { return done_; }
    // Not ended yet (reaps it when it has).
    bool running();
    // false once it ended (or never started).
    bool signal(int sig);
    // Its wait status once it ended within the (scaled) limit; nullopt otherwise.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // SIGTERM, as a process that cleans up after itself needs; SIGKILL when
    // it has not ended within the (scaled) limit. Its wait status.
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // SIGKILL, reaped (bounded).
    void kill();
    // With pipeOutput: the next line of its output (without the newline);
    // nullopt at its end or when none came within the (scaled) limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
    int out_ = -1;
    std::string buffered_;
    std::string failure_;
};

// A wait status as a shell gives it: the exit code, or 128 + the signal.
int exitCode(int status);

}  // namespace qor::testing::process
