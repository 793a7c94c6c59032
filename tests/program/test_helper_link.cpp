// How a client finds its root helper, and that a root client (or one with
// no helper to be had) sets none of the platform's seams.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/route.h"
#include "platform/netlink/writer.h"
#include "platform/resolvconf/resolvconf.h"
#include "program/helper_link.h"
#include "testing/support/support.h"

namespace {

using qor::program::HelperPlan;

// A machine with the given variables and executables; the helpers in
// `refused` fail the root check.
qor::program::HelperProbe machine(std::string socket, std::set<std::string> executables,
                                  std::set<std::string> refused = {}) {
    qor::program::HelperProbe p;
    p.refusal = [refused](const std::string& path, std::string* resolved) {
        *resolved = path;
        return refused.count(path) ? path + " is not root's" : std::string();
    };
    p.env = [socket](const char* name) {
        if (std::string(name) == "QOR_HELPER_SOCKET") return socket;
        if (std::string(name) == "PATH") return std::string("bin:/usr/local/bin:/usr/bin");
        return std::string();
    };
    p.executable = [executables](const std::string& path) { return executables.count(path) > 0; };
    return p;
}

TEST(HelperPlan, ChosenOnlyWithoutPrivilegesAndWhereAHelperCanBeHad) {
    const std::set<std::string> both{"/opt/qor/qorhelper", "/usr/bin/pkexec"};
    struct Row {
        const char* what;
        bool privileged;
        std::string socket;
        std::set<std::string> executables;
        HelperPlan::Way way;
        std::string where;  // the socket, or "helper via pkexec"
        std::set<std::string> refused = {};
    };
    const Row table[] = {
        {"root, with everything", true, "/run/qorhelper.sock", both, HelperPlan::Way::Alone, ""},
        {"user, socket named", false, "/run/qorhelper.sock", both, HelperPlan::Way::Socket,
         "/run/qorhelper.sock"},
        {"user, helper and pkexec", false, "", both, HelperPlan::Way::Pkexec,
         "/opt/qor/qorhelper via /usr/bin/pkexec"},
        {"user, no pkexec", false, "", {"/opt/qor/qorhelper"}, HelperPlan::Way::Alone, ""},
        {"user, pkexec only in a relative folder",
         false,
         "",
         {"/opt/qor/qorhelper", "bin/pkexec"},
         HelperPlan::Way::Alone,
         ""},
        {"user, no helper there", false, "", {"/usr/bin/pkexec"}, HelperPlan::Way::Alone, ""},
        {"user, a helper root may not run",
         false,
         "",
         both,
         HelperPlan::Way::Alone,
         "",
         {"/opt/qor/qorhelper"}},
        {"user, socket named, helper refused",
         false,
         "/run/qorhelper.sock",
         both,
         HelperPlan::Way::Socket,
         "/run/qorhelper.sock",
         {"/opt/qor/qorhelper"}},
    };
    for (const auto& r : table) {
        const HelperPlan plan = qor::program::planHelper(r.privileged, "/opt/qor/qorhelper",
                                                         machine(r.socket, r.executables, r.refused));
        EXPECT_EQ(plan.way, r.way) << r.what;
        EXPECT_EQ(plan.refused.empty(), r.way != HelperPlan::Way::Alone || r.refused.empty()) << r.what;
        const std::string where = plan.way == HelperPlan::Way::Socket ? plan.socketPath
                                  : plan.way == HelperPlan::Way::Pkexec
                                      ? plan.helperPath + " via " + plan.pkexecPath
                                      : "";
        EXPECT_EQ(where, r.where) << r.what;
    }
}

// Through pkexec root runs only a file that no account but root could have
// put or changed there. A file system of lstat facts, the helper at
// /usr/libexec/qorclient/qorhelper.
TEST(HelperRefusal, RootRunsOnlyAFileNoOtherAccountCouldHavePutThere) {
    using qor::program::PathFacts;
    const std::string helper = "/usr/libexec/qorclient/qorhelper";
    const PathFacts rootFile{0, 0, S_IFREG | 0755}, rootDir{0, 0, S_IFDIR | 0755};
    struct Row {
        const char* what;
        std::string path;  // whose facts change
        std::optional<PathFacts> facts;
        std::string refusal;  // "" taken, else the text's start
    };
    const Row table[] = {
        {"installed as root's", helper, rootFile, ""},
        {"root's group may write", helper, PathFacts{0, 0, S_IFREG | 0775}, ""},
        {"the user's file (a build)", helper, PathFacts{1000, 1000, S_IFREG | 0755},
         helper + " is not root's"},
        {"root's, any account writes", helper, PathFacts{0, 0, S_IFREG | 0757},
         helper + " can be written by other accounts"},
        {"root's, another group writes", helper, PathFacts{0, 100, S_IFREG | 0775},
         helper + " can be written by other accounts"},
        {"a link", helper, PathFacts{0, 0, S_IFLNK | 0777}, helper + " is not a regular file"},
        {"missing", helper, std::nullopt, helper + " is not there"},
        {"folder of the user's", "/usr/libexec/qorclient", PathFacts{1000, 1000, S_IFDIR | 0755},
         "the folder /usr/libexec/qorclient is not root's"},
        {"a parent any account writes", "/usr", PathFacts{0, 0, S_IFDIR | 0777},
         "the folder /usr can be written by other accounts"},
        {"a sticky shared folder", "/usr/libexec", PathFacts{0, 0, S_IFDIR | 01777},
         "the folder /usr/libexec can be written by other accounts"},
        {"the root folder of the user's", "/", PathFacts{1000, 0, S_IFDIR | 0755},
         "the folder / is not root's"},
    };
    for (const auto& r : table) {
        const auto lookup = [&](const std::string& p) -> std::optional<PathFacts> {
            if (p == r.path) return r.facts;
            return p == helper ? rootFile : rootDir;
        };
        EXPECT_EQ(qor::program::helperRefusal(helper, lookup), r.refusal) << r.what;
    }
    EXPECT_NE(qor::program::helperRefusal("opt/qorhelper", [&](const std::string&) { return rootFile; }), "");
}

// On the real file system: a helper the test made (the user's, or root's
// in a temporary folder every account can write into) is refused, the
// machine's own shell passes, reached through a link to its real path.
TEST(HelperRefusal, TheSystemCheckRefusesAHelperTheUserCouldReplace) {
    const auto probe = qor::program::systemHelperProbe();
    qor::testing::support::TempDir dir("qor_helper_check");
    const std::string fake = dir.path() + "/qorhelper";
    qor::testing::support::writeFile(fake, "#!/bin/sh\nid\n");
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    // Root's test stands in for the user: the file becomes nobody's.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(fake.c_str(), 65534, 65534), 0);
    }
    std::string resolved;
    const std::string refusal = probe.refusal(fake, &resolved);
    EXPECT_EQ(refusal, resolved + " is not root's");
    qor::program::HelperProbe real = qor::program::systemHelperProbe();
    real.env = [](const char* name) { return std::string(name) == "PATH" ? "/usr/bin" : ""; };
    real.executable = [](const std::string&) { return true; };
    const HelperPlan refused = qor::program::planHelper(false, fake, real);
    EXPECT_EQ(refused.way, HelperPlan::Way::Alone);
    EXPECT_EQ(refused.refused, refusal);

