#pragma once
// The toolkit's application object: message system, resources, UI
// definition, class registry, named ids, message-box template and back ends.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/messages.h"
#include "ui/toolkit/registry.h"
#include "ui/toolkit/resources.h"
#include "ui/toolkit/uidef.h"

namespace qor::ui {

class HostWindow;

struct NamedId {
    const char* name;
    int id;
};

struct Backends {
    WindowBackend* window = nullptr;  // null: the null back ends
    MenuBackend* menu = nullptr;
    TrayBackend* tray = nullptr;
    ClipboardBackend* clipboard = nullptr;
};

class Application {
public:
    explicit Application(MessageSystem& messages, Backends backends = {});
    ~Application();

    MessageSystem& messages() { return messages_; }
    ResourceStore& resources() { return resources_; }
    UiDefinition& uidef() { return uidef_; }
    ClassRegistry& classes() { return classes_; }
    WindowBackend& windowBackend() { return *window_; }
    MenuBackend& menuBackend() { return *menu_; }
    TrayBackend& trayBackend() { return *tray_; }
    ClipboardBackend& clipboard() { return *clipboard_; }

    // "uidef:xml_init"; errors of the tables it names go to uidefErrors().
    bool loadUiDefinition(const std::string& typeColonName);
    const std::vector<std::string>& uidefErrors() const { return uidefErrors_; }

    // Layout names without an explicit id get their id from this table.
    void setNamedIds(std::span<const NamedId> ids);
    int namedId(const std::string& name) const;

    // The system named resources, XML "SYS_XML_SKIN" (skins named
    // "_skin.sys.*", a skin table), "SYS_XML_EDITMENU" (a menu) and
    // "SYS_XML_MSGBOX" (the default message-box template), read from
    // `from` at once; the provider is not kept (a system skin's image is
    // copied). Errors go to uidefErrors(). The names taken.
    std::vector<std::string> loadSystemResources(const ResourceProvider& from);
    // The same from a tar archive file (TarProvider); a missing file changes
    // nothing and is no error.
    std::vector<std::string> loadSystemResourceFile(const std::string& path);
    const SkinInfo* systemSkin(const std::string& name) const { return systemDef_.skin(name); }
    // An image of a system skin ("TYPE:NAME", or NAME of type IMGX).
    std::optional<std::string_view> systemImage(const std::string& typeColonName) const;
    // The edit menu document; empty when none was loaded.
    const std::string& systemEditMenu() const { return systemEditMenu_; }
    // The edit menu the edits show: the system one, else the built-in one.
    std::string_view editMenu() const {
        return systemEditMenu_.empty() ? std::string_view(builtinEditMenu())
                                       : std::string_view(systemEditMenu_);
    }

    // The message-box template: the root "window" element of a layout.
    bool setMessageBoxTemplate(const std::string& layoutTypeColonName);
    // The template in use (the built-in one when none was set).
    pugi::xml_node messageBoxTemplate() const;

    // A layout document by "LAYOUT:name" or "name"; false when missing or
    // not well formed.
    bool loadLayout(const std::string& name, pugi::xml_document& doc, std::string* error = nullptr) const;

    // Windows with a handle, in creation order.
    void windowCreated(HostWindow* w);
    void windowDestroyed(HostWindow* w);
    const std::vector<HostWindow*>& windows() const { return windows_; }
    HostWindow* windowFromHandle(Hwnd h) const;

    // Runs a menu over owner; a chosen item arrives as WM_COMMAND (id, 0).
    int trackMenu(const std::string& menuTypeColonName, Hwnd owner, Point at);

    // The main loop; returns the quit code. A window whose layout marks it
    // appWnd posts quit (1) when destroyed; mainWnd, when still there after
    // the loop, is destroyed.
    int run(Hwnd mainWnd = kNullHwnd);

    // Objects other layers keep per application (the skin pool of the
    // drawing layer), by key; they die with the application.
    std::shared_ptr<void> extension(const std::string& key) const;
    void setExtension(const std::string& key, std::shared_ptr<void> object);

private:
    std::map<std::string, std::shared_ptr<void>> extensions_;
    MessageSystem& messages_;
    ResourceStore resources_;
    UiDefinition uidef_;
    ClassRegistry classes_;
    std::vector<std::string> uidefErrors_;
    std::map<std::string, int> namedIds_;
    pugi::xml_document msgBoxDoc_;
    pugi::xml_document builtinMsgBox_;
    UiDefinition systemDef_;
    MemoryProvider systemImages_;
    std::string systemEditMenu_;
    bool hasMsgBox_ = false;
    std::vector<HostWindow*> windows_;
    std::unique_ptr<WindowBackend> nullWindow_;
    std::unique_ptr<MenuBackend> nullMenu_;
    std::unique_ptr<TrayBackend> nullTray_;
    std::unique_ptr<ClipboardBackend> nullClipboard_;
    WindowBackend* window_;
    MenuBackend* menu_;
    TrayBackend* tray_;
    ClipboardBackend* clipboard_;
};

}  // namespace qor::ui
