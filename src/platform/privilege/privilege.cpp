/*
 * Works out what the process may do, who started it and which display variables its window needs.
 * Nothing here changes the process: it reads the environment, the capability sets, the user
 * database and whether files exist. The map from currentEnvironment is meant for
 * displayEnvironment, which finds the invoking user in it through invokingUser and puts its
 * questions about files and homes to a DisplayProbe, so the choice can run against made-up
 * answers.
 */
#include "platform/privilege/privilege.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace qor::platform::privilege {

PrivilegeStatus ProcessPrivilegeCheck::check() {
    PrivilegeStatus s;
    s.root = ::geteuid() == 0;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    // Pid 0 means the calling thread. Version 3 fills two 32-bit words per set, hence the array;
    // when the call fails netAdmin stays false.
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0)
        s.netAdmin = (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
    return s;
}

const std::string& insufficientPrivilegeText() {
    static const std::string text = "加速需要 root 权限，请用 sudo 或 pkexec 启动本程序";
    return text;
}

Environment currentEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string item(*e);
        const size_t eq = item.find('=');
        // The first '=' splits, so "A=b=c" gives A the value "b=c"; of two entries with one name,
        // emplace keeps the first.
        if (eq != std::string::npos) env.emplace(item.substr(0, eq), item.substr(eq + 1));
    }
    return env;
}

std::optional<InvokingUser> invokingUser(const Environment& env) {
    for (const auto& [name, via] :
         {std::pair<const char*, const char*>{"PKEXEC_UID", "pkexec"}, {"SUDO_UID", "sudo"}}) {
        auto it = env.find(name);
        if (it == env.end() || it->second.empty()) continue;
        char* end = nullptr;
        const unsigned long uid = std::strtoul(it->second.c_str(), &end, 10);
        // strtoul would accept "-1" and negate it, hence the sign check. Trailing text or a value
        // above 0x7fffffff, overflow included, moves on to the next variable.
        if (*end != 0 || it->second[0] == '-' || uid > 0x7fffffffUL) continue;
        return InvokingUser{static_cast<uid_t>(uid), via};
    }
    return std::nullopt;
}

DisplayProbe systemDisplayProbe() {
    DisplayProbe p;
    p.exists = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    p.homeOf = [](uid_t uid) -> std::string {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* out = nullptr;
        // An unknown uid gives 0 with out null. pw_dir points into buf, so the returned string
        // copies it before buf goes.
        if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) return {};
        return out->pw_dir;
    };
    return p;
}

Environment displayEnvironment(const Environment& env, const DisplayProbe& probe) {
    Environment out;
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
        auto it = env.find(name);
        if (it != env.end() && !it->second.empty()) out[name] = it->second;
    }
    const auto user = invokingUser(env);
    if (!user || user->uid == 0) return out;
    const std::string runtime = "/run/user/" + std::to_string(user->uid);
    if (!out.count("WAYLAND_DISPLAY")) {
        const std::string socket = runtime + "/wayland-0";
        if (probe.exists && probe.exists(socket)) out["WAYLAND_DISPLAY"] = socket;
    }
    // An X cookie is of use only with a DISPLAY, so without one the home is not looked up.
    if (!out.count("XAUTHORITY") && out.count("DISPLAY") && probe.homeOf) {
        const std::string home = probe.homeOf(user->uid);
        if (!home.empty() && probe.exists && probe.exists(home + "/.Xauthority"))
            out["XAUTHORITY"] = home + "/.Xauthority";
    }
    return out;
}

}  // namespace qor::platform::privilege
