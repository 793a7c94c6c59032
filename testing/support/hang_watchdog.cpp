#include "testing/support/hang_watchdog.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <vector>

extern char** environ;

namespace qor::testing::support {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxFrames = 48;
constexpr size_t kFolderSlots = 64;
constexpr size_t kFolderPathBytes = 1024;

// A real-time signal nothing else in the tests or the program uses.
int stackSignal() {
    return SIGRTMAX - 2;
}

// What a thread writes about itself: one write, short enough to reach the
// pipe whole whatever the other threads write.
struct StackRecord {
    int32_t tid = 0;
    int32_t count = 0;
    uintptr_t pc = 0;  // where the signal found it
    void* frames[kMaxFrames] = {};
};
static_assert(sizeof(StackRecord) <= PIPE_BUF, "a record must reach the pipe in one piece");

// Folders to remove after a hang, in memory the test and the watchdog share
// (mapped before the fork). A slot is free (0), being written (1) or set (2).
struct Folders {
    std::atomic<int> state[kFolderSlots];
    char path[kFolderSlots][kFolderPathBytes];
};

Folders* g_folders = nullptr;
int g_stackPipe = -1;  // the write end, in the test

uintptr_t interruptedPc(const void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Runs on the thread asked. backtrace() was called once at arming, so its
// unwinder is loaded and this takes no lock of the C library's loader.
void onStackSignal(int, siginfo_t*, void* context) {
    const int saved = errno;
    StackRecord r;
    r.tid = static_cast<int32_t>(::syscall(SYS_gettid));
    r.pc = interruptedPc(context);
    r.count = ::backtrace(r.frames, kMaxFrames);
    const ssize_t w = ::write(g_stackPipe, &r, sizeof r);
    (void)w;
    errno = saved;
}

void say(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t w = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

std::string firstLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

std::string hex(uintptr_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
    return buf;
}

// --- naming code addresses ------------------------------------------------

// The modules the test had loaded when it forked the watchdog: the
// watchdog has them at the same addresses.
struct Module {
    std::string file;
    uintptr_t bias = 0;
    std::vector<std::pair<uintptr_t, uintptr_t>> code;
    bool main = false;
};

int collectModule(dl_phdr_info* info, size_t, void* data) {
    auto& modules = *static_cast<std::vector<Module>*>(data);
    Module m;
    m.main = modules.empty();
    m.bias = info->dlpi_addr;
    m.file = info->dlpi_name ? info->dlpi_name : "";
    if (m.main) {
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        m.file = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        m.code.emplace_back(start, start + ph.p_memsz);
    }
    modules.push_back(std::move(m));
    return 0;
}

const Module* moduleOf(const std::vector<Module>& modules, uintptr_t a) {
    for (const auto& m : modules)
        for (const auto& [start, end] : m.code)
            if (a >= start && a < end) return &m;
    return nullptr;
}

std::string demangled(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A function and where in it ("file:line", "??:0" when unknown).
struct Place {
    std::string function, at;
};

// What addr2line says of each address: the function it is in and, for a
// call the compiler inlined, the functions it was inlined into, innermost
// first; nothing when it cannot run in time.
std::vector<std::vector<Place>> addr2line(const std::string& file, const std::vector<uintptr_t>& offsets,
                                          milliseconds limit) {
    if (offsets.empty() || file.empty()) return {};
    std::vector<std::string> args = {"addr2line", "-a", "-i", "-C", "-f", "-e", file};
    for (uintptr_t o : offsets)
        args.push_back(hex(o));
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return {};
    }
    std::string text;
    const auto until = Clock::now() + limit;
    bool whole = false;
    while (Clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            whole = n == 0;
            break;
        }
    }
    ::close(out[0]);
    if (!whole) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!whole) return {};
    // Each address comes first as "0x..." (no function name starts so),
    // then a function and its place per inlining level.
    std::vector<std::vector<Place>> places;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0x", 0) == 0) {
            places.emplace_back();
            continue;
        }
        std::string at;
        if (places.empty() || !std::getline(in, at)) return {};
        places.back().push_back({line, at});
    }
    if (places.size() != offsets.size()) return {};
    return places;
}

