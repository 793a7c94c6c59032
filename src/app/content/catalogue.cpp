#include "app/content/catalogue.h"

#include <json/json.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "app/httprpc/rpc_http_proxy.h"
#include "app/input/json_input.h"
#include "app/text.h"
#include "charge.pb.h"
#include "common/tunproxy/road/tun_operation.h"
#include "protos/proto_io.h"

namespace qor::app {

namespace {

constexpr const char* kCataloguePath = "/premium-new/windata.json";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

bool plausiblePrice(float v) {
    return std::isfinite(v) && v >= 0 && v <= kPriceLimit;
}

// One object element of a tab's array; nullopt (logged where the element
// holds a product) when it is left out. Only the members a product has are
// read, never the element as a whole.
std::optional<VipProduct> readProduct(const char* key, std::string_view element) {
    std::optional<std::string_view> m[7];
    findJsonMembers(element, {"pid", "description", "saleType", "duration", "sale", "total", "population"},
                    m);
    std::string pid, description, saleType;
    const JsonText texts[] = {jsonText(m[0], kProductIdLimit, pid),
                              jsonText(m[1], kProductDescriptionLimit, description),
                              jsonText(m[2], kSaleTypeLimit, saleType)};
    // A product without its id, name or currency cannot be shown or
    // ordered: it is left out rather than sold under an empty id.
    for (JsonText t : texts)
        if (t == JsonText::NotText) return std::nullopt;
    // A tile shows a few words: a text of megabytes only stalls the window
    // and its memory each time the page is drawn. Cutting would sell or name
    // another product, so the element is left out.
    const char* tooLong = texts[0] == JsonText::TooLong   ? "id"
                          : texts[1] == JsonText::TooLong ? "description"
                          : texts[2] == JsonText::TooLong ? "currency"
                                                          : nullptr;
    if (tooLong) {
        tunproxy::msgInfo("catalogue \"%s\": a product left out, its %s is longer than it may be", key,
                          tooLong);
        return std::nullopt;
    }
    // A text cut at a NUL would name one letter, lose the currency or order
    // another product id: the element is left out instead.
    const char* cut = pid.find('\0') != std::string::npos           ? "id"
                      : description.find('\0') != std::string::npos ? "description"
                      : saleType.find('\0') != std::string::npos    ? "currency"
                                                                    : nullptr;
    if (cut) {
        tunproxy::msgInfo("catalogue \"%s\": a product left out, its %s holds a NUL", key, cut);
        return std::nullopt;
    }
    VipProduct p;
    p.description = Utf8ToWide(description);
    p.saleType = Utf8ToWide(saleType);
    p.pid = Utf8ToWide(pid);
    const Json::Value duration = jsonScalar(m[3]);
    const Json::Value sale = jsonScalar(m[4]);
    const Json::Value total = jsonScalar(m[5]);
    const Json::Value population = jsonScalar(m[6]);
    // An absent number reads as 0; one of another type (a price of true, a
    // length of "3") or a length past 32 bits makes the element malformed.
    if (!duration.isNull() && !(duration.isNumeric() && duration.isConvertibleTo(Json::intValue))) {
        tunproxy::msgInfo("catalogue \"%s\": product \"%s\" left out, its duration is not a 32-bit integer",
                          key, pid.c_str());
        return std::nullopt;
    }
    if ((!sale.isNull() && !sale.isNumeric()) || (!total.isNull() && !total.isNumeric())) {
        tunproxy::msgInfo("catalogue \"%s\": product \"%s\" left out, its price is not a number", key,
                          pid.c_str());
        return std::nullopt;
    }
    if (duration.isNumeric()) p.duration = duration.asInt();
    if (sale.isNumeric()) p.sale = sale.asFloat();
    if (total.isNumeric()) p.total = total.asFloat();
    // A price that is no number (1e39 becomes infinity as a float), is
    // negative or past any membership's price makes the element malformed:
    // it is left out rather than shown as "inf".
    if (!plausiblePrice(p.sale) || !plausiblePrice(p.total)) {
        tunproxy::msgInfo("catalogue \"%s\": product \"%s\" left out, its price is not plausible", key,
                          pid.c_str());
        return std::nullopt;
    }
    if (population.isBool()) p.population = population.asBool();
    return p;
}

}  // namespace

void parseVipProducts(std::string_view document, const char* key, VipProductList& out) {
    std::optional<std::string_view> list;
    findJsonMembers(document, {key}, &list);
    if (!list || list->front() != '[') return;
    size_t taken = 0, elements = 0;
    bool cut = false;
    forEachJsonElement(*list, [&](std::string_view e) {
        ++elements;
        if (cut || e.front() != '{') return true;
        // A tile per product: a list that long only freezes the window.
        // The rest is only counted for the log.
        if (taken == kProductsPerTabLimit) {
            cut = true;
            return true;
        }
        if (auto p = readProduct(key, e)) {
            out.push_back(std::move(*p));
            ++taken;
        }
        return true;
    });
    if (cut)
        tunproxy::msgInfo("catalogue \"%s\" cut after %zu of its %zu elements", key, kProductsPerTabLimit,
                          elements);
}

bool parseCatalogue(const std::string& body, VipProductList& vip, VipProductList& svip) {
    // Emptied with their memory, so a failed parse keeps none.
    VipProductList().swap(vip);
    VipProductList().swap(svip);
    JsonScan scan;
    std::string why;
    if (!scanJsonInput(body, scan, why)) {
        tunproxy::msgInfo("catalogue not read: %s", why.c_str());
        return false;
    }
    if (scan.values > kCatalogueValueLimit) {
        tunproxy::msgInfo("catalogue refused: %zu values, more than a catalogue holds (%zu)", scan.values,
                          kCatalogueValueLimit);
        return false;
    }
    if (scan.root.front() != '{') return false;
    parseVipProducts(scan.root, "vip", vip);
    parseVipProducts(scan.root, "svip", svip);
    return true;
}

CatalogueFetch fetchCatalogue(RpcHttpProxy& rpc, VipProductList& vip, VipProductList& svip) {
    const auto got = rpc.get(kCataloguePath);
    if (got.tooLarge) {
        tunproxy::msgInfo("catalogue refused: %s", got.result.message.c_str());
        return CatalogueFetch::TooLarge;
    }
    if (!got.result.ok() || got.result.status != 200) {
        tunproxy::msgInfo("catalogue not loaded (%s, HTTP %ld)", platform::http::errorName(got.result.error),
                          got.result.status);
        return CatalogueFetch::Failed;
    }
    if (!parseCatalogue(got.body, vip, svip)) {
        tunproxy::msgInfo("catalogue of %zu bytes not taken", got.body.size());
        return CatalogueFetch::NotJson;
    }
    return CatalogueFetch::Ok;
}

ProductTileTexts productTileTexts(const VipProduct& p) {
    ProductTileTexts t;
    const std::string type = WideToUtf8(p.saleType);
    t.productName = WideToUtf8(p.description);
    // Without a positive length there is no monthly price: the tile shows
    // what is charged instead of "inf" or a negative figure.
    const float monthly = p.duration > 0 ? p.sale / static_cast<float>(p.duration) : p.sale;
    t.price = format("%.2f", static_cast<double>(monthly));
    t.unit = type + "/月";
    t.sale = format("合计%.2f", static_cast<double>(p.sale)) + type;
    t.total = type + format("%.2f", static_cast<double>(p.total));
    return t;
}

std::string payButtonText(const VipProduct& p) {
    return "确认支付" + WideToUtf8(p.saleType) + format("%.2f", static_cast<double>(p.sale));
}

OrderTileTexts orderTileTexts(const PayOrderItem& o) {
    OrderTileTexts t;
    t.orderId = format("订单编号：%lld", static_cast<long long>(o.orderNumber));
    t.productName = "商品名称：" + WideToUtf8(o.productName);
    t.price = format("商品金额：¥ %.2f", static_cast<double>(o.price) / 100.0);
    const time_t when = static_cast<time_t>(o.createTime);
    struct tm lt {};
    if (localtime_r(&when, &lt))
        t.created = format("创建时间：%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    return t;
}

std::string orderStatusSkin(int32_t) {
    return {};
}

bool parseOrderHistory(const std::string& reply, std::vector<PayOrderItem>& out) {
    ::app::GetPayOrderHistoryResponse r;
    if (proto::parseMessage(reply, r) == proto::ParseResult::Malformed) return false;
    if (!r.has_code() || r.code() != 0) return false;
    out.clear();
    for (const auto& o : r.orders()) {
        PayOrderItem item;
        item.price = o.price();
        item.productName = Utf8ToWide(o.product_name());
        item.status = o.i32_10();
        item.createTime = o.create_time();
        out.push_back(std::move(item));
    }
    return true;
}

}  // namespace qor::app
