// List, tile and combo views over adapters: template inflation, recycling,
// notify-changed, and clicks that carry the item index.

#include <gtest/gtest.h>

#include "tests/ui/toolkit/app_fixture.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {
namespace {

// A vector of strings is bound to list, tile and combo views from one layout, and the tests check
// the panels, texts and clicks that result. Setting an adapter or notifying it makes the view ask
// for the item count and have panels filled. The adapter inflates a template only into an empty
// panel, so its counter tells new panels from recycled ones. The fixture creates and shows the
// window before each test, and the expected rectangles follow from the sizes written in this
// layout.
constexpr const char* kLayout = R"x(<window size="300,200">
  <listview name="list" pos="0,0,@300,@100" itemHeight="20">
    <template><text name="label" pos="0,0,-0,-0"/><button name="act" pos="-20,0,-0,-0"/></template>
  </listview>
  <tileview name="tiles" pos="0,100,@300,@100" itemWidth="110" itemHeight="40" interval="5">
    <template><text name="label"/></template>
  </tileview>
  <comboview name="combo" pos="0,0,@100,@20" curSel="2">
    <listview itemHeight="20"><template><text id="1" name="name"/></template></listview>
  </comboview>
</window>)x";

// Tests edit the public vector directly, and the view follows only after notifyDataSetChanged. The
// inflation counter and the recorded clicks are kept over refreshes.
class Items : public ListAdapter {
public:
    explicit Items(std::vector<std::string> v) : items(std::move(v)) {}
    int getCount() override { return static_cast<int>(items.size()); }
    // One adapter serves all three templates: the list and tiles hold a control named label, the
    // combo's template one with id 1, and whichever is found gets the text.
    void getView(int position, Control* panel, const pugi::xml_node& templ) override {
        // A recycled panel still has its children, so only its text is replaced. Inflating again
        // would add a second set of controls.
        if (panel->children().empty()) {
            panel->createChildren(templ);
            ++inflated;
        }
        if (Control* l = panel->findByName("label")) l->setText(items[static_cast<size_t>(position)]);
        if (Control* n = panel->findById(1)) n->setText(items[static_cast<size_t>(position)]);
        // This runs for recycled panels too, so a refresh subscribes again on the same panel. The
        // handler captures this, so the adapter must be alive when a click arrives.
        panel->subscribeEvent(EVT_ITEMPANEL_CLICK, [this](Event& e) {
            clicks.push_back(e.itemIndex);
            return true;
        });
    }
    // The plus sign tells this text from the one in the panel: item "86" reads "+86" when it comes
    // from here.
    std::string getItemDesc(int i) override { return "+" + items[static_cast<size_t>(i)]; }
    std::vector<std::string> items;
    int inflated = 0;
    std::vector<int> clicks;
};

class Adapters : public ::testing::Test, public testsupport::AppFixture {
protected:
    // The provider has to be registered before create, which needs the layout that the window was
    // given by name.
    void SetUp() override {
        mem->add("LAYOUT", "lists", kLayout);
        app.resources().addProvider(mem);
        ASSERT_NE(wnd.create(), kNullHwnd);
        wnd.show(true);
    }
    std::shared_ptr<MemoryProvider> mem = std::make_shared<MemoryProvider>();
    HostWindow wnd{app, "LAYOUT:lists"};
};

