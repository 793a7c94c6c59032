#pragma once
// Test fixture support: a private temporary folder that the engine's log
// writes into, so no test ever writes app.log beside the sources.

#include <regex>
#include <string>

namespace tunproxy::testing {

// Creates a fresh temporary folder and points the log at "<folder>/app.log";
// the destructor resets the log state and removes the folder.
class LogDir {
public:
    LogDir();
    ~LogDir();
    LogDir(const LogDir&) = delete;
    LogDir& operator=(const LogDir&) = delete;
    const std::string& dir() const { return dir_; }
    std::string logPath() const { return dir_ + "/app.log"; }
    // The log file's whole text ("" when it does not exist), once the lines
    // queued so far are written out.
    std::string read() const;

private:
    std::string dir_;
    std::string previous_;
};

std::string readFile(const std::string& path);

// What a log of numbered lines ("<word> 00042 <filler>", one per call, each
// with its stamp) kept when some were dropped: the lines that came, and the
// notices matching `notice` (its first group the count) that said the rest.
// A line that is neither, changed, or out of order fails the test.
struct NumberedLines {
    int kept = 0;
    int notices = 0;
    unsigned long long dropped = 0;
};
NumberedLines countNumberedLines(const std::string& text, const std::string& word, const std::string& filler,
                                 const std::regex& notice);

}  // namespace tunproxy::testing

// A death test that reads what the child wrote: stmt must end the process
// with status 1 through the engine's fatal stop ("Exiting due to fatal
// error" in the log) after logging `text`. Any other exit(1) fails it.
#define EXPECT_FATAL_LOGGED(stmt, text)                                                                  \
    do {                                                                                                 \
        ::tunproxy::testing::LogDir qorFatalLog_;                                                        \
        EXPECT_EXIT(stmt, ::testing::ExitedWithCode(1), "");                                             \
        const std::string qorFatalText_ = qorFatalLog_.read();                                           \
        EXPECT_NE(qorFatalText_.find(text), std::string::npos) << "log:\n" << qorFatalText_;             \
        EXPECT_NE(qorFatalText_.find("Exiting due to fatal error"), std::string::npos) << "log:\n"       \
                                                                                       << qorFatalText_; \
    } while (0)
