#pragma once
// The control tree: one Control per layout element, with the kinds the
// layouts use, events, geometry and list adapters.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "transport/base/string_util.h"

namespace qor::ui {

class Application;
class HostWindow;
class Control;
class MenuModel;

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// Event ids the application subscribes to or handles.
inline constexpr int EVT_KEYUP = 8202;
inline constexpr int EVT_CMD = 10000;
inline constexpr int EVT_ITEMPANEL_CLICK = 10007;
inline constexpr int EVT_CB_SELCHANGE = 10011;
inline constexpr int EVT_TAB_SELCHANGED = 10012;

// Key codes of keyDown (the Windows virtual-key numbers) and modifiers.
inline constexpr uint32_t VK_BACK = 0x08;
inline constexpr uint32_t VK_RETURN = 0x0D;
inline constexpr uint32_t VK_ESCAPE = 0x1B;
inline constexpr uint32_t VK_END = 0x23;
inline constexpr uint32_t VK_HOME = 0x24;
inline constexpr uint32_t VK_LEFT = 0x25;
inline constexpr uint32_t VK_RIGHT = 0x27;
inline constexpr uint32_t VK_DELETE = 0x2E;
inline constexpr unsigned MOD_CONTROL = 1;
inline constexpr unsigned MOD_SHIFT = 2;

// The commands of the edit menu (the ids its document gives its items).
inline constexpr int EDIT_MENU_CUT = 1;
inline constexpr int EDIT_MENU_COPY = 2;
inline constexpr int EDIT_MENU_PASTE = 3;
inline constexpr int EDIT_MENU_SELECT_ALL = 4;

struct Event {
    int id = 0;
    Control* sender = nullptr;
    std::string nameFrom;
    int idFrom = 0;
    // Cleared by a handler that wants the event to stop where it is.
    bool bubbleUp = true;
    int itemIndex = -1;  // item-panel clicks
    uint32_t key = 0;    // key-up: the key code (or character)
};
using EventHandler = std::function<bool(Event&)>;

// Called once per frame by the host while registered.
class TimelineHandler {
public:
    virtual ~TimelineHandler() = default;
    virtual void onNextFrame() = 0;
};

class Control {
public:
    explicit Control(std::string tag);
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const std::string& tag() const { return tag_; }
    const std::string& name() const { return name_; }
    int id() const { return id_; }

    // Tree.
    Control* parent() const { return parent_; }
    const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
    Control* addChild(std::unique_ptr<Control> child);
    void removeChildren();
    void removeChild(Control* child);
    Control* findByName(const std::string& name, bool deep = true);
    Control* findById(int id, bool deep = true);
    template <class T>
    T* findAs(const std::string& name) {
        return dynamic_cast<T*>(findByName(name));
    }
    // Inflates the children of a template (list items, run-time content).
    bool createChildren(const pugi::xml_node& templ);
    bool createChildren(const std::string& xml);

    // The host window the control lives in and its application (null while
    // the control is not in a window).
    HostWindow* host() const;
    Application* app() const;
    void attachTo(HostWindow* host, Application* app);

    // Attributes. Run-time changes (loading false) also update the layout
    // and redraw. False when the value is refused (the old one stays).
    bool setAttribute(const std::string& key, const std::string& value, bool loading = false);
    std::string attribute(const std::string& key) const;
    bool hasAttribute(const std::string& key) const { return attrs_.count(key) > 0; }

    // Text, state.
    const std::string& text() const { return text_; }
    virtual void setText(const std::string& text);
    bool isVisibleSelf() const { return visible_; }
    // Visible with every ancestor (and, inside a tab, on the selected page).
    bool isVisible() const;
    void setVisible(bool visible, bool redraw = true);
    bool isEnabled() const;  // with every ancestor
    void setEnabled(bool enabled, bool redraw = true);
    bool isChecked() const { return checked_; }
    virtual void setChecked(bool checked);
    uintptr_t userData() const { return userData_; }
    void setUserData(uintptr_t data) { userData_ = data; }

    // Geometry in window coordinates, computed by the layout pass.
    const Rect& rect() const { return rect_; }
    void setRect(const Rect& r) { rect_ = r; }
    // Wanted size when the layout gives none (-1: fill the parent).
    virtual std::pair<int, int> desiredSize() const { return {-1, -1}; }
    int redrawCount() const { return redraws_; }
    void invalidate();

    // Events: own subscribers first, then (while bubbleUp) those of the
    // ancestors, then the host window's event map.
    int subscribeEvent(int eventId, EventHandler handler);
    void unsubscribeEvent(int subscription);
    // Drops the subscriptions of this control and its subtree (an item panel
    // handed back to its adapter is subscribed afresh).
    void clearSubscriptions();
    bool fireEvent(Event& e);
    bool fireCommand();

