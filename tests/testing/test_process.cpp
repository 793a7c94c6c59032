// The process kit: what a started program gets (environment, output to a
// file or a pipe), a start that fails said as such, the stop that must end
// even a process that ignores SIGTERM, and no child left once the object
// goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/process.h"
#include "testing/support/support.h"

namespace pr = qor::testing::process;
namespace support = qor::testing::support;
using namespace std::chrono_literals;

namespace {

pr::ProcessSetup shell(const std::string& script) {
    pr::ProcessSetup s;
    s.argv = {"/bin/sh", "-c", script};
    return s;
}

// Every line the pipe brings until its end.
std::vector<std::string> lines(pr::Process& p) {
    std::vector<std::string> all;
    while (auto l = p.readLine(10s))
        all.push_back(*l);
    return all;
}

// stop() sends SIGTERM and, where that is ignored, SIGKILL: either way the
// process has ended and been reaped when it returns.
TEST(Process, StopEndsTheProcessEvenWhenItIgnoresSigterm) {
    struct Case {
        const char* script;
        int endedBy;
    };
    for (const Case& c : {Case{"echo ready; exec sleep 60", SIGTERM},
                          Case{"trap '' TERM; echo ready; exec sleep 60", SIGKILL}}) {
        support::TempDir dir;
        pr::ProcessSetup s = shell(c.script);
        s.cwd = dir.path();
        s.output = dir.path() + "/out.txt";
        pr::Process p(s);
        ASSERT_TRUE(p.started()) << p.failure();
        // Only once the shell has set its trap.
        ASSERT_TRUE(support::eventually([&] { return support::readFile(s.output) == "ready\n"; }, 10s))
            << c.script;
        EXPECT_TRUE(p.running());
        const auto status = p.stop(5s);
        ASSERT_TRUE(status.has_value()) << c.script;
        EXPECT_TRUE(WIFSIGNALED(*status)) << c.script << " " << *status;
        EXPECT_EQ(WTERMSIG(*status), c.endedBy) << c.script;
        EXPECT_TRUE(p.ended());
        EXPECT_FALSE(p.running());
        EXPECT_FALSE(p.signal(0)) << "a process that ended takes no signal";
    }
}

// Standard output through the pipe, line by line; standard error joins it
// only when asked.
TEST(Process, PipedOutputComesLineByLine) {
    struct Case {
        bool errorsToPipe;
        std::vector<std::string> lines;
    };
    for (const Case& c : {Case{false, {"one", "three"}}, Case{true, {"one", "two", "three"}}}) {
        pr::ProcessSetup s = shell("echo one; echo two >&2; printf 'thr'; sleep 0.1; echo ee");
        s.pipeOutput = true;
        s.errorsToPipe = c.errorsToPipe;
        if (!c.errorsToPipe) s.quiet = true;  // the error line goes to /dev/null, not the test's log
        pr::Process p(s);
        ASSERT_TRUE(p.started()) << p.failure();
        EXPECT_EQ(lines(p), c.lines) << c.errorsToPipe;
        const auto status = p.waitExit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(pr::exitCode(*status), 0);
    }
}

// The output file is emptied at the start, or added to when asked; the
// environment is this process's unless one is given, and then only that.
TEST(Process, OutputFileAndEnvironment) {
    const support::ScopedEnv mark("QOR_PROCESS_MARK", "inherited");
    struct Case {
        bool append;
        std::optional<std::vector<std::string>> env;
        std::string file;
    };
    for (const Case& c :
         {Case{false, std::nullopt, "inherited\n"}, Case{true, std::nullopt, "before\ninherited\n"},
          Case{false, std::vector<std::string>{"QOR_PROCESS_MARK=given"}, "given\n"},
          Case{false, std::vector<std::string>{}, "\n"}}) {
        support::TempDir dir;
        support::writeFile(dir.path() + "/out.txt", "before\n");
        pr::ProcessSetup s = shell("echo \"$QOR_PROCESS_MARK\"");
        s.output = dir.path() + "/out.txt";
        s.appendOutput = c.append;
        s.env = c.env;
        pr::Process p(s);
        ASSERT_TRUE(p.started()) << p.failure();
        ASSERT_TRUE(p.waitExit(10s).has_value());
        EXPECT_EQ(support::readFile(s.output), c.file) << c.append << " " << c.env.has_value();
    }
}

// A program that cannot start is no started process: the reason is said,
// and the child's status is that of a failed set-up.
TEST(Process, AStartThatFailsIsSaid) {
    support::TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
    };
    for (const Case& c : {Case{{dir.path() + "/missing"}, ""}, Case{{"qor-no-such-program-anywhere"}, ""},
                          Case{{"/bin/true"}, dir.path() + "/no-folder"}}) {
        pr::ProcessSetup s;
        s.argv = c.argv;
        s.cwd = c.cwd;
        pr::Process p(s);
        EXPECT_FALSE(p.started()) << c.argv[0];
        EXPECT_FALSE(p.failure().empty()) << c.argv[0];
        const auto status = p.waitExit(10s);
        ASSERT_TRUE(status.has_value()) << c.argv[0];
        ASSERT_TRUE(WIFEXITED(*status)) << c.argv[0];
        EXPECT_GE(WEXITSTATUS(*status), 120) << c.argv[0];
        EXPECT_LE(WEXITSTATUS(*status), 127) << c.argv[0];
    }
    pr::ProcessSetup none;
    EXPECT_FALSE(pr::Process(none).started());
}

// Whatever the test did with it, no child is left once the object goes: not
// running, not a zombie.
TEST(Process, NoChildIsLeftOnceTheObjectGoes) {
    pid_t pid = -1;
    {
        pr::Process p(shell("trap '' TERM; exec sleep 60"));
        ASSERT_TRUE(p.started()) << p.failure();
        pid = p.pid();
        ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped already";
}

}  // namespace
