/*
 * Turns entries of the skin table into drawable objects and paints them state by state. A lookup
 * in the pool finds a skin already built, or picks a factory by kind, feeds it the attributes and
 * keeps the result under its name. The image skins share one scheme: the picture is cut into equal
 * cells by the state count, and drawing maps the chosen cell onto the target, whole or as nine
 * parts. The animated skin treats the state as a frame index and remembers the last one drawn. A
 * refused attribute abandons the whole skin, so callers get either a complete one or null.
 */
#include "ui/render/skins.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "ui/toolkit/application.h"

namespace qor::ui {

// Accepting every key lets a table entry carry attributes a skin does not use without making its
// creation fail.
bool Skin::setAttribute(Application&, const std::string&, const std::string&) {
    return true;
}

// A name without a colon is searched under IMGX, one with a colon is passed on whole. A resource
// that is not found and one that does not decode both give an empty bitmap, so callers need a
// single check.
Bitmap loadImage(Application& app, const std::string& typeColonName) {
    std::optional<std::string_view> data;
    if (typeColonName.find(':') == std::string::npos)
        data = app.resources().find("IMGX", typeColonName);
    else
        data = app.resources().find(typeColonName);
    // Beneath the application's images: those of the system skins.
    if (!data) data = app.systemImage(typeColonName);
    if (!data) return {};
    return Bitmap::decode(*data);
}

namespace {
// Reads a leading number and ignores what follows: "4px" gives 4, while "abc" or an empty string
// gives the fallback.
int toInt(const std::string& v, int fallback) {
    int n = 0;
    return std::sscanf(v.c_str(), "%d", &n) == 1 ? n : fallback;
}
}  // namespace

bool ImageListSkin::setAttribute(Application& app, const std::string& key, const std::string& value) {
    if (key == "src") {
        Bitmap b = loadImage(app, value);
        // Checked before the assignment, so a failed load keeps the previous image.
        if (b.empty()) return false;
        image_ = std::move(b);
    } else if (key == "states") {
        int n = toInt(value, 0);
        // Keeps states_ at 1 or more, which the divisions in size() rely on. Text that is not a
        // number arrives here as 0 and is refused too.
        if (n < 1) return false;
        states_ = n;
    } else if (key == "vertical") {
        vertical_ = value == "1";
    } else if (key == "tile") {
        tile_ = value == "1";
    }
    return true;
}

std::pair<int, int> ImageListSkin::size() const {
    if (image_.empty()) return {0, 0};
    // Whole division: an image 82 wide with 4 states gives cells of 20, and the last 2 columns
    // belong to no state.
    return vertical_ ? std::pair{image_.width(), image_.height() / states_}
                     : std::pair{image_.width() / states_, image_.height()};
}

Rect ImageListSkin::stateRect(int state) const {
    auto [w, h] = size();
    // A state beyond the image's falls back to the first one.
    if (state < 0 || state >= states_) state = 0;
    // With an 80x20 image of 4 states side by side, state 2 gives {40, 0, 60, 20}.
    return vertical_ ? Rect{0, state * h, w, state * h + h} : Rect{state * w, 0, state * w + w, h};
}

void ImageListSkin::draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) {
    if (image_.empty()) return;
    Rect src = stateRect(state);
    if (image_.isVector() && r.width() > 0 && r.height() > 0 &&
        (src.width() != r.width() || src.height() != r.height())) {
        // A drawing fills its rectangle as drawn at that size, even when the
        // rectangle's shape differs from the state's (a button wider than
        // its picture), so round corners stay round and edges sharp.
        int n = std::max(states_, 1);
        // The whole strip is scaled so that one cell matches the target. Four states side by side
        // drawn into 60x30 ask for a 240x30 raster.
        int w = vertical_ ? r.width() : r.width() * n, h = vertical_ ? r.height() * n : r.height();
        Bitmap raster = image_.atSize(w, h);
        // A result that is still a vector was returned as it is, so its cells lie at the original
        // coordinates and the plain draw below applies.
        if (!raster.isVector()) {
            // The index is taken back from the source rectangle rather than from state, so the
            // fallback to the first state made by stateRect() holds here as well. In the 240x30
            // raster, src.left 40 over width 20 gives 2, hence the cell {120, 0, 180, 30}.
            int idx = src.width() > 0 && src.height() > 0
                          ? (vertical_ ? src.top / src.height() : src.left / src.width())
                          : 0;
            Rect s2 = vertical_ ? Rect{0, idx * r.height(), r.width(), (idx + 1) * r.height()}
                                : Rect{idx * r.width(), 0, (idx + 1) * r.width(), r.height()};
            rt.drawBitmap(raster, s2, r, alpha);
            return;
        }
    }
    rt.drawBitmap(image_, src, r, alpha);
}

