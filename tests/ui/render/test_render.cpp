// The render target, skins and painter on image surfaces, without a display.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.h"
#include "ui/render/painter.h"
#include "ui/render/render_target.h"
#include "ui/render/skins.h"

namespace qor::ui {
namespace {

using testsupport::RenderApp;

TEST(RenderColour, FormsAndReferences) {
    UiDefinition def;
    def.setColour("blue", "#2d8cf0ff");
    struct Case {
        const char* text;
        bool ok;
        uint32_t rgba;
    } cases[] = {
        {"#11223344", true, 0x11223344},  {"#112233", true, 0x112233ff},
        {"rgb(1,2,3)", true, 0x010203ff}, {"@color/blue", true, 0x2d8cf0ff},
        {"@color/nothere", false, 0},     {"#12345", false, 0},
        {"rgb(1,2)", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(resolveColour(c.text, &def, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.rgba) << c.text;
        }
    }
}

TEST(RenderTarget, FillAndPixelsAreUnpremultipliedArgb) {
    RenderTarget rt(10, 10);
    rt.fillRect({0, 0, 5, 10}, 0xff000080);  // red at half opacity
    EXPECT_EQ(rt.image().pixel(2, 2) >> 24, 0x80u);
    EXPECT_NEAR(int((rt.image().pixel(2, 2) >> 16) & 0xff), 255, 2);
    EXPECT_EQ(rt.image().pixel(7, 2), 0u);
}

TEST(RenderRegions, EllipsePolygonIntersectXor) {
    Region e = Region::ellipse(100, 100, {0, 0, 100, 100});
    EXPECT_TRUE(e.contains(50, 50));
    EXPECT_FALSE(e.contains(3, 3));
    Region left = Region::rect(100, 100, {0, 0, 60, 100});
    Region right = Region::rect(100, 100, {40, 0, 100, 100});
    Region x = left;
    x.exclusiveOr(right);
    EXPECT_TRUE(x.contains(10, 50));
    EXPECT_FALSE(x.contains(50, 50));
    EXPECT_TRUE(x.contains(90, 50));
    Region i = Region::polygon(100, 100, {{0, 0}, {100, 0}, {0, 100}});  // triangle above the diagonal
    i.intersect(e);
    EXPECT_TRUE(i.contains(30, 30));
    EXPECT_FALSE(i.contains(70, 70));
    EXPECT_FALSE(i.contains(3, 3));
    Region rr = Region::roundRect(100, 100, {0, 0, 100, 100}, 20);
    EXPECT_FALSE(rr.contains(1, 1));
    EXPECT_TRUE(rr.contains(50, 1));
}

TEST(RenderBitmap, NearestKeepsHardEdgesGoodBlends) {
    Bitmap b(2, 1);
    b.setPixel(0, 0, 0xff000000);
    b.setPixel(1, 0, 0xffffffff);
    RenderTarget n(20, 10), g(20, 10);
    n.drawBitmap(b, {0, 0, 20, 10}, 255, Filter::kNearest);
    g.drawBitmap(b, {0, 0, 20, 10}, 255, Filter::kGood);
    for (int x = 0; x < 20; ++x) {
        uint32_t p = n.image().pixel(x, 5) & 0xffffff;
        EXPECT_TRUE(p == 0 || p == 0xffffff) << x;
    }
    uint32_t mid = g.image().pixel(10, 5) & 0xff;
    EXPECT_GT(mid, 10u);
    EXPECT_LT(mid, 245u);
}

// A 30x30 frame image: 10-pixel corners red, green, blue, yellow, edges
// grey, centre white; drawn 100x60 with margin 10.
TEST(RenderSkins, NinePartFrameKeepsCorners) {
    RenderApp a(false);
    Bitmap img(30, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) {
            int col = x / 10, row = y / 10;
            uint32_t c = 0xff808080;
            if (col == 1 && row == 1) c = 0xffffffff;
            if (col == 0 && row == 0) c = 0xffff0000;
            if (col == 2 && row == 0) c = 0xff00ff00;
            if (col == 0 && row == 2) c = 0xff0000ff;
            if (col == 2 && row == 2) c = 0xffffff00;
            img.setPixel(x, y, c);
        }
    ImageFrameSkin skin;
    skin.setImage(img);
    ASSERT_TRUE(skin.setAttribute(a.app, "margin", "10"));
    RenderTarget rt(100, 60);
    skin.draw(rt, {0, 0, 100, 60}, 0, 255);
    struct Probe {
        int x, y;
        uint32_t argb;
    } probes[] = {
        {1, 1, 0xffff0000},  {8, 8, 0xffff0000},  {98, 1, 0xff00ff00},  {91, 8, 0xff00ff00},
        {1, 58, 0xff0000ff}, {8, 51, 0xff0000ff}, {98, 58, 0xffffff00}, {50, 30, 0xffffffff},
        {50, 3, 0xff808080}, {3, 30, 0xff808080}, {20, 20, 0xffffffff}, {80, 40, 0xffffffff},
    };
    for (const auto& p : probes)
        EXPECT_EQ(rt.image().pixel(p.x, p.y), p.argb) << p.x << "," << p.y;
    EXPECT_FALSE(skin.setAttribute(a.app, "margin", "x"));
    EXPECT_EQ(skin.margin(), (Rect{10, 10, 10, 10}));
}

TEST(RenderSkins, ImageListStatesSideBySideAndStacked) {
    RenderApp a(false);
    Bitmap img(30, 10);
    const uint32_t colours[3] = {0xffff0000, 0xff00ff00, 0xff0000ff};
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 30; ++x)
            img.setPixel(x, y, colours[x / 10]);
    ImageListSkin skin;
    skin.setImage(img);
    ASSERT_TRUE(skin.setAttribute(a.app, "states", "3"));
    EXPECT_EQ(skin.size(), (std::pair{10, 10}));
    struct Case {
        int state;
        uint32_t argb;
    } cases[] = {{0, colours[0]}, {1, colours[1]}, {2, colours[2]}, {7, colours[0]}};
    for (const auto& c : cases) {
        RenderTarget rt(20, 20);
        skin.draw(rt, {0, 0, 20, 20}, c.state, 255);
        EXPECT_EQ(rt.image().pixel(10, 10), c.argb) << c.state;
        EXPECT_EQ(rt.image().pixel(19, 19), c.argb) << c.state;
    }
    EXPECT_FALSE(skin.setAttribute(a.app, "states", "0"));
    ImageListSkin stacked;
    stacked.setAttribute(a.app, "vertical", "1");
    stacked.setAttribute(a.app, "states", "2");
    stacked.setImage(Bitmap(8, 20));
    EXPECT_EQ(stacked.size(), (std::pair{8, 10}));
}

TEST(RenderSkins, PoolBuildsTheAuthoredSkins) {
    RenderApp a;
    SkinPool& pool = SkinPool::of(a.app);
    for (const char* name : {"image_close_btn_png", "image_splash_body_png", "image_loading_gif",
                             "skin_ic_loading", "skin_png_vscroll", "flag_ic_cn_mac_png"}) {
        Skin* s = pool.get(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_GT(s->size().first, 0) << name;
    }
    EXPECT_EQ(pool.get("no_such_skin"), nullptr);
    EXPECT_EQ(pool.get("image_close_btn_png")->states(), 3);
    EXPECT_EQ(&SkinPool::of(a.app), &pool);
}

// An SVG drawn larger than its own size is rasterised at the drawn size: a
// one-unit bar of a 32-unit drawing stays a sharp 5-pixel bar at 160 px (its
// stretched pixels would blur over the neighbours), also for one state of
// an image strip; a bitmap of pixels is stretched as before.
TEST(RenderImages, SvgIsRasterisedAtTheSizeItIsDrawn) {
    const std::string bar = R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32">
        <rect x="16" y="0" width="1" height="32" fill="#000"/></svg>)";
    Bitmap b = Bitmap::decode(bar);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.width(), 32);
    EXPECT_TRUE(b.isVector());
    RenderTarget rt(160, 160);
    rt.drawBitmap(b, Rect{0, 0, 160, 160});
    auto alpha = [&](int x) { return int(rt.image().pixel(x, 80) >> 24); };
    for (int x = 80; x < 85; ++x)
        EXPECT_EQ(alpha(x), 255) << x;
    EXPECT_EQ(alpha(78), 0);
    EXPECT_EQ(alpha(86), 0);
    // The raster of a size is kept: asked again, the same pixels.
    EXPECT_EQ(b.atSize(160, 160).surface(), b.atSize(160, 160).surface());
    EXPECT_EQ(b.atSize(32, 32).surface(), b.surface());

