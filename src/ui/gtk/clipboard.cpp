#include <gtk/gtk.h>

#include "ui/gtk/gtk_internal.h"

// The clipboards: GTK's CLIPBOARD selection and X's PRIMARY.

namespace qor::ui {

namespace {
GtkClipboard* clipboardOf(ClipboardKind kind) {
    return gtk_clipboard_get(kind == ClipboardKind::Clipboard ? GDK_SELECTION_CLIPBOARD
                                                              : GDK_SELECTION_PRIMARY);
}
}  // namespace

std::optional<std::string> GtkHost::text(ClipboardKind kind) {
    // Waiting for another client's answer spins GLib: the core's source
    // only wakes meanwhile, so no core handler runs inside a paste.
    int saved = coreWaitDepth_;
    coreWaitDepth_ = g_main_depth() + 1;
    gchar* t = gtk_clipboard_wait_for_text(clipboardOf(kind));
    coreWaitDepth_ = saved;
    if (!t) return std::nullopt;
    std::string out(t);
    g_free(t);
    return out;
}

void GtkHost::setText(ClipboardKind kind, const std::string& utf8) {
    GtkClipboard* c = clipboardOf(kind);
    gtk_clipboard_set_text(c, utf8.c_str(), static_cast<gint>(utf8.size()));
}

}  // namespace qor::ui
