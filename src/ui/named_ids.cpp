/*
 * Ties layout names to fixed numeric ids and prepares an Application to load the program's
 * layouts. Start-up goes through setUpProgramToolkit, which registers the control and skin classes
 * first, then adds the resources and the id table, and loads the UI definition and the message-box
 * template last. unregisterProgramClasses undoes the class registrations by name, so a class added
 * to one of the two functions needs its line in the other. The id table is constant and shared by
 * the toolkit and namedControlId, so both resolve a name to the same number.
 */
#include "ui/named_ids.h"

#include "ui/controls/own_controls.h"
#include "ui/res/embedded.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

namespace {

// "_name_start", then "name" and "code" (the explicit ids of the country
// list's item template), then every other layout name numbered from 65536
// in the order the layouts first use it.
constexpr NamedId kNamedIds[] = {
    {"P1", 65560},
    {"P2", 65562},
    {"P3", 65565},
    {"_name_start", 65535},
    {"app_caption", 65536},
    {"back_to_default_tab1", 65603},
    {"btnSwitch", 65611},
    {"btn_close", 65537},
    {"btn_menu", 65539},
    {"btn_min", 65538},
    {"button1st", 65612},
    {"button2nd", 65613},
    {"button3rd", 65614},
    {"code", 2},
    {"created", 65629},
    {"dlg_purchase_close", 65623},
    {"dlg_purchase_link", 65624},
    {"finish_order_pay_btn", 65600},
    {"img_file_icon", 65625},
    {"img_hot", 65571},
    {"img_icon_exclamation", 65609},
    {"img_icon_information", 65607},
    {"img_icon_question", 65608},
    {"mine_id_txt", 65584},
    {"mine_info_txt", 65586},
    {"mine_phoneno_txt", 65583},
    {"msgicon", 65606},
    {"msgtext", 65610},
    {"msgtitle", 65605},
    {"name", 1},
    {"orderId", 65628},
    {"origprice", 65627},
    {"paid_member_icon", 65585},
    {"payStatus", 65630},
    {"payment_alipay_radiobox", 65580},
    {"payment_weixin_radiobox", 65579},
    {"payorder_return_btn", 65598},
    {"phoneno_countrycode_cbv", 65546},
    {"price", 65574},
    {"privacy_accept_btn", 65544},
    {"privacy_reject_btn", 65543},
    {"productName", 65573},
    {"prompt_text", 65631},
    {"radio2", 65626},
    {"sale", 65576},
    {"tab_main", 65540},
    {"tab_privacy_policy_page", 65604},
    {"tab_terms_of_service_page", 65602},
    {"tab_velmar_alipay", 65601},
    {"tab_velmar_buy", 65569},
    {"tab_velmar_main_page", 65555},
    {"tab_velmar_phoneno_page", 65545},
    {"tab_velmar_privacy_page", 65542},
    {"tab_velmar_smscode_page", 65550},
    {"tab_velmar_splash_page", 65541},
    {"tab_velmar_weixin_pay", 65597},
    {"total", 65577},
    {"txt_title", 65615},
    {"unit", 65575},
    {"unpaid_member_icon", 65587},
    {"velmar_autoroute", 65558},
    {"velmar_before_btn", 65561},
    {"velmar_buy_btn", 65581},
    {"velmar_buy_page", 65568},
    {"velmar_connected_btn", 65566},
    {"velmar_connecting", 65559},
    {"velmar_connecting_btn", 65564},
    {"velmar_home_page", 65557},
    {"velmar_main_buy_btn", 65595},
    {"velmar_main_home_btn", 65594},
    {"velmar_main_mine_btn", 65596},
    {"velmar_mine_buy_btn", 65588},
    {"velmar_mine_logout_btn", 65593},
    {"velmar_mine_page", 65582},
    {"velmar_mine_privacy_link", 65589},
    {"velmar_mine_privacy_link2", 65590},
    {"velmar_mine_service_link", 65591},
    {"velmar_mine_service_link2", 65592},
    {"velmar_phoneno_btn", 65548},
    {"velmar_phoneno_privacy_link", 65549},
    {"velmar_phoneno_txt", 65547},
    {"velmar_smscode_back", 65554},
    {"velmar_smscode_send_btn", 65553},
    {"velmar_smscode_txt", 65552},
    {"velmar_smsno_status_txt", 65551},
    {"velmar_status", 65567},
    {"velmar_svip_tile_view", 65578},
    {"velmar_vip_tile_view", 65570},
    {"velmr_async_loading", 65632},
    {"velmr_main_tab", 65556},
    {"velmr_page_loading", 65563},
    {"vip_div", 65572},
    {"vpn_location_btn_close", 65616},
    {"vpn_location_btn_update_server", 65618},
    {"vpn_location_flag_img", 65620},
    {"vpn_location_itempanel", 65619},
    {"vpn_location_lists", 65617},
    {"vpn_location_vpn_id", 65622},
    {"vpn_location_vpn_name", 65621},
    {"weixin_qrcode_image", 65599},
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run and the
// caller owns nothing. An entry added to the table has to keep the sort order, because the toolkit
// searches this same data.
std::span<const NamedId> NamedControlIds() {
    return kNamedIds;
}

// Walks the table from the front and stops at the first equal name, so this look-up does not
// itself depend on the sort order. The comparison is exact and case-sensitive: "btn_close" gives
// 65537, while "Btn_close" or an empty name gives 0.
int namedControlId(const std::string& name) {
    for (const auto& n : kNamedIds)
        if (name == n.name) return n.id;
    // No entry carries the id 0, so this value cannot be mistaken for a real control.
    return 0;
}

// The strings given here are the keys that unregisterProgramClasses uses later, so renaming one
// means changing both places.
void registerProgramClasses(Application& app) {
    app.classes().registerSkinClass("vscrollbar");
    app.classes().registerSkinClass(SSkinLoading::kClassName);
    // The loading skin is entered twice under one name: as a class above, and here with the pool
    // of this app, whose factory makes a new SSkinLoading on each call and hands over its
    // ownership.
    SkinPool::of(app).registerKind(SSkinLoading::kClassName, [] { return std::make_unique<SSkinLoading>(); });
    app.classes().registerWindowClass<SRadioBox2>("radio2");
    app.classes().registerWindowClass<SQrCtrl>("qrctrl");
    app.classes().registerWindowClass<SLoading>("loading");
    app.classes().registerSkinClass("gif");
    app.classes().registerWindowClass<SUrlImageWnd>("urlimg2");
}

// Only the message-box template decides the result. Failures while reading the system resources or
// the UI definition do not stop the sequence; they are left in app.uidefErrors() for the caller to
// look at.
bool setUpProgramToolkit(Application& app, const std::string& systemResources) {
    registerProgramClasses(app);
    // Read once and let go; their errors join app.uidefErrors().
    if (!systemResources.empty()) app.loadSystemResourceFile(systemResources);
    // The embedded resources join after the optional archive has been read, and before the UI
    // definition and the template are asked for by name below.
    app.resources().addProvider(std::make_shared<EmbeddedProvider>(embeddedUiResources()));
    app.setNamedIds(NamedControlIds());
    app.loadUiDefinition("uidef:xml_init");  // its errors stay in app.uidefErrors()
    if (app.setMessageBoxTemplate("LAYOUT:xml_messagebox")) return true;
    // Shown without an owner window, as this function has none to offer. The call comes before the
    // return, so the user has been told by the time the caller sees false.
    messageBox(app, kNullHwnd, "【消息框皮肤】读取失败", "提示", MB_OK);
    return false;
}

// Takes the same Application that registerProgramClasses was given. The window classes are named
// by plain strings here, without the control types used at registration.
void unregisterProgramClasses(Application& app) {
    app.classes().unregisterSkinClass("vscrollbar");
    app.classes().unregisterSkinClass(SSkinLoading::kClassName);
    app.classes().unregisterWindowClass("loading");
    app.classes().unregisterWindowClass("radio2");
    app.classes().unregisterWindowClass("qrctrl");
    app.classes().unregisterSkinClass("gif");
    app.classes().unregisterWindowClass("urlimg2");
}

}  // namespace qor::ui
