/*
 * Turns a menu document into a flat list of entries that can be looked up by id or hot key, and
 * drives one tray icon through its back end. A successful load replaces the whole list, so item
 * pointers handed out earlier must not be kept across it. The tray icon has to be initialised
 * before it can be added, and its clicks are posted only while it is added.
 */
#include "ui/toolkit/menu.h"

#include <pugixml.hpp>

#include "ui/toolkit/layout.h"

namespace qor::ui {

const char* builtinEditMenu() {
    return R"(<menu itemHeight="24" iconBarWidth="24" textOffset="5" minWidth="120" margin="1" )"
           R"(colorBorder="#cccccc" colorBkgnd="#515151ff" font="face:微软雅黑,size:14" colorText="#000000ff">)"
           R"(<item id="1">剪切(&amp;T)</item><item id="2">复制(&amp;C)</item><item id="3">粘贴(&amp;P)</item>)"
           R"(<sep/><item id="4">全选(&amp;A)</item></menu>)";
}

bool MenuModel::load(std::string_view xml, std::string* error) {
    pugi::xml_document doc;
    if (!parseXml(xml, doc, error)) return false;
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "menu") {
        if (error) *error = "root is not <menu>";
        return false;
    }
    // Cleared only once the document has parsed and its root is accepted, so a failed load leaves
    // the previous menu as it was.
    items_.clear();
    attrs_.clear();
    for (auto a : root.attributes())
        attrs_.emplace_back(a.name(), a.value());
    for (auto n : root.children()) {
        std::string kind = n.name();
        MenuItem item;
        if (kind == "sep") {
            item.separator = true;
        } else if (kind == "item") {
            item.id = n.attribute("id").as_int();
            item.enabled = !n.attribute("disable").as_bool();
            item.text = n.attribute("text") ? n.attribute("text").value() : n.child_value();
            // The first single '&' marks the hot key: "Cut(&T)" gives 't'. A doubled "&&" is
            // stepped over as a pair, so "A&&B&C" gives 'c'. The bound i + 1 < size copes with
            // empty text and ignores a trailing '&'.
            for (size_t i = 0; i + 1 < item.text.size(); ++i) {
                if (item.text[i] != '&') continue;
                if (item.text[i + 1] == '&') {
                    ++i;
                    continue;
                }
                char c = item.text[i + 1];
                item.hotKey = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                break;
            }
        } else {
            continue;
        }
        items_.push_back(item);
    }
    return true;
}

std::string MenuModel::attribute(const std::string& key) const {
    for (auto& [k, v] : attrs_)
        if (k == key) return v;
    return {};
}

// Folds the key the same way load() folded the stored letter. The first match in document order
// wins, and disabled items are returned too, so the caller has to check enabled.
const MenuItem* MenuModel::byHotKey(char key) const {
    if (key >= 'A' && key <= 'Z') key = static_cast<char>(key - 'A' + 'a');
    for (auto& i : items_)
        if (!i.separator && i.hotKey == key) return &i;
    return nullptr;
}

void MenuModel::setEnabled(int id, bool enabled) {
    for (auto& i : items_)
        if (!i.separator && i.id == id) i.enabled = enabled;
}

const MenuItem* MenuModel::byId(int id) const {
    for (auto& i : items_)
        if (!i.separator && i.id == id) return &i;
    return nullptr;
}

TrayIcon::~TrayIcon() {
    remove();
}

void TrayIcon::init(Hwnd hwnd, const std::string& icon, uint32_t flags, UINT callbackMessage, uint32_t id,
                    const std::string& tip) {
    data_ = TrayIconData{hwnd, id, flags, callbackMessage, icon, tip};
    initialised_ = true;
}

bool TrayIcon::add() {
    if (!initialised_) return false;
    added_ = backend_.add(data_);
    return added_;
}

bool TrayIcon::notify(MessageSystem& messages, UINT mouseMessage) const {
    if (!added_ || !(data_.flags & NIF_MESSAGE)) return false;
    return messages.postMessage(data_.hwnd, data_.callbackMessage, data_.id,
                                static_cast<LPARAM>(mouseMessage));
}

bool TrayIcon::remove() {
    if (!added_) return false;
    // Cleared before the back end is called, so a second call, such as the destructor's, does
    // nothing even if the back end reported failure.
    added_ = false;
    return backend_.remove(data_);
}

}  // namespace qor::ui
