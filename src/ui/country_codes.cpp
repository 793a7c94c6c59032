/*
 * Parses telephone country codes from JSON, caches them for the process and shows them in a list.
 * loadCountryCodes passes the resource text to parseCountryCodes and returns a reference to its
 * static list. The adapter also keeps only a reference, so the list it is given must outlive it.
 * Positions are plain vector indexes in countryIndex, getView and getItemDesc alike.
 */
#include "ui/country_codes.h"

#include <json/json.h>

#include <limits>
#include <memory>
#include <mutex>

namespace qor::ui {

namespace {

// A field of the wrong kind reads as empty (or 0) rather than throwing.
std::string textOf(const Json::Value& v) {
    return v.isString() ? v.asString() : std::string();
}

int32_t intOf(const Json::Value& v) {
    if (v.isInt()) return v.asInt();
    if (v.isDouble()) {
        const double d = v.asDouble();
        // Checked before the cast, as converting a double outside the int32_t range is undefined:
        // 86.9 becomes 86, but 3000000000 gives 0.
        if (d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())
            return static_cast<int32_t>(d);
    }
    return 0;
}

}  // namespace

std::vector<CountryCodeItem> parseCountryCodes(std::string_view json) {
    std::vector<CountryCodeItem> out;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return out;
    if (!root.isArray()) return out;
    for (const auto& e : root) {
        if (!e.isObject()) continue;
        // A missing key reads as null, so the record is kept with an empty text or 0.
        out.push_back({textOf(e["code"]), textOf(e["name"]), intOf(e["data"])});
    }
    return out;
}

const std::vector<CountryCodeItem>& loadCountryCodes(Application& app) {
    static std::mutex mutex;
    static std::vector<CountryCodeItem> list;
    std::lock_guard lock(mutex);
    if (list.empty())
        if (auto raw = app.resources().find("rtf", "rtf_countrycode_json")) list = parseCountryCodes(*raw);
    return list;
}

int countryIndex(const std::vector<CountryCodeItem>& list, int32_t code) {
    // With data values 1, 86, 44, code 44 gives index 2 in the first pass; code 999 finds nothing
    // there and the second pass gives 1.
    for (int pass = 0; pass < 2; ++pass) {
        const int32_t wanted = pass == 0 ? code : 86;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].data == wanted) return static_cast<int>(i);
    }
    return -1;
}

void CountryCodeAdapter::getView(int position, Control* panel, const pugi::xml_node& templ) {
    if (position < 0 || position >= getCount()) return;
    // Built and subscribed once per panel; a panel used again only gets new texts.
    if (panel->children().empty()) {
        panel->createChildren(templ);
        panel->subscribeEvent(EVT_ITEMPANEL_CLICK, &CountryCodeAdapter::onItemClick);
    }
    const auto& item = list_[static_cast<size_t>(position)];
    if (Control* n = panel->findByName("name")) n->setText(item.name);
    if (Control* c = panel->findByName("code")) c->setText(item.code);
}

std::string CountryCodeAdapter::getItemDesc(int position) {
    if (position < 0 || position >= getCount()) return {};
    return list_[static_cast<size_t>(position)].code;
}

}  // namespace qor::ui
