#pragma once
// A small child process that gives the resolver file back when the program
// ends without doing so itself (a kill, a crash): forked when the tunnel's
// file goes in, it waits for the program's end (a pidfd, or the end of a
// pipe whose write end only the program holds) and then puts the original
// back, but only while the file still holds exactly what the program wrote.
// A clean disconnect dismisses it (a byte on the pipe) and it ends at once.
//
// The child is a fork of a program with threads: it runs on what the parent
// prepared (paths, texts, a read buffer) and async-signal-safe calls only,
// and closes every descriptor it inherited (the adapter, the filter's
// netlink socket and the lock files must go with the program).

#include <sys/types.h>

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
    ResolverGuard() = default;
    ~ResolverGuard() { dismiss(); }
    ResolverGuard(const ResolverGuard&) = delete;
    ResolverGuard& operator=(const ResolverGuard&) = delete;

    // Starts a guard for live holding exactly `written` (a running one is
    // dismissed first); after a restore it removes the saved copy at saved.
    // False when no guard could be started.
    bool start(const std::string& live, const std::string& saved, const std::string& written,
               const ResolverOriginal& original);
    // Ends the guard without a restore and reaps it. In a forked copy of the
    // program the guard is the parent's: it is only forgotten there.
    void dismiss();
    // The guard's process id, 0 when none runs.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    pid_t owner_ = 0;  // the process that started it
    int tell_ = -1;    // write end of the guard's pipe
};

}  // namespace qor::platform::resolvconf
