// A small layout -> control tree: kinds, attributes, references, style
// classes, kind defaults, named ids and geometry.

#include <gtest/gtest.h>

#include "testing/fakes/manual_clock.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"

namespace qor::ui {
namespace {

constexpr const char* kValues = R"x(<values>
  <string name="title" value="Demo"/>
  <color name="red" value="rgb(255,0,0)"/>
  <color name="gray" value="#808080"/>
  <skin name="skin_btn" kind="imglist" src="IMGX:btn" states="4"/>
</values>)x";

constexpr const char* kUidef = R"x(<uidef>
  <font face="Helvetica" size="15"/>
  <table src="values:all"/>
  <style>
    <class name="cls_big" colorText="@color/red" size="100,30"/>
  </style>
  <objattr>
    <edit colorText="@color/gray" maxBuf="4"/>
  </objattr>
</uidef>)x";

constexpr const char* kLayout = R"x(<window size="200,100" title="@string/title" margin="10,5,10,5">
  <text name="title_txt" pos="0,0,-0,@20">@string/title</text>
  <button name="ok_btn" pos="-60,-30,@50,@25" skin="skin_btn">OK</button>
  <edit name="code" pos="0,30" class="cls_big" maxBuf="6" number="1" cueText="code"/>
  <window name="box" pos="|0,|0,@40,@20" offset="-0.5,-0.5"/>
  <window name="col" pos="0,0,@60,-0" layout="vbox" interval="2">
    <text name="r1" size="-1,10"/>
    <text name="r2" size="30,10" visible="0"/>
    <text name="r3" size="-1,10"/>
  </window>
  <text name="explicit" id="7"/>
</window>)x";

constexpr NamedId kIds[] = {{"ok_btn", 65536}, {"code", 65537}, {"explicit", 65538}};

class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        auto mem = std::make_shared<MemoryProvider>();
        mem->add("values", "all", kValues);
        mem->add("uidef", "xml_init", kUidef);
        mem->add("LAYOUT", "small", kLayout);
        app.resources().addProvider(mem);
        ASSERT_TRUE(app.loadUiDefinition("uidef:xml_init"));
        EXPECT_TRUE(app.uidefErrors().empty());
        app.setNamedIds(kIds);
        ASSERT_NE(wnd.create(), kNullHwnd);
        EXPECT_TRUE(wnd.loadErrors().empty()) << wnd.loadErrors().front();
    }
    testing::ManualClock clock;
    MessageSystem ms{clock};
    Application app{ms};
    HostWindow wnd{app, "LAYOUT:small"};
};

TEST_F(Layout, KindsNamesAndIds) {
    struct Row {
        const char* name;
        const char* tag;
        int id;
    };
    const Row rows[] = {{"title_txt", "text", 0},
                        {"ok_btn", "button", 65536},
                        {"code", "edit", 65537},
                        {"box", "window", 0},
                        {"explicit", "text", 7}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Control* c = wnd.findByName(r.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->tag(), r.tag);
        EXPECT_EQ(c->id(), r.id);
        if (r.id) {
            EXPECT_EQ(wnd.findById(r.id), c);
        }
    }
    EXPECT_NE(dynamic_cast<ButtonCtrl*>(wnd.findByName("ok_btn")), nullptr);
    EXPECT_NE(dynamic_cast<EditCtrl*>(wnd.findByName("code")), nullptr);
    EXPECT_EQ(wnd.findByName("missing"), nullptr);
}

TEST_F(Layout, ReferencesClassesAndDefaultsApplyInOrder) {
    EXPECT_EQ(wnd.root().attribute("title"), "Demo");
    EXPECT_EQ(wnd.findByName("title_txt")->text(), "Demo");
    auto* code = wnd.find<EditCtrl>("code");
    // Kind default (gray), then the class (red), then the element's own.
    EXPECT_EQ(code->attribute("colorText"), "rgb(255,0,0)");
    EXPECT_EQ(code->maxLength(), 6);
    EXPECT_TRUE(code->digitsOnly());
    EXPECT_EQ(code->cueText(), "code");
    EXPECT_EQ(wnd.findByName("ok_btn")->attribute("skin"), "skin_btn");
}

TEST_F(Layout, RunTimeAttributesResolveAndBadValuesAreRefused) {
    Control* t = wnd.findByName("title_txt");
    int before = t->redrawCount();
    EXPECT_TRUE(t->setAttribute("colorBkgnd", "#eeeeeeff"));
    EXPECT_EQ(t->attribute("colorBkgnd"), "#eeeeeeff");
    EXPECT_GT(t->redrawCount(), before);
    EXPECT_TRUE(t->setAttribute("colorText", "@color/gray"));
    EXPECT_EQ(t->attribute("colorText"), "#808080");
    EXPECT_FALSE(t->setAttribute("colorText", "@color/none"));
    EXPECT_FALSE(t->setAttribute("colorBkgnd", "#12"));
    EXPECT_EQ(t->attribute("colorText"), "#808080");
    EXPECT_TRUE(t->setAttribute("skin", ""));
}