// For an address outside the modules known at the fork: the file the test
// has mapped there, and the offset in it.
std::string mappedName(pid_t pid, uintptr_t a) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0, offset = 0;
        char perms[8] = {};
        int used = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms, &offset, &used) < 4)
            continue;
        if (a < start || a >= end) continue;
        const std::string file = used > 0 ? line.substr(static_cast<size_t>(used)) : std::string();
        return "(" + (file.empty() ? std::string("anonymous memory") : baseName(file)) + "+" +
               hex(a - start + offset) + ")";
    }
    return "(not mapped)";
}

// Names for every address of the records: function and file:line from the
// executable's debug information, else the nearest exported symbol, else
// the file mapped there.
std::map<uintptr_t, std::string> nameAddresses(pid_t pid, const std::vector<uintptr_t>& addresses,
                                               milliseconds limit) {
    std::vector<Module> modules;
    ::dl_iterate_phdr(collectModule, &modules);
    std::map<uintptr_t, std::string> names;
    std::vector<uintptr_t> inMain;
    const Module* mainModule = modules.empty() ? nullptr : &modules.front();
    for (uintptr_t a : addresses) {
        const Module* m = moduleOf(modules, a);
        if (m && m->main) {
            inMain.push_back(a);
            continue;
        }
        Dl_info info{};
        if (m && ::dladdr(reinterpret_cast<void*>(a), &info) && info.dli_fname) {
            std::string name = info.dli_sname ? demangled(info.dli_sname) + "+" +
                                                    hex(a - reinterpret_cast<uintptr_t>(info.dli_saddr))
                                              : hex(a - m->bias);
            names[a] = name + " (" + baseName(info.dli_fname) + ")";
        } else {
            names[a] = mappedName(pid, a);
        }
    }
    if (mainModule) {
        std::vector<uintptr_t> offsets;
        for (uintptr_t a : inMain)
            offsets.push_back(a - mainModule->bias);
        const auto places = addr2line(mainModule->file, offsets, limit);
        for (size_t i = 0; i < inMain.size(); ++i) {
            const std::string where = "(" + baseName(mainModule->file) + "+" + hex(offsets[i]) + ")";
            std::string name;
            for (const Place& p : places.empty() ? std::vector<Place>() : places[i]) {
                if (p.function == "??") break;
                name += (name.empty() ? "" : ", inlined in ") + p.function +
                        (p.at.rfind("??", 0) == 0 ? "" : " at " + p.at);
            }
            names[inMain[i]] = name.empty() ? where : name;
        }
    }
    return names;
}

// --- the watchdog process -------------------------------------------------

struct ThreadSeen {
    pid_t tid = 0;
    std::string name;
    std::string where;  // the kernel's view: state and wait channel
    bool answered = false;
    StackRecord record;
};

std::vector<ThreadSeen> threadsOf(pid_t pid) {
    std::vector<ThreadSeen> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(task, ec)) {
        const std::string id = e.path().filename().string();
        char* end = nullptr;
        const long tid = std::strtol(id.c_str(), &end, 10);
        if (!end || *end || tid <= 0) continue;
        ThreadSeen t;
        t.tid = static_cast<pid_t>(tid);
        t.name = firstLine(e.path() / "comm");
        const std::string stat = firstLine(e.path() / "stat");
        const size_t close = stat.rfind(')');
        const std::string state =
            close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        const std::string wchan = firstLine(e.path() / "wchan");
        t.where = "state " + state + (wchan.empty() || wchan == "0" ? "" : ", in " + wchan);
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [pid](const ThreadSeen& a, const ThreadSeen& b) {
        return (a.tid == pid) != (b.tid == pid) ? a.tid == pid : a.tid < b.tid;
    });
    return out;
}