    const std::string link = dir.path() + "/sh";
    ASSERT_EQ(::symlink("/bin/sh", link.c_str()), 0);
    resolved.clear();
    EXPECT_EQ(probe.refusal(link, &resolved), "");
    char* real_sh = ::realpath("/bin/sh", nullptr);
    ASSERT_NE(real_sh, nullptr);
    EXPECT_EQ(resolved, real_sh);
    std::free(real_sh);
    ::unlink(link.c_str());
    ::unlink(fake.c_str());
}

TEST(HelperLink, WithoutAHelperNothingIsSetAndNothingMoves) {
    namespace nl = qor::platform::netlink;
    const std::string lockDir = qor::platform::netcmdlock::lockDirectory();
    qor::program::HelperLink link(
        qor::program::planHelper(true, "/opt/qor/qorhelper",
                                 machine("/run/qorhelper.sock", {"/usr/bin/pkexec"})),
        "qortap0");
    EXPECT_FALSE(link.available());
    EXPECT_FALSE(link.useOwnFolders());
    EXPECT_FALSE(link.ensure());
    EXPECT_EQ(qor::platform::netcmdlock::lockDirectory(), lockDir);
    EXPECT_EQ(nl::linkWriter(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<nl::LinuxRouteTable>(nl::routeTable()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<qor::platform::dnsfilter::NftFilterEngine>(
                  qor::platform::dnsfilter::filterEngine()),
              nullptr);
}

// With a helper, what the client writes is the user's: its lock folder and
// the resolver layer's state go to "$XDG_RUNTIME_DIR/qorclient", made 0700.
TEST(HelperLink, AClientWithAHelperKeepsItsStateInTheUsersRuntimeFolder) {
    namespace lk = qor::platform::netcmdlock;
    namespace rc = qor::platform::resolvconf;
    struct Restore {
        std::string lock = lk::lockDirectory(), state = rc::stateDirectory(), run = rc::runDirectory();
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string runtimeValue = runtime ? runtime : "";
        ~Restore() {
            lk::setLockDirectory(lock);
            rc::setStateDirectory(state);
            rc::setRunDirectory(run);
            if (runtime)
                ::setenv("XDG_RUNTIME_DIR", runtimeValue.c_str(), 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
        }
    } restore;
    const qor::testing::support::TempDir dir("qor-runtime");
    ASSERT_FALSE(dir.path().empty());
    const std::string& runtime = dir.path();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    HelperPlan plan;
    plan.way = HelperPlan::Way::Socket;
    plan.socketPath = runtime + "/helper.sock";
    qor::program::HelperLink link(plan, "qortap0");
    EXPECT_TRUE(link.useOwnFolders());
    const std::string own = runtime + "/qorclient";
    EXPECT_EQ(lk::lockDirectory(), own);
    EXPECT_EQ(rc::stateDirectory(), own);
    EXPECT_EQ(rc::runDirectory(), own);
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
