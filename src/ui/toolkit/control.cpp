/*
 * Implements the control tree: ownership, attributes, visibility, event delivery and the concrete
 * buttons, tabs, lists and combo boxes. Parents own their children, and the host and application
 * pointers are handed down whenever a subtree is attached. Attributes are resolved through the UI
 * definition, offered to the subclass hook and then handled generically. Events run from the
 * sender up through its parents to the host window. Lists fill their item panels through an
 * adapter, and a combo box follows the first list placed in it. Layout and painting are requested
 * from the host, so a detached control can be changed freely but asks for neither.
 */
#include "ui/toolkit/control.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"

namespace qor::ui {

namespace {
// Just these two spellings count as true; "TRUE", "yes" and an empty value are false.
bool truthy(const std::string& v) {
    return v == "1" || v == "true";
}

}  // namespace

// Walks the RTF once, keeping a stack of skip flags for nested groups and writing UTF-8. Text
// without the RTF signature is returned unchanged. Unknown control words are dropped while the
// text around them is kept.
std::string richTextToPlain(std::string_view in) {
    if (in.substr(0, 5) != "{\\rtf") return std::string(in);
    std::string out;
    // Per group: whether its text is skipped (font tables, ignorable
    // destinations). Bounded so a hostile nesting cannot grow it without end.
    std::vector<bool> skip{false};
    char32_t pendingHigh = 0;
    size_t i = 0;
    auto hexv = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    // A high surrogate not followed by its low half stands alone: it becomes
    // U+FFFD, as a lone low one does, so the text stays UTF-8 and shows
    // that something was there.
    auto flushHigh = [&] {
        if (pendingHigh) appendUtf8(out, 0xFFFD);
        pendingHigh = 0;
    };
    while (i < in.size()) {
        char c = in[i];
        if (c == '{') {
            // A nested group inherits the flag, so everything inside a skipped group is skipped
            // too.
            if (skip.size() < 256) skip.push_back(skip.back());
            ++i;
        } else if (c == '}') {
            // The bottom entry is never popped, so skip.back() stays valid when the text has stray
            // closing braces.
            if (skip.size() > 1) skip.pop_back();
            ++i;
        } else if (c == '\\' && i + 1 < in.size()) {
            char n = in[i + 1];
            if (n == '\\' || n == '{' || n == '}') {
                if (!skip.back()) {
                    flushHigh();
                    out += n;
                }
                i += 2;
            } else if (n == '*') {
                // Marks the rest of the current group as ignorable: "{\*\generator X;}" yields no
                // text, and the closing brace restores the outer flag.
                skip.back() = true;
                i += 2;
            } else if (n == '\'' && i + 3 < in.size()) {
                // The two hex digits give the code point directly: \'e9 is 14 * 16 + 9 = 233,
                // U+00E9. Invalid digits write nothing, but the four characters are consumed all
                // the same.
                int hi = hexv(in[i + 2]), lo = hexv(in[i + 3]);
                if (hi >= 0 && lo >= 0 && !skip.back()) {
                    flushHigh();
                    appendUtf8(out, static_cast<char32_t>(hi * 16 + lo));
                }
                i += 4;
            } else if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
                // Reads a control word, its optional signed number and one delimiter. The word is
                // capped at 31 letters.
                size_t j = i + 1;
                while (j < in.size() && j - i < 32 &&
                       ((in[j] >= 'a' && in[j] <= 'z') || (in[j] >= 'A' && in[j] <= 'Z')))
                    ++j;
                std::string word(in.substr(i + 1, j - i - 1));
                bool hasNum = false;
                long num = 0;
                bool neg = j < in.size() && in[j] == '-';
                if (neg) ++j;
                // The bound stops the number at seven digits, well before a long could overflow.
                while (j < in.size() && in[j] >= '0' && in[j] <= '9' && num < 1000000) {
                    num = num * 10 + (in[j] - '0');
                    hasNum = true;
                    ++j;
                }
                if (neg) num = -num;
                // One space after a control word ends it and is not text; a second space would be
                // kept.
                if (j < in.size() && in[j] == ' ') ++j;
                i = j;
                if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info" ||
                    word == "pict") {
                    // These groups hold tables, metadata or picture data, so their content is
                    // skipped until the group closes.
                    skip.back() = true;
                } else if (skip.back()) {
                } else if (word == "par" || word == "line") {
                    flushHigh();
                    out += '\n';
                } else if (word == "tab") {
                    flushHigh();
                    out += '\t';
                } else if (word == "u" && hasNum) {
                    char32_t cp = static_cast<char32_t>(num < 0 ? num + 65536 : num);
                    if (cp >= 0xDC00 && cp < 0xE000 && pendingHigh) {
                        // Joins the pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
                        // 0x1F600.
                        appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
                        pendingHigh = 0;
                    } else {
                        flushHigh();
                        if (cp >= 0xD800 && cp < 0xDC00) {
                            pendingHigh = cp;
                        } else {
                            appendUtf8(out, cp >= 0xDC00 && cp < 0xE000 ? 0xFFFD : cp);
                        }
                    }
                    // The fallback character that follows \u.
                    if (i < in.size() && in[i] != '\\' && in[i] != '{' && in[i] != '}') ++i;
                }
            } else {
                i += 2;
            }
        } else {
            // Raw line ends just wrap the RTF source; breaks in the text come from \par and \line.
            if (!skip.back() && c != '\r' && c != '\n') {
                flushHigh();
                out += c;
            }
            ++i;
        }
    }
    // The text may end while a high surrogate is still waiting.
    flushHigh();
    return out;
}

