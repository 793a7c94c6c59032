/*
 * Builds a ready toolkit application for tests, with hand-driven or recording substitutes in place
 * of the clock, the menu, the tray and the clipboard. Constructing the fixture does all the setup:
 * its members come up in declaration order, then the constructor body feeds the application its
 * resources, control classes, UI definition, named ids and message box layout, in that order.
 * Tests then work on the public members directly. Beside it stand two views of the layout names: a
 * hand-written list that fixes their order, and the table the program itself uses, which is the
 * one the fixture installs.
 */
#pragma once
// The toolkit set up the way the client starts it: embedded resources, the
// UI definition, the own control classes (plain stand-ins here) and the
// named ids of the layouts.

#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "testing/uidriver/ui_driver.h"
#include "ui/named_ids.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/application.h"

namespace qor::ui::testsupport {

// The layout names in the order their ids are numbered, from 65536.
inline const std::vector<std::string>& namedIdOrder() {
    // Position is meaning here: a name's id is 65536 plus its index, so "app_caption" at index 0
    // is 65536 and "tab_main" at index 4 is 65540. Putting a new name before "tab_main" would move
    // it to 65541 and shift each later name too, so the order must not be tidied or sorted. The
    // list is spelled out by hand and not derived from namedIds(), which lets the two be compared.
    static const std::vector<std::string> names = {"app_caption",
                                                   "btn_close",
                                                   "btn_min",
                                                   "btn_menu",
                                                   "tab_main",
                                                   "tab_velmar_splash_page",
                                                   "tab_velmar_privacy_page",
                                                   "privacy_reject_btn",
                                                   "privacy_accept_btn",
                                                   "tab_velmar_phoneno_page",
                                                   "phoneno_countrycode_cbv",
                                                   "velmar_phoneno_txt",
                                                   "velmar_phoneno_btn",
                                                   "velmar_phoneno_privacy_link",
                                                   "tab_velmar_smscode_page",
                                                   "velmar_smsno_status_txt",
                                                   "velmar_smscode_txt",
                                                   "velmar_smscode_send_btn",
                                                   "velmar_smscode_back",
                                                   "tab_velmar_main_page",
                                                   "velmr_main_tab",
                                                   "velmar_home_page",
                                                   "velmar_autoroute",
                                                   "velmar_connecting",
                                                   "P1",
                                                   "velmar_before_btn",
                                                   "P2",
                                                   "velmr_page_loading",
                                                   "velmar_connecting_btn",
                                                   "P3",
                                                   "velmar_connected_btn",
                                                   "velmar_status",
                                                   "velmar_buy_page",
                                                   "tab_velmar_buy",
                                                   "velmar_vip_tile_view",
                                                   "img_hot",
                                                   "vip_div",
                                                   "productName",
                                                   "price",
                                                   "unit",
                                                   "sale",
                                                   "total",
                                                   "velmar_svip_tile_view",
                                                   "payment_weixin_radiobox",
                                                   "payment_alipay_radiobox",
                                                   "velmar_buy_btn",
                                                   "velmar_mine_page",
                                                   "mine_phoneno_txt",
                                                   "mine_id_txt",
                                                   "paid_member_icon",
                                                   "mine_info_txt",
                                                   "unpaid_member_icon",
                                                   "velmar_mine_buy_btn",
                                                   "velmar_mine_privacy_link",
                                                   "velmar_mine_privacy_link2",
                                                   "velmar_mine_service_link",
                                                   "velmar_mine_service_link2",
                                                   "velmar_mine_logout_btn",
                                                   "velmar_main_home_btn",
                                                   "velmar_main_buy_btn",
                                                   "velmar_main_mine_btn",
                                                   "tab_velmar_weixin_pay",
                                                   "payorder_return_btn",
                                                   "weixin_qrcode_image",
                                                   "finish_order_pay_btn",
                                                   "tab_velmar_alipay",
                                                   "tab_terms_of_service_page",
                                                   "back_to_default_tab1",
                                                   "tab_privacy_policy_page",
                                                   "msgtitle",
                                                   "msgicon",
                                                   "img_icon_information",
                                                   "img_icon_question",
                                                   "img_icon_exclamation",
                                                   "msgtext",
                                                   "btnSwitch",
                                                   "button1st",
                                                   "button2nd",
                                                   "button3rd",
                                                   "txt_title",
                                                   "vpn_location_btn_close",
                                                   "vpn_location_lists",
                                                   "vpn_location_btn_update_server",
                                                   "vpn_location_itempanel",
                                                   "vpn_location_flag_img",
                                                   "vpn_location_vpn_name",
                                                   "vpn_location_vpn_id",
                                                   "dlg_purchase_close",
                                                   "dlg_purchase_link",
                                                   "img_file_icon",
                                                   "radio2",
                                                   "origprice",
                                                   "orderId",
                                                   "created",
                                                   "payStatus",
                                                   "prompt_text",
                                                   "velmr_async_loading"};
    // The vector is a function-local static, built on the first call and kept until the program
    // ends, so the reference stays valid for callers. As the function is inline, the test sources
    // that include this header share one list.
    return names;
}

// The program's own table.
inline std::span<const NamedId> namedIds() {
    // A span owns nothing, so the entries it shows have to live in storage that outlasts the view.
    return NamedControlIds();
}

// Member order matters: C++ initialises members as they are declared and destroys them in reverse.
// A member may therefore use only those above it, and app is gone before the message system and
// the backends it was given. The type has no base class, so a test can hold it as a local variable
// or inherit from it.
struct AppFixture {
    // The body runs after the members are built, so driver is already attached to app while app
    // still has no resources or layouts.
    AppFixture() {
        // Comes first because the steps below name their input as resources, such as
        // "uidef:xml_init", and need a provider to find them in. The provider is handed over in a
        // shared_ptr, so the fixture keeps no copy of its own.
        app.resources().addProvider(std::make_shared<EmbeddedProvider>(embeddedUiResources()));
        // The client's own classes, as the program registers them.
        registerProgramClasses(app);
        // Follows the class registration, so the program's control classes are already known when
        // the definition is read.
        app.loadUiDefinition("uidef:xml_init");
        // Installs the program's real table and not the list from namedIdOrder(), so tests see the
        // ids the client uses.
        app.setNamedIds(namedIds());
        // The fixture loads no system resource archive, so this layout is the only message box
        // template set here.
        app.setMessageBoxTemplate("LAYOUT:xml_messagebox");
    }
    // Both ms and driver are built from this one clock, so it has to be declared before them.
    testing::ManualClock clock;
    MessageSystem ms{clock};
    // The three substitutes are declared ahead of app because their addresses go into its
    // constructor; tests reach them here to script input or look at what was recorded.
    testing::ScriptedMenuBackend menu;
    testing::RecordingTrayBackend tray;
    testing::FakeClipboard clipboard;
    // The first backend slot is left null and the other three point into this same object, so the
    // fixture has to stay where it was built for as long as app is in use.
    Application app{ms, Backends{nullptr, &menu, &tray, &clipboard}};
    // Declared last, since it needs both app and clock, and so it is the first to be destroyed.
    testing::UiDriver driver{app, clock};
};

}  // namespace qor::ui::testsupport
