/*
 * Wraps cairo, Pango and gdk-pixbuf into bitmaps, regions and a drawing target. Encoded bytes pass
 * through a gdk-pixbuf loader into an ARGB32 surface; an SVG also keeps its source, so drawing it
 * at another size can rasterise it anew and cache the result. Regions are masks combined with
 * cairo operators and applied when a bitmap is drawn through one. A target either owns the context
 * of its own image or borrows one from its caller. Clip and transform live in that context and
 * accumulate, so saves and restores must pair up.
 */
#include "ui/render/render_target.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>

#include "ui/toolkit/uidef.h"

namespace qor::ui {

namespace {

// Drawing colours are packed 0xRRGGBBAA, unlike bitmap pixels, which pixel and setPixel handle as
// 0xAARRGGBB. cairo takes channels from 0 to 1, not premultiplied.
void setSource(cairo_t* cr, uint32_t rgba) {
    cairo_set_source_rgba(cr, ((rgba >> 24) & 0xff) / 255.0, ((rgba >> 16) & 0xff) / 255.0,
                          ((rgba >> 8) & 0xff) / 255.0, (rgba & 0xff) / 255.0);
}

Bitmap fromPixbuf(GdkPixbuf* pb) {
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    Bitmap b(w, h);
    // Makes a new copy even if the source has alpha already, so the loop can count on 4 bytes a
    // pixel and the copy must be released here. FALSE means that no colour is turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    if (!rgba) return {};
    const guchar* px = gdk_pixbuf_get_pixels(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows may be padded, so the offset uses the stride and not w * 4.
            const guchar* p = px + y * stride + x * 4;
            b.setPixel(x, y, (uint32_t(p[3]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
        }
    g_object_unref(rgba);
    return b;
}

// Closing the loader finishes the decoding, and it is due before the release even after a failed
// write, hence no early return. On success the caller owns the loader; the pixbuf belongs to the
// loader, so its pixels must be copied before the loader goes.
GdkPixbufLoader* loadAll(std::string_view bytes) {
    GdkPixbufLoader* l = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
    if (err) g_clear_error(&err);
    bool closed = gdk_pixbuf_loader_close(l, &err);
    if (err) g_clear_error(&err);
    if (!ok || !closed) {
        g_object_unref(l);
        return nullptr;
    }
    return l;
}

}  // namespace

bool resolveColour(const std::string& text, const UiDefinition* uidef, uint32_t& rgba) {
    std::string value = text;
    // "@color/title" is looked up as "title", the prefix being 7 characters long. Without a
    // definition or such an entry the result is false and rgba stays as it was.
    if (value.rfind("@color/", 0) == 0) {
        if (!uidef) return false;
        auto v = uidef->colour(value.substr(7));
        if (!v) return false;
        value = *v;
    }
    return parseColour(value, rgba);
}

Bitmap::Bitmap(int width, int height) {
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 0), std::max(height, 0));
    s_.reset(s, cairo_surface_destroy);
}

// Takes over the caller's reference, so the caller must not destroy the surface as well.
Bitmap Bitmap::adopt(cairo_surface_t* s) {
    Bitmap b;
    b.s_.reset(s, cairo_surface_destroy);
    return b;
}

// An SVG's source and its rasters at the sizes last drawn.
struct Bitmap::Vector {
    std::string source;
    // Guards rasters, which atSize reorders and fills although it is const.
    std::mutex mu;
    std::deque<std::pair<std::pair<int, int>, Bitmap>> rasters;  // newest first
};

namespace {
constexpr size_t kRasterSizesKept = 4;
// Beyond this a raster is not worth its memory (and a broken layout must
// not allocate without bound); the pixels are stretched instead.
constexpr int kMaxRaster = 2048;

// Only the first 512 bytes are searched; a picture whose tag comes later is handled as plain
// pixels.
bool looksLikeSvg(std::string_view bytes) {
    std::string_view head = bytes.substr(0, 512);
    return head.find("<svg") != std::string_view::npos;
}
}  // namespace

Bitmap Bitmap::decode(std::string_view bytes) {
    if (bytes.empty()) return {};
    GdkPixbufLoader* l = loadAll(bytes);
    if (!l) return {};
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l);
    // Copied out before the loader, which owns pb, is released. The source is kept only if this
    // first raster worked, because atSize scales from its size.
    Bitmap b = pb ? fromPixbuf(pb) : Bitmap{};
    g_object_unref(l);
    if (!b.empty() && looksLikeSvg(bytes)) {
        b.vec_ = std::make_shared<Vector>();
        b.vec_->source.assign(bytes);
    }
    return b;
}

// Returns the picture at w by h, or itself when it has no source, already has that size, the size
// is out of range or a step fails. Callers must therefore check what they get. A fresh raster
// carries no source, so drawing it doesn't lead back here.
Bitmap Bitmap::atSize(int w, int h) const {
    if (!vec_ || empty() || (w == width() && h == height()) || w <= 0 || h <= 0 || w > kMaxRaster ||
        h > kMaxRaster)
        return *this;
    // Held while rasterising too, so a second thread that wants the same size waits and then finds
    // it in the list. The drawing further down can't take the lock again, because the bitmap it
    // draws has no source.
    std::lock_guard lock(vec_->mu);
    auto& rs = vec_->rasters;
    for (auto it = rs.begin(); it != rs.end(); ++it) {
        if (it->first == std::pair{w, h}) {
            // Copied first, as erase destroys the element. Moving a hit to the front keeps the
            // least recently used size at the back, where a fifth size pushes it out.
            auto hit = *it;
            rs.erase(it);
            rs.push_front(hit);
            return hit.second;
        }
    }
    // The drawing keeps its aspect when rasterised (an SVG's viewBox would
    // letterbox it), so another shape is rasterised evenly at the larger
    // scale and then squeezed the other way.
    double scale = std::max(double(w) / width(), double(h) / height());
    int rw = std::max(1, static_cast<int>(std::lround(width() * scale)));
    int rh = std::max(1, static_cast<int>(std::lround(height() * scale)));
    // The raster can pass the limit though the wanted size doesn't: a 10x100 drawing at 1000x100
    // needs scale 100, so 1000x10000.
    if (rw > kMaxRaster || rh > kMaxRaster) return *this;
    GdkPixbufLoader* l = gdk_pixbuf_loader_new();
    // Must come before the first write, since the loader settles the size while it reads the data.
    gdk_pixbuf_loader_set_size(l, rw, rh);
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(vec_->source.data()),
                                      vec_->source.size(), &err);
    if (err) g_clear_error(&err);
    bool closed = gdk_pixbuf_loader_close(l, &err);
    if (err) g_clear_error(&err);
    GdkPixbuf* pb = ok && closed ? gdk_pixbuf_loader_get_pixbuf(l) : nullptr;
    Bitmap out = pb ? fromPixbuf(pb) : Bitmap{};
    g_object_unref(l);
    // Only a raster of exactly the requested size is squeezed; with any other the check below
    // returns the original.
    if (!out.empty() && (out.width() != w || out.height() != h) && out.width() == rw && out.height() == rh) {
        RenderTarget t(w, h);
        t.drawBitmap(out, Rect{0, 0, w, h});
        out = t.image();
    }
    if (out.empty() || out.width() != w || out.height() != h) return *this;
    rs.emplace_front(std::pair{w, h}, out);
    if (rs.size() > kRasterSizesKept) rs.pop_back();
    return out;
}

