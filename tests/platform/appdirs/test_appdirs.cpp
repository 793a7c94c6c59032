// Where the program keeps its files: beside an executable the user can
// write, the XDG base folders (with their places under HOME) when installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "platform/appdirs/appdirs.h"
#include "testing/support/support.h"

namespace {

namespace ad = qor::platform::appdirs;

// Checks which folders the program picks for its files and how missing ones are made. The table
// test describes a machine as plain data in a Box, machineOf turns that into the callbacks of an
// ad::Machine, and the result of decide is compared with the folders the row expects. The other
// tests use the real system: makeFolder and the system's ownFolder work on paths under a temporary
// folder, and current is compared with the path of the running test. The umask belongs to the
// whole process, so the test that changes it puts it back.
struct Box {
    std::string executable;
    std::map<std::string, std::string> env;
    std::set<std::string> writable;  // folders
    std::set<std::string> files;
    std::string passwdHome = "/home/pw";
    std::set<std::string> othersHomes;  // folders (and all below) of another account's
};

// Each callback captures its own copy of the field it needs, so the Machine stays valid after the
// Box is gone.
ad::Machine machineOf(const Box& s) {
    ad::Machine m;
    m.executable = s.executable;
    m.env = [env = s.env](const char* name) {
        auto it = env.find(name);
        // An unset variable reads as an empty string, so decide cannot tell the two apart through
        // this callback.
        return it == env.end() ? std::string() : it->second;
    };
    // Exact match only: listing /home/ann/bin says nothing about /home/ann or the folders below
    // /home/ann/bin.
    m.writable = [w = s.writable](const std::string& f) { return w.count(f) > 0; };
    m.exists = [f = s.files](const std::string& p) { return f.count(p) > 0; };
    m.passwdHome = [h = s.passwdHome] { return h; };
    m.ownFolder = [others = s.othersHomes](const std::string& f) {
        // The added slash keeps the match to whole path components: with /home/ann listed,
        // /home/ann/.config is another's, but /home/anna is not.
        for (const std::string& o : others)
            if (f == o || f.rfind(o + "/", 0) == 0) return false;
        return true;
    };
    return m;
}

TEST(AppDirs, BesideAWritableExecutableElseTheUsersXdgFolders) {
    const std::map<std::string, std::string> homeOnly{{"HOME", "/home/ann"}};
    const std::map<std::string, std::string> allXdg{{"HOME", "/home/ann"},
                                                    {"XDG_CONFIG_HOME", "/x/conf"},
                                                    {"XDG_STATE_HOME", "/x/state"},
                                                    {"XDG_CACHE_HOME", "/x/cache"}};
    // Rows that list this file expect an installed layout even when /usr/bin is writable, as in
    // the two root rows. The /home/ann/bin row is writable too but has no helper, and expects its
    // files beside the executable.
    const std::string helper = "/usr/libexec/qorclient/qorhelper";
    struct Row {
        const char* what;
        Box setup;
        bool installed;
        std::string config, state, cache, data, helper;
    };
    // The inner braces fill Box in field order, and omitted trailing fields keep their defaults.
    // That is why the /opt/q row, with no HOME, expects /home/pw, while the sudo row sets /root
    // and marks /home/ann as another account's, so both its HOME and its XDG_CONFIG_HOME are
    // passed over.
    const Row table[] = {
        {"a build tree the user writes",
         {"/home/ann/src/build/plain/src/program/qorclient",
          homeOnly,
          {"/home/ann/src/build/plain/src/program"}},
         false,
         "/home/ann/src/build/plain/src/program",
         "/home/ann/src/build/plain/src/program",
         "/home/ann/src/build/plain/src/program",
         "/home/ann/src/build/plain/src/program",
         "/home/ann/src/build/plain/src/program"},
        {"a copy in the user's folder, even under bin",
         {"/home/ann/bin/qorclient", homeOnly, {"/home/ann/bin"}},
         false,
         "/home/ann/bin",
         "/home/ann/bin",
         "/home/ann/bin",
         "/home/ann/bin",
         "/home/ann/bin"},
        {"installed, XDG unset: the places under HOME",
         {"/usr/bin/qorclient", homeOnly, {}, {helper}},
         true,
         "/home/ann/.config/qorclient",
         "/home/ann/.local/state/qorclient",
         "/home/ann/.cache/qorclient",
         "/usr/share/qorclient",
         "/usr/libexec/qorclient"},
        {"installed, XDG set",
         {"/usr/bin/qorclient", allXdg, {}, {helper}},
         true,
         "/x/conf/qorclient",
         "/x/state/qorclient",
         "/x/cache/qorclient",
         "/usr/share/qorclient",
         "/usr/libexec/qorclient"},
        {"installed, relative or empty XDG values are ignored",
         {"/usr/bin/qorclient",
          {{"HOME", "/home/ann"},
           {"XDG_CONFIG_HOME", "conf"},
           {"XDG_STATE_HOME", ""},
           {"XDG_CACHE_HOME", "./c"}},
          {},
          {helper}},
         true,
         "/home/ann/.config/qorclient",
         "/home/ann/.local/state/qorclient",
         "/home/ann/.cache/qorclient",
         "/usr/share/qorclient",
         "/usr/libexec/qorclient"},
        {"installed, no HOME: the account's home",
         {"/opt/q/bin/qorclient", {}, {}, {}},
         true,
         "/home/pw/.config/qorclient",
         "/home/pw/.local/state/qorclient",
         "/home/pw/.cache/qorclient",
         "/opt/q/share/qorclient",
         "/opt/q/libexec/qorclient"},
        {"root through sudo, the user's HOME and XDG folders kept: root's own home instead",
         {"/usr/bin/qorclient",
          {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/home/ann/.config"}},
          {"/usr/bin"},
          {helper},
          "/root",
          {"/home/ann"}},
         true,
         "/root/.config/qorclient",
         "/root/.local/state/qorclient",
         "/root/.cache/qorclient",
         "/usr/share/qorclient",
         "/usr/libexec/qorclient"},
        {"root runs the install: the layout counts though root could write /usr/bin",
         {"/usr/bin/qorclient", {{"HOME", "/root"}}, {"/usr/bin"}, {helper}},
         true,
         "/root/.config/qorclient",
         "/root/.local/state/qorclient",
         "/root/.cache/qorclient",
         "/usr/share/qorclient",
         "/usr/libexec/qorclient"},
    };
    for (const auto& r : table) {
        const ad::Folders f = ad::decide(machineOf(r.setup));
        EXPECT_EQ(f.installed, r.installed) << r.what;
        // The program folder is the executable's own in every row, installed or not:
        // /usr/bin/qorclient gives /usr/bin, though its data is expected in /usr/share/qorclient.
        EXPECT_EQ(f.program, r.setup.executable.substr(0, r.setup.executable.rfind('/'))) << r.what;
        EXPECT_EQ(f.config, r.config) << r.what;
        EXPECT_EQ(f.state, r.state) << r.what;
        EXPECT_EQ(f.cache, r.cache) << r.what;
        EXPECT_EQ(f.data, r.data) << r.what;
        EXPECT_EQ(f.helper, r.helper) << r.what;
    }
}

TEST(AppDirs, MissingFoldersAreMadeForTheUserAloneAndExistingOnesKept) {
    qor::testing::support::TempDir dir("qor_appdirs");
    const mode_t old = ::umask(0);  // the folders are 0700 whatever the umask
    const std::string deep = dir.path() + "/home/.local/state/qorclient";
    std::string why;
    const bool made = ad::makeFolder(deep, &why);
    ::umask(old);
    // Asserted only after the umask is restored: a failed ASSERT returns at once and would leave
    // the umask at 0 for later tests in this process.
    ASSERT_TRUE(made) << why;
    for (const std::string& f :
         {dir.path() + "/home", dir.path() + "/home/.local", dir.path() + "/home/.local/state", deep}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
        // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one fails the
        // check as well.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
        EXPECT_EQ(st.st_uid, ::geteuid()) << f;
    }
    // A folder already there keeps its mode.
    ASSERT_EQ(::chmod(deep.c_str(), 0750), 0);
    // 0750 differs from the 0700 given to new folders, so a second call that reset the mode would
    // show.
    EXPECT_TRUE(ad::makeFolder(deep, &why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // A file in the way, and a relative folder, are refused with a reason.
    const std::string file = dir.path() + "/file";
    qor::testing::support::writeFile(file, "x");
    // Cleared before each refusal, so a reason left from an earlier call cannot satisfy the check.
    why.clear();
    EXPECT_FALSE(ad::makeFolder(file + "/sub", &why));
    EXPECT_NE(why, "");
    why.clear();
    EXPECT_FALSE(ad::makeFolder("relative/qorclient", &why));
    EXPECT_NE(why, "");

    ::unlink(file.c_str());
    // Deepest first, because rmdir removes only empty folders.
    for (const std::string& f :
         {deep, dir.path() + "/home/.local/state", dir.path() + "/home/.local", dir.path() + "/home"})
        ::rmdir(f.c_str());
}

// Root takes a folder only where the folder, or its nearest existing
// ancestor, is root's alone and no link: below a folder others may write
// (as /tmp is) another account could plant it, or a link, before it is made.
TEST(AppDirs, RootTakesOnlyAFolderWhoseNearestAncestorIsRootsAlone) {
    qor::testing::support::TempDir dir("qor_appdirs");
    const std::string d = dir.path();
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    for (const char* sub : {"/alone", "/shared", "/group", "/alone/qorclient"})
        ASSERT_EQ(::mkdir((d + sub).c_str(), 0700), 0) << sub;
    // chmod sets these bits exactly, where a mode passed to mkdir would be cut by the umask: 0770
    // under 022 would become 0750 and lose the group write this row depends on.
    ASSERT_EQ(::chmod((d + "/shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((d + "/group").c_str(), 0770), 0);
    // The link leads to the folder that is accepted under its own name, so a refusal can only come
    // from the link.
    ASSERT_EQ(::symlink((d + "/alone").c_str(), (d + "/link").c_str()), 0);
    struct Row {
        const char* what;
        std::string folder;
        bool rootTakes;
    };
    // In the second row config does not exist yet, so the nearest existing ancestor is /alone. In
    // the third it is /shared, whose sticky bit does not make up for being writable by all.
    const Row rows[] = {
        {"a folder of root's alone", d + "/alone/qorclient", true},
        {"to be made in a folder of root's alone", d + "/alone/config/qorclient", true},
        {"to be made in a sticky folder all may write", d + "/shared/config/qorclient", false},
        {"to be made in a group-writable folder", d + "/group/qorclient", false},
        {"to be made through a link", d + "/link", false},
    };
    const ad::Machine m = ad::systemMachine();
    // Run as any other user, every row expects true, so the refusals are exercised only when the
    // tests run as root.
    for (const Row& r : rows)
        // Another account's own choice of folder is its own.
        EXPECT_EQ(m.ownFolder(r.folder), ::geteuid() != 0 || r.rootTakes) << r.what;
    ::unlink((d + "/link").c_str());
    for (const char* sub : {"/alone/qorclient", "/alone", "/shared", "/group"})
        ::rmdir((d + sub).c_str());
}

// This test program runs from its build folder, which the user writes: its
// files stay beside it.
TEST(AppDirs, TheRunningBuildKeepsItsFilesBesideItself) {
    const ad::Folders f = ad::current();
    char exe[4096] = {};
    // readlink adds no terminating zero. The zeroed buffer and the size less one guarantee it, and
    // a failure returns -1, which the check catches.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
    EXPECT_FALSE(f.installed);
    EXPECT_EQ(f.program, folder);
    EXPECT_EQ(f.config, folder);
    EXPECT_EQ(f.state, folder);
    EXPECT_EQ(ad::executablePath(), exe);
}

}  // namespace
