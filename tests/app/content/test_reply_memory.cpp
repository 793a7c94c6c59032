// What reading the service's documents costs in memory, counted at the
// allocator: this program replaces operator new and delete, so every block
// the readers, jsoncpp's trees and the HTTP layer take goes through the
// counter below. A jsoncpp tree costs about a hundred bytes per value, so a
// document of small values costs some fifty times its size once it is a
// tree; read without one, it costs a fraction of itself.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <memory>
#include <new>
#include <string>

#include "app/app_context.h"
#include "app/content/catalogue.h"
#include "app/content/remote_config.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "httpproxyrpc.pb.h"
#include "testing/backend/backend.h"
#include "testing/support/timing.h"
#include "../app_test_support.h"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

// Blocks carry their size in front, so that delete knows what it gives back.
constexpr size_t kHeader = alignof(std::max_align_t);

void* take(size_t n) {
    void* block = std::malloc(n + kHeader);
    if (!block) return nullptr;
    *static_cast<size_t*>(block) = n;
    const size_t now = liveBytes.fetch_add(n) + n;
    size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {}
    return static_cast<char*>(block) + kHeader;
}

void give(void* p) {
    if (!p) return;
    void* block = static_cast<char*>(p) - kHeader;
    liveBytes.fetch_sub(*static_cast<size_t*>(block));
    std::free(block);
}

// The most taken above the present at any time while fn ran.
template <typename Fn>
size_t peakAbove(Fn&& fn) {
    const size_t base = liveBytes.load();
    peakBytes.store(base);
    fn();
    return peakBytes.load() - base;
}

}  // namespace

