/*
 * Draws a window's control tree in a recursive walk, and finds the control under a point in a
 * second walk that asks front controls first. paintWindow and paintSubtree store the pointer state
 * in ps_, paint, and empty it again, so hover, press and focus looks exist only within such a
 * call. For a visible control that meets the clip, the walk saves the target, clips to the
 * control, draws it and then its children. Looks come from string attributes, with the UI
 * definition or constants as fallback. caretAt repeats the text geometry of paintControl, so the
 * two must change together.
 */
#include "ui/render/painter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ui/toolkit/application.h"

namespace qor::ui {

namespace {
// Colours are packed 0xRRGGBBAA, so the lowest byte is the opacity: ff is solid, and the
// selection's 4d is 77 of 255, about 30 percent.
constexpr uint32_t kDefaultText = 0x17233dff;
constexpr uint32_t kCueText = 0xa0a6b2ff;
constexpr uint32_t kSelection = 0x3d8ee64d;  // translucent over the text
constexpr uint32_t kSelectedTab = 0x2d8cf0ff;

// The byte offset of the first n characters of UTF-8 text.
size_t utf8Prefix(const std::string& s, size_t n) {
    // A byte of the form 10xxxxxx continues a character; any other starts one and uses up one of
    // n. The loop stops where the next character starts, so a cut never splits one: two characters
    // of "aéb" give offset 3. An n past the end gives the whole size.
    size_t i = 0;
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n-- == 0) break;
    return i;
}

size_t utf8Count(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s)
        n += (ch & 0xC0) != 0x80;
    return n;
}

// Tags whose text paintControl draws. Any other tag ends after its background unless an earlier
// branch handled it, so a new kind of text control has to be added here.
bool takesText(const Control& c) {
    const std::string& t = c.tag();
    // Image buttons draw their text over the skin.
    return t == "text" || t == "button" || t == "imgbtn" || t == "link" || t == "check" || t == "radio" ||
           t == "radio2" || t == "edit" || t == "richedit" || t == "caption";
}

bool isCheckLike(const Control& c) {
    const std::string& t = c.tag();
    return t == "check" || t == "radio" || t == "radio2";
}

// The tag decides only while the attribute is unset; an unknown value ends at left, even on a
// button.
unsigned alignOf(const Control& c) {
    std::string a = c.attribute("align");
    if (a == "center") return kAlignCenter;
    if (a == "right") return kAlignRight;
    if (a.empty() && (c.tag() == "button" || c.tag() == "imgbtn" || c.tag() == "link")) return kAlignCenter;
    return kAlignLeft;
}

unsigned valignOf(const Control& c) {
    std::string a = c.attribute("valign");
    if (a == "top") return kVAlignTop;
    if (a == "bottom") return kVAlignBottom;
    if (a.empty() && c.tag() == "richedit") return kVAlignTop;
    return kVAlignMiddle;
}

// Reads "left,top,right,bottom": "4,2,4,2" turns {10,10,110,34} into {14,12,106,32}. With fewer
// than four numbers the whole inset is ignored.
Rect insetOf(const Control& c, Rect r) {
    int l = 0, t = 0, ri = 0, b = 0;
    std::string in = c.attribute("inset");
    if (!in.empty() && std::sscanf(in.c_str(), "%d,%d,%d,%d", &l, &t, &ri, &b) == 4)
        r = {r.left + l, r.top + t, r.right - ri, r.bottom - b};
    return r;
}
}  // namespace

// Builds the font in layers, each overriding the one before: FontSpec's defaults, the UI
// definition, a fixed 13 for richedit, then the control's own attribute. An attribute that names
// only bold keeps the face and size found so far.
FontSpec Painter::fontOf(const Control& c) const {
    FontSpec base;
    base.face = app_.uidef().fontFace();
    if (app_.uidef().fontSize() > 0) base.size = app_.uidef().fontSize();
    if (c.tag() == "richedit") base.size = 13;
    return parseFontSpec(c.attribute("font"), base);
}

