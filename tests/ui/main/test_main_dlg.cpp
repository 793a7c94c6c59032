// The main window's frame: start-up tables, timers, tray, menu, power and
// session events, swallowed messages and the RPC result hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/ui/main_dlg_fixture.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::MainDlgTest;

// ---- start-up tables

TEST(NamedIds, SortedByUtf16CodeUnitsWithTheLayoutsIds) {
    const auto ids = NamedControlIds();
    ASSERT_EQ(ids.size(), 100u);
    for (size_t i = 1; i < ids.size(); ++i)
        // The names are ASCII: byte order is UTF-16 code-unit order.
        EXPECT_LT(std::string(ids[i - 1].name), std::string(ids[i].name)) << i;
    struct Spot {
        const char* name;
        int id;
    };
    const Spot spots[] = {{"_name_start", 65535},
                          {"name", 1},
                          {"code", 2},
                          {"app_caption", 65536},
                          {"btn_menu", 65539},
                          {"velmar_before_btn", 65561},
                          {"velmar_mine_logout_btn", 65593},
                          {"tab_privacy_policy_page", 65604},
                          {"prompt_text", 65631},
                          {"velmr_async_loading", 65632}};
    for (const auto& s : spots)
        EXPECT_EQ(namedControlId(s.name), s.id) << s.name;
    int maxId = 0;
    for (const auto& n : ids)
        maxId = std::max(maxId, n.id);
    EXPECT_EQ(maxId, 65632);
}

TEST(NamedIds, EventMapRoutesTheIdsOfTheMainWindow) {
    // The ids the event map is written with.
    const std::pair<const char*, int> expected[] = {{"btn_menu", 65539},
                                                    {"privacy_reject_btn", 65543},
                                                    {"privacy_accept_btn", 65544},
                                                    {"velmar_phoneno_btn", 65548},
                                                    {"velmar_phoneno_privacy_link", 65549},
                                                    {"velmar_smscode_send_btn", 65553},
                                                    {"velmar_smscode_back", 65554},
                                                    {"back_to_default_tab1", 65603},
                                                    {"velmar_before_btn", 65561},
                                                    {"velmar_connecting_btn", 65564},
                                                    {"velmar_connected_btn", 65566},
                                                    {"velmar_buy_btn", 65581},
                                                    {"velmar_mine_buy_btn", 65588},
                                                    {"velmar_main_buy_btn", 65595},
                                                    {"velmar_mine_privacy_link", 65589},
                                                    {"velmar_mine_privacy_link2", 65590},
                                                    {"velmar_mine_service_link", 65591},
                                                    {"velmar_mine_service_link2", 65592},
                                                    {"velmar_mine_logout_btn", 65593},
                                                    {"velmar_main_home_btn", 65594},
                                                    {"velmar_main_mine_btn", 65596},
                                                    {"payorder_return_btn", 65598},
                                                    {"finish_order_pay_btn", 65600}};
    const auto& routes = CMainDlg::eventRoutes();
    EXPECT_EQ(routes.size(), std::size(expected));
    for (const auto& [name, id] : expected) {
        auto it = std::find_if(routes.begin(), routes.end(),
                               [&](const CMainDlg::EventRoute& r) { return std::string(r.name) == name; });
        ASSERT_NE(it, routes.end()) << name;
        EXPECT_EQ(it->id, id) << name;
    }
}

class StartUp : public MainDlgTest {};

TEST_F(StartUp, EveryLayoutLoadsWithTheProgramsClasses) {
    for (const char* layout : {"LAYOUT:XML_MAINWND", "LAYOUT:xml_messagebox", "LAYOUT:xml_vpn_location",
                               "LAYOUT:xml_deposit_dialog", "LAYOUT:test", "LAYOUT:xml_tips",
                               "LAYOUT:xml_prompt", "LAYOUT:xml_loading"}) {
        HostWindow w(app, layout);
        EXPECT_NE(w.create(), kNullHwnd) << layout;
        for (const auto& e : w.loadErrors())
            ADD_FAILURE() << layout << ": " << e;
    }
}

TEST_F(StartUp, SplashForTwoSecondsThenThePrivacyPage) {
    open();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_splash_page");
    EXPECT_FALSE(driver.visible("btn_close"));
    driver.advance(1999ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_splash_page");
    driver.advance(1ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_privacy_page");
    EXPECT_TRUE(driver.visible("btn_close"));
    // Timer 11 is gone: later ticks change nothing.
    driver.click("privacy_accept_btn");
    driver.advance(5000ms);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
}

TEST_F(StartUp, ConsentGivenBeforeGoesStraightToThePhonePage) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
}

}  // namespace
}  // namespace qor::ui