// Each inflated item used to lay the whole window out again, so building n
// tiles took n passes over a window of n tiles. The passes a build costs do
// not depend on the number of items.
TEST_F(Adapters, BuildingItemsCostsTheSameLayoutPassesWhateverTheirCount) {
    auto* tiles = wnd.find<ListViewCtrl>("tiles");
    std::vector<int> passes;
    // The first round, with one item, sets the number of passes that the rounds with 20 and 400
    // items must match.
    for (size_t n : {1u, 20u, 400u}) {
        auto items = std::make_shared<Items>(std::vector<std::string>(n, "x"));
        // The counter runs on for the window's whole life, so each cost is the difference between
        // two readings.
        const int before = wnd.layoutPasses();
        tiles->setAdapter(items);
        ASSERT_EQ(tiles->itemCount(), static_cast<int>(n));
        passes.push_back(wnd.layoutPasses() - before);
        // Laid out all the same: the last tile has its place.
        EXPECT_NE(tiles->itemPanel(static_cast<int>(n) - 1)->rect(), Rect{}) << n;
        const int beforeRefresh = wnd.layoutPasses();
        // A refresh with unchanged items must cost as many passes as the first build with one
        // item.
        items->notifyDataSetChanged();
        EXPECT_EQ(wnd.layoutPasses() - beforeRefresh, passes.front()) << n;
    }
    EXPECT_GE(passes.front(), 1);
    EXPECT_EQ(passes[1], passes.front());
    EXPECT_EQ(passes[2], passes.front());
}

TEST_F(Adapters, ItemsAreInflatedFromTheTemplateAndLaidOut) {
    auto items = std::make_shared<Items>(std::vector<std::string>{"a", "b", "c"});
    auto* list = wnd.find<ListViewCtrl>("list");
    list->setAdapter(items);
    ASSERT_EQ(list->itemCount(), 3);
    EXPECT_EQ(items->inflated, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ItemPanel* p = list->itemPanel(i);
        EXPECT_EQ(p->itemIndex(), i);
        EXPECT_EQ(p->findByName("label")->text(), items->items[static_cast<size_t>(i)]);
        // Rows are 20 high and as wide as the list, so row 2 is {0, 40, 300, 60}.
        EXPECT_EQ(p->rect(), (Rect{0, 20 * i, 300, 20 * i + 20}));
        // A negative position counts from the far edge: -20 in a row 300 wide gives a left of 280,
        // and -0 is the edge itself.
        EXPECT_EQ(p->findByName("act")->rect(), (Rect{280, 20 * i, 300, 20 * i + 20}));
    }
    // Tiles of 110 wrap after two in 300 pixels (110 + 5 + 110 + 5 + 110 > 300).
    auto tiles_items = std::make_shared<Items>(std::vector<std::string>{"1", "2", "3"});
    auto* tiles = wnd.find<ListViewCtrl>("tiles");
    tiles->setAdapter(tiles_items);
    EXPECT_EQ(tiles->itemPanel(0)->rect(), (Rect{0, 100, 110, 140}));
    EXPECT_EQ(tiles->itemPanel(1)->rect(), (Rect{115, 100, 225, 140}));
    // The third tile starts a new row: 100 for the view's top, 40 for the tile and 5 for the
    // interval make a top of 145.
    EXPECT_EQ(tiles->itemPanel(2)->rect(), (Rect{0, 145, 110, 185}));
}

TEST_F(Adapters, NotifyChangedRecyclesPanels) {
    auto items = std::make_shared<Items>(std::vector<std::string>{"a", "b", "c"});
    auto* list = wnd.find<ListViewCtrl>("list");
    list->setAdapter(items);
    // Kept to compare addresses after the refresh, which shows whether the panel was reused or
    // rebuilt.
    ItemPanel* first = list->itemPanel(0);
    items->items = {"x", "y", "z", "w"};
    items->notifyDataSetChanged();
    ASSERT_EQ(list->itemCount(), 4);
    EXPECT_EQ(list->itemPanel(0), first);  // the same panel, filled again
    EXPECT_EQ(items->inflated, 4);         // only the new one was built
    EXPECT_EQ(first->findByName("label")->text(), "x");
    EXPECT_EQ(list->itemPanel(3)->findByName("label")->text(), "w");
    items->items = {"only"};
    items->notifyDataSetChanged();
    EXPECT_EQ(list->itemCount(), 1);
    EXPECT_EQ(list->itemPanel(0)->findByName("label")->text(), "only");
    // A new adapter replaces the old one, which no longer reaches the view.
    auto other = std::make_shared<Items>(std::vector<std::string>{"p", "q"});
    list->setAdapter(other);
    // The old adapter now has five items. If its notice still reached the view, the count below
    // would not stay at 2.
    items->items = {"1", "2", "3", "4", "5"};
    items->notifyDataSetChanged();
    EXPECT_EQ(list->itemCount(), 2);
}

