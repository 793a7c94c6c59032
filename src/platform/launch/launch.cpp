#include "platform/launch/launch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace qor::platform::launch {
namespace {

std::mutex g_childrenMutex;
std::vector<pid_t> g_children;

void reapFinished() {
    std::lock_guard lock(g_childrenMutex);
    std::erase_if(g_children, [](pid_t pid) {
        int status;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

LaunchResult start(const std::string& program, bool searchPath, const std::vector<std::string>& argv) {
    LaunchResult r;
    reapFinished();
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // Descriptors a library opened without close-on-exec stay here.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own session: a terminal's Ctrl+C meant for us does not reach it.
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = -1;
    const int rc = searchPath ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                              : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        r.error = rc;
        r.message = "cannot start " + program + ": " + std::strerror(rc);
        return r;
    }
    {
        std::lock_guard lock(g_childrenMutex);
        g_children.push_back(pid);
    }
    r.ok = true;
    return r;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::string linkRefusal(const std::string& url) {
    size_t rest = 0;
    if (startsWithNoCase(url, "https://"))
        rest = 8;
    else if (startsWithNoCase(url, "http://"))
        rest = 7;
    else
        return "only http and https links are opened";
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
        return "the link holds blanks or control characters";
    const size_t hostEnd = std::min(url.find_first_of("/?#", rest), url.size());
    if (hostEnd == rest) return "the link names no host";
    return {};
}

LaunchResult XdgLinkOpener::openLink(const std::string& url) {
    if (std::string why = linkRefusal(url); !why.empty()) {
        LaunchResult r;
        r.error = EINVAL;
        r.message = "link not opened: " + why;
        return r;
    }
    return start("xdg-open", true, {"xdg-open", url});
}

LaunchResult spawnDetached(const std::string& path, const std::vector<std::string>& argv) {
    if (path.empty() || path[0] != '/' || argv.empty()) {
        LaunchResult r;
        r.error = EINVAL;
        r.message = "a detached program needs an absolute path and an argument vector";
        return r;
    }
    return start(path, false, argv);
}

}  // namespace qor::platform::launch
