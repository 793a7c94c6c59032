// The catalogue document into product lists and tile texts, order texts,
// and the download against the test back end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/content/catalogue.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "common/tunproxy/base/error.h"
#include "charge.pb.h"
#include "protos/proto_io.h"
#include "testing/backend/backend.h"
#include "testing/support/timing.h"
#include "../app_test_support.h"

using namespace qor::app;

namespace {

struct DocCase {
    const char* what;
    const char* body;
    bool parsed;
    size_t vip, svip;
};

TEST(Catalogue, DocumentsGiveTheProductsTheyHold) {
    const DocCase cases[] = {
        {"one vip, empty svip",
         R"({"vip":[{"pid":"a","description":"d","saleType":"¥","duration":1,"sale":1}],"svip":[]})", true, 1,
         0},
        {"missing pid skipped",
         R"({"vip":[{"description":"d","saleType":"¥"},{"pid":"b","description":"d","saleType":"¥"}]})", true,
         1, 0},
        {"missing description and saleType skipped",
         R"({"vip":[{"pid":"a","saleType":"¥"},{"pid":"a","description":"d"}],"svip":[{"pid":1,"description":"d","saleType":"x"}]})",
         true, 0, 0},
        {"non-objects skipped",
         R"({"vip":[1,"x",null,[],{"pid":"a","description":"d","saleType":"¥"}],"svip":[true]})", true, 1, 0},
        {"vip not an array", R"({"vip":{"pid":"a"},"svip":[{"pid":"s","description":"d","saleType":"¥"}]})",
         true, 0, 1},
        {"no arrays", R"({})", true, 0, 0},
        {"not JSON", "<html>404</html>", false, 0, 0},
        {"JSON but not an object", "[1,2]", false, 0, 0},
        // 1e39 is infinity as a 32-bit float: shown as "inf" once.
        {"prices no membership has are malformed",
         R"({"vip":[{"pid":"a","description":"d","saleType":"¥","sale":1e39},
                    {"pid":"b","description":"d","saleType":"¥","sale":1,"total":1e39},
                    {"pid":"c","description":"d","saleType":"¥","sale":-30},
                    {"pid":"d","description":"d","saleType":"¥","sale":1e300},
                    {"pid":"e","description":"d","saleType":"¥","sale":5e7},
                    {"pid":"f","description":"d","saleType":"¥","sale":30,"total":45}]})",
         true, 1, 0},
        // A number field of another type is no number at all: a price of
        // true once showed as ¥0.00. Absent (or null) numbers still read
        // as 0.
        {"number fields of another type are malformed",
         R"({"vip":[{"pid":"a","description":"d","saleType":"¥","sale":true},
                    {"pid":"b","description":"d","saleType":"¥","sale":1,"total":"45"},
                    {"pid":"c","description":"d","saleType":"¥","sale":1,"total":null},
                    {"pid":"d","description":"d","saleType":"¥","sale":1,"duration":true},
                    {"pid":"e","description":"d","saleType":"¥","sale":1,"duration":[3]},
                    {"pid":"f","description":"d","saleType":"¥"}]})",
         true, 2, 0},
    };
    // Nested past the JSON library's own stack limit, where its reader throws.
    const std::string deep = R"({"vip":)" + std::string(1001, '[') + std::string(1001, ']') + "}";
    VipProductList deepVip, deepSvip;
    EXPECT_FALSE(parseCatalogue(deep, deepVip, deepSvip));
    EXPECT_TRUE(deepVip.empty() && deepSvip.empty());
    for (const auto& c : cases) {
        VipProductList vip{VipProduct{}}, svip{VipProduct{}, VipProduct{}};
        EXPECT_EQ(parseCatalogue(c.body, vip, svip), c.parsed) << c.what;
        EXPECT_EQ(vip.size(), c.vip) << c.what;
        EXPECT_EQ(svip.size(), c.svip) << c.what;
    }
}