void* operator new(size_t n) {
    if (void* p = take(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return take(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return take(n);
}
void operator delete(void* p) noexcept {
    give(p);
}
void operator delete[](void* p) noexcept {
    give(p);
}
void operator delete(void* p, size_t) noexcept {
    give(p);
}
void operator delete[](void* p, size_t) noexcept {
    give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    give(p);
}

namespace qor::app {
namespace {

// "[0,0,...]" of n elements.
std::string zeros(size_t n) {
    std::string s = "[0";
    s.reserve(2 * n + 1);
    for (size_t i = 1; i < n; ++i)
        s += ",0";
    return s + "]";
}

// The counter sees the allocations of this program.
// The process's HTTPS client, pointed at the test back end; its bound only
// catches a hang (a body of megabytes is made and read on a busy machine).
std::shared_ptr<RpcHttpProxy> proxyFor(testing::Backend& backend) {
    auto rpc = RpcHttpProxy::instance();
    RpcHttpProxy::Options o;
    o.apiHost = backend.host();
    o.caFile = backend.caFile();
    o.totalTimeout = testing::support::scaled(std::chrono::milliseconds(30000));
    rpc->configure(o);
    return rpc;
}

TEST(ReplyMemory, TheCounterSeesATree) {
    const std::string text = zeros(100000);
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value tree;
    std::string why;
    const size_t cost =
        peakAbove([&] { ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &tree, &why)); });
    EXPECT_GT(cost, 10 * text.size());
}

// {"vip":[0,0,...]} of 8 million elements (16 MB, under the reply cap) once
// took 0.85 GB as a tree and left the buy page empty without a word; other
// catalogues under the cap, taken or not, cost no more than their own size
// beside them.
TEST(ReplyMemory, NoCatalogueUnderTheCapCostsMoreThanItsSize) {
    const auto products = [](size_t n) {
        std::string a = "[";
        for (size_t i = 0; i < n; ++i)
            a += (i ? "," : "") + std::string(R"({"pid":"p)") + std::to_string(i) +
                 R"(","description":"Product","saleType":"¥","duration":1,"sale":1,"total":2})";
        return a + "]";
    };
    const std::string extraMembers =
        R"({"pid":"a","description":"d","saleType":"¥","sale":1,"x":)" + zeros(500000) + "}";
    const struct {
        const char* what;
        std::string body;
        bool taken;
        size_t vip;
    } rows[] = {
        {"8 million zeros", R"({"vip":)" + zeros(8000000) + "}", false, 0},
        {"half a million zeros beside the tabs", R"({"vip":[],"svip":[],"pad":)" + zeros(500000) + "}", true,
         0},
        {"100,000 products", R"({"vip":)" + products(100000) + R"(,"svip":[]})", true, 200},
        {"a product with a member of half a million zeros", R"({"vip":[)" + extraMembers + "]}", true, 1},
        {"a description of 15 MB",
         R"({"vip":[{"pid":"a","saleType":"¥","description":")" + std::string(15 << 20, 'x') + R"("}]})",
         true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_LT(r.body.size(), 16u << 20);
        VipProductList vip, svip;
        bool taken = false;
        const size_t cost = peakAbove([&] { taken = parseCatalogue(r.body, vip, svip); });
        EXPECT_EQ(taken, r.taken);
        EXPECT_EQ(vip.size(), r.vip);
        EXPECT_LE(cost, r.body.size()) << "bytes taken for a body of " << r.body.size();
    }
}

// A refused catalogue reaches the page as a download that failed, which the
// page says.
TEST(ReplyMemory, ACatalogueOfTooManyValuesIsAFailedDownload) {
    testing::Backend backend;
    testing::HttpReply reply;
    reply.body = R"({"vip":)" + zeros(8000000) + "}";
    backend.setCatalogueReply(reply);
    auto rpc = proxyFor(backend);
    apptest::LogLines log;
    VipProductList vip{VipProduct{}}, svip;
    EXPECT_NE(fetchCatalogue(*rpc, vip, svip), CatalogueFetch::Ok);
    EXPECT_TRUE(vip.empty() && svip.empty());
    EXPECT_EQ(backend.catalogueRequests(), 1);
    EXPECT_TRUE(log.has("catalogue refused")) << log.text();
}

// A game configuration of small values: only the two texts of each game are
// ever read.
TEST(ReplyMemory, AGameConfigurationCostsNoMoreThanItsText) {
    const struct {
        const char* what;
        std::string value;
        size_t games;
    } rows[] = {
        {"2 million zeros", zeros(2000000), 0},
        {"a game with a member of 2 million zeros",
         R"([{"name":"A","url":"https://i/a","x":)" + zeros(2000000) +
             R"(},{"name":"B","url":"https://i/b"}])",
         2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::wstring value = Utf8ToWide(r.value);
        std::list<GameEntry> games;
        const size_t cost = peakAbove([&] { ASSERT_TRUE(parseConfiguredGames(value, games)); });
        EXPECT_EQ(games.size(), r.games);
        // The reader's UTF-8 copy of the text, and a little more.
        EXPECT_LE(cost, 2 * r.value.size());
    }
}

// A back-end reply whose "code" and "result" sit beside a million other
// values: the call succeeds, and what it takes (the body as it arrives, the
// back end's copy of it, the decoded envelope) stays a few times the body.
TEST(ReplyMemory, AReplyBesideManyValuesCostsAFewTimesItsSize) {
    testing::Backend backend;
    com::qor::rpcproxy::proto::VelmarRpcProxyResponse envelope;
    envelope.set_code(0);
    envelope.set_body("inner-reply");
    std::string body = testing::rpcJson(200, envelope);
    body.insert(1, R"("pad":)" + zeros(1000000) + ",");
    testing::HttpReply reply;
    reply.body = body;
    backend.setRawRpcReply(reply);
    auto rpc = proxyFor(backend);

    struct Result final : AsyncRpcCallbackBase {
        void onSuccess(const std::string& b) override { got = "success:" + b; }
        void onFailure(int code) override { got = "failure:" + std::to_string(code); }
        std::string got;
    };
    auto result = std::make_shared<Result>();
    const size_t cost = peakAbove([&] { rpc->call("account.GetUserStatus", "q", result); });
    EXPECT_EQ(result->got, "success:inner-reply");
    EXPECT_LE(cost, 6 * body.size()) << "bytes taken for a body of " << body.size();
}

}  // namespace
}  // namespace qor::app
