#pragma once
// Small helpers tests share: a private temporary folder, whole-file reads and
// writes, hex texts, and running an outside program with fixed arguments.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing::support {

// A fresh folder below the system's temporary folder, removed with all it
// holds when the object goes; path() is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole file; empty when it cannot be opened, what was read before a
// read error (never an exception).
std::string readFile(const std::string& path);
// Replaces the file's content with `bytes`.
void writeFile(const std::string& path, const std::string& bytes);

// Lowercase hex of every byte, `separator` between bytes (none by default).
std::string toHex(const std::string& bytes, const std::string& separator = "");
// Bytes of a hex text; anything but hex digits (spaces, colons) is passed
// over. Throws std::invalid_argument on an odd number of digits, a slip in a
// test's table.
std::string fromHex(const std::string& text);

// Asks `cond` every 10 ms until it holds or `limit` (scaled, timing.h)
// passes; its last answer.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits (as eventually does) until `file` holds a line that starts with
// `prefix`; the rest of that line, or nullopt when none came in time.
std::optional<std::string> lineStartingWith(const std::string& file, const std::string& prefix,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));

struct ProgramRun {
    int exitCode = -1;  // exit status; -1 when it could not run, ended by a signal or ran out of time
    std::string out;    // standard output, bytes as written
    std::string err;    // standard error
};

// Runs args[0] (looked up in PATH unless it holds a '/') with the fixed words
// args[1..] (no shell), `input` on its standard input. Files stand in for
// pipes, so nothing can block on a full one; killed when `limit` (scaled,
// timing.h) passes.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& input = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// The processes whose parent is `parent` now (read from /proc).
std::vector<int> childrenOf(int parent);

// An environment variable set (or, given null, unset) for one scope and put
// back as it was after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qor::testing::support
