#include "ui/toolkit/application.h"

#include <algorithm>

#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {

namespace {
// Used when the application gives no template of its own (or a broken one).
constexpr const char* kBuiltinMessageBox = R"(<window size="300,160" toolWindow="1" margin="8,8,8,8">
  <text name="msgtitle" pos="0,0,-0,@24"/>
  <window name="msgicon" pos="0,32,@32,@32">
    <img name="img_icon_information"/>
    <img name="img_icon_question"/>
    <img name="img_icon_exclamation"/>
  </window>
  <text name="msgtext" pos="40,32,-0,-40" multiLines="1"/>
  <tabctrl name="btnSwitch" pos="0,-32,-0,-0" tabHeight="0">
    <page><button name="button1st" pos="-80,0,-0,-0"/></page>
    <page><button name="button1st" pos="-170,0,@80,-0"/><button name="button2nd" pos="-80,0,-0,-0"/></page>
    <page><button name="button1st" pos="-260,0,@80,-0"/><button name="button2nd" pos="-170,0,@80,-0"/><button name="button3rd" pos="-80,0,-0,-0"/></page>
  </tabctrl>
</window>)";
}  // namespace

Application::Application(MessageSystem& messages, Backends backends)
    : messages_(messages),
      nullWindow_(std::make_unique<NullWindowBackend>()),
      nullMenu_(std::make_unique<NullMenuBackend>()),
      nullTray_(std::make_unique<NullTrayBackend>()),
      nullClipboard_(std::make_unique<NullClipboardBackend>()),
      window_(backends.window ? backends.window : nullWindow_.get()),
      menu_(backends.menu ? backends.menu : nullMenu_.get()),
      tray_(backends.tray ? backends.tray : nullTray_.get()),
      clipboard_(backends.clipboard ? backends.clipboard : nullClipboard_.get()) {
    parseXml(kBuiltinMessageBox, builtinMsgBox_);
}

Application::~Application() = default;

bool Application::loadUiDefinition(const std::string& typeColonName) {
    auto data = resources_.find(typeColonName);
    if (!data) {
        uidefErrors_.push_back("missing " + typeColonName);
        return false;
    }
    return uidef_.load(*data, resources_, &uidefErrors_);
}

void Application::setNamedIds(std::span<const NamedId> ids) {
    namedIds_.clear();
    for (const auto& n : ids)
        namedIds_[n.name] = n.id;
}

int Application::namedId(const std::string& name) const {
    auto it = namedIds_.find(name);
    return it == namedIds_.end() ? 0 : it->second;
}

bool Application::loadLayout(const std::string& name, pugi::xml_document& doc, std::string* error) const {
    std::string type = "LAYOUT", n = name;
    if (size_t colon = name.find(':'); colon != std::string::npos) {
        type = name.substr(0, colon);
        n = name.substr(colon + 1);
    }
    auto data = resources_.find(type, n);
    if (!data) {
        if (error) *error = "no resource " + type + ":" + n;
        return false;
    }
    return parseXml(*data, doc, error);
}

bool Application::setMessageBoxTemplate(const std::string& layoutTypeColonName) {
    pugi::xml_document doc;
    if (!loadLayout(layoutTypeColonName, doc) || std::string(doc.document_element().name()) != "window") {
        hasMsgBox_ = false;
        return false;
    }
    msgBoxDoc_.reset(doc);
    hasMsgBox_ = true;
    return true;
}

pugi::xml_node Application::messageBoxTemplate() const {
    return hasMsgBox_ ? msgBoxDoc_.document_element() : builtinMsgBox_.document_element();
}

void Application::windowCreated(HostWindow* w) {
    if (std::find(windows_.begin(), windows_.end(), w) == windows_.end()) windows_.push_back(w);
}

void Application::windowDestroyed(HostWindow* w) {
    std::erase(windows_, w);
}

HostWindow* Application::windowFromHandle(Hwnd h) const {
    if (h == kNullHwnd) return nullptr;
    return dynamic_cast<HostWindow*>(messages_.handlerOf(h));
}

int Application::trackMenu(const std::string& menuTypeColonName, Hwnd owner, Point at) {
    auto data = resources_.find(menuTypeColonName);
    MenuModel menu;
    if (!data || !menu.load(*data)) return 0;
    int id = menu_->track(menu, owner, at);
    if (id > 0) messages_.postMessage(owner, WM_COMMAND, static_cast<WPARAM>(id), 0);
    return id;
}

int Application::run(Hwnd mainWnd) {
    int code = messages_.run();
    if (HostWindow* w = windowFromHandle(mainWnd)) w->destroy();
    return code;
}

std::shared_ptr<void> Application::extension(const std::string& key) const {
    auto it = extensions_.find(key);
    return it == extensions_.end() ? nullptr : it->second;
}

void Application::setExtension(const std::string& key, std::shared_ptr<void> object) {
    extensions_[key] = std::move(object);
}

}  // namespace qor::ui