    // Two 16-unit states side by side, the second drawn at 64 px.
    const std::string strip = R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="16">
        <rect x="16" y="0" width="16" height="16" fill="#f00"/><rect x="24" y="0" width="1" height="16" fill="#000"/></svg>)";
    Bitmap s2 = Bitmap::decode(strip);
    RenderTarget st(64, 64);
    st.drawBitmap(s2, Rect{16, 0, 32, 16}, Rect{0, 0, 64, 64});
    EXPECT_EQ(st.image().pixel(10, 30), 0xffff0000u);  // red of the second state
    EXPECT_EQ(st.image().pixel(34, 30), 0xff000000u);  // its bar, 4 px wide at x 32..35
    EXPECT_EQ(st.image().pixel(30, 30), 0xffff0000u);

    // Pixels (not SVG): stretched, so the bar's edge blends.
    Bitmap px(32, 32);
    for (int y = 0; y < 32; ++y)
        px.setPixel(16, y, 0xff000000u);
    EXPECT_FALSE(px.isVector());
    RenderTarget pt(160, 160);
    pt.drawBitmap(px, Rect{0, 0, 160, 160});
    int ramp = 0;
    for (int x = 70; x < 95; ++x) {
        int a = int(pt.image().pixel(x, 80) >> 24);
        ramp += a > 0 && a < 255;
    }
    EXPECT_GT(ramp, 2);
}