// 100,000 products (10.9 MB, under the reply cap) once kept the window busy
// for minutes: a tab takes a sane number and says it cut the rest; a
// catalogue of real size is taken whole.
TEST(Catalogue, HugeArraysAreCutAndRealOnesKept) {
    const auto doc = [](size_t vip, size_t svip) {
        const auto array = [](size_t n) {
            std::string a = "[";
            for (size_t i = 0; i < n; ++i)
                a += (i ? "," : "") + std::string(R"({"pid":"p)") + std::to_string(i) +
                     R"(","description":"Product","saleType":"¥","duration":1,"sale":1,"total":2})";
            return a + "]";
        };
        return R"({"vip":)" + array(vip) + R"(,"svip":)" + array(svip) + "}";
    };
    apptest::LogLines log;
    VipProductList vip, svip;
    ASSERT_TRUE(parseCatalogue(doc(100000, 12), vip, svip));
    // A tab takes its first 200 products.
    ASSERT_EQ(vip.size(), 200u);
    EXPECT_EQ(vip.front().pid, L"p0");
    EXPECT_EQ(vip.back().pid, L"p199");
    EXPECT_EQ(svip.size(), 12u);
    EXPECT_TRUE(log.has("\"vip\" cut after")) << log.text();
    EXPECT_FALSE(log.has("\"svip\" cut")) << log.text();
    ASSERT_TRUE(parseCatalogue(doc(60, 60), vip, svip));
    EXPECT_EQ(vip.size(), 60u);
    EXPECT_EQ(svip.size(), 60u);
    ASSERT_TRUE(parseCatalogue(doc(200, 201), vip, svip));
    EXPECT_EQ(vip.size(), 200u);
    EXPECT_EQ(svip.size(), 200u);
}

// Only products count towards the cap: elements that are left out, however
// many come first, do not crowd out the products behind them.
TEST(Catalogue, LeftOutElementsDoNotCountTowardsTheCap) {
    const char* malformed[] = {
        R"({"description":"d","saleType":"¥"})",
        R"({"pid":"m","description":"d","saleType":"¥","sale":-1})",
        R"({"pid":"m","description":"d","saleType":"¥","sale":true})",
        R"({"pid":"m","description":"d","saleType":1})",
    };
    std::string list = "1,null,[],";
    for (size_t i = 0; i < 250; ++i)
        list += std::string(malformed[i % std::size(malformed)]) + ",";
    for (size_t i = 0; i < 5; ++i)
        list += (i ? "," : "") + std::string(R"({"pid":"good)") + std::to_string(i) +
                R"(","description":"d","saleType":"¥","sale":1})";
    VipProductList vip, svip;
    ASSERT_TRUE(parseCatalogue(R"({"vip":[)" + list + "]}", vip, svip));
    ASSERT_EQ(vip.size(), 5u);
    EXPECT_EQ(vip.front().pid, L"good0");
    EXPECT_EQ(vip.back().pid, L"good4");
}

