// qor_xshot: a window of an X display (or the whole screen) as a PNG, for
// the run command on a display without a screen.
//
//   qor_xshot OUT.png [WINDOW-ID]        (the display is $DISPLAY)
//
// A window is taken once it is on the screen and drawn (more than one
// colour), waiting at most 5 s scaled by QOR_TIME_FACTOR
// (testing/support/timing.h); past that, as it is then. Exits 0 when the PNG
// was written; the number of distinct colours goes to standard output, so a
// caller can tell an undrawn (one-colour) window.

#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "testing/support/timing.h"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Picture {
    cairo_surface_t* surface = nullptr;
    size_t colours = 0;
};

// The window's pixels now; no surface when it is not on the screen.
Picture take(Display* d, Window w) {
    Picture p;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return p;
    XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    if (!img) return p;
    p.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
    unsigned char* data = cairo_image_surface_get_data(p.surface);
    const int stride = cairo_image_surface_get_stride(p.surface);
    std::set<unsigned long> colours;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const unsigned long px = XGetPixel(img, x, y) & 0xffffff;
            colours.insert(px);
            *reinterpret_cast<unsigned int*>(data + y * stride + x * 4) = static_cast<unsigned int>(px);
        }
    cairo_surface_mark_dirty(p.surface);
    p.colours = colours.size();
    XDestroyImage(img);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: qor_xshot OUT.png [WINDOW-ID]\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "qor_xshot: cannot open the display\n");
        return 1;
    }
    const bool window = argc == 3;
    const Window w = window ? static_cast<Window>(std::strtoul(argv[2], nullptr, 0)) : DefaultRootWindow(d);
    const auto end =
        std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(5));
    Picture p = take(d, w);
    while (window && (!p.surface || p.colours <= 1) && std::chrono::steady_clock::now() < end) {
        if (p.surface) cairo_surface_destroy(p.surface);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p = take(d, w);
    }
    if (!p.surface) {
        std::fprintf(stderr, "qor_xshot: window 0x%lx is not on the screen\n", static_cast<unsigned long>(w));
        XCloseDisplay(d);
        return 1;
    }
    const bool ok = cairo_surface_write_to_png(p.surface, argv[1]) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(p.surface);
    XCloseDisplay(d);
    std::printf("%zu\n", p.colours);
    return ok ? 0 : 1;
}
