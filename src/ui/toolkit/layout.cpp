/*
 * Builds control trees from layout XML and, in a separate pass, computes their rectangles. Loading
 * creates a control for an element, applies its attributes, then recurses into its children;
 * problems go into a list of errors and the rest still loads. The geometry pass runs from the top
 * down: layoutTree sets the root's rectangle, and layoutChildren derives those of the children
 * from it and recurses through place. Both recursions stop at kMaxDepth.
 */
#include "ui/toolkit/layout.h"

#include <algorithm>
#include <cstdlib>

#include "ui/toolkit/application.h"

namespace qor::ui {

namespace {

// Deep layouts are refused rather than recursed into without end.
constexpr int kMaxDepth = 64;

// Turns a backslash followed by n into a line break; a backslash before anything else, or at the
// end, stays.
std::string unescapeText(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

void applyOne(Control& c, const std::string& key, const std::string& value,
              std::vector<std::string>* errors) {
    std::string v = key == "text" ? unescapeText(value) : value;
    if (!c.setAttribute(key, v, true) && errors)
        errors->push_back("<" + c.tag() + " name=\"" + c.name() + "\">: attribute " + key + "=\"" + value +
                          "\" refused");
}

std::unique_ptr<Control> createAt(Application* app, const pugi::xml_node& node,
                                  std::vector<std::string>* errors, int depth);

void buildChildren(Application* app, const pugi::xml_node& node, Control& into,
                   std::vector<std::string>* errors, int depth) {
    for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        if (std::string(n.name()) == "template") {
            if (auto* lv = dynamic_cast<ListViewCtrl*>(&into)) {
                lv->setTemplate(n);
            } else if (errors) {
                errors->push_back("<template> outside a list view");
            }
            continue;
        }
        auto child = createAt(app, n, errors, depth + 1);
        // An unknown tag or too deep a level drops that element with its subtree; its siblings
        // still load.
        if (child) into.addChild(std::move(child));
    }
}

std::unique_ptr<Control> createAt(Application* app, const pugi::xml_node& node,
                                  std::vector<std::string>* errors, int depth) {
    if (depth > kMaxDepth) {
        if (errors) errors->push_back("layout nested too deep");
        return nullptr;
    }
    std::string tag = node.name();
    std::unique_ptr<Control> c;
    if (app) {
        c = app->classes().create(tag);
    } else {
        static const ClassRegistry builtins;
        c = builtins.create(tag);
    }
    if (!c) {
        if (errors) errors->push_back("unknown control <" + tag + ">");
        return nullptr;
    }
    c->attachTo(nullptr, app);
    LayoutLoader::applyAttributes(app, node, *c, errors);
    buildChildren(app, node, *c, errors, depth);
    return c;
}

struct PosPart {
    char mode = 0;  // 0 from start, '-' from end, '|' from centre, '@' size
    int value = 0;
};

// A leading -, | or @ is taken off as the mode before the number is read, so --5 is mode - with
// value -5. Six characters at most keep the value well within int. Anything but two or four parts
// is refused.
bool parsePos(const std::string& text, std::vector<PosPart>& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string part =
            trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        PosPart p;
        if (!part.empty() && (part[0] == '-' || part[0] == '|' || part[0] == '@')) {
            p.mode = part[0];
            part = part.substr(1);
        }
        char* end = nullptr;
        if (part.empty() || part.size() > 6) return false;
        long v = std::strtol(part.c_str(), &end, 10);
        if (*end != '\0') return false;
        p.value = static_cast<int>(v);
        out.push_back(p);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out.size() == 2 || out.size() == 4;
}

// With lo 0 and hi 800, 20 gives 20, -20 gives 780 and |20 gives 420. Mode @ falls to the default
// here; layoutChildren handles it itself for the right and bottom edges.
int coord(const PosPart& p, int lo, int hi) {
    switch (p.mode) {
        case '-':
            return hi - p.value;
        case '|':
            return (lo + hi) / 2 + p.value;
        default:
            return lo + p.value;
    }
}

// One number counts for all sides, four for left, top, right and bottom; other text leaves r as it
// is. The max stops the edges from crossing: margins of 60 on both sides of a width of 100 give
// right 60, not 40.
Rect inset(const Rect& r, const std::string& margin) {
    std::vector<int> m;
    if (margin.empty() || !parseInts(margin, m)) return r;
    if (m.size() == 1) m = {m[0], m[0], m[0], m[0]};
    if (m.size() != 4) return r;
    return Rect{r.left + m[0], r.top + m[1], std::max(r.left + m[0], r.right - m[2]),
                std::max(r.top + m[1], r.bottom - m[3])};
}

// Size from "size" ("w,h", -1 fills), then the control's own wish; -1 when open.
std::pair<int, int> wantedSize(const Control& c) {
    std::vector<int> v;
    std::pair<int, int> s = c.desiredSize();
    if (parseInts(c.attribute("size"), v) && v.size() == 2) s = {v[0], v[1]};
    // width and height override the matching half of size: size 100,-1 with height 20 gives 100 by
    // 20.
    if (!c.attribute("width").empty()) s.first = std::atoi(c.attribute("width").c_str());
    if (!c.attribute("height").empty()) s.second = std::atoi(c.attribute("height").c_str());
    return s;
}

void layoutChildren(Control& c, int depth);

void place(Control& child, const Rect& r, int depth) {
    child.setRect(r);
    layoutChildren(child, depth + 1);
}

void layoutChildren(Control& c, int depth) {
    if (depth > kMaxDepth) return;
    // margin and inset shrink the area given to the children, not the control's own rectangle.
    Rect client = inset(c.rect(), c.attribute("margin"));
    client = inset(client, c.attribute("inset"));
    if (auto* tab = dynamic_cast<TabCtrl*>(&c)) {
        Rect pages = client;
        // The min leaves an empty page area when the tab strip is taller than the control. Hidden
        // pages are placed too.
        pages.top = std::min(pages.bottom, pages.top + std::atoi(tab->attribute("tabHeight").c_str()));
        for (auto& ch : c.children())
            place(*ch, pages, depth);
        return;
    }
    if (auto* lv = dynamic_cast<ListViewCtrl*>(&c)) {
        int itemH = std::atoi(lv->attribute("itemHeight").c_str());
        int itemW = std::atoi(lv->attribute("itemWidth").c_str());
        auto t = lv->templateNode();
        std::vector<int> ts;
        if (parseInts(t.attribute("size").value(), ts) && ts.size() == 2) {
            if (itemW <= 0) itemW = ts[0];
            if (itemH <= 0) itemH = ts[1];
        }
        if (itemH <= 0) itemH = 30;
        if (!lv->isTile() || itemW <= 0) itemW = client.width();
        int gap = std::atoi(lv->attribute("interval").c_str());
        int x = client.left, y = client.top;
        for (int i = 0; i < lv->itemCount(); ++i) {
            // The first tile of a row never wraps, so one wider than the list still gets its
            // place. For width 300, tiles of 100 and gap 10, x runs 0, 110, 220; the third would
            // end at 320 and moves to the next row.
            if (lv->isTile() && x > client.left && x + itemW > client.right) {
                x = client.left;
                y += itemH + gap;
            }
            place(*lv->itemPanel(i), Rect{x, y, x + itemW, y + itemH}, depth);
            if (lv->isTile())
                x += itemW + gap;
            else
                y += itemH + gap;
        }
        return;
    }
    std::string box = c.attribute("layout");
    int gap = std::atoi(c.attribute("interval").c_str());
    int cursor = box == "hbox" ? client.left : client.top;
    for (auto& chp : c.children()) {
        Control& ch = *chp;
        auto [w, h] = wantedSize(ch);
        std::vector<PosPart> pos;
        Rect r;
        // A valid pos takes the child out of the box flow: the cursor doesn't move. A malformed
        // one is passed over and the child is laid out as if it had none.
        if (!ch.attribute("pos").empty() && parsePos(ch.attribute("pos"), pos)) {
            r.left = coord(pos[0], client.left, client.right);
            r.top = coord(pos[1], client.top, client.bottom);
            if (pos.size() == 4) {
                // Mode @ counts from the child's own left or top: in a client area 800 wide, pos
                // -120,10,@100,@30 gives left 680, top 10, right 780, bottom 40.
                r.right =
                    pos[2].mode == '@' ? r.left + pos[2].value : coord(pos[2], client.left, client.right);
                r.bottom =
                    pos[3].mode == '@' ? r.top + pos[3].value : coord(pos[3], client.top, client.bottom);
            } else {
                r.right = w < 0 ? client.right : r.left + w;
                r.bottom = h < 0 ? client.bottom : r.top + h;
            }
            // "offset": a shift by a fraction of the own size (-0.5 centres).
            std::string off = ch.attribute("offset");
            if (size_t comma = off.find(','); comma != std::string::npos) {
                // The shift needs the finished size: pos |0,|0 at width 200 in 800 gives 400 to
                // 600, and an offset of -0.5 moves that by -100, to 300 to 500.
                int dx = static_cast<int>(std::atof(off.substr(0, comma).c_str()) * r.width());
                int dy = static_cast<int>(std::atof(off.substr(comma + 1).c_str()) * r.height());
                r = Rect{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
            }
        } else if (box == "vbox") {
            // A hidden child gets an empty rectangle at the cursor and adds neither size nor gap,
            // so those after it close up.
            if (!ch.isVisibleSelf()) {
                place(ch, Rect{client.left, cursor, client.left, cursor}, depth);
                continue;
            }
            r.top = cursor;
            // A negative height takes all that is left, so a child after it starts at or below the
            // bottom of the client area.
            r.bottom = h < 0 ? client.bottom : cursor + h;
            r.left = client.left;
            r.right = w < 0 ? client.right : client.left + w;
            if (ch.attribute("align") == "center" && w >= 0) {
                r.left = (client.left + client.right - w) / 2;
                r.right = r.left + w;
            }
            cursor = r.bottom + gap;
        } else if (box == "hbox") {
            if (!ch.isVisibleSelf()) {
                place(ch, Rect{cursor, client.top, cursor, client.top}, depth);
                continue;
            }
            r.left = cursor;
            r.right = w < 0 ? client.right : cursor + w;
            r.top = client.top;
            r.bottom = h < 0 ? client.bottom : client.top + h;
            cursor = r.right + gap;
        } else {
            r.left = client.left;
            r.top = client.top;
            r.right = w < 0 ? client.right : client.left + w;
            r.bottom = h < 0 ? client.bottom : client.top + h;
        }
        place(ch, r, depth);
    }
}

}  // namespace

// Empty text, an empty part or trailing characters are refused, so an absent attribute counts as
// no value. Parts of up to nine characters fit a 32-bit int. On failure out may hold the parts
// read so far, so test the result first.
bool parseInts(const std::string& text, std::vector<int>& out) {
    out.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string part =
            trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (part.empty() || part.size() > 9) return false;
        char* end = nullptr;
        long v = std::strtol(part.c_str(), &end, 10);
        if (*end != '\0') return false;
        out.push_back(static_cast<int>(v));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !out.empty();
}

bool parseXml(std::string_view text, pugi::xml_document& doc, std::string* error) {
    pugi::xml_parse_result r =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) {
        if (error) *error = std::string(r.description()) + " at offset " + std::to_string(r.offset);
        return false;
    }
    if (!doc.document_element()) {
        if (error) *error = "no root element";
        return false;
    }
    return true;
}

// Values are set in the order kind defaults, style class, own attributes, so the element's own
// come last. Without an application the first two are skipped.
void LayoutLoader::applyAttributes(Application* app, const pugi::xml_node& node, Control& c,
                                   std::vector<std::string>* errors) {
    std::string tag = node.name();
    if (app) {
        if (const AttrList* d = app->uidef().defaults(tag))
            for (auto& [k, v] : *d)
                applyOne(c, k, v, errors);
        if (auto cls = node.attribute("class")) {
            if (const AttrList* s = app->uidef().styleClass(cls.value())) {
                for (auto& [k, v] : *s)
                    applyOne(c, k, v, errors);
            } else if (errors) {
                errors->push_back("unknown style class " + std::string(cls.value()));
            }
        }
    }
    for (auto a : node.attributes())
        applyOne(c, a.name(), a.value(), errors);
    // The element's inner text serves only when none of the sources above left a text.
    if (c.attribute("text").empty()) {
        std::string inner = trim(node.child_value());
        if (!inner.empty()) applyOne(c, "text", inner, errors);
    }
    // An id set by an attribute wins; the lookup waits until here because the name is itself an
    // attribute.
    if (c.id_ == 0 && app && !c.name_.empty()) c.id_ = app->namedId(c.name_);
}

std::unique_ptr<Control> LayoutLoader::create(Application* app, const pugi::xml_node& node,
                                              std::vector<std::string>* errors) {
    return createAt(app, node, errors, 0);
}

// Fills a control that already exists, so the tag of root isn't looked up in the class registry,
// though it still selects the kind defaults.
bool LayoutLoader::build(Application* app, const pugi::xml_node& root, Control& into,
                         std::vector<std::string>* errors) {
    if (!root) return false;
    into.attachTo(into.host(), app);
    applyAttributes(app, root, into, errors);
    buildChildren(app, root, into, errors, 0);
    return true;
}

void layoutTree(Control& root, const Rect& r) {
    root.setRect(r);
    layoutChildren(root, 0);
}

}  // namespace qor::ui
