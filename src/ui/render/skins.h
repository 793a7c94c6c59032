#pragma once
// Skins: drawable objects built from the skin table, kept per application in
// a pool. Kinds: "imglist" (N states side by side, or stacked with
// vertical="1"), "imgframe" (nine parts: corners kept, edges and centre
// stretched; margin="l,t,r,b" or one number), "gif" (frames of an animated
// image), "vscrollbar" (a nine-part state image). More kinds are added by
// the application (the loading skin).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/render/render_target.h"

namespace qor::ui {

class Application;

class Skin {
public:
    virtual ~Skin() = default;
    virtual const char* className() const = 0;
    // A skin attribute; false when the value is refused (the old one stays).
    virtual bool setAttribute(Application& app, const std::string& key, const std::string& value);
    // The size of one state.
    virtual std::pair<int, int> size() const = 0;
    virtual int states() const { return 1; }
    virtual int frameCount() const { return 1; }
    // Delay of a frame in ms (frame -1: the current one), -1 when it has none.
    virtual int frameDelay(int /*frame*/ = -1) const { return -1; }
    virtual void draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) = 0;
};

// Loads an image resource named "type:name" (or "name" as IMGX).
Bitmap loadImage(Application& app, const std::string& typeColonName);

class ImageListSkin : public Skin {
public:
    const char* className() const override { return "imglist"; }
    bool setAttribute(Application& app, const std::string& key, const std::string& value) override;
    std::pair<int, int> size() const override;
    int states() const override { return states_; }
    void draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) override;
    const Bitmap& image() const { return image_; }
    void setImage(Bitmap b) { image_ = std::move(b); }

protected:
    Rect stateRect(int state) const;
    Bitmap image_;
    int states_ = 1;
    bool vertical_ = false;
    bool tile_ = false;
};

class ImageFrameSkin : public ImageListSkin {
public:
    const char* className() const override { return "imgframe"; }
    bool setAttribute(Application& app, const std::string& key, const std::string& value) override;
    void draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) override;
    Rect margin() const { return margin_; }

private:
    Rect margin_;  // left, top, right, bottom widths
};

class ScrollbarSkin final : public ImageFrameSkin {
public:
    const char* className() const override { return "vscrollbar"; }
};

class GifSkin final : public Skin {
public:
    const char* className() const override { return "gif"; }
    bool setAttribute(Application& app, const std::string& key, const std::string& value) override;
    std::pair<int, int> size() const override;
    int frameCount() const override { return static_cast<int>(frames_.size()); }
    int frameDelay(int frame = -1) const override;
    void draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) override;
    int currentFrame() const { return cur_; }

private:
    std::vector<std::pair<Bitmap, int>> frames_;
    int cur_ = 0;
};

using SkinFactory = std::function<std::unique_ptr<Skin>()>;

// The application's skins by name, created from the skin table on first use.
class SkinPool {
public:
    // The pool of an application (created on first use; lives as long as it).
    static SkinPool& of(Application& app);
    explicit SkinPool(Application& app);
    void registerKind(const std::string& kind, SkinFactory f);
    // Null when the table has no such skin, its kind is unknown or its
    // image does not load.
    Skin* get(const std::string& name);
    // A skin made from a class name alone (no table entry), kept by name.
    Skin* getByClass(const std::string& kind);

private:
    Application& app_;
    std::map<std::string, SkinFactory> kinds_;
    std::map<std::string, std::unique_ptr<Skin>> skins_;
};

}  // namespace qor::ui