    // Input from the host or the test driver; false when the control does
    // not take it (hidden, disabled, wrong kind).
    virtual bool click();
    virtual bool typeChar(char32_t c);
    // Keys that are not characters (caret moves, deletes, Ctrl shortcuts:
    // letters as upper-case 'A'..'Z'); true when taken.
    virtual bool keyDown(uint32_t key, unsigned mods);
    virtual bool keyUp(uint32_t key);
    // The middle button (X: paste the primary selection).
    virtual bool middleClick();
    // The right button at a screen point (an edit's context menu).
    virtual bool rightClick(int screenX, int screenY);

protected:
    // Kind-specific attributes; true when taken.
    virtual bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok);
    virtual void onChildAdded(Control*) {}
    // After setVisible changed the control's own visibility.
    virtual void onVisibleChanged(bool /*visible*/) {}
    // The control came on screen or left it: its own visibility, an
    // ancestor's, or the tab page it lies on selected or switched away.
    // Hidden, a timeline handler stops (nothing of it would show).
    virtual void onShownChanged(bool shown);
    // Tells the subtree under c, down to what stays hidden on its own.
    static void notifyShown(Control& c, bool shown);
    void relayout();

private:
    friend class LayoutLoader;
    std::string tag_;
    std::string name_;
    int id_ = 0;
    std::string text_;
    std::map<std::string, std::string> attrs_;
    bool visible_ = true;
    bool enabled_ = true;
    bool checked_ = false;
    uintptr_t userData_ = 0;
    Rect rect_;
    int redraws_ = 0;
    Control* parent_ = nullptr;
    std::vector<std::unique_ptr<Control>> children_;
    // Set by the host when this control registers as a timeline handler, so
    // that its destruction unregisters it (a base destructor can no longer
    // see the derived handler).
    TimelineHandler* timeline_ = nullptr;
    friend class HostWindow;
    HostWindow* host_ = nullptr;
    Application* app_ = nullptr;
    struct Sub {
        int token;
        int eventId;
        EventHandler handler;
    };
    std::vector<Sub> subs_;
    int nextSub_ = 1;
};

// Kinds. The tag each is created for is given by the class registry.
class ButtonCtrl : public Control {
public:
    using Control::Control;
    bool click() override;
};

class CheckBoxCtrl : public Control {
public:
    using Control::Control;
    bool click() override;
};

class RadioBoxCtrl : public Control {
public:
    using Control::Control;
    bool click() override;
    void setChecked(bool checked) override;  // unchecks the sibling radios
};

class LinkCtrl : public ButtonCtrl {
public:
    using ButtonCtrl::ButtonCtrl;
};

// A single-line edit with a caret and a selection (both in characters).
// Ctrl+V and the middle button paste (the clipboard and the primary
// selection through the application's clipboard back end), Ctrl+A selects
// all, Ctrl+C copies the selection, Ctrl+X cuts it. The right button takes
// the focus and opens the application's edit menu (cut, copy, paste, select
// all), its entries enabled as the field allows. Pasted text keeps the limits of typing:
// line breaks are dropped, a digits-only edit takes digits (spaces and
// dashes between them are dropped, anything else refuses the paste) and
// the text is cut at the maximum length.
class EditCtrl : public Control {
public:
    using Control::Control;
    const std::string& cueText() const { return cue_; }
    int maxLength() const { return maxLen_; }
    bool digitsOnly() const { return digits_; }
    bool readOnly() const { return readOnly_; }
    void setText(const std::string& text) override;  // caret to the end
    bool typeChar(char32_t c) override;              // BS (8) deletes before the caret
    bool keyDown(uint32_t key, unsigned mods) override;
    bool keyUp(uint32_t key) override;
    bool middleClick() override;
    bool rightClick(int screenX, int screenY) override;
    bool click() override { return false; }
    // The edit menu as the field's state allows it now: cut with a
    // selection in an editable field, copy with a selection, paste in an
    // editable field while the clipboard holds text, select all with text;
    // nothing leaves a password field. False when there is no menu.
    bool contextMenu(MenuModel& out) const;
    // Runs an entry of the edit menu (EDIT_MENU_*) when it is enabled.
    bool editCommand(int id);

    size_t caret() const { return caret_; }
    void setCaret(size_t pos);
    // Selected range [first, second); empty when both are equal.
    std::pair<size_t, size_t> selection() const;
    void selectAll();
    // Inserts text at the caret (over the selection) within the limits;
    // false when nothing could be inserted.
    bool paste(const std::string& utf8);

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;

private:
    bool editable() const;
    bool deleteSelection(std::u32string& t);
    void store(const std::u32string& t);
    std::string cue_;
    int maxLen_ = 0;
    bool digits_ = false;
    bool readOnly_ = false;
    size_t caret_ = 0;
    size_t anchor_ = 0;  // the selection's other end
};