// The fallback serves both an unset attribute and text that doesn't resolve. Callers pass 0, which
// has no opacity, to mean that nothing is drawn.
uint32_t Painter::colourOf(const Control& c, const std::string& key, uint32_t fallback) const {
    uint32_t v = 0;
    std::string text = c.attribute(key);
    if (text.empty() || !resolveColour(text, &app_.uidef(), v)) return fallback;
    return v;
}

Skin* Painter::skinOf(const Control& c, const std::string& key) {
    std::string name = c.attribute(key);
    return name.empty() ? nullptr : SkinPool::of(app_).get(name);
}

// The order of the tests is the priority: iconIndex, check-like states, disabled, checked,
// pressed, hover. From disabled on, a skin with too few states for a rule falls through to the
// next one.
int Painter::skinState(const Control& c, const Skin& s) const {
    int n = s.states();
    if (c.hasAttribute("iconIndex")) return std::atoi(c.attribute("iconIndex").c_str());
    const std::string& t = c.tag();
    if (t == "check" || t == "radio" || t == "radio2") {
        // Two or three states: unchecked, checked (, disabled); four and
        // more: unchecked and checked, each with its hover state.
        if (n < 4) return c.isChecked() && n > 1 ? 1 : 0;
        // The states come in pairs, plain and hover. A checked box under the pointer starts at 2
        // and moves to 3.
        int st = c.isChecked() ? 2 : 0;
        if (&c == ps_.hover && n > st + 1) ++st;
        return st < n ? st : 0;
    }
    if (!c.isEnabled() && n > 3) return 3;
    // Any other control marked as chosen (a product tile) shows its skin's
    // checked look: the second of two states, the pushed one of more.
    if (c.isChecked() && n > 1) return n == 2 ? 1 : 2;
    if (&c == ps_.pressed && n > 2) return 2;
    // A pressed control whose skin has only two states arrives here and borrows the hover look.
    if ((&c == ps_.hover || &c == ps_.pressed) && n > 1) return 1;
    return 0;
}

void Painter::paintBackground(Control& c, RenderTarget& rt) {
    const Rect& r = c.rect();
    uint32_t bg = colourOf(c, "colorBkgnd", 0);
    if (colourAlpha(bg)) rt.fillRect(r, bg);
    // A check or radio box draws its skin as the box beside its text.
    if (Skin* s = skinOf(c); s && !isCheckLike(c)) s->draw(rt, r, skinState(c, *s), 255);
    uint32_t border = colourOf(c, "colorBorder", 0);
    if (colourAlpha(border)) rt.strokeRect(r, border);
}

// The text area comes from c.rect(), which is why paintControl moves that rectangle for a moment
// to put text beside a box. The disabled look comes last, so it also applies to a hover colour; it
// replaces the opacity byte, turning 0x17233dff into 0x17233d80.
void Painter::paintText(Control& c, RenderTarget& rt, const std::string& text) {
    Rect r = insetOf(c, c.rect());
    uint32_t colour = colourOf(c, "colorText", kDefaultText);
    if (&c == ps_.hover && c.hasAttribute("colorTextHover")) colour = colourOf(c, "colorTextHover", colour);
    if (!c.isEnabled()) colour = (colour & 0xffffff00) | 0x80;
    rt.drawText(text, r, fontOf(c), colour, alignOf(c), valignOf(c),
                c.tag() == "richedit" || c.attribute("multiLines") == "1");
}

