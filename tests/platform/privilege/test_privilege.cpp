/*
 * Compares the process's privilege report with geteuid and the capability mask the kernel prints,
 * once as the test runs and once in a forked child that has dropped root. The other half feeds
 * made-up environments to the code that works out who started the program through sudo or pkexec
 * and which display variables that user's session needs. Those cases depend on neither the real
 * environment nor the real disk: variables come from tables, file and home lookups from a probe.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/privilege/privilege.h"
#include "testing/support/ci.h"

namespace qor::platform::privilege {
namespace {

// CAP_NET_ADMIN (bit 12) of CapEff in /proc/self/status, the kernel's own account.
bool procSaysNetAdmin() {
    // CapEff is a hexadecimal mask after a tab, which stoull skips. A mask of 1000 (hex) shifted
    // right by 12 leaves 1, so the answer is yes. With no such line the answer is no.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
    return false;
}

TEST(PrivilegeCheck, MatchesTheKernelsAccount) {
    const PrivilegeStatus s = ProcessPrivilegeCheck().check();
    EXPECT_EQ(s.root, ::geteuid() == 0);
    EXPECT_EQ(s.netAdmin, procSaysNetAdmin());
    EXPECT_FALSE(insufficientPrivilegeText().empty());
    EXPECT_NE(insufficientPrivilegeText().find("root"), std::string::npos);
}

// Root can shed what the tunnel needs: a process that gave up its identity
// is told no; one that kept root is told yes.
TEST(PrivilegeCheck, ProcessesThatGaveUpPrivileges) {
    // The drop happens in a child because it can't be undone, and the test process must stay root
    // for whatever runs after it.
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root to give privileges up");
    pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first: once the user ids are no longer 0, the right to change groups is gone.
        // Setting real, effective and saved ids together leaves no way back to root. Exit code 2
        // tells a failed drop from a wrong verdict, which is 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const PrivilegeStatus s = ProcessPrivilegeCheck().check();
        ::_exit(!s.root && !s.netAdmin && !s.sufficient() && s.netAdmin == procSaysNetAdmin() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The capability alone is enough, without root.
    PrivilegeStatus onlyCap;
    onlyCap.netAdmin = true;
    EXPECT_TRUE(onlyCap.sufficient());
    PrivilegeStatus none;
    EXPECT_FALSE(none.sufficient());
}

TEST(ElevatedStart, InvokingUserFromSudoOrPkexec) {
    struct Case {
        Environment env;
        std::optional<uid_t> uid;
        const char* via;
    };
    // An id counts only if the whole text is a number: "10x" is not read as 10, and "-1" does not
    // wrap round to the largest uid.
    const Case cases[] = {
        {{}, std::nullopt, ""},
        {{{"SUDO_UID", "1000"}}, 1000, "sudo"},
        {{{"PKEXEC_UID", "1001"}}, 1001, "pkexec"},
        {{{"SUDO_UID", "1000"}, {"PKEXEC_UID", "1002"}}, 1002, "pkexec"},  // pkexec ran last
        {{{"SUDO_UID", ""}}, std::nullopt, ""},
        {{{"SUDO_UID", "10x"}}, std::nullopt, ""},
        {{{"SUDO_UID", "-1"}}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto u = invokingUser(c.env);
        ASSERT_EQ(u.has_value(), c.uid.has_value());
        if (!u) continue;
        EXPECT_EQ(u->uid, *c.uid);
        EXPECT_EQ(u->via, c.via);
    }
}

TEST(ElevatedStart, DisplayVariablesKeptOrRecoveredFromTheInvokingUser) {
    // Only these two paths exist for the probe, and only uid 1000 has a home. So uid 1001 gains
    // nothing and keeps just its DISPLAY.
    const std::set<std::string> present = {"/run/user/1000/wayland-0", "/home/ann/.Xauthority"};
    DisplayProbe probe;
    probe.exists = [&](const std::string& p) { return present.count(p) > 0; };
    probe.homeOf = [](uid_t uid) { return uid == 1000 ? std::string("/home/ann") : std::string(); };

    struct Case {
        const char* what;
        Environment env;
        Environment expected;
    };
    // The result holds display variables alone, so HOME is absent from it. A value already set
    // wins over one found on disk; a missing Wayland name is filled in as the socket's full path.
    const Case cases[] = {
        {"plain start: as it is",
         {{"DISPLAY", ":0"},
          {"XAUTHORITY", "/x/auth"},
          {"HOME", "/home/ann"},
          {"WAYLAND_DISPLAY", "wayland-1"}},
         {{"DISPLAY", ":0"}, {"XAUTHORITY", "/x/auth"}, {"WAYLAND_DISPLAY", "wayland-1"}}},
        {"sudo kept them",
         {{"SUDO_UID", "1000"}, {"DISPLAY", ":1"}, {"XAUTHORITY", "/tmp/xauth-1"}},
         {{"DISPLAY", ":1"},
          {"XAUTHORITY", "/tmp/xauth-1"},
          {"WAYLAND_DISPLAY", "/run/user/1000/wayland-0"}}},
        {"pkexec dropped them: the Wayland socket, no guessed DISPLAY",
         {{"PKEXEC_UID", "1000"}},
         {{"WAYLAND_DISPLAY", "/run/user/1000/wayland-0"}}},
        {"sudo kept DISPLAY only: the user's .Xauthority",
         {{"SUDO_UID", "1000"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/ann/.Xauthority"}, {"WAYLAND_DISPLAY", "wayland-0"}}},
        {"an invoking user with nothing on disk",
         {{"SUDO_UID", "1001"}, {"DISPLAY", ":0"}},
         {{"DISPLAY", ":0"}}},
        {"root invoking root: nothing added", {{"SUDO_UID", "0"}}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(displayEnvironment(c.env, probe), c.expected) << c.what;
}

}  // namespace
}  // namespace qor::platform::privilege
