/*
 * Puts the client's own controls under their class names and implements a skin that turns one
 * image, two timeline-driven loading displays, a picture control that downloads in the background,
 * and the tray icon object. The animated controls move a frame or phase in onNextFrame(), ask for
 * a repaint and draw in paint(); their destructors leave the timeline while a host is still set.
 * The picture control runs one worker thread at a time, which writes a cache file and posts the
 * result back through the application's message system. Its cache root and HTTP client are shared
 * by all instances behind one mutex.
 */
#include "ui/controls/own_controls.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/appdirs/appdirs.h"
#include "platform/http/http_client.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

namespace fs = std::filesystem;

// The skin's class name is used both for registration and for the lookups in SLoading, so the two
// stay in step through kClassName.
void registerOwnControls(Application& app) {
    app.classes().registerWindowClass<SLoading>("loading");
    app.classes().registerWindowClass<SUrlImageWnd>("urlimg2");
    app.classes().registerWindowClass<SQrCtrl>("qrctrl");
    app.classes().registerSkinClass(SSkinLoading::kClassName);
    SkinPool::of(app).registerKind(SSkinLoading::kClassName, [] { return std::make_unique<SSkinLoading>(); });
}

// ---- SSkinLoading

bool SSkinLoading::setAttribute(Application& app, const std::string& key, const std::string& value) {
    // Keys other than src are accepted without effect. A picture that fails to load returns false
    // and leaves the previous image in place.
    if (key != "src") return true;
    Bitmap b = loadImage(app, value);
    if (b.empty()) return false;
    image_ = std::move(b);
    return true;
}

std::pair<int, int> SSkinLoading::size() const {
    if (frames_ <= 0 || image_.empty()) return {0, 0};
    return {image_.width(), image_.height()};
}

// Returns -1 when there is nothing to wait for: fewer than two frames, or a frame outside 0 to
// frames_ - 1. A frame of -1 asks about the one drawn last.
int SSkinLoading::frameDelay(int frame) const {
    if (frames_ < 2) return -1;
    if (frame == -1) frame = current_;
    if (frame < 0 || frame >= frames_) return -1;
    return interval_;
}

// A valid state becomes the current frame; -1 or a state out of range redraws the current one. The
// angle multiplies before it divides because it is integer arithmetic: frame 30 of 90 gives 30 *
// 360 / 90 = 120 degrees, while 30 / 90 first would give 0. The turn is about the centre of r, and
// save and restore keep it from affecting later drawing.
void SSkinLoading::draw(RenderTarget& rt, const Rect& r, int state, uint8_t alpha) {
    if (frames_ <= 0 || image_.empty()) return;
    if (state != -1 && frames_ > 1 && state >= 0 && state < frames_) current_ = state;
    rt.save();
    rt.rotate(current_ * 360 / frames_, r.left + r.width() / 2.0, r.top + r.height() / 2.0);
    rt.drawBitmap(image_, r, alpha);
    rt.restore();
}

// ---- SLoading

SLoading::~SLoading() {
    if (host()) host()->unregisterTimeline(this);
}

// The return value tells whether the key belongs to this control, and ok whether its value was
// usable. An unknown skin is therefore handled but not ok, and the old skin stays.
bool SLoading::onAttribute(const std::string& key, const std::string& value, bool loading, bool& ok) {
    if (key != "skin") return false;
    Application* a = app();
    Skin* s = a ? SkinPool::of(*a).get(value) : nullptr;
    if (!s) {
        ok = false;
        return true;
    }
    if (std::string(s->className()) != SSkinLoading::kClassName) return true;  // ignored
    skin_ = s;
    if (!loading) frame_ = 0;
    return true;
}

// Does nothing while the control is hidden or has no host; onShownChanged() can register it later.
void SLoading::start() {
    if (isVisible() && host()) host()->registerTimeline(this);
}

bool SLoading::stop() {
    bool ok = true;
    // The skin found here is kept, so a control that had none draws the loading skin from its next
    // paint on.
    if (!skin_) {
        Skin* s = app() ? SkinPool::of(*app()).getByClass(SSkinLoading::kClassName) : nullptr;
        if (s)
            skin_ = s;
        else
            ok = false;
    }
    // Stopping always ends the animation, skin or not.
    if (host()) host()->unregisterTimeline(this);
    return ok;
}

void SLoading::onNextFrame() {
    // A skin of fewer than two frames has nothing to animate.
    if (!skin_ || skin_->frameCount() < 2) return;
    // Wraps to the first frame: with 90 frames, (89 + 1) % 90 is 0.
    frame_ = (frame_ + 1) % skin_->frameCount();
    invalidate();
}

