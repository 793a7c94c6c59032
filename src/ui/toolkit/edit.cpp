// The edit control's text editing: caret, selection, deletes and paste.
// The text is kept as UTF-8 in the control; positions count characters.

#include <algorithm>
#include <optional>
#include <vector>

#include "ui/toolkit/application.h"
#include "ui/toolkit/control.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {

namespace {
// Exact, case-sensitive match: "TRUE", "yes" and an empty value all count as false.
bool truthy(const std::string& v) {
    return v == "1" || v == "true";
}

// The lead byte gives the number of continuation bytes, each adding six bits: C3 A9 starts as 3,
// then 3 << 6 | 0x29 = 0xE9, one character. Nothing is rejected here; a sequence cut off at the
// end of the string still yields one character from the bytes present.
std::u32string decode(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t v = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra && i + static_cast<size_t>(k) < s.size(); ++k)
            v = (v << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        out += v;
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::string encode(std::u32string_view t) {
    std::string s;
    for (char32_t c : t)
        appendUtf8(s, c);
    return s;
}

// Covers the range below 0x20 and DEL; tab, CR and LF are included, so callers that treat line
// breaks specially test them first.
bool isControlChar(char32_t c) {
    return c < 0x20 || c == 0x7F;
}

// Compares addresses and never dereferences c, so it can be asked about a control that may already
// be destroyed.
bool inTree(const Control& root, const Control* c) {
    if (&root == c) return true;
    for (const auto& child : root.children())
        if (inTree(*child, c)) return true;
    return false;
}
}  // namespace

// The return value says whether the key belongs to this kind; ok says whether its value was
// accepted. A maxBuf that does not parse leaves the old limit, because stoi throws before the
// assignment. A limit of 0 or less means unlimited, as the users test for > 0.
bool EditCtrl::onAttribute(const std::string& key, const std::string& value, bool, bool& ok) {
    if (key == "cueText") {
        cue_ = value;
    } else if (key == "maxBuf") {
        try {
            maxLen_ = std::stoi(value);
        } catch (const std::exception&) {
            ok = false;
        }
    } else if (key == "number") {
        digits_ = truthy(value);
    } else if (key == "readOnly") {
        readOnly_ = truthy(value);
    } else if (key == "text") {
        setText(value);  // the caret after the text the layout gives
    } else {
        return false;
    }
    return true;
}

// The cast keeps rich text unchangeable through the inherited paste, cut and delete paths,
// whatever its readOnly attribute says.
bool EditCtrl::editable() const {
    return isVisible() && isEnabled() && !readOnly_ && !dynamic_cast<const RichEditCtrl*>(this);
}

void EditCtrl::setText(const std::string& text) {
    Control::setText(text);
    caret_ = anchor_ = decode(text).size();
}

// Writes an edited copy back. The qualified call bypasses EditCtrl::setText, which would send the
// caret to the end; callers therefore set caret_ first. Any selection is collapsed.
void EditCtrl::store(const std::u32string& t) {
    size_t caret = caret_;
    Control::setText(encode(t));
    caret_ = anchor_ = std::min(caret, t.size());
}

void EditCtrl::setCaret(size_t pos) {
    caret_ = anchor_ = std::min(pos, decode(text()).size());
    invalidate();
}

// The caret may lie on either side of the anchor: anchor 5 and caret 2 give [2, 5).
std::pair<size_t, size_t> EditCtrl::selection() const {
    return {std::min(caret_, anchor_), std::max(caret_, anchor_)};
}

void EditCtrl::selectAll() {
    anchor_ = 0;
    caret_ = decode(text()).size();
    invalidate();
}

// Changes only the caller's decoded copy and the caret, so the caller must store(t) afterwards.
// False means nothing was selected, which lets the callers fall back to deleting a single
// character.
bool EditCtrl::deleteSelection(std::u32string& t) {
    auto [a, b] = selection();
    b = std::min(b, t.size());
    if (a >= b) return false;
    t.erase(a, b - a);
    caret_ = anchor_ = a;
    return true;
}

bool EditCtrl::typeChar(char32_t c) {
    if (!editable()) return false;
    std::u32string t = decode(text());
    // Clamping both ends keeps b - a within t.size(), so the unsigned subtraction below cannot
    // wrap and the insert position is valid.
    caret_ = std::min(caret_, t.size());
    anchor_ = std::min(anchor_, t.size());
    // Must come before the control character test, which would refuse 8. The key counts as taken
    // even at the start of the text.
    if (c == 8) {
        if (!deleteSelection(t) && caret_ > 0) {
            t.erase(caret_ - 1, 1);
            --caret_;
        }
        store(t);
        return true;
    }
    if (isControlChar(c)) return false;
    if (digits_ && (c < '0' || c > '9')) return false;
    auto [a, b] = selection();
    // Selected characters are about to be replaced and do not count: with a limit of 5, a full
    // "hello" refuses a letter, but with two characters selected 5 - 2 = 3 leaves room.
    if (maxLen_ > 0 && t.size() - (b - a) >= static_cast<size_t>(maxLen_)) return false;
    deleteSelection(t);
    t.insert(caret_, 1, c);
    ++caret_;
    store(t);
    return true;
}

bool EditCtrl::paste(const std::string& utf8) {
    if (!editable()) return false;
    std::u32string in;
    // Filtering finishes before the field is touched, so a refused paste leaves text and selection
    // as they were.
    for (char32_t c : decode(utf8)) {
        if (c == '\r' || c == '\n') continue;  // one line only
        if (digits_) {
            // Numbers are often copied grouped ("138 0013 8000").
            if (c == ' ' || c == '-') continue;
            if (c < '0' || c > '9') return false;
        } else if (isControlChar(c)) {
            continue;
        }
        in += c;
    }
    std::u32string t = decode(text());
    caret_ = std::min(caret_, t.size());
    anchor_ = std::min(anchor_, t.size());
    auto [a, b] = selection();
    size_t kept = t.size() - (b - a);
    // Cuts the input to the room left: limit 11, 9 characters with 2 selected keeps 7 and admits
    // 4. The inner min stops the subtraction from wrapping when the existing text is already over
    // the limit.
    if (maxLen_ > 0)
        in.resize(std::min(in.size(), static_cast<size_t>(maxLen_) - std::min(kept, size_t(maxLen_))));
    // Checked before the selection is deleted, so a paste with nothing to insert does not erase
    // it.
    if (in.empty()) return false;
    deleteSelection(t);
    t.insert(caret_, in);
    caret_ += in.size();
    store(t);
    return true;
}

bool EditCtrl::keyDown(uint32_t key, unsigned mods) {
    // Read-only fields pass this test, so caret moves and copying work there; the changing keys
    // check editable() themselves.
    if (!isVisible() || !isEnabled()) return false;
    size_t len = decode(text()).size();
    caret_ = std::min(caret_, len);
    anchor_ = std::min(anchor_, len);
    bool extend = (mods & MOD_SHIFT) != 0;
    // Without Shift the anchor follows the caret and the selection collapses; with Shift it stays
    // and the range grows or shrinks.
    auto moveTo = [&](size_t pos) {
        caret_ = pos;
        if (!extend) anchor_ = pos;
        auto [a, b] = selection();
        // As on X, what is selected becomes the primary selection.
        if (Application* ap = app(); ap && a < b && attribute("password") != "1")
            ap->clipboard().setText(ClipboardKind::Primary, encode(decode(text()).substr(a, b - a)));
        invalidate();
        return true;
    };
    if (mods & MOD_CONTROL) {
        switch (key) {
            case 'A':
                selectAll();
                // As on X, what is selected becomes the primary selection.
                if (Application* ap = app(); ap && len > 0 && attribute("password") != "1")
                    ap->clipboard().setText(ClipboardKind::Primary, text());
                return true;
            case 'C':
            case 'X': {
                auto [a, b] = selection();
                // A password never leaves its field.
                if (a >= b || attribute("password") == "1") return true;
                // The key is still taken in a field that cannot be edited, but nothing is copied.
                if (key == 'X' && !editable()) return true;
                std::u32string t = decode(text());
                if (Application* ap = app())
                    ap->clipboard().setText(ClipboardKind::Clipboard, encode(t.substr(a, b - a)));
                if (key == 'X' && deleteSelection(t)) store(t);
                return true;
            }
            case 'V': {
                Application* ap = app();
                auto clip = ap ? ap->clipboard().text(ClipboardKind::Clipboard) : std::nullopt;
                return clip && paste(*clip);
            }
            default:
                // Other Ctrl combinations go on to the plain keys, so Ctrl+Left moves by one
                // character.
                break;
        }
    }
    switch (key) {
        case VK_LEFT: {
            auto [a, b] = selection();
            // An arrow without Shift first collapses the selection to the edge on its side: from
            // [2, 5) Left goes to 2 and Right to 5.
            if (a != b && !extend) return moveTo(a);
            return moveTo(caret_ > 0 ? caret_ - 1 : 0);
        }
        case VK_RIGHT: {
            auto [a, b] = selection();
            if (a != b && !extend) return moveTo(b);
            return moveTo(std::min(caret_ + 1, len));
        }
        case VK_HOME:
            return moveTo(0);
        case VK_END:
            return moveTo(len);
        case VK_BACK:
            return typeChar(8);
        case VK_DELETE: {
            if (!editable()) return false;
            std::u32string t = decode(text());
            // Removes the character after the caret, which stays in place; at the end of the text
            // nothing is erased.
            if (!deleteSelection(t) && caret_ < t.size()) t.erase(caret_, 1);
            store(t);
            return true;
        }
        default:
            return false;
    }
}

bool EditCtrl::middleClick() {
    Application* ap = app();
    auto sel = ap && editable() ? ap->clipboard().text(ClipboardKind::Primary) : std::nullopt;
    // Inserts at the current caret, not at the place clicked.
    if (!sel || !paste(*sel)) return false;
    // No key follows a paste by mouse; pages that watch key-ups see it as one.
    keyUp(0);
    return true;
}

bool EditCtrl::contextMenu(MenuModel& out) const {
    Application* ap = app();
    if (!ap || !out.load(ap->editMenu())) return false;
    const auto [a, b] = selection();
    const bool selected = a < b && attribute("password") != "1";
    const bool canEdit = editable();
    std::optional<std::string> clip;
    if (canEdit) clip = ap->clipboard().text(ClipboardKind::Clipboard);
    // Iterates over a copy because setEnabled is called on the model inside the loop.
    for (const auto& item : std::vector<MenuItem>(out.items())) {
        if (item.separator) continue;
        bool on = false;
        switch (item.id) {
            case EDIT_MENU_CUT:
                on = selected && canEdit;
                break;
            case EDIT_MENU_COPY:
                on = selected;
                break;
            case EDIT_MENU_PASTE:
                on = canEdit && clip && !clip->empty();
                break;
            case EDIT_MENU_SELECT_ALL:
                on = !text().empty();
                break;
            default:
                break;  // an entry we have no command for
        }
        // An entry the menu document disables stays disabled whatever the field allows.
        out.setEnabled(item.id, on && item.enabled);
    }
    return true;
}

bool EditCtrl::editCommand(int id) {
    MenuModel now;
    // The state is worked out afresh, since selection or clipboard may have changed after the menu
    // was shown.
    const MenuItem* item = contextMenu(now) ? now.byId(id) : nullptr;
    if (!item || !item->enabled) return false;
    const std::string before = text();
    switch (id) {
        case EDIT_MENU_CUT:
            keyDown('X', MOD_CONTROL);
            break;
        case EDIT_MENU_COPY:
            keyDown('C', MOD_CONTROL);
            break;
        case EDIT_MENU_PASTE:
            keyDown('V', MOD_CONTROL);
            break;
        case EDIT_MENU_SELECT_ALL:
            keyDown('A', MOD_CONTROL);
            break;
        default:
            return false;
    }
    invalidate();
    // No key follows a change by menu; pages that watch key-ups see it as one.
    if (text() != before) keyUp(0);
    return true;
}

bool EditCtrl::rightClick(int screenX, int screenY) {
    Application* ap = app();
    HostWindow* h = host();
    if (!ap || !h || !isVisible() || !isEnabled()) return false;
    h->setFocus(this);
    MenuModel menu;
    if (!contextMenu(menu)) return false;
    // Taken before the menu runs, because h must not be used afterwards; the handle is looked up
    // again instead.
    const Hwnd hwnd = h->hwnd();
    const int id = ap->menuBackend().track(menu, hwnd, Point{screenX, screenY});
    // The menu's loop may have run any handler: the field, or its window,
    // may be gone by now.
    HostWindow* still = ap->windowFromHandle(hwnd);
    // The order matters: the window is confirmed first, then this control by address, and only
    // then is a member called.
    if (id > 0 && still && inTree(still->root(), this)) editCommand(id);
    return true;
}

bool EditCtrl::keyUp(uint32_t key) {
    if (!isVisible() || !isEnabled()) return false;
    Event e;
    e.id = EVT_KEYUP;
    e.key = key;
    // The handler's result is ignored; true means only that the field was visible and enabled.
    fireEvent(e);
    return true;
}

}  // namespace qor::ui
