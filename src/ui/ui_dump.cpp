/*
 * Prints a header line per window, then walks its control tree depth first, each parent before its
 * children. Hidden controls are printed too, along with everything below them.
 */
#include "ui/ui_dump.h"

#include "ui/toolkit/host_window.h"

namespace qor::ui {

namespace {

void dumpControl(const Control& c, int depth, std::ostream& out) {
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << c.tag();
    if (!c.name().empty()) out << " name=" << c.name();
    out << (c.isVisible() ? " visible" : " hidden");
    if (!c.text().empty()) {
        std::string t = c.text();
        // Line breaks become spaces in this copy, so a control keeps to one line for a reader that
        // splits the dump by lines.
        for (auto& ch : t)
            if (ch == '\n' || ch == '\r') ch = ' ';
        out << " text=" << t;
    }
    // Last on the line, so a driver outside the process can click it.
    const Rect& r = c.rect();
    out << " at=" << r.left << ',' << r.top << ',' << r.width() << ',' << r.height() << '\n';
    for (const auto& child : c.children())
        dumpControl(*child, depth + 1, out);
}

}  // namespace

void dumpWindows(Application& app, std::ostream& out, const std::function<std::string(HostWindow&)>& extra) {
    for (HostWindow* w : app.windows()) {
        out << "window " << w->layoutName() << " shown=" << (w->isShown() ? 1 : 0)
            << " minimised=" << (w->minimised() ? 1 : 0) << " size=" << w->root().rect().width() << "x"
            << w->root().rect().height();
        // Written before the newline, so it stays on the window's line.
        if (extra) out << ' ' << extra(*w);
        out << '\n';
        // Depth 1 indents the root by two spaces, setting it apart from window lines.
        dumpControl(w->root(), 1, out);
    }
}

}  // namespace qor::ui
