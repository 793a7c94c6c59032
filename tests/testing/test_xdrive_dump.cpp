// The road driver reads the program's window dump (src/ui/ui_dump.h): one
// "window" line per window, then one line per control ending in its place.
#include <gtest/gtest.h>

#include <string>

#include "testing/xdrive/xdrive.h"

namespace xd = qor::testing::xdrive;

namespace {

TEST(XdriveDump, WindowsControlsAndTheirPlaces) {
    // Texts may be long and may hold " at=" or " text=" themselves; a prompt
    // window has no layout name.
    const std::string longText = std::string(20000, 'x') + " at=1,2,3,4 text=y";
    const std::string dump =
        "window LAYOUT:XML_MAINWND shown=1 minimised=0 size=370x600 xid=0x200003\n"
        "  window visible at=0,0,370,600\n"
        "    button name=velmar_before_btn visible text=点击加速 at=100,120,170,170\n"
        "    richedit hidden text=" +
        longText +
        " at=21,90,328,487\n"
        "    edit name=velmar_phoneno_txt hidden at=-5,7,10,20\n"
        "window  shown=1 minimised=0 size=300x170 xid=0x600003\n"
        "  window visible at=0,0,300,170\n"
        "    text name=msgtext visible text=只能运行一个实例! at=54,46,232,70\n"
        "        button name=button1st visible text=确定 at=200,124,86,32\n"
        "window LAYOUT:XML_OTHER shown=0 minimised=0 size=10x10 xid=0\n";
    const auto ws = xd::parseDump(dump);
    ASSERT_EQ(ws.size(), 3u);
    EXPECT_EQ(ws[0].layout, "LAYOUT:XML_MAINWND");
    EXPECT_EQ(ws[0].xid, 0x200003u);
    EXPECT_EQ(ws[1].layout, "");
    EXPECT_TRUE(ws[1].shown);
    EXPECT_EQ(ws[2].xid, 0u);
    EXPECT_FALSE(ws[2].shown);

    ASSERT_EQ(ws[0].controls.size(), 4u);
    const auto& rich = ws[0].controls[2];
    EXPECT_EQ(rich.tag, "richedit");
    EXPECT_EQ(rich.name, "");
    EXPECT_FALSE(rich.visible);
    EXPECT_EQ(rich.text, longText);
    EXPECT_EQ(rich.x, 21);
    EXPECT_EQ(rich.h, 487);
    EXPECT_EQ(ws[0].controls[3].x, -5);
    EXPECT_EQ(ws[1].controls[2].depth, 4);

    EXPECT_EQ(xd::mainXid(dump), 0x200003u);
    // The newest shown window first: the prompt's button, with its window.
    unsigned long xid = 0;
    const xd::DumpControl* ok = xd::findShown(ws, "", "确定", &xid);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->name, "button1st");
    EXPECT_EQ(xid, 0x600003u);
    // Hidden controls are not found.
    EXPECT_EQ(xd::findShown(ws, "velmar_phoneno_txt"), nullptr);
    EXPECT_NE(xd::findShown(ws, "velmar_before_btn"), nullptr);
    EXPECT_TRUE(xd::showsText(dump, "只能运行一个实例!"));
    EXPECT_FALSE(xd::showsText(dump, "xxxx"));
}

}  // namespace
