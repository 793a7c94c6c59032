#pragma once
// A drawing surface over a cairo image (ARGB32) or a cairo context handed in
// by a window host: fills, bitmaps, transforms, clip masks and text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/control.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace qor::ui {

class UiDefinition;

// Colours are 0xRRGGBBAA.
inline uint8_t colourAlpha(uint32_t rgba) {
    return rgba & 0xff;
}

// "#RRGGBBAA", "#RRGGBB", "rgb(r,g,b)" and "@color/x" (through the UI
// definition); false when malformed or the reference is missing.
bool resolveColour(const std::string& text, const UiDefinition* uidef, uint32_t& rgba);

// An ARGB32 image (premultiplied, as cairo keeps it). Copies share pixels.
class Bitmap {
public:
    Bitmap() = default;
    Bitmap(int width, int height);  // fully transparent
    static Bitmap adopt(cairo_surface_t* s);
    // PNG, GIF (first frame), ICO, SVG ...; empty on failure. An SVG keeps
    // its source and is rasterised again at the size it is drawn.
    static Bitmap decode(std::string_view bytes);
    // The image rasterised at w x h (an SVG from its source, kept for the
    // few sizes last asked); a bitmap of pixels only, or at its own size,
    // is returned as it is.
    Bitmap atSize(int w, int h) const;
    bool isVector() const { return vec_ != nullptr; }
    // Every frame of an animated image with its delay in ms.
    static std::vector<std::pair<Bitmap, int>> decodeFrames(std::string_view bytes);
    bool empty() const { return !s_; }
    int width() const;
    int height() const;
    cairo_surface_t* surface() const { return s_.get(); }
    // Unpremultiplied 0xAARRGGBB.
    uint32_t pixel(int x, int y) const;
    void setPixel(int x, int y, uint32_t argb);
    bool savePng(const std::string& path) const;

private:
    struct Vector;
    std::shared_ptr<cairo_surface_t> s_;
    std::shared_ptr<Vector> vec_;
};

enum class Filter { kNearest, kGood };

// Clip masks built from shapes and combined like regions.
class Region {
public:
    Region(int width, int height);
    static Region rect(int w, int h, const Rect& r);
    static Region roundRect(int w, int h, const Rect& r, double radius);
    static Region ellipse(int w, int h, const Rect& r);
    static Region polygon(int w, int h, const std::vector<std::pair<double, double>>& pts);
    Region& intersect(const Region& o);
    Region& unite(const Region& o);
    Region& exclusiveOr(const Region& o);
    bool contains(int x, int y) const;
    const Bitmap& mask() const { return mask_; }

private:
    Bitmap mask_;  // alpha only matters
};

struct FontSpec {
    std::string face;  // empty: the UI definition's
    int size = 15;     // pixels
    bool bold = false, italic = false, underline = false, strike = false;
};
// "face:x,size:15,bold:1,underline:1,strike:1" over a base font.
FontSpec parseFontSpec(const std::string& text, FontSpec base);

enum Align : unsigned { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2 };
enum VAlign : unsigned { kVAlignTop = 0, kVAlignMiddle = 1, kVAlignBottom = 2 };

class RenderTarget {
public:
    RenderTarget(int width, int height);                        // own image surface, transparent
    explicit RenderTarget(cairo_t* cr, int width, int height);  // a host's context
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    int width() const { return w_; }
    int height() const { return h_; }
    cairo_t* cairo() const { return cr_; }
    const Bitmap& image() const { return image_; }  // empty over a host's context

    void clear(uint32_t rgba);
    void fillRect(const Rect& r, uint32_t rgba);
    void fillRoundRect(const Rect& r, double radius, uint32_t rgba);
    void strokeRect(const Rect& r, uint32_t rgba, double width = 1.0);
    void fillEllipse(const Rect& r, uint32_t rgba);
    // Draws src of the bitmap stretched into dst with opacity alpha (0-255).
    void drawBitmap(const Bitmap& b, const Rect& src, const Rect& dst, uint8_t alpha = 255,
                    Filter filter = Filter::kGood);
    void drawBitmap(const Bitmap& b, const Rect& dst, uint8_t alpha = 255, Filter filter = Filter::kGood);
    // Draws the bitmap into dst only where the region is set.
    void drawBitmapMasked(const Bitmap& b, const Rect& dst, const Region& region, uint8_t alpha);

    // State stack: transforms and clips pushed after save() go with restore().
    void save();
    void restore();
    void rotate(double degrees, double cx, double cy);
    void translate(double dx, double dy);
    void clipRect(const Rect& r);
    // Whether anything of r lies inside the current clip (a host's damaged
    // area narrows it).
    bool inClip(const Rect& r) const;

    // Text in rect; "\n" breaks lines; multiLine wraps at the rect's width.
    void drawText(const std::string& text, const Rect& r, const FontSpec& font, uint32_t rgba,
                  unsigned align = kAlignLeft, unsigned valign = kVAlignMiddle, bool multiLine = false);
    // Pixel size of the text laid out in one line.
    std::pair<int, int> measureText(const std::string& text, const FontSpec& font);
    // Glyphs pango could not find in any font (drawn as boxes).
    static int unknownGlyphs(const std::string& text, const FontSpec& font);

private:
    int w_, h_;
    Bitmap image_;
    cairo_t* cr_ = nullptr;
    bool ownCr_ = false;
};

// The family every layout font name falls back to: one with CJK coverage.
const char* uiFontFamilies();

}  // namespace qor::ui
