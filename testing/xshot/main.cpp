// qor_xshot: a window of an X display (or the whole screen) as a PNG, for
// the run command on a display without a screen.
//
//   qor_xshot OUT.png [WINDOW-ID]        (the display is $DISPLAY)
//
// Exits 0 when the PNG was written; the number of distinct colours goes to
// standard output, so a caller can tell an undrawn (one-colour) window.

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
    Window w = argc == 3 ? static_cast<Window>(std::strtoul(argv[2], nullptr, 0)) : DefaultRootWindow(d);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) {
        std::fprintf(stderr, "qor_xshot: window 0x%lx is not on the screen\n", static_cast<unsigned long>(w));
        XCloseDisplay(d);
        return 1;
    }
    XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    if (!img) {
        XCloseDisplay(d);
        return 1;
    }
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
    unsigned char* data = cairo_image_surface_get_data(surf);
    const int stride = cairo_image_surface_get_stride(surf);
    std::set<unsigned long> colours;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const unsigned long px = XGetPixel(img, x, y) & 0xffffff;
            colours.insert(px);
            *reinterpret_cast<unsigned int*>(data + y * stride + x * 4) = static_cast<unsigned int>(px);
        }
    cairo_surface_mark_dirty(surf);
    const bool ok = cairo_surface_write_to_png(surf, argv[1]) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surf);
    XDestroyImage(img);
    XCloseDisplay(d);
    std::printf("%zu\n", colours.size());
    return ok ? 0 : 1;
}
