/*
 * Maps layout tags to factories that build controls, and keeps a set of known skin kinds. The
 * constructor fills in the built-in entries through the same maps the application changes later,
 * so a built-in can be replaced or removed like any other.
 */
#include "ui/toolkit/registry.h"

namespace qor::ui {

ClassRegistry::ClassRegistry() {
    auto plain = [](const std::string& t) { return std::make_unique<Control>(t); };
    for (const char* t : {"window", "caption", "text", "img", "animateimg"})
        windows_[t] = plain;
    registerWindowClass<ButtonCtrl>("button");
    registerWindowClass<ButtonCtrl>("imgbtn");
    registerWindowClass<LinkCtrl>("link");
    registerWindowClass<CheckBoxCtrl>("check");
    registerWindowClass<RadioBoxCtrl>("radio");
    registerWindowClass<EditCtrl>("edit");
    registerWindowClass<RichEditCtrl>("richedit");
    registerWindowClass<TabCtrl>("tabctrl");
    registerWindowClass<ListViewCtrl>("listview");
    registerWindowClass<ListViewCtrl>("tileview");
    registerWindowClass<ComboViewCtrl>("comboview");
    windows_["page"] = plain;
    for (const char* k : {"imglist", "imgframe"})
        skins_[k] = 1;
}

bool ClassRegistry::registerWindowClass(const std::string& tag, ControlFactory factory) {
    // An empty factory is refused here because create() calls what it finds without checking, and
    // calling an empty std::function throws. Registering a known tag again replaces its factory.
    if (tag.empty() || !factory) return false;
    windows_[tag] = std::move(factory);
    return true;
}

bool ClassRegistry::unregisterWindowClass(const std::string& tag) {
    return windows_.erase(tag) > 0;
}

bool ClassRegistry::registerSkinClass(const std::string& kind) {
    if (kind.empty()) return false;
    skins_[kind] = 1;
    return true;
}

bool ClassRegistry::unregisterSkinClass(const std::string& kind) {
    return skins_.erase(kind) > 0;
}

std::unique_ptr<Control> ClassRegistry::create(const std::string& tag) const {
    auto it = windows_.find(tag);
    // The tag is passed on, so a class registered under several tags, such as "button" and
    // "imgbtn", receives the one asked for.
    return it == windows_.end() ? nullptr : it->second(tag);
}

}  // namespace qor::ui