TEST_F(Layout, GeometryFromPositionsSizesAndMargins) {
    // Window 200x100 with margin 10,5,10,5: the client area is 10,5 - 190,95.
    struct Row {
        const char* name;
        Rect r;
    };
    const Row rows[] = {
        {"title_txt", {10, 5, 190, 25}},  // 0,0 to the right edge, 20 high
        {"ok_btn", {130, 65, 180, 90}},   // 60 from the right, 30 from the bottom, 50x25
        {"code", {10, 35, 110, 65}},      // size 100,30 from the class
        {"box", {80, 40, 120, 60}},       // centred 40x20: centre at 100,50
        {"col", {10, 5, 70, 95}},        {"r1", {10, 5, 70, 15}},  // vbox: full width, 10 high
        {"r3", {10, 17, 70, 27}},                                  // the hidden r2 takes no room; interval 2
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(wnd.findByName(row.name)->rect(), row.r);
    }
    // Showing r2 moves r3 down.
    wnd.findByName("r2")->setVisible(true);
    EXPECT_EQ(wnd.findByName("r2")->rect(), (Rect{10, 17, 40, 27}));
    EXPECT_EQ(wnd.findByName("r3")->rect(), (Rect{10, 29, 70, 39}));
}

// WM_SIZE (width in the low word, height in the high one) lays the tree out
// at the new size; a minimise leaves it as it was.
TEST_F(Layout, SizeMessageRelaysOutAtTheNewSize) {
    ms.sendMessage(wnd.hwnd(), WM_SIZE, SIZE_MINIMIZED, 0);
    EXPECT_EQ(wnd.root().rect(), (Rect{0, 0, 200, 100}));
    ms.sendMessage(wnd.hwnd(), WM_SIZE, SIZE_RESTORED, 200 * 65536 + 300);
    EXPECT_EQ(wnd.root().rect(), (Rect{0, 0, 300, 200}));
    // Client area 10,5 - 290,195: 60 from the right, 30 from the bottom, 50x25.
    EXPECT_EQ(wnd.findByName("ok_btn")->rect(), (Rect{230, 165, 280, 190}));
    EXPECT_EQ(wnd.findByName("title_txt")->rect(), (Rect{10, 5, 290, 25}));
}

TEST_F(Layout, EditRulesTyping) {
    auto* code = wnd.find<EditCtrl>("code");
    wnd.show(true);
    for (char32_t c : U"12a3456789")
        code->typeChar(c);
    EXPECT_EQ(code->text(), "123456");  // digits only, at most 6
    code->typeChar(8);
    EXPECT_EQ(code->text(), "12345");
}

TEST(LayoutErrors, UnknownTagsAndMalformedDocumentsAreReported) {
    pugi::xml_document doc;
    std::string why;
    EXPECT_FALSE(parseXml("<window><text></window>", doc, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(parseXml("", doc, &why));
    ASSERT_TRUE(parseXml(R"x(<window><blink name="x"/><text name="t" pos="1,2,3"/></window>)x", doc));
    Control root("window");
    std::vector<std::string> errors;
    LayoutLoader::build(nullptr, doc.document_element(), root, &errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("blink"), std::string::npos);
    ASSERT_NE(root.findByName("t"), nullptr);
    layoutTree(root, Rect{0, 0, 50, 50});  // a malformed pos leaves the default place
    EXPECT_EQ(root.findByName("t")->rect(), (Rect{0, 0, 50, 50}));
}

TEST(LayoutColours, ParsesTheForms) {
    struct Row {
        const char* text;
        bool ok;
        uint32_t rgba;
    };
    const Row rows[] = {
        {"#ffffff", true, 0xffffffff},
        {"#f17c8bff", true, 0xf17c8bff},
        {"#0000001F", true, 0x0000001f},
        {"rgb(255,0,0)", true, 0xff0000ff},
        {"rgba(1,2,3,4)", true, 0x01020304},
        {"#fff", false, 0},
        {"rgb(256,0,0)", false, 0},
        {"rgb(1,2)", false, 0},
        {"red", false, 0},
        {"#gg0000", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        uint32_t v = 0;
        EXPECT_EQ(parseColour(r.text, v), r.ok);
        if (r.ok) {
            EXPECT_EQ(v, r.rgba);
        }
    }
}

}  // namespace
}  // namespace qor::ui

namespace qor::ui {
namespace {

TEST(RichText, PlainTextOfDocuments) {
    struct Row {
        const char* rtf;
        const char* text;
    };
    const Row rows[] = {
        {"plain, not rich", "plain, not rich"},
        {R"x({\rtf1\ansi{\fonttbl{\f0 Helvetica;}}\f0 Hello\par World})x", "Hello\nWorld"},
        // \u with its fallback character; 38544 and 31169 are the code points of 隐私.
        {R"x({\rtf1 \u38544?\u31169?})x", "隐私"},
        {R"x({\rtf1 a\{b\}c\\d})x", "a{b}c\\d"},
        {R"x({\rtf1 {\*\generator x;}kept\tab x})x", "kept\tx"},
        {R"x({\rtf1 caf\'e9})x", "café"},
        {R"x({\rtf1 \u-10179?\u-8704?})x", "\xF0\x9F\x98\x80"},  // a pair above the BMP: U+1F600
        {R"x({\rtf1 {{{{unbalanced)x", "unbalanced"},
        // A half of a pair alone is U+FFFD, never bytes that are no UTF-8, never nothing.
        {R"x({\rtf1 a\u-9216?b})x", "a\uFFFDb"},                          // low alone
        {R"x({\rtf1 a\u-10179?b})x", "a\uFFFDb"},                         // high, then text
        {R"x({\rtf1 a\u-10179?})x", "a\uFFFD"},                           // high at the end
        {R"x({\rtf1 a\u-10179?\par b})x", "a\uFFFD\nb"},                  // high, then a break
        {R"x({\rtf1 \u-10179?\u-10179?\u-8704?})x", "\uFFFD\U0001F600"},  // high, then a pair
        {R"x({\rtf1 \u-8704?\u-10179?})x", "\uFFFD\uFFFD"},               // low before high
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rtf);
        EXPECT_EQ(richTextToPlain(r.rtf), r.text);
    }
}

}  // namespace
}  // namespace qor::ui
