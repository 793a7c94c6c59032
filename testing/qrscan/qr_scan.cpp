/*
 * Turns pictures into 8-bit grey and hands them to zbar, returning the bytes of one decoded QR
 * code. The surface and RGB entry points only differ in how they read pixels; both end in
 * scanQrGrey, which owns the scanner and image for the length of a single call. No state is kept
 * between calls. Rejected input and a picture without a code both come back as nullopt, so a
 * caller cannot tell them apart.
 */
#include "testing/qrscan/qr_scan.h"

#include <zbar.h>

#include <algorithm>

namespace qor::testing {

using namespace zbar;

std::optional<std::string> scanQrGrey(const std::vector<uint8_t>& grey, int width, int height) {
    if (width <= 0 || height <= 0 || grey.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
        return std::nullopt;
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // ZBAR_NONE addresses every symbology, so this must come before QR is enabled; the other way
    // round it would switch QR off again.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // The null cleanup handler leaves the buffer with the caller: grey has to outlive the image,
    // which is destroyed before returning.
    zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
    std::optional<std::string> text;
    // Zero means no symbol and a negative result an error; both leave text empty.
    if (zbar_scan_image(scanner, image) > 0) {
        const zbar_symbol_t* sym = zbar_image_first_symbol(image);
        text = std::string(zbar_symbol_get_data(sym), zbar_symbol_get_data_length(sym));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return text;
}

std::optional<std::string> scanQrSurface(cairo_surface_t* surface, int scale) {
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE || scale < 1)
        return std::nullopt;
    // Pending drawing must reach the pixel memory before it is read directly.
    cairo_surface_flush(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return std::nullopt;
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    // The margin grows with the scale: a 21-pixel-wide surface at scale 2 gives 42 + 2 * 32 = 106
    // columns.
    const int frame = 16 * scale;
    const int W = w * scale + 2 * frame, H = h * scale + 2 * frame;
    std::vector<uint8_t> grey(static_cast<size_t>(W) * static_cast<size_t>(H), 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
            const uint32_t a = format == CAIRO_FORMAT_ARGB32 ? px >> 24 : 255;
            // Premultiplied: over white, the colour plus (255 - alpha).
            const uint32_t r = ((px >> 16) & 255) + 255 - a, g = ((px >> 8) & 255) + 255 - a,
                           b = (px & 255) + 255 - a;
            // The weights add up to 100, so white stays 255. Half-transparent black (alpha 128)
            // gives 127 in each channel and thus grey 127.
            const auto v = static_cast<uint8_t>(std::min<uint32_t>(255, (r * 30 + g * 59 + b * 11) / 100));
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx)
                    grey[static_cast<size_t>((frame + y * scale + dy) * W + frame + x * scale + dx)] = v;
        }
    return scanQrGrey(grey, W, H);
}

std::optional<std::string> scanQrRgb(const uint8_t* pixels, int width, int height, int stride, int channels) {
    if (!pixels || (channels != 3 && channels != 4)) return std::nullopt;
    std::vector<uint8_t> grey(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows advance by stride, which may include padding; a fourth channel is skipped, not
            // blended.
            const uint8_t* p = pixels + y * stride + x * channels;
            grey[static_cast<size_t>(y * width + x)] =
                static_cast<uint8_t>((p[0] * 30 + p[1] * 59 + p[2] * 11) / 100);
        }
    return scanQrGrey(grey, width, height);
}

}  // namespace qor::testing
