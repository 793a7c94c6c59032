// render_icon SVG SIZE PNG: the program's own logo drawn square at SIZE
// pixels, the way the window draws its images (gdk-pixbuf's SVG loader), for
// the icon theme.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SVG SIZE PNG\n", argv[0]);
        return 2;
    }
    const int size = std::atoi(argv[2]);
    if (size <= 0 || size > 1024) {
        std::fprintf(stderr, "render_icon: bad size %s\n", argv[2]);
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
    if (image && gdk_pixbuf_save(image, argv[3], "png", &error, nullptr)) {
        g_object_unref(image);
        return 0;
    }
    std::fprintf(stderr, "render_icon: %s: %s\n", argv[1], error ? error->message : "failed");
    if (error) g_error_free(error);
    if (image) g_object_unref(image);
    return 1;
}
