#include "tests/common/tunproxy/support_logdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/tunproxy/base/error.h"

namespace tunproxy::testing {

namespace {
// A death test run in the "threadsafe" style builds its fixture again in a
// re-executed child, which then dies without destroying it: such a child's
// folder is named after its parent, which removes it with its own.
std::string childPrefix(long parent) {
    return "tunproxy-log-child-" + std::to_string(parent) + "-";
}
// The style may be switched inside the test, after the child built its
// fixture: the re-executed child is told by its command line.
bool inDeathTestChild() {
    return !GTEST_FLAG_GET(internal_run_death_test).empty() || ::testing::internal::InDeathTestChild();
}
}  // namespace

LogDir::LogDir() {
    const std::string name = inDeathTestChild() ? childPrefix(static_cast<long>(::getppid())) + "XXXXXX"
                                                : std::string("tunproxy-log-XXXXXX");
    std::string templ = (std::filesystem::temp_directory_path() / name).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    previous_ = log_file_path_get();
    log_state_reset();
    log_file_path_set(logPath().c_str());
}

LogDir::~LogDir() {
    log_state_reset();
    log_file_path_set(previous_.c_str());
    log_file_limit_set(64L * 1024 * 1024);
    debug_level_set(0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (inDeathTestChild()) return;
    const std::string prefix = childPrefix(static_cast<long>(::getpid()));
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove_all(e.path(), ec);
}

std::string LogDir::read() const {
    log_flush();
    return readFile(logPath());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

NumberedLines countNumberedLines(const std::string& text, const std::string& word, const std::string& filler,
                                 const std::regex& notice) {
    NumberedLines got;
    const std::string scan = " " + word + " %d";
    int prev = -1;
    size_t start = 0;
    while (start < text.size()) {
        if (text.compare(start, std::string::npos, " ") == 0) break;  // the blank after the last line
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "a line without its end: " << text.substr(start, 200);
            return got;
        }
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        std::smatch m;
        if (std::regex_match(line, m, notice)) {
            got.dropped += std::stoull(m[1]);
            ++got.notices;
            continue;
        }
        int i = -1;
        if (std::sscanf(line.c_str(), scan.c_str(), &i) != 1) {
            ADD_FAILURE() << "not a numbered line: " << line;
            return got;
        }
        char want[160];
        std::snprintf(want, sizeof want, "%s %05d %s", word.c_str(), i, filler.c_str());
        EXPECT_EQ(line.substr(line.find(word)), want);
        EXPECT_GT(i, prev);
        prev = i;
        ++got.kept;
    }
    return got;
}

}  // namespace tunproxy::testing