// Becoming visible registers a skin of several frames even if start() was never called or stop()
// came before; unlike SWaveLoading, there is no running flag to consult.
void SLoading::onShownChanged(bool shown) {
    if (shown && skin_ && skin_->frameCount() > 1 && host())
        host()->registerTimeline(this);
    else if (!shown)
        Control::onShownChanged(false);
}

void SLoading::paint(RenderTarget& rt, Painter& painter) {
    painter.paintBackground(*this, rt);
    // The skin belongs to the pool and remembers the last frame drawn, so the control passes its
    // own frame_ each time instead of relying on what the skin holds.
    if (skin_) skin_->draw(rt, rect(), frame_, 255);
}

std::pair<int, int> SLoading::desiredSize() const {
    if (!skin_) return {0, 0};
    return skin_->size();
}

// ---- SWaveLoading

SWaveLoading::~SWaveLoading() {
    if (host()) host()->unregisterTimeline(this);
}

// running_ is set before setVisible() so that an onShownChanged(true) raised by it already sees
// the gauge as started. If the control is still not visible afterwards, that handler registers it
// once it is shown.
void SWaveLoading::start() {
    running_ = true;
    setVisible(true);
    if (host() && isVisible()) host()->registerTimeline(this);
    invalidate();
}

void SWaveLoading::stop() {
    running_ = false;
    if (host()) host()->unregisterTimeline(this);
}

void SWaveLoading::onShownChanged(bool shown) {
    if (shown && running_ && host())
        host()->registerTimeline(this);
    else if (!shown)
        Control::onShownChanged(false);
}

// The value is stored as given, without clamping; both the water level and the printed text use it
// directly.
void SWaveLoading::setPercent(int percent) {
    percent_ = percent;
    invalidate();
}

// Only every fifth tick moves the waves and repaints. A step is about 5 degrees, so a full cycle
// takes about 72 steps, or 360 ticks.
void SWaveLoading::onNextFrame() {
    ++ticks_;
    if (ticks_ % 5 == 0) {
        phase_ += kPhaseStep;
        invalidate();
    }
}

std::pair<Region, Region> SWaveLoading::waves(int w, int h, const Rect& r) const {
    Region ellipse = Region::ellipse(w, h, r);
    // The y axis points down, so a higher percent gives a smaller y: for top 0 and bottom 200, 75
    // percent puts the level at 200 - 200 * 75 / 100 = 50.
    double base = r.bottom - (r.bottom - r.top) * percent_ / 100.0;
    auto wave = [&](double phase) {
        std::vector<std::pair<double, double>> pts;
        for (int x = r.left; x <= r.right; ++x)
            pts.emplace_back(x, base + std::sin(2 * kPi / kPeriod * x + phase) * kAmplitude);
        // The two bottom corners close the curve into a filled area below the wave, which is then
        // cut to the ellipse.
        pts.emplace_back(r.right, r.bottom);
        pts.emplace_back(r.left, r.bottom);
        return Region::polygon(w, h, pts).intersect(ellipse);
    };
    // The second wave runs a quarter period ahead, which is 45 of the 180 pixels in a period.
    return {wave(phase_), wave(phase_ + kPi / 2)};
}

void SWaveLoading::paint(RenderTarget& rt, Painter& painter) {
    const Rect& r = rect();
    Bitmap picture(r.width(), r.height());
    // The skin is drawn at the origin of a temporary target of the control's size, giving a
    // picture that the wave regions can then mask.
    if (Skin* s = painter.skinOf(*this)) {
        RenderTarget tmp(r.width(), r.height());
        s->draw(tmp, {0, 0, r.width(), r.height()}, 0, 255);
        picture = tmp.image();
    }
    auto [a, b] = waves(rt.width(), rt.height(), r);
    // The region operations change their object, so each starts from a copy of a. Where both waves
    // overlap the picture is opaque; where only one reaches it is drawn at alpha 200, which makes
    // the two waves distinguishable.
    Region both = a;
    both.intersect(b);
    Region one = a;
    one.exclusiveOr(b);
    rt.drawBitmapMasked(picture, r, both, 255);
    rt.drawBitmapMasked(picture, r, one, 200);
    // Room for any int: the longest, -2147483648 with the percent sign and the terminator, takes
    // 13 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", percent_);
    painter.paintText(*this, rt, text);
}

// Falls back to 190 x 190 when the skin is missing or has no width.
std::pair<int, int> SWaveLoading::desiredSize() const {
    const Skin* s = app() ? SkinPool::of(*app()).get(attribute("skin")) : nullptr;
    if (s && s->size().first > 0) return s->size();
    return {190, 190};
}

// ---- SUrlImageWnd