// 209,714 products priced -1 (11.5 MB) once wrote as many lines and took
// app.log from 877 bytes to 23 MB in one visit of the buy page. A catalogue
// says what it left out in one line: how many for each reason, and the
// first few ids of each.
TEST(Catalogue, WhatACatalogueLeavesOutIsSaidInOneLine) {
    const auto product = [](const std::string& pid, const std::string& rest) {
        return R"({"pid":")" + pid + R"(","description":"d","saleType":"¥")" + rest + "}";
    };
    std::string vip;
    for (int i = 0; i < 1000; ++i)
        vip += product("bad" + std::to_string(i), R"(,"sale":-1)") + ",";
    vip += product("odd0", R"(,"duration":"3")") + "," + product("odd1", R"(,"duration":true)") + ",";
    vip += R"({"pid":"long","description":")" + std::string(1000, 'x') + R"(","saleType":"¥"},)";
    vip += product("good", R"(,"sale":30)");
    const std::string svip = product("free", R"(,"sale":true)");
    apptest::LogLines log;
    VipProductList vipList, svipList;
    ASSERT_TRUE(parseCatalogue(R"({"vip":[)" + vip + R"(],"svip":[)" + svip + "]}", vipList, svipList));
    ASSERT_EQ(vipList.size(), 1u);
    EXPECT_TRUE(svipList.empty());

    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_LT(text.size(), 1024u) << text;
    for (const char* part :
         {"catalogue: 1004 product(s) left out (", "description too long: 1",
          "duration not a 32-bit integer: 2", "price not a number: 1", "price not plausible: 1000",
          R"(price not plausible "bad0" "bad1" "bad2" ...)", R"(duration not a 32-bit integer "odd0" "odd1")",
          R"(price not a number "free")", R"(description too long "long")"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("bad3"), std::string::npos) << text;
}

// One product description of 15 MB (under the reply cap) once kept the
// window busy for seconds and took 1.7 GB at each showing of the buy page.
// Each text has a bound in bytes; a product past one is left out, logged,
// and the products beside it stay.
TEST(Catalogue, TextsPastTheirBoundLeaveTheirProductOut) {
    const auto product = [](const std::string& pid, const std::string& description, const std::string& type) {
        return R"({"pid":")" + pid + R"(","description":")" + description + R"(","saleType":")" + type +
               R"(","duration":1,"sale":30})";
    };
    // A tile's real texts: a product id, a name of a few words, a currency.
    const std::string real = product("svip.year.2026", "超级会员 十二个月 限时特惠", "¥");
    // 100 characters of four bytes each: a bound that counted characters
    // let them by.
    std::string wide;
    for (int i = 0; i < 100; ++i)
        wide += "\xF0\x9F\x98\x80";
    struct Case {
        const char* what;
        std::string element;
    } cases[] = {
        {"15 MB description", product("p", std::string(15 * 1024 * 1024, 'x'), "¥")},
        {"description of 100 four-byte characters", product("p", wide, "¥")},
        {"pid of 4 kB", product(std::string(4096, 'p'), "d", "¥")},
        {"saleType of 1 kB", product("p", "d", std::string(1024, 'Y'))},
    };
    for (const auto& c : cases) {
        apptest::LogLines log;
        VipProductList vip, svip;
        ASSERT_TRUE(parseCatalogue(R"({"vip":[)" + real + "," + c.element + "," + real + "]}", vip, svip))
            << c.what;
        ASSERT_EQ(vip.size(), 2u) << c.what;
        EXPECT_EQ(vip[1].description,
                  L"\u8d85\u7ea7\u4f1a\u5458 \u5341\u4e8c\u4e2a\u6708 \u9650\u65f6\u7279\u60e0");
        EXPECT_TRUE(log.has("left out")) << c.what << ": " << log.text();
    }
}

// The product id is bounded at 128 UTF-8 bytes as the service decodes it:
// exactly 128 is taken, 129 is not, whether the bytes come plain, as
// four-byte characters or as escapes of six characters each.
TEST(Catalogue, AProductIdOf128BytesIsTakenAndOneOf129IsNot) {
    const auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
    const struct {
        const char* what;
        std::string written;  // as it stands in the document
        std::string id;       // the UTF-8 bytes it stands for
        bool taken;
    } rows[] = {
        {"128 letters", std::string(128, 'p'), std::string(128, 'p'), true},
        {"129 letters", std::string(129, 'p'), std::string(129, 'p'), false},
        {"32 four-byte characters", repeat(grin, 32), repeat(grin, 32), true},
        {"a letter and 32 four-byte characters", "p" + repeat(grin, 32), "p" + repeat(grin, 32), false},
        {"64 escaped two-byte characters", repeat("\\u00e9", 64), repeat("\xC3\xA9", 64), true},
        {"64 escaped two-byte characters and a letter", repeat("\\u00e9", 64) + "p",
         repeat("\xC3\xA9", 64) + "p", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        apptest::LogLines log;
        VipProductList vip, svip;
        ASSERT_TRUE(parseCatalogue(R"({"vip":[{"pid":")" + r.written +
                                       R"(","description":"d","saleType":"¥","sale":1},)"
                                       R"({"pid":"next","description":"d","saleType":"¥","sale":1}]})",
                                   vip, svip));
        ASSERT_EQ(vip.size(), r.taken ? 2u : 1u);
        EXPECT_EQ(vip.back().pid, L"next");
        if (r.taken) {
            EXPECT_EQ(WideToUtf8(vip.front().pid), r.id);
        } else {
            EXPECT_TRUE(log.has("(id too long: 1)")) << log.text();
        }
    }
}

