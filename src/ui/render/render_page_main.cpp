// Renders a layout window to a PNG without a display:
//   qor_render_page LAYOUT OUT.png [tab=page ...] [name=text ...]
// "tab=page" selects a page of a tab control by name; "name=text" sets a
// control's text (edits, labels) before drawing.
#include <cstdio>
#include <string>

#include "ui/controls/own_controls.h"
#include "ui/render/painter.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"

int main(int argc, char** argv) {
    using namespace qor::ui;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LAYOUT OUT.png [tab=page|name=text ...]\n", argv[0]);
        return 2;
    }
    MessageSystem ms;
    Application app(ms);
    app.resources().addProvider(std::make_shared<EmbeddedProvider>(embeddedUiResources()));
    app.loadUiDefinition("uidef:xml_init");
    registerOwnControls(app);
    HostWindow w(app, argv[1]);
    if (w.create() == kNullHwnd) {
        std::fprintf(stderr, "layout %s does not load\n", argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        if (eq == std::string::npos) continue;
        std::string k = a.substr(0, eq), v = a.substr(eq + 1);
        Control* c = w.findByName(k);
        if (auto* tab = dynamic_cast<TabCtrl*>(c))
            tab->setCurSel(v);
        else if (c)
            c->setText(v);
        else
            std::fprintf(stderr, "no control %s\n", k.c_str());
    }
    w.relayout();
    const Rect& r = w.root().rect();
    RenderTarget rt(r.width(), r.height());
    Painter(app).paintWindow(w, rt);
    if (!rt.image().savePng(argv[2])) return 1;
    w.destroy();
    return 0;
}
