/*
 * Checks how user names and passwords are collected from a file or the console, then helpers for
 * paths, netmasks, log texts, argument arrays, pid files and starting programs. In the credential
 * tests a fake console takes its answers from g_answers and notes each prompt in g_asked, so a
 * test sees both the result and what the user would have been asked. Messages go to a log
 * directory that is read back after the call. Calls expected to end the process run in a child,
 * whose log stays readable while its changes to memory are lost.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/console.h"
#include "common/tunproxy/options/credentials.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/util.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

// A console that answers from a queue and records what it was asked.
struct Asked {
    std::string prompt;
    bool echo;
};
std::deque<std::string> g_answers;
std::vector<Asked> g_asked;
// The prompt is recorded before the queue is checked, so a failed question is noted too. An empty
// queue means the console failed, which differs from a queued "" that stands for the user just
// pressing Enter. A long answer is cut to fit capacity.
bool fakeConsole(const char* prompt, bool echo, char* input, size_t capacity) {
    g_asked.push_back({prompt, echo});
    if (g_answers.empty()) return false;
    std::snprintf(input, capacity, "%s", g_answers.front().c_str());
    g_answers.pop_front();
    return true;
}

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(3);
        g_answers.clear();
        g_asked.clear();
        engine_hooks_update([](engine_hooks& h) { h.console_input = fakeConsole; });
    }
    void TearDown() override {
        // The hook outlives the fixture, so it is taken out again; later tests would otherwise be
        // answered from the leftover queue.
        engine_hooks_update([](engine_hooks& h) { h.console_input = nullptr; });
    }
    std::string file(const std::string& text) {
        // The counter gives each call a new name, so files made earlier in a test keep their
        // content.
        const std::string p = dir_.dir() + "/auth" + std::to_string(n_++);
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return p;
    }
    testing::LogDir dir_;
    int n_ = 0;
};

TEST_F(Credentials, FixtureFilesAndConsole) {
    struct Row {
        const char* name;
        const char* content;  // null: no file; "stdin": the word
        unsigned flags;
        std::vector<std::string> answers;
        const char* want_user;
        const char* want_pass;
        // Compared as a whole, so order and echo both count: names are asked for with echo,
        // passwords without. An empty list means the file supplied everything and the console
        // stayed unused.
        std::vector<std::string> want_prompts;  // prompt + (echo ? "+" : "-")
    } rows[] = {
        {"both lines", "alice\nsecret\n", 0, {}, "alice", "secret", {}},
        {"CRLF lines", "alice\r\nsecret\r\n", 0, {}, "alice", "secret", {}},
        {"empty second line asks",
         "alice\n\n",
         0,
         {"typed"},
         "alice",
         "typed",
         {"Enter HTTP Proxy Password:-"}},
        {"password only", "pw-first\nignored\n", GET_USER_PASS_PASSWORD_ONLY, {}, "", "pw-first", {}},
        {"no file",
         nullptr,
         0,
         {"bob", "pw"},
         "bob",
         "pw",
         {"Enter HTTP Proxy Username:+", "Enter HTTP Proxy Password:-"}},
        {"dynamic challenge skips the file",
         "alice\nsecret\n",
         GET_USER_PASS_DYNAMIC_CHALLENGE,
         {"carol", "x"},
         "carol",
         "x",
         {"Enter HTTP Proxy Username:+", "Enter HTTP Proxy Password:-"}},
        {"need ok, empty answer", nullptr, GET_USER_PASS_NEED_OK, {""}, "", "ok", {"NEED-OK|HTTP Proxy|:+"}},
        {"control bytes dropped",
         "al\x01ice\nse\x7f"
         "cret\n",
         0,
         {},
         "alice",
         "secret",
         {}},
    };
    for (const Row& r : rows) {
        g_answers.assign(r.answers.begin(), r.answers.end());
        g_asked.clear();
        user_pass up;
        // Kept in a variable so the pointer stays valid through the call. A row without content
        // passes null, which sends the reader to the console, rather than an empty path.
        const std::string path = r.content ? file(r.content) : "";
        EXPECT_TRUE(read_user_credentials(&up, r.content ? path.c_str() : nullptr, "HTTP Proxy", r.flags))
            << r.name;
        EXPECT_TRUE(up.defined) << r.name;
        EXPECT_STREQ(up.username, r.want_user) << r.name;
        EXPECT_STREQ(up.password, r.want_pass) << r.name;
        std::vector<std::string> prompts;
        for (const Asked& a : g_asked)
            prompts.push_back(a.prompt + (a.echo ? "+" : "-"));
        EXPECT_EQ(prompts, r.want_prompts) << r.name;
    }
    user_pass stdin_up;
    g_answers = {"dave", "pw"};
    // The word "stdin" in place of a path also selects the console, so the name comes from the
    // queue.
    read_user_credentials(&stdin_up, "stdin", "SOCKS Proxy", 0);
    EXPECT_STREQ(stdin_up.username, "dave");
    // A defined record is left alone.
    g_asked.clear();
    EXPECT_TRUE(read_user_credentials(&stdin_up, nullptr, "SOCKS Proxy", 0));
    // An empty record of questions shows that the call returned early; the true result alone would
    // not tell this from a new prompt.
    EXPECT_TRUE(g_asked.empty());
}

TEST_F(Credentials, PreviousFailureIsNoted) {
    user_pass up;
    read_user_credentials(&up, file("u\np\n").c_str(), "SOCKS Proxy", GET_USER_PASS_PREVIOUS_CREDS_FAILED);
    EXPECT_NE(dir_.read().find("Note: previous 'SOCKS Proxy' credentials failed"), std::string::npos);
}

TEST_F(Credentials, FatalCases) {
    struct Row {
        const char* name;
        std::string content;
        unsigned flags;
        const char* message;
    } rows[] = {
        {"empty user", "\nsecret\n", 0, "ERROR: username from HTTP Proxy authfile '"},
        {"password only, empty", "\n", GET_USER_PASS_PASSWORD_ONLY,
         "Error reading password from HTTP Proxy authfile"},
        {"no lines at all", "", 0, "Error reading username from HTTP Proxy authfile"},
        // 128 characters: longer than the field; the tail must not become the password.
        {"long user line", std::string(128, 'u') + "\npw\n", 0, "username line of HTTP Proxy authfile"},
        {"long password line", "user\n" + std::string(200, 'p') + "\n", 0,
         "password line of HTTP Proxy authfile"},
    };
    // The exit code is the same for each row, so the log message is what tells the causes apart.
    // Each row has a wording of its own because the log still holds the earlier rows' messages.
    for (const Row& r : rows) {
        const std::string p = file(r.content);
        user_pass up;
        EXPECT_EXIT(read_user_credentials(&up, p.c_str(), "HTTP Proxy", r.flags),
                    ::testing::ExitedWithCode(1), "")
            << r.name;
        EXPECT_NE(dir_.read().find(r.message), std::string::npos) << r.name << "\n" << dir_.read();
    }
    // One record serves the three calls below. Each runs in a child, so up stays undefined here; a
    // defined record would make the next call return at once instead of failing.
    user_pass up;
    EXPECT_EXIT(read_user_credentials(&up, (dir_.dir() + "/missing").c_str(), "HTTP Proxy", 0),
                ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("Error opening 'HTTP Proxy' auth file: "), std::string::npos);
    g_answers.clear();  // the console fails
    EXPECT_EXIT(read_user_credentials(&up, nullptr, "HTTP Proxy", 0), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("ERROR: could not read HTTP Proxy username from stdin"), std::string::npos);
    // Here the console works but the answer is empty, which ends the process with a different
    // message from a console that fails.
    g_answers = {""};
    EXPECT_EXIT(read_user_credentials(&up, nullptr, "HTTP Proxy", 0), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir_.read().find("ERROR: HTTP Proxy username is empty"), std::string::npos);
}

TEST_F(Credentials, TokenAndClear) {
    // This is a reference to a record that outlives the test, so what is changed here stays until
    // it is undone.
    user_pass& up = proxy_credentials();
    std::snprintf(up.username, sizeof up.username, "u");
    std::snprintf(up.password, sizeof up.password, "a-long-old-password");
    up.defined = true;
    credentials_set_token(&up, "tok");
    EXPECT_STREQ(up.password, "tok");
    // Index 10 held a '-' of the old password. The new text ends at index 3, so a plain string
    // copy would have left that byte behind.
    EXPECT_EQ(up.password[10], 0);  // nothing of the old password is left
    // An empty token changes nothing, and neither does any token once nocache is set, as the next
    // calls show.
    credentials_set_token(&up, "");
    EXPECT_STREQ(up.password, "tok");
    up.nocache = true;
    credentials_set_token(&up, "other");
    EXPECT_STREQ(up.password, "tok");
    clear_proxy_credentials();
    // Clearing wipes the name, the password and defined but keeps nocache, which is a setting and
    // not a secret.
    EXPECT_TRUE(up.nocache);
    EXPECT_FALSE(up.defined);
    const char zero[USER_PASS_LEN] = {};
    // Compares the full field; a string comparison would stop at the first zero byte and miss
    // remains after it.
    EXPECT_EQ(std::memcmp(up.password, zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(up.username, zero, sizeof zero), 0);
    // Puts the flag back for later users of the shared record, since clearing does not.
    up.nocache = false;
}

TEST(EngineUtil, JoinSafePath) {
    gc_scope gc;
    EXPECT_STREQ(join_safe_path("/x", "a:b?c", gc.get()), "/x/a_b_c");
    // The dots stay but the separators become '_', so the result is one file name inside /x and
    // cannot climb out of it.
    EXPECT_STREQ(join_safe_path("/x", "../../etc/passwd", gc.get()), "/x/.._.._etc_passwd");
    EXPECT_STREQ(join_safe_path(nullptr, "a\\b*c|d\"e<f>g", gc.get()), "a_b_c_d_e_f_g");
    EXPECT_EQ(join_safe_path("/x", ".", gc.get()), nullptr);
    EXPECT_EQ(join_safe_path("/x", "..", gc.get()), nullptr);
    // "con" is a reserved device name on Windows, and it is refused on this platform as well.
    EXPECT_EQ(join_safe_path("/x", "con", gc.get()), nullptr);
    EXPECT_STREQ(join_safe_path("/x", "tab\there", gc.get()), "/x/tab_here");
    EXPECT_TRUE(is_absolute_path("/etc"));
    EXPECT_FALSE(is_absolute_path("etc"));
    EXPECT_FALSE(is_absolute_path(nullptr));
}

TEST(EngineUtil, NetmaskBits) {
    struct Row {
        const char* text;
        int want;
    } rows[] = {{"255.255.255.0", 24}, {"256.0.0.0", 0}, {"1.2.3", -1}, {"255.255.255.255", 32},
                {"255.0.255.1", 17},   {"0.0.0.0", 0},   {"x", -1}};
    for (const Row& r : rows)
        EXPECT_EQ(netmask_bit_count(r.text), r.want) << r.text;
    EXPECT_EQ(bit_count8(0x1FF), 8);
}

TEST(EngineUtil, RedactAndPrintable) {
    gc_scope gc;
    struct Row {
        const char *in, *out;
    } rows[] = {{"SESS_ID_abc,x", "SESS_ID,x"},
                {"echo hello,y", "echo,y"},
                {"PUSH_REPLY,route 1.2.3.4", "PUSH_REPLY,route 1.2.3.4"},
                {"a,SESS_ID_zz", "a,SESS_ID"},
                {"echo secret", "echo"}};
    // The text after the keyword is cut up to the next comma, or to the end when there is none;
    // messages without these keywords pass unchanged.
    for (const Row& r : rows)
        EXPECT_STREQ(redact_control_message(r.in, gc.get()), r.out) << r.in;
    // Each control byte becomes one dot, so the length stays the same. The literal is split
    // because the 'c' would otherwise be read as part of the hex escape.
    EXPECT_STREQ(printable_copy("a\r\nb\x01"
                                "c",
                                gc.get()),
                 "a..b.c");
    EXPECT_EQ(printable_copy(nullptr, gc.get()), nullptr);
}

TEST(EngineUtil, CompatFlags) {
    // The flags are kept between calls, so the test clears them first and again at the end. The
    // lowest bit of the argument asks for setting and the rest names the flag, which is why 0x5
    // turns on what 0x4 tests.
    compat_flags_reset();
    EXPECT_FALSE(compat_flag_test(0x4));  // even: only tests
    EXPECT_TRUE(compat_flag_test(0x5));   // odd: sets bit 2 >> 1, then tests
    EXPECT_TRUE(compat_flag_test(0x4));
    EXPECT_FALSE(compat_flag_test(0x8));
    compat_flags_reset();
}

// Copies up to the null end mark. A null array and an empty one both give an empty vector, so a
// test that must tell them apart has to check the pointer itself.
std::vector<std::string> strings(const char** a) {
    std::vector<std::string> v;
    for (; a && *a; ++a)
        v.emplace_back(*a);
    return v;
}

TEST(EngineUtil, ArgArrays) {
    gc_scope gc;
    using V = std::vector<std::string>;
    EXPECT_EQ(strings(make_arg_array("cmd", "a 'b c' d", gc.get())), (V{"cmd", "a", "b c", "d"}));
    EXPECT_EQ(strings(make_arg_array(nullptr, "x y", gc.get())), (V{"x", "y"}));
    const char* empty[] = {nullptr};
    const char** e = extended_arg_array(empty, gc.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], nullptr);
    const char* inl[] = {"[[INLINE]]", "  line one\r\n\tline two\nthree", nullptr};
    // For an inline block the marker is dropped and each line becomes one argument, without its
    // indentation or carriage return. Spaces within a line do not split it.
    EXPECT_EQ(strings(extended_arg_array(inl, gc.get())), (V{"line one", "line two", "three"}));
    const char* two[] = {"up.sh", "arg1 arg2", nullptr};
    // A command with exactly one further string has that string split into words; with more
    // strings the array is passed through as it is.
    EXPECT_EQ(strings(extended_arg_array(two, gc.get())), (V{"up.sh", "arg1", "arg2"}));
    const char* three[] = {"a", "b", "c", nullptr};
    const char** c = extended_arg_array(three, gc.get());
    EXPECT_EQ(c[1], three[1]);  // same pointers
    // 16 parameters after a first string fill the slots; 17 do not fit, and
    // a cut command line must not run truncated: none of them is taken.
    std::string line;
    for (int i = 0; i < 16; ++i)
        line += "p" + std::to_string(i) + " ";
    EXPECT_EQ(strings(make_arg_array("first", line.c_str(), gc.get())).size(), 17u);
    // With no first string the 17 parameters p0 to p16 have one slot more to use and just fit.
    EXPECT_EQ(strings(make_arg_array(nullptr, (line + "p16").c_str(), gc.get())).size(), 17u);
    testing::LogDir dir;
    // The same 17 parameters after a first string would make 18, so only that string comes back.
    EXPECT_EQ(strings(make_arg_array("first", (line + "p16").c_str(), gc.get())), (V{"first"}));
}

TEST(EngineUtil, PidFileAndReadable) {
    testing::LogDir dir;
    const std::string pid = dir.dir() + "/pid";
    write_pid_file(pid.c_str());
    EXPECT_EQ(testing::readFile(pid), std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(file_readable(pid.c_str()));
    EXPECT_FALSE(file_readable((dir.dir() + "/none").c_str()));
    EXPECT_FALSE(file_readable(nullptr));
    // A link planted where the pid file goes is not followed.
    const std::string target = dir.dir() + "/target";
    const std::string link = dir.dir() + "/pidlink";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Refusing the link ends the process, hence the child. The file system is shared with it, so
    // the parent can check afterwards that the target was not created.
    EXPECT_EXIT(write_pid_file(link.c_str()), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(dir.read().find("Open error on pid file " + link), std::string::npos);
    EXPECT_FALSE(file_readable(target.c_str()));  // never created
}

TEST(EngineUtil, PopenAndHostname) {
    testing::LogDir dir;
    debug_level_set(1);
    argv a;
    argv_format(&a, "prog x");
    // A failed start is reported by -1 and a log line, and the caller goes on. An empty argv,
    // tried below, ends the process instead.
    EXPECT_EQ(tunnel_popen(&a, nullptr), -1);
    argv_free(&a);
    EXPECT_NE(dir.read().find("tunnel_popen: execve function not available"), std::string::npos);
    argv none;
    EXPECT_EXIT(tunnel_popen(&none, nullptr), ::testing::ExitedWithCode(1), "");
    gc_scope gc;
    // The name comes back unchanged, with nothing random added.
    EXPECT_STREQ(randomize_hostname("h.example", gc.get()), "h.example");
}

}  // namespace
}  // namespace tunproxy
