/*
 * Gives a control tree a window handle and a message chain, with modal dialogs and the message box
 * on top. create registers the handle and sends WM_CREATE, hostProc answers by building the tree
 * from the layout, and after that the back end hears of the window. A message goes from
 * dispatchMessage to handleWindowMessage and, if not taken there, to hostProc. In a modal run
 * endDialog stores the code and a flag, and the loop in doModal leaves when it sees the flag or
 * the handle has died.
 */
#include "ui/toolkit/host_window.h"

#include <algorithm>

#include "ui/toolkit/application.h"
#include "ui/toolkit/layout.h"

namespace qor::ui {

HostWindow::HostWindow(Application& app, std::string layout)
    : app_(app), layout_(std::move(layout)), root_(std::make_unique<Control>("window")) {}

HostWindow::HostWindow(Application& app, const pugi::xml_node& layoutRoot)
    : app_(app), root_(std::make_unique<Control>("window")) {
    inline_.append_copy(layoutRoot);
}

HostWindow::~HostWindow() {
    // Subclasses should destroy their window themselves; this only makes
    // sure no handle outlives the object.
    if (app_.messages().isWindow(hwnd_)) destroy();
    // Controls unregister their timelines while the list still exists.
    root_.reset();
}

Hwnd HostWindow::create(Hwnd owner) {
    if (app_.messages().isWindow(hwnd_)) return hwnd_;
    hwnd_ = app_.messages().registerWindow(this);
    owner_ = owner;
    app_.windowCreated(this);
    LRESULT r = dispatchMessage(WM_CREATE, 0, 0);
    // -1 is buildContent's failure; built_ also catches a subclass that takes WM_CREATE without
    // passing it to hostProc.
    if (r == -1 || !built_) {
        destroy();
        return kNullHwnd;
    }
    app_.windowBackend().windowCreated(*this);
    return hwnd_;
}

bool HostWindow::destroy() {
    if (!app_.messages().isWindow(hwnd_)) return false;
    dispatchMessage(WM_DESTROY, 0, 0);
    timelines_.clear();
    shown_ = false;
    app_.windowBackend().windowDestroyed(*this);
    app_.messages().unregisterWindow(hwnd_);
    app_.windowDestroyed(this);
    if (root_->attribute("appWnd") == "1") app_.messages().postQuitMessage(1);
    return true;
}

bool HostWindow::buildContent() {
    errors_.clear();
    pugi::xml_document doc;
    pugi::xml_node root;
    if (inline_.document_element()) {
        root = inline_.document_element();
    } else {
        std::string why;
        if (!app_.loadLayout(layout_, doc, &why)) {
            errors_.push_back("layout " + layout_ + ": " + why);
            return false;
        }
        root = doc.document_element();
    }
    if (std::string(root.name()) != "window") {
        errors_.push_back("layout " + layout_ + ": root is not <window>");
        return false;
    }
    root_ = std::make_unique<Control>("window");
    root_->attachTo(this, &app_);
    // Unknown tags and refused attributes land in errors_ without failing the build; a layout that
    // cannot be loaded or has the wrong root does fail it.
    LayoutLoader::build(&app_, root, *root_, &errors_);
    // createAt gives new controls a null host, so the tree is attached again once its children
    // exist.
    root_->attachTo(this, &app_);
    built_ = true;
    relayout();
    return true;
}

void HostWindow::relayout() {
    if (!built_) return;
    if (layoutBatch_ > 0) {
        layoutPending_ = true;
        return;
    }
    ++layoutPasses_;
    std::vector<int> v;
    Rect r = root_->rect();
    if (parseInts(root_->attribute("size"), v) && v.size() == 2) r = Rect{0, 0, v[0], v[1]};
    layoutTree(*root_, r);
}

// An end without a begin is ignored. With two begins, two relayouts and two ends the count goes 2,
// 1, 0: the first end returns, the second runs a single pass.
void HostWindow::endLayoutBatch() {
    if (layoutBatch_ == 0 || --layoutBatch_ > 0 || !layoutPending_) return;
    layoutPending_ = false;
    relayout();
}

void HostWindow::show(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    if (shown) minimised_ = false;
    app_.windowBackend().showWindow(*this, shown);
}

void HostWindow::enableInput(bool enabled) {
    inputEnabled_ = enabled;
    app_.windowBackend().setInputEnabled(*this, enabled);
}

void HostWindow::centre() {
    app_.windowBackend().centreOnWorkArea(*this);
}

void HostWindow::setFocus(Control* c) {
    // focus_ is a plain pointer that controlGone clears for this window's own controls, so a
    // control of another window is turned away. Null passes and clears the focus.
    if (c && c->host() != this) return;
    focus_ = c;
    app_.windowBackend().focusChanged(*this, c);
}

void HostWindow::setRoundCorners(int ellipseW, int ellipseH) {
    app_.windowBackend().setRoundCorners(*this, ellipseW, ellipseH);
}

void HostWindow::registerTimeline(TimelineHandler* h) {
    if (auto* c = dynamic_cast<Control*>(h)) c->timeline_ = h;
    // Registering twice keeps one entry, so a handler gets one step a frame.
    if (std::find(timelines_.begin(), timelines_.end(), h) == timelines_.end()) timelines_.push_back(h);
}

void HostWindow::unregisterTimeline(TimelineHandler* h) {
    std::erase(timelines_, h);
}

void HostWindow::onFrame() {
    // A handler may unregister itself (or another) while the frame runs.
    auto copy = timelines_;
    // The lookup in the live list skips handlers removed earlier in this frame, whose objects may
    // be gone. Handlers added meanwhile start with the next frame.
    for (auto* h : copy)
        if (std::find(timelines_.begin(), timelines_.end(), h) != timelines_.end()) h->onNextFrame();
}

bool HostWindow::handleEvent(Event&) {
    return false;
}

namespace {
Control* defaultButtonIn(Control& c) {
    if (c.attribute("default") == "1" && c.isVisible() && c.isEnabled()) return &c;
    for (const auto& child : c.children())
        if (Control* d = defaultButtonIn(*child)) return d;
    return nullptr;
}
}  // namespace

// With a focus the search starts at its parent and climbs one level at a time; without one it
// covers the tree from the root. The first button found decides the result through click, and no
// wider scope is tried after it.
bool HostWindow::dialogKey(uint32_t key, Control* focus) {
    if (key != VK_RETURN || !built_) return false;
    // The nearest scope around the focus that holds one: a page's own
    // button before another's.
    for (Control* scope = focus ? focus->parent() : root_.get(); scope; scope = scope->parent())
        if (Control* d = defaultButtonIn(*scope)) return d->click();
    return false;
}

bool HostWindow::handleWindowMessage(UINT, WPARAM, LPARAM, LRESULT&) {
    return false;
}

// A subclass that takes a message keeps it from hostProc, so one that takes WM_CREATE must call
// hostProc itself to get its content.
LRESULT HostWindow::dispatchMessage(UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT r = 0;
    if (handleWindowMessage(msg, wp, lp, r)) return r;
    return hostProc(msg, wp, lp);
}

LRESULT HostWindow::hostProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CREATE:
            return buildContent() ? 0 : -1;
        case WM_CLOSE:
            // During a modal run the close only ends the loop with IDCANCEL; doModal then destroys
            // the window itself and returns the code.
            if (auto* d = dynamic_cast<HostDialog*>(this); d && d->running()) {
                d->endDialog(IDCANCEL);
                return 0;
            }
            destroy();
            return 0;
        case WM_SIZE: {
            if (wp == SIZE_MINIMIZED) return 0;
            // Width in the low word, height in the high word; a size of 0
            // (sent without one) keeps the layout's own size.
            int width = static_cast<int>(lp & 0xFFFF);
            // For lp 0x02580320 the low word 0x0320 is 800 wide and the high word 0x0258 is 600
            // high.
            int height = static_cast<int>((lp >> 16) & 0xFFFF);
            if (built_ && width > 0 && height > 0)
                layoutTree(*root_, Rect{0, 0, width, height});
            else
                relayout();
            return 0;
        }
        case WM_SYSCOMMAND:
            if (wp == SC_MINIMIZE || wp == SC_RESTORE) {
                minimised_ = wp == SC_MINIMIZE;
                app_.windowBackend().minimise(*this, minimised_);
            }
            return 0;
        default:
            return 0;
    }
}

