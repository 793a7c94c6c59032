#pragma once
#include <sys/stat.h>
#include <sys/types.h>
// A small process that gives the resolver file back when the program ends
// without doing so itself (a kill, a crash): started when the tunnel's file
// goes in, it waits for the program's end (a pidfd, or the end of a pipe
// whose write end only the program holds) and then puts the original back,
// but only while the file still holds exactly what the program wrote
// (judged just before the original goes in). A clean disconnect dismisses it
// (a byte on the pipe) and it ends at once.
//
// The guard is a process of its own, not a copy of the program: the program
// forks and the child starts the guard's own small program,
// "qor-resolvguard", from the folder of the program that starts it (the
// root helper's; a root client's is set to the helper's folder), opened
// once and kept, so a file replaced since does not matter. It runs in a
// session of its own
// and leaves the program's own cgroup for the one the program started in.
// So what ends the program's process group (a terminal's kill of the job),
// a kill of the program by its name or command line, or a kill of every
// process of the program's cgroup does not end it. It keeps open what
// setGuardHolds names (the DNS filter's owner socket) and lets it go only
// once the original is back: the filters outlive the program exactly that
// long. Then it takes out the fail-closed table it was told of. While the
// guard stands the program watches it, and starts a new one when it ends
// without a dismiss.
//
// Between the fork and the new start the child runs on what the parent
// prepared (paths, argument vector, the job written to a memory file) and
// async-signal-safe calls only, and closes every other descriptor it
// inherited (the adapter and the lock files must go with the program).
// Should the new start fail, no guard stands: the child ends (a bare fork of
// the program could not take out the fail-closed table) and the start
// reports the failure.

#include <sys/types.h>

#include <memory>
#include <string>

namespace qor::platform::resolvconf {

// What the resolver file was before the tunnel's went in.
struct ResolverOriginal {
    enum class Kind { File, Link, Missing };
    Kind kind = Kind::Missing;
    std::string bytes;  // the file's contents, or the link's target
    mode_t mode = 0644;
};

// The fail-closed table that stands while the tunnel's file is in, and the
// file that names it for the next start; both empty for none.
struct GuardedTable {
    std::string table;
    std::string record;
};

class ResolverGuard {
public:
    // keepStanding: a thread of the program starts a new guard whenever the
    // running one ends without a dismiss.
    explicit ResolverGuard(bool keepStanding = true);
    ~ResolverGuard();
    ResolverGuard(const ResolverGuard&) = delete;
    ResolverGuard& operator=(const ResolverGuard&) = delete;

    // Starts a guard for live holding exactly `written`, or linking to
    // `link` (the tunnel's file) that holds it (a running one is dismissed
    // first); after a restore it removes the saved copy at saved, then the
    // table and its record. False when no guard could be started (the
    // reason is logged).
    bool start(const std::string& live, const std::string& saved, const std::string& written,
               const ResolverOriginal& original, const GuardedTable& table = {},
               const std::string& link = {});
    // Ends the guard without a restore and reaps it, waiting a bounded time
    // (a guard that does not end by then is killed). In a forked copy of the
    // program the guard is the parent's: it is only forgotten there.
    void dismiss();
    // The guard's process id, 0 when none runs.
    pid_t pid() const;

    // How many new guards one start may be followed by before the program
    // gives up on keeping one (100 unless set; tests set fewer).
    static void setRestartLimit(int limit);
    // Tests: the guard stops itself (SIGSTOP) once the original is written
    // beside the live file, before the live file is judged and replaced.
    static void setStopBeforePutBack(bool stop);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Tells what setGuardLost set, outside every lock of the layer: no guard
// stands for the tunnel's resolver.
void tellGuardLost();

// The guard's program: "qor-resolvguard" beside the running program unless
// set (an absolute path the program itself decides, never one a client
// names). It is started only when guardProgramTrusted says so.
void setGuardProgram(const std::string& path);
std::string guardProgram();

// Whether a guard program file (st) may run with this process's
// privileges: a regular file no group or other account may write, owned by
// root, by this account (self), or by the owner of the running program's
// own file (programOwner): a root helper run from a user's build already
// runs that account's code, and its guard beside it is that account's too.
bool guardProgramTrusted(const struct stat& st, uid_t self, uid_t programOwner);

// The main of the guard's program: reads the job and becomes the guard (it
// never returns then); 2 when started without a job it can read.
int guardProgramMain(int argc, char** argv);

}  // namespace qor::platform::resolvconf