void Painter::paintTabHeaders(TabCtrl& tab, RenderTarget& rt) {
    Skin* skin = skinOf(tab, "tabSkin");
    const uint32_t text = colourOf(tab, "colorText", kDefaultText);
    // The selected header's skin state is the coloured one: white reads on it.
    const uint32_t selText = colourOf(tab, "colorTextSel", skin ? 0xffffffffu : kSelectedTab);
    for (int i = 0; i < tab.pageCount(); ++i) {
        Rect hr = tab.headerRect(i);
        if (hr.width() <= 0) continue;
        const bool sel = i == tab.curSel();
        if (skin) {
            // Normal, hover, selected: the selected header takes the last state.
            int n = skin->states();
            // Three states give index 2 for the selected header, two give 1 and a single one 0.
            skin->draw(rt, hr, sel && n > 1 ? std::min(2, n - 1) : 0, 255);
        } else if (sel) {
            rt.fillRect({hr.left, hr.bottom - 2, hr.right, hr.bottom}, kSelectedTab);
        }
        std::string title = tab.page(i)->attribute("title");
        if (!title.empty())
            rt.drawText(title, hr, fontOf(tab), sel ? selText : text, kAlignCenter, kVAlignMiddle);
    }
}

// Draws one control without its children. Custom drawing replaces everything here, a tab control
// stops after its headers, and a combo view after its button and text. What remains is plain text,
// plus caret, selection and composition for a focused edit.
void Painter::paintControl(Control& c, RenderTarget& rt) {
    if (auto* own = dynamic_cast<CustomPaint*>(&c)) {
        own->paint(rt, *this);
        return;
    }
    paintBackground(c, rt);
    const std::string& tag = c.tag();
    const Rect& r = c.rect();
    if (auto* tab = dynamic_cast<TabCtrl*>(&c)) {
        paintTabHeaders(*tab, rt);
        return;
    }
    if ((tag == "check" || tag == "radio") && !skinOf(c)) {
        // The plain box is 14 pixels square and centred in the height: in a control 24 high it
        // starts 5 below the top.
        Rect box{r.left, r.top + (r.height() - 14) / 2, r.left + 14, r.top + (r.height() - 14) / 2 + 14};
        rt.strokeRect(box, 0xb0b6c2ff);
        if (c.isChecked())
            rt.fillRect({box.left + 3, box.top + 3, box.right - 3, box.bottom - 3}, 0x2d8cf0ff);
    }
    // Skinned box at its own size, then the "icon" skin, then the text.
    int textLeft = r.left;
    if (Skin* box = isCheckLike(c) ? skinOf(c) : nullptr) {
        auto [bw, bh] = box->size();
        // Box and icon keep their own size unless the control is smaller. From a left edge of 10,
        // a box 16 wide puts the text at 30, and an icon 16 wide moves it on to 50.
        bw = std::min(bw, r.width());
        bh = std::min(bh, r.height());
        int top = r.top + (r.height() - bh) / 2;
        box->draw(rt, {r.left, top, r.left + bw, top + bh}, skinState(c, *box), 255);
        textLeft = r.left + bw + 4;
        if (Skin* icon = skinOf(c, "icon")) {
            auto [iw, ih] = icon->size();
            iw = std::min(iw, std::max(0, r.right - textLeft));
            ih = std::min(ih, r.height());
            int itop = r.top + (r.height() - ih) / 2;
            icon->draw(rt, {textLeft, itop, textLeft + iw, itop + ih}, 0, 255);
            textLeft += iw + 4;
        }
    }
    if (auto* combo = dynamic_cast<ComboViewCtrl*>(&c)) {
        // Without a list, an adapter or a selection the text stays empty. It ends 4 pixels before
        // the button, so a long entry is shortened instead of running under it.
        std::string text;
        if (combo->listView() && combo->listView()->adapter() && combo->curSel() >= 0)
            text = combo->listView()->adapter()->getItemDesc(combo->curSel());
        Skin* btn = skinOf(c, "btnSkin");
        Rect textRect = r;
        if (btn) {
            auto [bw, bh] = btn->size();
            Rect br{r.right - bw - 6, r.top + (r.height() - bh) / 2, r.right - 6,
                    r.top + (r.height() - bh) / 2 + bh};
            btn->draw(rt, br, 0, 255);
            textRect.right = br.left - 4;
        }
        rt.drawText(text, textRect, fontOf(c), colourOf(c, "colorText", kDefaultText), alignOf(c),
                    kVAlignMiddle);
        return;
    }
    if (!takesText(c)) return;
    std::string text = c.text();
    if (tag == "edit" && c.attribute("password") == "1") text = std::string(utf8Count(text), '*');
    bool focused = tag == "edit" && &c == ps_.focus;
    const std::string& preedit = focused ? ps_.preedit : std::string();
    // The composition shows at the caret.
    auto* edit = dynamic_cast<EditCtrl*>(&c);
    // Caret and selection count characters, while splitting and measuring need bytes. With text
    // "ab", the caret after "a" and "xy" being composed, shown is "axyb", caretByte is 1 and the
    // composition ends at byte 3.
    size_t caretByte = text.size();
    if (focused && edit) caretByte = utf8Prefix(text, edit->caret());
    std::string shown = text.substr(0, caretByte) + preedit + text.substr(caretByte);
    // The hint gives way while the field holds the caret: the caret stands
    // where typing goes, which in a centred field is the hint's middle.
    if (tag == "edit" && text.empty() && preedit.empty() && !focused) {
        std::string cue = c.attribute("cueText");
        if (!cue.empty()) {
            Rect tr = insetOf(c, r);
            rt.drawText(cue, tr, fontOf(c), kCueText, alignOf(c), kVAlignMiddle);
        }
    } else if (isCheckLike(c) && (skinOf(c) || tag != "radio2")) {
        // Text beside the box.
        Rect saved = c.rect();
        // Narrowed for this one call and put back at once, since hit testing and later painting
        // read the same rectangle.
        c.setRect({skinOf(c) ? textLeft : saved.left + 20, saved.top, saved.right, saved.bottom});
        paintText(c, rt, text);
        c.setRect(saved);
    } else {
        paintText(c, rt, shown);
    }
    if (focused) {
        // The composition is underlined; the caret ends it.
        Rect tr = insetOf(c, r);
        FontSpec f = fontOf(c);
        int all = rt.measureText(shown, f).first;
        auto widthOf = [&](size_t bytes) { return rt.measureText(shown.substr(0, bytes), f).first; };
        unsigned a = alignOf(c);
        // Recomputes where the aligned text starts: 40 pixels centred in a field from 100 to 200
        // start at 130. Caret, underline and selection are offsets from here.
        int x0 = a == kAlignCenter  ? tr.left + (tr.width() - all) / 2
                 : a == kAlignRight ? tr.right - all
                                    : tr.left;
        // The height follows from the font size and not from the text, so an empty field shows a
        // caret too: size 12 gives 14, which is 5 to 19 in a control 24 high.
        int fh = f.size + 2;
        int top = r.top + (r.height() - fh) / 2, bottom = r.top + (r.height() + fh) / 2;
        uint32_t colour = colourOf(c, "colorText", kDefaultText);
        int atCaret = widthOf(caretByte);
        int afterPreedit = widthOf(caretByte + preedit.size());
        if (!preedit.empty()) rt.fillRect({x0 + atCaret, bottom, x0 + afterPreedit, bottom + 1}, colour);
        // Selection offsets refer to text, but widths are measured in shown; the two are equal
        // only while nothing is being composed.
        if (edit && preedit.empty()) {
            auto [s0, s1] = edit->selection();
            if (s0 < s1) {
                int xa = widthOf(utf8Prefix(text, s0)), xb = widthOf(utf8Prefix(text, s1));
                rt.fillRect({x0 + xa, top, x0 + xb, bottom}, kSelection);
            }
        }
        rt.fillRect({x0 + afterPreedit + 1, top, x0 + afterPreedit + 2, bottom}, kDefaultText);
    }
}

