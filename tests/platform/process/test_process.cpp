/*
 * Runs real programs through the spawning runner and checks what comes back as started, exit code
 * and error. The default runner adds handlers, looked up by a program's short name, which can
 * answer for Windows network tools; without a handler those runs fail. The call log and the
 * current command runner are shared by the whole process, so the tests that touch them switch them
 * back at the end. The last test forks children in different states to pin down what counts as a
 * running process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/calllog.h"
#include "platform/process/process.h"
#include "testing/platformfakes/runner.h"

namespace qor::platform::process {
namespace {

using V = std::vector<std::string>;

TEST(ProgramName, Table) {
    // Either kind of slash ends the directory part, letters become lower case and one ".exe" is
    // cut off, so "a.exe.exe" keeps its first. A bare ".exe" stays, as cutting it would leave no
    // name.
    struct {
        const char* path;
        const char* name;
    } cases[] = {{"C:\\Windows\\system32\\NETSH.EXE", "netsh"},
                 {"C:\\Windows\\system32\\route.exe", "route"},
                 {"/usr/bin/ip", "ip"},
                 {"ipconfig", "ipconfig"},
                 {"a.exe.exe", "a.exe"},
                 {".exe", ".exe"}};
    for (auto c : cases)
        EXPECT_EQ(programName(c.path), c.name) << c.path;
}

TEST(SpawnRunner, ExitCodesAndEnvironment) {
    SpawnRunner r;
    struct Case {
        const char* name;
        RunRequest req;
        bool started;
        int code;
    };
    // printenv exits with 0 if the variable is set and 1 if not. The HOME case therefore shows
    // that a given environment replaces the parent's instead of adding to it. A run that never
    // started has exit code -1, which no program can return.
    const Case cases[] = {
        {"true", {{"/bin/true"}, std::nullopt, true}, true, 0},
        {"false", {{"/bin/false"}, std::nullopt, true}, true, 1},
        {"path_lookup", {{"true"}, std::nullopt, true}, true, 0},
        {"env_given", {{"/usr/bin/printenv", "QOR_X"}, V{"QOR_X=1"}, true}, true, 0},
        {"env_replaces_ours", {{"/usr/bin/printenv", "HOME"}, V{"QOR_X=1"}, true}, true, 1},
        {"missing_program", {{"/nonexistent/prog"}, std::nullopt, true}, false, -1},
        {"windows_path", {{"C:\\Windows\\system32\\netsh.exe"}, std::nullopt, true}, false, -1},
        {"empty", {{}, std::nullopt, true}, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult res = r.run(c.req);
        EXPECT_EQ(res.started, c.started);
        EXPECT_EQ(res.exitCode, c.code);
        if (!c.started) {
            EXPECT_NE(res.error, 0);
        }
    }
}

TEST(SpawnRunner, ArgumentsAreNotInterpretedByAShell) {
    SpawnRunner r;
    // Through a shell "; exit 3" would change the outcome; as one argument
    // it is just a (missing) variable name.
    RunResult res = r.run({{"/usr/bin/printenv", "X; exit 3"}, V{}, true});
    EXPECT_TRUE(res.started);
    // A shell would have ended with 3; printenv's 1 means it looked for a variable with that whole
    // text as its name.
    EXPECT_EQ(res.exitCode, 1);
}

TEST(DefaultRunner, NetworkShellProgramsFailUnlessAHandlerPerformsThem) {
    DefaultRunner d;
    // Cleared before the first run and disabled after the last, so that the count below covers
    // exactly the runs of this test.
    kernel::callLog().clear();
    kernel::callLog().setEnabled(true);
    // Nothing answers for the platform's own programs: no success is made up.
    RunResult a =
        d.run({{"C:\\Windows\\system32\\netsh.exe", "interface", "ip", "show"}, std::nullopt, true});
    RunResult b = d.run({{"C:\\Windows\\system32\\ROUTE.EXE", "ADD"}, std::nullopt, true});
    RunResult c = d.run({{"/bin/false"}, std::nullopt, true});
    // The handler is registered under the short name, yet the request carries the full path. It
    // returns the argument count as exit code, so the 2 seen below (program and "/flushdns") shows
    // that the request reached it whole.
    d.setHandler("ipconfig", [](const RunRequest& req) {
        return RunResult{true, static_cast<int>(req.argv.size()), 0};
    });
    RunResult e = d.run({{"C:\\Windows\\system32\\ipconfig.exe", "/flushdns"}, std::nullopt, true});
    // A null handler takes the entry out again, and the same command then fails to start.
    d.setHandler("ipconfig", nullptr);
    RunResult f = d.run({{"C:\\Windows\\system32\\ipconfig.exe", "/flushdns"}, std::nullopt, true});
    kernel::callLog().setEnabled(false);

    EXPECT_FALSE(a.started);
    EXPECT_EQ(a.error, ENOENT);
    EXPECT_FALSE(b.started);
    EXPECT_TRUE(c.started);
    EXPECT_EQ(c.exitCode, 1);
    EXPECT_TRUE(e.started);
    EXPECT_EQ(e.exitCode, 2);
    EXPECT_FALSE(f.started);
    auto log = kernel::callLog().entriesOf("process");
    // All five runs are logged, including those that did not start and the one the handler
    // answered.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "run C:\\Windows\\system32\\netsh.exe interface ip show");
}

TEST(CommandRunner, ReplaceableForTests) {
    auto rec = std::make_shared<qor::testing::RecordingRunner>();
    setCommandRunner(rec);
    commandRunner()->run({{"/bin/false"}, std::nullopt, true});
    EXPECT_EQ(rec->requests().size(), 1u);
    // Null brings the default runner back; the address comparison shows it is the shared one and
    // not a fresh copy.
    setCommandRunner(nullptr);
    EXPECT_EQ(commandRunner().get(), &defaultRunner());
    EXPECT_FALSE(executablePath().empty());
}

// A copy that was killed but whose parent has not reaped it yet (a launcher
// that never waits for its children) is no running copy: what it left is
// swept. kill(pid, 0) still answers for such a zombie. A process of the
// machine (pid 1, another account's where this test runs without root) runs.
TEST(ProcessRuns, AZombieIsNotARunningProcess) {
    // This child stays alive until the SIGKILL at the end, so its row can't change during the
    // checks.
    const pid_t waiting = ::fork();
    ASSERT_GE(waiting, 0);
    if (waiting == 0) {
        for (;;)
            ::pause();
    }
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    // Ended, and left unreaped.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped. Without this wait the child might
    // still be running when its row is checked.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const pid_t reaped = ::fork();
    ASSERT_GE(reaped, 0);
    if (reaped == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);

    // Signal 0 sent to pid 0 goes to the caller's own process group and succeeds, so kill alone
    // would report "no process id" as running.
    struct Row {
        const char* what;
        pid_t pid;
        bool runs;
    } rows[] = {{"this process", ::getpid(), true},
                {"a child that waits", waiting, true},
                {"pid 1", 1, true},
                {"a child that ended, not reaped", zombie, false},
                {"a child that ended and was reaped", reaped, false},
                {"no process id", 0, false}};
    for (const Row& r : rows)
        EXPECT_EQ(processRuns(r.pid), r.runs) << r.what;

    ::kill(waiting, SIGKILL);
    EXPECT_EQ(::waitpid(waiting, nullptr, 0), waiting);
    // Getting the pid back here also shows that processRuns did not reap the child itself.
    EXPECT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

}  // namespace
}  // namespace qor::platform::process