TEST(RenderImages, PngAndIcoRoundTripThroughTheDecoder) {
    Bitmap img = testsupport::quarterImage(16, 16, 0xffff0000, 0xff0000ff);
    // One file per process (ctest runs cases side by side), gone once read.
    std::string path = ::testing::TempDir() + "/render_roundtrip_" + std::to_string(::getpid()) + ".png";
    const bool saved = img.savePng(path);
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string bytes;
    char buf[4096];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.append(buf, n);
    if (f) std::fclose(f);
    std::remove(path.c_str());
    ASSERT_TRUE(saved);
    ASSERT_NE(f, nullptr);
    Bitmap back = Bitmap::decode(bytes);
    ASSERT_EQ(back.width(), 16);
    EXPECT_EQ(back.pixel(2, 2), 0xffff0000u);
    EXPECT_EQ(back.pixel(12, 12), 0xff0000ffu);
    EXPECT_TRUE(Bitmap::decode("not an image").empty());
    EXPECT_TRUE(Bitmap::decode("").empty());
}

// The CJK font must cover every character the pages show, so none is
// drawn as a box.
TEST(RenderText, ChineseTextHasInkAndNoMissingGlyphs) {
    const std::string text = "点击加速 欢迎登录Velmar 获得短信验证码 隐私政策";
    FcInit();
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    ASSERT_NE(match, nullptr);
    FcCharSet* cs = nullptr;
    ASSERT_EQ(FcPatternGetCharSet(match, FC_CHARSET, 0, &cs), FcResultMatch);
    for (FcChar32 cp : {0x70b9u, 0x51fbu, 0x52a0u, 0x901fu, 0x9690u, 0x79c1u})
        EXPECT_TRUE(FcCharSetHasChar(cs, cp)) << std::hex << cp;
    FcPatternDestroy(match);
    FcPatternDestroy(pat);

    FontSpec font;
    font.face = "Helvetica";  // what the layouts name; the CJK family takes the Chinese
    EXPECT_EQ(RenderTarget::unknownGlyphs(text, font), 0);
    // The check itself sees boxes: a private-use character no font has.
    EXPECT_GT(RenderTarget::unknownGlyphs("\xf4\x8f\xbf\xbd", font), 0);

    RenderTarget rt(300, 40);
    rt.clear(0xffffffff);
    rt.drawText("点击加速", {0, 0, 300, 40}, font, 0x000000ff, kAlignCenter, kVAlignMiddle);
    int dark = 0, minX = 300, maxX = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 300; ++x)
            if ((rt.image().pixel(x, y) & 0xff) < 100) {
                ++dark;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
    EXPECT_GT(dark, 100);
    // Four glyphs of 15 px centred: about 60 px wide around x = 150.
    EXPECT_NEAR((minX + maxX) / 2, 150, 4);
    EXPECT_NEAR(maxX - minX, 60, 8);
}

