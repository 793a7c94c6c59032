#pragma once
// The client's own controls and skin, and the tray icon object.

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ui/render/painter.h"
#include "ui/render/skins.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/control.h"

namespace qor::platform::http {
class HttpClient;
}

namespace qor::ui {

// Registers "loading", "urlimg2", "qrctrl" and the "skinloading" skin.
void registerOwnControls(Application& app);

// A skin that draws one image turned by frame * 360 / frames degrees.
class SSkinLoading final : public Skin {
public:
    static constexpr const char* kClassName = "skinloading";
    const char* className() const override { return kClassName; }
    bool setAttribute(Application& app, const std::string& key, const std::string& value) override;
    std::pair<int, int> size() const override;
    int frameCount() const override { return frames_; }
    int states() const override { return frames_; }
    int frameDelay(int frame = -1) const override;
    void draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) override;
    int currentFrame() const { return current_; }
    void setImage(Bitmap b) { image_ = std::move(b); }
    void setFrameCount(int n) { frames_ = n; }

private:
    int frames_ = 90;
    int current_ = 0;
    Bitmap image_;
    int interval_ = 10;
};

// Shows a loading skin, one frame further per timeline tick.
class SLoading : public Control, public TimelineHandler, public CustomPaint {
public:
    explicit SLoading(std::string tag = "loading") : Control(std::move(tag)) {}
    ~SLoading() override;
    void start();
    // Unregisters the timeline handler; false when there is no skin and the
    // application gives no loading skin either.
    bool stop();
    Skin* skin() const { return skin_; }
    int frameIndex() const { return frame_; }
    void onNextFrame() override;
    void paint(RenderTarget& rt, Painter& painter) override;
    std::pair<int, int> desiredSize() const override;

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;
    void onShownChanged(bool shown) override;

private:
    Skin* skin_ = nullptr;
    int frame_ = 0;
};

// A round progress gauge filled by two waves up to the percent.
class SWaveLoading : public Control, public TimelineHandler, public CustomPaint {
public:
    explicit SWaveLoading(std::string tag = "waveloading") : Control(std::move(tag)) {}
    ~SWaveLoading() override;
    void start();
    void stop();
    void setPercent(int percent);
    int percent() const { return percent_; }
    double phase() const { return phase_; }
    int ticks() const { return ticks_; }
    void onNextFrame() override;
    void paint(RenderTarget& rt, Painter& painter) override;
    std::pair<int, int> desiredSize() const override;
    // The two wave regions over rect for the current phase (each already
    // inside the inscribed ellipse), in a target of w x h.
    std::pair<Region, Region> waves(int w, int h, const Rect& rect) const;

protected:
    void onShownChanged(bool shown) override;

private:
    bool running_ = false;  // between start and stop; ticks only while shown
    int ticks_ = 0;
    double phase_ = 0.0;
    int percent_ = 50;
    static constexpr double kPhaseStep = 0.08726646111111111;
    static constexpr double kPi = 3.1415926;
    static constexpr double kPeriod = 180.0;
    static constexpr double kAmplitude = 10.0;
};

// A picture fetched from a URL into a cache file, with a loading animation
// meanwhile.
class SUrlImageWnd : public Control, public CustomPaint {
public:
    explicit SUrlImageWnd(std::string tag = "urlimg2");
    ~SUrlImageWnd() override;
    // Where the cache folder goes (default: "cache" beside the executable)
    // and the client used for downloads (default: none, nothing is fetched).
    static void setCacheRoot(std::filesystem::path root);
    static void setHttpClient(std::shared_ptr<platform::http::HttpClient> client);

    void setUrl(const std::string& url);
    const std::string& url() const { return url_; }
    const std::string& cachePath() const { return cachePath_; }
    bool loaded() const { return loaded_; }
    bool downloading() const { return worker_.joinable() && !done_->load(); }
    Control* loadingIcon() const { return loadingIcon_; }
    void paint(RenderTarget& rt, Painter& painter) override;
    // The lower-case hex MD5 of the URL's UTF-16LE bytes.
    static std::string cacheName(const std::string& url);

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;

private:
    void buildChildren();
    void onDownloaded(bool ok);
    std::string url_;
    std::string cachePath_;
    bool loaded_ = false;
    Control* loadingIcon_ = nullptr;
    Bitmap picture_;
    std::string gifSkin_;
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(true);
    // Reset when the control dies: a result posted back after that is dropped.
    std::shared_ptr<SUrlImageWnd*> self_ = std::make_shared<SUrlImageWnd*>(this);
};

// A radio box whose look comes from its skin (the purchase page's payment
// choices); it behaves as the toolkit's radio box.
class SRadioBox2 : public RadioBoxCtrl {
public:
    explicit SRadioBox2(std::string tag = "radio2") : RadioBoxCtrl(std::move(tag)) {}
};

// The main window's tray icon.
class SShellNotifyIcon {
public:
    static constexpr uint32_t kDataSize = 952;
    static constexpr int kMaxAnimationIcons = 20;
    explicit SShellNotifyIcon(TrayBackend& tray) : tray_(tray) {}
    ~SShellNotifyIcon();
    void init(Hwnd hwnd, const std::string& icon, uint32_t flags, UINT callbackMessage, uint32_t id,
              const std::string& tip);
    int AddIcon();
    bool remove();
    void setAnimationIcon(const std::string& icon, int index);
    void nextAnimationFrame();
    void blink();
    const TrayIconData& data() const { return data_; }
    int animationIndex() const { return animIndex_; }
    const std::string& animationIcon(int i) const { return anim_[i]; }
    bool blinking() const { return blink_; }

private:
    TrayBackend& tray_;
    uint32_t size_ = 0;
    TrayIconData data_;
    int animIndex_ = 0;
    std::array<std::string, kMaxAnimationIcons> anim_;
    std::string mainIcon_;
    bool blink_ = false;
    bool added_ = false;
};

// Shows its text as a QR symbol.
class SQrCtrl : public Control, public CustomPaint {
public:
    explicit SQrCtrl(std::string tag = "qrctrl") : Control(std::move(tag)) {}
    // Whether text fits the largest symbol the control draws (else it
    // stays blank).
    static bool fits(const std::string& text);
    // Whether the control can show text's symbol readably at its size: the
    // symbol and its quiet zone at one whole pixel per module or more.
    // Stretched by a fraction, modules come out one or two pixels wide and
    // scanners give up; a symbol that does not fit is not drawn at all.
    bool fitsReadably(const std::string& text) const;
    void setText(const std::string& text) override;
    // The bitmap the control shows (re-encoded when the size changed).
    const Bitmap& image();
    Rect qrRect() const { return qrRect_; }
    int encodings() const { return encodings_; }
    void paint(RenderTarget& rt, Painter& painter) override;

protected:
    bool onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) override;

private:
    void encode();
    Rect qrRect_;
    Bitmap image_;
    int lastW_ = -1, lastH_ = -1;
    int encodings_ = 0;
};

}  // namespace qor::ui
