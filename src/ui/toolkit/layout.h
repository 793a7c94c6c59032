#pragma once
// XML layouts -> control trees, and the geometry pass.

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "ui/toolkit/control.h"

namespace qor::ui {

class Application;

class LayoutLoader {
public:
    // Applies the attributes of root to into (kind defaults, style class,
    // own attributes) and creates its children. Unknown tags and refused
    // attributes are listed in errors; the load goes on without them.
    static bool build(Application* app, const pugi::xml_node& root, Control& into,
                      std::vector<std::string>* errors = nullptr);
    // One control (with its subtree) for an element; null for an unknown tag.
    static std::unique_ptr<Control> create(Application* app, const pugi::xml_node& node,
                                           std::vector<std::string>* errors = nullptr);
    // Applies the attributes of node to c as a layout load does.
    static void applyAttributes(Application* app, const pugi::xml_node& node, Control& c,
                                std::vector<std::string>* errors);
};

// Parses an XML text; false (with the reason) when it is not well formed.
bool parseXml(std::string_view text, pugi::xml_document& doc, std::string* error = nullptr);

// Computes rect() of every control below root, root taking r.
void layoutTree(Control& root, const Rect& r);

// "a,b[,c,d]" of integers; false when malformed.
bool parseInts(const std::string& text, std::vector<int>& out);

}  // namespace qor::ui