// Packs the colour as 0xRRGGBBAA. The output is written on success only, so a caller's default
// survives a bad value.
bool parseColour(const std::string& text, uint32_t& rgba) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (!text.empty() && text[0] == '#') {
        if (text.size() != 7 && text.size() != 9) return false;
        uint32_t v = 0;
        for (size_t i = 1; i < text.size(); ++i) {
            int h = hex(text[i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(h);
        }
        // Six digits get full opacity: "#FF8000" becomes 0xFF8000FF. Eight digits already carry
        // their alpha in the lowest byte.
        rgba = text.size() == 7 ? (v << 8) | 0xFF : v;
        return true;
    }
    bool alpha = text.rfind("rgba(", 0) == 0;
    if (!alpha && text.rfind("rgb(", 0) != 0) return false;
    size_t open = text.find('('), close = text.rfind(')');
    // The closing bracket must be the last character, so text after it makes the colour invalid.
    if (close == std::string::npos || close != text.size() - 1) return false;
    std::vector<int> v;
    if (!parseInts(text.substr(open + 1, close - open - 1), v)) return false;
    // The number of values must fit the prefix: "rgba(1,2,3)" and "rgb(1,2,3,4)" are both refused.
    if (v.size() != (alpha ? 4u : 3u)) return false;
    for (int x : v)
        if (x < 0 || x > 255) return false;
    rgba = (static_cast<uint32_t>(v[0]) << 24) | (static_cast<uint32_t>(v[1]) << 16) |
           (static_cast<uint32_t>(v[2]) << 8) | static_cast<uint32_t>(alpha ? v[3] : 255);
    return true;
}

Control::Control(std::string tag) : tag_(std::move(tag)) {}

// Uses the stored timeline_ pointer, because a dynamic_cast here would no longer see the derived
// class. The children are destroyed after this body and sign off by themselves, so the host must
// still be alive.
Control::~Control() {
    // A control that animates must not stay registered after it is gone.
    if (host_ && timeline_) host_->unregisterTimeline(timeline_);
    // Nor stay the window's focus.
    if (host_) host_->controlGone(this);
}

// Takes ownership; the returned pointer is borrowed and valid until the child is removed. The
// child must not be null.
Control* Control::addChild(std::unique_ptr<Control> child) {
    Control* c = child.get();
    c->parent_ = this;
    children_.push_back(std::move(child));
    // Either pointer is enough: a tree built before its window exists still needs the application
    // to resolve attributes and named ids.
    if (host_ || app_) c->attachTo(host_, app_);
    // Called last, so an override sees the child already linked, stored and attached.
    onChildAdded(c);
    return c;
}

// Destroys the children, which leaves outside pointers to them dangling. Neither this nor
// removeChild() asks for a layout; the caller does that, as ListViewCtrl::refresh() shows.
void Control::removeChildren() {
    children_.clear();
}

void Control::removeChild(Control* child) {
    std::erase_if(children_, [&](const std::unique_ptr<Control>& c) { return c.get() == child; });
}

// Searches below this control and does not test the control itself. An empty name is refused
// because it would match unnamed controls.
Control* Control::findByName(const std::string& name, bool deep) {
    if (name.empty()) return nullptr;
    // Breadth first, so the nearest control of a repeated name wins.
    std::vector<Control*> level{this};
    while (!level.empty()) {
        // Stays empty when deep is false, so the search ends after the direct children.
        std::vector<Control*> next;
        for (Control* c : level) {
            for (auto& ch : c->children_) {
                if (ch->name_ == name) return ch.get();
                if (deep) next.push_back(ch.get());
            }
        }
        level.swap(next);
    }
    return nullptr;
}

Control* Control::findById(int id, bool deep) {
    // 0 means "no id", so searching for it would return an arbitrary control without one.
    if (id == 0) return nullptr;
    std::vector<Control*> level{this};
    while (!level.empty()) {
        std::vector<Control*> next;
        for (Control* c : level) {
            for (auto& ch : c->children_) {
                if (ch->id_ == id) return ch.get();
                if (deep) next.push_back(ch.get());
            }
        }
        level.swap(next);
    }
    return nullptr;
}

// An element that cannot be created is skipped and the rest are still added, so a false result can
// leave a partly filled control.
bool Control::createChildren(const pugi::xml_node& templ) {
    bool ok = true;
    for (pugi::xml_node n = templ.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        auto c = LayoutLoader::create(app_, n);
        if (!c) {
            ok = false;
            continue;
        }
        addChild(std::move(c));
    }
    relayout();
    return ok;
}

bool Control::createChildren(const std::string& xml) {
    pugi::xml_document doc;
    if (!parseXml(xml, doc)) return false;
    // The text may be one element or several; inflate them all.
    return createChildren(static_cast<pugi::xml_node>(doc));
}

HostWindow* Control::host() const {
    return host_;
}
Application* Control::app() const {
    return app_;
}

// Covers the whole subtree, since each control keeps its own copy of both pointers.
void Control::attachTo(HostWindow* host, Application* app) {
    host_ = host;
    app_ = app;
    for (auto& c : children_)
        c->attachTo(host, app);
}

// Returns false for a value that cannot be resolved or parsed, and the stored attribute then keeps
// its old value. Keys nobody recognises are stored as well, which is how "tabHeight" can be read
// later through attribute().
bool Control::setAttribute(const std::string& key, const std::string& rawValue, bool loading) {
    std::string value = rawValue;
    if (app_) {
        auto resolved = app_->uidef().resolve(rawValue);
        if (!resolved) return false;
        value = *resolved;
    }
    bool ok = true;
    // The subclass is asked first. Its return value says whether the key was its own, and ok says
    // whether the value was good, so a bad value of a known key does not fall through to the
    // generic handling.
    if (onAttribute(key, value, loading, ok)) {
        if (ok) attrs_[key] = value;
    } else if (key == "name") {
        name_ = value;
        // An explicit id wins in either order: if it came first, id_ is no longer 0 and the lookup
        // is skipped; if it comes later, it overwrites the looked-up one.
        if (id_ == 0 && app_) id_ = app_->namedId(value);
    } else if (key == "id") {
        try {
            id_ = std::stoi(value);
        } catch (const std::exception&) {
            ok = false;
        }
    } else if (key == "text") {
        text_ = value;
    } else if (key == "visible" || key == "show") {
        visible_ = truthy(value);
    } else if (key == "enable") {
        enabled_ = truthy(value);
    } else if (key == "checked") {
        checked_ = truthy(value);
    } else if (key == "colorBkgnd" || key == "colorText" || key == "colorBorder") {
        uint32_t c;
        // The colour is checked here and kept as text; an empty value is allowed.
        ok = value.empty() || parseColour(value, c);
    }
    if (!ok) return false;
    attrs_[key] = value;
    // While a layout loads, layout and painting are left to the loader's caller, which saves a
    // pass per attribute.
    if (!loading) {
        if (key == "pos" || key == "size" || key == "margin" || key == "visible" || key == "show") relayout();
        invalidate();
    }
    return true;
}

bool Control::onAttribute(const std::string&, const std::string&, bool, bool&) {
    return false;
}

// A missing attribute and one set to an empty value look the same to the caller.
std::string Control::attribute(const std::string& key) const {
    auto it = attrs_.find(key);
    return it == attrs_.end() ? std::string() : it->second;
}

void Control::setText(const std::string& text) {
    text_ = text;
    invalidate();
}

// Reports effective visibility: the control and its ancestors must have their own flag set, and
// any tab page on the way up must be the selected one.
bool Control::isVisible() const {
    for (const Control* c = this; c; c = c->parent_) {
        if (!c->visible_) return false;
        if (auto* tab = dynamic_cast<const TabCtrl*>(c->parent_)) {
            if (tab->page(tab->curSel()) != c) return false;
        }
    }
    return true;
}

// Runs when effective visibility changes. Hiding stops a running timeline; showing does not start
// it again here.
void Control::onShownChanged(bool shown) {
    if (auto* t = dynamic_cast<TimelineHandler*>(this); t && !shown && host_) host_->unregisterTimeline(t);
}

// Reports a change to a control and the descendants that share it. Children hidden by their own
// flag, or on an unselected tab page, are passed over because nothing changes for them. Call it
// only when the effective state of c has really changed.
void Control::notifyShown(Control& c, bool shown) {
    c.onShownChanged(shown);
    auto* tab = dynamic_cast<TabCtrl*>(&c);
    for (auto& child : c.children_) {
        if (!child->visible_) continue;
        if (tab && tab->page(tab->curSel()) != child.get()) continue;
        notifyShown(*child, shown);
    }
}

void Control::setVisible(bool visible, bool redraw) {
    if (visible_ == visible) return;
    // Taken before the flag changes: under a hidden parent the control was not shown and still
    // will not be, so its subtree must not be notified.
    bool wasShown = isVisible();
    visible_ = visible;
    if (isVisible() != wasShown) notifyShown(*this, !wasShown);
    // Keeps attribute("visible") in step with the flag.
    attrs_["visible"].assign(1, visible ? '1' : '0');
    // Also covers a control under a hidden parent, where notifyShown() above was not called.
    if (auto* t = dynamic_cast<TimelineHandler*>(this); t && !visible && host_) host_->unregisterTimeline(t);
    relayout();
    onVisibleChanged(visible);
    if (redraw) invalidate();
}

// Disabling a container disables everything in it without touching the children's own flags, so
// they return to their former state when it is enabled again.
bool Control::isEnabled() const {
    for (const Control* c = this; c; c = c->parent_)
        if (!c->enabled_) return false;
    return true;
}

void Control::setEnabled(bool enabled, bool redraw) {
    enabled_ = enabled;
    if (redraw) invalidate();
}

void Control::setChecked(bool checked) {
    checked_ = checked;
    invalidate();
}

void Control::invalidate() {
    // Counts requests even when no host is attached.
    ++redraws_;
    if (host_) host_->app().windowBackend().invalidate(*host_, rect_);
}

void Control::relayout() {
    if (host_) host_->relayout();
}

// The token is unique within this control only, so it must be given back to the same control.
int Control::subscribeEvent(int eventId, EventHandler handler) {
    int token = nextSub_++;
    subs_.push_back(Sub{token, eventId, std::move(handler)});
    return token;
}

void Control::unsubscribeEvent(int subscription) {
    std::erase_if(subs_, [&](const Sub& s) { return s.token == subscription; });
}

// Clears the whole subtree. ListViewCtrl::refresh() relies on this before an adapter binds a
// reused panel again.
void Control::clearSubscriptions() {
    subs_.clear();
    for (auto& c : children_)
        c->clearSubscriptions();
}

// Offers the event to matching handlers in subscription order, then to each parent and finally to
// the host window. The first handler that returns true ends the delivery.
bool Control::fireEvent(Event& e) {
    // Filled in once, so an event that already has a sender keeps its origin when it is fired
    // again from another control.
    if (!e.sender) {
        e.sender = this;
        e.nameFrom = name_;
        e.idFrom = id_;
    }
    for (Control* c = this; c; c = c->parent_) {
        // Copies: a handler may unsubscribe (or destroy views) while running.
        std::vector<EventHandler> hs;
        for (auto& s : c->subs_)
            if (s.eventId == e.id) hs.push_back(s.handler);
        for (auto& h : hs)
            if (h(e)) return true;
        // Without bubbling the event ends at this control and does not reach the host window
        // either.
        if (!e.bubbleUp) return false;
    }
    return host_ ? host_->handleEvent(e) : false;
}

bool Control::fireCommand() {
    Event e;
    e.id = EVT_CMD;
    return fireEvent(e);
}

bool Control::click() {
    // Plain windows take no clicks.
    return false;
}

// Like the base click(), these handlers report the input as not taken.
bool Control::typeChar(char32_t) {
    return false;
}
bool Control::keyDown(uint32_t, unsigned) {
    return false;
}
bool Control::keyUp(uint32_t) {
    return false;
}
bool Control::middleClick() {
    return false;
}
bool Control::rightClick(int, int) {
    return false;
}

// The result tells whether the button took the click, not whether a handler acted on it, so
// fireCommand()'s result is ignored.
bool ButtonCtrl::click() {
    if (!isVisible() || !isEnabled()) return false;
    fireCommand();
    return true;
}

bool CheckBoxCtrl::click() {
    if (!isVisible() || !isEnabled()) return false;
    // Toggled before the command fires, so handlers read the new state.
    setChecked(!isChecked());
    fireCommand();
    return true;
}

bool RadioBoxCtrl::click() {
    if (!isVisible() || !isEnabled()) return false;
    // A click on the button already chosen leaves it checked but fires the command again.
    setChecked(true);
    fireCommand();
    return true;
}

// The radio buttons under one parent form a group: checking one clears the others, so separate
// groups need separate parents. Siblings are cleared through the base method and fire no events.
// Unchecking affects this button alone, so a group may end up with none checked.
void RadioBoxCtrl::setChecked(bool checked) {
    if (checked && parent()) {
        for (auto& sib : parent()->children()) {
            if (sib.get() != this && dynamic_cast<RadioBoxCtrl*>(sib.get())) sib->Control::setChecked(false);
        }
    }
    Control::setChecked(checked);
}

bool RichEditCtrl::onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) {
    if (key == "src") {
        Application* a = app();
        auto data = a ? a->resources().find(value) : std::nullopt;
        if (!data) {
            // The key is known but the value failed: returning true with ok false makes
            // setAttribute() report the error and store nothing.
            ok = false;
            return true;
        }
        Control::setText(richTextToPlain(*data));
        return true;
    }
    return EditCtrl::onAttribute(key, value, loading, ok);
}

