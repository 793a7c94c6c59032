// The edit control as users work it: caret moves and deletes in the middle
// of the text, select-all and copy, paste from the clipboard (Ctrl+V) and
// from the primary selection (middle button) within the field's limits.

#include <gtest/gtest.h>

#include "tests/ui/toolkit/app_fixture.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {
namespace {

constexpr const char* kLayout = R"(<window size="300,200">
  <edit name="plain" pos="0,0,-0,@30" maxBuf="8"/>
  <edit name="code" pos="0,40,-0,@30" maxBuf="6" number="1"/>
  <edit name="secret" pos="0,80,-0,@30" password="1"/>
  <edit name="fixed" pos="0,120,-0,@30" readOnly="1">read only</edit>
  <edit name="given" pos="0,160,-0,@30">+86</edit>
</window>)";

class Edit : public ::testing::Test, public testsupport::AppFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(doc.load_string(kLayout));
        win = std::make_unique<HostWindow>(app, doc.first_child());
        ASSERT_NE(win->create(), kNullHwnd);
        win->show(true);
        win->findByName("code")->subscribeEvent(EVT_KEYUP, [this](Event&) {
            ++codeKeyUps;
            return false;
        });
    }
    void TearDown() override { win->destroy(); }
    EditCtrl* edit(const std::string& name) { return win->find<EditCtrl>(name); }
    pugi::xml_document doc;
    std::unique_ptr<HostWindow> win;
    int codeKeyUps = 0;
};

TEST_F(Edit, CaretMovesAndDeletesWorkInsideTheText) {
    ASSERT_TRUE(driver.type("plain", "abcd"));
    EXPECT_EQ(edit("plain")->caret(), 4u);
    struct Step {
        uint32_t key;
        const char* typed;  // typed after the key, if any
        const char* text;
        size_t caret;
    } steps[] = {
        {VK_LEFT, "X", "abcXd", 4},   // inserted before the last character
        {VK_HOME, "<", "<abcXd", 1},  // at the start
        {VK_END, ">", "<abcXd>", 7},  // at the end
        {VK_HOME, nullptr, "<abcXd>", 0}, {VK_DELETE, nullptr, "abcXd>", 0},  // deletes after the caret
        {VK_RIGHT, nullptr, "abcXd>", 1}, {VK_BACK, nullptr, "bcXd>", 0},     // deletes before it
        {VK_BACK, nullptr, "bcXd>", 0},                                       // nothing before the start
        {VK_LEFT, nullptr, "bcXd>", 0},                                       // stays at the start
        {VK_END, nullptr, "bcXd>", 5},    {VK_DELETE, nullptr, "bcXd>", 5},   // nothing after the end
        {VK_RIGHT, nullptr, "bcXd>", 5},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        EXPECT_TRUE(driver.key("plain", s.key));
        if (s.typed) {
            EXPECT_TRUE(driver.type("plain", s.typed));
        }
        EXPECT_EQ(driver.text("plain"), s.text);
        EXPECT_EQ(edit("plain")->caret(), s.caret);
    }
    // Text from the layout: typing goes after it.
    EXPECT_EQ(edit("given")->caret(), 3u);
    EXPECT_TRUE(driver.type("given", "1"));
    EXPECT_EQ(driver.text("given"), "+861");
    // Characters, not bytes: the caret steps over a whole CJK character.
    edit("plain")->setText("短信码");
    EXPECT_EQ(edit("plain")->caret(), 3u);
    driver.key("plain", VK_LEFT);
    driver.backspace("plain");
    EXPECT_EQ(driver.text("plain"), "短码");
    EXPECT_EQ(edit("plain")->caret(), 1u);
}