// Read-only rich text; "src" names a resource ("type:name") whose text it shows.
class RichEditCtrl : public EditCtrl {
public:
    using EditCtrl::EditCtrl;
    bool typeChar(char32_t) override { return false; }

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;
};

// A tab control: its page children are selected by index or name; only the
// selected page is visible.
class TabCtrl : public Control {
public:
    using Control::Control;
    int curSel() const { return cur_; }
    bool setCurSel(int index);
    bool setCurSel(const std::string& pageName);
    Control* page(int index) const;
    int pageCount() const;
    int pageIndex(const std::string& name) const;
    std::string curPageName() const;
    // The header strip ("tabHeight" high, 0: none) holds one header per
    // page, "tabWidth" wide or the strip shared evenly.
    Rect headerRect(int index) const;
    int headerAt(int x, int y) const;
    // A click on a header selects its page.
    bool clickHeader(int index);

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;
    void onChildAdded(Control* c) override;

private:
    int cur_ = 0;
};

class ListAdapter;

// Hosts one item of a list or tile view; its click carries the item index.
class ItemPanel : public Control {
public:
    ItemPanel() : Control("itempanel") {}
    int itemIndex() const { return index_; }
    void setItemIndex(int i) { index_ = i; }
    bool click() override;

private:
    int index_ = -1;
};

// List and tile views: items come from an adapter that fills item panels
// inflated from the view's template. Panels are kept and handed back to the
// adapter on every refresh (recycling).
class ListViewCtrl : public Control {
public:
    using Control::Control;
    ~ListViewCtrl() override;
    void setAdapter(std::shared_ptr<ListAdapter> adapter);
    ListAdapter* adapter() const { return adapter_.get(); }
    // Rebuilds the items from the adapter.
    void refresh();
    int itemCount() const;
    ItemPanel* itemPanel(int index) const;
    const pugi::xml_node templateNode() const;
    // The item template: an element whose children make one item.
    void setTemplate(const pugi::xml_node& templ);
    int selected() const { return sel_; }
    void setSelected(int i) { sel_ = i; }
    bool isTile() const { return tag() == "tileview"; }

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;
    void onChildAdded(Control* c) override;

private:
    friend class LayoutLoader;
    std::shared_ptr<ListAdapter> adapter_;
    pugi::xml_document template_;
    std::vector<ItemPanel*> panels_;
    int sel_ = -1;
    int itemHeight_ = 0, itemWidth_ = 0;
};

// A drop-down: an edit field showing the current item's text and a list
// view with the items of its adapter.
class ComboViewCtrl : public Control {
public:
    explicit ComboViewCtrl(std::string tag);
    ListViewCtrl* listView() const { return list_; }
    int curSel() const { return cur_; }
    bool setCurSel(int index);
    int dropWidth() const { return dropW_; }
    int dropHeight() const { return dropH_; }
    // The list's items changed: an initial selection waiting for items is
    // applied now.
    void onListChanged();

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;
    void onChildAdded(Control* c) override;

private:
    ListViewCtrl* list_ = nullptr;
    int cur_ = -1;
    int pendingSel_ = -1;
    int dropW_ = 0, dropH_ = 0;
};

// The adapter interface of list, tile and combo views.
class ListAdapter : public std::enable_shared_from_this<ListAdapter> {
public:
    virtual ~ListAdapter() = default;
    virtual int getCount() = 0;
    // Fills panel for position; a panel without children is inflated from
    // templ first (panel->createChildren(templ)).
    virtual void getView(int position, Control* panel, const pugi::xml_node& templ) = 0;
    // Text a combo view shows for an item.
    virtual std::string getItemDesc(int) { return {}; }
    void notifyDataSetChanged();
    void addObserver(ListViewCtrl* v);
    void removeObserver(ListViewCtrl* v);

private:
    std::vector<ListViewCtrl*> observers_;
};

// Appends one code point as UTF-8 (the program's one encoder).
using ::qor::appendUtf8;

// The plain text of a rich-text document (paragraphs as new lines);
// text that is not rich text is returned as it is.
std::string richTextToPlain(std::string_view rtf);

// Parses "#rrggbb", "#rrggbbaa" and "rgb(r,g,b)" / "rgba(r,g,b,a)"; false when malformed.
bool parseColour(const std::string& text, uint32_t& rgba);

}  // namespace qor::ui