// Pairs each frame with its delay in milliseconds. A still picture is one frame with delay -1;
// input that can't be decoded gives an empty list.
std::vector<std::pair<Bitmap, int>> Bitmap::decodeFrames(std::string_view bytes) {
    std::vector<std::pair<Bitmap, int>> out;
    if (bytes.empty()) return out;
    GdkPixbufLoader* l = loadAll(bytes);
    if (!l) return out;
    GdkPixbufAnimation* anim = gdk_pixbuf_loader_get_animation(l);
    if (anim && !gdk_pixbuf_animation_is_static_image(anim)) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GTimeVal t{0, 0};
        GdkPixbufAnimationIter* it = gdk_pixbuf_animation_get_iter(anim, &t);
        // One round of at most 10 s or 200 frames: a looping animation has
        // no end of its own.
        long elapsedMs = 0;
        for (int i = 0; i < 200 && elapsedMs < 10000; ++i) {
            int delay = gdk_pixbuf_animation_iter_get_delay_time(it);
            out.emplace_back(fromPixbuf(gdk_pixbuf_animation_iter_get_pixbuf(it)), delay);
            // A delay of -1 means the frame stays for good, and 0 would never move the clock;
            // either way this frame is the last.
            if (delay <= 0) break;
            elapsedMs += delay;
            g_time_val_add(&t, delay * 1000L);
            gdk_pixbuf_animation_iter_advance(it, &t);
            if (elapsedMs > 0 && gdk_pixbuf_animation_iter_get_pixbuf(it) == nullptr) break;
        }
        g_object_unref(it);
        G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l)) {
        out.emplace_back(fromPixbuf(pb), -1);
    }
    g_object_unref(l);
    return out;
}