int HostDialog::doModal(Hwnd owner) {
    MessageSystem& ms = app().messages();
    // A window created beforehand is reused, which lets messageBox fill in its texts first.
    if (!ms.isWindow(hwnd()) && create(owner) == kNullHwnd) return -1;
    // Cleared before WM_INITDIALOG, whose handler may already call endDialog; then the dialog
    // isn't shown and the loop condition holds from the start.
    ended_ = false;
    running_ = true;
    Hwnd self = hwnd();
    dispatchMessage(WM_INITDIALOG, 0, 0);
    bool ownerWasEnabled = true;
    if (HostWindow* o = app().windowFromHandle(owner)) {
        // The earlier state is restored later rather than plain true, because an owner that was
        // already disabled must stay so.
        ownerWasEnabled = o->inputEnabled();
        o->enableInput(false);
    }
    if (!ended_) show(true);
    bool done = ms.runModal([&] { return ended_ || !ms.isWindow(self); });
    // The owner may have died meanwhile: look it up again.
    if (HostWindow* o = app().windowFromHandle(owner)) o->enableInput(ownerWasEnabled);
    running_ = false;
    if (ms.isWindow(self)) destroy();
    // code_ counts only if endDialog ran; a window destroyed some other way, or a quit, gives -1.
    return done && ended_ ? code_ : -1;
}