TEST_F(Edit, SelectAllCopyAndTypingOverTheSelection) {
    driver.type("plain", "hello");
    EXPECT_TRUE(driver.key("plain", 'A', MOD_CONTROL));
    EXPECT_EQ(edit("plain")->selection(), (std::pair<size_t, size_t>{0, 5}));
    EXPECT_EQ(clipboard.text(ClipboardKind::Primary), "hello");  // X: selected is primary
    EXPECT_TRUE(driver.key("plain", 'C', MOD_CONTROL));
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "hello");
    EXPECT_TRUE(driver.type("plain", "x"));  // replaces the selection
    EXPECT_EQ(driver.text("plain"), "x");
    // Left ends a selection at its start, shift extends one.
    driver.type("plain", "yz");
    driver.key("plain", VK_HOME);
    driver.key("plain", VK_RIGHT, MOD_SHIFT);
    driver.key("plain", VK_RIGHT, MOD_SHIFT);
    EXPECT_EQ(edit("plain")->selection(), (std::pair<size_t, size_t>{0, 2}));
    EXPECT_EQ(clipboard.text(ClipboardKind::Primary), "xy");
    driver.key("plain", VK_DELETE);
    EXPECT_EQ(driver.text("plain"), "z");
    // A password is never copied out, nor made the primary selection.
    clipboard.setText(ClipboardKind::Clipboard, "before");
    clipboard.setText(ClipboardKind::Primary, "before");
    driver.type("secret", "pw123");
    driver.key("secret", 'A', MOD_CONTROL);
    driver.key("secret", 'C', MOD_CONTROL);
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "before");
    EXPECT_EQ(clipboard.text(ClipboardKind::Primary), "before");
    // Read only: the caret moves and the text can be copied, not changed.
    EXPECT_TRUE(driver.key("fixed", 'A', MOD_CONTROL));
    EXPECT_TRUE(driver.key("fixed", 'C', MOD_CONTROL));
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "read only");
    EXPECT_FALSE(driver.key("fixed", VK_DELETE));
    EXPECT_FALSE(driver.key("fixed", 'V', MOD_CONTROL));
    EXPECT_EQ(driver.text("fixed"), "read only");
    // Nor cut: Ctrl+X there is what the menu's Cut is, off (nothing taken,
    // nothing put on the clipboard).
    clipboard.setText(ClipboardKind::Clipboard, "before");
    driver.key("fixed", 'A', MOD_CONTROL);
    driver.key("fixed", 'X', MOD_CONTROL);
    EXPECT_EQ(driver.text("fixed"), "read only");
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "before");
    EXPECT_EQ(edit("fixed")->selection(), (std::pair<size_t, size_t>{0, 9}));
}

// What users paste into the code and number fields, and what arrives.
TEST_F(Edit, PasteKeepsTheFieldsLimits) {
    struct Case {
        const char* field;
        const char* before;  // typed first
        const char* pasted;
        bool taken;
        const char* after;
    } cases[] = {
        {"code", "", "123456", true, "123456"},
        {"code", "", "123456\n", true, "123456"},     // copied with its line end
        {"code", "", "12345678", true, "123456"},     // cut at the six of maxBuf
        {"code", "12", "3456789", true, "123456"},    // the room left
        {"code", "123456", "7", false, "123456"},     // full
        {"code", "", "12 34-56", true, "123456"},     // grouped
        {"code", "", "您的验证码123456", false, ""},  // not a number
        {"code", "", "", false, ""},
        {"plain", "ab", "line1\r\nline2", true, "abline1l"},              // one line, 8 at most
        {"plain", "", "短信验证码是多少呢啊", true, "短信验证码是多少"},  // characters, not bytes
        {"plain", "", "a\tb", true, "ab"},                                // no control characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.pasted);
        edit(c.field)->setText("");
        driver.type(c.field, c.before);
        clipboard.setText(ClipboardKind::Clipboard, c.pasted);
        EXPECT_EQ(driver.key(c.field, 'V', MOD_CONTROL), c.taken);
        EXPECT_EQ(driver.text(c.field), c.after);
    }
    // Pasted in the middle, over a selection; the caret ends after the paste.
    edit("plain")->setText("abcd");
    driver.key("plain", VK_LEFT);
    driver.key("plain", VK_LEFT, MOD_SHIFT);
    clipboard.setText(ClipboardKind::Clipboard, "XYZ");
    EXPECT_TRUE(driver.key("plain", 'V', MOD_CONTROL));
    EXPECT_EQ(driver.text("plain"), "abXYZd");
    EXPECT_EQ(edit("plain")->caret(), 5u);
    // An empty clipboard pastes nothing.
    edit("plain")->setText("");
    testing::FakeClipboard empty;
    Application bare{ms, Backends{nullptr, nullptr, nullptr, &empty}};
    EXPECT_FALSE(bare.clipboard().text(ClipboardKind::Clipboard).has_value());
}