// A duration of another type, or past what a 32-bit integer holds, leaves
// its product out, and the log says which product and why, as it does for
// a price.
TEST(Catalogue, ADurationOfAnotherTypeLeavesItsProductOutWithALogLine) {
    for (const char* duration : {R"("3")", "true", "[3]", R"({"months":3})", "3e10"}) {
        SCOPED_TRACE(duration);
        apptest::LogLines log;
        VipProductList vip, svip;
        ASSERT_TRUE(parseCatalogue(
            R"({"vip":[{"pid":"odd","description":"d","saleType":"¥","sale":1,"duration":)" +
                std::string(duration) +
                R"(},{"pid":"month","description":"d","saleType":"¥","sale":1,"duration":1}]})",
            vip, svip));
        ASSERT_EQ(vip.size(), 1u);
        EXPECT_EQ(vip[0].pid, L"month");
        EXPECT_TRUE(log.has(R"(first ids: duration not a 32-bit integer "odd")")) << log.text();
    }
}

// A product left out for its price is logged with its id: an id holding a
// line break and terminal escapes once forged a whole line of app.log in
// the log's own format and put raw ESC bytes into the file.
TEST(Catalogue, ControlCharactersOfALoggedIdAreEscapedInAppLog) {
    std::string dir = std::filesystem::temp_directory_path().string() + "/qor_catlog_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string previous = tunproxy::log_file_path_get();
    tunproxy::log_state_reset();
    tunproxy::log_file_path_set((dir + "/app.log").c_str());
    VipProductList vip, svip;
    ASSERT_TRUE(parseCatalogue(
        R"({"vip":[{"pid":"a\nThu Jan  1 00:00:00 2026 route added tid:1\n\u001b[2J\u001b[31mred\r\u007f","description":"d","saleType":"¥","sale":-1},
                                          {"pid":"vip.月\\ok","description":"d","saleType":"¥","sale":-1}]})",
        vip, svip));
    tunproxy::log_flush();
    std::ifstream f(dir + "/app.log", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    tunproxy::log_state_reset();
    tunproxy::log_file_path_set(previous.c_str());
    std::filesystem::remove_all(dir);

    EXPECT_TRUE(vip.empty());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    for (unsigned char c : log)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "raw control byte " << int(c) << " in " << log;
    // An ordinary id keeps its bytes, UTF-8 and backslash included.
    EXPECT_NE(
        log.find(
            R"(price not plausible "a\x0aThu Jan  1 00:00:00 2026 route added tid:1\x0a\x1b[2J\x1b[31mred\x0d\x7f" "vip.月\ok")"),
        std::string::npos)
        << log;
}

TEST(Catalogue, FieldsAreReadAsUtf8AndAbsentNumbersAreZero) {
    VipProductList vip, svip;
    ASSERT_TRUE(parseCatalogue(
        R"({"vip":[{"pid":"vip.月","description":"会员 一个月","saleType":"¥","duration":3,"sale":30,"total":45,"population":true},
                   {"pid":"p2","description":"d","saleType":"$"}]})",
        vip, svip));
    ASSERT_EQ(vip.size(), 2u);
    EXPECT_EQ(vip[0].pid, L"vip.\u6708");
    EXPECT_EQ(vip[0].description, L"\u4f1a\u5458 \u4e00\u4e2a\u6708");
    EXPECT_EQ(vip[0].saleType, L"\u00a5");
    EXPECT_EQ(vip[0].duration, 3);
    EXPECT_FLOAT_EQ(vip[0].sale, 30.f);
    EXPECT_FLOAT_EQ(vip[0].total, 45.f);
    EXPECT_TRUE(vip[0].population);
    EXPECT_EQ(vip[1].duration, 0);
    EXPECT_EQ(vip[1].sale, 0.f);
    EXPECT_FALSE(vip[1].population);
}