bool TabCtrl::onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) {
    if (key == "curSel") {
        try {
            int i = std::stoi(value);
            // While loading, the index is stored without a range check, event or layout, as the
            // pages may not be there yet.
            if (loading)
                cur_ = i;
            else
                setCurSel(i);
        } catch (const std::exception&) {
            ok = false;
        }
        return true;
    }
    return false;
}

void TabCtrl::onChildAdded(Control*) {}

int TabCtrl::pageCount() const {
    return static_cast<int>(children().size());
}

// Null for an index out of range. isVisible() compares against this, so with an invalid selection
// no page counts as visible.
Control* TabCtrl::page(int index) const {
    if (index < 0 || index >= pageCount()) return nullptr;
    return children()[static_cast<size_t>(index)].get();
}

// The -1 for an unknown name is rejected by setCurSel(), which then leaves the selection alone.
int TabCtrl::pageIndex(const std::string& name) const {
    for (int i = 0; i < pageCount(); ++i)
        if (page(i)->name() == name) return i;
    return -1;
}

bool TabCtrl::setCurSel(int index) {
    if (index < 0 || index >= pageCount()) return false;
    // Selecting the current page again succeeds but fires no event.
    if (index != cur_) {
        Control* old = page(cur_);
        cur_ = index;
        // The page switched away hides what it holds (loaders stop).
        if (isVisible()) {
            // Pages are notified only if the tab control itself is shown; otherwise their
            // effective visibility did not change. The old page may be null when the stored index
            // was invalid.
            if (old && old->isVisibleSelf()) notifyShown(*old, false);
            if (page(cur_)->isVisibleSelf()) notifyShown(*page(cur_), true);
        }
        relayout();
        invalidate();
        // Fired last, so handlers already see the new page as current.
        Event e;
        e.id = EVT_TAB_SELCHANGED;
        fireEvent(e);
    }
    return true;
}