// Asks each thread for its stack and reads the answers, for at most limit.
void collectStacks(pid_t pid, int pipeIn, std::vector<ThreadSeen>& threads, milliseconds limit) {
    for (auto& t : threads)
        ::syscall(SYS_tgkill, pid, t.tid, stackSignal());
    const auto until = Clock::now() + limit;
    size_t answered = 0;
    while (answered < threads.size() && Clock::now() < until) {
        pollfd p{pipeIn, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        StackRecord r;
        if (::read(pipeIn, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) continue;
        for (auto& t : threads)
            if (t.tid == r.tid && !t.answered) {
                t.answered = true;
                t.record = r;
                ++answered;
            }
    }
}

// The frames from where the signal found the thread on: the handler's own
// frames and the signal trampoline are left out.
std::vector<uintptr_t> framesOf(const StackRecord& r) {
    std::vector<uintptr_t> frames;
    int from = 0;
    for (int i = 0; i < r.count; ++i)
        if (reinterpret_cast<uintptr_t>(r.frames[i]) == r.pc) from = i;
    if (from == 0 && r.pc) frames.push_back(r.pc);
    for (int i = from; i < r.count; ++i)
        frames.push_back(reinterpret_cast<uintptr_t>(r.frames[i]));
    return frames;
}

void removeFolders(Folders* folders) {
    std::error_code ec;
    const std::string tmp = fs::temp_directory_path(ec).lexically_normal().string();
    for (size_t i = 0; i < kFolderSlots; ++i) {
        if (folders->state[i].load() != 2) continue;
        const std::string path(folders->path[i], ::strnlen(folders->path[i], kFolderPathBytes));
        const fs::path p = fs::path(path).lexically_normal();
        // Only a folder below the temporary folder, named without "..".
        if (tmp.empty() || p.string().rfind(tmp + "/", 0) != 0 || path.find("/..") != std::string::npos)
            continue;
        if (fs::remove_all(p, ec) > 0 && !ec) say("[hang watchdog] removed " + path + "\n");
    }
}

// The processes the test started and their own, each held by a pidfd and
// stopped as it is found (a stopped process starts no other); looked for
// again until no new one turns up. The watchdog itself is left out (a test
// that is a subreaper has taken it over).
std::vector<int> stopDescendants(pid_t test, std::string* names) {
    std::vector<int> held;
    std::vector<pid_t> seen{test};
    for (int round = 0; round < 64; ++round) {
        std::multimap<pid_t, pid_t> children;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string id = e.path().filename().string();
            char* end = nullptr;
            const long pid = std::strtol(id.c_str(), &end, 10);
            if (!end || *end || pid <= 0) continue;
            const std::string stat = firstLine(e.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid > 0)
                children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
        }
        bool found = false;
        for (size_t i = 0; i < seen.size(); ++i) {
            const auto [from, to] = children.equal_range(seen[i]);
            for (auto it = from; it != to; ++it) {
                const pid_t pid = it->second;
                if (pid == ::getpid() || std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
                seen.push_back(pid);
                const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (fd < 0) continue;  // gone meanwhile
                ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0);
                held.push_back(fd);
                *names += " " + std::to_string(pid) + " (" +
                          firstLine("/proc/" + std::to_string(pid) + "/comm") + ")";
                found = true;
            }
        }
        if (!found) break;
    }
    return held;
}

bool waitEnded(int pidFd, milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{pidFd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

[[noreturn]] void watch(pid_t test, int pipeIn, std::chrono::seconds timeout, milliseconds fireAfter) {
    ::prctl(PR_SET_NAME, "qor-hang-watch");
    // Holds nothing of the test's but its standard error: no pipe ctest or a
    // kit reads to its end, no folder a test unmounts.
    for (int fd = 0; fd < 1024; ++fd)
        if (fd != STDERR_FILENO && fd != pipeIn) ::close(fd);
    if (::chdir("/") != 0) {}
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, test, 0));
    if (pidFd < 0) ::_exit(0);
    if (waitEnded(pidFd, fireAfter)) ::_exit(0);

    // Its steps take at most 0.85 of the margin: ctest started its clock a
    // little before the test's main armed this one.
    const milliseconds margin = hangReportMargin(timeout);
    const std::string exe = baseName(firstLine("/proc/" + std::to_string(test) + "/comm"));
    std::vector<ThreadSeen> threads = threadsOf(test);
    say("\n[hang watchdog] test process " + std::to_string(test) + " (" + exe + ") still runs " +
        std::to_string(timeout.count()) + " s, its whole time-out; the stacks of its " +
        std::to_string(threads.size()) + " threads follow, then it is ended with SIGABRT\n");
    collectStacks(test, pipeIn, threads, margin / 5);
    std::vector<uintptr_t> addresses;
    for (const auto& t : threads) {
        if (!t.answered) continue;
        const auto frames = framesOf(t.record);
        // Return addresses name the line after the call: one byte back
        // names the call itself.
        for (size_t i = 0; i < frames.size(); ++i)
            addresses.push_back(i == 0 ? frames[i] : frames[i] - 1);
    }
    const auto names = nameAddresses(test, addresses, margin / 2);
    for (const auto& t : threads) {
        std::string text =
            "[hang watchdog] thread " + std::to_string(t.tid) + " \"" + t.name + "\" (" + t.where + ")";
        if (!t.answered) {
            say(text + ": no stack (it did not take the signal in time)\n");
            continue;
        }
        text += ":\n";
        const auto frames = framesOf(t.record);
        for (size_t i = 0; i < frames.size(); ++i) {
            const uintptr_t a = i == 0 ? frames[i] : frames[i] - 1;
            const auto it = names.find(a);
            text += "    #" + std::to_string(i) + " " + hex(frames[i]) + " " +
                    (it == names.end() ? std::string("?") : it->second) + "\n";
        }
        say(text);
    }
    // What the test started goes with it: a child left running would keep
    // the test's output open, and ctest would wait out its time-out for it.
    std::string startedNames;
    const std::vector<int> started = stopDescendants(test, &startedNames);
    ::kill(test, SIGABRT);
    if (!waitEnded(pidFd, margin / 10)) {
        say("[hang watchdog] SIGABRT did not end it: SIGKILL\n");
        ::kill(test, SIGKILL);
        waitEnded(pidFd, margin / 20);
    }
    for (const int fd : started) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
    }
    if (!started.empty()) say("[hang watchdog] ended the processes the test started:" + startedNames + "\n");
    if (g_folders) removeFolders(g_folders);
    ::_exit(0);
}

}  // namespace

