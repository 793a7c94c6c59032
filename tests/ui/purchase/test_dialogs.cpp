// The region, purchase-link and tips dialogs, and the members of the main
// window that apply remote configuration and hand over to the updater.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "allot.pb.h"
#include "app/settings_store.h"
#include "appconfig.pb.h"
#include "protos/proto_io.h"
#include "tests/ui/purchase/purchase_fixture.h"
#include "ui/dlg_purchase.h"
#include "ui/dlg_tips.h"
#include "ui/dlg_vpn_location.h"
#include "ui/list_adapters.h"

namespace qor::ui {
namespace {

using testsupport::PurchaseTest;

// Seeds the shared context with two regions and gives the dialog tests a way to act while doModal
// blocks. A test builds its dialog, queues steps with inDialog and only then calls doModal; the
// steps run from idle callbacks inside that modal loop, and one of them has to end the dialog for
// doModal to return. The value it returns, and what the steps left in the context, are checked
// afterwards. Steps capture locals by reference, which works because doModal runs in the same
// scope.
class Dialogs : public PurchaseTest {
protected:
    void SetUp() override {
        // The two regions differ on purpose: tokyo gets a display name and a region with a flag,
        // while mars has neither, so its row exercises both fallbacks.
        app::RegionRecord tokyo;
        tokyo.servers = {L"udp://192.0.2.10:443"};
        tokyo.clusterName = L"tokyo";
        tokyo.region = L"jp";
        app::RegionRecord mars;
        mars.servers = {L"udp://192.0.2.20:443"};
        mars.clusterName = L"mars";
        mars.region = L"zz";
        context->setRegions({tokyo, mars}, 1);
        // The key is the cluster name followed by ".en".
        context->clusterNames[L"tokyo.en"] = L"Tokyo";
        // A marker value: a test that still finds "before" knows that no region was chosen.
        context->currentRegion.clusterName = L"before";
    }
    // Runs steps inside the dialog's modal loop, one per idle moment.
    void inDialog(std::vector<std::function<void()>> steps) {
        // The steps move into shared ownership because this call returns before the first of them
        // runs; each pending idle callback keeps the list alive.
        runStep(std::make_shared<std::vector<std::function<void()>>>(std::move(steps)), 0);
    }
    void runStep(std::shared_ptr<std::vector<std::function<void()>>> steps, size_t i) {
        if (i >= steps->size()) return;
        driver.whenIdle([this, steps, i] {
            (*steps)[i]();
            // The next step is queued only after the current one has returned, so it runs at a
            // later idle moment and sees the effects of the step before it.
            runStep(steps, i + 1);
        });
    }
};

TEST_F(Dialogs, RegionListShowsNamesAndFlagsAndAClickChoosesTheRegion) {
    open();
    DlgVpnLocation dialog(app, context);
    // Stays -1 if the step never runs; 0 means the driver could not click the item, 1 that the
    // click was made.
    int stale = -1;
    inDialog({
        [&] {
            auto* list = dialog.find<ListViewCtrl>("vpn_location_lists");
            // A failed ASSERT returns from this lambda only, not from the test; the following step
            // still runs and can close the dialog.
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(list->itemCount(), 2);
            EXPECT_EQ(list->itemPanel(0)->findByName("vpn_location_vpn_name")->text(), "Tokyo");
            EXPECT_EQ(list->itemPanel(0)->findByName("vpn_location_flag_img")->attribute("skin"),
                      "flag_ic_jp_mac_png");
            // No ".en" name: the cluster name; no flag skin: the US flag.
            EXPECT_EQ(list->itemPanel(1)->findByName("vpn_location_vpn_name")->text(), "mars");
            EXPECT_EQ(list->itemPanel(1)->findByName("vpn_location_flag_img")->attribute("skin"),
                      "flag_ic_us_mac_png");
            EXPECT_FALSE(list->itemPanel(1)->findByName("vpn_location_vpn_id")->isVisibleSelf());
            // The list shrinks under the built items: item 1 is now past its end.
            context->setRegions({context->regions().front()}, 2);
            // The click goes to a row that is still on screen but whose index, 1, no longer exists
            // in a list of one region. The next step checks that it neither closed the dialog nor
            // changed the current region.
            stale = driver.clickItem("vpn_location_lists", 1) ? 1 : 0;
        },
        [&] {
            EXPECT_TRUE(dialog.running());
            EXPECT_EQ(context->currentRegion.clusterName, L"before");
            EXPECT_TRUE(driver.clickItem("vpn_location_lists", 0));
        },
    });
    // A chosen region ends the dialog with 1, the close button with 2. The whole record is copied
    // to the context: cluster name, region and servers.
    EXPECT_EQ(dialog.doModal(dlg->hwnd()), 1);
    EXPECT_EQ(stale, 1);
    EXPECT_EQ(context->currentRegion.clusterName, L"tokyo");
    EXPECT_EQ(context->currentRegion.region, L"jp");
    EXPECT_EQ(context->currentRegion.servers, (std::vector<std::wstring>{L"udp://192.0.2.10:443"}));
}

TEST_F(Dialogs, RegionCloseReturnsTwoAndKeepsTheRegion) {
    open();
    DlgVpnLocation dialog(app, context);
    inDialog({[&] { EXPECT_TRUE(driver.click("vpn_location_btn_close")); }});
    EXPECT_EQ(dialog.doModal(dlg->hwnd()), 2);
    EXPECT_EQ(context->currentRegion.clusterName, L"before");
}

TEST_F(Dialogs, RegionUpdateButtonWaitsForTheReplyAndReplyRebuildsTheList) {
    open();
    DlgVpnLocation dialog(app, context);
    inDialog({[&] {
                  Control* update = dialog.findByName("vpn_location_btn_update_server");
                  ASSERT_NE(update, nullptr);
                  // Shown explicitly, so the click does not depend on the visibility the layout
                  // gives the button.
                  update->setVisible(true);
                  ASSERT_TRUE(driver.clickControl(update));
                  EXPECT_FALSE(update->isEnabled());
                  // An empty list makes the rebuild visible: the rows can drop from two to 0 only
                  // if the dialog reads the context again when the message arrives.
                  context->setRegions({}, 3);
                  // Sent rather than posted, so the handler has finished by the next line and the
                  // checks need no pumping.
                  app.messages().sendMessage(dialog.hwnd(), WM_REGIONS_UPDATED);
                  EXPECT_TRUE(update->isEnabled());
                  EXPECT_EQ(dialog.find<ListViewCtrl>("vpn_location_lists")->itemCount(), 0);
              },
              [&] { dialog.endDialog(2); }});
    EXPECT_EQ(dialog.doModal(dlg->hwnd()), 2);
    // Only asks that at least one call was recorded, not which one.
    EXPECT_EQ(fakes.rpc->calls().size() > 0 ? 1 : 0, 1);
}

TEST_F(Dialogs, PurchaseLinkTextAndOnlyWebLinksOpen) {
    open();
    struct Case {
        // An empty title or url stands for a missing setting: the dialog then shows "Go Purchase"
        // and opens the fallback link given to its constructor. A null opened means the opener
        // must not be called at all.
        const wchar_t *title, *url;
        const char *text, *opened;
    } cases[] = {
        {L"", L"", "Go Purchase", "https://shop.example/buy"},
        {L"Renew", L"https://pay.example/renew?x=1", "Renew", "https://pay.example/renew?x=1"},
        {L"Script", L"javascript:alert(1)", "Script", nullptr},
        {L"File", L"file:///etc/passwd", "File", nullptr},
        // A payment page in the clear is no payment page: one rule with the
        // buy page's links.
        {L"Plain", L"http://pay.example/renew", "Plain", nullptr},
    };
    for (const auto& c : cases) {
        app::HomepageInfo info;
        info.paymentTitle = c.title;
        info.paymentUrl = c.url;
        std::vector<std::string> opened;
        // Stands in for the browser: it records the link and reports success, so nothing is really
        // opened.
        DlgPurchase dialog(app, info, "https://shop.example/buy", [&](const std::string& u) {
            opened.push_back(u);
            return true;
        });
        std::string text;
        inDialog({[&] {
                      text = driver.text("dlg_purchase_link");
                      EXPECT_TRUE(driver.click("dlg_purchase_link"));
                  },
                  [&] { EXPECT_TRUE(driver.click("dlg_purchase_close")); }});
        EXPECT_EQ(dialog.doModal(dlg->hwnd()), 2);
        EXPECT_EQ(text, c.text);
        // The streamed opened.front() is evaluated only when the check fails, that is when the
        // list has an element.
        if (c.opened)
            EXPECT_EQ(opened, std::vector<std::string>{c.opened});
        else
            EXPECT_TRUE(opened.empty()) << opened.front();
    }
}

TEST_F(Dialogs, TipsCloseWithTwo) {
    open();
    DlgTips dialog(app);
    inDialog({[&] { EXPECT_TRUE(driver.click(2)); }});
    EXPECT_EQ(dialog.doModal(kNullHwnd), 2);
}

// Builds the serialized reply that onGameConfig takes, with a single data entry holding the given
// version and content.
std::string configReply(int code, int version, const std::string& content) {
    ::app::GetAppConfigResponse r;
    r.set_code(code);
    r.set_string_5("");
    auto* d = r.add_datas();
    d->set_version(version);
    d->set_name("x");
    d->set_content(content);
    return proto::serializeMessage(r);
}

TEST_F(Dialogs, GameConfigReplyReloadsTheGameListWithEveryGame) {
    open();
    // The content is the prefix "games=" followed by a JSON array. The entry with the ftp address
    // still counts as a game, hence three.
    dlg->onGameConfig(
        configReply(0, 4,
                    R"(games=[{"name":"A","url":"https://192.0.2.1/a.png"},)"
                    R"({"name":"B","url":"https://192.0.2.1/b.png"},{"name":"C","url":"ftp://x"}])"));
    ASSERT_EQ(dlg->games.size(), 3u);
    EXPECT_EQ(dlg->games[2].name, L"C");
    // Loading again replaces the list.
    dlg->loadGameList();
    EXPECT_EQ(dlg->games.size(), 3u);
    // A reply with code 0 whose content does not parse leaves the three games in place.
    dlg->onGameConfig(configReply(0, 5, "games=not json"));
    EXPECT_EQ(dlg->games.size(), 3u);
    dlg->games[1].status = true;
    // Read before the reset below, which destroys the list together with the window.
    const int32_t lastId = dlg->games.back().id;
    dlg.reset();  // the window saves the list as it goes
    app::CIniAppSettings ini(app::Utf8ToWide(dir + "/game/game.ini"));
    EXPECT_EQ(ini.GetInt(L"B", L"status"), 1);
    EXPECT_EQ(ini.GetInt(L"C", L"id"), lastId);
    // maxId is one past the last id given out: if C had id 7, the file would hold 8.
    EXPECT_EQ(ini.GetInt(L"General", L"maxId"), lastId + 1);
}

TEST_F(Dialogs, ConfigRequestsGoOverTheSessionProxyWithTheirItem) {
    open();
    context->homepageInfo.version = 9;
    dlg->requestHomepageInfo();
    // Opening the window may record calls of its own, so the checks look at the last one.
    auto got = fakes.rpc->calls();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, "config.GetAppConfig");
    ::app::GetAppConfigRequest q;
    ASSERT_EQ(proto::parseMessage(got.back().request, q), proto::ParseResult::Ok);
    EXPECT_EQ(q.metas(0).name(), "vpnconfig");
    // The 9 set on homepageInfo above comes back here, which shows that the request reports the
    // version already held.
    EXPECT_EQ(q.metas(0).version(), 9);
    EXPECT_EQ(got.back().timeoutMs, 15000);
}

TEST_F(Dialogs, UpdaterHandOverClosesFirstAndWritesTheThreeKeys) {
    open();
    // Not https: nothing happens.
    context->updateInfo.downloadUrl = L"http://dl.example/client.run";
    // From here on this lambda hides the fixture's open(); it tells whether the main window is
    // still in the application's window list.
    auto open = [&] {
        const auto& w = app.windows();
        return std::find(w.begin(), w.end(), dlg.get()) != w.end();
    };
    launchUpdater(*dlg);
    EXPECT_TRUE(open());
    EXPECT_NE(access((dir + "/updater.ini").c_str(), F_OK), 0);

    // The updater named by the settings, started detached once the window
    // has closed.
    const std::string updater = dir + "/updater.sh";
    {
        // The inner scope closes the file, so the script is fully written before it is made
        // executable and run.
        std::ofstream f(updater);
        f << "#!/bin/sh\necho started > '" << dir << "/updater-ran.txt'\n";
    }
    ASSERT_EQ(chmod(updater.c_str(), 0700), 0);
    {
        app::CIniAppSettings settings(app::Utf8ToWide(iniPath()));
        settings.SetString(L"update", L"updater", app::Utf8ToWide(updater));
        // Committed before the hand-over, so that the updater path is in the settings file when
        // launchUpdater needs it.
        settings.Commit();
    }

    context->updateInfo.downloadUrl = L"https://dl.example/client.run";
    context->forceUpdate = true;
    launchUpdater(*dlg);
    EXPECT_FALSE(open());  // the full close ran
    EXPECT_EQ(access(iniPath().c_str(), F_OK), 0);
    app::CIniAppSettings ini(app::Utf8ToWide(dir + "/updater.ini"));
    EXPECT_EQ(ini.GetString(L"General", L"downloadUrl"), L"https://dl.example/client.run");
    EXPECT_EQ(ini.GetInt(L"General", L"forceUpdate"), 1);
    // The updater is given the id of the running program, here the test process itself.
    EXPECT_EQ(ini.GetInt64(L"General", L"processId"), static_cast<int64_t>(getpid()));
    // The script runs as a separate process, so its marker file may appear only some time after
    // launchUpdater has returned.
    EXPECT_TRUE(driver.pumpUntil([&] { return access((dir + "/updater-ran.txt").c_str(), F_OK) == 0; },
                                 std::chrono::seconds(5)));
}

TEST_F(Dialogs, EmailAndPasswordChecksWriteTheLabel) {
    open();
    Control* edit = dlg->findByName("velmar_phoneno_txt");
    Control* label = dlg->findByName("velmar_status");
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(label, nullptr);
    edit->setText("someone@mail.com");
    EXPECT_TRUE(checkEmailInput(edit, label));
    EXPECT_EQ(label->text(), "");
    // Differs from the accepted address only in the case of the domain.
    edit->setText("someone@MAIL.COM");
    EXPECT_FALSE(checkEmailInput(edit, label));
    EXPECT_EQ(label->text(), "Email address invalid");
    // Seven characters with the spaces, five without them; the check refuses it, and its message
    // replaces the email one in the same label.
    edit->setText(" 12345 ");
    EXPECT_FALSE(checkPasswordInput(edit, label));
    EXPECT_EQ(label->text(), "passowrd should be 6 chars length");
}

// The layouts hold no game page: a tile view of our own with the item the
// game adapter fills.
constexpr const char* kGameTiles = R"(<window size="300,200">
  <tileview name="games" pos="0,0,-0,-0" itemWidth="100" itemHeight="60">
    <template>
      <text name="gameName" pos="0,0,-0,@20"/>
      <img name="gameIcon" pos="0,20,@16,@16"/>
      <button name="selectGame" pos="0,40,-0,@20"/>
    </template>
  </tileview>
</window>)";

TEST_F(Dialogs, GameTilesShowTheQuickStartStateAndAClickFlipsIt) {
    open();
    // The fourth value is the status the button shows: true gives the "-" text and the remove
    // skin, false the "+" text and the add skin.
    dlg->games = {app::GameItem{7, L"/cache/a.png", L"Alpha", true, L"", L""},
                  app::GameItem{9, L"/cache/b.png", L"Beta", false, L"", L""}};
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(kGameTiles));
    HostWindow win(app, doc.first_child());
    ASSERT_NE(win.create(), kNullHwnd);
    win.show(true);
    auto* view = win.find<ListViewCtrl>("games");
    ASSERT_NE(view, nullptr);
    // The adapter gets a pointer to the window's own list, not a copy, so a click on a tile
    // changes dlg->games directly.
    view->setAdapter(std::make_shared<GameListTileAdapter>(dlg.get(), &dlg->games));
    ASSERT_EQ(view->itemCount(), 2);
    Control* alpha = view->itemPanel(0)->findByName("selectGame");
    EXPECT_EQ(view->itemPanel(0)->findByName("gameName")->text(), "Alpha");
    EXPECT_EQ(alpha->text(), "-快捷启动");
    EXPECT_EQ(alpha->attribute("skin"), "image_favors_remove_png");
    EXPECT_EQ(view->itemPanel(1)->findByName("selectGame")->text(), "+快捷启动");

    ASSERT_TRUE(driver.clickControl(alpha));
    // The same control is checked again after the click: its text and skin change in place along
    // with the status.
    EXPECT_EQ(alpha->text(), "+快捷启动");
    EXPECT_EQ(alpha->attribute("skin"), "image_favors_add_png");
    EXPECT_FALSE(dlg->games[0].status);
    // Beta was false from the start and must stay so: the click flips only the game of its own
    // tile.
    EXPECT_FALSE(dlg->games[1].status);
    // The adapter points into the main window, so the window showing the tiles is taken down while
    // that one still exists.
    win.destroy();
}

}  // namespace
}  // namespace qor::ui
