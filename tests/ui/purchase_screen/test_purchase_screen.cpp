// The purchase pages and the dialogs of the program's main window on a real
// X server: the window is built as the program builds it (program classes,
// resources, window port, HTTPS client against the test back end), with a
// signed-in user; screenshots of the buy page, the WeChat QR page and each
// dialog go to the test artifacts, are checked not to be blank, and the QR
// code in the WeChat screenshot is read back with zbar. The product tiles
// are read from the buy page's pixels: which one is marked, where each
// frame ends and where its texts are drawn.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>
#include <set>
#include <string>

#include "app/app_context.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "app/token_protect.h"
#include "app/user_center.h"
#include "charge.pb.h"
#include "protos/proto_io.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/backend/backend.h"
#include "testing/qrscan/qr_scan.h"
#include "testing/support/ci.h"
#include "testing/support/timing.h"
#include "testing/xvfb/display.h"
#include "testing/xvfb/main_loop.h"
#include "testing/xvfb/xvfb.h"
#include "ui/dlg_purchase.h"
#include "ui/dlg_tips.h"
#include "ui/dlg_vpn_location.h"
#include "ui/gtk/gtk_host.h"
#include "ui/main_dlg.h"
#include "ui/named_ids.h"
#include "ui/port/toolkit_port.h"

namespace qor::ui {
namespace {

namespace rp = com::qor::rpcproxy::proto;

// The pages here load over HTTPS first: a longer bound than the toolkit's.
template <class Pred>
bool iterateUntil(Pred done, int maxMs = 10000) {
    return qor::testing::iterateUntil(done, maxMs);
}

void settle(int ms) {
    qor::testing::iterateFor(ms);
}

// A left click as GTK delivers it to the window.
void clickAt(GtkWidget* w, int x, int y) {
    GdkWindow* gw = gtk_widget_get_window(w);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->button.window = GDK_WINDOW(g_object_ref(gw));
        e->button.x = x;
        e->button.y = y;
        e->button.button = 1;
        e->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(e,
                             gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw))));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
}

// A screenshot kept as an artifact: its distinct colours, and the QR code
// it shows (if any).
struct Shot {
    bool saved = false;
    size_t colours = 0;
    int dark = 0, light = 0;
    int ground = 0;  // the tips dialog's #8b8b00
    std::optional<std::string> qr;
};

Shot screenshot(GtkWidget* win, const std::string& name) {
    Shot s;
    GdkWindow* gw = gtk_widget_get_window(win);
    if (!gw) return s;
    const int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
    if (!shot) return s;
    std::filesystem::create_directories(QOR_TEST_ARTIFACTS);
    const std::string path = std::string(QOR_TEST_ARTIFACTS) + "/" + name;
    s.saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), nch = gdk_pixbuf_get_n_channels(shot);
    std::set<uint32_t> colours;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = px + y * stride + x * nch;
            colours.insert((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
            if (p[0] + p[1] + p[2] < 3 * 140) ++s.dark;  // ink: text, lines, QR modules
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++s.light;
            if (p[0] == 0x8b && p[1] == 0x8b && p[2] == 0) ++s.ground;
        }
    s.colours = colours.size();
    s.qr = testing::scanQrRgb(px, w, h, stride, nch);
    g_object_unref(shot);
    return s;
}

// Not blank: drawn ground (an undrawn window reads back all black), ink and
// more than a handful of colours; and not all ink either.
bool drawn(const Shot& s) {
    return s.saved && s.colours > 8 && s.light > 500 && s.dark > 50;
}

// The screen where win stands, with whatever covers it (a dialog over it),
// kept as an artifact; true when saved.
bool saveScreenAt(GtkWidget* win, const std::string& name) {
    GdkWindow* gw = gtk_widget_get_window(win);
    if (!gw) return false;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y,
                                                 gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (!shot) return false;
    std::filesystem::create_directories(QOR_TEST_ARTIFACTS);
    const bool saved = gdk_pixbuf_save(shot, (std::string(QOR_TEST_ARTIFACTS) + "/" + name).c_str(), "png",
                                       nullptr, nullptr);
    g_object_unref(shot);
    return saved;
}

// The screenshot once ok() holds (the window is drawn when the loop gets to
// it, and a loaded machine gets there late): at most 10 s, scaled.
template <class Pred>
Shot screenshotWhen(GtkWidget* win, const std::string& name, Pred ok) {
    Shot s;
    iterateUntil(
        [&] {
            gtk_widget_queue_draw(win);
            settle(30);
            s = screenshot(win, name);
            return ok(s);
        },
        10000);
    return s;
}

