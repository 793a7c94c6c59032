/*
 * Fills the definition's maps from XML and answers lookups from them. load walks the sections in
 * document order, fetches each named table from the store and passes it to loadTable, which writes
 * into the same maps. Nothing is cleared first, so a later entry replaces an earlier one of the
 * same name. A bad entry costs only itself: it is reported when an error list is given, and
 * reading goes on.
 */
#include "ui/toolkit/uidef.h"

#include <pugixml.hpp>

#include "ui/toolkit/control.h"
#include "ui/toolkit/layout.h"
#include "ui/toolkit/resources.h"

namespace qor::ui {

namespace {
// Keeps document order. The attribute left out is the one the caller already uses as the map key.
AttrList attributesOf(const pugi::xml_node& n, const char* skip) {
    AttrList out;
    for (auto a : n.attributes())
        if (std::string(a.name()) != skip) out.emplace_back(a.name(), a.value());
    return out;
}
}  // namespace

// Never below 1: a missing, unparsable, multiple, zero or negative count falls back to 1, so "0"
// gives 1.
int SkinInfo::states() const {
    auto it = attrs.find("states");
    if (it == attrs.end()) return 1;
    std::vector<int> v;
    return parseInts(it->second, v) && v.size() == 1 && v[0] > 0 ? v[0] : 1;
}

// False only when the XML doesn't parse; skipped entries still give true.
bool UiDefinition::loadTable(std::string_view xml, std::vector<std::string>* errors) {
    pugi::xml_document doc;
    std::string why;
    if (!parseXml(xml, doc, &why)) {
        if (errors) errors->push_back("value table: " + why);
        return false;
    }
    for (auto n : doc.document_element().children()) {
        std::string kind = n.name(), name = n.attribute("name").value();
        if (name.empty()) {
            if (errors) errors->push_back("value table: <" + kind + "> without a name");
            continue;
        }
        if (kind == "string") {
            strings_[name] = n.attribute("value").value();
        } else if (kind == "color") {
            uint32_t c;
            std::string v = n.attribute("value").value();
            // Parsed only as a check: the number is dropped and the text stored as written. A bad
            // value leaves an earlier colour of that name in place.
            if (!parseColour(v, c)) {
                if (errors) errors->push_back("colour " + name + ": bad value " + v);
                continue;
            }
            colours_[name] = v;
        } else if (kind == "skin") {
            SkinInfo s;
            s.name = name;
            s.kind = n.attribute("kind").value();
            for (auto a : n.attributes()) {
                std::string k = a.name();
                if (k != "name" && k != "kind") s.attrs[k] = a.value();
            }
            // Replaces the whole skin; attributes of an earlier one with this name are not merged
            // in.
            skins_[name] = std::move(s);
        } else if (errors) {
            errors->push_back("value table: unknown entry <" + kind + ">");
        }
    }
    return true;
}

bool UiDefinition::load(std::string_view xml, const ResourceStore& res, std::vector<std::string>* errors) {
    pugi::xml_document doc;
    std::string why;
    if (!parseXml(xml, doc, &why)) {
        if (errors) errors->push_back("ui definition: " + why);
        return false;
    }
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "uidef") {
        if (errors) errors->push_back("ui definition: root is not <uidef>");
        return false;
    }
    for (auto n : root.children()) {
        std::string what = n.name();
        if (what == "font") {
            fontFace_ = n.attribute("face").value();
            fontSize_ = n.attribute("size").as_int();
        } else if (what == "table") {
            std::string src = n.attribute("src").value();
            // The one-argument find, so src has the form "type:name".
            auto data = res.find(src);
            if (!data) {
                if (errors) errors->push_back("ui definition: missing table " + src);
                continue;
            }
            // The result is ignored: a table that doesn't parse adds its error line, yet load goes
            // on and still returns true.
            loadTable(*data, errors);
        } else if (what == "style") {
            for (auto c : n.children("class"))
                classes_[c.attribute("name").value()] = attributesOf(c, "name");
        } else if (what == "objattr") {
            for (auto c : n.children())
                defaults_[c.name()] = attributesOf(c, "");
        } else if (errors) {
            errors->push_back("ui definition: unknown section <" + what + ">");
        }
    }
    return true;
}

std::optional<std::string> UiDefinition::string(const std::string& name) const {
    auto it = strings_.find(name);
    if (it == strings_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> UiDefinition::colour(const std::string& name) const {
    auto it = colours_.find(name);
    if (it == colours_.end()) return std::nullopt;
    return it->second;
}

// The pointer leads into the map: adding other skins leaves it valid, while reloading this name
// changes what it points to.
const SkinInfo* UiDefinition::skin(const std::string& name) const {
    auto it = skins_.find(name);
    return it == skins_.end() ? nullptr : &it->second;
}

const AttrList* UiDefinition::styleClass(const std::string& name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : &it->second;
}

const AttrList* UiDefinition::defaults(const std::string& tag) const {
    auto it = defaults_.find(tag);
    return it == defaults_.end() ? nullptr : &it->second;
}

// One step only: a table value that is itself a reference comes back unresolved. "@color/bg" drops
// its 7-character prefix and looks up "bg".
std::optional<std::string> UiDefinition::resolve(const std::string& value) const {
    if (value.rfind("@string/", 0) == 0) return string(value.substr(8));
    if (value.rfind("@color/", 0) == 0) return colour(value.substr(7));
    return value;
}

}  // namespace qor::ui