namespace {
// Guards gCacheRoot and gClient. setUrl() copies both under the lock and works on the copies, so
// replacing the client does not pull it from under a running download.
std::mutex gUrlMu;
fs::path gCacheRoot;
std::shared_ptr<platform::http::HttpClient> gClient;

// The program's cache folder (beside the executable, or the user's when
// installed).
fs::path programCacheDir() {
    const platform::appdirs::Folders f = platform::appdirs::current();
    return platform::appdirs::ensured(f, f.cache);
}

std::string utf16le(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        char32_t cp;
        int n;
        if (c < 0x80)
            cp = c, n = 1;
        else if ((c >> 5) == 6)
            cp = c & 0x1f, n = 2;
        else if ((c >> 4) == 14)
            cp = c & 0x0f, n = 3;
        else if ((c >> 3) == 30)
            cp = c & 0x07, n = 4;
        else
            cp = 0xfffd, n = 1;
        if (i + n > utf8.size()) cp = 0xfffd, n = static_cast<int>(utf8.size() - i);
        for (int k = 1; k < n; ++k) {
            unsigned char cc = utf8[i + k];
            // A byte that does not continue the sequence ends it early and is read again as the
            // start of the next character: C3 41 gives U+FFFD followed by A.
            if ((cc >> 6) != 2) {
                cp = 0xfffd;
                n = k;
                break;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        i += n;
        auto put = [&out](char16_t u) {
            out.push_back(static_cast<char>(u & 0xff));
            out.push_back(static_cast<char>(u >> 8));
        };
        // Code points above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
        // gives D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xd800 + (cp >> 10)));
            put(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return out;
}
}  // namespace

void SUrlImageWnd::setCacheRoot(fs::path root) {
    std::lock_guard lock(gUrlMu);
    gCacheRoot = std::move(root);
}

void SUrlImageWnd::setHttpClient(std::shared_ptr<platform::http::HttpClient> client) {
    std::lock_guard lock(gUrlMu);
    gClient = std::move(client);
}

// The 16 digest bytes become 32 hex digits, a name fit for a file whatever characters the URL has.
// Changing the byte encoding or the digit case would change the names, so existing cache files
// would no longer be found.
std::string SUrlImageWnd::cacheName(const std::string& url) {
    std::string bytes = utf16le(url);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

SUrlImageWnd::SUrlImageWnd(std::string tag) : Control(std::move(tag)) {}

// The shared pointer is cleared first, so a result already posted finds no control. Then the
// worker is told to stop and joined, since destroying a joinable std::thread ends the program.
SUrlImageWnd::~SUrlImageWnd() {
    *self_ = nullptr;
    stop_->store(true);
    if (worker_.joinable()) worker_.join();
}

// Runs its body until the icon is found; both the url attribute and setUrl() may call it.
void SUrlImageWnd::buildChildren() {
    if (loadingIcon_) return;
    createChildren(
        "<window pos=\"0,0,48,48\" ><animateimg pos=\"0,0,@48,@48\" skin=\"image_loading_gif\" "
        "autoStart=\"1\" "
        "name=\"loading_icon\" /></window>");
    loadingIcon_ = findByName("loading_icon");
}

bool SUrlImageWnd::onAttribute(const std::string& key, const std::string& value, bool, bool& ok) {
    // The attribute only records the address and builds the icon; the download is started by
    // setUrl().
    if (key == "url") {
        url_ = value;
        buildChildren();
        return true;
    }
    if (key == "gif_skin") {
        if (!app() || !SkinPool::of(*app()).get(value))
            ok = false;
        else
            gifSkin_ = value;
        return true;
    }
    return false;
}

void SUrlImageWnd::setUrl(const std::string& url) {
    buildChildren();
    url_ = url;
    fs::path root;
    std::shared_ptr<platform::http::HttpClient> client;
    {
        std::lock_guard lock(gUrlMu);
        root = gCacheRoot.empty() ? programCacheDir() : gCacheRoot;
        client = gClient;
    }
    fs::path dir = root / "cache";
    std::error_code ec;
    fs::create_directories(dir, ec);
    cachePath_ = (dir / (cacheName(url) + ".ico")).string();
    if (loaded_ && fs::exists(cachePath_, ec)) {
        if (loadingIcon_) loadingIcon_->setVisible(false);
        return;
    }
    loaded_ = false;
    picture_ = {};
    if (loadingIcon_) loadingIcon_->setVisible(true);
    // One download at a time: a new URL ends the previous one first.
    stop_->store(true);
    if (worker_.joinable()) worker_.join();
    // Without a client or an application nothing is fetched, and the loading icon stays visible.
    if (!client || !app()) return;
    stop_ = std::make_shared<std::atomic<bool>>(false);
    done_->store(false);
    MessageSystem* ms = &app()->messages();
    std::weak_ptr<SUrlImageWnd*> weak = self_;
    // The worker gets copies of all it needs and does not touch the control's members; the control
    // is reached only inside the posted task, through weak. ms is a plain pointer, so the
    // application must outlive the worker.
    worker_ = std::thread([client, url, path = cachePath_, stop = stop_, done = done_, ms, weak] {
        platform::http::Request req;
        req.url = url;
        auto got = platform::http::fetch(*client, req, stop.get(), 8 * 1024 * 1024);
        // Anything but a 200 answer with a body counts as a failure and leaves the cache file
        // untouched.
        bool ok = got.result.ok() && got.result.status == 200 && !got.body.empty();
        if (ok) {
            // Written beside and renamed, so a reader never sees half a file.
            std::string part = path + ".part";
            std::ofstream f(part, std::ios::binary | std::ios::trunc);
            f.write(got.body.data(), static_cast<std::streamsize>(got.body.size()));
            f.close();
            std::error_code ec;
            // Checked after close(), because buffered bytes may only fail to reach the disk when
            // the file is flushed.
            ok = f.good();
            if (ok) fs::rename(part, path, ec);
            if (!ok || ec) {
                ok = false;
                fs::remove(part, ec);
            }
        }
        // Set before the stop check, so downloading() turns false for a stopped worker too. A
        // stopped worker posts no result.
        done->store(true);
        if (stop->load()) return;
        ms->postTask([weak, ok, url] {
            auto self = weak.lock();
            // The control may have been given another URL while the task waited; a result for a
            // different URL is dropped.
            if (self && *self && (*self)->url_ == url) (*self)->onDownloaded(ok);
        });
    });
}

// Joining leaves worker_ free for the next download. After a failed fetch or a file that does not
// decode, loaded_ stays false and the loading icon remains.
void SUrlImageWnd::onDownloaded(bool ok) {
    if (worker_.joinable()) worker_.join();
    if (!ok) return;
    std::ifstream f(cachePath_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    picture_ = Bitmap::decode(bytes);
    loaded_ = !picture_.empty();
    if (loaded_ && loadingIcon_) loadingIcon_->setVisible(false);
    invalidate();
}

void SUrlImageWnd::paint(RenderTarget& rt, Painter& painter) {
    painter.paintBackground(*this, rt);
    if (!loaded_ || picture_.empty()) return;
    const Rect& r = rect();
    // The picture keeps its own size from the top left corner; whatever exceeds the control is
    // clipped, not scaled.
    Rect dst{r.left, r.top, r.left + picture_.width(), r.top + picture_.height()};
    rt.save();
    rt.clipRect(r);
    rt.drawBitmap(picture_, dst, 255);
    rt.restore();
}

// ---- SShellNotifyIcon

SShellNotifyIcon::~SShellNotifyIcon() {
    remove();
}

// Only fills in the record; the icon appears with AddIcon(), which refuses to run until size_ has
// been set here. mainIcon_ keeps the original icon because blinking and animation overwrite
// data_.icon.
void SShellNotifyIcon::init(Hwnd hwnd, const std::string& icon, uint32_t flags, UINT callbackMessage,
                            uint32_t id, const std::string& tip) {
    size_ = kDataSize;
    data_.hwnd = hwnd;
    data_.id = id;
    data_.flags = flags;
    data_.callbackMessage = callbackMessage;
    data_.icon = icon;
    mainIcon_ = icon;
    data_.tip = tip;
}

int SShellNotifyIcon::AddIcon() {
    if (size_ != kDataSize) return 0;
    added_ = tray_.add(data_);
    return added_ ? 1 : 0;
}

// Acts only on an icon that was added, so a second call, or the destructor after an explicit
// remove(), does nothing.
bool SShellNotifyIcon::remove() {
    if (!added_) return false;
    added_ = false;
    return tray_.remove(data_);
}

void SShellNotifyIcon::setAnimationIcon(const std::string& icon, int index) {
    if (index >= 0 && index < kMaxAnimationIcons) anim_[index] = icon;
}

void SShellNotifyIcon::nextAnimationFrame() {
    if (animIndex_ > kMaxAnimationIcons - 1) {
        animIndex_ = 1;
        return;
    }
    // An empty slot shows nothing rather than blanking the icon.
    if (!anim_[animIndex_].empty()) {
        data_.icon = anim_[animIndex_];
        tray_.modify(data_);
    }
    // Empty slots are stepped over as well, so a gap costs one call and does not stall the
    // animation.
    ++animIndex_;
}

// blink_ is true while the main icon is showing. It starts false, so the first call shows the main
// icon and the second blanks it. nextAnimationFrame() writes the same data_.icon, so the later of
// the two calls decides what is seen.
void SShellNotifyIcon::blink() {
    if (blink_) {
        data_.icon.clear();
        blink_ = false;
    } else {
        data_.icon = mainIcon_;
        blink_ = true;
    }
    tray_.modify(data_);
}

}  // namespace qor::ui
