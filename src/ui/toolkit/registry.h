#pragma once
// The registry of control classes (by layout tag) and skin classes (by
// skin kind). The built-in kinds are present from the start; the
// application adds and removes its own.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/toolkit/control.h"

namespace qor::ui {

using ControlFactory = std::function<std::unique_ptr<Control>(const std::string& tag)>;

class ClassRegistry {
public:
    ClassRegistry();
    bool registerWindowClass(const std::string& tag, ControlFactory factory);
    bool unregisterWindowClass(const std::string& tag);
    bool registerSkinClass(const std::string& kind);
    bool unregisterSkinClass(const std::string& kind);
    bool hasWindowClass(const std::string& tag) const { return windows_.count(tag) > 0; }
    bool hasSkinClass(const std::string& kind) const { return skins_.count(kind) > 0; }
    // Null for an unknown tag.
    std::unique_ptr<Control> create(const std::string& tag) const;

    template <class T>
    bool registerWindowClass(const std::string& tag) {
        return registerWindowClass(tag, [](const std::string& t) { return std::make_unique<T>(t); });
    }

private:
    std::map<std::string, ControlFactory> windows_;
    std::map<std::string, int> skins_;
};

}  // namespace qor::ui
