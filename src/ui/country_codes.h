#pragma once
// The telephone country codes of the phone page: the records read from the
// program's JSON resource and the adapter that fills the combo's list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/application.h"
#include "ui/toolkit/control.h"

namespace qor::ui {

struct CountryCodeItem {
    std::string code;  // "+86"
    std::string name;  // "China"
    int32_t data = 0;  // 86
};

// The records of a JSON array of {"code", "name", "data"} objects. Elements
// that are not such objects are skipped; text that is not JSON gives none.
std::vector<CountryCodeItem> parseCountryCodes(std::string_view json);

// The process-wide list from the resource "rtf:rtf_countrycode_json", read
// once it holds a record (an empty list is read again next time).
const std::vector<CountryCodeItem>& loadCountryCodes(Application& app);

// The index of the first record with that dialling code, else the one of 86,
// else -1.
int countryIndex(const std::vector<CountryCodeItem>& list, int32_t code);

class CountryCodeAdapter final : public ListAdapter {
public:
    explicit CountryCodeAdapter(const std::vector<CountryCodeItem>& list) : list_(list) {}
    int getCount() override { return static_cast<int>(list_.size()); }
    void getView(int position, Control* panel, const pugi::xml_node& templ) override;
    std::string getItemDesc(int position) override;
    // Choosing is the combo's work; the click is only reported as handled.
    static bool onItemClick(Event& e) { return e.id == EVT_ITEMPANEL_CLICK; }

private:
    const std::vector<CountryCodeItem>& list_;
};

}  // namespace qor::ui
