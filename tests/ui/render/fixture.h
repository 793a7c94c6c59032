#pragma once
// An application over the embedded resources with the own controls
// registered, and a host window over an inline layout.

#include <memory>
#include <string>

#include <pugixml.hpp>

#include "ui/controls/own_controls.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui::testsupport {

struct RenderApp {
    MessageSystem ms;
    Application app{ms};
    std::shared_ptr<MemoryProvider> mem = std::make_shared<MemoryProvider>();
    explicit RenderApp(bool ownControls = true) {
        app.resources().addProvider(mem);
        app.resources().addProvider(std::make_shared<EmbeddedProvider>(embeddedUiResources()));
        app.loadUiDefinition("uidef:xml_init");
        if (ownControls) registerOwnControls(app);
    }
    // A window over the layout text; created and shown.
    std::unique_ptr<HostWindow> window(const std::string& xml) {
        doc = std::make_unique<pugi::xml_document>();
        doc->load_string(xml.c_str());
        auto w = std::make_unique<HostWindow>(app, doc->first_child());
        w->create();
        w->show(true);
        return w;
    }
    std::unique_ptr<pugi::xml_document> doc;
};

// A w x h bitmap whose top-left quarter is colour a and the rest colour b.
inline Bitmap quarterImage(int w, int h, uint32_t a, uint32_t b) {
    Bitmap img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, (x < w / 2 && y < h / 2) ? a : b);
    return img;
}

}  // namespace qor::ui::testsupport
