/*
 * Gives tests their temporary folders, hex texts, timed waits and child programs. runProgram ties
 * several of these together: it makes a TempDir, writes the input there, lets the child write its
 * output to files beside it, polls for its end and reads those files back before the folder goes.
 * lineStartingWith is a condition handed to eventually, and both eventually and runProgram stretch
 * their limits through scaled. TempDir tells the hang watchdog of its folder when it is made and
 * again once it is removed.
 */
#include "testing/support/support.h"

#include "testing/support/hang_watchdog.h"
#include "testing/support/timing.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qor::testing::support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in tmpl's own buffer, so on success tmpl already holds the real
    // name.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    removeOnHang(path_);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    // Forgetting comes second, so a hang during the removal still leaves the folder to the
    // watchdog.
    fs::remove_all(path_, ec);
    forgetOnHang(path_);
}

std::string readFile(const std::string& path) {
    // Plain reads: a stream's buffer throws on a read error (a /proc file of
    // a process that ended after the open, a folder), where this says what
    // it read so far.
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file, negative a real error; both keep what came before. The loop
        // asks for no size first, as /proc files report 0.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string toHex(const std::string& bytes, const std::string& separator) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * (2 + separator.size()));
    // unsigned keeps bytes from 0x80 up positive, so both indexes stay within 0..15: 0xAF gives 10
    // and 15, "af".
    for (unsigned char c : bytes) {
        if (!out.empty()) out += separator;
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string fromHex(const std::string& text) {
    std::string out;
    // The first digit of a pair waiting for its second, or -1 for none. Skipped characters leave
    // it alone, so "4a" and "4 a" both give 4 * 16 + 10 = 74.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last ask, so a condition that came true during the final sleep still counts.
    return cond();
}

std::optional<std::string> lineStartingWith(const std::string& file, const std::string& prefix,
                                            std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    eventually(
        [&] {
            // Opened anew on each try, so a file made or extended since the last one is seen.
            std::ifstream in(file);
            for (std::string l; std::getline(in, l);)
                if (l.rfind(prefix, 0) == 0) {
                    found = l.substr(prefix.size());
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& input,
                      std::chrono::milliseconds limit) {
    ProgramRun run;
    if (args.empty()) return run;
    TempDir dir("qor-run");
    if (dir.path().empty()) {
        run.err = "no temporary folder";
        return run;
    }
    const std::string inPath = dir.path() + "/in", outPath = dir.path() + "/out",
                      errPath = dir.path() + "/err";
    writeFile(inPath, input);
    // The child's opens below carry no O_CREAT, so both files must exist before the spawn.
    writeFile(outPath, "");
    writeFile(errPath, "");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    // argv needs writable strings and points into this copy, which must stay unchanged until the
    // spawn.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& a : words)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Passing environ gives the child the variables as they stand now, ScopedEnv's changes
    // included.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        run.err = "posix_spawnp failed";
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    int status = 0;
    bool timedOut = false;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return run;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child, so no zombie stays and it has stopped writing before its
            // files are read.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    // The child may exit by itself just before the kill, so status alone could show a normal exit;
    // timedOut keeps exitCode at -1 then.
    if (!timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

std::vector<int> childrenOf(int parent) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        // "pid (comm) state ppid ...": the name may hold anything but ends
        // at the last parenthesis.
        const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        // A process that ended since it was listed reads as empty text and is passed over.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // For "12 (a) b) S 7" the scan starts after the last parenthesis and yields state S,
        // parent 7.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<int>(pid));
    }
    ::closedir(d);
    return out;
}

}  // namespace qor::testing::support
