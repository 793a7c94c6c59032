/*
 * Ties together the services a running toolkit needs and owns the state shared by its windows,
 * controls and message boxes. The constructor fixes the back ends; resources, UI definition and
 * named ids are then loaded before layouts, because controls consult them while their attributes
 * are being set. System resources go through a separate path that checks each document in a
 * temporary object and copies what it accepts. Load failures on these paths collect in one error
 * list. The main loop itself belongs to the message system, and windows are tracked here by
 * borrowed pointers.
 */
#include "ui/toolkit/application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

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

// Each back end is replaced on its own, so a caller may pass a window back end and leave the tray
// null. The null objects are declared before the raw pointers in the class, which makes their
// get() valid in this list. Back ends passed in are borrowed and must outlive the application.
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
    // Errors are appended to uidefErrors_, which the system resource loaders share, so entries
    // from earlier loads stay in front of the new ones.
    auto data = resources_.find(typeColonName);
    if (!data) {
        uidefErrors_.push_back("missing " + typeColonName);
        return false;
    }
    return uidef_.load(*data, resources_, &uidefErrors_);
}

namespace {
// A resource archive larger than this is not read.
constexpr off_t kMaxSystemResourceFile = 32 << 20;

// Splits at the first colon: "PNG:a:b" gives type "PNG" and name "a:b", while plain "a" gives type
// "IMGX".
std::pair<std::string, std::string> imageName(const std::string& typeColonName) {
    const size_t colon = typeColonName.find(':');
    if (colon == std::string::npos) return {"IMGX", typeColonName};
    return {typeColonName.substr(0, colon), typeColonName.substr(colon + 1)};
}
}  // namespace

// The three resources are handled independently: a broken one is reported and leaves its current
// value in place, and the others are still tried.
std::vector<std::string> Application::loadSystemResources(const ResourceProvider& from) {
    std::vector<std::string> taken;
    if (auto skins = from.find("XML", "SYS_XML_SKIN")) {
        UiDefinition table;
        // Loaded into a local table first, so entries can be checked one by one before they reach
        // systemDef_.
        if (table.loadTable(*skins, &uidefErrors_)) {
            for (const auto& [name, info] : table.skins()) {
                // rfind with position 0 can match at the very start only, which makes it a prefix
                // test.
                if (name.rfind("_skin.sys.", 0) != 0) {
                    uidefErrors_.push_back("system skins: " + name + " is not a system skin name");
                    continue;
                }
                // A skin without "src" needs no image and is accepted as it is. One with "src" is
                // added after its image has been found and copied, so a missing image drops the
                // whole skin.
                if (auto src = info.attrs.find("src"); src != info.attrs.end()) {
                    const auto [type, image] = imageName(src->second);
                    auto data = from.find(type, image);
                    if (!data) {
                        uidefErrors_.push_back("system skins: " + name + " has no image " + src->second);
                        continue;
                    }
                    systemImages_.add(type, image, std::string(*data));
                }
                systemDef_.addSkin(info);
            }
            // Reported once the table itself has loaded, even if single skins in it were skipped.
            taken.push_back("SYS_XML_SKIN");
        }
    }
    if (auto menu = from.find("XML", "SYS_XML_EDITMENU")) {
        // The model serves as a check and is thrown away; what is kept is the text, which
        // editMenu() hands out.
        MenuModel model;
        std::string why;
        if (model.load(*menu, &why)) {
            systemEditMenu_ = std::string(*menu);
            taken.push_back("SYS_XML_EDITMENU");
        } else {
            uidefErrors_.push_back("system edit menu: " + why);
        }
    }
    if (auto box = from.find("XML", "SYS_XML_MSGBOX")) {
        pugi::xml_document doc;
        std::string why;
        if (!parseXml(*box, doc, &why)) {
            uidefErrors_.push_back("system message box: " + why);
        } else if (std::string(doc.document_element().name()) != "window") {
            uidefErrors_.push_back("system message box: the root is not <window>");
        } else {
            // Replaces the default template. One set through setMessageBoxTemplate() still takes
            // precedence over it.
            builtinMsgBox_.reset(doc);
            taken.push_back("SYS_XML_MSGBOX");
        }
    }
    return taken;
}