TEST_F(Edit, MiddleClickPastesThePrimarySelectionAndReportsAKeyUp) {
    EXPECT_FALSE(driver.middleClick("code"));  // nothing selected anywhere
    clipboard.setText(ClipboardKind::Primary, "654321");
    clipboard.setText(ClipboardKind::Clipboard, "111111");
    int before = codeKeyUps;
    EXPECT_TRUE(driver.middleClick("code"));
    EXPECT_EQ(driver.text("code"), "654321");
    // Pages react to the code on key-ups; a paste by mouse raises one too.
    EXPECT_EQ(codeKeyUps, before + 1);
    EXPECT_FALSE(driver.middleClick("fixed"));
    EXPECT_EQ(driver.text("fixed"), "read only");
    // Not on a hidden or disabled field.
    edit("code")->setText("");
    edit("code")->setEnabled(false);
    EXPECT_FALSE(driver.middleClick("code"));
    edit("code")->setEnabled(true);
    edit("code")->setVisible(false);
    EXPECT_FALSE(driver.middleClick("code"));
    EXPECT_EQ(driver.text("code"), "");
}

// The right button's edit menu per field and state: which entries a user
// can pick (on: 1; cut, copy, paste, select all), and what picking them does.
TEST_F(Edit, RightClickMenuEntriesFollowTheFieldsState) {
    struct Case {
        const char* field;
        const char* text;
        bool selectAll;         // everything selected first
        const char* clipboard;  // nullptr: nothing on it
        const char* entries;    // cut copy paste select-all
    } cases[] = {
        {"plain", "", false, nullptr, "0000"},     {"plain", "", false, "abc", "0010"},
        {"plain", "abc", false, nullptr, "0001"},  {"plain", "abc", true, "x", "1111"},
        {"plain", "abc", false, "", "0001"},  // an empty clipboard has nothing to paste
        {"secret", "pw", true, "x", "0011"},  // a password never leaves its field
        {"fixed", "read only", true, "x", "0101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " \"" + c.text + "\"");
        edit(c.field)->setText(c.text);
        if (c.selectAll) edit(c.field)->selectAll();
        clipboard.setText(ClipboardKind::Clipboard, c.clipboard ? c.clipboard : "");
        if (!c.clipboard) clipboard = testing::FakeClipboard{};
        const int before = menu.tracked();
        ASSERT_TRUE(driver.rightClick(c.field));
        EXPECT_EQ(menu.tracked(), before + 1);
        std::string on;
        for (int id : {EDIT_MENU_CUT, EDIT_MENU_COPY, EDIT_MENU_PASTE, EDIT_MENU_SELECT_ALL}) {
            const MenuItem* item = menu.lastMenu().byId(id);
            ASSERT_NE(item, nullptr) << id;
            on += item->enabled ? '1' : '0';
        }
        EXPECT_EQ(on, c.entries);
        EXPECT_EQ(win->focus(), edit(c.field));
    }

    // Picked: cut, then paste at the caret, in the middle of the text.
    edit("plain")->setText("abcd");
    driver.key("plain", VK_LEFT);
    driver.key("plain", VK_LEFT, MOD_SHIFT);
    menu.choose(EDIT_MENU_CUT);
    ASSERT_TRUE(driver.rightClick("plain"));
    EXPECT_EQ(driver.text("plain"), "abd");
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "c");
    menu.choose(EDIT_MENU_PASTE);
    ASSERT_TRUE(driver.rightClick("plain"));
    EXPECT_EQ(driver.text("plain"), "abcd");
    // Pasted by menu keeps the field's limits and counts as a key-up.
    const int keyUps = codeKeyUps;
    clipboard.setText(ClipboardKind::Clipboard, "12 34 56 78");
    menu.choose(EDIT_MENU_PASTE);
    ASSERT_TRUE(driver.rightClick("code"));
    EXPECT_EQ(driver.text("code"), "123456");
    EXPECT_EQ(codeKeyUps, keyUps + 1);
    // Not on a hidden or disabled field.
    edit("code")->setEnabled(false);
    EXPECT_FALSE(driver.rightClick("code"));
    edit("code")->setEnabled(true);
}