bool TabCtrl::setCurSel(const std::string& pageName) {
    return setCurSel(pageIndex(pageName));
}

std::string TabCtrl::curPageName() const {
    Control* p = page(cur_);
    return p ? p->name() : std::string();
}

// Headers share the width equally unless "tabWidth" is set: 300 pixels and 3 pages give 100 each,
// so index 1 spans left + 100 to left + 200. A missing or zero "tabHeight" gives an empty
// rectangle, meaning no headers.
Rect TabCtrl::headerRect(int index) const {
    const int n = pageCount();
    const int h = std::atoi(attribute("tabHeight").c_str());
    if (index < 0 || index >= n || h <= 0) return {};
    const Rect& r = rect();
    int w = std::atoi(attribute("tabWidth").c_str());
    if (w <= 0) w = r.width() / n;
    Rect hr{r.left + index * w, r.top, r.left + (index + 1) * w, r.top + std::min(h, r.height())};
    // With a "tabWidth" of 120 in 300 pixels, index 2 is cut from 240-360 to 240-300. A header
    // that starts beyond the right edge becomes empty.
    hr.right = std::min(hr.right, r.right);
    return hr.right > hr.left ? hr : Rect{};
}

int TabCtrl::headerAt(int x, int y) const {
    for (int i = 0; i < pageCount(); ++i) {
        Rect hr = headerRect(i);
        // Right and bottom edges are exclusive, so a point on the border of two headers belongs to
        // the right one.
        if (x >= hr.left && x < hr.right && y >= hr.top && y < hr.bottom) return i;
    }
    return -1;
}