// A screenshot's pixels (0xRRGGBB), kept as an artifact.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * static_cast<size_t>(w) + x]; }
};

Picture capture(GtkWidget* win, const std::string& name) {
    Picture pic;
    GdkWindow* gw = gtk_widget_get_window(win);
    if (!gw) return pic;
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (!shot) return pic;
    std::filesystem::create_directories(QOR_TEST_ARTIFACTS);
    gdk_pixbuf_save(shot, (std::string(QOR_TEST_ARTIFACTS) + "/" + name).c_str(), "png", nullptr, nullptr);
    pic.w = gdk_pixbuf_get_width(shot);
    pic.h = gdk_pixbuf_get_height(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), nch = gdk_pixbuf_get_n_channels(shot);
    for (int y = 0; y < pic.h; ++y)
        for (int x = 0; x < pic.w; ++x) {
            const guchar* p = px + y * stride + x * nch;
            pic.px.push_back((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
        }
    g_object_unref(shot);
    return pic;
}

// The largest difference of one colour channel.
int colourDistance(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift : {0, 8, 16})
        d = std::max(d, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    return d;
}

// The pixels of a tile's left edge band: its frame and ground, no text.
std::vector<uint32_t> edgeBand(const Picture& pic, const Rect& tile) {
    std::vector<uint32_t> out;
    for (int y = tile.top; y < tile.bottom; ++y)
        for (int x = tile.left; x < tile.left + 6; ++x)
            out.push_back(pic.at(x, y));
    return out;
}

// How many pixels of two bands differ plainly.
int differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    int n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += colourDistance(a[i], b[i]) > 24;
    return n;
}

app::DeviceIdProbe fixedProbe() {
    app::DeviceIdProbe p;
    p.cpuid = [] { return app::CpuidLeaf0{0xd, 1, 2, 3}; };
    p.volumeSerial = [] { return std::optional<uint32_t>(7); };
    return p;
}

class PurchaseScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new testing::Xvfb;
        if (!xvfb_->start(error_)) return;
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        if (!gtk_init_check(nullptr, nullptr))
            error_ = "GTK could not open " + xvfb_->display();
        else
            ready_ = true;
    }
    static void TearDownTestSuite() {
        if (ready_) qor::testing::closeDefaultDisplay();
        ready_ = false;
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        QOR_REQUIRE_PREREQ(ready_, "no Xvfb: " + error_);
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/qor_purchase_screen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        app::setExeDirectoryOverride(app::Utf8ToWide(dir));
        app::setTokenKeyPath(dir + "/token.key");

        app::RpcHttpProxy::Options o;
        o.apiHost = backend.host();
        o.caFile = backend.caFile();
        rpc->configure(o);

        host = std::make_unique<GtkHost>(ms);
        application = std::make_unique<Application>(ms, host->backends());
        ASSERT_TRUE(setUpProgramToolkit(*application));
        port = std::make_unique<ScopedWindowPort>(*application);

        // The signed-in user the purchase road needs.
        context->uid = 4242;
        context->token = "tok";
        rpc->setUser(4242, "tok");
        user->signedIn = true;
        user->status.Clear();

        deps.context = context;
        deps.user = user;
        deps.rpc = rpc;
        deps.openUrl = [](const std::string&, std::function<void()>) { return true; };
        dlg = std::make_unique<CMainDlg>(*application, deps);
        ASSERT_NE(dlg->create(), kNullHwnd);
        dlg->dispatchMessage(WM_INITDIALOG, 0, 0);
        dlg->show(true);
        win = host->widgetOf(*dlg);
        ASSERT_NE(win, nullptr);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(win); }));
    }

    void TearDown() override {
        if (!ready_) return;
        dlg.reset();
        port.reset();
        rpc->shutdown(qor::testing::support::scaled(std::chrono::seconds(5)));
        settle(30);
        application.reset();
        host.reset();
        settle(30);
        user->signedIn = false;
        app::setExeDirectoryOverride(L"");
        app::setTokenKeyPath("");
        std::filesystem::remove_all(dir);
    }

    // A dialog shown (not modal) over the main window, as its modal run
    // would show it, and its screenshot.
    // The dialog's screenshot once `ok` holds for it (bounded).
    template <class Pred>
    Shot dialogShot(HostDialog& d, const std::string& name, Pred ok) {
        EXPECT_NE(d.create(dlg->hwnd()), kNullHwnd);
        d.dispatchMessage(WM_INITDIALOG, 0, 0);
        d.show(true);
        GtkWidget* w = host->widgetOf(d);
        EXPECT_NE(w, nullptr);
        if (!w) return {};
        EXPECT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(w); }));
        Shot s = screenshotWhen(w, name, ok);
        d.destroy();
        return s;
    }

    std::string dir;
    testing::Backend backend;
    appfakes::FakeServices fakes;
    std::shared_ptr<app::AppContext> context =
        std::make_shared<app::AppContext>(fakes.services(), fixedProbe(), nullptr);
    std::shared_ptr<app::UserCenter> user = app::UserCenter::instance();
    std::shared_ptr<app::RpcHttpProxy> rpc = app::RpcHttpProxy::instance();
    MessageSystem ms;
    std::unique_ptr<GtkHost> host;
    std::unique_ptr<Application> application;
    std::unique_ptr<ScopedWindowPort> port;
    MainDlgDeps deps;
    std::unique_ptr<CMainDlg> dlg;
    GtkWidget* win = nullptr;

    static inline testing::Xvfb* xvfb_ = nullptr;
    static inline std::string error_;
    static inline bool ready_ = false;
};

