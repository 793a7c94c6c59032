#pragma once
// Starts other programs for the user: web links (terms, privacy, payment)
// and the program's own temporary pages through the desktop's xdg-open, and
// detached helper programs such as the updater. Always an argument vector,
// never a shell.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform::launch {

struct LaunchResult {
    bool ok = false;
    int error = 0;        // errno (or EINVAL for a refused link)
    std::string message;  // why it failed, for the log; empty on success
};

// How an opener that started ended: ok when it exited with status 0 (it
// opened the link), else the reason. Runs on the opener's watcher thread.
using LinkOutcome = std::function<void(const LaunchResult& ended)>;

class ILinkOpener {
public:
    virtual ~ILinkOpener() = default;
    // Opens an http or https link, or a live TemporaryPage of this process,
    // in the user's browser; anything else is refused without starting a
    // program. The result says whether the opener started; `ended` (may be
    // empty) hears later whether it managed to open the link.
    virtual LaunchResult openLink(const std::string& url, LinkOutcome ended = {}) = 0;
};

// A user the opener may run as.
struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::vector<gid_t> groups;  // every group of the user, the primary one included
};

// Where user accounts and their runtime folders are found.
struct UserDirectory {
    std::function<std::optional<UserAccount>(uid_t)> lookup;
    std::string runtimeBase = "/run/user";  // a user's runtime folder is <base>/<uid>
};

// The system's user database (getpwuid_r, getgrouplist) and /run/user.
UserDirectory systemUserDirectory();

// "xdg-open <url>", found in PATH. A root process that sudo or pkexec
// started (SUDO_UID, PKEXEC_UID) runs it as the invoking user, with that
// user's groups, home, runtime folder, session bus and display; when that
// user cannot be taken on, the link is refused (never opened as root).
// Each opener is reaped as soon as it ends, by a watcher thread of its own.
class XdgLinkOpener : public ILinkOpener {
public:
    XdgLinkOpener();
    explicit XdgLinkOpener(UserDirectory users);
    ~XdgLinkOpener() override;  // openers still running are no longer watched
    XdgLinkOpener(const XdgLinkOpener&) = delete;
    XdgLinkOpener& operator=(const XdgLinkOpener&) = delete;

    LaunchResult openLink(const std::string& url, LinkOutcome ended = {}) override;

    class Watcher;

private:
    UserDirectory users_;
    std::unique_ptr<Watcher> watcher_;
};

// Empty when `url` may be opened as a web link, else the reason: only
// "http://" and "https://" links with a host and no blanks or control
// characters.
std::string linkRefusal(const std::string& url);

// Empty when an opener may take `url`: a web link as above, or the
// "file://" link of a live TemporaryPage whose file is still the one it
// wrote. No other file is ever opened.
std::string openRefusal(const std::string& url);

// A page the program writes for the browser: a fresh file made with
// mkstemps in `folder` (mode 0600), written in full. While the object lives
// its link is the only file: link an opener takes; the destructor removes
// the file.
class TemporaryPage {
public:
    // nullptr and `error` set when the file cannot be made or written (a
    // half-written file is removed).
    static std::unique_ptr<TemporaryPage> create(const std::string& folder, const std::string& prefix,
                                                 const std::string& suffix, std::string_view content,
                                                 std::string* error = nullptr);
    ~TemporaryPage();
    TemporaryPage(const TemporaryPage&) = delete;
    TemporaryPage& operator=(const TemporaryPage&) = delete;

    const std::string& path() const { return path_; }
    // "file://" and the path, percent-encoded where a URL needs it.
    std::string url() const;

private:
    TemporaryPage(std::string path, dev_t dev, ino_t ino);
    std::string path_;
    dev_t dev_;
    ino_t ino_;
};

// Starts `program` with `argv` (argv[0] included) and this process's
// environment, without waiting for it: every signal unblocked and at its
// default, no descriptor of ours beyond 0-2 (`stdinFd`, unless -1, becomes
// its standard input), in a session of its own when `newSession`. 0 with
// `pid` set, or the error number. Detached programs and the root helper's
// pkexec start go through it. Nothing of the program's exemption passes on:
// it is a mark on the program's own sockets, none of which a child gets.
int spawnProgram(const std::string& program, const std::vector<std::string>& argv, int stdinFd,
                 bool newSession, pid_t& pid);

// Starts the program at the absolute `path` with `argv` (argv[0] included) in
// a session of its own, without waiting for it and without passing on any
// descriptor but standard input, output and error. Finished children are
// reaped on later calls (and by the system once this process ends), so no
// thread waits for them.
LaunchResult spawnDetached(const std::string& path, const std::vector<std::string>& argv);

// A child that its owner could not wait for any longer (a root helper still
// giving back): reaped with the detached programs, on this and later calls
// and starts, so it does not stay a zombie.
void reapLater(pid_t pid);

}  // namespace qor::platform::launch
