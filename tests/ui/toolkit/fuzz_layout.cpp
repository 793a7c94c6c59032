// Untrusted bytes as a layout (and as the other documents and the resource
// archive the toolkit reads): load, lay out, look up, inflate templates, never crash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "testing/fakes/manual_clock.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"
#include "ui/toolkit/menu.h"

namespace {

// Each input is fed to the toolkit in several roles in turn: a window layout that is created,
// shown and walked, a message box template, a UI definition, a menu, number and colour text, and a
// resource archive. List views get three items filled from the layout's own template, so inflation
// runs on input too. The clock, the message system and one application last for the whole run,
// while the other objects are built anew for each input.
struct Adapter : qor::ui::ListAdapter {
    int getCount() override { return 3; }
    void getView(int, qor::ui::Control* panel, const pugi::xml_node& templ) override {
        if (panel->children().empty()) panel->createChildren(templ);
    }
};

void visit(qor::ui::Control& c, int depth) {
    // The input decides how deep controls nest, so the walk stops after level 80 to bound its
    // recursion.
    if (depth > 80) return;
    (void)c.isVisible();
    if (auto* lv = dynamic_cast<qor::ui::ListViewCtrl*>(&c)) lv->setAdapter(std::make_shared<Adapter>());
    // A tab with no pages gets index -1 here, which tries the out-of-range case as well.
    if (auto* tab = dynamic_cast<qor::ui::TabCtrl*>(&c)) tab->setCurSel(tab->pageCount() - 1);
    c.click();
    c.typeChar(U'7');
    // Children may change while visiting (adapters); walk a snapshot.
    std::vector<qor::ui::Control*> kids;
    for (auto& k : c.children())
        kids.push_back(k.get());
    for (auto* k : kids)
        visit(*k, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qor::testing::ManualClock clock;
    static qor::ui::MessageSystem ms{clock};
    // Built on the first call only and never deleted, so its destructor does not run at exit.
    static qor::ui::Application* app = [] {
        auto* a = new qor::ui::Application(ms);
        a->resources().addProvider(
            std::make_shared<qor::ui::EmbeddedProvider>(qor::ui::embeddedUiResources()));
        a->loadUiDefinition("uidef:xml_init");
        return a;
    }();
    // Built with an explicit length, so zero bytes inside the input stay part of the text.
    std::string text(reinterpret_cast<const char*>(data), size);
    auto mem = std::make_shared<qor::ui::MemoryProvider>();
    mem->add("LAYOUT", "fuzz", text);
    qor::ui::ResourceStore store;
    store.addProvider(mem);

    {
        qor::ui::Application local(ms);
        local.resources().addProvider(mem);
        local.resources().addProvider(
            std::make_shared<qor::ui::EmbeddedProvider>(qor::ui::embeddedUiResources()));
        local.loadUiDefinition("uidef:xml_init");
        qor::ui::HostWindow w(local, "LAYOUT:fuzz");
        if (w.create() != qor::ui::kNullHwnd) {
            w.show(true);
            visit(w.root(), 0);
            (void)w.findByName("x");
            w.destroy();
        }
        local.setMessageBoxTemplate("LAYOUT:fuzz");
    }
    qor::ui::UiDefinition def;
    std::vector<std::string> errors;
    def.load(text, store, &errors);
    qor::ui::MenuModel menu;
    menu.load(text);
    std::vector<int> ints;
    qor::ui::parseInts(text, ints);
    uint32_t rgba;
    qor::ui::parseColour(text, rgba);
    // As a system resource archive, and as the documents one carries.
    if (auto archive = qor::ui::TarProvider::parse(text)) {
        (void)archive->list();
        qor::ui::Application sys(ms);
        sys.loadSystemResources(*archive);
    }
    {
        auto docs = std::make_shared<qor::ui::MemoryProvider>();
        // The same bytes go under all three names, so one input is tried in each of these roles.
        for (const char* name : {"SYS_XML_SKIN", "SYS_XML_EDITMENU", "SYS_XML_MSGBOX"})
            docs->add("XML", name, text);
        qor::ui::Application sys(ms);
        sys.loadSystemResources(*docs);
        (void)sys.messageBoxTemplate();
    }
    // The message system is shared with the next input, so work still queued is run here.
    ms.pumpUntilIdle(1000);
    (void)app;
    return 0;
}
