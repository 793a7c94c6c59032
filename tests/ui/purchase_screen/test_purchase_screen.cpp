// The purchase pages and the dialogs of the program's main window on a real
// X server: the window is built as the program builds it (program classes,
// resources, window port, HTTPS client against the test back end), with a
// signed-in user; screenshots of the buy page, the WeChat QR page and each
// dialog go to the test artifacts, are checked not to be blank, and the QR
// code in the WeChat screenshot is read back with zbar.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
#include "testing/xvfb/xvfb.h"
#include "ui/dlg_purchase.h"
#include "ui/dlg_tips.h"
#include "ui/dlg_vpn_location.h"
#include "ui/gtk/gtk_host.h"
#include "ui/main_dlg.h"
#include "ui/named_ids.h"
#include "ui/port/toolkit_port.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
           "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\nleak:libharfbuzz\n"
           "leak:libgdk_pixbuf\nleak:libatk\nleak:libdbus\nleak:librsvg\n";
}

namespace qor::ui {
namespace {

namespace rp = com::qor::rpcproxy::proto;

template <class Pred>
bool iterateUntil(Pred done, int maxMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

void settle(int ms) {
    iterateUntil([] { return false; }, ms);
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

// The screenshot once drawn() holds (the server may lag under load).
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
        5000);
    return s;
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
        if (ready_) gdk_display_close(gdk_display_get_default());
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
        deps.openUrl = [](const std::string&) { return true; };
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
        rpc->shutdown(std::chrono::seconds(5));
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
    clickAt(win, (h1.left + h1.right) / 2, (h1.top + h1.bottom) / 2);
    ASSERT_TRUE(iterateUntil([&] { return dlg->buyTab->curSel() == 1; }));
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

}  // namespace
}  // namespace qor::ui