TEST_F(PurchaseScreen, BuyPageAndWeixinQrPage) {
    const std::string codeUrl = "weixin://wxpay/bizpayurl?pr=Screen42";
    backend.setRpcHandler("charge.createOrder", [&](const rp::VelmarRpcProxyRequest&) {
        ::app::CreateOrderResponse r;
        r.set_code(0);
        r.set_order_id("S1");
        r.mutable_wx_prepay()->set_code_url(codeUrl);
        return testing::RpcOutcome{0, proto::serializeMessage(r)};
    });

    dlg->showBuyPage();
    auto* vip = dlg->find<ListViewCtrl>("velmar_vip_tile_view");
    ASSERT_NE(vip, nullptr);
    ASSERT_TRUE(iterateUntil([&] {
        return vip->itemCount() == 2 && dlg->loadingDialog() == nullptr && dlg->loadingRequests() <= 0;
    }));
    settle(50);
    const Shot buy = screenshotWhen(win, "buy_page_xvfb.png", drawn);
    EXPECT_TRUE(drawn(buy)) << buy.colours << " colours, " << buy.dark << " dark, " << buy.light << " light";
    EXPECT_EQ(dlg->findByName("velmar_buy_btn")->text(), "确认支付¥30.00");

    // A click on the "超级会员" header shows the other list and prices it.
    const Rect h1 = dlg->buyTab->headerRect(1);
    ASSERT_GT(h1.width(), 0);
    // A loaded machine under the leak checker's full unwinding can be slow
    // enough for X to drop a synthetic click: clicked again, a bounded few times.
    bool switched = false;
    for (int attempt = 0; attempt < 3 && !switched; ++attempt) {
        clickAt(win, (h1.left + h1.right) / 2, (h1.top + h1.bottom) / 2);
        switched = iterateUntil([&] { return dlg->buyTab->curSel() == 1; });
    }
    ASSERT_TRUE(switched);
    // The other list is priced once its loading has ended (the loading
    // dialog would take the next click).
    iterateUntil([&] {
        return dlg->findByName("velmar_buy_btn")->text() == "确认支付¥50.00" &&
               dlg->loadingDialog() == nullptr && dlg->loadingRequests() <= 0;
    });
    settle(50);
    const Shot svip = screenshotWhen(win, "buy_page_svip_xvfb.png", drawn);
    EXPECT_TRUE(drawn(svip));
    EXPECT_EQ(dlg->findByName("velmar_buy_btn")->text(), "确认支付¥50.00");
    const Rect h0 = dlg->buyTab->headerRect(0);
    clickAt(win, (h0.left + h0.right) / 2, (h0.top + h0.bottom) / 2);
    ASSERT_TRUE(iterateUntil([&] { return dlg->buyTab->curSel() == 0; }));

    ASSERT_TRUE(dlg->findByName("velmar_buy_btn")->click());
    ASSERT_TRUE(iterateUntil([&] { return dlg->mainTab->curPageName() == "tab_velmar_weixin_pay"; }));
    ASSERT_TRUE(iterateUntil([&] { return dlg->loadingDialog() == nullptr && dlg->loadingRequests() <= 0; }));
    const Shot qr =
        screenshotWhen(win, "weixin_qr_page_xvfb.png", [&](const Shot& s) { return drawn(s) && s.qr; });
    EXPECT_TRUE(drawn(qr));
    ASSERT_TRUE(qr.qr.has_value()) << "no QR code found in the screenshot";
    EXPECT_EQ(*qr.qr, codeUrl);
}