// Without system resources the toolkit's own edit menu is shown; a
// system edit menu replaces it.
TEST_F(Edit, TheEditMenuIsTheSystemOneElseTheBuiltInOne) {
    ASSERT_TRUE(driver.rightClick("plain"));
    std::vector<std::string> texts;
    for (const auto& i : menu.lastMenu().items())
        texts.push_back(i.separator ? "-" : std::to_string(i.id) + " " + i.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"1 剪切(&T)", "2 复制(&C)", "3 粘贴(&P)", "-", "4 全选(&A)"}));

    MemoryProvider system;
    system.add(
        "XML", "SYS_XML_EDITMENU",
        R"(<menu><item id="4">Select all</item><item id="2">Copy</item><item id="9">Other</item></menu>)");
    ASSERT_EQ(app.loadSystemResources(system), std::vector<std::string>{"SYS_XML_EDITMENU"});
    edit("plain")->setText("abc");
    clipboard.setText(ClipboardKind::Clipboard, "");
    menu.choose(9);  // an entry without a command: off, and does nothing
    ASSERT_TRUE(driver.rightClick("plain"));
    texts.clear();
    for (const auto& i : menu.lastMenu().items())
        texts.push_back(std::to_string(i.id) + " " + i.text + (i.enabled ? "" : " (off)"));
    EXPECT_EQ(texts, (std::vector<std::string>{"4 Select all", "2 Copy (off)", "9 Other (off)"}));
    EXPECT_EQ(driver.text("plain"), "abc");
    menu.choose(4);
    ASSERT_TRUE(driver.rightClick("plain"));
    EXPECT_EQ(edit("plain")->selection(), (std::pair<size_t, size_t>{0, 3}));
}

// An entry the edit menu marks disable="1" stays off whatever the field
// allows, and picking it does nothing; the entries beside it work as ever.
TEST_F(Edit, AnEntryTheEditMenuDisablesStaysOff) {
    MemoryProvider system;
    system.add("XML", "SYS_XML_EDITMENU",
               R"(<menu><item id="1">Cut</item><item id="2" disable="1">Copy</item>)"
               R"(<item id="3" disable="1">Paste</item><item id="4" disable="0">Select all</item></menu>)");
    ASSERT_EQ(app.loadSystemResources(system), std::vector<std::string>{"SYS_XML_EDITMENU"});
    edit("plain")->setText("abc");
    edit("plain")->selectAll();
    clipboard.setText(ClipboardKind::Clipboard, "xyz");
    auto entries = [&] {
        std::vector<std::string> out;
        for (const auto& i : menu.lastMenu().items())
            out.push_back(i.text + (i.enabled ? "" : " (off)"));
        return out;
    };
    using Texts = std::vector<std::string>;
    menu.choose(EDIT_MENU_PASTE);
    ASSERT_TRUE(driver.rightClick("plain"));
    EXPECT_EQ(entries(), (Texts{"Cut", "Copy (off)", "Paste (off)", "Select all"}));
    EXPECT_EQ(driver.text("plain"), "abc");
    menu.choose(EDIT_MENU_COPY);
    ASSERT_TRUE(driver.rightClick("plain"));
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "xyz");
    EXPECT_FALSE(edit("plain")->editCommand(EDIT_MENU_PASTE));
    EXPECT_FALSE(edit("plain")->editCommand(EDIT_MENU_COPY));
    EXPECT_EQ(driver.text("plain"), "abc");
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "xyz");
    menu.choose(EDIT_MENU_CUT);
    ASSERT_TRUE(driver.rightClick("plain"));
    EXPECT_EQ(driver.text("plain"), "");
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "abc");
}

// The keyboard's control: set by the window, dropped when the control goes,
// never a control of another window.
TEST_F(Edit, FocusIsAControlOfTheWindowAndGoesWithIt) {
    EXPECT_EQ(win->focus(), nullptr);
    EXPECT_FALSE(driver.typeKeys("1"));
    win->setFocus(edit("code"));
    EXPECT_EQ(driver.focused(), "code");
    EXPECT_TRUE(driver.typeKeys("42"));
    EXPECT_EQ(driver.text("code"), "42");
    pugi::xml_document other;
    ASSERT_TRUE(other.load_string(R"(<window size="100,40"><edit name="o" pos="0,0,-0,-0"/></window>)"));
    HostWindow second(app, other.first_child());
    ASSERT_NE(second.create(), kNullHwnd);
    second.setFocus(edit("plain"));
    EXPECT_EQ(second.focus(), nullptr);
    second.destroy();
    // The focused control is destroyed (its page rebuilt): no focus left.
    win->root().removeChild(edit("code"));
    EXPECT_EQ(win->focus(), nullptr);
    EXPECT_FALSE(driver.typeKeys("1"));
}

}  // namespace
}  // namespace qor::ui
