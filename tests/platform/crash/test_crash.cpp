#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crash/crash.h"
#include "testing/support/support.h"

namespace qor::platform::crash {
namespace {

namespace fs = std::filesystem;
using qor::testing::support::readFile;
using qor::testing::support::runProgram;
using qor::testing::support::TempDir;

// The executable's build id as binutils reads it.
std::string buildIdOf(const std::string& path) {
    auto run = runProgram({"readelf", "-n", path});
    std::smatch m;
    static const std::regex re("Build ID: ([0-9a-f]+)");
    return std::regex_search(run.out, m, re) ? m[1].str() : std::string();
}

// Runs `exe kind` with `cwd` as its working folder; the wait status.
int runFrom(const std::string& exe, const std::string& cwd, const char* kind) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(120);
        ::execl(exe.c_str(), exe.c_str(), kind, static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.push_back(e.path());
    return out;
}

struct CrashCase {
    const char* kind;
    int signal;
    const char* name;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.kind;
}

// The probe copied into "<base>/bin/prog", and an empty "<base>/elsewhere"
// to start it from.
struct Installed {
    fs::path bin, elsewhere, exe;
};
Installed installProbe(const TempDir& base) {
    Installed i{fs::path(base.path()) / "bin", fs::path(base.path()) / "elsewhere", {}};
    fs::create_directories(i.bin);
    fs::create_directories(i.elsewhere);
    i.exe = i.bin / "prog";
    fs::copy_file(QOR_CRASH_PROBE, i.exe);
    fs::permissions(i.exe, fs::perms::owner_all);
    return i;
}

class CrashRecordTest : public ::testing::TestWithParam<CrashCase> {};

// Started from another folder, the crashing program still writes its record
// into "<its own folder>/dumps", and then dies of the very signal it got.
TEST_P(CrashRecordTest, RecordUnderExecutableFolderThenSignalGoesOn) {
    const CrashCase c = GetParam();
    TempDir base("crash-test");
    ASSERT_FALSE(base.path().empty());
    const auto [bin, elsewhere, exe] = installProbe(base);

    const int status = runFrom(exe.string(), elsewhere.string(), c.kind);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    EXPECT_FALSE(fs::exists(elsewhere / "dumps"));
    struct stat st {};
    ASSERT_EQ(::stat((bin / "dumps").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto files = filesIn(bin / "dumps");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".dmp");
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string record = readFile(files[0].string());
    EXPECT_NE(record.find("signal " + std::to_string(c.signal) + " " + c.name), std::string::npos) << record;
    const std::string id = buildIdOf(exe.string());
    ASSERT_FALSE(id.empty());
    EXPECT_NE(record.find("build-id " + id + "\n"), std::string::npos) << record;
#if defined(__x86_64__)
    EXPECT_TRUE(std::regex_search(record, std::regex("\nrip 0x[0-9a-f]+\n")));
    EXPECT_TRUE(std::regex_search(record, std::regex("\nrsp 0x[0-9a-f]+\n")));
#endif
    // Code addresses were found on the stack, and the program itself shows up
    // where it crashed or among the return addresses.
    EXPECT_TRUE(std::regex_search(record, std::regex("\nsp\\+0x[0-9a-f]+ 0x[0-9a-f]+ /"))) << record;
    EXPECT_TRUE(std::regex_search(
        record, std::regex("\n(pc|sp\\+0x[0-9a-f]+) 0x[0-9a-f]+ " + exe.string() + "\\+0x")))
        << record;
    EXPECT_NE(record.find("\nend\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashRecordTest,
                         ::testing::Values(CrashCase{"segv", SIGSEGV, "SIGSEGV"},
                                           CrashCase{"bus", SIGBUS, "SIGBUS"},
                                           CrashCase{"ill", SIGILL, "SIGILL"},
                                           CrashCase{"fpe", SIGFPE, "SIGFPE"},
                                           CrashCase{"abrt", SIGABRT, "SIGABRT"},
                                           // needs the alternate stack
                                           CrashCase{"overflow", SIGSEGV, "SIGSEGV"},
                                           // a thread other than the installing one
                                           CrashCase{"thread", SIGSEGV, "SIGSEGV"},
                                           // the alternate stack of a thread the program started
                                           CrashCase{"thread_overflow", SIGSEGV, "SIGSEGV"}),
                         [](const auto& info) { return std::string(info.param.kind); });

// The folder is the one the handler was installed with, held open since:
// a link put in its place later (to a folder of someone else's choice)
// leads the record nowhere else.
TEST(CrashRecordFolder, ALinkPutInTheFoldersPlaceIsNotFollowed) {
    TempDir base("crash-moved");
    const auto [bin, elsewhere, exe] = installProbe(base);

    const int status = runFrom(exe.string(), elsewhere.string(), "moved");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(fs::is_symlink(bin / "dumps"));
    EXPECT_TRUE(filesIn(elsewhere).empty());
    const auto files = filesIn(bin / "dumps-moved");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".dmp");
}

TEST(CrashInstall, FolderIsMadePrivateAndFailuresAreReported) {
    TempDir base("crash-install");
    SignalCrashHandler handler;

    // An existing folder open to others is closed.
    const std::string open = base.path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    auto r = handler.install(open);
    EXPECT_TRUE(r.handlerInstalled);
    EXPECT_TRUE(r.folderReady);
    struct stat st {};
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Missing parent, a file in the way, a relative path: no records, but the
    // handler is still armed (the signal still ends the process as before).
    const std::string file = base.path() + "/file";
    qor::testing::support::writeFile(file, "x");
    for (const std::string& bad : {base.path() + "/missing/dumps", file, std::string("dumps")}) {
        r = handler.install(bad);
        EXPECT_TRUE(r.handlerInstalled) << bad;
        EXPECT_FALSE(r.folderReady) << bad;
        EXPECT_NE(r.error, 0) << bad;
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "dumps"));
}

TEST(CrashInstall, DefaultFolderIsBesideTheExecutable) {
    const std::string folder = defaultDumpFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(fs::path(folder).parent_path(), fs::canonical("/proc/self/exe").parent_path());
    EXPECT_EQ(fs::path(folder).filename(), "dumps");
}

}  // namespace
}  // namespace qor::platform::crash