bool ImageFrameSkin::setAttribute(Application& app, const std::string& key, const std::string& value) {
    if (key == "margin") {
        int l = 0, t = 0, r = 0, b = 0;
        // One number sets all four sides; two set left/right and top/bottom, so "3,5" becomes
        // 3,5,3,5. Three numbers or none are refused, and margin_ is written only once every check
        // has passed.
        int n = std::sscanf(value.c_str(), "%d,%d,%d,%d", &l, &t, &r, &b);
        if (n == 1)
            t = r = b = l;
        else if (n == 2)
            r = l, b = t;
        else if (n != 4)
            return false;
        if (l < 0 || t < 0 || r < 0 || b < 0) return false;
        margin_ = {l, t, r, b};
        return true;
    }
    return ImageListSkin::setAttribute(app, key, value);
}

void ImageFrameSkin::draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) {
    if (image_.empty()) return;
    Rect s = stateRect(state);
    // Margins wider than the source or the target shrink to fit, so the
    // corners never overlap.
    int ml = std::min(margin_.left, s.width() / 2), mr = std::min(margin_.right, s.width() - ml);
    // The first side gets at most half and the second what remains. Margins of 15 and 15 on a
    // 20-pixel source become 10 and 10.
    int mt = std::min(margin_.top, s.height() / 2), mb = std::min(margin_.bottom, s.height() - mt);
    // Starts from the source margins already cut down, so corners keep their size until the target
    // is too small: 10 and 10 in a target 5 wide become 2 and 3, leaving a centre of no width.
    int dl = std::min(ml, r.width() / 2), dr = std::min(mr, r.width() - dl);
    int dt = std::min(mt, r.height() / 2), db = std::min(mb, r.height() - dt);
    // Four cut positions per axis bound three bands; cell (col, row) runs from cut col to col + 1
    // in both source and target.
    const int sx[4] = {s.left, s.left + ml, s.right - mr, s.right};
    const int sy[4] = {s.top, s.top + mt, s.bottom - mb, s.bottom};
    const int dx[4] = {r.left, r.left + dl, r.right - dr, r.right};
    const int dy[4] = {r.top, r.top + dt, r.bottom - db, r.bottom};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            rt.drawBitmap(image_, Rect{sx[col], sy[row], sx[col + 1], sy[row + 1]},
                          Rect{dx[col], dy[row], dx[col + 1], dy[row + 1]}, alpha);
}

bool GifSkin::setAttribute(Application& app, const std::string& key, const std::string& value) {
    if (key != "src") return true;
    std::optional<std::string_view> data = value.find(':') == std::string::npos
                                               ? app.resources().find("IMGX", value)
                                               : app.resources().find(value);
    if (!data) return false;
    auto frames = Bitmap::decodeFrames(*data);
    if (frames.empty()) return false;
    frames_ = std::move(frames);
    // The old index could lie past the end of the new frame list.
    cur_ = 0;
    return true;
}

std::pair<int, int> GifSkin::size() const {
    if (frames_.empty()) return {0, 0};
    return {frames_[0].first.width(), frames_[0].first.height()};
}

int GifSkin::frameDelay(int frame) const {
    if (frame == -1) frame = cur_;
    // Also covers a skin without frames, where cur_ is 0 and the count is 0.
    if (frame < 0 || frame >= frameCount()) return -1;
    return frames_[frame].second;
}

void GifSkin::draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) {
    if (frames_.empty()) return;
    // An index out of range repeats the current frame. Since drawing moves cur_, frameDelay(-1)
    // afterwards gives the delay of the frame just shown.
    if (state >= 0 && state < frameCount()) cur_ = state;
    rt.drawBitmap(frames_[cur_].first, r, alpha);
}

