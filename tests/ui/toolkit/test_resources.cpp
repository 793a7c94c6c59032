// The authored resources: the inventory the executable carries, the UI
// definition and value tables, every layout loading with the names, ids,
// texts and sizes the client relies on, the menu and the country codes.

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <json/json.h>

#include "tests/ui/toolkit/app_fixture.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/layout.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {
namespace {

using testsupport::AppFixture;

// The order is part of the contract. Ids are handed out by walking the layouts in this sequence,
// so swapping two entries, or adding one anywhere but the end, changes the order
// LayoutNamesGiveTheNamedIdTableInOrder expects and the ids the other tests hard-code. The
// inventory and skin tests loop over the same array but don't depend on its order.
const char* const kLayoutOrder[] = {
    "XML_MAINWND",        "xml_messagebox", "xml_vpn_location", "xml_vpn_location_listview",
    "xml_deposit_dialog", "test",           "xml_tips",         "xml_prompt",
    "xml_loading"};

// Each TEST_F gets its own Resources object, so windows, documents and models made in one test
// don't carry over to the next. The tests reach the resources, the UI definition and the skin
// classes through the app member. They compare these with literal tables, so an authored resource
// and its row here have to change together.
class Resources : public ::testing::Test, public AppFixture {};

TEST_F(Resources, TheExecutableCarriesEveryResourceOfTheInventory) {
    std::vector<std::string> inventory = {"UIDEF:XML_INIT",
                                          "values:string",
                                          "values:color",
                                          "values:skin",
                                          "SMENUEX:menuex_settings",
                                          "ICON:ICON_LOGO",
                                          "rtf:rtf_privacypolicy_rtf",
                                          "rtf:rtf_termsofservice_rtf",
                                          "rtf:rtf_countrycode_json",
                                          "lang:cn",
                                          "lang:en"};
    // The LAYOUT entries come from kLayoutOrder, so a layout added there is looked up here as
    // well, and the layout term of the total below then has to grow with it.
    for (const char* l : kLayoutOrder)
        inventory.push_back(std::string("LAYOUT:") + l);
    for (const char* i : {"btn_menu",
                          "png_vscroll",
                          "image_logo_32_png",
                          "image_ic_loading_png",
                          "image_checkbox_png",
                          "image_menu_item_bg_png",
                          "image_progress_png",
                          "image_progress_bg_png",
                          "image_logo_73_png",
                          "image_ic_cn_mac_png",
                          "image_alipay_png",
                          "image_weixin_png",
                          "image_tips_png",
                          "image_close_png",
                          "image_product_list_bg_png",
                          "image_return_png",
                          "image_shopping_png",
                          "image_orders_png",
                          "image_main_png",
                          "image_alipay_chk_PNG",
                          "image_close_btn_png",
                          "image_mini_btn_png",
                          "image_loading_gif",
                          "image_invalid_icon_png",
                          "image_btn_png",
                          "image_btn_privacy_cancel_png",
                          "image_btn_privacy_ok_png",
                          "image_velmar_logo_png",
                          "image_dropbtn_png",
                          "image_buybtn_png",
                          "image_minebtn_png",
                          "image_homebtn_png",
                          "image_before_connect_btn_png",
                          "image_connected_btn_png",
                          "image_member_png",
                          "image_btn_16_png",
                          "image_iconlist24_png",
                          "image_checkbox_focus_png",
                          "image_backbtn_png",
                          "image_hot_png",
                          "image_tab_page_png",
                          "image_loading_png",
                          "image_loading_bg_png"})
        inventory.push_back(std::string("IMGX:") + i);
    for (const char* b : {"image_splash_caption_png", "image_splash_body_png", "image_shadow_png",
                          "image_mapbg_png", "image_msgbox_bg_png"})
        inventory.push_back(std::string("BackGround:") + b);
    for (const char* f : {"gb", "jp", "kr", "sg", "us", "de", "hk", "cn", "fr"})
        inventory.push_back(std::string("flag:flag_ic_") + f + "_mac_png");
    // The terms stand for UIDEF, LAYOUT, values, SMENUEX, IMGX, BackGround, ICON, rtf, lang and
    // flag, 77 in all. This guards the list written in this test against a dropped or doubled
    // line. It doesn't count what the executable holds, so an extra resource there goes unnoticed.
    ASSERT_EQ(inventory.size(), 1u + 9 + 3 + 1 + 43 + 5 + 1 + 3 + 2 + 9);
    // EXPECT rather than ASSERT lets the loop run on, so one run names every missing resource.
    for (const auto& r : inventory)
        EXPECT_TRUE(app.resources().find(r).has_value()) << r;
    // Types and names are matched without regard to case, as "uidef:xml_init" is loaded.
    EXPECT_TRUE(app.resources().find("layout:xml_vpn_location_listview").has_value());
    EXPECT_TRUE(app.resources().find("uidef:xml_init").has_value());
    // The negative case shows that a found value means something: a lookup that answered for any
    // name would pass all the checks above.
    EXPECT_FALSE(app.resources().find("LAYOUT:nope").has_value());
}

TEST_F(Resources, UiDefinitionTablesAndClasses) {
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty error list.
    EXPECT_TRUE(app.uidefErrors().empty()) << app.uidefErrors().front();
    const UiDefinition& d = app.uidef();
    EXPECT_EQ(d.fontFace(), "Helvetica");
    EXPECT_EQ(d.fontSize(), 15);
    // The lookup yields an optional, and comparing it directly with the text makes a missing
    // string a plain mismatch rather than a bad dereference.
    EXPECT_EQ(d.string("ver"), "1.0");
    EXPECT_TRUE(d.string("title").has_value());
    // Colours are packed as red, green, blue, alpha from the high byte down. Red is therefore
    // 0xff0000ff, and lightGrayTrans differs from lightGray only in its last byte, an alpha of
    // 0xee instead of 0xff.
    const std::pair<const char*, uint32_t> colours[] = {
        {"red", 0xff0000ff},  {"green", 0x00ff00ff},     {"blue", 0x0000ffff},          {"white", 0xffffffff},
        {"gray", 0x808080ff}, {"lightGray", 0xf0f0f0ff}, {"lightGrayTrans", 0xf0f0f0ee}};
    for (auto [name, rgba] : colours) {
        uint32_t v = 0;
        // The two assertions have to come in this order: the first makes the dereference in the
        // second valid, and the second makes sure v was parsed before it is compared.
        ASSERT_TRUE(d.colour(name).has_value()) << name;
        ASSERT_TRUE(parseColour(*d.colour(name), v)) << name;
        EXPECT_EQ(v, rgba) << name;
    }
    // Collecting the keys into a set makes the comparison independent of their order but still
    // exact, so a class added to the definition fails here just as a removed one does, until the
    // list is updated.
    std::set<std::string> classes;
    for (auto& [k, v] : d.styleClasses())
        classes.insert(k);
    EXPECT_EQ(classes, (std::set<std::string>{"normalbtn",
                                              "cls_btn_weblink",
                                              "cls_txt_red",
                                              "text_align_center",
                                              "blue_border_btn",
                                              "url_link",
                                              "cls_title",
                                              "cls_normal_text",
                                              "cls_hand",
                                              "blue_border_img",
                                              "cls_normal_text_left",
                                              "cls_progress",
                                              "cls_edit_6px",
                                              "phone_log_in_bg",
                                              "cls_login_timeout_label",
                                              "cls_login_countrycode",
                                              "cls_money_text",
                                              "cls_original_price",
                                              "cls_price",
                                              "cls_product_name",
                                              "cls_velmar_link"}));
    const AttrList* edit = d.defaults("edit");
    ASSERT_NE(edit, nullptr);
    // An attribute list is a sequence of name and value pairs, so this is a linear search for the
    // exact pair. It passes if any entry matches, wherever it stands and whatever other values the
    // same name has.
    auto has = [&](const AttrList& l, const std::string& k, const std::string& v) {
        return std::find(l.begin(), l.end(), std::make_pair(k, v)) != l.end();
    };
    // The defaults are compared as authored: a reference such as @color/gray is still a reference
    // in the list and isn't replaced by its colour value.
    EXPECT_TRUE(has(*edit, "colorBorder", "@color/gray"));
    EXPECT_TRUE(has(*edit, "colorBkgnd", "#ffffff22"));
    EXPECT_TRUE(has(*edit, "colorText", "@color/red"));
    EXPECT_TRUE(has(*d.styleClass("cls_edit_6px"), "inset", "6,0,6,0"));
    ASSERT_NE(d.defaults("text"), nullptr);
    EXPECT_TRUE(has(*d.defaults("text"), "colorText", "@color/black"));
    // Black isn't among the seven colours compared above. This checks only that the reference used
    // by the text default leads somewhere, not which colour it gives.
    EXPECT_TRUE(d.resolve("@color/black").has_value());
}

TEST_F(Resources, SkinTableHasTheSixtySkinsWithTheirKinds) {
    const auto& skins = app.uidef().skins();
    // The total is exact, so adding or removing a skin means changing this number too. The rows
    // below sample only some of the skins.
    EXPECT_EQ(skins.size(), 60u);
    struct Row {
        const char* name;
        const char* kind;
        const char* attr;
        const char* value;
    };
    // Each row checks one attribute, so a skin with two attributes of interest appears twice, as
    // skin_png_vscroll does for states and margin.
    const Row rows[] = {
        {"skin_ic_loading", "skinloading", "src", "IMGX:image_ic_loading_png"},
        {"skin_image_loading_png", "skinloading", "src", "IMGX:image_loading_png"},
        {"skin_png_vscroll", "vscrollbar", "states", "3"},
        {"skin_png_vscroll", "vscrollbar", "margin", "4"},
        {"skin_btn_menu", "imglist", "states", "4"},
        {"image_shadow_png", "imgframe", "margin", "5,3,5,7"},
        {"image_msgbox_bg_png", "imgframe", "margin", "10,10,10,10"},
        {"image_loading_bg_png", "imgframe", "margin", "10,10,10,10"},
        {"image_btn_png", "imgframe", "margin", "16,14,16,14"},
        {"image_btn_png", "imgframe", "states", "4"},
        {"image_loading_gif", "gif", "src", "IMGX:image_loading_gif"},
        {"flag_ic_jp_mac_png", "imglist", "src", "flag:flag_ic_jp_mac_png"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const SkinInfo* s = app.uidef().skin(r.name);
        // The row's remaining checks go through this pointer, so an unknown skin has to end the
        // test here.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, r.kind);
        EXPECT_EQ(s->attrs.at(r.attr), r.value);
    }
    // This pass covers the whole table, not just the sampled rows. Each skin needs a kind with a
    // registered skin class and a src that names an existing resource.
    for (const auto& [name, s] : skins) {
        EXPECT_TRUE(app.classes().hasSkinClass(s.kind)) << name << " " << s.kind;
        EXPECT_TRUE(app.resources().find(s.attrs.at("src")).has_value()) << name;
    }
}

// Every layout loads without errors, and the names with no explicit id,
// taken in the order the ids are numbered, are exactly the named-id table.
TEST_F(Resources, LayoutNamesGiveTheNamedIdTableInOrder) {
    // The vector keeps the order in which names are first met and the set answers whether a name
    // was met before. Both live outside the loop because a name repeated in a later layout must
    // not be numbered again.
    std::vector<std::string> firstSeen;
    std::set<std::string> seen;
    for (const char* l : kLayoutOrder) {
        pugi::xml_document doc;
        std::string why;
        ASSERT_TRUE(app.loadLayout(l, doc, &why)) << l << ": " << why;
        struct Walker : pugi::xml_tree_walker {
            std::vector<std::string>* out;
            std::set<std::string>* seen;
            bool for_each(pugi::xml_node& n) override {
                // Returning true keeps the traversal going; false would end it for the whole
                // document. Text and other non-element nodes are therefore passed over, not
                // treated as a stop.
                if (n.type() != pugi::node_element || depth() == 0) return true;  // depth 0: the root
                std::string name = n.attribute("name").value();
                // A name counts if it isn't empty, its element has no explicit id, and it is new.
                // The id test comes before the insert, so an element with its own id doesn't use
                // up the name for a later element without one. For example, txt_title is used by
                // both xml_vpn_location and xml_deposit_dialog and has the one id 65615 in both.
                if (!name.empty() && !n.attribute("id") && seen->insert(name).second) out->push_back(name);
                return true;
            }
        } walker;
        // The walker holds only pointers to the shared containers, and they have to be set before
        // traverse, which starts calling for_each at once.
        walker.out = &firstSeen;
        walker.seen = &seen;
        doc.traverse(walker);
        // The root element of a layout carries no counted name.
        EXPECT_FALSE(doc.document_element().attribute("name")) << l;
    }
    EXPECT_EQ(firstSeen, testsupport::namedIdOrder());
    // Ids start at 65536, so a last id of 65632 means exactly 97 counted names. A new unnumbered
    // name in any layout changes this figure.
    EXPECT_EQ(65536 + static_cast<int>(firstSeen.size()) - 1, 65632);

    // The program's table numbers the same names the same way.
    std::map<std::string, int> want{{"_name_start", 65535}, {"name", 1}, {"code", 2}};
    int id = 65536;
    for (const auto& n : firstSeen)
        want[n] = id++;
    // Building a map drops the table's own order, so the comparison is about which name has which
    // id. If the table listed a name twice, only its last id would be compared.
    std::map<std::string, int> have;
    for (const auto& n : NamedControlIds())
        have[n.name] = n.id;
    EXPECT_EQ(have, want);
}

TEST_F(Resources, EveryLayoutLoadsIntoAWindowWithoutErrors) {
    // A Rect holds left, top, right and bottom edges. Since these start at 0,0, the last two
    // numbers are also the window's width and height.
    const std::pair<const char*, Rect> sizes[] = {
        {"XML_MAINWND", {0, 0, 370, 600}},        {"xml_messagebox", {0, 0, 300, 170}},
        {"xml_vpn_location", {0, 0, 300, 460}},   {"xml_vpn_location_listview", {0, 0, 300, 50}},
        {"xml_deposit_dialog", {0, 0, 400, 300}}, {"test", {0, 0, 340, 96}},
        {"xml_tips", {0, 0, 250, 220}},           {"xml_prompt", {0, 0, 178, 122}},
        {"xml_loading", {0, 0, 100, 100}}};
    for (auto [layout, size] : sizes) {
        SCOPED_TRACE(layout);
        HostWindow w(app, std::string("LAYOUT:") + layout);
        ASSERT_NE(w.create(), kNullHwnd);
        // A window handle alone doesn't prove a clean load, so the errors are read separately
        // after create, and each one is reported as its own failure under the layout's trace.
        for (const auto& e : w.loadErrors())
            ADD_FAILURE() << e;
        EXPECT_EQ(w.root().rect(), size);
        w.destroy();
    }
}

// Skins the layouts name: in the skin table, or one of the toolkit's system
// skins, or one of the two that the dialogs name without a table entry.
TEST_F(Resources, EverySkinALayoutNamesIsKnown) {
    const std::set<std::string> outsideTable = {"_skin.sys.wnd.bkgnd", "_skin.sys.btn.close",
                                                "image_tips_bg_png", "image_btn_back_png"};
    for (const char* l : kLayoutOrder) {
        pugi::xml_document doc;
        ASSERT_TRUE(app.loadLayout(l, doc));
        // The XPath selects every element with a skin attribute at any depth, including the
        // layout's root, which the name walk above leaves out.
        for (auto x : doc.select_nodes("//*[@skin]")) {
            std::string s = x.node().attribute("skin").value();
            // The lookup gives null for a name outside the table, and only then is the short
            // exception set consulted. A misspelt skin name in a layout is therefore caught here.
            EXPECT_TRUE(app.uidef().skin(s) || outsideTable.count(s)) << l << ": " << s;
        }
    }
}

struct MainControl {
    const char* name;
    const char* tag;
    // An empty string is not the same as nullptr: it requires the control's text to be empty.
    const char* text;  // nullptr: not checked
    bool visible;      // on its own (not counting unselected pages)
};

TEST_F(Resources, MainWindowControlsTheClientUses) {
    HostWindow w(app, "LAYOUT:XML_MAINWND");
    ASSERT_NE(w.create(), kNullHwnd);
    const MainControl rows[] = {
        {"app_caption", "caption", nullptr, true},
        {"btn_close", "imgbtn", nullptr, true},
        {"btn_min", "imgbtn", nullptr, true},
        {"btn_menu", "imgbtn", nullptr, true},
        {"tab_main", "tabctrl", nullptr, true},
        {"privacy_reject_btn", "button", "取消", true},
        {"privacy_accept_btn", "button", "确认", true},
        {"phoneno_countrycode_cbv", "comboview", nullptr, true},
        {"velmar_phoneno_txt", "edit", "", true},
        {"velmar_phoneno_btn", "button", "获得短信验证码", true},
        {"velmar_phoneno_privacy_link", "link", "Velmar隐私协议", true},
        {"velmar_smsno_status_txt", "text", "", true},
        {"velmar_smscode_txt", "edit", "", true},
        {"velmar_smscode_send_btn", "link", "发送验证码", false},
        {"velmar_smscode_back", "imgbtn", nullptr, true},
        {"velmr_main_tab", "tabctrl", nullptr, true},
        {"velmar_autoroute", "check", nullptr, true},
        {"velmar_connecting", "tabctrl", nullptr, true},
        {"velmar_before_btn", "imgbtn", nullptr, true},
        {"velmr_page_loading", "loading", nullptr, true},
        {"velmar_connecting_btn", "imgbtn", nullptr, true},
        {"velmar_connected_btn", "imgbtn", nullptr, true},
        {"velmar_status", "text", "点击加速", true},
        {"tab_velmar_buy", "tabctrl", nullptr, true},
        {"velmar_vip_tile_view", "tileview", nullptr, true},
        {"velmar_svip_tile_view", "tileview", nullptr, true},
        {"payment_weixin_radiobox", "radio", nullptr, true},
        {"payment_alipay_radiobox", "radio", nullptr, true},
        {"velmar_buy_btn", "button", nullptr, true},
        {"mine_phoneno_txt", "text", nullptr, true},
        {"mine_id_txt", "text", nullptr, true},
        {"paid_member_icon", "window", nullptr, false},
        {"mine_info_txt", "text", nullptr, true},
        {"unpaid_member_icon", "window", nullptr, true},
        {"velmar_mine_buy_btn", "imgbtn", "立即开通", true},
        {"velmar_mine_privacy_link", "link", "Velmar隐私协议条款", true},
        {"velmar_mine_privacy_link2", "link", ">", true},
        {"velmar_mine_service_link", "link", "Velmar服务条款", true},
        {"velmar_mine_service_link2", "link", ">", true},
        {"velmar_mine_logout_btn", "link", "退出登录", true},
        {"velmar_main_home_btn", "imgbtn", nullptr, true},
        {"velmar_main_buy_btn", "imgbtn", nullptr, true},
        {"velmar_main_mine_btn", "imgbtn", nullptr, true},
        {"payorder_return_btn", "imgbtn", nullptr, true},
        {"weixin_qrcode_image", "qrctrl", nullptr, true},
        {"finish_order_pay_btn", "button", nullptr, true},
        {"back_to_default_tab1", "imgbtn", nullptr, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Control* c = w.findByName(r.name);
        // A missing control ends the whole test, because the checks after it, here and further
        // down, use the controls directly.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->tag(), r.tag);
        if (r.text) {
            EXPECT_EQ(c->text(), r.text);
        }
        // The visibility checked is the control's own flag, so paid_member_icon is expected hidden
        // and unpaid_member_icon shown although the window is still on its splash page.
        EXPECT_EQ(c->isVisibleSelf(), r.visible);
    }
    // Pages of the page switchers, in order.
    auto pages = [&](const char* tab) {
        std::vector<std::string> out;
        auto* t = w.find<TabCtrl>(tab);
        for (int i = 0; t && i < t->pageCount(); ++i)
            out.push_back(t->page(i)->name());
        return out;
    };
    EXPECT_EQ(pages("tab_main"),
              (std::vector<std::string>{"tab_velmar_splash_page", "tab_velmar_privacy_page",
                                        "tab_velmar_phoneno_page", "tab_velmar_smscode_page",
                                        "tab_velmar_main_page", "tab_velmar_weixin_pay", "tab_velmar_alipay",
                                        "tab_terms_of_service_page", "tab_privacy_policy_page"}));
    EXPECT_EQ(pages("velmr_main_tab"),
              (std::vector<std::string>{"velmar_home_page", "velmar_buy_page", "velmar_mine_page"}));
    EXPECT_EQ(pages("velmar_connecting"), (std::vector<std::string>{"P1", "P2", "P3"}));
    EXPECT_EQ(pages("tab_velmar_buy").size(), 2u);
    // The caption's and the connect button's sizes of the main window's
    // layout, and ids from the named table.
    EXPECT_EQ(w.root().attribute("appWnd"), "1");
    EXPECT_EQ(w.findByName("app_caption")->rect().width(), 360);
    EXPECT_EQ(w.findByName("app_caption")->rect().height(), 47);
    EXPECT_EQ(w.findByName("velmar_connecting")->rect().width(), 170);
    EXPECT_EQ(w.findByName("velmar_connecting")->rect().height(), 170);
    EXPECT_EQ(w.findByName("tab_main")->attribute("tabHeight"), "0");
    // An id is 65536 plus the name's position in the numbering, counted from 0: 65539 makes
    // btn_menu the fourth counted name, and 65604 puts tab_privacy_policy_page at position 68. A
    // name inserted earlier in the layout shifts these constants.
    EXPECT_EQ(w.findById(65539), w.findByName("btn_menu"));
    EXPECT_EQ(w.findById(65561), w.findByName("velmar_before_btn"));
    EXPECT_EQ(w.findById(65593), w.findByName("velmar_mine_logout_btn"));
    EXPECT_EQ(w.findById(65604), w.findByName("tab_privacy_policy_page"));
    EXPECT_EQ(w.find<TabCtrl>("tab_main")->curPageName(), "tab_velmar_splash_page");
    EXPECT_EQ(w.findByName("tab_velmar_splash_page")->attribute("skin"), "image_splash_body_png");
    // Edits: cue texts and the SMS code rules.
    auto* phone = w.find<EditCtrl>("velmar_phoneno_txt");
    EXPECT_EQ(phone->cueText(), "请输入手机号");
    auto* sms = w.find<EditCtrl>("velmar_smscode_txt");
    EXPECT_EQ(sms->cueText(), "输入短信验证码");
    EXPECT_EQ(sms->maxLength(), 6);
    EXPECT_TRUE(sms->digitsOnly());
    EXPECT_EQ(sms->attribute("align"), "center");
    auto* combo = w.find<ComboViewCtrl>("phoneno_countrycode_cbv");
    EXPECT_EQ(combo->dropWidth(), 200);
    EXPECT_EQ(combo->dropHeight(), 250);
    EXPECT_EQ(combo->attribute("curSel"), "47");
    ASSERT_NE(combo->listView(), nullptr);
    // The template's children are looked up directly below its node. pugixml returns empty nodes
    // and empty strings for anything absent, so a missing child shows as a mismatch with "1" or
    // "2". EXPECT_STREQ is needed because value() returns a char pointer, and EXPECT_EQ would
    // compare addresses.
    auto t = combo->listView()->templateNode();
    EXPECT_STREQ(t.find_child_by_attribute("name", "name").attribute("id").value(), "1");
    EXPECT_STREQ(t.find_child_by_attribute("name", "code").attribute("id").value(), "2");
    // The legal texts are shown from their documents.
    auto* privacy = dynamic_cast<RichEditCtrl*>(w.findByName("tab_velmar_privacy_page")->children()[1].get());
    ASSERT_NE(privacy, nullptr);
    EXPECT_NE(privacy->text().find("隐私政策"), std::string::npos);
    // Finding the heading but no \rtf1 shows that the control holds the document's readable text
    // and not its raw RTF source.
    EXPECT_EQ(privacy->text().find("\\rtf1"), std::string::npos);
    EXPECT_TRUE(privacy->readOnly());
    w.destroy();
}

TEST_F(Resources, DialogLayoutsTheClientUses) {
    struct Row {
        const char* layout;
        const char* name;
        int id;
        const char* text;
        Rect rect;  // empty: not checked
    };
    // The same id 65615 for txt_title in two dialogs is intended, as a name has one id across all
    // layouts. The rect of velmr_async_loading is 32 by 32 and centred in its 100 by 100 window,
    // with 34 left on each side. The vpn_location_lists rect ends at 299,459 because the 300 by
    // 460 window loses 1 at its right and bottom edges.
    const Row rows[] = {
        {"xml_prompt", "prompt_text", 65631, "", {}},
        {"xml_loading", "velmr_async_loading", 65632, "", {34, 34, 66, 66}},
        {"xml_deposit_dialog", "txt_title", 65615, "Quell VPN Purchase", {}},
        {"xml_deposit_dialog", "dlg_purchase_close", 65623, "", {}},
        {"xml_deposit_dialog", "dlg_purchase_link", 65624, "GO PURCHASE", {}},
        {"xml_vpn_location", "txt_title", 65615, "VPN LOCATIONS", {}},
        {"xml_vpn_location", "vpn_location_btn_close", 65616, "", {}},
        // Positions are taken inside the window's margin (1 on every side).
        {"xml_vpn_location", "vpn_location_lists", 65617, "", {1, 73, 299, 459}},
        {"xml_vpn_location", "vpn_location_btn_update_server", 65618, "Update VPN Server", {9, 36, 159, 68}},
        {"xml_messagebox", "btnSwitch", 65611, "", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.layout) + "/" + r.name);
        // Every row opens its own window, even when the layout is the same as the row before, so
        // no row depends on state left by another.
        HostWindow w(app, std::string("LAYOUT:") + r.layout);
        ASSERT_NE(w.create(), kNullHwnd);
        Control* c = w.findByName(r.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->id(), r.id);
        EXPECT_EQ(c->text(), r.text);
        // A row written with {} has a Rect of zero width, which is how it skips the position
        // check.
        if (r.rect.width() > 0) {
            EXPECT_EQ(c->rect(), r.rect);
        }
        w.destroy();
    }
    HostWindow deposit(app, "LAYOUT:xml_deposit_dialog");
    ASSERT_NE(deposit.create(), kNullHwnd);
    bool found = false;
    // The message is found by its text among the root's direct children only, so moving it into a
    // nested container would make this fail. The line break and the space after it are part of the
    // match.
    for (auto& c : deposit.root().children())
        if (c->text() == "You have run out of all traffic flow.\n If you want to continue, please purchase.")
            found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(deposit.root().attribute("title"), "Quell VPN");
    deposit.destroy();
    HostWindow tips(app, "LAYOUT:xml_tips");
    ASSERT_NE(tips.create(), kNullHwnd);
    // Ids as small as 101 and 2 lie below the generated range that starts at 65536. They are
    // looked up per window, which is why 2 can serve in xml_tips, in xml_prompt and in the country
    // list's template.
    ASSERT_NE(tips.findById(101), nullptr);
    ASSERT_NE(tips.findById(2), nullptr);
    EXPECT_EQ(tips.findById(2)->attribute("tip"), "关闭");
    EXPECT_EQ(tips.findById(101)->rect().height(), 212);
    EXPECT_EQ(tips.root().attribute("title"), "购买提示");
    tips.destroy();
    HostWindow prompt(app, "LAYOUT:xml_prompt");
    ASSERT_NE(prompt.create(), kNullHwnd);
    EXPECT_EQ(prompt.findById(2)->attribute("skin"), "image_invalid_icon_png");
    EXPECT_EQ(prompt.findByName("prompt_text")->attribute("colorText"), "#f17c8bff");
    prompt.destroy();
}

TEST_F(Resources, SettingsMenu) {
    MenuModel m;
    auto data = app.resources().find("SMENUEX:menuex_settings");
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(m.load(*data));
    // Separators count as items, so the five entries are three commands and two separators. The
    // exact size also makes the fixed indexes below valid.
    ASSERT_EQ(m.items().size(), 5u);
    EXPECT_EQ(m.items()[0].id, 2);
    EXPECT_EQ(m.items()[0].text, "服务条款");
    EXPECT_EQ(m.items()[1].id, 3);
    EXPECT_EQ(m.items()[1].text, "隐私政策");
    EXPECT_TRUE(m.items()[2].separator);
    EXPECT_EQ(m.items()[3].id, 5);
    // The ampersand that marks the hot key stays in the stored text. The key itself is kept in
    // lower case, and the lookup with 'X' below shows that byHotKey finds it from the upper-case
    // letter too.
    EXPECT_EQ(m.items()[3].text, "退出(&X)");
    EXPECT_EQ(m.items()[3].hotKey, 'x');
    EXPECT_TRUE(m.items()[4].separator);
    ASSERT_NE(m.byHotKey('X'), nullptr);
    EXPECT_EQ(m.byHotKey('X')->id, 5);
    EXPECT_EQ(m.attribute("itemHeight"), "24");
    EXPECT_EQ(m.attribute("colorBorder"), "#cccccc");
    EXPECT_EQ(m.attribute("colorBkgnd"), "#515151ff");
}

TEST_F(Resources, CountryCodes) {
    auto data = app.resources().find("rtf", "rtf_countrycode_json");
    ASSERT_TRUE(data.has_value());
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    // newCharReader hands ownership of the reader to the caller, so the unique_ptr is what frees
    // it, also when an assertion leaves the test early.
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    ASSERT_TRUE(reader->parse(data->data(), data->data() + data->size(), &root, &errs)) << errs;
    ASSERT_TRUE(root.isArray());
    // The size has to be settled before any indexing: root isn't const, and a non-const
    // Json::Value grows with null entries when indexed past its end instead of reporting an error.
    ASSERT_EQ(root.size(), 236u);
    struct Row {
        unsigned index;
        const char* code;
        const char* name;
        int data;
    };
    // The rows pin entries to their positions, so reordering the list fails even if its content is
    // the same. In these rows data is the code's digits without the plus sign and the space, as
    // "+7 840" gives 7840.
    const Row rows[] = {{0, "+7 840", "Abkhazia", 7840},
                        {4, "+1 684", "American Samoa", 1684},
                        {46, "+86", "China", 86},
                        {47, "+61", "Christmas Island", 61}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Json::Value& e = root[r.index];
        EXPECT_EQ(e["code"].asString(), r.code);
        EXPECT_EQ(e["name"].asString(), r.name);
        EXPECT_EQ(e["data"].asInt(), r.data);
    }
    for (const auto& e : root) {
        // The object check has to come first, because looking up a member by name in a value that
        // is neither an object nor null is an error in JsonCpp. A member missing from an object
        // reads as null through this const reference, so the type checks below fail cleanly.
        ASSERT_TRUE(e.isObject());
        EXPECT_TRUE(e["code"].isString() && e["name"].isString() && e["data"].isInt());
        // An empty code fails here without reading out of bounds, since index 0 of an empty
        // std::string is the terminating null character.
        EXPECT_EQ(e["code"].asString()[0], '+');
    }
}

}  // namespace
}  // namespace qor::ui
