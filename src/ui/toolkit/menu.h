#pragma once
// Menu and tray-icon models over the back ends of backend.h.

#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/backend.h"

namespace qor::ui {

struct MenuItem {
    int id = 0;
    std::string text;
    char hotKey = 0;  // lower-case letter after '&', 0 when none
    bool separator = false;
    bool enabled = true;  // disable="1" in the document
};

// The edit menu the toolkit shows when the system resources give none.
const char* builtinEditMenu();

class MenuModel {
public:
    // From a menu document: <menu attrs...><item id="2">text</item><sep/>...</menu>.
    bool load(std::string_view xml, std::string* error = nullptr);
    const std::vector<MenuItem>& items() const { return items_; }
    std::string attribute(const std::string& key) const;
    const MenuItem* byHotKey(char key) const;
    // Every item with that id.
    void setEnabled(int id, bool enabled);
    const MenuItem* byId(int id) const;

private:
    std::vector<MenuItem> items_;
    std::vector<std::pair<std::string, std::string>> attrs_;
};

// The tray icon of a window: what it shows and where its clicks go (the
// callback message with the mouse message in lParam).
class TrayIcon {
public:
    explicit TrayIcon(TrayBackend& backend) : backend_(backend) {}
    ~TrayIcon();
    void init(Hwnd hwnd, const std::string& icon, uint32_t flags, UINT callbackMessage, uint32_t id,
              const std::string& tip);
    bool add();
    bool remove();
    bool added() const { return added_; }
    const TrayIconData& data() const { return data_; }
    std::string lastError() const { return backend_.lastError(); }
    // What a tray host does on a click: posts the callback message with the
    // icon id and the mouse message (WM_LBUTTONDOWN, WM_RBUTTONDOWN).
    bool notify(MessageSystem& messages, UINT mouseMessage) const;

private:
    TrayBackend& backend_;
    TrayIconData data_;
    bool initialised_ = false;
    bool added_ = false;
};

}  // namespace qor::ui
