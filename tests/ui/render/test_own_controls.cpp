// The client's own controls: loading skin and control, wave gauge, URL
// image, tray icon object and QR control.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "platform/http/http_client.h"
#include "testing/qrscan/qr_scan.h"
#include "testing/support/timing.h"
#include "ui/controls/own_controls.h"

namespace qor::ui {
namespace {

using testsupport::quarterImage;
using testsupport::RenderApp;

constexpr uint32_t kRed = 0xffff0000, kBlue = 0xff0000ff;

TEST(SkinLoading, Frame45Of90IsTheImageTurnedHalfway) {
    SSkinLoading skin;
    skin.setImage(quarterImage(40, 40, kRed, kBlue));
    RenderTarget rt(40, 40);
    skin.draw(rt, {0, 0, 40, 40}, 45, 255);
    EXPECT_EQ(skin.currentFrame(), 45);
    // Turned 180 degrees, (x, y) shows the original's (39 - x, 39 - y).
    const Bitmap original = quarterImage(40, 40, kRed, kBlue);
    for (int y : {3, 10, 17, 23, 30, 36})
        for (int x : {3, 10, 17, 23, 30, 36})
            EXPECT_EQ(rt.image().pixel(x, y), original.pixel(39 - x, 39 - y)) << x << "," << y;
    // Frame 0 is the image as it is.
    RenderTarget rt0(40, 40);
    skin.draw(rt0, {0, 0, 40, 40}, 0, 255);
    EXPECT_EQ(rt0.image().pixel(5, 5), kRed);
    EXPECT_EQ(rt0.image().pixel(34, 34), kBlue);
    // State -1 keeps the current frame (0 now); an out-of-range state too.
    RenderTarget rt1(40, 40);
    skin.draw(rt1, {0, 0, 40, 40}, 90, 255);
    EXPECT_EQ(skin.currentFrame(), 0);
}

TEST(SkinLoading, SizeAndFrameDelays) {
    SSkinLoading skin;
    EXPECT_EQ(skin.size(), (std::pair{0, 0}));
    skin.setImage(Bitmap(24, 16));
    EXPECT_EQ(skin.size(), (std::pair{24, 16}));
    struct Case {
        int frames, frame, delay;
    } cases[] = {{90, -1, 10}, {90, 0, 10}, {90, 89, 10}, {90, 90, -1},
                 {90, -2, -1}, {1, 0, -1},  {0, -1, -1}};
    for (const auto& c : cases) {
        skin.setFrameCount(c.frames);
        EXPECT_EQ(skin.frameDelay(c.frame), c.delay) << c.frames << " " << c.frame;
    }
    skin.setFrameCount(0);
    EXPECT_EQ(skin.size(), (std::pair{0, 0}));
    RenderTarget rt(4, 4);
    skin.draw(rt, {0, 0, 4, 4}, 0, 255);  // no frames: nothing, no division
}

TEST(SkinLoading, SrcLoadsFromResourcesOrFails) {
    RenderApp a;
    SSkinLoading skin;
    EXPECT_TRUE(skin.setAttribute(a.app, "src", "IMGX:image_ic_loading_png"));
    auto size = skin.size();
    EXPECT_GT(size.first, 0);
    EXPECT_FALSE(skin.setAttribute(a.app, "src", "IMGX:missing"));
    EXPECT_EQ(skin.size(), size);
}

struct LoadingFixture : ::testing::Test {
    RenderApp a;
    std::unique_ptr<HostWindow> w;
    SLoading* loading = nullptr;
    void make(const std::string& attrs) {
        w = a.window("<window size=\"100,100\"><loading name=\"l\" pos=\"0,0,@48,@48\" " + attrs +
                     "/></window>");
        loading = w->find<SLoading>("l");
        ASSERT_NE(loading, nullptr);
    }
    void TearDown() override {
        if (w) w->destroy();
    }
};

TEST_F(LoadingFixture, TicksAdvanceModuloTheFrames) {
    make("skin=\"skin_ic_loading\"");
    ASSERT_NE(loading->skin(), nullptr);
    loading->start();
    EXPECT_EQ(w->timelineCount(), 1u);
    for (int i = 0; i < 91; ++i)
        w->onFrame();
    EXPECT_EQ(loading->frameIndex(), 1);  // 91 mod 90
    EXPECT_TRUE(loading->stop());
    EXPECT_EQ(w->timelineCount(), 0u);
}

TEST_F(LoadingFixture, SkinAttributeRules) {
    make("");
    EXPECT_FALSE(loading->setAttribute("skin", "no_such_skin"));
    EXPECT_EQ(loading->skin(), nullptr);
    EXPECT_TRUE(loading->setAttribute("skin", "image_close_btn_png"));  // not a loading skin: ignored
    EXPECT_EQ(loading->skin(), nullptr);
    EXPECT_EQ(loading->desiredSize(), (std::pair{0, 0}));
    EXPECT_TRUE(loading->setAttribute("skin", "skin_ic_loading"));
    EXPECT_NE(loading->skin(), nullptr);
}

TEST_F(LoadingFixture, OneFrameSkinRegistersNothingAndNeverDividesByZero) {
    make("");
    Skin* s = SkinPool::of(a.app).getByClass("skinloading");
    auto* sl = dynamic_cast<SSkinLoading*>(s);
    ASSERT_NE(sl, nullptr);
    sl->setFrameCount(1);
    loading->stop();  // takes the class skin, one frame
    loading->setVisible(false);
    loading->setVisible(true);
    EXPECT_EQ(w->timelineCount(), 0u);
    sl->setFrameCount(0);
    loading->onNextFrame();
    EXPECT_EQ(loading->frameIndex(), 0);
}

// A spinner on a tab page that is switched away stops ticking and asks for
// no redraws; it runs again when its page comes back. A hidden panel around
// it stops it the same way, and a stopped wave gauge stays stopped when shown.
TEST(Loading, HiddenPageOrPanelStopsTheSpinner) {
    RenderApp a;
    a.app.classes().registerWindowClass<SWaveLoading>("waveloading");
    auto w = a.window(R"(<window size="200,200"><tabctrl name="tab" pos="0,0,-0,-0" curSel="1">
        <page name="home"/>
        <page name="connecting"><window name="panel" pos="0,0,-0,-0">
          <loading name="l" pos="0,0,@48,@48" skin="skin_ic_loading"/>
          <waveloading name="wv" pos="50,0,@100,@100"/></window></page>
        </tabctrl></window>)");
    auto* tab = w->find<TabCtrl>("tab");
    auto* l = w->find<SLoading>("l");
    auto* wv = w->find<SWaveLoading>("wv");
    ASSERT_TRUE(tab && l && wv);
    l->start();
    wv->start();
    EXPECT_EQ(w->timelineCount(), 2u);
    w->onFrame();
    EXPECT_EQ(l->frameIndex(), 1);

    ASSERT_TRUE(tab->setCurSel("home"));
    EXPECT_EQ(w->timelineCount(), 0u);  // nothing left to wake the host for frames
    int redraws = l->redrawCount();
    for (int i = 0; i < 10; ++i)
        w->onFrame();
    EXPECT_EQ(l->frameIndex(), 1);
    EXPECT_EQ(wv->ticks(), 1);
    EXPECT_EQ(l->redrawCount(), redraws);

    ASSERT_TRUE(tab->setCurSel("connecting"));
    EXPECT_EQ(w->timelineCount(), 2u);
    w->onFrame();
    EXPECT_EQ(l->frameIndex(), 2);

    w->findByName("panel")->setVisible(false);
    EXPECT_EQ(w->timelineCount(), 0u);
    wv->stop();
    w->findByName("panel")->setVisible(true);
    EXPECT_EQ(w->timelineCount(), 1u);  // the spinner; the gauge was stopped
    // Showing the panel while its page is not selected starts nothing.
    w->findByName("panel")->setVisible(false);
    ASSERT_TRUE(tab->setCurSel("home"));
    w->findByName("panel")->setVisible(true);
    EXPECT_EQ(w->timelineCount(), 0u);
    w->destroy();
}

TEST(Loading, StopWithoutAnySkinStillUnregisters) {
    RenderApp a(false);  // no loading skin class
    a.app.classes().registerWindowClass<SLoading>("loading");
    auto w = a.window("<window size=\"100,100\"><loading name=\"l\" pos=\"0,0,@48,@48\"/></window>");
    auto* l = w->find<SLoading>("l");
    ASSERT_NE(l, nullptr);
    l->start();
    EXPECT_EQ(w->timelineCount(), 1u);
    EXPECT_FALSE(l->stop());
    EXPECT_EQ(w->timelineCount(), 0u);
    w->destroy();
}

TEST(WaveLoading, DefaultHalfSwingsTenPixelsAboutTheMiddle) {
    RenderApp a;
    a.app.classes().registerWindowClass<SWaveLoading>("waveloading");
    auto w = a.window(
        "<window size=\"190,190\"><waveloading name=\"wv\" pos=\"0,0,-0,-0\" align=\"center\"/></window>");
    auto* wv = w->find<SWaveLoading>("wv");
    ASSERT_NE(wv, nullptr);
    EXPECT_EQ(wv->percent(), 50);
    EXPECT_EQ(wv->desiredSize(), (std::pair{190, 190}));
    auto [first, second] = wv->waves(190, 190, {0, 0, 190, 190});
    // y = 95 + 10 sin(2 pi x / 180): the surface at each column is within
    // 10 px (plus a pixel of rounding) of the middle line.
    for (int x : {40, 60, 95, 120, 150}) {
        int top = -1;
        for (int y = 0; y < 190 && top < 0; ++y)
            if (first.contains(x, y)) top = y;
        double expected = 95 + 10 * std::sin(2 * 3.1415926 / 180 * x);
        EXPECT_NEAR(top, expected, 1.5) << x;
        EXPECT_FALSE(second.contains(x, 80)) << x;
        EXPECT_TRUE(second.contains(x, 110)) << x;
    }
    EXPECT_FALSE(first.contains(2, 185));  // outside the ellipse
    wv->start();
    for (int i = 0; i < 10; ++i)
        w->onFrame();
    EXPECT_NEAR(wv->phase(), 2 * 0.08726646111111111, 1e-12);  // two steps of 5 degrees
    wv->stop();
    EXPECT_EQ(w->timelineCount(), 0u);
    // It paints the percent.
    RenderTarget rt(190, 190);
    rt.clear(0xffffffff);
    Painter(a.app).paintWindow(*w, rt);
    int ink = 0;
    for (int y = 80; y < 110; ++y)
        for (int x = 70; x < 120; ++x)
            if ((rt.image().pixel(x, y) & 0xff) < 128) ++ink;
    EXPECT_GT(ink, 20);
    w->destroy();
}

// The cache name is the MD5 of the URL's UTF-16LE bytes, computed here by
// outside tools.
std::string outsideMd5(const std::string& url) {
    std::string cmd = "printf '%s' '" + url + "' | iconv -f UTF-8 -t UTF-16LE | md5sum";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[64] = {};
    size_t n = std::fread(buf, 1, 32, p);
    pclose(p);
    return std::string(buf, n);
}

TEST(UrlImage, CacheNameIsMd5OfUtf16LeBytes) {
    for (const std::string url : {"https://img.example.net/a/b.png?x=1", "http://h/头像.ico", "x"}) {
        std::string want = outsideMd5(url);
        ASSERT_EQ(want.size(), 32u) << url;
        EXPECT_EQ(SUrlImageWnd::cacheName(url), want) << url;
    }
}

// Serves one PNG; can hold the answer until released.
class PictureServer : public platform::http::HttpClient {
public:
    explicit PictureServer(std::string body, bool hold = false) : body_(std::move(body)), hold_(hold) {}
    platform::http::Result perform(const platform::http::Request& req,
                                   platform::http::ResponseSink& sink) override {
        {
            std::unique_lock lock(mu_);
            ++calls_;
            lastUrl_ = req.url;
            cv_.notify_all();
            const auto end =
                std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(5));
            while (hold_ && !sink.shouldStop() && std::chrono::steady_clock::now() < end)
                cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (sink.shouldStop()) return {platform::http::Error::Aborted, 0, "stopped"};
        sink.onResponse(200, body_.size());
        sink.onData(body_.data(), body_.size());
        return {platform::http::Error::None, 200, {}};
    }
    void waitCalled() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, qor::testing::support::scaled(std::chrono::seconds(5)),
                     [&] { return calls_ > 0; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::string body_;
    bool hold_;
    int calls_ = 0;
    std::string lastUrl_;
};

std::string pngBytes(const Bitmap& b) {
    // One file per process (ctest runs cases side by side), gone once read.
    std::string path = ::testing::TempDir() + "/urlimg_src_" + std::to_string(::getpid()) + ".png";
    b.savePng(path);
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string bytes;
    char buf[4096];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.append(buf, n);
    if (f) std::fclose(f);
    std::remove(path.c_str());
    return bytes;
}

struct UrlImageFixture : ::testing::Test {
    // One folder per process: ctest runs the cases of this fixture side by side.
    std::filesystem::path root =
        std::filesystem::path(::testing::TempDir()) / ("urlimg_root_" + std::to_string(::getpid()));
    void SetUp() override {
        std::filesystem::remove_all(root);
        SUrlImageWnd::setCacheRoot(root);
    }
    void TearDown() override {
        SUrlImageWnd::setHttpClient(nullptr);
        SUrlImageWnd::setCacheRoot({});
        std::filesystem::remove_all(root);
    }
};

TEST_F(UrlImageFixture, DownloadPostsBackAndPaints) {
    auto server = std::make_shared<PictureServer>(pngBytes(quarterImage(20, 20, kRed, kBlue)));
    SUrlImageWnd::setHttpClient(server);
    RenderApp a;
    auto w = a.window("<window size=\"100,100\"><urlimg2 name=\"u\" pos=\"10,10,@60,@60\"/></window>");
    auto* u = w->find<SUrlImageWnd>("u");
    ASSERT_NE(u, nullptr);
    const std::string url = "https://pic.example.org/p.png";
    u->setUrl(url);
    EXPECT_FALSE(u->loaded());
    ASSERT_NE(u->loadingIcon(), nullptr);
    EXPECT_TRUE(u->loadingIcon()->isVisible());
    EXPECT_EQ(u->cachePath(), (root / "cache" / (SUrlImageWnd::cacheName(url) + ".ico")).string());
    for (const auto end =
             std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(10));
         !u->loaded() && std::chrono::steady_clock::now() < end;) {
        a.ms.pumpUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(u->loaded());
    EXPECT_TRUE(std::filesystem::exists(u->cachePath()));
    EXPECT_FALSE(u->loadingIcon()->isVisibleSelf());
    RenderTarget rt(100, 100);
    Painter(a.app).paintWindow(*w, rt);
    EXPECT_EQ(rt.image().pixel(12, 12), kRed);  // unscaled from the top-left
    EXPECT_EQ(rt.image().pixel(27, 27), kBlue);
    EXPECT_EQ(rt.image().pixel(40, 40) >> 24, 0u);  // nothing beyond the picture
    // Loaded and cached: no second download.
    u->setUrl(url);
    EXPECT_TRUE(u->loaded());
    EXPECT_EQ(server->calls_, 1);
    w->destroy();
}

TEST_F(UrlImageFixture, DestroyedWhileDownloadingNeverWritesIntoTheControl) {
    auto server = std::make_shared<PictureServer>(pngBytes(quarterImage(8, 8, kRed, kBlue)), true);
    SUrlImageWnd::setHttpClient(server);
    RenderApp a;
    auto w = a.window("<window size=\"100,100\"><urlimg2 name=\"u\" pos=\"0,0,@60,@60\"/></window>");
    w->find<SUrlImageWnd>("u")->setUrl("https://pic.example.org/slow.png");
    server->waitCalled();
    w->destroy();  // joins the worker, which stops
    w.reset();
    a.ms.pumpUntilIdle();  // a late result finds no control
    EXPECT_EQ(server->calls_, 1);
}

class RecordingTray : public TrayBackend {
public:
    bool add(const TrayIconData& d) override {
        log.push_back("add:" + d.icon);
        last = d;
        return true;
    }
    bool modify(const TrayIconData& d) override {
        log.push_back("modify:" + d.icon);
        last = d;
        return true;
    }
    bool remove(const TrayIconData&) override {
        log.push_back("remove");
        return true;
    }
    std::vector<std::string> log;
    TrayIconData last;
};

TEST(ShellNotifyIcon, AddNeedsInitThenCarriesTheData) {
    RecordingTray tray;
    {
        SShellNotifyIcon icon(tray);
        EXPECT_EQ(icon.AddIcon(), 0);
        EXPECT_TRUE(tray.log.empty());
        icon.init(Hwnd{5}, "ICON_LOGO", 7, 2125, 100, "MiRvApp");
        EXPECT_EQ(icon.AddIcon(), 1);
        EXPECT_EQ(tray.last.callbackMessage, 2125u);
        EXPECT_EQ(tray.last.id, 100u);
        EXPECT_EQ(tray.last.flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
        EXPECT_EQ(tray.last.tip, "MiRvApp");
    }
    EXPECT_EQ(tray.log.back(), "remove");  // the destructor removes it
}

TEST(ShellNotifyIcon, AnimationSkipsEmptySlotsAndWraps) {
    RecordingTray tray;
    SShellNotifyIcon icon(tray);
    icon.init(Hwnd{5}, "main", 7, 2125, 100, "t");
    icon.setAnimationIcon("x", 20);  // beyond the 20 slots: nothing stored
    icon.setAnimationIcon("a0", 0);
    icon.setAnimationIcon("a2", 2);
    for (int i = 0; i < 20; ++i)
        icon.nextAnimationFrame();
    EXPECT_EQ(tray.log, (std::vector<std::string>{"modify:a0", "modify:a2"}));
    EXPECT_EQ(icon.animationIndex(), 20);
    icon.nextAnimationFrame();
    EXPECT_EQ(icon.animationIndex(), 1);  // back to 1, nothing shown
    EXPECT_EQ(tray.log.size(), 2u);
    icon.blink();
    EXPECT_EQ(tray.log.back(), "modify:main");
    icon.blink();
    EXPECT_EQ(tray.log.back(), "modify:");
}

std::optional<std::string> scanBitmap(const Bitmap& b) {
    // Three pixels per source pixel: zbar wants modules wider than one pixel.
    constexpr int k = 3;
    int w = b.width() * k, h = b.height() * k;
    std::vector<uint8_t> grey(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p = b.pixel(x / k, y / k);
            // Transparent reads as white paper.
            grey[static_cast<size_t>(y * w + x)] = (p >> 24) < 128 ? 255 : static_cast<uint8_t>(p & 0xff);
        }
    return qor::testing::scanQrGrey(grey, w, h);
}

TEST(QrCtrl, PaymentLinkRendersAndScansBack) {
    RenderApp a;
    auto w = a.window("<window size=\"220,220\"><qrctrl name=\"q\" pos=\"10,10,@200,@200\"/></window>");
    auto* q = w->find<SQrCtrl>("q");
    ASSERT_NE(q, nullptr);
    const std::string link = "weixin://wxpay/bizpayurl?pr=Ab3dE9fGh";
    q->setText(link);
    const Bitmap& img = q->image();
    ASSERT_FALSE(img.empty());
    // Without a skin: the symbol plus a quiet zone of 4 modules each side.
    EXPECT_EQ((img.width() - 8 - 17) % 4, 0);
    EXPECT_EQ(img.pixel(0, 0), 0xffffffffu);
    EXPECT_EQ(img.pixel(4, 4), 0xff000000u);  // the finder's corner
    EXPECT_EQ(scanBitmap(img), link);
    // Drawn scaled into the control with hard module edges.
    RenderTarget rt(220, 220);
    Painter(a.app).paintWindow(*w, rt);
    for (int y = 10; y < 210; y += 7)
        for (int x = 10; x < 210; x += 3) {
            uint32_t p = rt.image().pixel(x, y) & 0xffffff;
            ASSERT_TRUE(p == 0 || p == 0xffffff) << x << "," << y << " " << std::hex << p;
        }
    EXPECT_EQ(scanBitmap(rt.image()), link);
    // A size change re-encodes.
    int before = q->encodings();
    q->setRect({10, 10, 150, 150});
    q->image();
    EXPECT_EQ(q->encodings(), before + 1);
    // Empty text and too much text keep the picture.
    before = q->encodings();
    q->setText("");
    q->setText(std::string(4000, '\x01'));
    EXPECT_EQ(q->encodings(), before);
    EXPECT_EQ(scanBitmap(q->image()), link);
    w->destroy();
}

TEST(QrCtrl, SkinShowsOnlyUnderDarkModules) {
    RenderApp a;
    UiDefinition& def = a.app.uidef();
    // A skin that covers every pixel, so what the symbol cuts out shows.
    a.mem->add(
        "IMGX", "qr_ground",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#2d8cf0"/></svg>)");
    SkinInfo bg;
    bg.name = "qr_bg";
    bg.kind = "imglist";
    bg.attrs["src"] = "IMGX:qr_ground";
    def.addSkin(bg);
    auto w = a.window(
        "<window size=\"120,120\"><qrctrl name=\"q\" pos=\"0,0,@100,@100\" skin=\"qr_bg\"/></window>");
    auto* q = w->find<SQrCtrl>("q");
    q->setText("12345");  // version 1: 21 modules, bitmap 23 px
    const Bitmap& img = q->image();
    ASSERT_EQ(img.width(), 100);
    // Empty qrrect: unscaled at the top-left; module (r, c) sits at pixel
    // (c + 1, r + 1). The finder's outer ring (row 0) is dark, its inner
    // ring (module (1,1)) light, the separator (column 7) light.
    EXPECT_NE(img.pixel(1, 1) >> 24, 0u);
    EXPECT_NE(img.pixel(2, 1) >> 24, 0u);
    EXPECT_EQ(img.pixel(0, 0) >> 24, 0u);
    EXPECT_EQ(img.pixel(2, 2) >> 24, 0u);
    EXPECT_EQ(img.pixel(8, 2) >> 24, 0u);
    // Beyond the 23 px symbol bitmap the skin stays as it is.
    EXPECT_NE(img.pixel(50, 50) >> 24, 0u);
    // A qrrect stretches the symbol (nearest) to its size at its offset.
    ASSERT_TRUE(q->setAttribute("qrrect", "10,10,56,56"));
    q->setText("12345");
    const Bitmap& big = q->image();
    EXPECT_NE(big.pixel(12, 12) >> 24, 0u);  // module (0,0): pixels 12..13
    EXPECT_EQ(big.pixel(11, 11) >> 24, 0u);
    EXPECT_FALSE(q->setAttribute("qrrect", "1,2"));
    w->destroy();
}

// Where the symbol lands in a control of any shape. A scanner needs the
// quiet zone of four light modules around the symbol (ISO/IEC 18004) and
// modules of whole, equal pixels: the symbol takes as many pixels per module
// as the shorter side gives it with that zone, centred, and nothing outside
// the control. A control that cannot give every module of it one pixel draws
// nothing and says it cannot show the code readably.
TEST(QrCtrl, TheSymbolTakesTheShorterSideCentredWithItsQuietZone) {
    // Five digits at level H: version 1, 21 modules, 29 with the quiet zone.
    const std::string text = "12345";
    constexpr int kModules = 21;
    struct Case {
        int w, h, pixelsPerModule;
    } cases[] = {
        {29, 29, 1},  {28, 28, 0},  {21, 21, 0}, {25, 25, 0},  {25, 200, 0}, {200, 28, 0},
        {100, 60, 2}, {60, 100, 2}, {87, 90, 3}, {120, 59, 2}, {64, 200, 2}, {200, 64, 2},
    };
    RenderApp a;
    constexpr int kLeft = 20, kTop = 30, kSide = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto w = a.window("<window size=\"300,300\"><qrctrl name=\"q\" pos=\"20,30,@" + std::to_string(c.w) +
                          ",@" + std::to_string(c.h) + "\"/></window>");
        auto* q = w->find<SQrCtrl>("q");
        ASSERT_NE(q, nullptr);
        q->setText(text);
        EXPECT_EQ(q->fitsReadably(text), c.pixelsPerModule > 0);

        RenderTarget rt(kSide, kSide);
        rt.clear(0x808080ffu);  // grey: neither paper nor ink
        Painter(a.app).paintWindow(*w, rt);
        const Bitmap& img = rt.image();
        auto dark = [&](int x, int y) {
            const uint32_t p = img.pixel(x, y);
            return ((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40;
        };
        int left = kSide, top = kSide, right = -1, bottom = -1, outside = 0;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                if (!dark(x, y)) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                outside += x < kLeft || x >= kLeft + c.w || y < kTop || y >= kTop + c.h;
            }
        EXPECT_EQ(outside, 0);
        if (c.pixelsPerModule == 0) {
            EXPECT_EQ(right, -1) << "a symbol no scanner reads was drawn";
            w->destroy();
            continue;
        }
        const int k = c.pixelsPerModule;
        // The finder patterns sit in the symbol's corners: the ink spans it.
        EXPECT_EQ(right - left + 1, kModules * k);
        EXPECT_EQ(bottom - top + 1, kModules * k);
        // The margins around the symbol: equal on both sides (an odd pixel
        // left over goes to one of them), each a quiet zone at least.
        const int marginLeft = left - kLeft, marginRight = kLeft + c.w - 1 - right;
        const int marginTop = top - kTop, marginBottom = kTop + c.h - 1 - bottom;
        EXPECT_LE(std::abs(marginLeft - marginRight), 1) << marginLeft << " " << marginRight;
        EXPECT_LE(std::abs(marginTop - marginBottom), 1) << marginTop << " " << marginBottom;
        EXPECT_GE(std::min({marginLeft, marginRight, marginTop, marginBottom}), 4 * k);
        RenderTarget control(c.w, c.h);
        control.drawBitmap(img, {kLeft, kTop, kLeft + c.w, kTop + c.h}, {0, 0, c.w, c.h}, 255,
                           Filter::kNearest);
        EXPECT_EQ(scanBitmap(control.image()), text);
        w->destroy();
    }
}

}  // namespace
}  // namespace qor::ui