void HostDialog::endDialog(int code) {
    code_ = code;
    ended_ = true;
    show(false);
    // Without a wake the loop might wait for another message before testing ended_ again.
    app().messages().wake();
}

bool HostDialog::dialogKey(uint32_t key, Control* focus) {
    if (key != VK_ESCAPE) return HostWindow::dialogKey(key, focus);
    dispatchMessage(WM_CLOSE, 0, 0);
    return true;
}

bool HostDialog::handleEvent(Event& e) {
    if (e.id == EVT_CMD && (e.idFrom == IDOK || e.idFrom == IDCANCEL)) {
        endDialog(e.idFrom);
        return true;
    }
    return false;
}

namespace {

class MessageBoxDialog final : public HostDialog {
public:
    MessageBoxDialog(Application& app, const pugi::xml_node& templ, std::string caption)
        : HostDialog(app, templ), caption_(std::move(caption)) {}
    ~MessageBoxDialog() override { destroy(); }

    bool handleEvent(Event& e) override {
        // messageBox stores a button's result id in its user data; 0 means none, and the event
        // falls through to the check for IDOK and IDCANCEL.
        if (e.id == EVT_CMD && e.sender && e.sender->userData() != 0) {
            endDialog(static_cast<int>(e.sender->userData()));
            return true;
        }
        return HostDialog::handleEvent(e);
    }

protected:
    bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override {
        if (msg != WM_CREATE) return false;
        // buildContent replaces the root, so the title can be set only after hostProc has run;
        // returning true then stops dispatchMessage from building a second time.
        result = hostProc(msg, wp, lp);
        // Its caption is also its window's title (task bar, window list),
        // there before the back end makes the window.
        if (result != -1) root().setAttribute("title", caption_, true);
        return true;
    }

private:
    std::string caption_;
};

struct ButtonSet {
    int count;
    int ids[3];
    const char* texts[3];
};

ButtonSet buttonsFor(UINT type) {
    // The low four bits pick the buttons and the next four the icon: 0x24 is MB_YESNO with
    // MB_ICONQUESTION. An unknown button value gives a lone OK.
    switch (type & 0x0F) {
        case MB_OKCANCEL:
            return {2, {IDOK, IDCANCEL, 0}, {"确定", "取消", ""}};
        case MB_YESNOCANCEL:
            return {3, {IDYES, IDNO, IDCANCEL}, {"是", "否", "取消"}};
        case MB_YESNO:
            return {2, {IDYES, IDNO, 0}, {"是", "否", ""}};
        default:
            return {1, {IDOK, 0, 0}, {"确定", "", ""}};
    }
}

}  // namespace

int messageBox(Application& app, Hwnd owner, const std::string& text, const std::string& caption, UINT type) {
    MessageBoxDialog dlg(app, app.messageBoxTemplate(), caption);
    if (dlg.create(owner) == kNullHwnd) return -1;
    // Over its owner it centres on the owner; alone (a second copy's box)
    // on the screen, as the main window does.
    if (owner == kNullHwnd) dlg.centre();
    if (Control* t = dlg.findByName("msgtitle")) t->setText(caption);
    if (Control* t = dlg.findByName("msgtext")) t->setText(text);
    const char* icon = nullptr;
    switch (type & 0xF0) {
        case MB_ICONQUESTION:
            icon = "img_icon_question";
            break;
        case MB_ICONEXCLAMATION:
            icon = "img_icon_exclamation";
            break;
        case MB_ICONINFORMATION:
            icon = "img_icon_information";
            break;
        default:
            break;
    }
    for (const char* n : {"img_icon_information", "img_icon_question", "img_icon_exclamation"})
        if (Control* c = dlg.findByName(n)) c->setVisible(icon && std::string(n) == icon, false);
    if (Control* c = dlg.findByName("msgicon")) c->setVisible(icon != nullptr, false);
    ButtonSet set = buttonsFor(type);
    auto* sw = dynamic_cast<TabCtrl*>(dlg.findByName("btnSwitch"));
    // Page n serves the set with n + 1 buttons, so two buttons use page 1. The names are looked up
    // inside that page, as a search from the root could find a button of the same name on another
    // page.
    Control* page = sw ? sw->page(set.count - 1) : nullptr;
    if (sw) sw->setCurSel(set.count - 1);
    const char* names[3] = {"button1st", "button2nd", "button3rd"};
    Control* scope = page ? page : &dlg.root();
    for (int i = 0; i < set.count; ++i) {
        if (Control* b = scope->findByName(names[i])) {
            b->setText(set.texts[i]);
            b->setUserData(static_cast<uintptr_t>(set.ids[i]));
            // Enter presses the first button, as in every message box.
            if (i == 0) b->setAttribute("default", "1");
        }
    }
    return dlg.doModal(owner);
}

}  // namespace qor::ui