int Bitmap::width() const {
    return s_ ? cairo_image_surface_get_width(s_.get()) : 0;
}
int Bitmap::height() const {
    return s_ ? cairo_image_surface_get_height(s_.get()) : 0;
}

// Gives 0 outside the bitmap. The surface stores colours multiplied by alpha, so each channel is
// divided again and capped at 255. The round trip can lose a step: 200 at alpha 128 is stored as
// 100 and read back as 199.
uint32_t Bitmap::pixel(int x, int y) const {
    if (!s_ || x < 0 || y < 0 || x >= width() || y >= height()) return 0;
    cairo_surface_flush(s_.get());
    const unsigned char* d = cairo_image_surface_get_data(s_.get());
    uint32_t p = *reinterpret_cast<const uint32_t*>(d + y * cairo_image_surface_get_stride(s_.get()) + x * 4);
    uint32_t a = p >> 24;
    if (a == 0) return 0;
    auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return (a << 24) | (un((p >> 16) & 0xff) << 16) | (un((p >> 8) & 0xff) << 8) | un(p & 0xff);
}

void Bitmap::setPixel(int x, int y, uint32_t argb) {
    if (!s_ || x < 0 || y < 0 || x >= width() || y >= height()) return;
    vec_.reset();  // drawn on: its pixels are what it shows now
    // cairo may have pending drawing or cached copies, so direct access to the memory needs a
    // flush before it and mark_dirty after it.
    cairo_surface_flush(s_.get());
    unsigned char* d = cairo_image_surface_get_data(s_.get());
    uint32_t a = argb >> 24;
    auto pm = [a](uint32_t c) { return (c * a + 127) / 255; };
    *reinterpret_cast<uint32_t*>(d + y * cairo_image_surface_get_stride(s_.get()) + x * 4) =
        (a << 24) | (pm((argb >> 16) & 0xff) << 16) | (pm((argb >> 8) & 0xff) << 8) | pm(argb & 0xff);
    cairo_surface_mark_dirty(s_.get());
}

