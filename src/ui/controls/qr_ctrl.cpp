#include "ui/controls/own_controls.h"

#include <algorithm>
#include <cstdio>

#include "ui/qr/qr_encoder.h"

namespace qor::ui {

bool SQrCtrl::onAttribute(const std::string& key, const std::string& value, bool, bool& ok) {
    if (key != "qrrect") return false;
    Rect r;
    if (std::sscanf(value.c_str(), "%d,%d,%d,%d", &r.left, &r.top, &r.right, &r.bottom) != 4)
        ok = false;
    else
        qrRect_ = r;
    return true;
}

void SQrCtrl::setText(const std::string& text) {
    Control::setText(text);
    encode();
}

const Bitmap& SQrCtrl::image() {
    if (rect().width() != lastW_ || rect().height() != lastH_) encode();
    return image_;
}

namespace {
// Level H, the smallest version that holds the text, mask by penalty.
bool encodeText(QrEncoder& enc, const std::string& text) {
    return enc.encodeData(3, 0, true, -1, text.data(), static_cast<int>(text.size()));
}

// Whole pixels per module for a picture of `modules` modules in width x
// height pixels; 0 when even one pixel per module does not fit.
int wholeScale(int modules, int width, int height) {
    if (modules <= 0 || width <= 0 || height <= 0) return 0;
    return std::min(width, height) / modules;
}
}  // namespace

bool SQrCtrl::fits(const std::string& text) {
    auto enc = std::make_unique<QrEncoder>();
    return !text.empty() && encodeText(*enc, text);
}

bool SQrCtrl::fitsReadably(const std::string& text) const {
    auto enc = std::make_unique<QrEncoder>();
    if (text.empty() || !encodeText(*enc, text)) return false;
    // The picture the control draws: with its skin, the symbol and a
    // one-module frame inside qrrect (or the control); without, a quiet
    // zone of four modules on each side inside the control.
    const int n = enc->symbolSize();
    if (app() && hasAttribute("skin") && SkinPool::of(*app()).get(attribute("skin"))) {
        const bool inRect = qrRect_.width() > 0 && qrRect_.height() > 0;
        return wholeScale(n + 2, inRect ? qrRect_.width() : rect().width(),
                          inRect ? qrRect_.height() : rect().height()) >= 1;
    }
    return wholeScale(n + 8, rect().width(), rect().height()) >= 1;
}

void SQrCtrl::encode() {
    lastW_ = rect().width();
    lastH_ = rect().height();
    if (text().empty()) return;
    auto enc = std::make_unique<QrEncoder>();
    if (!encodeText(*enc, text())) return;
    ++encodings_;
    int n = enc->symbolSize();
    Skin* skin = nullptr;
    if (app() && hasAttribute("skin")) skin = SkinPool::of(*app()).get(attribute("skin"));
    if (!skin) {
        Bitmap b(n + 8, n + 8);
        for (int y = 0; y < n + 8; ++y)
            for (int x = 0; x < n + 8; ++x)
                b.setPixel(x, y, 0xFFFFFFFF);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (enc->dark(y, x)) b.setPixel(x + 4, y + 4, 0xFF000000);
        image_ = b;
        return;
    }
    Bitmap qr(n + 2, n + 2);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (enc->dark(y, x)) qr.setPixel(x + 1, y + 1, 0xFFFFFFFF);
    int w = rect().width(), h = rect().height();
    if (w <= 0 || h <= 0) return;
    RenderTarget out(w, h);
    skin->draw(out, {0, 0, w, h}, 0, 255);
    Bitmap scaled = qr;
    if (qrRect_.width() > 0 && qrRect_.height() > 0) {
        // Enlarged by a whole number only: every module stays as wide as
        // every other one.
        const int k = wholeScale(n + 2, qrRect_.width(), qrRect_.height());
        if (k == 0) {
            image_ = out.image();
            return;
        }
        RenderTarget s(k * (n + 2), k * (n + 2));
        s.drawBitmap(qr, {0, 0, k * (n + 2), k * (n + 2)}, 255, Filter::kNearest);
        scaled = s.image();
    }
    // Only when the symbol fits inside the skin at its offset.
    if (qrRect_.left >= 0 && qrRect_.top >= 0 && qrRect_.left + scaled.width() <= w &&
        qrRect_.top + scaled.height() <= h) {
        Bitmap img = out.image();
        for (int y = 0; y < scaled.height(); ++y)
            for (int x = 0; x < scaled.width(); ++x)
                if ((scaled.pixel(x, y) >> 24) == 0) img.setPixel(x + qrRect_.left, y + qrRect_.top, 0);
    }
    image_ = out.image();
}

void SQrCtrl::paint(RenderTarget& rt, Painter& painter) {
    // The skin is already inside the image.
    uint32_t bg = painter.colourOf(*this, "colorBkgnd", 0);
    if (colourAlpha(bg)) rt.fillRect(rect(), bg);
    const Bitmap& b = image();
    if (b.empty()) return;
    if (app() && hasAttribute("skin") && SkinPool::of(*app()).get(attribute("skin"))) {
        rt.drawBitmap(b, rect(), 255, Filter::kNearest);
        return;
    }
    // On white paper, the symbol enlarged by a whole number of pixels per
    // module and centred; none at all when a module would get less than a
    // pixel (the page says so instead).
    const Rect r = rect();
    const int k = wholeScale(b.width(), r.width(), r.height());
    if (k == 0) return;
    rt.fillRect(r, 0xFFFFFFFF);
    const int side = k * b.width();
    const int left = r.left + (r.width() - side) / 2, top = r.top + (r.height() - side) / 2;
    rt.drawBitmap(b, {left, top, left + side, top + side}, 255, Filter::kNearest);
}

}  // namespace qor::ui
