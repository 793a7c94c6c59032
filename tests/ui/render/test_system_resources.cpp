// The optional system resources beside the executable: a tar archive (made
// here by tar itself) whose system skins, edit menu and message-box
// template the toolkit reads once at start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "ui/named_ids.h"
#include "ui/render/skins.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {
namespace {

using qor::testing::support::readFile;
using qor::testing::support::runProgram;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

const char* const kSkins =
    R"(<values><skin name="_skin.sys.wnd.bkgnd" kind="imgframe" src="IMGX:sys_wnd_bkgnd" margin="2"/>)"
    R"(<skin name="_skin.sys.btn.close" kind="imglist" src="IMGX:sys_close" states="4"/></values>)";
const char* const kBackground =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="20"><rect width="30" height="20" fill="#abcdef"/></svg>)";
const char* const kClose =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="16"><rect width="64" height="16" fill="#123456"/></svg>)";
const char* const kEditMenu =
    R"(<menu><item id="1">剪切</item><item id="2">复制</item><item id="3">粘贴</item></menu>)";
const char* const kMessageBox =
    R"(<window size="333,144"><text name="msgtitle"/><text name="msgtext"/></window>)";

class SystemResources : public ::testing::Test {
protected:
    // res.tar with the members TYPE/NAME, written by tar in the POSIX format.
    std::string archive(const std::map<std::string, std::string>& members) {
        const std::string src = dir_.path() + "/src";
        std::vector<std::string> args = {"tar", "--format=ustar", "-cf", dir_.path() + "/res.tar", "-C", src};
        for (const auto& [name, bytes] : members) {
            const std::string type = name.substr(0, name.find('/'));
            (void)runProgram({"mkdir", "-p", src + "/" + type});
            writeFile(src + "/" + name, bytes);
            args.push_back(name);
        }
        const auto run = runProgram(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return dir_.path() + "/res.tar";
    }
    std::map<std::string, std::string> all() const {
        return {{"XML/SYS_XML_SKIN", kSkins},
                {"IMGX/sys_wnd_bkgnd", kBackground},
                {"IMGX/sys_close", kClose},
                {"XML/SYS_XML_EDITMENU", kEditMenu},
                {"XML/SYS_XML_MSGBOX", kMessageBox}};
    }
    static std::pair<int, int> skinSize(Application& app, const std::string& name) {
        Skin* s = SkinPool::of(app).get(name);
        return s ? s->size() : std::pair<int, int>{-1, -1};
    }
    TempDir dir_{"sysres-test"};
};

TEST_F(SystemResources, PresentTheyAreReadOnceAndTheProviderIsNotKept) {
    const std::string path = archive(all());
    MessageSystem ms;
    Application app(ms);
    const auto before = app.resources().list();
    EXPECT_EQ(app.loadSystemResourceFile(path),
              (std::vector<std::string>{"SYS_XML_SKIN", "SYS_XML_EDITMENU", "SYS_XML_MSGBOX"}));
    EXPECT_TRUE(app.uidefErrors().empty());
    // Read once: the file may go, nothing of it stays a provider.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(app.resources().list(), before);

    EXPECT_EQ(std::string(app.messageBoxTemplate().attribute("size").value()), "333,144");
    MenuModel menu;
    ASSERT_TRUE(menu.load(app.systemEditMenu()));
    ASSERT_EQ(menu.items().size(), 3u);
    EXPECT_EQ(menu.items()[1].id, 2);
    EXPECT_EQ(menu.items()[1].text, "复制");
    // The skins' sizes are those of their images (the close button in four
    // states side by side).
    EXPECT_EQ(skinSize(app, "_skin.sys.wnd.bkgnd"), (std::pair<int, int>{30, 20}));
    EXPECT_EQ(skinSize(app, "_skin.sys.btn.close"), (std::pair<int, int>{16, 16}));
}

TEST_F(SystemResources, AbsentNothingChangesAndTheProgramsOwnTemplateStillWins) {
    const std::string present = archive(all());
    MessageSystem ms;
    Application plain(ms), absent(ms), given(ms);
    setUpProgramToolkit(plain);
    setUpProgramToolkit(absent, dir_.path() + "/missing/res.tar");
    setUpProgramToolkit(given, present);

    EXPECT_EQ(absent.uidefErrors(), plain.uidefErrors());
    EXPECT_EQ(absent.resources().list(), plain.resources().list());
    EXPECT_TRUE(absent.systemEditMenu().empty());
    EXPECT_EQ(skinSize(absent, "_skin.sys.wnd.bkgnd"), skinSize(plain, "_skin.sys.wnd.bkgnd"));
    EXPECT_EQ(skinSize(absent, "_skin.sys.btn.close"), skinSize(plain, "_skin.sys.btn.close"));
    EXPECT_EQ(skinSize(plain, "_skin.sys.wnd.bkgnd"), (std::pair<int, int>{-1, -1}));

    // Given: the system skins come from the file, while the message box
    // stays the program's own "xml_messagebox" layout, set after them.
    EXPECT_EQ(given.uidefErrors(), plain.uidefErrors());
    EXPECT_EQ(given.resources().list(), plain.resources().list());
    EXPECT_EQ(skinSize(given, "_skin.sys.wnd.bkgnd"), (std::pair<int, int>{30, 20}));
    for (const char* a : {"size", "name", "margin"})
        EXPECT_EQ(std::string(given.messageBoxTemplate().attribute(a).value()),
                  std::string(plain.messageBoxTemplate().attribute(a).value()))
            << a;
}

TEST_F(SystemResources, BrokenArchivesAndEntriesAreReportedAndChangeNothing) {
    const std::string good = readFile(archive(all()));
    ASSERT_GT(good.size(), 1024u);
    std::string badSum = good;
    badSum[0] ^= 1;  // the first member's name: its checksum no longer holds
    std::string pastEnd = good.substr(0, 512 + 10);
    const std::pair<const char*, std::string> broken[] = {
        {"cut inside a header", good.substr(0, 300)},
        {"checksum", badSum},
        {"member past the end", pastEnd},
        {"not an archive", std::string(2048, 'x')},
    };
    for (const auto& [what, bytes] : broken) {
        SCOPED_TRACE(what);
        writeFile(dir_.path() + "/broken.tar", bytes);
        MessageSystem ms;
        Application app(ms), fresh(ms);
        EXPECT_TRUE(app.loadSystemResourceFile(dir_.path() + "/broken.tar").empty());
        ASSERT_EQ(app.uidefErrors().size(), 1u);
        EXPECT_NE(app.uidefErrors()[0].find("broken.tar"), std::string::npos);
        EXPECT_EQ(std::string(app.messageBoxTemplate().attribute("size").value()),
                  std::string(fresh.messageBoxTemplate().attribute("size").value()));
        EXPECT_TRUE(app.systemEditMenu().empty());
    }

    // Entries that are not system skins or lack their image are left out;
    // the rest is taken.
    auto members = all();
    members["XML/SYS_XML_SKIN"] =
        R"(<values><skin name="image_btn_png" kind="imglist" src="IMGX:sys_close"/>)"
        R"(<skin name="_skin.sys.btn.max" kind="imglist" src="IMGX:nowhere"/>)"
        R"(<skin name="_skin.sys.wnd.bkgnd" kind="imgframe" src="IMGX:sys_wnd_bkgnd"/></values>)";
    members["XML/SYS_XML_MSGBOX"] = "<dialog/>";
    const std::string path = archive(members);
    MessageSystem ms;
    Application app(ms);
    EXPECT_EQ(app.loadSystemResourceFile(path),
              (std::vector<std::string>{"SYS_XML_SKIN", "SYS_XML_EDITMENU"}));
    EXPECT_EQ(app.uidefErrors().size(), 3u);
    EXPECT_EQ(app.systemSkin("image_btn_png"), nullptr);
    EXPECT_EQ(app.systemSkin("_skin.sys.btn.max"), nullptr);
    EXPECT_EQ(skinSize(app, "_skin.sys.wnd.bkgnd"), (std::pair<int, int>{30, 20}));
}

// A FIFO (which would hold an open for reading until a writer came) or a
// folder in the archive's place is refused at once with a reason, and the
// start goes on without it.
TEST_F(SystemResources, SomethingNotARegularFileIsRefusedWithoutWaiting) {
    using namespace std::chrono_literals;
    const std::string path = dir_.path() + "/res.tar";
    const struct {
        const char* what;
        int (*make)(const char*);
    } rows[] = {
        {"FIFO", [](const char* p) { return ::mkfifo(p, 0600); }},
        {"folder", [](const char* p) { return ::mkdir(p, 0700); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.make(path.c_str()), 0);
        MessageSystem ms;
        Application app(ms), fresh(ms);
        auto loaded = std::async(std::launch::async, [&] { return app.loadSystemResourceFile(path); });
        if (loaded.wait_for(qor::testing::support::scaled(10s)) != std::future_status::ready) {
            // Lets the reader stuck on the FIFO go, so that the test can end.
            const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            loaded.wait();
            FAIL() << "the start waits on it";
        }
        EXPECT_TRUE(loaded.get().empty());
        ASSERT_EQ(app.uidefErrors().size(), 1u);
        EXPECT_NE(app.uidefErrors()[0].find(path + ": not a regular file"), std::string::npos)
            << app.uidefErrors()[0];
        EXPECT_TRUE(app.systemEditMenu().empty());
        EXPECT_EQ(std::string(app.messageBoxTemplate().attribute("size").value()),
                  std::string(fresh.messageBoxTemplate().attribute("size").value()));
        ASSERT_EQ(::remove(path.c_str()), 0);
    }
}

}  // namespace
}  // namespace qor::ui