bool TabCtrl::clickHeader(int index) {
    // The width test also rejects an invalid index, for which headerRect() returns an empty
    // rectangle.
    if (!isVisible() || !isEnabled() || headerRect(index).width() <= 0) return false;
    setCurSel(index);
    return true;
}

bool ItemPanel::click() {
    if (!isVisible() || !isEnabled()) return false;
    if (auto* view = dynamic_cast<ListViewCtrl*>(parent())) {
        // Selection is updated before the click event fires, so handlers find the new state. In a
        // combo box EVT_CB_SELCHANGE therefore comes before EVT_ITEMPANEL_CLICK.
        view->setSelected(index_);
        // Choosing the entry is the drop-down's own work, whatever the
        // adapter's handler reports.
        if (auto* combo = dynamic_cast<ComboViewCtrl*>(view->parent())) combo->setCurSel(index_);
    }
    Event e;
    e.id = EVT_ITEMPANEL_CLICK;
    e.itemIndex = index_;
    fireEvent(e);
    return true;
}

ListViewCtrl::~ListViewCtrl() {
    // The adapter is shared and may outlive this view; a leftover entry would make its next
    // notification call a destroyed object.
    if (adapter_) adapter_->removeObserver(this);
}

bool ListViewCtrl::onAttribute(const std::string& key, const std::string& value, bool, bool& ok) {
    if (key == "template") {
        // An item layout held as its own resource.
        Application* a = app();
        pugi::xml_document doc;
        if (!a || !a->loadLayout(value, doc)) {
            ok = false;
            return true;
        }
        // The document is local to this call; setTemplate() keeps a copy.
        setTemplate(doc.document_element());
        return true;
    }
    if (key == "itemHeight" || key == "itemWidth") {
        try {
            (key == "itemHeight" ? itemHeight_ : itemWidth_) = std::stoi(value);
        } catch (const std::exception&) {
            ok = false;
        }
        return true;
    }
    return false;
}

