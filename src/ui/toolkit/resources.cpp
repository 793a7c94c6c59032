#include "ui/toolkit/resources.h"

namespace qor::ui {

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> EmbeddedProvider::find(std::string_view type, std::string_view name) const {
    for (const auto& r : table_) {
        if (equalsNoCase(r.type, type) && equalsNoCase(r.name, name))
            return std::string_view(reinterpret_cast<const char*>(r.data), r.size);
    }
    return std::nullopt;
}

std::vector<std::string> EmbeddedProvider::list() const {
    std::vector<std::string> out;
    for (const auto& r : table_)
        out.push_back(std::string(r.type) + ":" + r.name);
    return out;
}

void MemoryProvider::add(std::string type, std::string name, std::string data) {
    for (auto& i : items_) {
        if (equalsNoCase(i.type, type) && equalsNoCase(i.name, name)) {
            i.data = std::move(data);
            return;
        }
    }
    items_.push_back(Item{std::move(type), std::move(name), std::move(data)});
}

std::optional<std::string_view> MemoryProvider::find(std::string_view type, std::string_view name) const {
    for (const auto& i : items_)
        if (equalsNoCase(i.type, type) && equalsNoCase(i.name, name)) return std::string_view(i.data);
    return std::nullopt;
}

std::vector<std::string> MemoryProvider::list() const {
    std::vector<std::string> out;
    for (const auto& i : items_)
        out.push_back(i.type + ":" + i.name);
    return out;
}

std::optional<std::string_view> ResourceStore::find(std::string_view type, std::string_view name) const {
    for (const auto& p : providers_)
        if (auto r = p->find(type, name)) return r;
    return std::nullopt;
}

std::optional<std::string_view> ResourceStore::find(std::string_view typeColonName) const {
    size_t colon = typeColonName.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return find(typeColonName.substr(0, colon), typeColonName.substr(colon + 1));
}

std::vector<std::string> ResourceStore::list() const {
    std::vector<std::string> out;
    for (const auto& p : providers_) {
        auto l = p->list();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

}  // namespace qor::ui
