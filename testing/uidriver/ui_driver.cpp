/*
 * Drives a UI application from code and replaces its menu, tray and clipboard backends with
 * in-memory ones that record what they are given or play back prepared answers. Input methods look
 * up a control or window in the application's window list, check that it may take input, then call
 * its handlers directly and return whether the input was taken. Posted work is handled separately,
 * through the pumping methods. Time has two sources: advance() moves the driver's own clock, while
 * pumpUntil() waits in real time.
 */
#include "testing/uidriver/ui_driver.h"

#include <algorithm>

#include "testing/support/timing.h"
#include "ui/render/painter.h"

namespace qor::testing {

namespace {
// The lead byte gives the number of continuation bytes, each adding six bits: C3 A9 starts as 3
// and becomes (3 << 6) | 0x29 = 0xE9. The inner loop also stops at the end of the string, so a
// sequence cut short there is never read past its last byte.
std::u32string decodeUtf8(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t v = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += v;
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}
}  // namespace

// Each call counts and keeps a copy of the menu, even when no answer is queued; it then returns 0.
// Queued answers are used up in order, one per menu.
int ScriptedMenuBackend::track(const ui::MenuModel& menu, ui::Hwnd, ui::Point) {
    ++tracked_;
    last_ = menu;
    if (answers_.empty()) return 0;
    int id = answers_.front();
    answers_.pop_front();
    return id;
}

bool RecordingTrayBackend::add(const ui::TrayIconData& d) {
    calls.add("add " + std::to_string(d.id));
    icons_.push_back(d);
    return true;
}

// An icon is identified by window and id together. A call that matches no icon is still logged and
// still returns true, as in remove().
bool RecordingTrayBackend::modify(const ui::TrayIconData& d) {
    calls.add("modify " + std::to_string(d.id));
    for (auto& i : icons_)
        if (i.hwnd == d.hwnd && i.id == d.id) i = d;
    return true;
}

bool RecordingTrayBackend::remove(const ui::TrayIconData& d) {
    calls.add("remove " + std::to_string(d.id));
    std::erase_if(icons_, [&](const ui::TrayIconData& i) { return i.hwnd == d.hwnd && i.id == d.id; });
    return true;
}

std::optional<std::string> FakeClipboard::text(ui::ClipboardKind k) {
    return k == ui::ClipboardKind::Clipboard ? clipboard_ : primary_;
}

void FakeClipboard::setText(ui::ClipboardKind k, const std::string& utf8) {
    (k == ui::ClipboardKind::Clipboard ? clipboard_ : primary_) = utf8;
}

// Searches from the end of the window list, so when two windows hold the same name the later one
// wins.
ui::Control* UiDriver::find(const std::string& name) const {
    const auto& ws = app_.windows();
    for (auto it = ws.rbegin(); it != ws.rend(); ++it)
        if (ui::Control* c = (*it)->findByName(name)) return c;
    return nullptr;
}

bool UiDriver::inputAllowed(ui::Control* c) const {
    ui::HostWindow* h = c ? c->host() : nullptr;
    return h && h->inputEnabled() && h->isShown();
}

bool UiDriver::clickControl(ui::Control* c) {
    if (!inputAllowed(c)) {
        // As the screen does: a shown window whose input is off may still
        // act on the click.
        ui::HostWindow* h = c ? c->host() : nullptr;
        return h && h->isShown() && h->clickRefused(c);
    }
    return c->click();
}

// Goes through the header's centre point as a mouse would: a header spanning 10 to 50 is clicked
// at x = 30. An empty rectangle is refused, and the hit test refuses a header that another control
// covers at that point.
bool UiDriver::clickTabHeader(const std::string& tabName, int index) {
    auto* tab = findAs<ui::TabCtrl>(tabName);
    if (!inputAllowed(tab) || !tab->isVisible()) return false;
    ui::Rect hr = tab->headerRect(index);
    if (hr.width() <= 0 || hr.height() <= 0) return false;
    const int x = (hr.left + hr.right) / 2, y = (hr.top + hr.bottom) / 2;
    if (ui::hitTest(tab->host()->root(), x, y) != tab) return false;
    return tab->clickHeader(tab->headerAt(x, y));
}

bool UiDriver::click(const std::string& name) {
    return clickControl(find(name));
}

ui::Control* UiDriver::findById(int id) const {
    if (id == 0) return nullptr;  // every control without an id has 0
    const auto& ws = app_.windows();
    for (auto it = ws.rbegin(); it != ws.rend(); ++it)
        if (ui::Control* c = (*it)->findById(id)) return c;
    return nullptr;
}

bool UiDriver::click(int id) {
    return clickControl(findById(id));
}

// Pumps and tests done() before looking at the deadline, so the condition is checked at least once
// even with a zero limit. With 5 ms left the wait is 5 ms instead of the full 20.
bool UiDriver::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + support::scaled(limit);
    for (;;) {
        pump();
        if (done()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Woken by the next post; a short slice bounds the wait for results
        // that change state without posting.
        app_.messages().waitForPostsFor(
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                     std::chrono::milliseconds(20)));
    }
}