// The product tiles: a click on the second tile marks it as chosen and the
// first one no longer (their looks swap), each tile's frame holds all of
// its texts, and the hot product's badge shows above its frame.
TEST_F(PurchaseScreen, TheClickedTileIsMarkedAndEachTileFramesItsTexts) {
    dlg->showBuyPage();
    auto* vip = dlg->find<ListViewCtrl>("velmar_vip_tile_view");
    ASSERT_NE(vip, nullptr);
    ASSERT_TRUE(iterateUntil([&] {
        return vip->itemCount() == 2 && dlg->loadingDialog() == nullptr && dlg->loadingRequests() <= 0;
    }));
    ASSERT_EQ(dlg->findByName("velmar_buy_btn")->text(), "确认支付¥30.00");
    ASSERT_TRUE(screenshotWhen(win, "buy_page_first_tile_xvfb.png", drawn).saved);
    const Picture before = capture(win, "buy_page_first_tile_xvfb.png");
    const Rect t0 = vip->itemPanel(0)->rect(), t1 = vip->itemPanel(1)->rect();
    ASSERT_GT(t0.width(), 12);

    // Chosen and not chosen look plainly different, and the looks move with
    // the click (once the window has drawn it: bounded).
    const auto chosen = edgeBand(before, t0), plain = edgeBand(before, t1);
    EXPECT_GT(differing(chosen, plain), 100) << "the chosen tile is not marked";
    clickAt(win, (t1.left + t1.right) / 2, (t1.top + t1.bottom) / 2);
    ASSERT_TRUE(iterateUntil([&] { return dlg->findByName("velmar_buy_btn")->text() == "确认支付¥240.00"; }));
    Picture after;
    iterateUntil(
        [&] {
            gtk_widget_queue_draw(win);
            settle(30);
            after = capture(win, "buy_page_second_tile_xvfb.png");
            return after.w == before.w && after.h == before.h &&
                   differing(edgeBand(after, t1), chosen) == 0 && differing(edgeBand(after, t0), plain) == 0;
        },
        20000);
    ASSERT_EQ(after.w, before.w);
    ASSERT_EQ(after.h, before.h);
    EXPECT_EQ(differing(edgeBand(after, t1), chosen), 0) << "the clicked tile does not look chosen";
    EXPECT_EQ(differing(edgeBand(after, t0), plain), 0) << "the first tile still looks chosen";

    for (const auto& [index, tile] : {std::pair{0, t0}, std::pair{1, t1}}) {
        SCOPED_TRACE("tile " + std::to_string(index));
        ItemPanel* panel = vip->itemPanel(index);
        // The frame: the rows of the edge band that are not the page's ground.
        const uint32_t ground = after.at(tile.left - 3, (tile.top + tile.bottom) / 2);
        int frameTop = tile.bottom, frameBottom = tile.top - 1;
        for (int y = tile.top; y < tile.bottom; ++y)
            for (int x = tile.left; x < tile.left + 4; ++x)
                if (colourDistance(after.at(x, y), ground) > 24) {
                    frameTop = std::min(frameTop, y);
                    frameBottom = std::max(frameBottom, y);
                }
        ASSERT_LT(frameTop, frameBottom) << "no frame drawn";
        // Ink: what is neither the ground nor the tile's own fill.
        const uint32_t fill = after.at(tile.left + 6, (frameTop + frameBottom) / 2);
        auto ink = [&](int x, int y) {
            return colourDistance(after.at(x, y), ground) > 60 && colourDistance(after.at(x, y), fill) > 60;
        };
        for (const char* name : {"productName", "price", "unit", "sale", "total"}) {
            SCOPED_TRACE(name);
            Control* text = panel->findByName(name);
            ASSERT_NE(text, nullptr);
            ASSERT_FALSE(text->text().empty());
            const Rect r = text->rect();
            int inkTop = r.bottom, inkBottom = r.top - 1;
            for (int y = std::max(r.top, tile.top); y < std::min(r.bottom, tile.bottom); ++y)
                for (int x = std::max(r.left, tile.left + 6); x < std::min(r.right, tile.right - 6); ++x)
                    if (ink(x, y)) {
                        inkTop = std::min(inkTop, y);
                        inkBottom = std::max(inkBottom, y);
                    }
            ASSERT_LE(inkTop, inkBottom) << "\"" << text->text() << "\" not drawn";
            EXPECT_GT(inkTop, frameTop) << "\"" << text->text() << "\" above the frame";
            EXPECT_LT(inkBottom, frameBottom) << "\"" << text->text() << "\" below the frame";
        }
    }

    // The first product is a hot one: its badge is drawn over the tile (its
    // upper rows lie above the name's text).
    Control* hot = vip->itemPanel(0)->findByName("img_hot");
    ASSERT_NE(hot, nullptr);
    const Rect h = hot->rect();
    const uint32_t fill0 = after.at(t0.left + 6, (t0.top + t0.bottom) / 2);
    int badge = 0;
    for (int y = h.top; y < h.top + 7; ++y)
        for (int x = h.left; x < h.right - 4; ++x)
            badge += colourDistance(after.at(x, y), fill0) > 60;
    EXPECT_GT(badge, 40) << "no badge on the hot product";
}