TEST(RenderText, AlignmentAndLineBreaks) {
    FontSpec font;
    RenderTarget rt(200, 100);
    auto [w1, h1] = rt.measureText("ab", font);
    auto [w2, h2] = rt.measureText("ab\nab", font);
    EXPECT_EQ(w1, w2);
    EXPECT_GE(h2, 2 * h1 - 2);
    rt.drawText("MMMM", {0, 0, 200, 100}, font, 0x000000ff, kAlignRight, kVAlignBottom);
    int maxX = 0, maxY = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            if (rt.image().pixel(x, y) >> 24) maxX = std::max(maxX, x), maxY = std::max(maxY, y);
    EXPECT_GT(maxX, 190);
    EXPECT_GT(maxY, 85);
}

TEST(RenderPainter, MainWindowPagesDraw) {
    RenderApp a;
    HostWindow w(a.app, "XML_MAINWND");
    ASSERT_NE(w.create(), kNullHwnd);
    auto* tab = w.find<TabCtrl>("tab_main");
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(tab->setCurSel("tab_velmar_phoneno_page"));
    w.relayout();
    RenderTarget rt(w.root().rect().width(), w.root().rect().height());
    ASSERT_EQ(rt.width(), 370);
    ASSERT_EQ(rt.height(), 600);
    Painter(a.app).paintWindow(w, rt);
    // The code button is the authored blue (#2d8cf0), its caption white ink.
    Control* btn = w.findByName("velmar_phoneno_btn");
    ASSERT_NE(btn, nullptr);
    const Rect& r = btn->rect();
    uint32_t p = rt.image().pixel(r.left + 4, r.top + r.height() / 2);
    EXPECT_NEAR(int((p >> 16) & 0xff), 0x2d, 12);
    EXPECT_NEAR(int(p & 0xff), 0xf0, 12);
    int white = 0;
    for (int x = r.left; x < r.right; ++x)
        if ((rt.image().pixel(x, r.top + r.height() / 2) & 0xffffff) > 0xe0e0e0) ++white;
    EXPECT_GT(white, 5);
    // The caption is white.
    EXPECT_EQ(rt.image().pixel(100, 20) & 0xffffff, 0xffffffu);
    w.destroy();
}

// The account page: the image button shows its text in white over its
// blue drawing (sharp at its 88 x 32, not a blurred 16 px picture).
TEST(RenderPainter, ImageButtonDrawsItsText) {
    RenderApp a;
    HostWindow w(a.app, "XML_MAINWND");
    ASSERT_NE(w.create(), kNullHwnd);
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_main_page"));
    ASSERT_TRUE(w.find<TabCtrl>("velmr_main_tab")->setCurSel("velmar_mine_page"));
    w.relayout();
    RenderTarget rt(w.root().rect().width(), w.root().rect().height());
    Painter(a.app).paintWindow(w, rt);
    Control* btn = w.findByName("velmar_mine_buy_btn");
    ASSERT_NE(btn, nullptr);
    const Rect& r = btn->rect();
    int white = 0, blue = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            uint32_t p = rt.image().pixel(x, y) & 0xffffff;
            white += p > 0xe0e0e0 && (p & 0xff) > 0xe0;
            blue += p == 0x2d8cf0;
        }
    EXPECT_GT(white, 30);             // the text's ink
    EXPECT_GT(blue, r.width() * 12);  // the button's drawing fills its box
    w.destroy();
}