// Measures each prefix of the text and keeps the boundary nearest to x. With the text starting at
// 100 and two characters of 10 pixels, x = 114 gives distances 14, 4 and 6, so the answer is 1. A
// tie keeps the earlier position. Masking, inset, font and alignment must match what paintControl
// draws, or the caret lands away from the click.
size_t Painter::caretAt(Control& c, RenderTarget& rt, int x) {
    std::string text = c.text();
    if (c.attribute("password") == "1") text = std::string(utf8Count(text), '*');
    Rect tr = insetOf(c, c.rect());
    FontSpec f = fontOf(c);
    int all = rt.measureText(text, f).first;
    unsigned a = alignOf(c);
    int x0 = a == kAlignCenter  ? tr.left + (tr.width() - all) / 2
             : a == kAlignRight ? tr.right - all
                                : tr.left;
    size_t n = utf8Count(text), best = 0;
    int bestDist = std::abs(x - x0);
    for (size_t i = 1; i <= n; ++i) {
        int d = std::abs(x - (x0 + rt.measureText(text.substr(0, utf8Prefix(text, i)), f).first));
        if (d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}

void Painter::paintSubtree(Control& c, RenderTarget& rt, const PointerState& ps) {
    ps_ = ps;
    paintTree(c, rt);
    // Emptied so that no pointer to a control outlives the call.
    ps_ = {};
}

void Painter::paintTree(Control& c, RenderTarget& rt) {
    if (!c.isVisibleSelf()) return;
    const Rect& r = c.rect();
    // Outside the damaged area nothing of it (children lie inside it) shows.
    if (!rt.inClip(r)) return;
    ++painted_;
    // Each level intersects its rectangle with its parent's clip; the matching restore brings the
    // parent's clip back before the next sibling.
    rt.save();
    rt.clipRect(r);
    paintControl(c, rt);
    for (const auto& child : c.children()) {
        // Only the selected page of a tab control is drawn.
        if (auto* tab = dynamic_cast<TabCtrl*>(&c)) {
            if (tab->page(tab->curSel()) != child.get() && child->tag() == "page") continue;
        }
        // The list is a child in the tree but is drawn on a surface of its own, so here it would
        // appear inside the combo.
        if (auto* combo = dynamic_cast<ComboViewCtrl*>(&c); combo && child.get() == combo->listView())
            continue;
        paintTree(*child, rt);
    }
    rt.restore();
}

void Painter::paintWindow(HostWindow& w, RenderTarget& rt, const PointerState& ps) {
    ps_ = ps;
    paintTree(w.root(), rt);
    ps_ = {};
}

// Right and bottom edges count as outside, so neighbours that share an edge never both match. A
// hidden or disabled parent hides everything below it. A combo answers for its whole area before
// its children are asked. Null from a child lets the search go on to what lies beneath it.
Control* hitTest(Control& root, int x, int y) {
    if (!root.isVisibleSelf() || !root.isEnabled()) return nullptr;
    const Rect& r = root.rect();
    if (x < r.left || y < r.top || x >= r.right || y >= r.bottom) return nullptr;
    if (auto* combo = dynamic_cast<ComboViewCtrl*>(&root)) return combo;
    auto* tab = dynamic_cast<TabCtrl*>(&root);
    // A page header answers for its tab control (TabCtrl::headerAt tells which).
    if (tab && tab->headerAt(x, y) >= 0) return tab;
    // Later children lie on top.
    for (auto it = root.children().rbegin(); it != root.children().rend(); ++it) {
        if (tab && (*it)->tag() == "page" && tab->page(tab->curSel()) != it->get()) continue;
        if (Control* hit = hitTest(**it, x, y)) return hit;
    }
    const std::string& t = root.tag();
    if (t == "button" || t == "imgbtn" || t == "link" || t == "check" || t == "radio" || t == "radio2" ||
        t == "edit" || t == "itempanel")
        return &root;
    return nullptr;
}

}  // namespace qor::ui
