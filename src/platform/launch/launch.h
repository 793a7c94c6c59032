#pragma once
// Starts other programs for the user: web links (terms, privacy, payment)
// through the desktop's xdg-open, and detached helper programs such as the
// updater. Always an argument vector through posix_spawn(p), never a shell.

#include <string>
#include <vector>

namespace qor::platform::launch {

struct LaunchResult {
    bool ok = false;
    int error = 0;        // errno (or EINVAL for a refused link)
    std::string message;  // why it failed, for the log; empty on success
};

class ILinkOpener {
public:
    virtual ~ILinkOpener() = default;
    // Opens an http or https link in the user's browser; anything else is
    // refused without starting a program.
    virtual LaunchResult openLink(const std::string& url) = 0;
};

// "xdg-open <url>", looked up in PATH. xdg-open is a run-time dependency.
class XdgLinkOpener : public ILinkOpener {
public:
    LaunchResult openLink(const std::string& url) override;
};

// Empty when `url` may be opened, else the reason: only "http://" and
// "https://" links with a host and no blanks or control characters.
std::string linkRefusal(const std::string& url);

// Starts the program at the absolute `path` with `argv` (argv[0] included) in
// a session of its own, without waiting for it and without passing on any
// descriptor but standard input, output and error. Finished children are
// reaped on later calls (and by the system once this process ends), so no
// thread waits for them.
LaunchResult spawnDetached(const std::string& path, const std::vector<std::string>& argv);

}  // namespace qor::platform::launch