std::vector<std::string> Application::loadSystemResourceFile(const std::string& path) {
    // O_NONBLOCK: a FIFO or a device in the file's place must not hold the
    // start; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // The archive is optional, so its absence is silent; other failures, such as missing
        // permission, are recorded.
        if (errno != ENOENT) uidefErrors_.push_back("system resources " + path + ": " + std::strerror(errno));
        return {};
    }
    struct stat st {};
    std::string bytes;
    const char* refused = nullptr;
    // The checks look at the open descriptor, not the path, so they describe the very file that is
    // read below. A file of exactly 32 << 20 = 33554432 bytes is still accepted.
    if (::fstat(fd, &st) != 0)
        refused = "cannot be read";
    else if (!S_ISREG(st.st_mode))
        refused = "not a regular file";
    else if (st.st_size > kMaxSystemResourceFile)
        refused = "larger than 32 MB";
    if (!refused) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        // read() may return less than was asked for, so the loop goes on until the size from fstat
        // is reached. A file that shrank meanwhile gives 0, ends the loop early and is refused by
        // the length check.
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != bytes.size()) refused = "cannot be read";
    }
    ::close(fd);
    if (refused) {
        uidefErrors_.push_back("system resources " + path + ": " + refused);
        return {};
    }
    std::string why;
    auto archive = TarProvider::parse(std::move(bytes), &why);
    if (!archive) {
        uidefErrors_.push_back("system resources " + path + ": " + why);
        return {};
    }
    // The archive is destroyed on return, which works because the loader copies the texts and
    // images it keeps.
    return loadSystemResources(*archive);
}

// Uses the same split as the loader, so a skin's "src" value can be passed here unchanged.
std::optional<std::string_view> Application::systemImage(const std::string& typeColonName) const {
    const auto [type, name] = imageName(typeColonName);
    return systemImages_.find(type, name);
}

// Replaces the whole table; for a repeated name the last entry wins. Controls look their id up
// when their name is set, so a later change does not reach controls already built.
void Application::setNamedIds(std::span<const NamedId> ids) {
    namedIds_.clear();
    for (const auto& n : ids)
        namedIds_[n.name] = n.id;
}

// 0 stands for an unknown name and equals the "no id" value that Control::findById() refuses to
// search for.
int Application::namedId(const std::string& name) const {
    auto it = namedIds_.find(name);
    return it == namedIds_.end() ? 0 : it->second;
}

bool Application::loadLayout(const std::string& name, pugi::xml_document& doc, std::string* error) const {
    std::string type = "LAYOUT", n = name;
    // "main" is looked up as LAYOUT:main, while "XML:main" overrides the type.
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

// On failure an earlier custom template is dropped too, and message boxes go back to the default
// one.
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

// The node points into a document owned here and becomes invalid when that document is replaced.
pugi::xml_node Application::messageBoxTemplate() const {
    return hasMsgBox_ ? msgBoxDoc_.document_element() : builtinMsgBox_.document_element();
}

void Application::windowCreated(HostWindow* w) {
    // A repeated call keeps the first entry, so creation order holds and no window is listed
    // twice.
    if (std::find(windows_.begin(), windows_.end(), w) == windows_.end()) windows_.push_back(w);
}

void Application::windowDestroyed(HostWindow* w) {
    std::erase(windows_, w);
}

HostWindow* Application::windowFromHandle(Hwnd h) const {
    if (h == kNullHwnd) return nullptr;
    // A handle may belong to a handler of another kind; the cast turns that into null.
    return dynamic_cast<HostWindow*>(messages_.handlerOf(h));
}

int Application::trackMenu(const std::string& menuTypeColonName, Hwnd owner, Point at) {
    auto data = resources_.find(menuTypeColonName);
    MenuModel menu;
    if (!data || !menu.load(*data)) return 0;
    int id = menu_->track(menu, owner, at);
    // A chosen id is both posted and returned, so a caller that also handles WM_COMMAND should not
    // act on the return value as well.
    if (id > 0) messages_.postMessage(owner, WM_COMMAND, static_cast<WPARAM>(id), 0);
    return id;
}

int Application::run(Hwnd mainWnd) {
    int code = messages_.run();
    // Looked up by handle after the loop, since the window may have been destroyed while the loop
    // ran.
    if (HostWindow* w = windowFromHandle(mainWnd)) w->destroy();
    return code;
}

std::shared_ptr<void> Application::extension(const std::string& key) const {
    auto it = extensions_.find(key);
    return it == extensions_.end() ? nullptr : it->second;
}

// Replaces an object under the same key and gives up this reference to the old one. Readers must
// cast back to the stored type themselves. extensions_ is the first member declared, so these
// objects outlive the other members during destruction.
void Application::setExtension(const std::string& key, std::shared_ptr<void> object) {
    extensions_[key] = std::move(object);
}

}  // namespace qor::ui
