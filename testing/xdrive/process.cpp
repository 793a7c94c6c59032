#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/xdrive/xdrive.h"

extern char** environ;

namespace qor::testing::xdrive {

namespace fs = std::filesystem;

std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        bool drop = false;
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=",
                                 "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "QOR_UI_DUMP="})
            drop = drop || s.rfind(name, 0) == 0;
        for (const auto& v : set) {
            const size_t eq = v.find('=');
            drop = drop || (eq != std::string::npos && s.compare(0, eq + 1, v, 0, eq + 1) == 0);
        }
        if (!drop) env.push_back(s);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

namespace {

std::string dumpPath(const ProgramSetup& s) {
    return s.dump.empty() ? s.install + "/ui-dump.txt" : s.dump;
}

// The copy in its folder and how it is started.
ProcessSetup programProcess(const ProgramSetup& s) {
    fs::create_directories(s.install);
    const std::string exe = s.install + "/qorclient";
    if (!fs::exists(exe)) fs::copy_file(s.exe, exe);
    // A root client starts the resolver guard's program from beside its
    // helper: in a build's layout (no helper under ../libexec), beside itself.
    const fs::path guard = fs::path(s.exe).parent_path() / "qor-resolvguard";
    const bool installed = fs::exists(fs::path(s.install).parent_path() / "libexec/qorclient/qorhelper");
    if (!installed && fs::exists(guard) && !fs::exists(s.install + "/qor-resolvguard"))
        fs::copy_file(guard, s.install + "/qor-resolvguard");
    if (s.isolation.uid != 0 && s.userOwnsInstall &&
        chown(s.install.c_str(), s.isolation.uid, s.isolation.uid) != 0)
        throw fs::filesystem_error("chown", s.install, std::error_code(errno, std::generic_category()));
    // The copy's config folder, made here when missing: a client that found
    // none would keep its sign-in key in the account's home (root's, for a
    // root test) and leave it there.
    const std::string config = s.configHome.empty() ? s.install + "/config" : s.configHome;
    if (!fs::exists(config)) {
        fs::create_directories(config);
        fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
        if (s.isolation.uid != 0 && chown(config.c_str(), s.isolation.uid, s.isolation.uid) != 0)
            throw fs::filesystem_error("chown", config, std::error_code(errno, std::generic_category()));
    }
    ProcessSetup p;
    p.argv = {exe};
    std::vector<std::string> set = {"DISPLAY=" + s.display, "XDG_RUNTIME_DIR=" + s.runtime,
                                    "QOR_UI_DUMP=" + dumpPath(s), "XDG_CONFIG_HOME=" + config,
                                    // A GTK critical is a fault of the program: it ends it (SIGTRAP) here.
                                    "G_DEBUG=fatal-criticals"};
    set.insert(set.end(), s.env.begin(), s.env.end());
    p.env = environmentWith(set);
    p.cwd = s.cwd.empty() ? s.install : s.cwd;
    if (s.closeStandard)
        p.closeStandard = true;
    else
        p.output = s.install + "/output.txt";
    p.isolation = s.isolation;
    return p;
}

}  // namespace

Program::Program(const ProgramSetup& setup)
    : Process(programProcess(setup)),
      install_(setup.install),
      window_(pid(), dumpPath(setup), setup.display) {}

std::string Program::output() const {
    std::ifstream in(install_ + "/output.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qor::testing::xdrive
