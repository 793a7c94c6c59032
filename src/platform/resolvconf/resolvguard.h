#pragma once
// A small child process that gives the resolver file back when the program
// ends without doing so itself (a kill, a crash): forked when the tunnel's
// file goes in, it waits for the program's end (a pidfd, or the end of a
// pipe whose write end only the program holds) and then puts the original
// back, but only while the file still holds exactly what the program wrote
// (judged just before the original goes in). A clean disconnect dismisses it
// (a byte on the pipe) and it ends at once.
//
// The guard runs in a session of its own, so what ends the program's process
// group (a terminal's kill of the job) does not end it. It keeps open what
// setGuardHolds names (the DNS filter's owner socket) and lets it go only
// once the original is back: the filters outlive the program exactly that
// long. While the guard stands the program watches it, and starts a new one
// when it ends without a dismiss.
//
// The child is a fork of a program with threads: it runs on what the parent
// prepared (paths, texts, a read buffer) and async-signal-safe calls only,
// and closes every other descriptor it inherited (the adapter and the lock
// files must go with the program).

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

class ResolverGuard {
public:
    // keepStanding: a thread of the program starts a new guard whenever the
    // running one ends without a dismiss.
    explicit ResolverGuard(bool keepStanding = true);
    ~ResolverGuard();
    ResolverGuard(const ResolverGuard&) = delete;
    ResolverGuard& operator=(const ResolverGuard&) = delete;

    // Starts a guard for live holding exactly `written` (a running one is
    // dismissed first); after a restore it removes the saved copy at saved.
    // False when no guard could be started.
    bool start(const std::string& live, const std::string& saved, const std::string& written,
               const ResolverOriginal& original);
    // Ends the guard without a restore and reaps it, waiting a bounded time
    // (a guard that does not end by then is killed). In a forked copy of the
    // program the guard is the parent's: it is only forgotten there.
    void dismiss();
    // The guard's process id, 0 when none runs.
    pid_t pid() const;

    // Tests: runs in the guard once the original is written beside the live
    // file, before the live file is judged and replaced (async-signal-safe
    // calls only); nullptr for none.
    static void setBeforePutBackHook(void (*hook)(const char* live));

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace qor::platform::resolvconf