TEST(Catalogue, TileTexts) {
    struct Case {
        int duration;
        float sale, total;
        const char *price, *unit, *sale_, *total_, *button;
    } cases[] = {
        {3, 30, 45, "10.00", "¥/月", "合计30.00¥", "¥45.00", "确认支付¥30.00"},
        {12, 240, 360, "20.00", "¥/月", "合计240.00¥", "¥360.00", "确认支付¥240.00"},
        // No length: the sale price, never "inf" or "nan".
        {0, 30, 30, "30.00", "¥/月", "合计30.00¥", "¥30.00", "确认支付¥30.00"},
        {-2, 30, 30, "30.00", "¥/月", "合计30.00¥", "¥30.00", "确认支付¥30.00"},
    };
    for (const auto& c : cases) {
        VipProduct p;
        p.description = L"\u4f1a\u5458";
        p.saleType = L"\u00a5";
        p.duration = c.duration;
        p.sale = c.sale;
        p.total = c.total;
        const auto t = productTileTexts(p);
        EXPECT_EQ(t.productName, "会员");
        EXPECT_EQ(t.price, c.price) << c.duration;
        EXPECT_EQ(t.unit, c.unit);
        EXPECT_EQ(t.sale, c.sale_);
        EXPECT_EQ(t.total, c.total_);
        EXPECT_EQ(payButtonText(p), c.button);
    }
}

TEST(Orders, HistoryReplyGivesOrderTiles) {
    ::app::GetPayOrderHistoryResponse r;
    r.set_code(0);
    auto* o = r.add_orders();
    o->set_price(990);
    o->set_product_name("超级会员 一个月");
    o->set_create_time(0);
    o->set_i32_10(2);
    std::vector<PayOrderItem> orders(3);
    ASSERT_TRUE(parseOrderHistory(qor::proto::serializeMessage(r), orders));
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].status, 2);
    const auto t = orderTileTexts(orders[0]);
    EXPECT_EQ(t.price, "商品金额：¥ 9.90");
    EXPECT_EQ(t.productName, "商品名称：超级会员 一个月");
    EXPECT_EQ(t.orderId, "订单编号：0");
    EXPECT_EQ(t.created.rfind("创建时间：19", 0), 0u) << t.created;
    EXPECT_EQ(orderStatusSkin(2), "");

    r.set_code(204);
    EXPECT_FALSE(parseOrderHistory(qor::proto::serializeMessage(r), orders));
    EXPECT_EQ(orders.size(), 1u);
    EXPECT_FALSE(parseOrderHistory("\xff\xff\xff", orders));
}

class CatalogueFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        RpcHttpProxy::Options o;
        o.apiHost = backend.host();
        o.caFile = backend.caFile();
        // Hang bounds only: the failures below come from the backend's answer
        // or a refused connection, never from a time-out.
        o.connectTimeout = qor::testing::support::scaled(std::chrono::milliseconds(2000));
        o.totalTimeout = qor::testing::support::scaled(std::chrono::milliseconds(5000));
        rpc->configure(o);
    }
    qor::testing::Backend backend;
    std::shared_ptr<RpcHttpProxy> rpc = RpcHttpProxy::instance();
};

TEST_F(CatalogueFetchTest, DownloadFillsTheListsAndFailuresKeepThem) {
    VipProductList vip, svip;
    ASSERT_EQ(fetchCatalogue(*rpc, vip, svip), CatalogueFetch::Ok);
    EXPECT_EQ(vip.size(), 2u);
    EXPECT_EQ(svip.size(), 1u);

    qor::testing::HttpReply notFound;
    notFound.status = 404;
    notFound.body = "{}";
    backend.setCatalogueReply(notFound);
    EXPECT_EQ(fetchCatalogue(*rpc, vip, svip), CatalogueFetch::Failed);
    EXPECT_EQ(vip.size(), 2u);  // a failed download keeps what was there

    qor::testing::HttpReply html;
    html.status = 200;
    html.body = "<html></html>";
    backend.setCatalogueReply(html);
    EXPECT_EQ(fetchCatalogue(*rpc, vip, svip), CatalogueFetch::NotJson);
    EXPECT_TRUE(vip.empty());
    EXPECT_TRUE(svip.empty());

    backend.stop();
    EXPECT_EQ(fetchCatalogue(*rpc, vip, svip), CatalogueFetch::Failed);
}

}  // namespace
