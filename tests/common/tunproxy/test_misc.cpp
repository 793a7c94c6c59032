/*
 * Exercises the helpers that build environments and argument lists and then run external commands
 * with them. The fixture installs a recording runner before each test, so a command is noted as
 * its argv and environment and answered with an exit code the test chooses. Tests fill an env_set
 * or an argv, look into it through entries() or items(), and read warnings back from the log
 * directory. The security level and the runner are shared by the whole process, so TearDown puts
 * both back. Fatal assertions about bad arguments are checked apart from the fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/base/win32.h"
#include "platform/process/process.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "testing/platformfakes/runner.h"

namespace tunproxy {
namespace {

namespace process = qor::platform::process;
using V = std::vector<std::string>;

// Walks the chain from its head, so the vector keeps list order. New entries go in at the head,
// which is why index 0 in the tests is the latest addition.
V entries(const env_set* es) {
    V out;
    for (const env_item* e = es->list; e; e = e->next)
        out.emplace_back(e->string);
    return out;
}

// A null slot becomes "<null>", since a std::string cannot be built from a null pointer.
V items(const argv& a) {
    V out;
    for (size_t i = 0; i < a.argc; ++i)
        out.emplace_back(a.items[i] ? a.items[i] : "<null>");
    return out;
}

// Owns one set for a test's scope, so the set is freed even when an ASSERT returns from the test
// early.
struct EnvSet {
    env_set* es = env_set_new();
    ~EnvSet() { env_set_free(es); }
};

class MiscTest : public ::testing::Test {
protected:
    void SetUp() override {
        // At this level built-in commands run, scripts are refused and passwords stay out of the
        // exported environment. Tests that need more raise it themselves.
        script_security_set(SSEC_BUILT_IN);
        recorder_ = std::make_shared<qor::testing::RecordingRunner>();
        process::setCommandRunner(recorder_);
        // ExecveAndReportOutcomes expects a PATH whose directories all start with this one.
        set_system_dir("C:\\Windows", nullptr);
    }
    void TearDown() override {
        // Without this the recorder would stay installed past the test that made it.
        process::setCommandRunner(nullptr);
        script_security_set(SSEC_BUILT_IN);
    }
    testing::LogDir dir_;
    // Shared with the installed runner, so a test can still set exit codes and read the requests
    // after handing it over.
    std::shared_ptr<qor::testing::RecordingRunner> recorder_;
};

TEST_F(MiscTest, EnvSetAddReplacesAndCleans) {
    EnvSet s;
    env_set_add(s.es, "A1", "1");
    env_set_add(s.es, "B1", "x");
    // The second A1 drops the old entry and goes in at the head, so A1=2 comes out before the
    // older B1=x.
    env_set_add(s.es, "A1", "2");
    EXPECT_EQ(entries(s.es), (V{"A1=2", "B1=x"}));  // newest first

    // Cleaning drops characters instead of replacing them: '-' and '.' vanish from the name and
    // the newline from the value, while UTF-8 bytes above 0x7F pass through.
    env_set_add(s.es, "my-var.x", "v");
    env_set_add(s.es, "NL", "a\nb");
    env_set_add(s.es, "U8", "d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(entries(s.es)[0], "U8=d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(entries(s.es)[1], "NL=ab");
    EXPECT_EQ(entries(s.es)[2], "myvarx=v");

    // Five entries stand here (U8, NL, myvarx, A1, B1). Removing B1 leaves four, and the absent ZZ
    // must not change that.
    env_set_add(s.es, "B1", nullptr);  // removal
    env_set_add(s.es, "ZZ", nullptr);  // absent: nothing
    EXPECT_EQ(entries(s.es).size(), 4u);
    env_set_add(s.es, "--", "dropped name");  // cleans to an empty name, used as is
    EXPECT_EQ(entries(s.es)[0], "=dropped name");
}

// Names are compared up to the '=' or the end of the string, with case counting. "A=1" therefore
// matches a bare "A", but "AB" does not match "A=".
TEST_F(MiscTest, EnvEntryNames) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {{"A=1", "A", true},    {"A=1", "AB=2", false}, {"A", "A", true},
                 {"a=1", "A=1", false}, {"=x", "", true},       {"AB", "A=", false}};
    for (auto c : cases)
        EXPECT_EQ(env_entry_same_name(c.a, c.b), c.same) << c.a << " / " << c.b;

    gc_scope gc;
    char* n = nullptr;
    char* v = nullptr;
    // The split is at the first '=', so a value may hold further ones: "k=v=w" gives "k" and
    // "v=w".
    EXPECT_TRUE(env_entry_split("k=v=w", &n, &v, gc.get()));
    EXPECT_STREQ(n, "k");
    EXPECT_STREQ(v, "v=w");
    EXPECT_FALSE(env_entry_split("novalue", &n, &v, gc.get()));
    // A null value joins as an empty one, with the '=' kept.
    EXPECT_STREQ(env_entry_join("k", nullptr, gc.get()), "k=");
    EXPECT_STREQ(env_name_indexed("route", 3, gc.get()), "route_3");
    // A negative index means no index, so the name gets no suffix.
    EXPECT_STREQ(env_name_indexed("route", -1, gc.get()), "route");
}

TEST_F(MiscTest, EnvSetNumbersInheritAndArrays) {
    EnvSet s;
    // Index -1 leaves the name plain, while index 2 below turns route_net into route_net_2.
    env_set_add_int(s.es, "tun_mtu", 1350, -1);
    env_set_add_int(s.es, "route_net", 7, 2);
    env_set_add_indexed(s.es, "route_gw", "10.0.0.1", 1);
    // The largest 64-bit unsigned value, which would come out as -1 if it were printed as signed.
    env_set_add_counter(s.es, "bytes", 18446744073709551615ull);
    env_set_add_start_time(s.es, 1234);
    EXPECT_EQ(entries(s.es), (V{"daemon_start_time=1234", "bytes=18446744073709551615", "route_gw_1=10.0.0.1",
                                "route_net_2=7", "tun_mtu=1350"}));

    gc_scope gc;
    // This set takes its memory from gc, so it needs no env_set_free, but gc has to be declared
    // first and outlive it.
    env_set arena{gc.get(), nullptr};
    env_set_inherit(&arena, s.es);
    // A null source adds nothing, so the count stays at the five entries inherited above.
    env_set_inherit(&arena, nullptr);
    EXPECT_EQ(entries(&arena).size(), 5u);
    env_set_add(&arena, "password_x", "secret");
    // The flag asks for filtering by security level. Without it all six entries come out; with it
    // password_x is held back and five remain. Both arrays end in a null pointer, which the loops
    // below count up to.
    const char** all = env_set_to_array(&arena, false, gc.get());
    const char** allowed = env_set_to_array(&arena, true, gc.get());
    int nall = 0, nallowed = 0;
    while (all[nall])
        ++nall;
    while (allowed[nallowed])
        ++nallowed;
    EXPECT_EQ(nall, 6);
    EXPECT_EQ(nallowed, 5);
    EXPECT_STREQ(all[0], "password_x=secret");
    // The level is consulted when the array is made, so the same set now lets the password
    // through, at the front as the newest entry.
    script_security_set(SSEC_PW_ENV);
    const char** pw = env_set_to_array(&arena, true, gc.get());
    EXPECT_STREQ(pw[0], "password_x=secret");
}

TEST_F(MiscTest, RemovalFromBareChains) {
    gc_scope gc;
    env_item* list = nullptr;
    env_list_push(&list, "password=hunter2", gc.get());
    env_list_push(&list, "other=1", gc.get());
    // Taken before the removal, while the entry can still be reached: "other" was pushed last and
    // is the head, so the password is second.
    char* text = list->next->string;
    EXPECT_TRUE(env_list_remove(&list, "password", false));  // arena-owned: left to the arena
    EXPECT_STREQ(text, "password=hunter2");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->string, "other=1");
    EXPECT_EQ(list->next, nullptr);
    EXPECT_FALSE(env_list_remove(&list, "password", false));

    // A heap-owned set: removal frees (after wiping) the entry; ASan checks no leak or reuse.
    EnvSet s;
    env_set_add(s.es, "password", "hunter2");
    // Only the part before the '=' picks the entry, so a differing value still removes
    // password=hunter2.
    env_set_remove(s.es, "password=anything");
    EXPECT_TRUE(entries(s.es).empty());
}

TEST_F(MiscTest, SetenvStrSafeNameLimit) {
    EnvSet s;
    setenv_str_safe(s.es, std::string(56, 'n').c_str(), "v");  // TUNNEL_ + 56 = 63 characters
    EXPECT_EQ(entries(s.es).size(), 1u);
    EXPECT_EQ(entries(s.es)[0].rfind("TUNNEL_nnn", 0), 0u);
    // One more character makes 7 + 57 = 64, which is over the limit: the set stays as it was and
    // the refusal goes to the log.
    setenv_str_safe(s.es, std::string(57, 'n').c_str(), "v");
    EXPECT_EQ(entries(s.es).size(), 1u);
    EXPECT_NE(dir_.read().find("setenv_str_safe: name overflow"), std::string::npos);
}

TEST_F(MiscTest, EnvSetLogSkipsPasswordsButCountsThem) {
    debug_level_set(3);
    EnvSet s;
    env_set_add(s.es, "aa", "1");
    env_set_add(s.es, "password", "x");
    env_set_add(s.es, "bb", "2");
    // Newest first, bb is 0, password 1 and aa 2. The password line is left out but keeps its
    // number, so the output jumps from 0 to 2.
    env_set_log(LOG_PLAIN_LINE | 3, s.es);
    env_set_log(LOG_PLAIN_LINE | 4, s.es);  // above the verbosity
    EXPECT_EQ(dir_.read(), "ENV [0] 'bb=2'\nENV [2] 'aa=1'\n");
}

// Each row builds one argv and checks its two forms: the items a program receives and the command
// line kept for display. The display shortens a program path to its bare name and quotes a term
// that is just %s, but not literals, numbers or mixed terms such as %s/%d.
TEST_F(MiscTest, ArgvFormatTable) {
    struct Case {
        const char* name;
        V items;
        const char* cmdline;
        void (*build)(argv*);
    };
    const Case cases[] = {
        {"netsh_address",
         {"C:\\Windows\\system32\\netsh.exe", "interface", "ip", "set", "address", "Local Area", "static",
          "10.1.1.1", "255.0.0.0"},
         "netsh interface ip set address \"Local Area\" static \"10.1.1.1\" \"255.0.0.0\"",
         [](argv* a) {
             // Adjacent specifiers make one term, so "%s%sc" joins directory and file into a
             // single item, displayed as netsh. "Local Area" stays one item because a plain %s is
             // not split at spaces; only the %sc form splits its text into words.
             argv_format(a, "%s%sc interface ip set address %s static %s %s", "C:\\Windows",
                         "\\system32\\netsh.exe", "Local Area", "10.1.1.1", "255.0.0.0");
         }},
        {"null_string", {""}, "\"\"", [](argv* a) { argv_format(a, "%s", nullptr); }},
        {"null_command", {""}, "echo", [](argv* a) { argv_format(a, "%sc", nullptr); }},
        {"command_split",
         {"a", "b c", "d"},
         "a 'b c' d",
         [](argv* a) { argv_format(a, "%sc", "a 'b c' d"); }},
        {"command_split_error_is_one_item",
         {"a \"b"},
         "a \"b",
         [](argv* a) { argv_format(a, "%sc", "a \"b"); }},
        {"route_exe",
         {"C:\\Windows\\system32\\route.exe"},
         "route",
         [](argv* a) { argv_format(a, "%s%sc", "C:\\Windows", "\\system32\\route.exe"); }},
        {"numbers_and_prefix",
         {"ADD", "10.0.0.0/8", "-5", "4000000000"},
         "ADD 10.0.0.0/8 -5 4000000000",
         [](argv* a) { argv_format(a, "ADD %s/%d %d %u", "10.0.0.0", 8, -5, 4000000000u); }},
        {"cat_continues",
         {"route", "METRIC", "5", "IF", "7"},
         "route METRIC 5 IF 7",
         [](argv* a) {
             // argv_format starts the list; each argv_format_cat then adds to both the items and
             // the display line, with a space between.
             argv_format(a, "route");
             argv_format_cat(a, "METRIC %d", 5);
             argv_format_cat(a, "IF %u", 7u);
         }},
        {"percent_inside_term_is_literal", {"a%sb"}, "a%sb", [](argv* a) { argv_format(a, "a%sb"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        argv a;
        c.build(&a);
        EXPECT_EQ(items(a), c.items);
        EXPECT_STREQ(argv_cmdline(&a), c.cmdline);
        // Has to be an ASSERT, because the next line indexes into items.
        ASSERT_NE(a.items, nullptr);
        // The slot after the last item holds null, as exec-style callers expect.
        EXPECT_EQ(a.items[a.argc], nullptr);
        argv_free(&a);
        EXPECT_EQ(a.items, nullptr);
        EXPECT_EQ(a.capacity, 0u);
    }
}

TEST_F(MiscTest, ArgvFormatCommandWithTooManyWordsDoesNotRunCut) {
    std::string cmd = "prog";
    // Together with "prog" this makes 21 words, more than the split accepts. The whole text must
    // then stay in one item; a list cut short would run the program with arguments missing.
    for (int i = 0; i < 20; ++i)
        cmd += " w" + std::to_string(i);
    argv a;
    argv_format(&a, "%sc", cmd.c_str());
    EXPECT_EQ(items(a), V{cmd});  // one item: no program of that name runs
    argv_free(&a);
}

TEST_F(MiscTest, ArgvGrowthStaysNullTerminated) {
    argv a;
    std::vector<size_t> capacities;
    for (int i = 0; i < 8; ++i) {
        // The string is duplicated without an arena and handed over to the argv, which leaves its
        // release to argv_free.
        argv_push(&a, gc_strdup("x", nullptr));
        capacities.push_back(a.capacity);
        ASSERT_EQ(a.items[a.argc], nullptr);
    }
    // Capacity is the next power of two that holds the items and the closing null. Three items
    // need 4 slots and fit in 4; the fourth needs 5 and moves to 8; the eighth needs 9 and moves
    // to 16.
    EXPECT_EQ(capacities, (std::vector<size_t>{2, 4, 4, 8, 8, 8, 8, 16}));
    EXPECT_EQ(next_power_of_2(0), 1u);
    EXPECT_EQ(next_power_of_2(1), 1u);
    EXPECT_EQ(next_power_of_2(5), 8u);
    argv_free(&a);
}

TEST_F(MiscTest, ArgvHelpers) {
    // The name is what follows the last '/' or '\\', less its last extension, so b.c.d gives b.c.
    // When nothing is left, as with .hidden or a trailing slash, the result is null.
    struct {
        const char* path;
        const char* name;
    } names[] = {{"C:\\Windows\\system32\\netsh.exe", "netsh"},
                 {"/usr/bin/ip", "ip"},
                 {"a/b.c.d", "b.c"},
                 {"plain", "plain"},
                 {"dir/.hidden", nullptr},
                 {"x/", nullptr}};
    for (auto n : names) {
        char* got = argv_command_name(n.path);
        if (n.name)
            EXPECT_STREQ(got, n.name) << n.path;
        else
            EXPECT_EQ(got, nullptr) << n.path;
        std::free(got);
    }
    const char* cursor = "  one\ttwo  ";
    // Each call skips blanks, returns a heap copy that the caller frees, and moves the cursor on.
    // With only blanks left it returns null.
    char* t1 = argv_next_term(&cursor);
    char* t2 = argv_next_term(&cursor);
    EXPECT_STREQ(t1, "one");
    EXPECT_STREQ(t2, "two");
    EXPECT_EQ(argv_next_term(&cursor), nullptr);
    std::free(t1);
    std::free(t2);

    argv a;
    argv_format(&a, "route %s", "ADD");
    // Makes a new list and leaves the source usable: a is turned into text further down, and each
    // list is freed by itself.
    argv p = argv_prepend(&a, "sudo");
    EXPECT_EQ(items(p), (V{"sudo", "route", "ADD"}));
    EXPECT_STREQ(argv_cmdline(&p), "sudo route \"ADD\"");
    // Duplicating null still yields a list with one slot, and that slot is null.
    argv d = argv_duplicate(nullptr);
    EXPECT_EQ(d.argc, 1u);
    EXPECT_EQ(d.items[0], nullptr);
    gc_scope gc;
    // Joins the items without quotes, unlike the command line, where the same ADD is quoted.
    EXPECT_STREQ(argv_to_text(&a, gc.get()), "route ADD");
    argv empty;
    EXPECT_STREQ(argv_to_text(&empty, gc.get()), "");
    argv_free(&d);
    argv_free(&p);
    argv_free(&a);
}

TEST_F(MiscTest, ExecveAndReportOutcomes) {
    debug_level_set(3);
    argv a;
    argv_format(&a, "%s%sc interface show", "C:\\Windows", "\\system32\\netsh.exe");
    EnvSet s;
    env_set_add(s.es, "password", "x");
    env_set_add(s.es, "keep", "y");
    EXPECT_TRUE(execve_and_report(&a, s.es, 0, "netsh failed"));
    auto reqs = recorder_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].argv, (V{"C:\\Windows\\system32\\netsh.exe", "interface", "show"}));
    ASSERT_TRUE(reqs[0].env.has_value());
    // The password is withheld at the built-in level, and a PATH built on the system directory is
    // added after the caller's own entries.
    EXPECT_EQ(*reqs[0].env,
              (V{"keep=y", "PATH=C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\Wbem"}));

    recorder_->setExitCode("netsh", 2);
    EXPECT_FALSE(execve_and_report(&a, s.es, 0, "netsh failed"));
    EXPECT_NE(dir_.read().find("netsh failed: returned error code 2"), std::string::npos);

    // Scripts need level 2: refused with one warning, then silently.
    EXPECT_FALSE(execve_and_report(&a, nullptr, S_SCRIPT, nullptr));
    EXPECT_FALSE(execve_and_report(&a, nullptr, S_SCRIPT, nullptr));
    std::string text = dir_.read();
    const std::string warn = "External program may not be called unless '--script-security 2'";
    ASSERT_NE(text.find(warn), std::string::npos);
    EXPECT_EQ(text.find(warn, text.find(warn) + 1), std::string::npos);
    // The two netsh runs are the only ones recorded; the refused scripts never reached the runner.
    EXPECT_EQ(recorder_->requests().size(), 2u);

    gc_scope gc;
    EXPECT_STREQ(exit_status_text(-1, gc.get()),
                 "external program did not execute -- returned error code -1");
    EXPECT_STREQ(exit_status_text(2, gc.get()), "returned error code 2");
    argv_free(&a);

    argv none;
    // An empty list has no program to start, which gives the same -1 that exit_status_text words
    // as "did not execute".
    EXPECT_EQ(tunnel_execve(nullptr, &none, 0), -1);
}

TEST_F(MiscTest, RunUpDownScriptExportsAndRuns) {
    script_security_set(SSEC_SCRIPTS);
    EnvSet s;
    run_up_down_script("/etc/tun/up.sh --flag", "tun0", 7, "tun", 1350, 1400, "10.8.0.2", nullptr, "init",
                       nullptr, "up", s.es);
    auto reqs = recorder_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The command's own words come first, then device, tun MTU, link MTU, the two addresses and
    // the context. The null second address is passed as an empty string, so "init" keeps its
    // position for the script.
    EXPECT_EQ(reqs[0].argv, (V{"/etc/tun/up.sh", "--flag", "tun0", "1350", "1400", "10.8.0.2", "", "init"}));
    V env = entries(s.es);
    for (const char* want : {"script_type=up", "dev_idx=7", "dev_type=tun", "dev=tun0", "link_mtu=1400",
                             "tun_mtu=1350", "script_context=init"})
        EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;

    // Without a command only the variables are exported.
    EnvSet t;
    run_up_down_script(nullptr, "tun0", 1, nullptr, 1, 1, nullptr, nullptr, nullptr, "sigterm", "down", t.es);
    EXPECT_EQ(recorder_->requests().size(), 1u);
    // dev_idx at the head means it was the last variable exported.
    EXPECT_EQ(entries(t.es)[0].rfind("dev_idx=", 0), 0u);
}

TEST_F(MiscTest, FailingUpScriptIsFatal) {
    script_security_set(SSEC_SCRIPTS);
    // A nonzero exit makes execve_and_report return false; for an up script the same outcome must
    // end the process.
    recorder_->setDefaultExitCode(1);
    EXPECT_FATAL_LOGGED(
        {
            EnvSet s;
            run_up_down_script("up.sh", "tun0", 1, nullptr, 1, 1, nullptr, nullptr, nullptr, nullptr, "up",
                               s.es);
        },
        "WARNING: Failed running command (--up/--down): returned error code 1");
}

// The name check counts the characters as given, before cleaning: "A" is too short, while "--"
// above has two and passes although it cleans to nothing.
TEST(MiscDeathTest, FatalAssertions) {
    EXPECT_FATAL_LOGGED(
        {
            env_set* es = env_set_new();
            env_set_add(es, "A", "1");
        },
        "(name && strlen (name) > 1)");
    EXPECT_FATAL_LOGGED(env_set_add(nullptr, "AB", "1"), "(es)");
    // %x is not a specifier that argv_format knows, so it hits the assertion instead of being
    // copied as text.
    EXPECT_FATAL_LOGGED(
        {
            argv a;
            argv_format(&a, "%x", 1);
        },
        "(0)");
}

}  // namespace
}  // namespace tunproxy
