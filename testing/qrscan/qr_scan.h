#pragma once
// Reads QR codes out of pictures with the zbar scanner (an outside
// reference for what the client draws): cairo surfaces of the headless
// toolkit and RGB(A) screenshots.

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing {

// 8-bit grey picture; nullopt when zbar finds no QR code.
std::optional<std::string> scanQrGrey(const std::vector<uint8_t>& grey, int width, int height);
// A cairo image surface (ARGB32 or RGB24; transparent counts as white),
// enlarged by scale and framed in white so that the quiet zone is there.
std::optional<std::string> scanQrSurface(cairo_surface_t* surface, int scale = 1);
// Packed RGB or RGBA rows (channels 3 or 4).
std::optional<std::string> scanQrRgb(const uint8_t* pixels, int width, int height, int stride, int channels);

}  // namespace qor::testing
