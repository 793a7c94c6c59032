#pragma once
// Closes the GTK display a window test opened on its Xvfb.
//
// GTK keeps the last tooltip on the display and lets it go from the display's
// "closed" signal, when the tooltip's window can no longer name its display
// (a GLib critical, fatal under G_DEBUG=fatal-criticals). The program never
// closes its display; a test lets the tooltip go first.

#include <gdk/gdk.h>

namespace qor::testing {

inline void closeDefaultDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    g_object_set_data(G_OBJECT(display), "gdk-display-current-tooltip", nullptr);
    gdk_display_close(display);
}

}  // namespace qor::testing