// The payment choices: each radio draws its box (the skin's unchecked or
// checked state) at its own size, then its channel icon, then the text.
TEST(RenderPainter, RadioBoxesDrawTheirBoxAndIcon) {
    RenderApp a;
    HostWindow w(a.app, "XML_MAINWND");
    ASSERT_NE(w.create(), kNullHwnd);
    ASSERT_TRUE(w.find<TabCtrl>("tab_main")->setCurSel("tab_velmar_main_page"));
    ASSERT_TRUE(w.find<TabCtrl>("velmr_main_tab")->setCurSel("velmar_buy_page"));
    w.relayout();
    Control* weixin = w.findByName("payment_weixin_radiobox");
    Control* alipay = w.findByName("payment_alipay_radiobox");
    ASSERT_NE(weixin, nullptr);
    ASSERT_NE(alipay, nullptr);
    auto shot = [&] {
        RenderTarget rt(w.root().rect().width(), w.root().rect().height());
        Painter(a.app).paintWindow(w, rt);
        return rt.image();
    };
    // The checked state of "image_alipay_chk_PNG" is #1677ff, the unchecked white.
    auto boxChecked = [](const Bitmap& img, const Control* c) {
        const Rect& r = c->rect();
        return (img.pixel(r.left + 8, r.top + r.height() / 2) & 0xffffff) == 0x1677ffu;
    };
    auto iconInk = [](const Bitmap& img, const Control* c) {
        const Rect& r = c->rect();
        int ink = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left + 20; x < r.left + 44; ++x)
                ink += (img.pixel(x, y) & 0xffffff) != 0xffffffu;
        return ink;
    };
    Bitmap first = shot();
    EXPECT_TRUE(boxChecked(first, weixin));
    EXPECT_FALSE(boxChecked(first, alipay));
    EXPECT_GT(iconInk(first, weixin), 100);
    EXPECT_GT(iconInk(first, alipay), 100);
    ASSERT_TRUE(alipay->click());
    Bitmap second = shot();
    EXPECT_FALSE(boxChecked(second, weixin));
    EXPECT_TRUE(boxChecked(second, alipay));
    w.destroy();
}

// The two payment marks of the buy page are drawings of one style: a
// rounded square of the channel's colour with a white figure, made of
// shapes (no text, whose look would hang on the fonts a machine has); the
// Alipay mark's ground is the blue of its radio box when checked.
TEST(RenderImages, PaymentMarksAreShapesInThePagesStyle) {
    RenderApp a;
    struct Mark {
        const char* name;
        Bitmap image;
    };
    Mark marks[] = {{"image_weixin_png", {}}, {"image_alipay_png", {}}};
    for (Mark& m : marks) {
        SCOPED_TRACE(m.name);
        auto source = a.app.resources().find("IMGX", m.name);
        ASSERT_TRUE(source.has_value());
        EXPECT_EQ(source->find("<text"), std::string_view::npos) << "a glyph, not a drawing";
        m.image = Bitmap::decode(*source).atSize(48, 48);
        ASSERT_EQ(m.image.width(), 48);
        int white = 0, ground = 0;
        const uint32_t groundColour = m.image.pixel(3, 24) & 0xffffff;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x) {
                const uint32_t p = m.image.pixel(x, y);
                if (p >> 24 != 255) continue;
                white += (p & 0xffffff) == 0xffffffu;
                ground += (p & 0xffffff) == groundColour;
            }
        // A figure on its ground: neither a bare square nor a thin stroke.
        EXPECT_GT(white, 48 * 48 / 8);
        EXPECT_GT(ground, 48 * 48 / 3);
    }
    // The same rounded square: the same coverage along the edges.
    for (int i = 0; i < 48; ++i)
        for (const auto& [x, y] : {std::pair{i, 0}, std::pair{0, i}, std::pair{i, 47}, std::pair{47, i}})
            EXPECT_NEAR(int(marks[0].image.pixel(x, y) >> 24), int(marks[1].image.pixel(x, y) >> 24), 8)
                << x << "," << y;
    // The Alipay radio box's checked state (the second of its two).
    Bitmap box = Bitmap::decode(*a.app.resources().find("IMGX", "image_alipay_chk_PNG"));
    const uint32_t checked = box.pixel(box.width() * 3 / 4, box.height() / 2) & 0xffffff;
    EXPECT_EQ(marks[1].image.pixel(3, 24) & 0xffffff, checked);
}

// The system close skin has its four states: a grey cross on nothing, then
// white on red for hover and press.
TEST(RenderSkins, SystemCloseButtonSkin) {
    RenderApp a;
    Skin* s = SkinPool::of(a.app).get("_skin.sys.btn.close");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->states(), 4);
    auto [w, h] = s->size();
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    RenderTarget rt(20, 20);
    s->draw(rt, {0, 0, 20, 20}, 0, 255);
    EXPECT_EQ(rt.image().pixel(10, 10) >> 24, 0xffu);  // the cross
    EXPECT_EQ(rt.image().pixel(10, 1) >> 24, 0u);      // nothing around it
    rt.clear(0);
    s->draw(rt, {0, 0, 20, 20}, 1, 255);
    uint32_t hover = rt.image().pixel(10, 1);
    EXPECT_GT(int((hover >> 16) & 0xff), 0xc0);
    EXPECT_LT(int((hover >> 8) & 0xff), 0x40);
    EXPECT_EQ(SkinPool::of(a.app).get("_skin.sys.no.such"), nullptr);
}