bool promptDrawn(const Shot& s) {
    return s.saved && s.colours > 8 && s.light > 500;
}

// A catalogue with nothing to sell: the prompt says so over the buy page,
// and the pay button there looks grey and pressed by nobody, where the same
// button with a product to sell is blue.
TEST_F(PurchaseScreen, ACatalogueWithNothingToSellIsSaidAndItsPayButtonLooksDisabled) {
    testing::HttpReply empty;
    empty.body = R"({"vip":[],"svip":[]})";
    backend.setCatalogueReply(empty);
    // The splash would end on its own and show another page.
    ms.killTimer(dlg->hwnd(), kTimerSplash);

    // The prompt runs its own modal loop: a GLib timeout, which that loop
    // runs too, screenshots it over the page once it is mapped and closes it.
    struct Watch {
        Application* app;
        GtkHost* host;
        GtkWidget* page;
        Shot promptShot;
        bool pageShot = false;
        std::string text;
        bool done = false;
    } watch{application.get(), host.get(), win, {}, false, {}, false};
    const guint source = g_timeout_add(
        30,
        [](gpointer data) -> gboolean {
            auto& w = *static_cast<Watch*>(data);
            for (HostWindow* d : w.app->windows()) {
                if (d->layoutName().find("xml_prompt") == std::string::npos) continue;
                GtkWidget* widget = w.host->widgetOf(*d);
                if (!widget || !gtk_widget_get_mapped(widget)) return G_SOURCE_CONTINUE;
                // Light ground and the text's colours (no dark ink: the text is pink).
                w.promptShot = screenshotWhen(widget, "empty_catalogue_prompt_xvfb.png", promptDrawn);
                w.pageShot = saveScreenAt(w.page, "empty_catalogue_with_prompt_xvfb.png");
                Control* t = d->findByName("prompt_text");
                w.text = t ? t->text() : std::string();
                static_cast<HostDialog*>(d)->endDialog(2);
                w.done = true;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &watch);
    dlg->showBuyPage();
    const bool prompted = iterateUntil(
        [&] { return watch.done && dlg->loadingDialog() == nullptr && dlg->loadingRequests() <= 0; }, 20000);
    if (!watch.done) g_source_remove(source);
    ASSERT_TRUE(prompted);
    EXPECT_EQ(watch.text, "暂无可购买的商品");
    EXPECT_TRUE(promptDrawn(watch.promptShot));
    EXPECT_TRUE(watch.pageShot);

    Control* button = dlg->findByName("velmar_buy_btn");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "确认支付");
    const Rect b = button->rect();
    // The button's ground beside its text, once the window has drawn it.
    auto ground = [&](const std::string& name) {
        const Picture pic = capture(win, name);
        return pic.w > b.left + 8 && pic.h > b.bottom ? pic.at(b.left + 8, (b.top + b.bottom) / 2) : 0u;
    };
    // Grey: no colour, neither the page's white nor ink.
    auto grey = [](uint32_t c) {
        const int r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, bl = c & 0xff;
        return std::max({r, g, bl}) - std::min({r, g, bl}) < 24 && r > 120 && r < 235;
    };
    auto blue = [](uint32_t c) { return int(c & 0xff) - int((c >> 16) & 0xff) > 80; };
    uint32_t disabled = 0;
    iterateUntil([&] {
        gtk_widget_queue_draw(win);
        settle(30);
        disabled = ground("empty_catalogue_buy_page_xvfb.png");
        return grey(disabled);
    });
    EXPECT_TRUE(grey(disabled)) << std::hex << disabled;

    // Products again: the same button is blue and names the price.
    backend.setCatalogueReply(std::nullopt);
    dlg->showHomePage();
    dlg->showBuyPage();
    ASSERT_TRUE(iterateUntil([&] {
        return button->text() == "确认支付¥30.00" && dlg->loadingDialog() == nullptr &&
               dlg->loadingRequests() <= 0;
    }));
    uint32_t enabled = 0;
    iterateUntil([&] {
        gtk_widget_queue_draw(win);
        settle(30);
        enabled = ground("buy_page_pay_button_xvfb.png");
        return blue(enabled);
    });
    EXPECT_TRUE(blue(enabled)) << std::hex << enabled;
}

TEST_F(PurchaseScreen, EachDialog) {
    app::RegionRecord tokyo;
    tokyo.servers = {L"udp://192.0.2.10:443"};
    tokyo.clusterName = L"tokyo";
    tokyo.region = L"jp";
    app::RegionRecord frankfurt = tokyo;
    frankfurt.clusterName = L"frankfurt";
    frankfurt.region = L"de";
    context->setRegions({tokyo, frankfurt}, 1);
    context->clusterNames[L"tokyo.en"] = L"Tokyo";

    DlgVpnLocation region(*application, context);
    const Shot r = dialogShot(region, "region_dialog_xvfb.png", drawn);
    EXPECT_TRUE(drawn(r)) << r.colours << " colours";

    DlgPurchase purchase(*application, app::HomepageInfo{}, "https://shop.example/buy", nullptr);
    const Shot p = dialogShot(purchase, "purchase_link_dialog_xvfb.png", drawn);
    EXPECT_TRUE(drawn(p)) << p.colours << " colours";

    // The layout's ground colour (#8b8b00) under the close button; an
    // undrawn window reads back all black.
    auto groundShows = [](const Shot& x) { return x.saved && x.ground > 250 * 200 && x.colours > 3; };
    DlgTips tips(*application);
    const Shot t = dialogShot(tips, "tips_dialog_xvfb.png", groundShows);
    EXPECT_TRUE(t.saved);
    EXPECT_GT(t.ground, 250 * 200);
    EXPECT_GT(t.colours, 3u);
}

// The home page's states that tell the user the tunnel's traffic does not
// pass, or why it ended, or that DNS is still shut by an earlier run:
// screenshotted on a real X server, each with its text under the button.
TEST_F(PurchaseScreen, HomePageSaysWhenTrafficIsHeldWhyTheTunnelEndedAndThatDnsIsShut) {
    auto status = [&] { return dlg->statusText ? dlg->statusText->text() : std::string(); };
    auto connected = [&] {
        user->connection.end();
        ASSERT_TRUE(user->connection.begin());
        ASSERT_TRUE(user->connection.askForServers());
        ASSERT_TRUE(user->connection.startLogin());
        dlg->dispatchMessage(WM_CONNECTION_STATE, kConnectionLoggedIn, 0);
    };
    dlg->showHomePage();
    ASSERT_NO_FATAL_FAILURE(connected());
    dlg->dispatchMessage(WM_CONNECTION_STATE, kConnectionRoutesHeld, 1);
    EXPECT_EQ(status(), "其他程序修改了路由，流量已暂停");
    settle(50);
    EXPECT_TRUE(screenshotWhen(win, "home_routes_held_xvfb.png", drawn).saved);

    dlg->dispatchMessage(WM_CONNECTION_STATE, kConnectionTunnelEnded,
                         static_cast<LPARAM>(app::TunnelEnd::kRoutesTaken));
    EXPECT_EQ(status(), "其他程序修改了路由，连接已中断");
    settle(50);
    EXPECT_TRUE(screenshotWhen(win, "home_ended_routes_taken_xvfb.png", drawn).saved);

    *fakes.dnsShut = true;
    context->init();
    dlg->showHomePage();
    EXPECT_EQ(status(), "DNS 仍被上次运行关闭，连接一次即可恢复");
    settle(50);
    EXPECT_TRUE(screenshotWhen(win, "home_dns_shut_xvfb.png", drawn).saved);
}

}  // namespace
}  // namespace qor::ui
