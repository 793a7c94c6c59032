// The purchase road end to end on the headless toolkit against the test
// back end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <thread>

#include "account.pb.h"
#include "charge.pb.h"
#include "protos/proto_io.h"
#include "testing/qrscan/qr_scan.h"
#include "testing/support/support.h"
#include "tests/ui/purchase/purchase_fixture.h"
#include "ui/render/painter.h"
#include "ui/render/render_target.h"

namespace qor::ui {
namespace {

using testsupport::PurchaseTest;
namespace rp = com::qor::rpcproxy::proto;

// A URL's path as bytes (RFC 3986: "%" and two hex digits stand for a byte).
std::string percentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

class Purchase : public PurchaseTest {
protected:
    ::app::CreateOrderRequest orderOf(const testing::RecordedCall& c) {
        ::app::CreateOrderRequest q;
        EXPECT_EQ(proto::parseMessage(c.envelope.body(), q), proto::ParseResult::Ok);
        return q;
    }
    void replyToOrders(const std::function<::app::CreateOrderResponse()>& make) {
        backend.setRpcHandler("charge.createOrder", [make](const rp::VelmarRpcProxyRequest&) {
            return testing::RpcOutcome{0, proto::serializeMessage(make())};
        });
    }
    bool orderAnswered(size_t n) {
        return driver.pumpUntil([&] { return calls("charge.createOrder").size() >= n && loadingGone(); },
                                std::chrono::seconds(10));
    }
};

TEST_F(Purchase, CatalogueFillsTheTilesAndThePayButtonNamesTheFirstProduct) {
    openBuyPage();
    EXPECT_EQ(tiles("velmar_vip_tile_view"), 2);
    EXPECT_EQ(tiles("velmar_svip_tile_view"), 1);
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥30.00");
    auto* view = driver.findAs<ListViewCtrl>("velmar_vip_tile_view");
    ASSERT_NE(view, nullptr);
    ItemPanel* year = view->itemPanel(1);
    EXPECT_EQ(year->findByName("price")->text(), "20.00");
    EXPECT_EQ(year->findByName("unit")->text(), "¥/月");
    EXPECT_EQ(year->findByName("sale")->text(), "合计240.00¥");
    EXPECT_EQ(year->findByName("total")->text(), "¥360.00");
    EXPECT_EQ(view->itemPanel(0)->findByName("img_hot")->attribute("skin"), "image_hot_png");

    // Both lists are there: the next visit binds at once, without a download.
    dlg->showHomePage();
    dlg->showBuyPage();
    driver.pump();
    EXPECT_EQ(backend.catalogueRequests(), 1);
    EXPECT_TRUE(loadingGone());
}

TEST_F(Purchase, WeixinOrderCarriesUserChannelAndProductAndItsQrDecodes) {
    const std::string codeUrl = "weixin://wxpay/bizpayurl?pr=Ab12Cd34";
    replyToOrders([&] {
        ::app::CreateOrderResponse r;
        r.set_code(0);
        r.set_order_id("T1");
        auto* wx = r.mutable_wx_prepay();
        for (auto* s :
             {wx->mutable_string_1(), wx->mutable_string_2(), wx->mutable_string_3(), wx->mutable_string_4(),
              wx->mutable_string_5(), wx->mutable_string_6(), wx->mutable_string_7()})
            *s = "x";
        wx->set_code_url(codeUrl);
        return r;
    });
    openBuyPage();
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(orderAnswered(1));
    ASSERT_TRUE(driver.pumpUntil([&] { return driver.selectedPage("tab_main") == "tab_velmar_weixin_pay"; },
                                 std::chrono::seconds(5)));
    const auto q = orderOf(calls("charge.createOrder").at(0));
    EXPECT_EQ(q.uid(), static_cast<uint64_t>(kUid));
    EXPECT_EQ(q.pay_type(), 3);
    EXPECT_EQ(q.pid(), "vip.month");
    EXPECT_EQ(dlg->orderId, "T1");

    auto* qr = driver.findAs<SQrCtrl>("weixin_qrcode_image");
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(qr->text(), codeUrl);
    const Bitmap& image = qr->image();
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(testing::scanQrSurface(image.surface(), 8), codeUrl);
    EXPECT_TRUE(backend.violations().empty());
}

// Every order reply that cannot be paid says so once and leaves the buy
// page: none of them opens a QR page, and no code is drawn from a link cut
// at a NUL or altered on its way to the control (another link).
TEST_F(Purchase, OrderRepliesThatCannotBePaidAreSaidAndShowNoQrPage) {
    auto order = [](std::optional<int32_t> code, std::optional<std::string> codeUrl) {
        ::app::CreateOrderResponse r;
        if (code) r.set_code(*code);
        r.set_order_id("T2");
        if (codeUrl) r.mutable_wx_prepay()->set_code_url(*codeUrl);
        return proto::serializeMessage(r);
    };
    struct Case {
        const char* what;
        std::string body;
        const char* prompt;
    };
    const Case cases[] = {
        {"unreadable", "\xff\xff\xff", "未知错误"},
        {"no code", order(std::nullopt, "weixin://wxpay/bizpayurl?pr=NoCode1"), "未知错误"},
        {"no WeChat prepay", order(0, std::nullopt), "未知错误"},
        {"an empty link", order(0, ""), "未知错误"},
        {"a link holding a NUL", order(0, std::string("weixin://x") + '\0' + "/bizpayurl?pr=Ab12"),
         "未知错误"},
        {"a link that is not UTF-8", order(0, "weixin://x\xff/bizpayurl?pr=Ab12"), "未知错误"},
        {"refused by the service", order(210, std::nullopt), "Traffic Exceed"},
    };
    std::string body;
    backend.setRpcHandler("charge.createOrder", [&](const rp::VelmarRpcProxyRequest&) {
        return testing::RpcOutcome{0, body};
    });
    openBuyPage();
    size_t orders = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        body = c.body;
        prompts.clear();
        closePrompts();
        dlg->showBuyPage();
        driver.pump();
        ASSERT_TRUE(driver.click("velmar_buy_btn"));
        ASSERT_TRUE(orderAnswered(++orders));
        EXPECT_TRUE(driver.pumpUntil([&] { return !prompts.empty(); }, std::chrono::seconds(5)));
        driver.pump();
        EXPECT_EQ(prompts, std::vector<std::string>{c.prompt});
        EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_main_page");
        EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_buy_page");
        EXPECT_TRUE(dlg->weixinCodeUrl.empty());
        EXPECT_EQ(driver.findAs<SQrCtrl>("weixin_qrcode_image")->text(), "");
    }
}

// A link longer than the largest QR symbol holds once drew a blank code:
// the user hears the order failed instead, and no QR page opens.
TEST_F(Purchase, APaymentLinkTooLongForAQrCodeIsPrompted) {
    const std::string tooLong = "weixin://wxpay/bizpayurl?pr=" + std::string(3000, 'x');
    replyToOrders([&] {
        ::app::CreateOrderResponse r;
        r.set_code(0);
        r.set_order_id("T3");
        r.mutable_wx_prepay()->set_code_url(tooLong);
        return r;
    });
    openBuyPage();
    closePrompts();
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(orderAnswered(1));
    ASSERT_TRUE(driver.pumpUntil([&] { return !prompts.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(prompts.at(0), "未知错误");
    driver.pump();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_main_page");
    EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_buy_page");
}

// Links of 1,200 to 1,270 characters need the largest symbols (173 and 177
// modules): stretched unevenly into the control they once drew a code that
// zbar could not read even enlarged four times. What the page shows is read
// back from the window's own pixels, as a camera would see the screen.
TEST_F(Purchase, PaymentLinksUpToTheLargestSymbolAreDrawnReadably) {
    std::string link;
    replyToOrders([&] {
        ::app::CreateOrderResponse r;
        r.set_code(0);
        r.set_order_id("T4");
        r.mutable_wx_prepay()->set_code_url(link);
        return r;
    });
    openBuyPage();
    size_t orders = 0;
    for (const size_t length : {300u, 900u, 1200u, 1240u, 1270u}) {
        SCOPED_TRACE(length);
        link = "weixin://wxpay/bizpayurl?pr=";
        for (size_t i = 0; link.size() < length; ++i)
            link += "abcdefghijklmnopqrstuvwxyz0123456789-_"[i % 38];
        dlg->showBuyPage();
        driver.pump();
        ASSERT_TRUE(driver.click("velmar_buy_btn"));
        ASSERT_TRUE(orderAnswered(++orders));
        ASSERT_TRUE(
            driver.pumpUntil([&] { return driver.selectedPage("tab_main") == "tab_velmar_weixin_pay"; },
                             std::chrono::seconds(5)));
        auto* qr = driver.findAs<SQrCtrl>("weixin_qrcode_image");
        ASSERT_NE(qr, nullptr);
        HostWindow& w = *qr->host();
        RenderTarget window(w.root().rect().width(), w.root().rect().height());
        window.clear(0xffffffffu);
        Painter(w.app()).paintWindow(w, window);
        const Rect r = qr->rect();
        RenderTarget control(r.width(), r.height());
        control.drawBitmap(window.image(), r, {0, 0, r.width(), r.height()}, 255, Filter::kNearest);
        EXPECT_EQ(testing::scanQrSurface(control.image().surface(), 4), link);
        EXPECT_TRUE(prompts.empty());
    }

    // In a control smaller than the symbol with its quiet zone (185 pixels
    // at one pixel per module) no code can be read: the user hears that the
    // order failed instead of getting a page with a code no camera reads.
    dlg->showBuyPage();
    driver.pump();
    auto* qr = driver.findAs<SQrCtrl>("weixin_qrcode_image");
    const Rect r = qr->rect();
    qr->setRect({r.left, r.top, r.left + 150, r.top + 150});
    closePrompts();
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(orderAnswered(++orders));
    ASSERT_TRUE(driver.pumpUntil([&] { return !prompts.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(prompts.at(0), "未知错误");
    driver.pump();
    EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_buy_page");
}

TEST_F(Purchase, EachTabKeepsItsChoiceAndTheOrderIsTheProductOnTheButton) {
    openBuyPage();
    auto* vip = driver.findAs<ListViewCtrl>("velmar_vip_tile_view");
    auto marked = [](ListViewCtrl* v, int i) { return v->itemPanel(i)->findByName("vip_div")->isChecked(); };
    EXPECT_TRUE(marked(vip, 0));
    ASSERT_TRUE(driver.clickItem("velmar_vip_tile_view", 1));
    driver.pump();
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥240.00");
    EXPECT_TRUE(marked(vip, 1));
    EXPECT_FALSE(marked(vip, 0));

    // The other tab has its own choice; coming back keeps the first one.
    struct Step {
        int tab;
        const char* button;
    } steps[] = {{1, "确认支付¥50.00"}, {0, "确认支付¥240.00"}};
    for (const auto& s : steps) {
        ASSERT_TRUE(dlg->buyTab->setCurSel(s.tab));
        driver.pump();
        EXPECT_EQ(driver.text("velmar_buy_btn"), s.button) << s.tab;
    }
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(orderAnswered(1));
    EXPECT_EQ(orderOf(calls("charge.createOrder").back()).pid(), "vip.year");

    // Back on the buy page the product chosen is still chosen, on the button
    // and on the tiles alike; the svip tab then orders what its button says.
    ASSERT_TRUE(driver.pumpUntil([&] { return driver.selectedPage("tab_main") == "tab_velmar_weixin_pay"; },
                                 std::chrono::seconds(5)));
    ASSERT_TRUE(driver.clickControl(dlg->weixinPayPage->findByName("payorder_return_btn")));
    driver.pump();
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥240.00");
    EXPECT_TRUE(marked(vip, 1));
    EXPECT_FALSE(marked(vip, 0));
    ASSERT_TRUE(dlg->buyTab->setCurSel(1));
    driver.pump();
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥50.00");
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(orderAnswered(2));
    EXPECT_EQ(orderOf(calls("charge.createOrder").back()).pid(), "svip.month");
}

TEST_F(Purchase, ProductTabHeadersAreDrawnWithTheirTitlesAndAClickSwitchesTheList) {
    openBuyPage();
    TabCtrl* tab = dlg->buyTab;
    ASSERT_NE(tab, nullptr);
    // Two headers side by side in the 36 pixel strip above the pages.
    const Rect h0 = tab->headerRect(0), h1 = tab->headerRect(1);
    EXPECT_EQ(h0.top, tab->rect().top);
    EXPECT_EQ(h0.height(), 36);
    EXPECT_EQ(h1.left, h0.right);
    EXPECT_EQ(tab->page(1)->rect().top, h1.bottom);
    EXPECT_EQ(tab->page(1)->attribute("title"), "超级会员");

    // The selected header shows the skin's selected (blue) state with its
    // title over it; the other one does not.
    HostWindow& w = *tab->host();
    auto shot = [&] {
        RenderTarget rt(w.root().rect().width(), w.root().rect().height());
        Painter(w.app()).paintWindow(w, rt);
        return rt.image();
    };
    auto blueAt = [](const Bitmap& img, const Rect& r) {
        return img.pixel(r.left + 8, (r.top + r.bottom) / 2) == 0xff2d8cf0u;
    };
    auto titleDrawn = [](const Bitmap& img, const Rect& r) {
        int other = 0;
        for (int x = r.left + r.width() / 3; x < r.right - r.width() / 3; ++x)
            other += img.pixel(x, (r.top + r.bottom) / 2) != 0xff2d8cf0u;
        return other > 0;
    };
    Bitmap before = shot();
    EXPECT_TRUE(blueAt(before, h0));
    EXPECT_FALSE(blueAt(before, h1));
    EXPECT_TRUE(titleDrawn(before, h0));

    // A page switcher without headers has nothing to click.
    EXPECT_FALSE(driver.clickTabHeader("tab_main", 0));

    // Clicking "超级会员" shows the svip list and prices its product; the
    // order is that product.
    ASSERT_TRUE(driver.clickTabHeader("tab_velmar_buy", 1));
    driver.pump();
    EXPECT_EQ(tab->curSel(), 1);
    EXPECT_TRUE(driver.visible("velmar_svip_tile_view"));
    EXPECT_FALSE(driver.visible("velmar_vip_tile_view"));
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥50.00");
    Bitmap after = shot();
    EXPECT_FALSE(blueAt(after, h0));
    EXPECT_TRUE(blueAt(after, h1));
    EXPECT_TRUE(titleDrawn(after, h1));
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(orderAnswered(1));
    EXPECT_EQ(orderOf(calls("charge.createOrder").back()).pid(), "svip.month");

    // And back by its header.
    ASSERT_TRUE(driver.pumpUntil([&] { return driver.selectedPage("tab_main") == "tab_velmar_weixin_pay"; },
                                 std::chrono::seconds(5)));
    ASSERT_TRUE(driver.clickControl(dlg->weixinPayPage->findByName("payorder_return_btn")));
    driver.pump();
    ASSERT_TRUE(driver.clickTabHeader("tab_velmar_buy", 0));
    driver.pump();
    EXPECT_TRUE(driver.visible("velmar_vip_tile_view"));
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥30.00");
}

TEST_F(Purchase, AlipayOpensTheLinkWithDecimalUserAndEncodedProductAndSendsNothing) {
    testing::HttpReply catalogue;
    catalogue.body =
        R"({"vip":[{"pid":"vip a&b=1/月","description":"d","saleType":"¥","duration":1,"sale":9}],)"
        R"("svip":[{"pid":"s","description":"d","saleType":"¥","duration":1,"sale":1}]})";
    backend.setCatalogueReply(catalogue);
    openBuyPage();
    const size_t before = backend.calls().size();
    ASSERT_TRUE(driver.click("payment_alipay_radiobox"));
    ASSERT_TRUE(driver.findAs<Control>("payment_alipay_radiobox")->isChecked());
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    driver.pump();
    ASSERT_EQ(openedUrls.size(), 1u);
    EXPECT_EQ(openedUrls[0],
              "https://" + backend.host() + "/payntfapi/wpy?u=4242&p=vip%20a%26b%3D1%2F%E6%9C%88");
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_alipay");
    EXPECT_EQ(backend.calls().size(), before);
    EXPECT_TRUE(loadingGone());
}

TEST_F(Purchase, FinishAsksForTheUserStatusAndTheLoadingDialogClosesOnFailure) {
    openBuyPage();
    ASSERT_TRUE(driver.click("payment_alipay_radiobox"));
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    driver.pump();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_alipay");

    backend.setRpcHandler("account.GetUserStatus", [](const rp::VelmarRpcProxyRequest&) {
        return testing::RpcOutcome{204, std::nullopt};
    });
    closePrompts();
    ASSERT_TRUE(driver.clickControl(dlg->alipayPage->findByName("finish_order_pay_btn")));
    ASSERT_TRUE(driver.pumpUntil([&] { return !calls("account.GetUserStatus").empty() && !prompts.empty(); },
                                 std::chrono::seconds(10)));
    driver.pump();
    EXPECT_TRUE(loadingGone());
    EXPECT_EQ(prompts.at(0), "会员已经过期");
    ::app::GetUserStatusRequest q;
    ASSERT_EQ(proto::parseMessage(calls("account.GetUserStatus").at(0).envelope.body(), q),
              proto::ParseResult::Ok);
    EXPECT_EQ(q.uid(), static_cast<uint64_t>(kUid));
    EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_home_page");
}

TEST_F(Purchase, DownloadFailuresLeaveNoLoadingDialogAndTheNextVisitTriesAgain) {
    testing::HttpReply notFound;
    notFound.status = 404;
    backend.setCatalogueReply(notFound);
    closePrompts();
    openBuyPage();
    ASSERT_TRUE(driver.pumpUntil([&] { return prompts.size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(tiles("velmar_vip_tile_view"), 0);
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付");
    // Nothing to buy: the button cannot be pressed and no order goes out.
    EXPECT_FALSE(driver.findAs<Control>("velmar_buy_btn")->isEnabled());
    EXPECT_FALSE(driver.click("velmar_buy_btn"));
    driver.pump();
    EXPECT_TRUE(calls("charge.createOrder").empty());

    // A refused connection fails at once; the dialog still goes.
    backend.stop();
    dlg->showBuyPage();
    ASSERT_TRUE(driver.pumpUntil([&] { return rpc->runningCalls() == 0 && loadingGone(); },
                                 std::chrono::seconds(10)));
    ASSERT_TRUE(driver.pumpUntil([&] { return prompts.size() == 2; }, std::chrono::seconds(10)));
    driver.pump();
    EXPECT_TRUE(loadingGone());
    EXPECT_EQ(backend.catalogueRequests(), 1);
    EXPECT_EQ(prompts, (std::vector<std::string>{"未知错误", "未知错误"}));
}

// A catalogue past the reply cap is refused: the buy page says so instead
// of staying empty without a word.
TEST_F(Purchase, ACatalogueRefusedAtTheReplyCapIsPrompted) {
    testing::HttpReply huge;
    huge.body = R"({"vip":[],"svip":[],"pad":")" + std::string(17 * 1024 * 1024, 'x') + "\"}";
    backend.setCatalogueReply(huge);
    closePrompts(std::chrono::seconds(30));
    openBuyPage();
    ASSERT_TRUE(driver.pumpUntil([&] { return !prompts.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(prompts.at(0), "未知错误");
    EXPECT_TRUE(loadingGone());
    EXPECT_EQ(tiles("velmar_vip_tile_view"), 0);
}

// A description of 15 MB (under the reply cap) once held the window for
// seconds at each showing of the buy page; a price of true showed as
// ¥0.00. Neither product is offered; the one beside them is.
TEST_F(Purchase, ProductsWithAHugeTextOrAPriceOfAnotherTypeAreNotOffered) {
    testing::HttpReply catalogue;
    catalogue.body =
        R"({"vip":[{"pid":"huge","description":")" + std::string(15 * 1024 * 1024, 'x') +
        R"(","saleType":"¥","duration":1,"sale":9},)"
        R"({"pid":"free","description":"d","saleType":"¥","duration":1,"sale":true},)"
        R"({"pid":"vip.month","description":"会员 一个月","saleType":"¥","duration":1,"sale":30}],)"
        R"("svip":[]})";
    backend.setCatalogueReply(catalogue);
    openBuyPage();
    ASSERT_EQ(tiles("velmar_vip_tile_view"), 1);
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥30.00");
    // The svip list is empty: the next visit downloads again. The test ends
    // once that download has ended and its lists were handled.
    dlg->showHomePage();
    dlg->showBuyPage();
    ASSERT_TRUE(driver.pumpUntil(
        [&] { return backend.catalogueRequests() == 2 && rpc->runningCalls() == 0 && loadingGone(); },
        std::chrono::seconds(10)));
    driver.pump();
    EXPECT_EQ(tiles("velmar_vip_tile_view"), 1);
}

// A catalogue that does not come says so, as the other back-end failures
// do, and leaves nothing that blocks the next visit, which tries again.
TEST_F(Purchase, ACatalogueThatFailsIsPromptedAndTheNextVisitTriesAgain) {
    auto reply = [](int status, std::string body, testing::HeaderLines headers = {}) {
        testing::HttpReply r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    };
    const auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        out.reserve(piece.size() * n);
        for (size_t i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    testing::HttpReply stalled;
    stalled.stall = true;
    struct Case {
        const char* what;
        testing::HttpReply reply;
        bool shortTimeout;
    };
    const Case cases[] = {
        {"HTTP 500", reply(500, R"({"vip":[],"svip":[]})"), false},
        {"a redirect",
         reply(302, "", {{"Location", "https://" + backend.host() + "/premium-new/windata.json"}}), false},
        {"not JSON", reply(200, "<html>maintenance</html>"), false},
        {"nested too deep", reply(200, std::string(100000, '[') + std::string(100000, ']')), false},
        // 16 MB, under the reply cap: more values than a catalogue holds.
        {"8 million values", reply(200, R"({"vip":[0)" + repeat(",0", 8000000 - 1) + "]}"), false},
        {"no answer in time", stalled, true},
    };
    // The time-out, shortened for the reply that never comes; the others
    // are bounds a slow machine may need, scaled.
    auto timeouts = [&](bool shortened) {
        using qor::testing::support::scaled;
        const std::chrono::milliseconds bound =
            shortened ? std::chrono::milliseconds(1000) : scaled(std::chrono::milliseconds(5000));
        app::RpcHttpProxy::Options o;
        o.apiHost = backend.host();
        o.caFile = backend.caFile();
        o.connectTimeout = scaled(std::chrono::milliseconds(2000));
        o.stallTimeout = bound;
        o.totalTimeout = bound;
        rpc->configure(o);
    };
    signIn();
    open();
    pastSplash();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prompts.clear();
        closePrompts();
        backend.setCatalogueReply(c.reply);
        timeouts(c.shortTimeout);
        const int requests = backend.catalogueRequests();
        dlg->showBuyPage();
        EXPECT_TRUE(driver.pumpUntil([&] { return !prompts.empty(); }, std::chrono::seconds(10)));
        driver.pump();
        EXPECT_EQ(prompts, std::vector<std::string>{"未知错误"});
        // Asked once (a time-out may end it before it arrived).
        EXPECT_LE(backend.catalogueRequests(), requests + 1);
        if (!c.shortTimeout) {
            EXPECT_EQ(backend.catalogueRequests(), requests + 1);
        }
        EXPECT_TRUE(loadingGone());
        EXPECT_EQ(tiles("velmar_vip_tile_view"), 0);
        EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_buy_page");
    }
    timeouts(false);
    // The catalogue is back: the next visit fills the page.
    const int requests = backend.catalogueRequests();
    backend.setCatalogueReply(std::nullopt);
    dlg->showHomePage();
    dlg->showBuyPage();
    ASSERT_TRUE(driver.pumpUntil([&] { return tiles("velmar_vip_tile_view") == 2 && loadingGone(); },
                                 std::chrono::seconds(10)));
    driver.pump();
    EXPECT_EQ(backend.catalogueRequests(), requests + 1);
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥30.00");
}

TEST_F(Purchase, AlipayFormPageIsAPrivatePageBesideTheProgramGoneWhenTheWindowCloses) {
    signIn();
    open();
    ::app::CreateOrderResponse r;
    r.set_code(0);
    r.set_order_id("A1");
    r.set_alipay_form("<form action=\"https://pay.example/\"></form>");
    dlg->onAlipayOrderCreated(proto::serializeMessage(r));
    driver.pump();
    ASSERT_EQ(openedUrls.size(), 1u);
    ASSERT_EQ(openedUrls[0].rfind("file://", 0), 0u) << openedUrls[0];
    const std::string path = percentDecoded(openedUrls[0].substr(7));
    ASSERT_EQ(path.rfind(dir + "/alipay_", 0), 0u) << openedUrls[0];
    // The link the real opener takes, and no other file.
    EXPECT_EQ(platform::launch::openRefusal(openedUrls[0]), "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream f(path);
    const std::string page((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(page,
              " <!DOCTYPE html> <html> <head> <meta charset=\"UTF-8\"> </head><body>"
              "<form action=\"https://pay.example/\"></form></body></html>");
    EXPECT_EQ(dlg->orderId, "A1");
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_alipay");

    // A refused order writes nothing.
    r.set_code(204);
    dlg->onAlipayOrderCreated(proto::serializeMessage(r));
    driver.pump();
    EXPECT_EQ(openedUrls.size(), 1u);

    // A later form replaces the page; closing the window removes it.
    r.set_code(0);
    dlg->onAlipayOrderCreated(proto::serializeMessage(r));
    driver.pump();
    ASSERT_EQ(openedUrls.size(), 2u);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    const std::string second = percentDecoded(openedUrls[1].substr(7));
    EXPECT_EQ(::access(second.c_str(), F_OK), 0);
    dlg->dispatchMessage(WM_CLOSE, 0, 0);
    EXPECT_NE(::access(second.c_str(), F_OK), 0);
    EXPECT_FALSE(platform::launch::openRefusal(openedUrls[1]).empty());
}

// A link that cannot open says so in the window, never a page that says a
// browser opened: no opener at all, or one that started and failed.
TEST_F(Purchase, AlipayLinkThatCannotOpenPromptsAndKeepsTheBuyPage) {
    opensLinks = false;
    openBuyPage();
    closePrompts();
    ASSERT_TRUE(driver.click("payment_alipay_radiobox"));
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(driver.pumpUntil([&] { return !prompts.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(prompts, std::vector<std::string>{"无法打开浏览器"});
    EXPECT_EQ(openedUrls.size(), 1u);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_main_page");
    EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_buy_page");

    // The opener starts, the waiting page shows; then the opener reports
    // that it could not open the link (from its own thread).
    opensLinks = true;
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    driver.pump();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_alipay");
    ASSERT_EQ(linkFailures.size(), 2u);
    std::thread opener(linkFailures[1]);
    opener.join();
    ASSERT_TRUE(driver.pumpUntil([&] { return prompts.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(prompts.at(1), "无法打开浏览器");
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_main_page");
    EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_buy_page");

    // A report that comes after the window is gone reaches nothing.
    dlg->dispatchMessage(WM_CLOSE, 0, 0);
    linkFailures[1]();
    driver.pump();
    EXPECT_EQ(prompts.size(), 2u);
}

// "VIP 12 months" chosen, Alipay with no browser: the buy page comes back
// with that product still chosen (tab, tile and button), so the next press
// orders it and not the first product. Only a new catalogue starts over.
TEST_F(Purchase, TheBuyPageKeepsTheChosenProductWhenItComesBack) {
    openBuyPage();
    closePrompts();
    auto* vip = driver.findAs<ListViewCtrl>("velmar_vip_tile_view");
    ASSERT_NE(vip, nullptr);
    auto marked = [&](int i) { return vip->itemPanel(i)->findByName("vip_div")->isChecked(); };
    ASSERT_TRUE(driver.clickItem("velmar_vip_tile_view", 1));
    driver.pump();
    ASSERT_EQ(driver.text("velmar_buy_btn"), "确认支付¥240.00");
    ASSERT_TRUE(driver.click("payment_alipay_radiobox"));

    // The opener starts and then finds no browser (from its own thread).
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    driver.pump();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_alipay");
    ASSERT_EQ(linkFailures.size(), 1u);
    std::thread opener(linkFailures[0]);
    opener.join();
    ASSERT_TRUE(driver.pumpUntil([&] { return prompts.size() == 1; }, std::chrono::seconds(5)));
    driver.pump();
    EXPECT_EQ(prompts.at(0), "无法打开浏览器");
    EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_buy_page");
    EXPECT_EQ(dlg->buyTab->curSel(), 0);
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥240.00");
    EXPECT_TRUE(marked(1));
    EXPECT_FALSE(marked(0));
    EXPECT_TRUE(driver.findAs<Control>("payment_alipay_radiobox")->isChecked());

    // The next press orders what the button names.
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    driver.pump();
    ASSERT_EQ(openedUrls.size(), 2u);
    EXPECT_NE(openedUrls[1].find("&p=vip.year"), std::string::npos) << openedUrls[1];

    // The svip tab's choice and the tab itself are kept as well, from any
    // page that leads back (the account page's buy button here).
    ASSERT_TRUE(dlg->buyTab->setCurSel(1));
    driver.pump();
    dlg->showMinePage();
    driver.pump();
    ASSERT_TRUE(driver.click("velmar_mine_buy_btn"));
    driver.pump();
    EXPECT_EQ(dlg->buyTab->curSel(), 1);
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥50.00");

    // A new catalogue replaces the lists: product 0 again.
    ASSERT_TRUE(dlg->buyTab->setCurSel(0));
    driver.pump();
    dlg->vipProducts.clear();
    dlg->showBuyPage();
    ASSERT_TRUE(driver.pumpUntil([&] { return backend.catalogueRequests() == 2 && loadingGone(); },
                                 std::chrono::seconds(10)));
    driver.pump();
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥30.00");
    EXPECT_TRUE(marked(0));
    EXPECT_FALSE(marked(1));
}

// A catalogue that sells nothing says so at each visit, and its pay button
// names no price and cannot be pressed, on either tab.
TEST_F(Purchase, ACatalogueWithNothingToSellSaysSoAndItsPayButtonCannotBePressed) {
    const std::string product = R"("description":"d","saleType":"¥","duration":1)";
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"no products", R"({"vip":[],"svip":[]})"},
        {"implausible prices", R"({"vip":[{"pid":"a",)" + product + R"(,"sale":1e39}],)" +
                                   R"("svip":[{"pid":"b",)" + product + R"(,"sale":-1}]})"},
        {"texts cut at a NUL",
         R"({"vip":[{"pid":"a","description":"d\u0000x","saleType":"¥","duration":1,"sale":9}],)"
         R"("svip":[{"pid":"b","description":"d","saleType":"\u0000)"
         "\xff"
         R"(","duration":1,"sale":9}]})"},
    };
    signIn();
    open();
    pastSplash();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::HttpReply reply;
        reply.body = c.body;
        backend.setCatalogueReply(reply);
        prompts.clear();
        closePrompts();
        const int requests = backend.catalogueRequests();
        dlg->showHomePage();
        dlg->showBuyPage();
        EXPECT_TRUE(
            driver.pumpUntil([&] { return !prompts.empty() && rpc->runningCalls() == 0 && loadingGone(); },
                             std::chrono::seconds(10)));
        driver.pump();
        EXPECT_EQ(backend.catalogueRequests(), requests + 1);
        EXPECT_EQ(prompts, std::vector<std::string>{"暂无可购买的商品"});
        for (const int tab : {0, 1}) {
            ASSERT_TRUE(dlg->buyTab->setCurSel(tab));
            driver.pump();
            EXPECT_EQ(tiles(tab == 0 ? "velmar_vip_tile_view" : "velmar_svip_tile_view"), 0) << tab;
            EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付") << tab;
            EXPECT_FALSE(driver.findAs<Control>("velmar_buy_btn")->isEnabled()) << tab;
            EXPECT_FALSE(driver.click("velmar_buy_btn")) << tab;
        }
        ASSERT_TRUE(dlg->buyTab->setCurSel(0));
        driver.pump();
        EXPECT_TRUE(calls("charge.createOrder").empty());
    }
}

// A product whose id, name or currency holds a NUL would show one letter, a
// price without its currency, or order a cut id: it is not offered, the
// products beside it are, and the tab left empty cannot be paid on.
TEST_F(Purchase, ProductsWithATextCutAtANulAreNotOfferedAndAnEmptyTabCannotBePaid) {
    testing::HttpReply catalogue;
    catalogue.body =
        R"({"vip":[{"pid":"cut","description":"d\u0000escription","saleType":"¥","duration":1,"sale":9},)"
        R"({"pid":"vip.month","description":"VIP 1 month","saleType":"¥","duration":1,"sale":30}],)"
        R"("svip":[{"pid":"svip.cut","description":"SVIP","saleType":"\u0000)"
        "\xff"
        R"(","duration":1,"sale":50},)"
        R"({"pid":"svip\u0000.year","description":"SVIP","saleType":"¥","duration":12,"sale":500}]})";
    backend.setCatalogueReply(catalogue);
    closePrompts();
    openBuyPage();
    ASSERT_EQ(tiles("velmar_vip_tile_view"), 1);
    auto* vip = driver.findAs<ListViewCtrl>("velmar_vip_tile_view");
    EXPECT_EQ(vip->itemPanel(0)->findByName("productName")->text(), "VIP 1 month");
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥30.00");
    EXPECT_TRUE(driver.findAs<Control>("velmar_buy_btn")->isEnabled());
    // One tab sells something: nothing to say.
    EXPECT_TRUE(prompts.empty());

    // The svip tab is empty: no price of the other tab and no press.
    ASSERT_TRUE(dlg->buyTab->setCurSel(1));
    driver.pump();
    EXPECT_EQ(tiles("velmar_svip_tile_view"), 0);
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付");
    EXPECT_FALSE(driver.click("velmar_buy_btn"));
    // Back on the vip tab the button sells its product again.
    ASSERT_TRUE(dlg->buyTab->setCurSel(0));
    driver.pump();
    EXPECT_EQ(driver.text("velmar_buy_btn"), "确认支付¥30.00");
    ASSERT_TRUE(driver.click("velmar_buy_btn"));
    ASSERT_TRUE(orderAnswered(1));
    EXPECT_EQ(orderOf(calls("charge.createOrder").at(0)).pid(), "vip.month");
}

// No thread for the download: the user hears it failed and no loading
// dialog is left open.
TEST_F(Purchase, ACatalogueDownloadThatCannotStartIsPrompted) {
    app::RpcHttpProxy::Options o;
    o.apiHost = backend.host();
    o.caFile = backend.caFile();
    o.startThread = [](const std::string&, std::function<void()>) { return false; };
    rpc->configure(o);
    signIn();
    open();
    pastSplash();
    closePrompts();
    dlg->showBuyPage();
    ASSERT_TRUE(
        driver.pumpUntil([&] { return !prompts.empty() && loadingGone(); }, std::chrono::seconds(10)));
    driver.pump();
    EXPECT_EQ(prompts, std::vector<std::string>{"未知错误"});
    EXPECT_EQ(backend.catalogueRequests(), 0);
    EXPECT_FALSE(driver.findAs<Control>("velmar_buy_btn")->isEnabled());
}

// The download's lists are answered to a window that closes before its
// queue reached them: nothing stays behind (the sanitizer build's leak
// check sees what would), and the test ends once the download has.
TEST_F(Purchase, AWindowThatClosesBeforeItTookTheCatalogueLeavesNothingBehind) {
    signIn();
    open();
    pastSplash();
    driver.pump();
    const size_t queued = ms.postedCount();
    dlg->showBuyPage();
    // Queued, not handled: the loading dialog's show, then the download's
    // hide and its lists.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return ms.postedCount() >= queued + 3; }));
    EXPECT_EQ(backend.catalogueRequests(), 1);
    dlg->dispatchMessage(WM_CLOSE, 0, 0);
    ASSERT_TRUE(driver.pumpUntil([&] { return rpc->runningCalls() == 0; }, std::chrono::seconds(10)));
    driver.pump();
    EXPECT_EQ(ms.postedCount(), 0u);
}

}  // namespace
}  // namespace qor::ui