bool UiDriver::type(const std::string& name, const std::string& utf8) {
    ui::Control* c = find(name);
    if (!inputAllowed(c)) return false;
    bool all = true;
    for (char32_t ch : decodeUtf8(utf8)) {
        // typeChar() stands first so that the remaining characters are still typed after one is
        // refused; the other order would skip them.
        all = c->typeChar(ch) && all;
        c->keyUp(static_cast<uint32_t>(ch));
    }
    return all;
}

// Unlike type(), stops at the first refused character. A count of zero succeeds if the control may
// take input.
bool UiDriver::backspace(const std::string& name, int count) {
    ui::Control* c = find(name);
    if (!inputAllowed(c)) return false;
    for (int i = 0; i < count; ++i) {
        if (!c->typeChar(8)) return false;
        c->keyUp(8);
    }
    return true;
}

bool UiDriver::key(const std::string& name, uint32_t vk, unsigned mods) {
    ui::Control* c = find(name);
    if (!inputAllowed(c)) return false;
    bool taken = c->keyDown(vk, mods);
    if (!taken && mods == 0) {
        // As on the screen: what the control leaves goes to its window, whose
        // default button or close may end the window (and the control).
        ui::HostWindow* host = c->host();
        // Read before dialogKey(), because the host may no longer exist afterwards; the check
        // below then skips keyUp() on a control that went with it.
        const ui::Hwnd hwnd = host->hwnd();
        taken = host->dialogKey(vk, c);
        if (!app_.messages().isWindow(hwnd)) return taken;
    }
    c->keyUp(vk);
    return taken;
}

// The last window in the list that is both shown and accepting input, or nullptr; pressKey(),
// typeKeys() and focused() all act on it.
ui::HostWindow* UiDriver::front() const {
    const auto& ws = app_.windows();
    for (auto it = ws.rbegin(); it != ws.rend(); ++it)
        if ((*it)->isShown() && (*it)->inputEnabled()) return *it;
    return nullptr;
}

// Goes straight to the window's key handling with no control named, so the focused control does
// not see the key first.
bool UiDriver::pressKey(uint32_t vk) {
    ui::HostWindow* w = front();
    return w && w->dialogKey(vk, nullptr);
}

bool UiDriver::typeKeys(const std::string& utf8) {
    ui::HostWindow* w = front();
    // Focus is read once: the whole string goes to this control even if focus moves while typing.
    ui::Control* c = w ? w->focus() : nullptr;
    if (!c) return false;
    bool all = true;
    for (char32_t ch : decodeUtf8(utf8)) {
        all = c->typeChar(ch) && all;
        c->keyUp(static_cast<uint32_t>(ch));
    }
    return all;
}

std::string UiDriver::focused() const {
    ui::HostWindow* w = front();
    return w && w->focus() ? w->focus()->name() : std::string();
}

bool UiDriver::rightClick(const std::string& name) {
    ui::Control* c = find(name);
    if (!inputAllowed(c)) return false;
    const ui::Rect& r = c->rect();
    return c->rightClick((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

bool UiDriver::middleClick(const std::string& name) {
    ui::Control* c = find(name);
    return inputAllowed(c) && c->middleClick();
}

// Accepts the name of a list view or of a combo view, whose inner list is then used. An index
// without a panel gives false.
bool UiDriver::clickItem(const std::string& viewName, int index) {
    auto* view = findAs<ui::ListViewCtrl>(viewName);
    if (!view) {
        // A combo view's list.
        if (auto* combo = findAs<ui::ComboViewCtrl>(viewName)) view = combo->listView();
    }
    if (!view || !inputAllowed(view)) return false;
    ui::ItemPanel* p = view->itemPanel(index);
    // The qualified call asks Control's own isVisibleSelf(), bypassing any override in the panel's
    // class.
    return p && p->isEnabled() && p->Control::isVisibleSelf() ? p->click() : false;
}

std::string UiDriver::text(const std::string& name) const {
    ui::Control* c = find(name);
    return c ? c->text() : std::string();
}

// Needs a shown window but not an enabled one, so a control can be visible here while click() is
// refused.
bool UiDriver::visible(const std::string& name) const {
    ui::Control* c = find(name);
    return c && c->isVisible() && c->host() && c->host()->isShown();
}

std::string UiDriver::selectedPage(const std::string& tabName) const {
    auto* tab = findAs<ui::TabCtrl>(tabName);
    return tab ? tab->curPageName() : std::string();
}

std::vector<ui::HostWindow*> UiDriver::openDialogs() const {
    std::vector<ui::HostWindow*> out;
    for (auto* w : app_.windows())
        if (auto* d = dynamic_cast<ui::HostDialog*>(w); d && d->running()) out.push_back(w);
    return out;
}

std::vector<std::string> UiDriver::openLayouts() const {
    std::vector<std::string> out;
    for (auto* w : app_.windows())
        out.push_back(w->layoutName());
    return out;
}

// The clock moves first, so work run by this pump already sees the new time.
size_t UiDriver::advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    return pump();
}

void UiDriver::frames(int n) {
    for (int i = 0; i < n; ++i) {
        // A copy, so windows opening or closing during onFrame() do not disturb the loop. It is
        // taken anew per frame: a window opened in one frame gets its first call in the next.
        auto ws = app_.windows();
        for (auto* w : ws)
            w->onFrame();
    }
}

}  // namespace qor::testing