SkinPool& SkinPool::of(Application& app) {
    // The cast is unchecked, so the "skinpool" key must hold nothing but a SkinPool.
    auto p = std::static_pointer_cast<SkinPool>(app.extension("skinpool"));
    if (!p) {
        p = std::make_shared<SkinPool>(app);
        app.setExtension("skinpool", p);
    }
    return *p;
}

SkinPool::SkinPool(Application& app) : app_(app) {
    registerKind("imglist", [] { return std::make_unique<ImageListSkin>(); });
    registerKind("imgframe", [] { return std::make_unique<ImageFrameSkin>(); });
    registerKind("vscrollbar", [] { return std::make_unique<ScrollbarSkin>(); });
    registerKind("gif", [] { return std::make_unique<GifSkin>(); });
}

void SkinPool::registerKind(const std::string& kind, SkinFactory f) {
    // Registering a kind again replaces its factory; skins already built stay as they are.
    kinds_[kind] = std::move(f);
}

namespace {
// The toolkit's own close button: a cross in four states (normal, hover,
// pressed, disabled), for layouts that ask for the system skin.
constexpr std::string_view kSysCloseSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="20" viewBox="0 0 80 20">)"
    R"(<g stroke-width="2" stroke-linecap="round">)"
    R"(<path d="M5 5 L15 15 M15 5 L5 15" stroke="#606266"/>)"
    R"(<rect x="20" y="0" width="20" height="20" rx="3" fill="#e81123"/>)"
    R"(<path d="M25 5 L35 15 M35 5 L25 15" stroke="#ffffff"/>)"
    R"(<rect x="40" y="0" width="20" height="20" rx="3" fill="#b0101e"/>)"
    R"(<path d="M45 5 L55 15 M55 5 L45 15" stroke="#ffffff"/>)"
    R"(<path d="M65 5 L75 15 M75 5 L65 15" stroke="#c0c4cc"/>)"
    R"(</g></svg>)";

std::unique_ptr<Skin> systemSkin(Application& app, const std::string& name) {
    if (name != "_skin.sys.btn.close") return nullptr;
    auto skin = std::make_unique<ImageListSkin>();
    // Four states cut the 80-wide drawing into cells of 20x20.
    if (!skin->setAttribute(app, "states", "4")) return nullptr;
    Bitmap img = Bitmap::decode(kSysCloseSvg);
    if (img.empty()) return nullptr;
    skin->setImage(std::move(img));
    return skin;
}
}  // namespace

// The pool owns the skin and never replaces a stored one, so the pointer holds as long as the
// pool. Failures are not stored: the next call with that name tries again.
Skin* SkinPool::get(const std::string& name) {
    auto it = skins_.find(name);
    if (it != skins_.end()) return it->second.get();
    const SkinInfo* info = app_.uidef().skin(name);
    if (!info) info = app_.systemSkin(name);  // from the system resources, when given
    if (!info) {
        // "_skin.sys.*" names the toolkit's own skins, never the table's.
        std::unique_ptr<Skin> sys = systemSkin(app_, name);
        return sys ? (skins_[name] = std::move(sys)).get() : nullptr;
    }
    auto k = kinds_.find(info->kind);
    if (k == kinds_.end()) return nullptr;
    std::unique_ptr<Skin> skin = k->second();
    // States first, so "src" meets the right state count whatever the order.
    auto st = info->attrs.find("states");
    if (st != info->attrs.end() && !skin->setAttribute(app_, st->first, st->second)) return nullptr;
    for (const auto& [key, value] : info->attrs)
        if (key != "states" && !skin->setAttribute(app_, key, value)) return nullptr;
    return (skins_[name] = std::move(skin)).get();
}

// Shares its map with get(), so a skin already stored under this name is returned whatever its
// kind. A new one has no attributes set; an image kind draws nothing until it is given a picture.
Skin* SkinPool::getByClass(const std::string& kind) {
    auto it = skins_.find(kind);
    if (it != skins_.end()) return it->second.get();
    auto k = kinds_.find(kind);
    if (k == kinds_.end()) return nullptr;
    return (skins_[kind] = k->second()).get();
}

}  // namespace qor::ui
