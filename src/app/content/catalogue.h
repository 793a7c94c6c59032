#pragma once
// The membership product catalogue ("/premium-new/windata.json" on the web
// host) and the order records, with the texts the product and order tiles
// show.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qor::app {

class RpcHttpProxy;

struct VipProduct {
    std::wstring description;
    float sale = 0;
    float total = 0;
    std::wstring saleType;
    int32_t duration = 0;
    std::wstring pid;
    bool population = false;
};
using VipProductList = std::vector<VipProduct>;

struct PayOrderItem {
    int64_t orderNumber = 0;
    int32_t price = 0;  // hundredths
    std::wstring productName;
    int32_t status = 0;
    uint64_t createTime = 0;
};

// Most products taken from one array (one tab of the buy page).
constexpr size_t kProductsPerTabLimit = 200;
// Longest texts of a product taken, in UTF-8 bytes (a tile shows a name of
// a few words and a currency sign); a longer one leaves the product out.
constexpr size_t kProductIdLimit = 128;
constexpr size_t kProductDescriptionLimit = 256;
constexpr size_t kSaleTypeLimit = 32;
// Highest sale or list price taken; a higher, negative or non-finite one
// makes the element malformed.
constexpr float kPriceLimit = 1000000.0f;

// Most values a catalogue document may hold: each tab shows at most
// kProductsPerTabLimit products of a handful of values, while the reply cap
// lets through 8 million values. A document of more is no catalogue and is
// refused whole before anything is taken from it.
constexpr size_t kCatalogueValueLimit = size_t{1} << 20;

// Appends one product per object element of the array member key of the
// document (the catalogue's root object as scanJsonInput found it) that
// carries the texts "pid", "description" and "saleType" within their
// bounds and without a NUL; anything else is skipped. The array is cut after
// kProductsPerTabLimit products (elements skipped do not count); an element
// with a number field of another type or an implausible price is skipped.
// What was left out or cut is said in one log line (per reason a count and
// the first few ids). Only the members a product has are read.
void parseVipProducts(std::string_view document, const char* key, VipProductList& out);

// The catalogue body (UTF-8 JSON) into the two lists, which are emptied
// first (as parseVipProducts, with one log line for both tabs); false (lists
// empty, logged) when the body is not a JSON object or holds more than
// kCatalogueValueLimit values. What it costs beyond the body
// does not grow with the body's size.
bool parseCatalogue(const std::string& body, VipProductList& vip, VipProductList& svip);

// TooLarge: the reply passed the size a reply may have and was refused.
enum class CatalogueFetch { Ok, Failed, NotJson, TooLarge };
// GET of the catalogue over HTTPS with the RPC client's host and trust
// anchors; on Ok the lists hold the new products. Runs on the caller's
// thread.
CatalogueFetch fetchCatalogue(RpcHttpProxy& rpc, VipProductList& vip, VipProductList& svip);

// Texts of a product tile (UTF-8).
struct ProductTileTexts {
    std::string productName, price, unit, sale, total;
};
ProductTileTexts productTileTexts(const VipProduct& p);
// "确认支付" with the sale type and the sale price.
std::string payButtonText(const VipProduct& p);

// Texts of an order tile (UTF-8); the creation time in local time.
struct OrderTileTexts {
    std::string orderId, productName, price, created;
};
OrderTileTexts orderTileTexts(const PayOrderItem& o);
// The tile skin of an order status (none is defined: always empty).
std::string orderStatusSkin(int32_t status);

// The orders of a "charge.getPayOrderHistory" reply; false (out untouched)
// unless the reply has code 0.
bool parseOrderHistory(const std::string& reply, std::vector<PayOrderItem>& out);

}  // namespace qor::app