std::chrono::milliseconds hangReportMargin(std::chrono::seconds timeout) {
    // Whole seconds, as the test registration reckons it.
    const std::chrono::seconds tenth(timeout.count() / 10);
    return std::clamp<milliseconds>(tenth, std::chrono::seconds(3), std::chrono::minutes(2));
}

void armHangWatchdog() {
    const char* value = std::getenv("QOR_TEST_TIMEOUT");
    if (!value || !*value) return;
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    if (*end || seconds <= 0) {
        std::fprintf(stderr, "hang watchdog: QOR_TEST_TIMEOUT=%s is no number of seconds; not armed\n",
                     value);
        return;
    }
    const std::chrono::seconds timeout(seconds);
    // The test has its whole time: ctest's own time-out is later by the
    // margin the watchdog needs (see qor_gtest).
    const milliseconds fireAfter = timeout;

    void* shared =
        ::mmap(nullptr, sizeof(Folders), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) g_folders = new (shared) Folders{};
    // Loads the unwinder now: the signal handler must not load it.
    void* warm[1];
    (void)::backtrace(warm, 1);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);

    const pid_t test = ::getpid();
    const pid_t middle = ::fork();
    if (middle == 0) {
        // A grandchild of the test: init or a subreaper takes it over, so it
        // is no child of the test's.
        if (::fork() == 0) watch(test, fds[0], timeout, fireAfter);
        ::_exit(0);
    }
    ::close(fds[0]);
    if (middle < 0) {
        ::close(fds[1]);
        return;
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}
    g_stackPipe = fds[1];
    struct sigaction sa {};
    sa.sa_sigaction = onStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(stackSignal(), &sa, nullptr);
}

void removeOnHang(const std::string& path) {
    if (!g_folders || path.empty() || path.size() >= kFolderPathBytes) return;
    for (size_t i = 0; i < kFolderSlots; ++i) {
        int free = 0;
        if (!g_folders->state[i].compare_exchange_strong(free, 1)) continue;
        std::memcpy(g_folders->path[i], path.c_str(), path.size() + 1);
        g_folders->state[i].store(2);
        return;
    }
}

void forgetOnHang(const std::string& path) {
    if (!g_folders) return;
    for (size_t i = 0; i < kFolderSlots; ++i) {
        // Taken before its path is read: another thread may be clearing it.
        int set = 2;
        if (!g_folders->state[i].compare_exchange_strong(set, 1)) continue;
        if (std::strncmp(g_folders->path[i], path.c_str(), kFolderPathBytes) != 0) {
            g_folders->state[i].store(2);
            continue;
        }
        g_folders->path[i][0] = 0;
        g_folders->state[i].store(0);
        return;
    }
}

}  // namespace qor::testing::support
