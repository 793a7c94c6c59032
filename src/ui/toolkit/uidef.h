#pragma once
// The UI definition: global font, string, colour and skin tables, style
// classes and default attributes per control kind, and the resolution of
// "@string/x" and "@color/x" references.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::ui {

class ResourceStore;

struct SkinInfo {
    std::string name;
    std::string kind;  // the skin class: "imglist", "imgframe", "gif", ...
    std::map<std::string, std::string> attrs;
    int states() const;
};

using AttrList = std::vector<std::pair<std::string, std::string>>;

class UiDefinition {
public:
    // Loads a UI definition document; the tables it names are read from the
    // store. Errors are appended to errors (one line each); false when the
    // document itself is unusable.
    bool load(std::string_view xml, const ResourceStore& res, std::vector<std::string>* errors);
    // Loads a value table document ("string", "color" or "skin" entries).
    bool loadTable(std::string_view xml, std::vector<std::string>* errors);

    const std::string& fontFace() const { return fontFace_; }
    int fontSize() const { return fontSize_; }
    std::optional<std::string> string(const std::string& name) const;
    std::optional<std::string> colour(const std::string& name) const;
    const SkinInfo* skin(const std::string& name) const;
    const std::map<std::string, SkinInfo>& skins() const { return skins_; }
    const AttrList* styleClass(const std::string& name) const;
    const std::map<std::string, AttrList>& styleClasses() const { return classes_; }
    const AttrList* defaults(const std::string& tag) const;
    void addSkin(SkinInfo s) { skins_[s.name] = std::move(s); }
    void setString(const std::string& k, const std::string& v) { strings_[k] = v; }
    void setColour(const std::string& k, const std::string& v) { colours_[k] = v; }

    // "@string/x" and "@color/x" give the table value; other text is
    // returned unchanged; nullopt for a reference to a missing entry.
    std::optional<std::string> resolve(const std::string& value) const;

private:
    std::string fontFace_;
    int fontSize_ = 0;
    std::map<std::string, std::string> strings_;
    std::map<std::string, std::string> colours_;
    std::map<std::string, SkinInfo> skins_;
    std::map<std::string, AttrList> classes_;
    std::map<std::string, AttrList> defaults_;
};

}  // namespace qor::ui