TEST_F(Adapters, ClicksCarryTheIndexOncePerClickAfterRefreshes) {
    auto items = std::make_shared<Items>(std::vector<std::string>{"a", "b", "c"});
    auto* list = wnd.find<ListViewCtrl>("list");
    list->setAdapter(items);
    items->notifyDataSetChanged();  // subscribes again on the same panels
    EXPECT_TRUE(driver.clickItem("list", 2));
    EXPECT_TRUE(driver.clickItem("list", 0));
    EXPECT_FALSE(driver.clickItem("list", 3));
    // Each panel was subscribed twice, so handlers that piled up would give {2, 2, 0, 0}.
    EXPECT_EQ(items->clicks, (std::vector<int>{2, 0}));
    EXPECT_EQ(list->selected(), 0);
    // A disabled panel takes no click.
    list->itemPanel(1)->setEnabled(false);
    EXPECT_FALSE(driver.clickItem("list", 1));
    EXPECT_EQ(items->clicks.size(), 2u);
}

TEST_F(Adapters, CommandsInsideAnItemBubbleToTheHost) {
    struct Host : HostWindow {
        using HostWindow::HostWindow;
        bool handleEvent(Event& e) override {
            if (e.id == EVT_CMD) seen.push_back(e.nameFrom);
            return true;
        }
        std::vector<std::string> seen;
    } host(app, "LAYOUT:lists");
    ASSERT_NE(host.create(), kNullHwnd);
    host.show(true);
    auto items = std::make_shared<Items>(std::vector<std::string>{"a", "b"});
    auto* list = host.find<ListViewCtrl>("list");
    list->setAdapter(items);
    // Nothing subscribes to this button itself, so its command has to travel up from the item
    // panel to the window's handleEvent.
    EXPECT_TRUE(driver.clickControl(list->itemPanel(1)->findByName("act")));
    EXPECT_EQ(host.seen, std::vector<std::string>{"act"});
    host.destroy();
}

TEST_F(Adapters, ComboViewSelectionShowsTheItemText) {
    auto* combo = wnd.find<ComboViewCtrl>("combo");
    auto items = std::make_shared<Items>(std::vector<std::string>{"86", "61", "44"});
    std::vector<int> changes;
    combo->subscribeEvent(EVT_CB_SELCHANGE, [&](Event& e) {
        changes.push_back(e.itemIndex);
        return false;
    });
    combo->listView()->setAdapter(items);
    // The layout's initial selection applies once there are items.
    EXPECT_EQ(combo->curSel(), 2);
    // The layout asks for index 2, which is "44", and the text comes from getItemDesc with its
    // plus sign.
    EXPECT_EQ(combo->text(), "+44");
    EXPECT_TRUE(combo->setCurSel(0));
    EXPECT_EQ(combo->text(), "+86");
    // With three items the last index is 2. A refused index leaves the earlier selection in place.
    EXPECT_FALSE(combo->setCurSel(3));
    EXPECT_EQ(combo->curSel(), 0);
    // The adapter's handler reports the click handled; the combo still
    // takes the entry.
    combo->listView()->setVisible(true);
    EXPECT_TRUE(driver.clickItem("combo", 1));
    EXPECT_EQ(combo->curSel(), 1);
    EXPECT_EQ(combo->text(), "+61");
    EXPECT_EQ(items->clicks, std::vector<int>{1});
    // The 2 comes from the layout's initial selection, the 0 from setCurSel and the 1 from the
    // click. The refused index 3 raises no event.
    EXPECT_EQ(changes, (std::vector<int>{2, 0, 1}));
}

}  // namespace
}  // namespace qor::ui