// Where a click in an edit puts the caret: the nearest gap between the
// characters as drawn, for left-aligned and centred text.
TEST(RenderPainter, CaretAtTheClickedGap) {
    RenderApp a;
    auto w = a.window(R"(<window size="300,100">
        <edit name="l" pos="0,0,@300,@40">abcdef</edit><edit name="c" pos="0,50,@300,@40" align="center">abcdef</edit></window>)");
    Painter p(a.app);
    RenderTarget rt(1, 1);
    Control* l = w->findByName("l");
    Control* c = w->findByName("c");
    FontSpec f = p.fontOf(*l);
    int abc = rt.measureText("abc", f).first, all = rt.measureText("abcdef", f).first;
    EXPECT_EQ(p.caretAt(*l, rt, 0), 0u);
    EXPECT_EQ(p.caretAt(*l, rt, abc), 3u);
    EXPECT_EQ(p.caretAt(*l, rt, 299), 6u);
    int x0 = (300 - all) / 2;
    EXPECT_EQ(p.caretAt(*c, rt, x0 + abc), 3u);
    EXPECT_EQ(p.caretAt(*c, rt, 2), 0u);
    w->destroy();
}

TEST(RenderPainter, HitTestFindsTheControlOnTop) {
    RenderApp a;
    auto w = a.window(R"(<window size="200,100"><window pos="0,0,-0,-0">
        <button name="b" pos="10,10,@50,@30">x</button><text name="t" pos="100,10,@50,@30">y</text>
        <edit name="e" pos="10,50,@80,@30"/></window></window>)");
    EXPECT_EQ(hitTest(w->root(), 20, 20), w->findByName("b"));
    EXPECT_EQ(hitTest(w->root(), 110, 20), nullptr);  // plain text takes no clicks
    EXPECT_EQ(hitTest(w->root(), 20, 60), w->findByName("e"));
    w->findByName("b")->setEnabled(false);
    EXPECT_EQ(hitTest(w->root(), 20, 20), nullptr);
    w->destroy();
}

// A host redraws only the damaged area: controls outside it are skipped
// (not just clipped), and what lies outside keeps its pixels.
TEST(RenderPainter, ControlsOutsideTheDamagedAreaAreSkipped) {
    RenderApp a;
    auto w = a.window(R"(<window size="200,200" colorBkgnd="#ffffffff">
        <window name="top" pos="0,0,-0,@100" colorBkgnd="#ff0000ff">
          <button name="b1" pos="10,10,@50,@30">a</button><button name="b2" pos="100,10,@50,@30">b</button>
        </window>
        <window name="bottom" pos="0,100,-0,-0" colorBkgnd="#0000ffff">
          <text name="t" pos="10,10,@80,@30">c</text>
        </window></window>)");
    RenderTarget rt(200, 200);
    Painter full(a.app);
    full.paintWindow(*w, rt);
    EXPECT_EQ(full.painted(), 6);  // root, two panels, two buttons, the text
    w->findByName("bottom")->setAttribute("colorBkgnd", "#00ff00ff");
    w->findByName("top")->setAttribute("colorBkgnd", "#00ff00ff");
    rt.save();
    rt.clipRect({0, 150, 200, 200});  // damage in the lower panel only
    Painter damaged(a.app);
    damaged.paintWindow(*w, rt);
    rt.restore();
    EXPECT_EQ(damaged.painted(), 2);  // root and the lower panel; its text lies above the damage
    EXPECT_EQ(rt.image().pixel(150, 180) & 0xffffff, 0x00ff00u);
    EXPECT_EQ(rt.image().pixel(150, 120) & 0xffffff, 0x0000ffu);  // outside: the old blue
    EXPECT_EQ(rt.image().pixel(150, 60) & 0xffffff, 0xff0000u);
    w->destroy();
}

}  // namespace
}  // namespace qor::ui
