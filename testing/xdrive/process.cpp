#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/xdrive/xdrive.h"

extern char** environ;

namespace qor::testing::xdrive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

Process::Process(const ProcessSetup& setup) {
    // Everything the child needs, made before the fork: after it only
    // async-signal-safe calls are sound in a threaded process.
    std::vector<char*> argv, env;
    for (const auto& s : setup.argv)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    for (const auto& s : setup.env)
        env.push_back(const_cast<char*>(s.c_str()));
    env.push_back(nullptr);
    if (argv.size() < 2) return;
    const Isolation& iso = setup.isolation;
    const std::string etcOptions = "lowerdir=/etc,upperdir=" + iso.etcUpper + ",workdir=" + iso.etcWork;
    const std::string folderParent = iso.folderInside.substr(0, iso.folderInside.rfind('/'));
    const int out = setup.output.empty()
                        ? -1
                        : open(setup.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int mountNs = iso.mountsOf > 0 ? open(("/proc/" + std::to_string(iso.mountsOf) + "/ns/mnt").c_str(),
                                                O_RDONLY | O_CLOEXEC)
                                         : -1;
    const rlimit noCore{0, 0};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        setrlimit(RLIMIT_CORE, &noCore);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (iso.mountsOf > 0) {
            if (mountNs < 0 || setns(mountNs, CLONE_NEWNS) != 0) _exit(123);
        } else if (iso.privateMounts) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(122);
            if (!iso.etcUpper.empty() && mount("overlay", "/etc", "overlay", 0, etcOptions.c_str()) != 0)
                _exit(122);
            if (mount("qor-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
                mount("qor-lib", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                _exit(122);
        }
        if (!iso.folderInside.empty()) {
            mkdir(folderParent.c_str(), 0755);  // may be there already
            if (mkdir(iso.folderInside.c_str(), 0755) != 0) _exit(125);
        }
        if (chdir(setup.cwd.c_str()) != 0) _exit(120);
        if (iso.uid != 0) {
            if (setgroups(0, nullptr) != 0 || setgid(iso.uid) != 0 || setuid(iso.uid) != 0) _exit(124);
            // A change of user clears the parent-death signal.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);
        }
        execve(argv[0], argv.data(), env.data());
        _exit(121);
    }
    if (out >= 0) close(out);
    if (mountNs >= 0) close(mountNs);
}

Process::~Process() {
    kill();
}

bool Process::signal(int sig) {
    return pid_ > 0 && !done_ && ::kill(pid_, sig) == 0;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
    if (done_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            done_ = true;
            status_ = status;
            return status;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<int> Process::stop(std::chrono::milliseconds limit) {
    signal(SIGTERM);
    if (auto status = waitExit(limit)) return status;
    kill();
    return waitExit(0ms);
}

void Process::kill() {
    if (signal(SIGKILL)) waitExit(10s);
}

namespace {

// The copy in its folder and how it is started.
ProcessSetup programProcess(const ProgramSetup& s) {
    fs::create_directories(s.install);
    const std::string exe = s.install + "/qorclient";
    if (!fs::exists(exe)) fs::copy_file(s.exe, exe);
    if (s.isolation.uid != 0 && chown(s.install.c_str(), s.isolation.uid, s.isolation.uid) != 0)
        throw fs::filesystem_error("chown", s.install, std::error_code(errno, std::generic_category()));
    ProcessSetup p;
    p.argv = {exe};
    std::vector<std::string> set = {
        "DISPLAY=" + s.display, "XDG_RUNTIME_DIR=" + s.runtime, "QOR_UI_DUMP=" + s.install + "/ui-dump.txt",
        "XDG_CONFIG_HOME=" + (s.configHome.empty() ? s.install + "/config" : s.configHome),
        // A GTK critical is a fault of the program: it ends it (SIGTRAP) here.
        "G_DEBUG=fatal-criticals"};
    set.insert(set.end(), s.env.begin(), s.env.end());
    p.env = environmentWith(set);
    p.cwd = s.cwd.empty() ? s.install : s.cwd;
    p.output = s.install + "/output.txt";
    p.isolation = s.isolation;
    return p;
}

}  // namespace

Program::Program(const ProgramSetup& setup)
    : Process(programProcess(setup)),
      install_(setup.install),
      window_(pid(), setup.install + "/ui-dump.txt", setup.display) {}

std::string Program::output() const {
    std::ifstream in(install_ + "/output.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qor::testing::xdrive