void ListViewCtrl::onChildAdded(Control*) {}

const pugi::xml_node ListViewCtrl::templateNode() const {
    return template_.document_element();
}

// The copied root is renamed to "template" whatever it was called before. The node must not come
// from this view's own template, which is erased first. Existing panels are not rebuilt.
void ListViewCtrl::setTemplate(const pugi::xml_node& templ) {
    template_.reset();
    template_.append_copy(templ).set_name("template");
}

// All old panels are dropped, since their content was built by the previous adapter. panels_ holds
// raw pointers and is emptied before the children are destroyed. A null adapter leaves an empty
// list.
void ListViewCtrl::setAdapter(std::shared_ptr<ListAdapter> adapter) {
    if (adapter_) adapter_->removeObserver(this);
    adapter_ = std::move(adapter);
    panels_.clear();
    removeChildren();
    sel_ = -1;
    if (adapter_) adapter_->addObserver(this);
    refresh();
}

void ListViewCtrl::refresh() {
    // Every item built asks for a layout of the whole window: one pass at
    // the end instead, or the build grows with the square of the count.
    struct Batch {
        HostWindow* host;
        explicit Batch(HostWindow* h) : host(h) {
            if (host) host->beginLayoutBatch();
        }
        // Ending the batch in a destructor pairs it with its start on every way out of refresh(),
        // including an exception from the adapter.
        ~Batch() {
            if (host) host->endLayoutBatch();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
    } batch(host());
    // A negative count from the adapter is treated as an empty list.
    int n = adapter_ ? std::max(0, adapter_->getCount()) : 0;
    // Keep the panels there are (the adapter finds their children built),
    // add or drop the difference.
    while (static_cast<int>(panels_.size()) > n) {
        // Panels leave from the end, so the rest keep their index: going from 5 items to 3 drops
        // panels 4 and 3. The pointer is taken out of panels_ before removeChild() destroys its
        // target.
        Control* last = panels_.back();
        panels_.pop_back();
        removeChild(last);
    }
    while (static_cast<int>(panels_.size()) < n) {
        auto* p = static_cast<ItemPanel*>(addChild(std::make_unique<ItemPanel>()));
        // The item panel takes the template root's own attributes (size,
        // colours), not its name.
        for (auto a : template_.document_element().attributes()) {
            std::string k = a.name();
            // Set as loading, so a new panel does not ask for layout and painting for each
            // attribute.
            if (k != "name" && k != "id") p->setAttribute(k, a.value(), true);
        }
        panels_.push_back(p);
    }
    for (int i = 0; i < n; ++i) {
        // A reused panel still has the handlers of its last binding; without this, each refresh
        // would add another set and one click would run them repeatedly.
        panels_[static_cast<size_t>(i)]->clearSubscriptions();
        panels_[static_cast<size_t>(i)]->setItemIndex(i);
        adapter_->getView(i, panels_[static_cast<size_t>(i)], template_.document_element());
    }
    // The selection follows the position, not the item: it survives while the index is in range
    // and is cleared otherwise.
    if (sel_ >= n) sel_ = -1;
    relayout();
    invalidate();
    if (auto* combo = dynamic_cast<ComboViewCtrl*>(parent())) combo->onListChanged();
}

int ListViewCtrl::itemCount() const {
    return static_cast<int>(panels_.size());
}

ItemPanel* ListViewCtrl::itemPanel(int index) const {
    if (index < 0 || index >= itemCount()) return nullptr;
    return panels_[static_cast<size_t>(index)];
}

void ListAdapter::notifyDataSetChanged() {
    // Works on a copy, so an observer list changed during a refresh does not upset the loop.
    auto copy = observers_;
    for (auto* v : copy)
        v->refresh();
}

void ListAdapter::addObserver(ListViewCtrl* v) {
    observers_.push_back(v);
}

void ListAdapter::removeObserver(ListViewCtrl* v) {
    std::erase(observers_, v);
}

ComboViewCtrl::ComboViewCtrl(std::string tag) : Control(std::move(tag)) {}

bool ComboViewCtrl::onAttribute(const std::string& key, const std::string& value, bool, bool& ok) {
    std::vector<int> v;
    if (key == "curSel") {
        if (!parseInts(value, v) || v.size() != 1) {
            ok = false;
            return true;
        }
        // Applied once the list has items.
        pendingSel_ = v[0];
        if (list_ && list_->itemCount() > 0) setCurSel(v[0]);
        return true;
    }
    if (key == "dropDown") {
        if (!parseInts(value, v) || v.size() != 2) {
            ok = false;
            return true;
        }
        dropW_ = v[0];
        dropH_ = v[1];
        return true;
    }
    return false;
}

void ComboViewCtrl::onChildAdded(Control* c) {
    // The first list view added becomes the drop-down; later ones are ordinary children.
    if (auto* lv = dynamic_cast<ListViewCtrl*>(c); lv && !list_) {
        list_ = lv;
        // The list drops down on demand; it is not part of the field.
        lv->setVisible(false, false);
    }
}

// Called at the end of each list refresh. If entry 4 was chosen and 3 items remain, the selection
// is dropped, and a pending index of 1 would then be selected, which also fires EVT_CB_SELCHANGE.
void ComboViewCtrl::onListChanged() {
    int n = list_ && list_->adapter() ? list_->adapter()->getCount() : 0;
    if (cur_ >= n) cur_ = -1;
    if (cur_ < 0 && pendingSel_ >= 0 && pendingSel_ < n) setCurSel(pendingSel_);
}

bool ComboViewCtrl::setCurSel(int index) {
    if (!list_ || !list_->adapter()) {
        // Without an adapter the index is remembered for the first refresh that has enough items,
        // and false tells the caller it is not in effect yet.
        pendingSel_ = index;
        return false;
    }
    int n = list_->adapter()->getCount();
    // -1 is valid and means no selection; it clears the text of the field.
    if (index < -1 || index >= n) return false;
    cur_ = index;
    list_->setSelected(index);
    setText(index >= 0 ? list_->adapter()->getItemDesc(index) : std::string());
    // Fired on every successful call, even if the index did not change, unlike
    // TabCtrl::setCurSel().
    Event e;
    e.id = EVT_CB_SELCHANGE;
    e.itemIndex = index;
    fireEvent(e);
    return true;
}

}  // namespace qor::ui
