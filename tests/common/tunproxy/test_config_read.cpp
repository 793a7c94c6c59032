// Configuration readers: files with includes, texts, inline blocks, the
// command line and pushed lists, with the log as the recording sink.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/options/config_read.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/option_table.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/base/socket_addr.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "tests/common/tunproxy/support_options.h"

namespace tunproxy {
namespace {

using testing::countOf;
using testing::OptionsRecord;

// Carries no fatal flag: a refused option is logged and reading goes on, which lets the tests
// check what is applied after an error.
constexpr unsigned kErr = LOG_OPTIONS_ERROR | LOG_WARNING;

class ConfigRead : public ::testing::Test {
protected:
    void SetUp() override { debug_level_set(4); }
    // Writes the bytes as they are, embedded NULs included, because the length comes from the
    // string and the mode is binary. An existing file of that name is replaced.
    std::string write(const std::string& name, const std::string& text) {
        const std::string p = dir_.dir() + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return p;
    }
    // One directory and one log per test. The log grows over the whole test, so a later
    // dir_.read() still holds earlier messages and counts add up.
    testing::LogDir dir_;
};

TEST_F(ConfigRead, SelfIncludeStopsAtTheLimit) {
    const std::string self = dir_.dir() + "/self.conf";
    write("self.conf", "remote h\nconfig " + self + "\n");
    OptionsRecord r;
    char name[] = "config";
    // The slots after the two given ones are null, which marks the end of the parameters.
    char* p[17] = {name, const_cast<char*>(self.c_str())};
    option_add(&r.o, p, nullptr, 0, 0, kErr, OPTION_CLASS_ALL, r.es);
    ASSERT_NE(r.o.remote_list, nullptr);
    EXPECT_EQ(r.o.remote_list->len, 10);  // ten files nested, the eleventh refused
    const std::string text = dir_.read();
    EXPECT_EQ(countOf(text, "Maximum recursive include levels exceeded"), 1) << text;
    EXPECT_NE(
        text.find("In " + self + ":2: Maximum recursive include levels exceeded in include attempt of file " +
                  self + " -- probably you have a configuration file that tries to include itself."),
        std::string::npos)
        << text;
    // The outermost include names the same path as the nested ones, so this holds whichever of
    // them set the field last.
    EXPECT_STREQ(r.o.config, self.c_str());
}

TEST_F(ConfigRead, MissingFile) {
    OptionsRecord r;
    // The name and line passed here are those of the place that asked for the file. An open error
    // is reported against them, since the missing file has no line of its own.
    config_file_read(&r.o, (dir_.dir() + "/none.conf").c_str(), 0, "top.conf", 7, kErr, OPTION_CLASS_ALL,
                     r.es);
    EXPECT_NE(
        dir_.read().find("In top.conf:7: Error opening configuration file: " + dir_.dir() + "/none.conf"),
        std::string::npos);
}

TEST_F(ConfigRead, RefusedInputs) {
    // A NUL byte would end the line for a string reader and let the rest of
    // it run as an option of its own; such a file is refused whole, naming
    // the line of the NUL.
    const char kNul[] = "dev tun1\necho x\0up /tmp/evil\nverb 5\n";
    // The explicit length keeps the NUL in the middle; building the string from the pointer alone
    // would stop after "echo x". The minus one drops the literal's own terminator.
    const std::string nul = write("nul.conf", std::string(kNul, sizeof kNul - 1));
    const std::string folder = dir_.dir() + "/sub";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // One byte over the limit of 4194304, which is 4 << 20.
    const std::string big = write("big.conf", std::string((4u << 20) + 1, '#'));
    const std::string fifo = dir_.dir() + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so this row would also hang if the reader opened it in the plain way before checking its
    // type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string path;
        std::string report;
    } rows[] = {
        {nul, "In " + nul + ":2: NUL byte in configuration file, nothing of it is read"},
        {"/dev/zero", "In top.conf:3: Configuration file /dev/zero is not a regular file"},
        {folder, "In top.conf:3: Configuration file " + folder + " is not a regular file"},
        {fifo, "In top.conf:3: Configuration file " + fifo + " is not a regular file"},
        {big, "In top.conf:3: Configuration file " + big + " is larger than 4194304 bytes"},
    };
    for (const Row& r : rows) {
        OptionsRecord rec;
        config_file_read(&rec.o, r.path.c_str(), 0, "top.conf", 3, kErr, OPTION_CLASS_ALL, rec.es);
        // In the NUL file "dev tun1" stands before the bad byte, so a null dev shows that even the
        // good lines ahead of it are not applied. Verbosity 1 is the value a fresh record has.
        EXPECT_EQ(rec.o.dev, nullptr) << r.path;
        EXPECT_EQ(rec.o.up_script, nullptr) << r.path;
        EXPECT_EQ(rec.o.verbosity, 1) << r.path;
        EXPECT_NE(dir_.read().find(r.report), std::string::npos) << r.report << "\n" << dir_.read();
    }
    // Through a link the file itself is read.
    const std::string target = write("real.conf", "dev tun7\n");
    const std::string link = dir_.dir() + "/link.conf";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    OptionsRecord l;
    config_file_read(&l.o, link.c_str(), 0, "top.conf", 3, kErr, OPTION_CLASS_ALL, l.es);
    EXPECT_STREQ(l.o.dev, "tun7");
}

// Four includes of itself per file once meant 4^10 reads (22 s, 137 MB) and
// five ran for minutes: the files read per run are bounded as well, with
// one clear error.
TEST_F(ConfigRead, SelfIncludesManyTimesOverStopAtABoundedCount) {
    const std::string self = dir_.dir() + "/many.conf";
    std::string text = "dev tun3\n";
    for (int i = 0; i < 5; ++i)
        text += "config " + self + "\n";
    // Each level multiplies the reads by five, so the depth limit alone would still allow millions
    // of them. The bound on the number of files has to end the run.
    write("many.conf", text);
    OptionsRecord r;
    config_file_read(&r.o, self.c_str(), 0, "[CMD-LINE]", 1, kErr, OPTION_CLASS_ALL, r.es);
    EXPECT_STREQ(r.o.dev, "tun3");
    const std::string log = dir_.read();
    EXPECT_EQ(countOf(log, "Maximum number of configuration files"), 1) << log.substr(0, 2000);
    EXPECT_NE(log.find("no more are read (first refused: " + self + ")"), std::string::npos)
        << log.substr(0, 2000);
    // The depth limit still speaks for the chains that reach it first.
    EXPECT_GE(countOf(log, "Maximum recursive include levels exceeded"), 1);
    // A second record starts its own count.
    OptionsRecord again;
    config_file_read(&again.o, self.c_str(), 0, "[CMD-LINE]", 1, kErr, OPTION_CLASS_ALL, again.es);
    EXPECT_STREQ(again.o.dev, "tun3");
    // The log still holds the first run's message, so two in total means one per record.
    EXPECT_EQ(countOf(dir_.read(), "Maximum number of configuration files"), 2);
}

TEST_F(ConfigRead, ConnectionBlocksCannotRecurse) {
    // Blocks nested without end tags: each inner one is a connection option
    // inside a block, which the block's permission class refuses.
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "<connection>\nremote h" + std::to_string(i) + "\n";
    OptionsRecord r;
    // No block is closed, so the first one takes the whole rest of the text as its body. Its
    // "remote h0" makes the one entry expected below, and the next "<connection>" line is refused
    // inside it.
    r.read(text);
    const std::string log = dir_.read();
    EXPECT_GE(countOf(log, "option 'connection' cannot be used in this context ([CONNECTION-OPTIONS])"), 1)
        << log;
    ASSERT_NE(r.o.connection_list, nullptr);
    EXPECT_EQ(r.o.connection_list->len, 1);
    // A file named inside a block is refused, so a file cannot include itself through one.
    const std::string self = write("viaconn.conf", "");
    write("viaconn.conf", "<connection>\nremote x\nconfig " + self + "\n</connection>\n");
    OptionsRecord s;
    config_file_read(&s.o, self.c_str(), 0, "[CMD-LINE]", 1, kErr, OPTION_CLASS_ALL, s.es);
    // Refusing the config line does not discard the block: its "remote x" still makes an entry.
    EXPECT_EQ(s.o.connection_list->len, 1);
    EXPECT_NE(dir_.read().find("option 'config' cannot be used in this context"), std::string::npos);
    // And a text read past the depth limit reads nothing.
    OptionsRecord d;
    // Starts one level beyond the limit, so the text is refused before its first option is looked
    // at.
    config_text_read("[DEEP]", &d.o, "dev tun3", OPTION_INCLUDE_DEPTH_MAX + 1, kErr, OPTION_CLASS_ALL, d.es);
    EXPECT_EQ(d.o.dev, nullptr);
    EXPECT_NE(dir_.read().find("Maximum recursive include levels exceeded"), std::string::npos);
}

TEST_F(ConfigRead, ByteOrderMarkOnlyOnTheFirstLine) {
    // The literal is split after the mark because a hex escape runs on through every hex digit:
    // "\xBFdev" would take the "de" as part of the escape.
    const std::string p = write("bom.conf",
                                "\xEF\xBB\xBF"
                                "dev tun1\n\xEF\xBB\xBF"
                                "verb 4\n");
    OptionsRecord r;
    config_file_read(&r.o, p.c_str(), 0, "[CMD-LINE]", 1, kErr, OPTION_CLASS_ALL, r.es);
    EXPECT_STREQ(r.o.dev, "tun1");
    EXPECT_EQ(r.o.verbosity, 1);  // the mark belongs to line 2's name
    EXPECT_NE(dir_.read().find(":2: \xEF\xBB\xBFverb"), std::string::npos);
}

TEST_F(ConfigRead, InlineBlocks) {
    const char* body = "<ca>\nline one\n  line two\nline three\n   </ca> trailing text\ndev tun5\n";
    buffer b;
    buffer_set_read(&b, reinterpret_cast<const uint8_t*>(body), std::strlen(body));
    char first[TOKEN_LINE_SIZE];
    // The caller has already consumed the opening tag's line; inline_block_check then pulls the
    // body from the same buffer through src.
    ASSERT_TRUE(buffer_read_token(&b, '\n', first));
    gc_scope gc;
    char* p[17] = {gc_strdup(first, gc.get())};
    line_source src{LINE_SOURCE_BUFFER, nullptr, &b};
    ASSERT_TRUE(inline_block_check(&src, p, gc.get()));
    EXPECT_STREQ(p[0], "ca");
    EXPECT_STREQ(p[1], "[[INLINE]]");
    // Body lines keep their indentation and line ends. The end tag itself may be indented, and
    // text after it on the same line is dropped.
    EXPECT_STREQ(p[2], "line one\n  line two\nline three\n");
    EXPECT_EQ(p[3], nullptr);
    char next[TOKEN_LINE_SIZE];
    ASSERT_TRUE(buffer_read_token(&b, '\n', next));
    EXPECT_STREQ(next, "dev tun5");  // reading goes on after the end tag

    // Not a block: a parameter follows, or no closing bracket.
    char* q[17] = {gc_strdup("<ca>", gc.get()), gc_strdup("x", gc.get())};
    EXPECT_FALSE(inline_block_check(&src, q, gc.get()));
    char* r2[17] = {gc_strdup("<ca", gc.get())};
    EXPECT_FALSE(inline_block_check(&src, r2, gc.get()));

    // Through a file: the block, then the next option; a missing end tag is a warning.
    const std::string path = write("inline.conf",
                                   "<connection>\nremote a\nport 99\n</connection>\ndev tun6\n"
                                   "<connection>\nremote b\n");
    OptionsRecord rec;
    config_file_read(&rec.o, path.c_str(), 0, "[CMD-LINE]", 1, kErr, OPTION_CLASS_ALL, rec.es);
    EXPECT_STREQ(rec.o.dev, "tun6");
    ASSERT_EQ(rec.o.connection_list->len, 2);
    EXPECT_EQ(rec.o.connection_list->array[0]->remote_port, 99);
    // The unclosed block runs to the end of the file and is still applied; the missing tag costs a
    // warning, not the entry.
    EXPECT_STREQ(rec.o.connection_list->array[1]->remote, "b");
    EXPECT_NE(dir_.read().find("WARNING: Endtag </connection> missing"), std::string::npos);
}

TEST_F(ConfigRead, OverLongLineYieldsNothing) {
    // 256 characters, then "verb 9" where the next read would start.
    const std::string head = "echo " + std::string(251, 'a');
    ASSERT_EQ(head.size(), 256u);
    const std::string line = head + "verb 9 #" + std::string(36, 'c');
    ASSERT_EQ(line.size(), 300u);
    const std::string path = write("long.conf", line + "\nbogus\ndev tun2\n");
    OptionsRecord r;
    config_file_read(&r.o, path.c_str(), 0, "[CMD-LINE]", 1, kErr, OPTION_CLASS_ALL, r.es);
    // Still the default 1; a 9 would mean that the tail had run.
    EXPECT_EQ(r.o.verbosity, 1);
    EXPECT_STREQ(r.o.dev, "tun2");
    const std::string log = dir_.read();
    EXPECT_NE(
        log.find("In " + path + ":1: Maximum optione line length (256) exceeded, line starts with echo aaa"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("in " + path + ":2: bogus"), std::string::npos) << log;  // the long line counts as one
    // The text reader cuts at 255 characters: reported, nothing of the line runs.
    OptionsRecord t;
    // One character shorter than for the file, as 5 + 250 is 255, so that "verb 9" again stands
    // right where this reader cuts.
    const std::string text_head = "echo " + std::string(250, 'a');
    t.read(text_head + "verb 9 #" + std::string(37, 'c') + "\ndev tun4\n");
    EXPECT_EQ(t.o.verbosity, 1);
    EXPECT_STREQ(t.o.dev, "tun4");
    EXPECT_NE(dir_.read().find("In [TEST]:1: Maximum optione line length (256) exceeded"), std::string::npos);
    // A line of exactly 255 characters is read.
    OptionsRecord fits;
    // "setenv LONG " is 12 characters, and 12 + 243 is 255. The entry is stored as "LONG=" plus
    // the value, hence 5 + 243 below.
    fits.read("setenv LONG " + std::string(243, 'v'));
    ASSERT_NE(fits.es->list, nullptr);
    EXPECT_EQ(std::strlen(fits.es->list->string), 5u + 243u);
}

TEST_F(ConfigRead, CommandLineGroups) {
    {
        OptionsRecord r;
        const char* args[] = {"prog", "--dev", "tun", "--verb", "3", "--remote", "h", "1195", "udp"};
        // A word with leading dashes starts a new group, and the words up to the next such word
        // are its parameters: "h", "1195" and "udp" all go to remote.
        command_line_options_parse(&r.o, 9, const_cast<char**>(args), kErr, OPTION_CLASS_ALL, r.es);
        EXPECT_STREQ(r.o.dev, "tun");
        EXPECT_EQ(r.o.verbosity, 3);
        ASSERT_NE(r.o.remote_list, nullptr);
        EXPECT_EQ(r.o.remote_list->array[0]->remote_port, 1195);
    }
    {
        const std::string path = write("one.conf", "dev tap3\n");
        OptionsRecord r;
        // A single argument without dashes is taken as the path of a configuration file, as if
        // --config stood before it.
        const char* args[] = {"prog", path.c_str()};
        command_line_options_parse(&r.o, 2, const_cast<char**>(args), kErr, OPTION_CLASS_ALL, r.es);
        EXPECT_STREQ(r.o.dev, "tap3");
        EXPECT_STREQ(r.o.config, path.c_str());
    }
    {
        OptionsRecord r;
        const char* args[] = {"prog", "dev", "tun1", "--verb", "2"};
        command_line_options_parse(&r.o, 5, const_cast<char**>(args), kErr, OPTION_CLASS_ALL, r.es);
        // The missing dashes are only reported; the word is still used as the option name, so tun1
        // is applied.
        EXPECT_NE(dir_.read().find(
                      "I'm trying to parse \"dev\" as an --option parameter but I don't see a leading '--'"),
                  std::string::npos);
        EXPECT_STREQ(r.o.dev, "tun1");
        EXPECT_EQ(r.o.verbosity, 2);
    }
    {
        // A group takes at most 15 parameters; the 16th starts a new group.
        std::vector<std::string> store = {"prog", "--echo"};
        for (int i = 1; i <= 16; ++i)
            store.push_back("p" + std::to_string(i));
        // The pointers are taken after store is complete, because a growing vector moves its
        // strings and would leave them dangling.
        std::vector<char*> args;
        for (std::string& s : store)
            args.push_back(s.data());
        OptionsRecord r;
        command_line_options_parse(&r.o, static_cast<int>(args.size()), args.data(), kErr, OPTION_CLASS_ALL,
                                   r.es);
        // With its name and 15 parameters a group fills 16 of the 17 slots, and the last stays
        // null as the end mark. So p16 is read as an option name and reported for having no
        // dashes.
        EXPECT_NE(dir_.read().find("I'm trying to parse \"p16\""), std::string::npos);
    }
}

TEST_F(ConfigRead, NoArgumentsShowsTheUsage) {
    OptionsRecord r;
    const char* args[] = {"prog"};
    // The call exits, so it runs in a child process. The child's log goes to the shared directory,
    // where the parent reads it afterwards; the empty pattern accepts whatever stands on stderr.
    EXPECT_EXIT(command_line_options_parse(&r.o, 1, const_cast<char**>(args), kErr, OPTION_CLASS_ALL, r.es),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(dir_.read().find("Tunnel 1.0.0 Linux [IPv6]\n"), 0u);
}

TEST_F(ConfigRead, PushedListUnderThePullMask) {
    OptionsRecord r;
    std::string list =
        "route 10.0.0.0 255.0.0.0,dev tun9,ping 10,up /bin/sh,--verb 5,setenv A b,topology subnet";
    buffer b;
    buffer_set_read(&b, reinterpret_cast<const uint8_t*>(list.data()), list.size());
    // The result is true although several items are refused: a refusal drops that one item and the
    // items after it are still applied.
    EXPECT_TRUE(pushed_options_apply(&r.o, &b, OPTION_PULL_MASK, r.es));
    ASSERT_NE(r.o.routes, nullptr);
    EXPECT_EQ(r.o.routes->n, 1);
    EXPECT_EQ(r.o.ping_send_timeout, 10);
    EXPECT_EQ(r.o.topology, 3);
    EXPECT_EQ(r.o.dev, nullptr);
    EXPECT_EQ(r.o.up_script, nullptr);
    EXPECT_EQ(r.es->list, nullptr);
    const std::string log = dir_.read();
    EXPECT_NE(log.find("option 'dev' cannot be used in this context ([PUSH-OPTIONS])"), std::string::npos)
        << log;
    EXPECT_NE(log.find("option 'up' cannot be used in this context"), std::string::npos);
    EXPECT_NE(log.find("option 'setenv' cannot be used in this context"), std::string::npos);
    // No "--" is stripped from pushed items.
    EXPECT_NE(log.find("in [PUSH-OPTIONS]:5: --verb (2.3.14)"), std::string::npos) << log;
}

TEST_F(ConfigRead, ImportsAndNames) {
    const std::string path = write("ccd.conf", "--dev tun8\n");
    OptionsRecord r;
    // Unlike a pushed list, a file may write its options with leading dashes; they are stripped
    // before the name is looked up.
    client_options_file_import(&r.o, path.c_str(), kErr, OPTION_CLASS_ALL, r.es);
    EXPECT_STREQ(r.o.dev, "tun8");
    config_string_import(&r.o, "verb 6\nbogus", kErr, OPTION_CLASS_ALL, r.es);
    EXPECT_EQ(r.o.verbosity, 6);
    EXPECT_NE(dir_.read().find("in [CONFIG-STRING]:2: bogus"), std::string::npos);
    char a[] = "--x", b[] = "--", c[] = "-y";
    char *p1[2] = {a}, *p2[2] = {b}, *p3[2] = {c};
    option_name_strip_dashes(p1);
    option_name_strip_dashes(p2);
    option_name_strip_dashes(p3);
    EXPECT_STREQ(p1[0], "x");
    // A bare "--" stays, since stripping it would leave an empty name. A single dash is not a
    // prefix either.
    EXPECT_STREQ(p2[0], "--");
    EXPECT_STREQ(p3[0], "-y");
}

}  // namespace
}  // namespace tunproxy
