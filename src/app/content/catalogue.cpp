#include "app/content/catalogue.h"

#include <json/json.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Why the elements of one catalogue were left out, said in one line once
// the catalogue is read: a line per element once took app.log from 877
// bytes to 23 MB for a single catalogue of 209,714 products priced -1.
class LeftOut {
public:
    enum Reason {
        kMissingText,
        kIdTooLong,
        kDescriptionTooLong,
        kCurrencyTooLong,
        kNulInText,
        kDuration,
        kPriceNotNumber,
        kPriceImplausible,
        kReasons
    };

    // pid: the element's id as read ("" when it has none that could be read).
    void add(Reason why, const std::string& pid) {
        ++count_[why];
        ++total_;
        if (ids_[why].size() < kIdsShown) ids_[why].push_back(pid);
    }
    void cut(const char* key, size_t elements) { cuts_.push_back({key, elements}); }

    // Counts first, the ids last: a line the log cuts at its length limit
    // loses ids, never a count.
    void log() const {
        if (total_ == 0 && cuts_.empty()) return;
        std::string line;
        if (total_ > 0) {
            line = std::to_string(total_) + " product(s) left out (";
            bool first = true;
            for (int r = 0; r < kReasons; ++r) {
                if (count_[r] == 0) continue;
                line += (first ? "" : ", ") + std::string(kNames[r]) + ": " + std::to_string(count_[r]);
                first = false;
            }
            line += ")";
        }
        for (const auto& c : cuts_)
            line += (line.empty() ? "\"" : "; \"") + std::string(c.key) + "\" cut after " +
                    std::to_string(kProductsPerTabLimit) + " of its " + std::to_string(c.elements) +
                    " elements";
        if (total_ > 0) {
            line += "; first ids:";
            bool first = true;
            for (int r = 0; r < kReasons; ++r) {
                if (count_[r] == 0) continue;
                line += (first ? " " : ", ") + std::string(kNames[r]);
                first = false;
                for (const auto& id : ids_[r])
                    line += id.empty() ? std::string(" -") : " \"" + shown(id) + "\"";
                if (count_[r] > ids_[r].size()) line += " ...";
            }
        }
        tunproxy::msgInfo("catalogue: %s", line.c_str());
    }

private:
    static constexpr size_t kIdsShown = 3;
    static constexpr const char* kNames[kReasons] = {
        "id, name or currency missing", "id too long",
        "description too long",         "currency too long",
        "a text holds a NUL",           "duration not a 32-bit integer",
        "price not a number",           "price not plausible"};

    // The log escapes control characters itself; a NUL would end the line.
    static std::string shown(const std::string& id) {
        std::string out;
        for (char c : id)
            out += c == '\0' ? std::string("\\x00") : std::string(1, c);
        return out;
    }

    struct Cut {
        const char* key;
        size_t elements;
    };
    size_t count_[kReasons] = {};
    size_t total_ = 0;
    std::vector<std::string> ids_[kReasons];
    std::vector<Cut> cuts_;
};

// One object element of a tab's array; nullopt (counted in leftOut) when it
// is left out. Only the members a product has are read, never the element
// as a whole.
std::optional<VipProduct> readProduct(std::string_view element, LeftOut& leftOut) {
    std::optional<std::string_view> m[7];
    findJsonMembers(element, {"pid", "description", "saleType", "duration", "sale", "total", "population"},
                    m);
    std::string pid, description, saleType;
    const JsonText texts[] = {jsonText(m[0], kProductIdLimit, pid),
                              jsonText(m[1], kProductDescriptionLimit, description),
                              jsonText(m[2], kSaleTypeLimit, saleType)};
    const std::string shownId = texts[0] == JsonText::Ok ? pid : std::string();
    // A product without its id, name or currency cannot be shown or
    // ordered: it is left out rather than sold under an empty id.
    for (JsonText t : texts)
        if (t == JsonText::NotText) {
            leftOut.add(LeftOut::kMissingText, shownId);
            return std::nullopt;
        }
    // A tile shows a few words: a text of megabytes only stalls the window
    // and its memory each time the page is drawn. Cutting would sell or name
    // another product, so the element is left out.
    for (int i = 0; i < 3; ++i)
        if (texts[i] == JsonText::TooLong) {
            const LeftOut::Reason why[] = {LeftOut::kIdTooLong, LeftOut::kDescriptionTooLong,
                                           LeftOut::kCurrencyTooLong};
            leftOut.add(why[i], shownId);
            return std::nullopt;
        }
    // A text cut at a NUL would name one letter, lose the currency or order
    // another product id: the element is left out instead.
    if (pid.find('\0') != std::string::npos || description.find('\0') != std::string::npos ||
        saleType.find('\0') != std::string::npos) {
        leftOut.add(LeftOut::kNulInText, pid);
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
        leftOut.add(LeftOut::kDuration, pid);
        return std::nullopt;
    }
    if ((!sale.isNull() && !sale.isNumeric()) || (!total.isNull() && !total.isNumeric())) {
        leftOut.add(LeftOut::kPriceNotNumber, pid);
        return std::nullopt;
    }
    if (duration.isNumeric()) p.duration = duration.asInt();
    if (sale.isNumeric()) p.sale = sale.asFloat();
    if (total.isNumeric()) p.total = total.asFloat();
    // A price that is no number (1e39 becomes infinity as a float), is
    // negative or past any membership's price makes the element malformed:
    // it is left out rather than shown as "inf".
    if (!plausiblePrice(p.sale) || !plausiblePrice(p.total)) {
        leftOut.add(LeftOut::kPriceImplausible, pid);
        return std::nullopt;
    }
    if (population.isBool()) p.population = population.asBool();
    return p;
}

void readTab(std::string_view document, const char* key, VipProductList& out, LeftOut& leftOut) {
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
        if (auto p = readProduct(e, leftOut)) {
            out.push_back(std::move(*p));
            ++taken;
        }
        return true;
    });
    if (cut) leftOut.cut(key, elements);
}

}  // namespace

void parseVipProducts(std::string_view document, const char* key, VipProductList& out) {
    LeftOut leftOut;
    readTab(document, key, out, leftOut);
    leftOut.log();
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
    LeftOut leftOut;
    readTab(scan.root, "vip", vip, leftOut);
    readTab(scan.root, "svip", svip, leftOut);
    leftOut.log();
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