bool Bitmap::savePng(const std::string& path) const {
    return s_ && cairo_surface_write_to_png(s_.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// Regions: an alpha mask of the target's size; binary masks combine like sets.
Region::Region(int width, int height) : mask_(width, height) {}

namespace {
template <class F>
Region shape(int w, int h, F&& path) {
    // Fills the path on a mask that starts transparent. Without antialiasing a pixel is either
    // fully in or fully out, which lets combine treat the operators as set operations.
    Region r(w, h);
    cairo_t* cr = cairo_create(r.mask().surface());
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_mark_dirty(r.mask().surface());
    return r;
}
void roundPath(cairo_t* cr, const Rect& r, double rad) {
    // A radius above half the shorter side would make corners overlap: 30 on a rectangle of 100 by
    // 20 becomes 10. The arcs run clockwise from the top right, and cairo joins them with straight
    // lines.
    rad = std::min({rad, r.width() / 2.0, r.height() / 2.0});
    double l = r.left, t = r.top, ri = r.right, b = r.bottom;
    cairo_new_sub_path(cr);
    cairo_arc(cr, ri - rad, t + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, ri - rad, b - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, l + rad, b - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, l + rad, t + rad, rad, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}
void ellipsePath(cairo_t* cr, const Rect& r) {
    // Scaling by 0 would put the context into an error state that stops later drawing, so an empty
    // rectangle adds no path.
    if (r.width() <= 0 || r.height() <= 0) return;
    // The path isn't part of the saved state, so the ellipse survives the restore while the
    // scaling doesn't affect later drawing.
    cairo_save(cr);
    cairo_translate(cr, r.left + r.width() / 2.0, r.top + r.height() / 2.0);
    cairo_scale(cr, r.width() / 2.0, r.height() / 2.0);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}
// Changes a in place. DEST_IN keeps a where b is set too and clears the rest, OVER adds b, and XOR
// keeps what lies in exactly one of them.
void combine(Region& a, const Region& b, cairo_operator_t op) {
    cairo_t* cr = cairo_create(a.mask().surface());
    cairo_set_operator(cr, op);
    cairo_set_source_surface(cr, b.mask().surface(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
}
}  // namespace

Region Region::rect(int w, int h, const Rect& r) {
    return shape(w, h, [&](cairo_t* cr) { cairo_rectangle(cr, r.left, r.top, r.width(), r.height()); });
}
Region Region::roundRect(int w, int h, const Rect& r, double radius) {
    return shape(w, h, [&](cairo_t* cr) { roundPath(cr, r, radius); });
}
Region Region::ellipse(int w, int h, const Rect& r) {
    return shape(w, h, [&](cairo_t* cr) { ellipsePath(cr, r); });
}
Region Region::polygon(int w, int h, const std::vector<std::pair<double, double>>& pts) {
    return shape(w, h, [&](cairo_t* cr) {
        // With no points the path stays empty, and so does the region.
        for (size_t i = 0; i < pts.size(); ++i)
            i ? cairo_line_to(cr, pts[i].first, pts[i].second)
              : cairo_move_to(cr, pts[i].first, pts[i].second);
        cairo_close_path(cr);
    });
}
Region& Region::intersect(const Region& o) {
    combine(*this, o, CAIRO_OPERATOR_DEST_IN);
    return *this;
}
Region& Region::unite(const Region& o) {
    combine(*this, o, CAIRO_OPERATOR_OVER);
    return *this;
}
Region& Region::exclusiveOr(const Region& o) {
    combine(*this, o, CAIRO_OPERATOR_XOR);
    return *this;
}
bool Region::contains(int x, int y) const {
    // A point outside the mask reads as 0 and so isn't contained.
    return (mask_.pixel(x, y) >> 24) >= 128;
}

// Applies items such as "size:14,bold:1" to the font passed in, so whatever the text doesn't name
// keeps its base value. Items without a colon, unknown keys and sizes of 0 or less are skipped.
// Keys are compared as written, spaces included.
FontSpec parseFontSpec(const std::string& text, FontSpec f) {
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(',', i);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(i, end - i);
        i = end + 1;
        size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::string k = item.substr(0, colon), v = item.substr(colon + 1);
        int n = std::atoi(v.c_str());
        if (k == "face")
            f.face = v;
        else if (k == "size" && n > 0)
            f.size = n;
        else if (k == "bold")
            f.bold = n != 0;
        else if (k == "italic")
            f.italic = n != 0;
        else if (k == "underline")
            f.underline = n != 0;
        else if (k == "strike")
            f.strike = n != 0;
    }
    return f;
}

const char* uiFontFamilies() {
    return "WenQuanYi Micro Hei,Noto Sans CJK SC,Noto Sans,DejaVu Sans,sans-serif";
}

namespace {
PangoFontDescription* describe(const FontSpec& f) {
    // The layouts name Windows-era faces; the CJK family goes first so every
    // Chinese text finds its glyphs, the named face stays as a fallback.
    std::string families = uiFontFamilies();
    if (!f.face.empty()) families += "," + f.face;
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, families.c_str());
    // An absolute size is in device units instead of points, so screen resolution doesn't scale
    // it; 13 becomes 13 * 1024 Pango units.
    pango_font_description_set_absolute_size(d, f.size * PANGO_SCALE);
    pango_font_description_set_weight(d, f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d, f.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return d;
}
// The caller must release the layout. The layout copies the description and takes its own
// reference to the attribute list, so both are released here; the inserted attributes belong to
// the list.
PangoLayout* makeLayout(cairo_t* cr, const std::string& text, const FontSpec& f) {
    PangoLayout* l = pango_cairo_create_layout(cr);
    PangoFontDescription* d = describe(f);
    pango_layout_set_font_description(l, d);
    pango_font_description_free(d);
    pango_layout_set_text(l, text.c_str(), static_cast<int>(text.size()));
    if (f.underline || f.strike) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (f.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (f.strike) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(l, attrs);
        pango_attr_list_unref(attrs);
    }
    return l;
}
}  // namespace

RenderTarget::RenderTarget(int width, int height) : w_(width), h_(height), image_(width, height) {
    cr_ = cairo_create(image_.surface());
    ownCr_ = true;
}

// The borrowed context must outlive this target, whose destructor leaves it alone.
RenderTarget::RenderTarget(cairo_t* cr, int width, int height) : w_(width), h_(height), cr_(cr) {}

RenderTarget::~RenderTarget() {
    if (ownCr_) cairo_destroy(cr_);
}

void RenderTarget::clear(uint32_t rgba) {
    cairo_save(cr_);
    // SOURCE replaces what is there, while the default operator would blend, so clearing with
    // opacity 0 really erases. The current clip still limits it.
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    setSource(cr_, rgba);
    cairo_paint(cr_);
    cairo_restore(cr_);
}

void RenderTarget::fillRect(const Rect& r, uint32_t rgba) {
    setSource(cr_, rgba);
    cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
    cairo_fill(cr_);
}

void RenderTarget::fillRoundRect(const Rect& r, double radius, uint32_t rgba) {
    setSource(cr_, rgba);
    roundPath(cr_, r, radius);
    cairo_fill(cr_);
}

void RenderTarget::strokeRect(const Rect& r, uint32_t rgba, double width) {
    setSource(cr_, rgba);
    cairo_set_line_width(cr_, width);
    // cairo centres a line on its path, so the path moves in by half the width: with width 1, a
    // rectangle from 0 to 10 is stroked along 0.5 to 9.5 and the line stays inside.
    cairo_rectangle(cr_, r.left + width / 2, r.top + width / 2, r.width() - width, r.height() - width);
    cairo_stroke(cr_);
}

void RenderTarget::fillEllipse(const Rect& r, uint32_t rgba) {
    setSource(cr_, rgba);
    ellipsePath(cr_, r);
    cairo_fill(cr_);
}

void RenderTarget::drawBitmap(const Bitmap& b, const Rect& src, const Rect& dst, uint8_t alpha,
                              Filter filter) {
    if (b.empty() || src.width() <= 0 || src.height() <= 0 || dst.width() <= 0 || dst.height() <= 0) return;
    if (b.isVector() && (src.width() != dst.width() || src.height() != dst.height())) {
        // Scaled evenly (a picture, a state of an image list): the SVG is
        // rasterised at the drawn size instead of its pixels stretched.
        // Pieces stretched one way only (frame edges) keep the pixels.
        double sx = double(dst.width()) / src.width(), sy = double(dst.height()) / src.height();
        // Take a 40x20 strip of two 20x20 states and draw the second at 30x30. Both scales are
        // 1.5, so the whole strip is rasterised at 60x30 and the piece is {30,0,60,30}. The 2
        // percent tolerance absorbs the rounding of sizes to whole pixels.
        if (std::abs(sx - sy) <= 0.02 * std::max(sx, sy)) {
            int w = static_cast<int>(std::lround(b.width() * sx)),
                h = static_cast<int>(std::lround(b.height() * sy));
            Bitmap r = b.atSize(w, h);
            int x0 = static_cast<int>(std::lround(src.left * sx)),
                y0 = static_cast<int>(std::lround(src.top * sy));
            Rect s2{x0, y0, x0 + dst.width(), y0 + dst.height()};
            // atSize may hand back the original, and rounding may push the piece past the raster's
            // edge; both cases fall through to stretching the pixels. The inner call gets a bitmap
            // without a source, so it goes no deeper.
            if (!r.isVector() && s2.right <= r.width() && s2.bottom <= r.height()) {
                drawBitmap(r, s2, dst, alpha, filter);
                return;
            }
        }
    }
    cairo_save(cr_);
    // Set before the transform, in the caller's units. Without it the padded pattern below would
    // spread its edge colours over the whole clip.
    cairo_rectangle(cr_, dst.left, dst.top, dst.width(), dst.height());
    cairo_clip(cr_);
    cairo_translate(cr_, dst.left, dst.top);
    cairo_scale(cr_, double(dst.width()) / src.width(), double(dst.height()) / src.height());
    // A sub-surface, so the edges of one state never blend with the next.
    cairo_surface_t* sub =
        cairo_surface_create_for_rectangle(b.surface(), src.left, src.top, src.width(), src.height());
    cairo_set_source_surface(cr_, sub, 0, 0);
    cairo_pattern_t* p = cairo_get_source(cr_);
    cairo_pattern_set_filter(p, filter == Filter::kNearest ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    // Lets the filter read repeated edge pixels; otherwise it would mix in transparency and the
    // borders would fade.
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_paint_with_alpha(cr_, alpha / 255.0);
    cairo_surface_destroy(sub);
    cairo_restore(cr_);
}

void RenderTarget::drawBitmap(const Bitmap& b, const Rect& dst, uint8_t alpha, Filter filter) {
    drawBitmap(b, Rect{0, 0, b.width(), b.height()}, dst, alpha, filter);
}

// Draws into a transparent layer of the target's size, then paints the layer through the mask.
// Both start at 0,0, so the region is placed in the target's coordinates and not relative to dst.
// Alpha is applied once, in the layer.
void RenderTarget::drawBitmapMasked(const Bitmap& b, const Rect& dst, const Region& region, uint8_t alpha) {
    if (b.empty() || dst.width() <= 0 || dst.height() <= 0) return;
    Bitmap layer(w_, h_);
    {
        RenderTarget tmp(w_, h_);
        tmp.drawBitmap(b, dst, alpha);
        layer = tmp.image();
    }
    cairo_save(cr_);
    cairo_set_source_surface(cr_, layer.surface(), 0, 0);
    cairo_mask_surface(cr_, region.mask().surface(), 0, 0);
    cairo_restore(cr_);
}

void RenderTarget::save() {
    cairo_save(cr_);
}
void RenderTarget::restore() {
    cairo_restore(cr_);
}

// Moves the centre to the origin, turns and moves back. With y pointing down, a positive angle
// turns clockwise. The change lasts until a restore.
void RenderTarget::rotate(double degrees, double cx, double cy) {
    cairo_translate(cr_, cx, cy);
    cairo_rotate(cr_, degrees * M_PI / 180.0);
    cairo_translate(cr_, -cx, -cy);
}

void RenderTarget::translate(double dx, double dy) {
    cairo_translate(cr_, dx, dy);
}

// Tests against the bounding box of the clip in current coordinates, so with an irregular clip it
// can be true for something hidden. Rectangles that only touch the box don't count.
bool RenderTarget::inClip(const Rect& r) const {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
    return r.right > x1 && r.left < x2 && r.bottom > y1 && r.top < y2;
}

// Intersects with the clip already set, so it can only narrow it.
void RenderTarget::clipRect(const Rect& r) {
    cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
    cairo_clip(cr_);
}

void RenderTarget::drawText(const std::string& text, const Rect& r, const FontSpec& font, uint32_t rgba,
                            unsigned align, unsigned valign, bool multiLine) {
    if (text.empty() || r.width() <= 0 || r.height() <= 0) return;
    cairo_save(cr_);
    clipRect(r);
    PangoLayout* l = makeLayout(cr_, text, font);
    // Wrapping, ellipsis and alignment all work against this width, which is why the text is
    // placed at r.left below whatever its alignment.
    pango_layout_set_width(l, r.width() * PANGO_SCALE);
    if (multiLine)
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    else
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(l, align == kAlignCenter  ? PANGO_ALIGN_CENTER
                                  : align == kAlignRight ? PANGO_ALIGN_RIGHT
                                                         : PANGO_ALIGN_LEFT);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(l, &tw, &th);
    // The height is known only after wrapping. Text 17 high in a rectangle from 10 to 34 would
    // start at 13.5, which is rounded to 14 to keep it on whole pixels.
    double y = r.top;
    if (valign == kVAlignMiddle)
        y = r.top + (r.height() - th) / 2.0;
    else if (valign == kVAlignBottom)
        y = r.bottom - th;
    setSource(cr_, rgba);
    cairo_move_to(cr_, r.left, std::round(y));
    pango_cairo_show_layout(cr_, l);
    g_object_unref(l);
    cairo_restore(cr_);
}

// Sets no width, so it gives the size of the text unwrapped and uncut, even where drawText would
// shorten it.
std::pair<int, int> RenderTarget::measureText(const std::string& text, const FontSpec& font) {
    PangoLayout* l = makeLayout(cr_, text, font);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    g_object_unref(l);
    return {w, h};
}

// The small target only supplies a context for the layout; nothing is drawn. A result of 0 means
// that glyphs were found for the whole text.
int RenderTarget::unknownGlyphs(const std::string& text, const FontSpec& font) {
    RenderTarget rt(4, 4);
    PangoLayout* l = makeLayout(rt.cr_, text, font);
    int unknown = pango_layout_get_unknown_glyphs_count(l);
    g_object_unref(l);
    return unknown;
}

}  // namespace qor::ui
