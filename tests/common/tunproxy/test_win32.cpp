/*
 * Checks the engine's Windows helpers on a POSIX host: version texts, the system directory,
 * environment blocks, command lines, file names and the lock around net commands. The Windows
 * version, word size and system root come from settable sysinfo values, so a test first sets them
 * and then calls the helper. Calls that end the process run in a child, and the parent then reads
 * the log the child left behind. The lock tests need a second holder, so they fork or create
 * another lock object under the same name.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/base/win32.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/sysinfo/sysinfo.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "testing/support/timing.h"

namespace tunproxy {
namespace {

namespace sysinfo = qor::platform::sysinfo;
namespace netcmdlock = qor::platform::netcmdlock;

// Gives each test its own log and lock directories. The log directory is a member, so it exists
// before SetUp builds the lock path from it and outlives TearDown.
class Win32Test : public ::testing::Test {
protected:
    void SetUp() override {
        sysinfo::resetDefaults();
        oldLockDir_ = netcmdlock::lockDirectory();
        netcmdlock::setLockDirectory(dir_.dir() + "/locks");
    }
    void TearDown() override {
        // Closes the semaphore while the test's lock directory is still set, and only then puts
        // the earlier directory back. The timeout is restored as well, because one test shortens
        // it.
        net_command_semaphore_close();
        net_command_timeout_set(NET_COMMAND_TIMEOUT_MS);
        netcmdlock::setLockDirectory(oldLockDir_);
        sysinfo::resetDefaults();
    }
    testing::LogDir dir_;
    std::string oldLockDir_;
};

TEST_F(Win32Test, VersionClassAndText) {
    // The text follows the class, not the exact version: 10.0 falls into class 3 and therefore
    // reads "6.2 (Windows 8 or greater)".
    struct Case {
        int major, minor, cls;
        const char* text;
    } cases[] = {{5, 1, 0, "5.1 (Windows XP)"},
                 {6, 0, 1, "6.0 (Windows Vista)"},
                 {6, 1, 2, "6.1 (Windows 7)"},
                 {6, 2, 3, "6.2 (Windows 8 or greater)"},
                 {10, 0, 3, "6.2 (Windows 8 or greater)"}};
    gc_scope gc;
    for (auto c : cases) {
        sysinfo::setWindowsVersion({c.major, c.minor});
        EXPECT_EQ(windows_version_class(), c.cls) << c.major << "." << c.minor;
        sysinfo::set64BitSystem(true);
        EXPECT_EQ(std::string(windows_version_text(gc.get())), std::string(c.text) + " 64bit");
        sysinfo::set64BitSystem(false);
        EXPECT_EQ(std::string(windows_version_text(gc.get())), std::string(c.text) + " 32bit");
    }
    sysinfo::setWindowsVersion({6, 1});
    EXPECT_TRUE(windows_version_at_least(6, 0));
    // The comparison is inclusive: 6.1 is at least 6.1.
    EXPECT_TRUE(windows_version_at_least(6, 1));
    EXPECT_FALSE(windows_version_at_least(6, 2));
    // 5.0 lies just below XP, which is 5.1, so even asking for the class is fatal.
    sysinfo::setWindowsVersion({5, 0});
    EXPECT_FATAL_LOGGED(windows_version_class(), "Error: Windows version must be XP or greater.");
}

TEST_F(Win32Test, SystemDirFromConfiguredRoot) {
    env_set* es = env_set_new();
    sysinfo::setSystemRoot(std::string("D:\\Win"));
    // Besides storing the directory for win_sys_path_get, the call adds SystemRoot to the given
    // set. A null set is accepted, as the later calls show.
    system_dir_from_env(es);
    EXPECT_STREQ(win_sys_path_get(), "D:\\Win");
    ASSERT_NE(es->list, nullptr);
    EXPECT_STREQ(es->list->string, "SystemRoot=D:\\Win");
    env_set_free(es);

    // Each child's first line starts the file afresh, so each is read at once.
    sysinfo::setSystemRoot(std::nullopt);
    // The empty pattern accepts whatever the child prints to stderr; the message itself is checked
    // in the log file. What the child stores does not reach this process.
    EXPECT_EXIT(system_dir_from_env(nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("Cannot find environmental variable SystemRoot"), std::string::npos);
    // The limit lies between 255 and 256 characters: this root overflows, while the one of 255 at
    // the end is kept whole.
    sysinfo::setSystemRoot(std::string(256, 'x'));
    EXPECT_EXIT(system_dir_from_env(nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("String overflow attempting to read environmental variable SystemRoot"),
              std::string::npos);
    // Clears the stored directory, so that the getter has nothing to return and its assertion
    // fires.
    set_system_dir(nullptr, nullptr);
    EXPECT_EXIT(win_sys_path_get(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("Assertion failed at win32:1071 (win_sys_path)"), std::string::npos);
    sysinfo::setSystemRoot(std::string(255, 'x'));
    system_dir_from_env(nullptr);
    EXPECT_EQ(std::string(win_sys_path_get()).size(), 255u);
}

TEST_F(Win32Test, EnvBlockDefaultPathAndPasswords) {
    // Set here because the default PATH is built from this directory and an earlier test may have
    // left another one behind.
    set_system_dir("C:\\Windows", nullptr);
    debug_level_set(3);
    // The block is a run of NUL-terminated strings closed by an empty one. From "aa=1" the pointer
    // moves 4 + 1 bytes to the next entry. The lambda also frees the block, so each block can be
    // passed just once.
    auto blockEntries = [](char* block) {
        std::vector<std::string> out;
        for (const char* p = block; *p; p += std::strlen(p) + 1)
            out.emplace_back(p);
        std::free(block);
        return out;
    };
    env_set* es = env_set_new();
    env_set_add(es, "password", "x");
    env_set_add(es, "aa", "1");
    // The password is left out, and a PATH is appended because the set has none.
    EXPECT_EQ(blockEntries(env_block(es)),
              (std::vector<std::string>{
                  "aa=1", "PATH=C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\Wbem"}));
    EXPECT_NE(dir_.read().find("env_block: add PATH="), std::string::npos);
    // A PATH in the set replaces the default one. It was added last and comes first in the block.
    env_set_add(es, "PATH", "/bin");
    EXPECT_EQ(blockEntries(env_block(es)), (std::vector<std::string>{"PATH=/bin", "aa=1"}));
    // At this level the password passes too, which makes three entries: PATH, aa and password.
    script_security_set(SSEC_PW_ENV);
    EXPECT_EQ(blockEntries(env_block(es)).size(), 3u);
    // The level is not part of the fixture's cleanup, so it is set back here.
    script_security_set(SSEC_BUILT_IN);
    EXPECT_EQ(env_block(nullptr), nullptr);
    env_set_free(es);
}

TEST_F(Win32Test, CommandLineQuotingAndWideText) {
    argv a;
    // The strings are allocated without an arena and handed to the argv; argv_free releases them
    // below.
    argv_push(&a, gc_strdup("C:\\Program Files\\x.exe", nullptr));
    argv_push(&a, gc_strdup("say\"hi\"", nullptr));
    argv_push(&a, gc_strdup("tab\there", nullptr));
    argv_push(&a, gc_strdup("plain", nullptr));
    gc_scope gc;
    // A blank puts the argument in quotes, while a double quote or a tab inside it becomes an
    // underscore. So say"hi" turns into say_hi_ and needs no quotes.
    EXPECT_STREQ(command_line_from_argv(&a, gc.get()), "\"C:\\Program Files\\x.exe\" say_hi_ tab_here plain");
    argv_free(&a);
    // The result is UTF-16: the emoji takes a surrogate pair, so these four characters fill five
    // units.
    EXPECT_EQ(std::u16string(utf8_to_wide("d\xc3\xa9j\xf0\x9f\x98\x80", gc.get())),
              std::u16string(u"d\u00e9j\U0001F600"));
    // The byte ff cannot occur in UTF-8 and becomes the replacement character instead of failing
    // the conversion.
    EXPECT_EQ(std::u16string(utf8_to_wide("\xff", gc.get())), std::u16string(u"\uFFFD"));
}

TEST_F(Win32Test, SafeFilenames) {
    // Device names are refused in either case and with an extension, but only as the whole base
    // name: com1.txt is refused, while comx, which has no digit, and nullable, which merely begins
    // with nul, pass.
    struct {
        const char* name;
        bool safe;
    } cases[] = {{"NUL", false},     {"com1.txt", false}, {"Clock$", false}, {"lpt9", false},
                 {"aux.log", false}, {"com", true},       {"console", true}, {"comx", true},
                 {"nullable", true}, {"app.log", true}};
    for (auto c : cases)
        EXPECT_EQ(win_safe_filename(c.name), c.safe) << c.name;
}

TEST_F(Win32Test, SmallHelpers) {
    EXPECT_STREQ(overlapped_io_state_letter(io_state::idle), "0");
    EXPECT_STREQ(overlapped_io_state_letter(io_state::queued), "Q");
    EXPECT_STREQ(overlapped_io_state_letter(io_state::immediate_return), "1");
    // The cancel state has no letter of its own and shares the question mark with values outside
    // the enum.
    EXPECT_STREQ(overlapped_io_state_letter(io_state::cancel), "?");
    EXPECT_STREQ(overlapped_io_state_letter(static_cast<io_state>(9)), "?");
    const char* t = temp_directory_get();
    ASSERT_NE(t, nullptr);
    // The trailing slash lets a file name be appended directly.
    EXPECT_EQ(std::string(t).back(), '/');
}

TEST_F(Win32Test, NetCommandLockSerialisesProcesses) {
    debug_level_set(7);
    net_command_semaphore_lock();
    win32_semaphore& s = net_command_semaphore();
    EXPECT_TRUE(s.locked);
    ASSERT_TRUE(s.handle);

    // Another process cannot take it while we hold it: its wait times out.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens its own lock object under the same name and leaves through _exit, which
    // skips the destructors and test cleanup it inherited. Its exit code names the step that
    // failed: 3 for creating the lock, 4 for any result other than a timeout.
    if (child == 0) {
        auto other = netcmdlock::NetCommandLock::create(NET_COMMAND_SEMAPHORE_NAME);
        if (!other) _exit(3);
        _exit(other->lock(200) == netcmdlock::LockResult::TimedOut ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    net_command_semaphore_release();
    // Release also drops the handle, so a later lock has to create the semaphore again.
    EXPECT_FALSE(s.handle);

    // Released: another process gets it at once.
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto other = netcmdlock::NetCommandLock::create(NET_COMMAND_SEMAPHORE_NAME);
        _exit(other && other->lock(static_cast<uint32_t>(
                           qor::testing::support::scaled(std::chrono::seconds(5)).count())) ==
                           netcmdlock::LockResult::Locked
                  ? 0
                  : 5);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Read after both children are done, so one text covers the whole cycle from creating to
    // closing. The loop looks for each message but does not check their order.
    std::string text = dir_.read();
    for (const char* want :
         {"Created Win32 semaphore 'tunnel_netcmd'",
          "Attempting to lock Win32 semaphore 'tunnel_netcmd' prior to net shell command (timeout "
          "= 600 sec)",
          "Locked Win32 semaphore 'tunnel_netcmd'", "Releasing Win32 semaphore 'tunnel_netcmd'",
          "Closing Win32 semaphore 'tunnel_netcmd'"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST_F(Win32Test, NetCommandLockTimeoutIsFatal) {
    auto holder = netcmdlock::NetCommandLock::create(NET_COMMAND_SEMAPHORE_NAME);
    ASSERT_TRUE(holder);
    ASSERT_EQ(
        holder->lock(static_cast<uint32_t>(qor::testing::support::scaled(std::chrono::seconds(1)).count())),
        netcmdlock::LockResult::Locked);
    // Keeps the wait short; TearDown restores the default.
    net_command_timeout_set(100);
    // In a child process: the flock held by this process makes it time out.
    EXPECT_EXIT(net_command_semaphore_lock(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("Cannot lock net command semaphore"), std::string::npos);
}

TEST_F(Win32Test, UncreatableLockDoesNotStopTheRun) {
    // The parents of this path do not exist either, so the lock cannot be created there.
    netcmdlock::setLockDirectory(dir_.dir() + "/no/such/parent");
    net_command_semaphore_lock();  // no handle: every lock succeeds at once
    EXPECT_FALSE(net_command_semaphore().handle);
    // Release must cope with the missing handle, since callers pair it with the lock in either
    // case.
    net_command_semaphore_release();
    EXPECT_NE(dir_.read().find("WARNING: Cannot create Win32 semaphore 'tunnel_netcmd'"), std::string::npos);
}

}  // namespace
}  // namespace tunproxy
