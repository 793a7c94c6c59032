// The user's road headless: sign-in pages, the home page with the connect
// flow (test back end over HTTPS, fake tunnel and access client), the
// account page and the logout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/syscall.h>

#include "account.pb.h"
#include "protos/proto_io.h"
#include "signup.pb.h"
#include "testing/logcapture/log_lines.h"
#include "testing/support/support.h"
#include "testing/support/threads.h"
#include "tests/ui/main_dlg_fixture.h"
#include "ui/country_codes.h"
#include "ui/render/painter.h"
#include "ui/render/render_target.h"
#include "ui/ui_dump.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::MainDlgTest;

testing::RpcOutcome reply(const google::protobuf::MessageLite& m) {
    return {0, proto::serializeMessage(m)};
}

::app::UserProfileStatusPB profileOf(uint64_t uid, int64_t expiry, int32_t level = 1) {
    ::app::UserProfileStatusPB p;
    p.set_uid(uid);
    p.set_token("token-" + std::to_string(uid));
    p.set_i32_4(1);
    p.set_expire_time(static_cast<uint64_t>(expiry));
    p.set_country_code(86);
    p.set_phone(13800138000ULL);
    p.set_member_level(level);
    return p;
}

// Closes every prompt as a user would and keeps its text. A thread of its
// own queues an idle step now and then; the step runs on the UI thread (in
// whichever loop is idle, the prompt's modal loop included).
class PromptCloser {
public:
    PromptCloser(MessageSystem& ms, testing::UiDriver& driver) : state_(std::make_shared<State>()) {
        state_->driver = &driver;
        thread_ = std::thread([this, &ms] {
            while (!stop_) {
                if (ms.idleSteps() == 0) {
                    ms.addIdleStep([s = state_] { s->closeOpen(); });
                    ms.wake();  // a loop asleep until its next timer looks now
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~PromptCloser() {
        stop_ = true;
        thread_.join();
        state_->driver = nullptr;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(state_->mutex);
        return state_->texts;
    }
    // Prompts that came up while the loading dialog was still open.
    int overLoading() const {
        std::lock_guard lock(state_->mutex);
        return state_->overLoading;
    }

private:
    struct State {
        testing::UiDriver* driver = nullptr;
        mutable std::mutex mutex;
        std::vector<std::string> texts;
        int overLoading = 0;
        void closeOpen() {
            if (!driver) return;
            bool loading = false;
            for (HostWindow* w : driver->openDialogs())
                loading = loading || (w->layoutName() == "LAYOUT:xml_loading" && w->isShown());
            for (HostWindow* w : driver->openDialogs()) {
                if (w->layoutName() != "LAYOUT:xml_prompt") continue;
                const Control* t = w->findByName("prompt_text");
                {
                    std::lock_guard lock(mutex);
                    texts.push_back(t ? t->text() : "");
                    overLoading += loading;
                }
                static_cast<HostDialog*>(w)->endDialog(2);
            }
        }
    };
    std::shared_ptr<State> state_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Pages : public MainDlgTest {
protected:
    ~Pages() override { dlg.reset(); }

    // A user signed in earlier in this run.
    void signIn(uint64_t uid = 10001, int64_t expiry = 0) {
        auto p = profileOf(uid, expiry ? expiry : nowSeconds + 86400);
        user->status = p;
        user->signedIn = true;
        context->uid = static_cast<int64_t>(uid);
        context->token = p.token();
        rpc->setUser(static_cast<int64_t>(uid), p.token());
    }
    void openSignedIn() {
        context->hidePrivacy = true;
        signIn();
        open();
        pastSplash();
        dlg->showHomePage();
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& c : backend.calls())
            out.push_back(c.method);
        return out;
    }
    size_t callsOf(const std::string& method) const {
        size_t n = 0;
        for (const auto& m : methods())
            n += m == method;
        return n;
    }
    bool waitFor(const std::function<bool()>& done) { return driver.pumpUntil(done, 5000ms); }
    std::string connectPage() const { return driver.selectedPage("velmar_connecting"); }
    std::string status() const { return driver.text("velmar_status"); }
    bool loaderTicks() {
        auto* l = driver.findAs<SLoading>("velmr_page_loading");
        if (!l) return false;
        const int before = l->frameIndex();
        driver.frames(3);
        return l->frameIndex() != before;
    }
    // Connect clicked and the tunnel brought up against the back end.
    void connectUntilLoggingIn() {
        ASSERT_TRUE(driver.click("velmar_before_btn"));
        ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; })) << status();
    }
    void postConnectionState(WPARAM result, LPARAM code) {
        app.messages().postMessage(dlg->hwnd(), WM_CONNECTION_STATE, result, code);
        driver.pump();
    }
    // Nothing of a connect left on the (fake) machine.
    void expectTunnelGone() {
        EXPECT_FALSE(fakes.tunnel->isOpen());
        EXPECT_FALSE(fakes.tunnel->readerRunning());
        EXPECT_FALSE(fakes.tunnel->tunnelRoutes());
        EXPECT_TRUE(fakes.tunnel->gatewayPins().empty());
        EXPECT_FALSE(context->tunnelUp());
        EXPECT_EQ(user->connection.phase(), app::ConnectionPhase::kIdle);
    }
    // A value of "app.ini" as written ("" when the key is missing).
    std::string iniValue(const std::string& key) const {
        std::ifstream f(iniPath());
        std::string line;
        while (std::getline(f, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        }
        return "";
    }
    // The legal page's own back button (each legal page has one of that name).
    bool clickBackOn(const std::string& page) {
        Control* p = driver.find(page);
        return p && driver.clickControl(p->findByName("back_to_default_tab1"));
    }

    PromptCloser prompts{ms, driver};
};

// ---- sign-in

TEST(PhoneNumber, TrimmedDecimalDigitsOnly) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"13800138000", 13800138000LL},
        {"  13800138000 ", 13800138000LL},
        {"0755", 755},  // decimal, not octal
        {"0x10", std::nullopt},
        {"138abc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"-5", std::nullopt},
        {"+8613800138000", std::nullopt},
        {"1 38", std::nullopt},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parsePhoneNumber(text), want) << '"' << text << '"';
}

TEST_F(Pages, PhoneSubmitSendsTheNumberOrPromptsAndSendsNothing) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    struct Case {
        const char* typed;
        int64_t sent;  // 0: the prompt instead
    };
    const Case cases[] = {{"0755", 755}, {"138abc", 0}, {"", 0}, {"0", 0}, {"13800138000", 13800138000LL}};
    size_t sends = 0, promptsSeen = 0;
    for (const auto& c : cases) {
        dlg->showPhonePage();
        driver.findAs<Control>("velmar_phoneno_txt")->setText(c.typed);
        ASSERT_TRUE(driver.click("velmar_phoneno_btn"));
        if (c.sent) {
            ++sends;
            ASSERT_TRUE(waitFor([&] { return driver.selectedPage("tab_main") == "tab_velmar_smscode_page"; }))
                << c.typed;
            ASSERT_EQ(callsOf("signup.SignupSendSmsCode"), sends);
            ::app::SignupSendSmsCodeRequest q;
            ASSERT_TRUE(q.ParseFromString(backend.calls().back().envelope.body()));
            EXPECT_EQ(q.phone(), static_cast<uint64_t>(c.sent)) << c.typed;
            EXPECT_EQ(q.country_code(), 86);
            EXPECT_EQ(driver.text("velmar_smsno_status_txt"),
                      "6位短信验证码已发送至手机号码:+86" + std::to_string(c.sent));
            EXPECT_TRUE(waitFor([&] { return dlg->loadingDialog() == nullptr; }));
        } else {
            ++promptsSeen;
            ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == promptsSeen; })) << c.typed;
            EXPECT_EQ(prompts.texts().back(), "请输入移动电话号码") << c.typed;
            EXPECT_EQ(callsOf("signup.SignupSendSmsCode"), sends) << c.typed;
        }
    }
}

TEST(CountryCodes, TheProgramsListAndPreselection) {
    testing::ManualClock clock;
    MessageSystem ms{clock};
    Application app{ms, Backends{}};
    setUpProgramToolkit(app);
    const auto& list = loadCountryCodes(app);
    ASSERT_EQ(list.size(), 236u);
    EXPECT_EQ(list[0].name, "Abkhazia");
    EXPECT_EQ(list[0].code, "+7 840");
    EXPECT_EQ(list[0].data, 7840);
    EXPECT_EQ(list[46].code, "+86");
    EXPECT_EQ(list[46].name, "China");
    EXPECT_EQ(list[47].name, "Christmas Island");
    // Saved code -> selected record; unknown codes fall back to China.
    const std::pair<int32_t, int> cases[] = {{86, 46}, {999, 46}, {0, 46}, {-1, 46}};
    for (const auto& [code, index] : cases)
        EXPECT_EQ(countryIndex(list, code), index) << code;
    const int samoa = countryIndex(list, 1684);
    ASSERT_GE(samoa, 0);
    EXPECT_EQ(list[static_cast<size_t>(samoa)].code, "+1 684");
}

TEST(CountryCodes, AMalformedResourceGivesWhatCanBeReadAndNeverThrows) {
    struct Case {
        const char* json;
        size_t records;
    };
    const Case cases[] = {
        {"", 0},
        {"not json", 0},
        {"{\"code\":\"+86\"}", 0},
        {"[1, \"x\", null, []]", 0},
        {"[{\"code\": 5, \"name\": [1], \"data\": \"86\"}]", 1},
        {"[{\"data\": 1e300}, {\"data\": -1e300}, {\"data\": 99999999999}]", 3},
        {"[{\"code\":\"+86\",\"name\":\"China\",\"data\":86}", 0},  // cut short
    };
    for (const auto& c : cases) {
        std::vector<CountryCodeItem> got;
        EXPECT_NO_THROW(got = parseCountryCodes(c.json)) << c.json;
        EXPECT_EQ(got.size(), c.records) << c.json;
        for (const auto& r : got) {
            EXPECT_EQ(r.code, "");
            EXPECT_EQ(r.data, 0);
        }
    }
    EXPECT_EQ(countryIndex({}, 86), -1);
}

TEST_F(Pages, PhonePagePreselectsTheSavedCountryAndNumber) {
    const std::pair<int32_t, const char*> cases[] = {{86, "+86"}, {999, "+86"}, {44, "+44"}};
    context->hidePrivacy = true;
    open();
    pastSplash();
    for (const auto& [code, shown] : cases) {
        context->countryCode = code;
        context->lastLoggedInUser = 13800138000LL;
        dlg->showPhonePage();
        auto* combo = driver.findAs<ComboViewCtrl>("phoneno_countrycode_cbv");
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->listView()->adapter()->getItemDesc(combo->curSel()), shown) << code;
        EXPECT_EQ(driver.text("velmar_phoneno_txt"), "13800138000");
    }
}

// Enter in the phone field submits it as its button does (a prompt for a
// missing number); in the code field it signs in once the six digits are
// there, and before that does nothing.
TEST_F(Pages, EnterInThePhoneAndCodeFieldsSubmits) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    driver.findAs<Control>("velmar_phoneno_txt")->setText("");
    EXPECT_TRUE(driver.key("velmar_phoneno_txt", VK_RETURN));
    ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == 1; }));
    EXPECT_EQ(prompts.texts()[0], "请输入移动电话号码");
    EXPECT_EQ(callsOf("signup.SignupSendSmsCode"), 0u);

    ASSERT_TRUE(driver.type("velmar_phoneno_txt", "13800138000"));
    EXPECT_TRUE(driver.key("velmar_phoneno_txt", VK_RETURN));
    ASSERT_TRUE(waitFor([&] {
        return driver.selectedPage("tab_main") == "tab_velmar_smscode_page" &&
               dlg->loadingDialog() == nullptr;
    }));
    ASSERT_EQ(callsOf("signup.SignupSendSmsCode"), 1u);
    ::app::SignupSendSmsCodeRequest sent;
    ASSERT_TRUE(sent.ParseFromString(backend.calls().back().envelope.body()));
    EXPECT_EQ(sent.phone(), 13800138000ULL);

    ASSERT_TRUE(driver.type("velmar_smscode_txt", "12345"));
    EXPECT_FALSE(driver.key("velmar_smscode_txt", VK_RETURN));
    driver.pump();
    EXPECT_EQ(callsOf("signup.SignupBySmsCode"), 0u);
    ASSERT_TRUE(driver.type("velmar_smscode_txt", "6"));
    EXPECT_TRUE(driver.key("velmar_smscode_txt", VK_RETURN));
    ASSERT_TRUE(waitFor([&] { return callsOf("signup.SignupBySmsCode") == 1 && !dlg->loadingDialog(); }));
    ::app::SignupBySmsCodeRequest q;
    ASSERT_TRUE(q.ParseFromString(backend.calls().back().envelope.body()));
    EXPECT_EQ(q.sms_code(), "123456");
    EXPECT_EQ(q.phone(), 13800138000ULL);
    EXPECT_EQ(prompts.texts().size(), 1u);
}

// Typing needs no click first: the phone page's and the SMS page's edits
// take the keyboard as their pages open, from the privacy terms on.
TEST_F(Pages, TypingGoesIntoThePagesEditWithoutAClick) {
    open();
    pastSplash();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_privacy_page");
    ASSERT_TRUE(driver.click("privacy_accept_btn"));
    driver.pump();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    EXPECT_EQ(driver.focused(), "velmar_phoneno_txt");
    EXPECT_TRUE(driver.typeKeys("139"));
    EXPECT_EQ(driver.text("velmar_phoneno_txt"), "139");
    ASSERT_TRUE(driver.typeKeys("00139000"));
    ASSERT_TRUE(driver.pressKey(VK_RETURN));
    ASSERT_TRUE(waitFor([&] {
        return driver.selectedPage("tab_main") == "tab_velmar_smscode_page" &&
               dlg->loadingDialog() == nullptr;
    }));
    EXPECT_EQ(driver.focused(), "velmar_smscode_txt");
    EXPECT_TRUE(driver.typeKeys("123456"));
    EXPECT_EQ(driver.text("velmar_smscode_txt"), "123456");
    EXPECT_TRUE(driver.visible("velmar_smscode_send_btn"));

    // Back on the phone page (its back button), the number is typed on.
    ASSERT_TRUE(driver.click("velmar_smscode_back"));
    driver.pump();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    EXPECT_TRUE(driver.typeKeys("1"));
    EXPECT_EQ(driver.text("velmar_phoneno_txt"), "139001390001");
}

// A right click in a field opens the edit menu (the built-in one here, no
// system resources): cut, copy, paste and select all, enabled as the field
// allows; the choice acts on the field as its keys would.
TEST_F(Pages, RightClickInAFieldOpensTheEditMenu) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    auto entries = [&] {
        std::vector<std::string> out;
        for (const auto& i : menu.lastMenu().items())
            out.push_back(i.separator ? "-" : i.text + (i.enabled ? "" : " (off)"));
        return out;
    };
    using Texts = std::vector<std::string>;
    // Empty, nothing on the clipboard: every entry off.
    ASSERT_TRUE(driver.rightClick("velmar_phoneno_txt"));
    EXPECT_EQ(menu.tracked(), 1);
    EXPECT_EQ(entries(),
              (Texts{"剪切(&T) (off)", "复制(&C) (off)", "粘贴(&P) (off)", "-", "全选(&A) (off)"}));

    // A number copied elsewhere.
    clipboard.setText(ClipboardKind::Clipboard, "13800138000");
    menu.choose(EDIT_MENU_PASTE);
    ASSERT_TRUE(driver.rightClick("velmar_phoneno_txt"));
    EXPECT_EQ(entries(), (Texts{"剪切(&T) (off)", "复制(&C) (off)", "粘贴(&P)", "-", "全选(&A) (off)"}));
    EXPECT_EQ(driver.text("velmar_phoneno_txt"), "13800138000");

    // Select all, then copy and cut what is selected.
    menu.choose(EDIT_MENU_SELECT_ALL);
    ASSERT_TRUE(driver.rightClick("velmar_phoneno_txt"));
    clipboard.setText(ClipboardKind::Clipboard, "x");
    menu.choose(EDIT_MENU_COPY);
    ASSERT_TRUE(driver.rightClick("velmar_phoneno_txt"));
    EXPECT_EQ(entries(), (Texts{"剪切(&T)", "复制(&C)", "粘贴(&P)", "-", "全选(&A)"}));
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "13800138000");
    menu.choose(EDIT_MENU_CUT);
    ASSERT_TRUE(driver.rightClick("velmar_phoneno_txt"));
    EXPECT_EQ(driver.text("velmar_phoneno_txt"), "");
    EXPECT_EQ(clipboard.text(ClipboardKind::Clipboard), "13800138000");

    // A pasted SMS code counts as typed: the sign-in link shows.
    dlg->showSmsPage();
    EXPECT_FALSE(driver.visible("velmar_smscode_send_btn"));
    clipboard.setText(ClipboardKind::Clipboard, "654321");
    menu.choose(EDIT_MENU_PASTE);
    ASSERT_TRUE(driver.rightClick("velmar_smscode_txt"));
    EXPECT_EQ(driver.text("velmar_smscode_txt"), "654321");
    EXPECT_TRUE(driver.visible("velmar_smscode_send_btn"));
    EXPECT_EQ(driver.focused(), "velmar_smscode_txt");
    // An entry the field does not allow does nothing, chosen or not.
    clipboard.setText(ClipboardKind::Clipboard, "");
    menu.choose(EDIT_MENU_PASTE);
    ASSERT_TRUE(driver.rightClick("velmar_smscode_txt"));
    EXPECT_EQ(driver.text("velmar_smscode_txt"), "654321");
}

// The SMS page opens with the caret in the empty code field: the caret
// stands where the first digit goes (the field's middle) and the hint, drawn
// centred while the field does not hold the caret, is clear of it.
TEST_F(Pages, TheCaretOfTheEmptyCodeFieldStandsClearOfItsHint) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    dlg->showSmsPage();
    ASSERT_EQ(driver.focused(), "velmar_smscode_txt");
    auto* edit = driver.findAs<EditCtrl>("velmar_smscode_txt");
    ASSERT_NE(edit, nullptr);
    ASSERT_EQ(edit->cueText(), "输入短信验证码");
    const Rect field = edit->rect();
    // The field as drawn (text, hint, caret), with or without the caret.
    auto draw = [&](bool focused) {
        RenderTarget rt(370, 600);
        PointerState ps;
        if (focused) ps.focus = edit;
        Painter(app).paintWindow(*dlg, rt, ps);
        return rt.image();
    };
    // Columns of the field where two pictures differ: [first, last], or
    // {1, 0} when they do not.
    auto columns = [&](const Bitmap& a, const Bitmap& b) {
        std::pair<int, int> span{field.right, field.left - 1};
        for (int x = field.left; x < field.right; ++x)
            for (int y = field.top; y < field.bottom; ++y)
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    span.first = std::min(span.first, x);
                    span.second = std::max(span.second, x);
                }
        return span;
    };
    const Bitmap focusedWithHint = draw(true), withHint = draw(false);
    edit->setAttribute("cueText", "");
    const Bitmap focusedBare = draw(true), bare = draw(false);
    edit->setText("1");
    const Bitmap oneDigit = draw(false);
    edit->setText("");
    edit->setAttribute("cueText", "输入短信验证码");

    const auto caret = columns(focusedBare, bare);
    const auto hint = columns(withHint, bare);
    const auto digit = columns(oneDigit, bare);
    ASSERT_LE(caret.first, caret.second) << "no caret drawn";
    EXPECT_LE(caret.second - caret.first, 2);
    ASSERT_LE(digit.first, digit.second);
    // Where typing goes: the first digit is drawn about the caret.
    EXPECT_GE(caret.first, digit.first - 2);
    EXPECT_LE(caret.second, digit.second + 2);
    // The hint shows, centred, while the field does not hold the caret.
    ASSERT_LE(hint.first, hint.second) << "no hint drawn";
    EXPECT_NEAR((hint.first + hint.second) / 2.0, (field.left + field.right) / 2.0, 3.0);
    // With the caret, nothing of the hint lies on the caret or beside it.
    for (int x = caret.first - 2; x <= caret.second + 2; ++x) {
        SCOPED_TRACE(x);
        for (int y = field.top; y < field.bottom; ++y)
            ASSERT_EQ(focusedWithHint.pixel(x, y), focusedBare.pixel(x, y)) << y;
    }
}

TEST_F(Pages, SmsLinkShowsAtSixCharactersTypedOrPasted) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    dlg->showSmsPage();
    EXPECT_FALSE(driver.visible("velmar_smscode_send_btn"));
    driver.type("velmar_smscode_txt", "12345");
    EXPECT_FALSE(driver.visible("velmar_smscode_send_btn"));
    driver.type("velmar_smscode_txt", "6");
    EXPECT_TRUE(driver.visible("velmar_smscode_send_btn"));
    driver.backspace("velmar_smscode_txt");
    EXPECT_FALSE(driver.visible("velmar_smscode_send_btn"));

    // Pasted from the clipboard: the field keeps its six characters.
    dlg->showSmsPage();
    clipboard.setText(ClipboardKind::Clipboard, "12345678");
    ASSERT_TRUE(driver.key("velmar_smscode_txt", 'V', MOD_CONTROL));
    EXPECT_EQ(driver.text("velmar_smscode_txt"), "123456");
    EXPECT_TRUE(driver.visible("velmar_smscode_send_btn"));
}

TEST_F(Pages, SignInRepliesAndWhatTheyLeave) {
    struct Case {
        int32_t code;
        bool profile;
        bool signedIn;
        const char* page;
        const char* prompt;         // "" none
        size_t tokenBytes = 0;      // 0: the profile's own token
        const char* raw = nullptr;  // an inner reply that is no message at all
    };
    const Case cases[] = {
        {206, false, false, "tab_velmar_smscode_page", "Incorrect verification code"},
        {410, false, false, "tab_velmar_smscode_page", "验证码错误或已失效"},
        {0, false, false, "tab_velmar_smscode_page", "未知错误"},
        // A 1.2 MB token is no token: it would only swell the settings file.
        {0, true, false, "tab_velmar_smscode_page", "未知错误", 1200 * 1024},
        {0, false, false, "tab_velmar_smscode_page", "未知错误", 0, "\xff\xff\xff\xff garbage"},
        {0, true, true, "tab_velmar_main_page", ""},
    };
    context->hidePrivacy = true;
    open();
    pastSplash();
    size_t promptsSeen = 0;
    for (const auto& c : cases) {
        user->signedIn = false;
        user->status.Clear();
        context->uid = 0;
        context->token.clear();
        rpc->setUser(0, "");
        backend.setRpcHandler("signup.SignupBySmsCode", [c](const auto&) {
            if (c.raw) return testing::RpcOutcome{0, std::string(c.raw)};
            ::app::SignupBySmsCodeResponse r;
            r.set_code(c.code);
            if (c.profile) *r.mutable_profile() = profileOf(20002, 2000000000);
            if (c.tokenBytes) r.mutable_profile()->set_token(std::string(c.tokenBytes, 'k'));
            return reply(r);
        });
        driver.findAs<Control>("velmar_phoneno_txt")->setText("13800138000");
        ASSERT_TRUE(driver.click("velmar_phoneno_btn"));
        ASSERT_TRUE(waitFor([&] { return driver.selectedPage("tab_main") == "tab_velmar_smscode_page"; }));
        driver.type("velmar_smscode_txt", "123456");
        const size_t before = callsOf("signup.SignupBySmsCode");
        ASSERT_TRUE(driver.click("velmar_smscode_send_btn"));
        ASSERT_TRUE(waitFor([&] {
            return callsOf("signup.SignupBySmsCode") == before + 1 && dlg->loadingDialog() == nullptr &&
                   (!*c.prompt || prompts.texts().size() == promptsSeen + 1) &&
                   driver.selectedPage("tab_main") == c.page;
        })) << c.code
            << " " << c.profile;
        ::app::SignupBySmsCodeRequest q;
        ASSERT_TRUE(q.ParseFromString(backend.calls().back().envelope.body()));
        EXPECT_EQ(q.sms_code(), "123456");
        EXPECT_EQ(q.phone(), 13800138000ULL);
        if (*c.prompt) {
            EXPECT_EQ(prompts.texts()[promptsSeen++], c.prompt);
        }
        EXPECT_EQ(user->signedIn.load(), c.signedIn) << c.code;
        if (c.signedIn) {
            // The identity is everywhere at once.
            EXPECT_EQ(context->uid, 20002);
            EXPECT_EQ(context->token, "token-20002");
            EXPECT_EQ(user->status.uid(), 20002u);
            EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_home_page");
            const size_t n = backend.calls().size();
            dlg->requestUserStatusRefresh();
            ASSERT_TRUE(waitFor([&] { return backend.calls().size() == n + 1 && !dlg->loadingDialog(); }));
            EXPECT_EQ(backend.calls().back().envelope.uid(), 20002u);
            EXPECT_EQ(backend.calls().back().envelope.token(), "token-20002");
        } else {
            EXPECT_EQ(context->uid, 0);
            EXPECT_TRUE(context->token.empty());
        }
        dlg->showPhonePage();
    }
}

// The code request and the sign-in read what comes back alike: a code other
// than 0 is said with its text, a reply that is no message or has no code
// as an unknown error, a refused call with its code's text; the page stays
// and the loading dialog is gone.
TEST_F(Pages, BothSignInRequestsSayWhatWentWrongAlike) {
    auto coded = [](int32_t code) {
        ::app::SignupBySmsCodeResponse r;
        r.set_code(code);
        return reply(r);
    };
    ::app::SignupBySmsCodeResponse noCode;
    *noCode.mutable_profile() = profileOf(20002, 2000000000);
    const struct {
        const char* what;
        testing::RpcOutcome outcome;
        const char* prompt;
    } replies[] = {
        {"206", coded(206), "Incorrect verification code"},
        {"410", coded(410), "验证码错误或已失效"},
        {"no code", reply(noCode), "未知错误"},
        {"no message", {0, std::string("\xff\xff\xff\xff garbage")}, "未知错误"},
        {"call refused", {204, std::nullopt}, "会员已经过期"},
    };
    context->hidePrivacy = true;
    open();
    pastSplash();
    for (const std::string method : {"signup.SignupSendSmsCode", "signup.SignupBySmsCode"}) {
        for (const auto& r : replies) {
            SCOPED_TRACE(method + " " + r.what);
            backend.setRpcHandler(method, [o = r.outcome](const auto&) { return o; });
            const size_t seen = prompts.texts().size();
            const size_t calls = callsOf(method);
            std::string page;
            if (method == "signup.SignupSendSmsCode") {
                dlg->showPhonePage();
                driver.findAs<Control>("velmar_phoneno_txt")->setText("13800138000");
                ASSERT_TRUE(driver.click("velmar_phoneno_btn"));
                page = "tab_velmar_phoneno_page";
            } else {
                dlg->showSmsPage();
                driver.type("velmar_smscode_txt", "123456");
                ASSERT_TRUE(driver.click("velmar_smscode_send_btn"));
                page = "tab_velmar_smscode_page";
            }
            ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == seen + 1 && !dlg->loadingDialog(); }));
            EXPECT_EQ(callsOf(method), calls + 1);
            EXPECT_EQ(prompts.texts()[seen], r.prompt);
            EXPECT_EQ(driver.selectedPage("tab_main"), page);
            EXPECT_EQ(dlg->loadingRequests(), 0);
            EXPECT_FALSE(user->signedIn);
        }
    }
}

TEST_F(Pages, FailedRepliesCloseTheLoadingDialogBeforeTheirPrompt) {
    openSignedIn();
    // A refresh after a payment that the service refuses, and one that
    // does not arrive.
    backend.setRpcHandler("account.GetUserStatus", [](const auto&) {
        return testing::RpcOutcome{204, std::nullopt};
    });
    dlg->requestUserStatusRefresh();
    ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == 1 && !dlg->loadingDialog(); }));
    EXPECT_EQ(prompts.texts()[0], "会员已经过期");
    // The SMS request of the phone page, refused with a code in the reply.
    backend.setRpcHandler("signup.SignupSendSmsCode", [](const auto&) {
        ::app::SignupSendSmsCodeResponse r;
        r.set_code(205);
        return reply(r);
    });
    dlg->showPhonePage();
    driver.findAs<Control>("velmar_phoneno_txt")->setText("13800138000");
    ASSERT_TRUE(driver.click("velmar_phoneno_btn"));
    ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == 2 && !dlg->loadingDialog(); }));
    EXPECT_EQ(prompts.texts()[1], "Operation too frequent");
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    EXPECT_EQ(prompts.overLoading(), 0);
    EXPECT_EQ(dlg->loadingRequests(), 0);
}

TEST_F(Pages, FirstStartSplashPrivacyAcceptThenThePhonePage) {
    open();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_splash_page");
    pastSplash();
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_privacy_page");
    ASSERT_TRUE(driver.click("privacy_accept_btn"));
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    EXPECT_EQ(iniValue("hidePrivacy"), "1");
}

// With app.ini read-only, the consent and the sign-in look done but would be
// gone at the next start: the window says so, once while the file stays
// refused; after a save went through, the next refusal is said again.
class RefusedSave : public Pages {
protected:
    const std::string notSaved = "设置保存失败";
    // The phone and code pages as a user goes through them, to the home page.
    void signInOnThePages() {
        backend.setRpcHandler("signup.SignupBySmsCode", [](const auto&) {
            ::app::SignupBySmsCodeResponse r;
            r.set_code(0);
            *r.mutable_profile() = profileOf(20002, 2000000000);
            return reply(r);
        });
        driver.findAs<Control>("velmar_phoneno_txt")->setText("13800138000");
        ASSERT_TRUE(driver.click("velmar_phoneno_btn"));
        ASSERT_TRUE(waitFor([&] {
            return driver.selectedPage("tab_main") == "tab_velmar_smscode_page" && !dlg->loadingDialog();
        }));
        driver.type("velmar_smscode_txt", "123456");
        ASSERT_TRUE(driver.click("velmar_smscode_send_btn"));
        ASSERT_TRUE(waitFor([&] { return user->signedIn && !dlg->loadingDialog(); }));
        driver.pump();
        EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_main_page");
    }
};

TEST_F(RefusedSave, TheConsentIsSaidOnce) {
    ASSERT_TRUE(context->saveSettings());
    ASSERT_EQ(chmod(iniPath().c_str(), 0400), 0);
    open();
    pastSplash();
    ASSERT_TRUE(driver.click("privacy_accept_btn"));
    ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == 1; }));
    EXPECT_EQ(prompts.texts()[0], notSaved);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    // The sign-in's save is refused as well: said already.
    signInOnThePages();
    EXPECT_EQ(prompts.texts().size(), 1u);
    EXPECT_EQ(iniValue("hidePrivacy"), "0");
    EXPECT_EQ(iniValue("uid"), "0");
}

TEST_F(RefusedSave, TheSignInIsSaidAndARefusalAfterASaveAgain) {
    context->hidePrivacy = true;
    ASSERT_TRUE(context->saveSettings());
    ASSERT_EQ(chmod(iniPath().c_str(), 0400), 0);
    open();
    pastSplash();
    signInOnThePages();
    ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == 1; }));
    EXPECT_EQ(prompts.texts()[0], notSaved);
    EXPECT_EQ(iniValue("uid"), "0");

    // Writable again: the sign-out is saved and nothing is said.
    ASSERT_EQ(chmod(iniPath().c_str(), 0600), 0);
    dlg->dispatchMessage(WM_COMMAND, kCmdSignOut, 0);
    driver.pump();
    EXPECT_EQ(prompts.texts().size(), 1u);
    EXPECT_EQ(iniValue("lastLoggedInUser"), "13800138000");
    // Refused anew: said anew.
    ASSERT_EQ(chmod(iniPath().c_str(), 0400), 0);
    dlg->dispatchMessage(WM_COMMAND, kCmdSignOut, 0);
    ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == 2; }));
    EXPECT_EQ(prompts.texts()[1], notSaved);
}

TEST_F(Pages, RejectingThePrivacyTermsEndsTheProgramWithTheConsentCleared) {
    context->hidePrivacy = true;  // as if given once, then withdrawn below
    context->saveSettings();
    context->hidePrivacy = false;
    open();
    pastSplash();
    ASSERT_EQ(driver.selectedPage("tab_main"), "tab_velmar_privacy_page");
    const Hwnd h = dlg->hwnd();
    ASSERT_TRUE(driver.click("privacy_reject_btn"));
    driver.pump();
    EXPECT_FALSE(app.messages().isWindow(h));
    EXPECT_EQ(iniValue("hidePrivacy"), "0");
}

TEST_F(Pages, BackButtonsLeadToThePhonePageUntilSignedIn) {
    context->hidePrivacy = true;
    open();
    pastSplash();
    dlg->showSmsPage();
    ASSERT_TRUE(driver.click("velmar_smscode_back"));
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    ASSERT_TRUE(driver.click("velmar_phoneno_privacy_link"));
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_privacy_policy_page");
    ASSERT_TRUE(clickBackOn("tab_privacy_policy_page"));
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    signIn();
    ASSERT_TRUE(driver.click("velmar_phoneno_privacy_link"));
    ASSERT_TRUE(clickBackOn("tab_privacy_policy_page"));
    EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_mine_page");
    // Signed in, a legal page opened from the settings menu over another tab
    // leads to the account page too, not back to that tab.
    const std::pair<int, const char*> legal[] = {{2, "tab_terms_of_service_page"},
                                                 {3, "tab_privacy_policy_page"}};
    for (const auto& [item, page] : legal) {
        SCOPED_TRACE(page);
        dlg->showHomePage();
        menu.choose(item);
        ASSERT_TRUE(driver.click("btn_menu"));
        driver.pump();
        ASSERT_EQ(driver.selectedPage("tab_main"), page);
        ASSERT_TRUE(clickBackOn(page));
        EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_main_page");
        EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_mine_page");
    }
}

// ---- home page and connect flow

TEST(Clock, ElapsedTimeText) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"},     {59, "00:00:59"},      {3600, "01:00:00"}, {3725, "01:02:05"},
        {86399, "23:59:59"}, {360000, "100:00:00"}, {-5, "00:00:00"},
    };
    testing::ManualClock clock;
    MessageSystem ms{clock};
    Application app{ms, Backends{}};
    setUpProgramToolkit(app);
    int64_t now = 1700000000;
    MainDlgDeps deps;
    deps.now = [&] { return now; };
    CMainDlg dlg(app, deps);
    for (const auto& [elapsed, text] : cases) {
        dlg.connectStartTime = now - elapsed;
        EXPECT_EQ(dlg.formatElapsed(), text) << elapsed;
    }
}

TEST_F(Pages, ConnectConnectedClockAndDisconnect) {
    openSignedIn();
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "点击加速");
    backend.setAccessServers({"udp://192.0.2.7:443", "udp://198.51.100.9:443"});
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_TRUE(loaderTicks());
    ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; }));
    EXPECT_EQ(methods(), (std::vector<std::string>{"account.GetUserStatus", "account.GetAccessServer"}));
    ::app::GetAccessServerRequest q;
    ASSERT_TRUE(q.ParseFromString(backend.calls().back().envelope.body()));
    EXPECT_EQ(q.uid(), 10001u);
    EXPECT_TRUE(q.flag_3());
    EXPECT_EQ(context->servers, (std::vector<std::string>{"udp://192.0.2.7:443", "udp://198.51.100.9:443"}));
    EXPECT_TRUE(fakes.tunnel->isOpen());
    EXPECT_EQ(fakes.tunnel->gatewayPins(), (std::set<std::string>{"192.0.2.7", "198.51.100.9"}));
    ASSERT_EQ(fakes.access->connects().size(), 1u);
    EXPECT_EQ(fakes.access->connects()[0].uid, 10001u);

    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(connectPage(), "P3");
    EXPECT_EQ(user->connection.phase(), app::ConnectionPhase::kConnected);
    EXPECT_EQ(status(), "00:00:00");
    nowSeconds += 3725;
    driver.advance(1000ms);
    EXPECT_EQ(status(), "01:02:05");
    // The account page and back: the clock goes on.
    dlg->showMinePage();
    dlg->showHomePage();
    EXPECT_EQ(connectPage(), "P3");
    EXPECT_EQ(status(), "01:02:05");

    ASSERT_TRUE(driver.click("velmar_connected_btn"));
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "点击加速");
    expectTunnelGone();
    nowSeconds += 10;
    driver.advance(3000ms);
    EXPECT_EQ(status(), "点击加速");  // timer 12 is off
    dlg->showHomePage();
    EXPECT_EQ(connectPage(), "P1");
}

// A day in one window: a connect whose adapter cannot be opened says so
// under the button and leaves nothing behind, the window stays, and the
// connects after it work, again and again.
TEST_F(Pages, AFailedAdapterOpenEndsThatConnectAndTheNextOnesWork) {
    openSignedIn();
    backend.setAccessServers({"udp://192.0.2.7:443"});
    fakes.tunnel->openError = "All TAP-Windows adapters on this system are currently in use.";
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(waitFor([&] { return status() == "无法打开虚拟网卡，本次连接未建立"; })) << status();
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_FALSE(loaderTicks());
    expectTunnelGone();
    EXPECT_TRUE(fakes.access->connects().empty());

    fakes.tunnel->openError.clear();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("connect " + std::to_string(round));
        connectUntilLoggingIn();
        EXPECT_TRUE(fakes.tunnel->isOpen());
        postConnectionState(kConnectionLoggedIn, 0);
        ASSERT_EQ(connectPage(), "P3");
        dlg->showMinePage();
        dlg->showHomePage();
        EXPECT_EQ(connectPage(), "P3");
        ASSERT_TRUE(driver.click("velmar_connected_btn"));
        EXPECT_EQ(connectPage(), "P1");
        EXPECT_EQ(status(), "点击加速");
        expectTunnelGone();
    }
    EXPECT_EQ(fakes.access->connects().size(), 3u);
}

// The machine's sleep is held while the tunnel stands, from its start on:
// a suspend takes the tunnel down and only then lets the machine sleep. The
// first login, which may take up to the bound, counts: a suspend during it
// once neither took the tunnel down nor was held off. The reconnect of the
// resume holds it again, a disconnect lets it go.
TEST_F(Pages, SleepWaitsWhileTheTunnelStandsUntilASuspendHasTakenItDown) {
    std::vector<std::string> locks;
    const auto tunnel = [&] { return std::string(fakes.tunnel->isOpen() ? "tunnel up" : "tunnel down"); };
    deps.holdSleep = [&](bool connected) { locks.push_back((connected ? "hold, " : "free, ") + tunnel()); };
    deps.suspendHandled = [&] { locks.push_back("suspend handled, " + tunnel()); };
    openSignedIn();
    connectUntilLoggingIn();
    EXPECT_EQ(locks, (std::vector<std::string>{"hold, tunnel up"}));
    EXPECT_EQ(dlg->dispatchMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 1);
    EXPECT_EQ(locks, (std::vector<std::string>{"hold, tunnel up", "free, tunnel down",
                                               "suspend handled, tunnel down"}));
    expectTunnelGone();
    EXPECT_EQ(dlg->dispatchMessage(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);
    ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; })) << status();
    EXPECT_EQ(locks.back(), "hold, tunnel up");
    locks.clear();
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_TRUE(locks.empty()) << "held since the tunnel came up";
    locks = {"hold, tunnel up"};

    EXPECT_EQ(dlg->dispatchMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 1);
    EXPECT_EQ(locks, (std::vector<std::string>{"hold, tunnel up", "free, tunnel down",
                                               "suspend handled, tunnel down"}));
    expectTunnelGone();

    EXPECT_EQ(dlg->dispatchMessage(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);
    ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; })) << status();
    EXPECT_EQ(locks.size(), 4u);
    postConnectionState(kConnectionLoggedIn, 0);
    ASSERT_TRUE(driver.click("velmar_connected_btn"));
    EXPECT_EQ(locks, (std::vector<std::string>{"hold, tunnel up", "free, tunnel down",
                                               "suspend handled, tunnel down", "hold, tunnel up",
                                               "free, tunnel down"}));
}

// A resolver that does not answer holds each lookup of a server name for
// seconds (the C library's 5 s time-out, twice): the lookups run off the
// window's thread, which goes on answering (its spinner turns) until they
// end, and the tunnel then starts with what they found.
TEST_F(Pages, ServerNamesAreLookedUpOffTheWindowsThread) {
    openSignedIn();
    fakes.names->emplace("slow.example", std::vector<std::string>{"203.0.113.9"});
    std::mutex m;
    std::condition_variable cv;
    bool release = false, arrived = false;
    std::thread::id lookupThread;
    *fakes.beforeLookup = [&](const std::string& host) {
        if (host != "slow.example") return;
        std::unique_lock lock(m);
        arrived = true;
        lookupThread = std::this_thread::get_id();
        cv.notify_all();
        cv.wait_for(lock, qor::testing::support::scaled(5s), [&] { return release; });
    };
    backend.setAccessServers({"udp://slow.example:443"});
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return arrived;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_NE(lookupThread, std::this_thread::get_id()) << "the lookup ran on the window's thread";
    }
    EXPECT_TRUE(loaderTicks()) << "the window stopped answering during the lookup";
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_FALSE(fakes.tunnel->isOpen());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; })) << status();
    EXPECT_EQ(fakes.tunnel->gatewayPins(), (std::set<std::string>{"203.0.113.9"}));
    ASSERT_EQ(fakes.access->connects().size(), 1u);
    EXPECT_EQ(fakes.access->connects()[0].servers, std::vector<std::string>{"udp://203.0.113.9:443"});
    *fakes.beforeLookup = nullptr;
}

// 64 names of 2,000 addresses each once froze the window for good: every
// address was pinned, one host route after the other, on the window's
// thread. The pins run on the call's worker, a few per name; the window
// goes on answering meanwhile, and a cancel while a pin is under way waits
// only for that one: every pin made goes, and none follows.
TEST_F(Pages, ServerPinsRunOffTheWindowsThreadAndACancelAmongThemLeavesNone) {
    openSignedIn();
    std::vector<std::string> entries;
    for (int n = 0; n < 64; ++n) {
        std::vector<std::string> addresses;
        for (int i = 0; i < 2000; ++i) {
            const int k = n * 2000 + i;
            addresses.push_back("198." + std::to_string(18 + k / 65536) + "." +
                                std::to_string(k / 256 % 256) + "." + std::to_string(k % 256));
        }
        const std::string name = "s" + std::to_string(n) + ".many.example";
        fakes.names->emplace(name, std::move(addresses));
        entries.push_back("udp://" + name + ":443");
    }
    backend.setAccessServers(entries);
    std::mutex m;
    std::condition_variable cv;
    int pins = 0;
    bool release = false;
    std::thread::id pinThread;
    fakes.tunnel->beforePin = [&](const std::string&) {
        std::unique_lock lock(m);
        if (++pins != 10) return;
        pinThread = std::this_thread::get_id();
        cv.notify_all();
        cv.wait_for(lock, qor::testing::support::scaled(5s), [&] { return release; });
    };
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return pins >= 10;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_NE(pinThread, std::this_thread::get_id()) << "the pins ran on the window's thread";
    }
    EXPECT_TRUE(loaderTicks()) << "the window stopped answering during the pins";
    EXPECT_EQ(connectPage(), "P2");

    // The cancel is pressed while the tenth pin is under way; the pin ends
    // once the window waits for it.
    const pid_t windowThread = qor::testing::support::currentTid();
    std::thread releaser([&] {
        // Held up on a lock (a condition variable is the loop waiting for
        // work).
        qor::testing::support::eventually(
            [&] {
                return qor::testing::support::blockedIn(windowThread) == SYS_futex &&
                       !qor::testing::support::waitsOnCondition(windowThread);
            },
            10s);
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    });
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));
    releaser.join();
    const size_t pinsAtCancel = fakes.tunnel->gatewayPins().size();
    ASSERT_TRUE(waitFor([&] { return rpc->runningCalls() == 0; }));
    driver.pump();
    EXPECT_EQ(pinsAtCancel, 0u);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(pins, 10) << "pins were made after the cancel";
    }
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "点击加速");
    EXPECT_TRUE(fakes.access->connects().empty());
    expectTunnelGone();

    // Unhindered, the connect pins two addresses of each name (128 in all)
    // and logs in with them.
    fakes.tunnel->beforePin = nullptr;
    connectUntilLoggingIn();
    EXPECT_EQ(fakes.tunnel->gatewayPins().size(), 128u);
    ASSERT_EQ(fakes.access->connects().size(), 1u);
    const std::vector<std::string> login = fakes.access->connects()[0].servers;
    ASSERT_EQ(login.size(), 128u);
    EXPECT_EQ(login[0], "udp://198.18.0.0:443");
    EXPECT_EQ(login[1], "udp://198.18.0.1:443");
    EXPECT_EQ(login[2], "udp://198.18.7.208:443");  // the second name's first: 2,000 = 7 * 256 + 208
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));
    expectTunnelGone();
}

// An access-server reply of 40,000 addresses once froze the window for
// minutes (one host route per address, 40,022 routes) and left the
// settings too large to save: the token and the session's changes were
// lost; 100,000 names or one name of 2 MB lost them too. A reply hands out
// a handful of servers: the first ones, in its order, and never more than
// 64; the settings are saved with the token.
TEST_F(Pages, AnAccessServerReplyOfThousandsPinsAHandfulAndTheSettingsKeepTheToken) {
    struct Case {
        const char* what;
        std::vector<std::string> servers;
        std::string first;  // the first entry taken
    };
    std::vector<std::string> addresses, names;
    for (int i = 0; i < 40000; ++i)
        addresses.push_back("udp://10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                            ".1:443");
    for (int i = 0; i < 100000; ++i)
        names.push_back("udp://s" + std::to_string(i) + ".example:443");
    const Case cases[] = {
        {"40,000 addresses", addresses, addresses.front()},
        {"100,000 names", names, names.front()},
        {"one name of 2 MB",
         {"udp://" + std::string(2 * 1024 * 1024, 'n') + ".example:443", "udp://192.0.2.7:443"},
         "udp://192.0.2.7:443"},
    };
    // Replies of megabytes: wider bounds for the call than the other replies
    // need. They only catch a hang here, so they grow with the run's time
    // factor (a sanitizer build parses megabytes far slower).
    app::RpcHttpProxy::Options o;
    o.apiHost = backend.host();
    o.caFile = backend.caFile();
    o.connectTimeout = qor::testing::support::scaled(2000ms);
    o.stallTimeout = qor::testing::support::scaled(5000ms);
    o.totalTimeout = qor::testing::support::scaled(60s);
    rpc->configure(o);
    openSignedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made before the request: the back end answers at once instead of
        // building megabytes while the client waits for its first byte.
        ::app::GetAccessServerResponse r;
        r.set_code(0);
        for (const auto& e : c.servers)
            r.add_servers(e);
        const testing::RpcOutcome served = reply(r);
        backend.setRpcHandler("account.GetAccessServer", [&](const auto&) { return served; });
        dlg->showHomePage();
        const size_t connectsBefore = fakes.access->connects().size();
        ASSERT_TRUE(driver.click("velmar_before_btn"));
        ASSERT_TRUE(driver.pumpUntil([&] { return status() == "正进入加速"; }, 60s)) << status();
        const std::vector<std::string> taken = context->servers;
        ASSERT_FALSE(taken.empty());
        EXPECT_LE(taken.size(), 64u);
        EXPECT_EQ(taken.front(), c.first);
        EXPECT_LE(fakes.tunnel->gatewayPins().size(), taken.size());
        ASSERT_EQ(fakes.access->connects().size(), connectsBefore + 1);
        EXPECT_LE(fakes.access->connects().back().servers.size(), taken.size());

        ASSERT_TRUE(driver.click("velmar_connecting_btn"));
        expectTunnelGone();
        EXPECT_TRUE(context->saveSettings());
        app::AppContext back(fakes.services(), testsupport::fixedProbe(), nullptr);
        back.loadSettings();
        EXPECT_EQ(back.token, "token-10001");
        EXPECT_EQ(back.servers, taken);
    }
}

// Replies of the two requests that end the attempt before any tunnel.
TEST_F(Pages, ConnectRepliesThatEndTheAttempt) {
    struct Case {
        const char* name;
        std::function<testing::RpcOutcome()> userStatus;    // null: the back end's own
        std::function<testing::RpcOutcome()> accessServer;  // null: the back end's own
        const char* status;
        const char* page;  // of tab_main / velmr_main_tab
        const char* prompt;
    };
    auto userStatusCode = [](int32_t code, bool profile) {
        return [=] {
            ::app::GetUserStatusResponse r;
            r.set_code(code);
            if (profile) *r.mutable_profile() = profileOf(10001, 2000000000);
            return reply(r);
        };
    };
    auto accessCode = [](int32_t code, int servers) {
        return [=] {
            ::app::GetAccessServerResponse r;
            r.set_code(code);
            for (int i = 0; i < servers; ++i)
                r.add_servers("udp://192.0.2.1:443");
            return reply(r);
        };
    };
    const Case cases[] = {
        {"user status 204", userStatusCode(204, false), nullptr, "会员已经过期", "velmar_home_page", ""},
        {"user status 0 without profile", userStatusCode(0, false), nullptr, "未知错误", "velmar_home_page",
         ""},
        {"user status 208", userStatusCode(208, false), nullptr, "Incorrect login token",
         "tab_velmar_phoneno_page", ""},
        {"access 0 without servers", nullptr, accessCode(0, 0), "未知错误", "velmar_home_page", ""},
        {"access 210", nullptr, accessCode(210, 0), "Traffic Exceed", "velmar_buy_page", ""},
        {"access 208", nullptr, accessCode(208, 0), "Incorrect login token", "tab_velmar_phoneno_page", ""},
        {"access 305", nullptr, accessCode(305, 0), "Unsupported Region", "velmar_home_page",
         "Unsupported Region"},
        {"access not delivered", nullptr,
         [] {
             return testing::RpcOutcome{5, std::nullopt};
         },
         "Account does not exist", "velmar_home_page", "Account does not exist"},
    };
    openSignedIn();
    size_t promptsSeen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.setRpcHandler("account.GetUserStatus", [&](const auto& env) {
            if (c.userStatus) return c.userStatus();
            ::app::GetUserStatusResponse r;
            r.set_code(0);
            *r.mutable_profile() = profileOf(env.uid(), 2000000000);
            return reply(r);
        });
        backend.setRpcHandler("account.GetAccessServer", [&](const auto&) {
            return c.accessServer ? c.accessServer() : accessCode(0, 1)();
        });
        dlg->showHomePage();
        const size_t callsBefore = fakes.log->count();
        ASSERT_TRUE(driver.click("velmar_before_btn"));
        ASSERT_TRUE(waitFor([&] {
            return connectPage() == "P1" && (!*c.prompt || prompts.texts().size() == promptsSeen + 1);
        })) << connectPage();
        EXPECT_EQ(status(), c.status);
        const std::string page = driver.selectedPage("tab_main") == "tab_velmar_main_page"
                                     ? driver.selectedPage("velmr_main_tab")
                                     : driver.selectedPage("tab_main");
        EXPECT_EQ(page, c.page);
        if (*c.prompt) {
            EXPECT_EQ(prompts.texts()[promptsSeen++], c.prompt);
        }
        // Refused before the tunnel: nothing of the machine was touched.
        EXPECT_EQ(fakes.log->count(), callsBefore) << ::testing::PrintToString(fakes.log->calls());
        EXPECT_FALSE(fakes.tunnel->isOpen());
        EXPECT_TRUE(fakes.access->connects().empty());
        EXPECT_EQ(dlg->connectPhase(), CMainDlg::ConnectPhase::kIdle);
        EXPECT_FALSE(loaderTicks());
    }
}

TEST_F(Pages, LoginResultsAndTheTunnelsEnd) {
    enum class Before { kLoggingIn, kConnected, kReconnecting };
    struct Case {
        const char* name;
        WPARAM result;
        LPARAM code;
        Before before;
        const char* status;
        const char* page;
    };
    const Case cases[] = {
        {"login failed 204", kConnectionLoginFailed, 204, Before::kLoggingIn, "会员已经过期",
         "velmar_home_page"},
        {"login failed 208", kConnectionLoginFailed, 208, Before::kLoggingIn, "Incorrect login token",
         "tab_velmar_phoneno_page"},
        {"login failed 210", kConnectionLoginFailed, 210, Before::kLoggingIn, "Traffic Exceed",
         "velmar_buy_page"},
        {"failed while connected", kConnectionLoginFailed, 1, Before::kConnected, "服务器错误",
         "velmar_home_page"},
        {"failed while reconnecting", kConnectionLoginFailed, 208, Before::kReconnecting,
         "Incorrect login token", "tab_velmar_phoneno_page"},
        // The tunnel's own end says why, never the words of the user's
        // own disconnect (once "连接已断开" for all of them).
        {"adapter removed while connected", kConnectionTunnelEnded, 1, Before::kConnected,
         "加速网卡已被移除，连接已中断", "velmar_home_page"},
        {"routes taken while reconnecting", kConnectionTunnelEnded, 2, Before::kReconnecting,
         "其他程序修改了路由，连接已中断", "velmar_home_page"},
        {"routes refused while logging in", kConnectionTunnelEnded, 3, Before::kLoggingIn,
         "无法设置加速路由，连接已中断", "velmar_home_page"},
        {"guard lost while connected", kConnectionTunnelEnded, 4, Before::kConnected,
         "无法阻止流量绕过加速，连接已中断", "velmar_home_page"},
        {"helper stopped while connected", kConnectionTunnelEnded, 5, Before::kConnected,
         "后台服务已停止，连接已中断", "velmar_home_page"},
        {"tunnel ended for no reason told", kConnectionTunnelEnded, 0, Before::kConnected, "连接意外中断",
         "velmar_home_page"},
        // Once all three read as the catch-all "未明确其他错误".
        {"server closed each login", kConnectionLoginFailed, -1, Before::kLoggingIn, "加速服务器断开了连接",
         "velmar_home_page"},
        {"server kept closing the session", kConnectionLoginFailed, -1, Before::kReconnecting,
         "加速服务器断开了连接", "velmar_home_page"},
        {"login refused with code 500", kConnectionLoginFailed, 500, Before::kLoggingIn,
         "加速服务器拒绝登录（错误码 500）", "velmar_home_page"},
    };
    openSignedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dlg->showHomePage();
        connectUntilLoggingIn();
        ASSERT_FALSE(fakes.tunnel->gatewayPins().empty());
        if (c.before != Before::kLoggingIn) {
            postConnectionState(kConnectionLoggedIn, 0);
            ASSERT_EQ(connectPage(), "P3");
        }
        if (c.before == Before::kReconnecting) {
            postConnectionState(kConnectionLoginLost, 0);
            ASSERT_EQ(connectPage(), "P2");
        }
        postConnectionState(c.result, c.code);
        EXPECT_EQ(connectPage(), "P1");
        EXPECT_EQ(status(), c.status);
        const std::string page = driver.selectedPage("tab_main") == "tab_velmar_main_page"
                                     ? driver.selectedPage("velmr_main_tab")
                                     : driver.selectedPage("tab_main");
        EXPECT_EQ(page, c.page);
        EXPECT_FALSE(loaderTicks());
        // Routes, filters and the server pins: all gone.
        expectTunnelGone();
        // The clock is off.
        nowSeconds += 5;
        driver.advance(2000ms);
        EXPECT_EQ(status(), c.status);
    }
}

// Another program's route wins over the tunnel's while connected: the
// window stayed green while nothing passed. Now it shows the traffic held
// (not the connected page, the loader turning, the way out at hand) until
// the tunnel's routes win again, when the clock goes on from the login; a
// login that comes while held is not shown as connected either. The line
// under it says another program's route or rule is what holds the traffic
// (it once said the traffic waits for the tunnel, which was fine).
TEST_F(Pages, RoutesHeldByAnotherProgramAreNeverShownAsConnected) {
    const std::string hint = "velmar_status_hint";
    const std::string heldHint = "其他程序的路由或规则让流量绕过隧道，已被拦截；撤销后自动恢复";
    openSignedIn();
    connectUntilLoggingIn();
    postConnectionState(kConnectionLoggedIn, 0);
    ASSERT_EQ(connectPage(), "P3");
    nowSeconds += 65;
    driver.advance(1000ms);
    ASSERT_EQ(status(), "00:01:05");

    postConnectionState(kConnectionRoutesHeld, 1);
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_EQ(status(), "其他程序修改了路由，流量已暂停");
    EXPECT_TRUE(driver.visible(hint));
    EXPECT_EQ(driver.text(hint), heldHint);
    EXPECT_TRUE(loaderTicks());
    nowSeconds += 5;
    driver.advance(2000ms);
    EXPECT_EQ(status(), "其他程序修改了路由，流量已暂停") << "the clock ran on while held";
    EXPECT_TRUE(user->connection.tunnelStands());

    postConnectionState(kConnectionRoutesHeld, 0);
    EXPECT_EQ(connectPage(), "P3");
    EXPECT_EQ(status(), "00:01:10");
    EXPECT_FALSE(loaderTicks());

    // Held, the login lost and back: still held.
    postConnectionState(kConnectionRoutesHeld, 1);
    postConnectionState(kConnectionLoginLost, 0);
    EXPECT_EQ(status(), "其他程序修改了路由，流量已暂停");
    EXPECT_EQ(driver.text(hint), heldHint);
    // The route goes while the login is away: the wait is the tunnel's.
    postConnectionState(kConnectionRoutesHeld, 0);
    EXPECT_EQ(status(), "连接中断，正在重连…");
    EXPECT_TRUE(driver.visible(hint));
    EXPECT_EQ(driver.text(hint), "网络流量正等待隧道恢复，点击圆环可断开");
    postConnectionState(kConnectionRoutesHeld, 1);
    EXPECT_EQ(driver.text(hint), heldHint);
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_EQ(status(), "其他程序修改了路由，流量已暂停");
    EXPECT_EQ(driver.text(hint), heldHint);

    // The way out: the ring disconnects.
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "点击加速");
    expectTunnelGone();
}

// The login is lost while connected. The page once went on showing the
// connected page and its clock while nothing passed. Now it says that the
// connection is being re-established (the tunnel and the pins stay, so
// nothing passes them in the clear), past the bound that the server cannot
// be reached, and shows connected again once the client is logged in again;
// a cancel brings everything down.
TEST_F(Pages, ALostLoginShowsReconnectingUntilItComesBackOrTheUserCancels) {
    openSignedIn();
    const auto bound = 7000ms;
    user->connection.setReachBound(bound);
    connectUntilLoggingIn();
    postConnectionState(kConnectionLoggedIn, 0);
    ASSERT_EQ(connectPage(), "P3");
    const auto pins = fakes.tunnel->gatewayPins();

    postConnectionState(kConnectionLoginLost, 0);
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_EQ(status(), "连接中断，正在重连…");
    EXPECT_TRUE(loaderTicks());
    EXPECT_TRUE(user->connection.tunnelStands()) << "the user's connection still stands";
    EXPECT_TRUE(fakes.tunnel->isOpen());
    EXPECT_TRUE(fakes.tunnel->tunnelRoutes());
    EXPECT_EQ(fakes.tunnel->gatewayPins(), pins);
    // The clock is off; other pages and back keep what the page says.
    nowSeconds += 5;
    driver.advance(bound - 1ms);
    EXPECT_EQ(status(), "连接中断，正在重连…");
    dlg->showMinePage();
    dlg->showHomePage();
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_EQ(status(), "连接中断，正在重连…");
    driver.advance(1ms);
    EXPECT_EQ(status(), "无法连接加速服务器，正在重试…");
    EXPECT_EQ(connectPage(), "P2");
    driver.advance(bound * 3);
    EXPECT_EQ(status(), "无法连接加速服务器，正在重试…");
    EXPECT_TRUE(fakes.tunnel->isOpen()) << "still trying: the tunnel stays";

    // Logged in again: connected, with a clock of its own.
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(connectPage(), "P3");
    EXPECT_EQ(status(), "00:00:00");
    EXPECT_FALSE(loaderTicks());
    nowSeconds += 2;
    driver.advance(1000ms);
    EXPECT_EQ(status(), "00:00:02");
    driver.advance(bound);
    EXPECT_EQ(connectPage(), "P3");

    // Lost again, and the user cancels: everything goes.
    postConnectionState(kConnectionLoginLost, 0);
    ASSERT_EQ(connectPage(), "P2");
    const size_t before = fakes.log->count();
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "点击加速");
    EXPECT_FALSE(loaderTicks());
    expectTunnelGone();
    const auto log = fakes.log->calls();
    EXPECT_NE(std::find(log.begin() + static_cast<long>(before), log.end(), "access.logout"), log.end());
    driver.advance(bound * 2);
    EXPECT_EQ(status(), "点击加速");
    // A loss of nothing (late, after the cancel) changes nothing.
    postConnectionState(kConnectionLoginLost, 0);
    EXPECT_EQ(connectPage(), "P1");
}

// DNS shut by a run that ended while connected: the idle page said so until
// the next connect, even after the helper's start had given DNS back. Now
// the idle page reads it again each time it is shown, both ways.
TEST_F(Pages, TheIdlePageSaysDnsIsShutOnlyWhileItIs) {
    *fakes.dnsShut = true;
    context->init();
    openSignedIn();
    EXPECT_EQ(status(), "DNS 仍被上次运行关闭，连接一次即可恢复");
    *fakes.dnsShut = false;  // the helper's start gave it back
    dlg->showHomePage();
    EXPECT_EQ(status(), "点击加速");
    *fakes.dnsShut = true;  // a run that ended since shut it
    dlg->showHomePage();
    EXPECT_EQ(status(), "DNS 仍被上次运行关闭，连接一次即可恢复");
}

// While a lost login is re-established the machine's traffic waits for the
// tunnel (a ping once had a 67 s gap for a 61 s drop) and nothing said so:
// a line under the state says it, and that a click on the ring
// disconnects. It goes when the login is back, and with the disconnect.
TEST_F(Pages, WhileReconnectingALineSaysTheTrafficWaitsAndTheRingDisconnects) {
    const std::string hint = "velmar_status_hint";
    openSignedIn();
    connectUntilLoggingIn();
    EXPECT_FALSE(driver.visible(hint));
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_FALSE(driver.visible(hint));
    postConnectionState(kConnectionLoginLost, 0);
    EXPECT_EQ(status(), "连接中断，正在重连…");
    EXPECT_TRUE(driver.visible(hint));
    EXPECT_EQ(driver.text(hint), "网络流量正等待隧道恢复，点击圆环可断开");
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_FALSE(driver.visible(hint));
    postConnectionState(kConnectionLoginLost, 0);
    EXPECT_TRUE(driver.visible(hint));
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));  // the ring
    EXPECT_EQ(status(), "点击加速");
    EXPECT_FALSE(driver.visible(hint));
    expectTunnelGone();
}

// A server that answers each login with a call failure answers at once:
// the page once said it could not be reached, and while reconnecting went
// on saying so without end. It says that the server refuses the login,
// while the client goes on trying and once the bound has passed.
TEST_F(Pages, ALoginTheServerRefusesIsSaidToBeRefused) {
    openSignedIn();
    const auto bound = 4000ms;
    user->connection.setReachBound(bound);
    connectUntilLoggingIn();
    postConnectionState(kConnectionLoginRefused, 0);
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_EQ(status(), "加速服务器拒绝登录，正在重试…");
    EXPECT_TRUE(fakes.tunnel->isOpen());
    driver.advance(bound);
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "加速服务器拒绝登录");
    expectTunnelGone();

    connectUntilLoggingIn();
    postConnectionState(kConnectionLoggedIn, 0);
    postConnectionState(kConnectionLoginLost, 0);
    postConnectionState(kConnectionLoginRefused, 0);
    EXPECT_EQ(status(), "加速服务器拒绝登录，正在重试…");
    driver.advance(bound * 2);
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_EQ(status(), "加速服务器拒绝登录，正在重试…");
    EXPECT_TRUE(fakes.tunnel->isOpen());
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(connectPage(), "P3");
    EXPECT_EQ(status(), "00:00:00");
    // Lost again: the earlier refusal is not said of this loss.
    postConnectionState(kConnectionLoginLost, 0);
    driver.advance(bound);
    EXPECT_EQ(status(), "无法连接加速服务器，正在重试…");
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));
    // A refusal after the end changes nothing.
    postConnectionState(kConnectionLoginRefused, 0);
    EXPECT_EQ(status(), "点击加速");
    EXPECT_EQ(connectPage(), "P1");
}

// app.log once said when the login was lost but not when it came back, nor
// the first login (only the terminal heard of it): it tells all three, the
// return with how long the login was away.
TEST_F(Pages, TheLogTellsTheLoginItsLossAndItsReturnWithTheTimeAway) {
    qor::testing::LogLines lines;
    openSignedIn();
    connectUntilLoggingIn();
    postConnectionState(kConnectionLoggedIn, 0);
    postConnectionState(kConnectionLoginLost, 0);
    driver.advance(61500ms);
    postConnectionState(kConnectionLoggedIn, 0);
    const std::string text = lines.text();
    const size_t up = text.find("the access login succeeded; connected");
    const size_t lost = text.find("the access login was lost; logging in again");
    const size_t back = text.find("the access login is back after 61500 ms");
    ASSERT_NE(up, std::string::npos) << text;
    ASSERT_NE(lost, std::string::npos) << text;
    ASSERT_NE(back, std::string::npos) << text;
    EXPECT_LT(up, lost);
    EXPECT_LT(lost, back);
    EXPECT_EQ(text.find("the access login succeeded", up + 1), std::string::npos)
        << "the return is no new login";
}

// The first login does not come: the spinner once turned for as long as the
// user waited, the machine's traffic held in a tunnel that carried nothing.
// Past the bound the connect ends, the page says that the server cannot be
// reached and everything the connect set up is gone; the login, should it
// still come, is logged out.
TEST_F(Pages, AFirstLoginThatDoesNotComeWithinTheBoundEndsTheConnectAndSaysWhy) {
    openSignedIn();
    const auto bound = 4000ms;
    user->connection.setReachBound(bound);
    connectUntilLoggingIn();
    driver.advance(bound - 1ms);
    EXPECT_EQ(connectPage(), "P2");
    EXPECT_EQ(status(), "正进入加速");
    EXPECT_TRUE(fakes.tunnel->isOpen());
    const size_t before = fakes.log->count();
    driver.advance(1ms);
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "无法连接加速服务器");
    EXPECT_FALSE(loaderTicks());
    expectTunnelGone();
    auto log = fakes.log->calls();
    EXPECT_NE(std::find(log.begin() + static_cast<long>(before), log.end(), "access.logout"), log.end());

    const size_t late = fakes.log->count();
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(user->connection.phase(), app::ConnectionPhase::kIdle);
    log = fakes.log->calls();
    EXPECT_NE(std::find(log.begin() + static_cast<long>(late), log.end(), "access.logout"), log.end());

    // A connect that logs in within the bound is not ended by it.
    connectUntilLoggingIn();
    driver.advance(bound - 1ms);
    postConnectionState(kConnectionLoggedIn, 0);
    driver.advance(bound * 2);
    EXPECT_EQ(connectPage(), "P3");
    EXPECT_TRUE(fakes.tunnel->isOpen());
}

TEST_F(Pages, CancelTearsDownAndLateResultsOfTheCancelledAttemptAreDropped) {
    openSignedIn();
    // Cancel after the tunnel came up, before the login result.
    connectUntilLoggingIn();
    ASSERT_TRUE(fakes.tunnel->isOpen());
    const size_t logoutsBefore = fakes.log->count();
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "点击加速");
    EXPECT_FALSE(loaderTicks());
    expectTunnelGone();
    auto log = fakes.log->calls();
    EXPECT_NE(std::find(log.begin() + static_cast<long>(logoutsBefore), log.end(), "access.logout"),
              log.end());
    // The login of that attempt reports late: nothing changes, and the
    // session it opened is logged out.
    const size_t before = fakes.log->count();
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(user->connection.phase(), app::ConnectionPhase::kIdle);
    EXPECT_EQ(status(), "点击加速");
    log = fakes.log->calls();
    EXPECT_NE(std::find(log.begin() + static_cast<long>(before), log.end(), "access.logout"), log.end());
    postConnectionState(kConnectionLoginFailed, 208);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_main_page");
    EXPECT_EQ(status(), "点击加速");

    // Cancel while the access-server request runs: its late success must
    // not start a tunnel.
    std::mutex m;
    std::condition_variable cv;
    bool release = false, arrived = false;
    backend.setRpcHandler("account.GetAccessServer", [&](const auto&) {
        std::unique_lock lock(m);
        arrived = true;
        cv.notify_all();
        cv.wait_for(lock, qor::testing::support::scaled(5s), [&] { return release; });
        ::app::GetAccessServerResponse r;
        r.set_code(0);
        r.add_servers("udp://203.0.113.5:443");
        return reply(r);
    });
    const size_t opensBefore = fakes.access->connects().size();
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return arrived;
    }));
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitFor([&] { return rpc->runningCalls() == 0; }));
    driver.pump();
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(status(), "点击加速");
    EXPECT_EQ(fakes.access->connects().size(), opensBefore);
    expectTunnelGone();

    // A new attempt after all that connects normally.
    backend.setAccessServers({"udp://203.0.113.5:443"});
    backend.setRpcHandler("account.GetAccessServer", [](const auto&) {
        ::app::GetAccessServerResponse r;
        r.set_code(0);
        r.add_servers("udp://203.0.113.5:443");
        return reply(r);
    });
    connectUntilLoggingIn();
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(connectPage(), "P3");
}

// A failure reply of an attempt that is over (cancelled, or followed by
// another attempt) changes nothing: no prompt, and the attempt that runs now
// goes on.
TEST_F(Pages, LateFailuresOfAnEndedAttemptAreDropped) {
    enum class After { kCancel, kFailedAttempt, kRunningAttempt };
    struct Case {
        const char* name;
        After after;
        const char* status;
        const char* page;
    };
    const Case cases[] = {
        {"after a cancel", After::kCancel, "点击加速", "P1"},
        {"after an attempt that failed", After::kFailedAttempt, "会员已经过期", "P1"},
        {"while a new attempt logs in", After::kRunningAttempt, "正进入加速", "P2"},
    };
    openSignedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first access-server request waits for the test and then fails;
        // later ones succeed.
        std::mutex m;
        std::condition_variable cv;
        bool release = false, arrived = false;
        int accessCalls = 0;
        backend.setRpcHandler("account.GetUserStatus", [&](const auto& env) {
            ::app::GetUserStatusResponse r;
            r.set_code(0);
            *r.mutable_profile() = profileOf(env.uid(), 2000000000);
            return reply(r);
        });
        backend.setRpcHandler("account.GetAccessServer", [&](const auto&) {
            std::unique_lock lock(m);
            if (accessCalls++ == 0) {
                arrived = true;
                cv.notify_all();
                cv.wait_for(lock, qor::testing::support::scaled(5s), [&] { return release; });
                return testing::RpcOutcome{5, std::nullopt};
            }
            ::app::GetAccessServerResponse r;
            r.set_code(0);
            r.add_servers("udp://203.0.113.5:443");
            return reply(r);
        });
        dlg->showHomePage();
        ASSERT_TRUE(driver.click("velmar_before_btn"));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(m);
            return arrived;
        }));
        ASSERT_TRUE(driver.click("velmar_connecting_btn"));
        if (c.after == After::kFailedAttempt) {
            backend.setRpcHandler("account.GetUserStatus", [](const auto&) {
                ::app::GetUserStatusResponse r;
                r.set_code(204);
                return reply(r);
            });
            ASSERT_TRUE(driver.click("velmar_before_btn"));
            ASSERT_TRUE(waitFor([&] { return status() == c.status; })) << status();
        } else if (c.after == After::kRunningAttempt) {
            connectUntilLoggingIn();
        }
        const size_t promptsBefore = prompts.texts().size();
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(waitFor([&] { return rpc->runningCalls() == 0; }));
        driver.pump();
        EXPECT_EQ(prompts.texts().size(), promptsBefore);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(connectPage(), c.page);
        if (c.after == After::kRunningAttempt) {
            EXPECT_EQ(dlg->connectPhase(), CMainDlg::ConnectPhase::kLoggingIn);
            EXPECT_TRUE(fakes.tunnel->isOpen());
            postConnectionState(kConnectionLoggedIn, 0);
            EXPECT_EQ(connectPage(), "P3");
            ASSERT_TRUE(driver.click("velmar_connected_btn"));
        } else {
            EXPECT_EQ(dlg->connectPhase(), CMainDlg::ConnectPhase::kIdle);
        }
        expectTunnelGone();
    }
}

TEST_F(Pages, ConnectWithoutRootSaysSoAndSendsNothing) {
    privileged = false;
    openSignedIn();
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == 1; }));
    EXPECT_NE(prompts.texts()[0].find("root"), std::string::npos);
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_TRUE(backend.calls().empty());
}

// Without root the helper is opened first, and pkexec may wait for the
// password a long while: the answer comes from another thread, and the
// window waits for it on the connecting page, handling its messages, saying
// meanwhile that the administrator's permission is asked. A cancel ends the
// ask and drops the late answer; each way the ask can fail says what
// happened, on the status line and in a prompt.
TEST_F(Pages, TheAnswerOfTheHelperComesFromAnotherThreadAndALateOneIsDropped) {
    using Access = app::TunnelAccess;
    std::function<void(Access)> held;
    int withdrawn = 0;
    deps.askTunnelAccess = [&](std::function<void(Access)> tell) { held = std::move(tell); };
    deps.withdrawTunnelAccess = [&] { ++withdrawn; };
    openSignedIn();
    auto tellFromAnotherThread = [&](Access access) {
        std::atomic<bool> told{false};
        std::thread helperOpen([&, tell = held] {
            tell(access);
            told = true;
        });
        const bool done = waitFor([&] { return told.load(); });
        helperOpen.join();
        return done;
    };

    struct Row {
        const char* name;
        bool cancelFirst;
        Access answer;
        bool userStatusAsked;
        const char* says;  // on the status line and in a prompt; nullptr: nothing of its own
    };
    const Row table[] = {
        {"granted", false, Access::kGranted, true, nullptr},
        {"no helper to be had", false, Access::kNeedsRoot, false, "加速需要以 root 权限运行本程序"},
        {"prompt dismissed or wrong password", false, Access::kRefused, false, "未获得管理员授权"},
        {"the helper beside the program is not root's", false, Access::kHelperNotRoot, false,
         "本程序旁的权限组件不属于 root，不能使用：请安装软件包，或用 README 中的运行命令启动"},
        {"pkexec could not authorize", false, Access::kNoAgent, false,
         "未能获得管理员授权（认证未通过或没有认证代理）"},
        {"no answer in time", false, Access::kTimedOut, false, "等待管理员授权超时"},
        {"the helper ended", false, Access::kHelperEnded, false, "权限组件意外退出，再次连接将重新启动它"},
        {"the helper's socket not reached", false, Access::kHelperUnreachable, false,
         "无法连接权限组件：它没有在运行"},
        {"granted after a cancel", true, Access::kGranted, false, nullptr},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(waitFor([&] { return rpc->runningCalls() == 0; }));
        const size_t callsBefore = backend.calls().size();
        const size_t promptsBefore = prompts.texts().size();
        const int withdrawnBefore = withdrawn;
        ASSERT_TRUE(driver.click("velmar_before_btn"));
        ASSERT_TRUE(held) << "access was not asked";
        EXPECT_EQ(connectPage(), "P2");
        ASSERT_TRUE(tellFromAnotherThread(Access::kAsking)) << "the ask never reached the window";
        EXPECT_EQ(status(), "正在请求管理员授权…");
        EXPECT_EQ(connectPage(), "P2");
        EXPECT_EQ(backend.calls().size(), callsBefore) << "the connect went on before the answer";
        if (row.cancelFirst) {
            ASSERT_TRUE(driver.click("velmar_connecting_btn"));
            EXPECT_EQ(withdrawn, withdrawnBefore + 1) << "the cancel left the ask running";
            EXPECT_EQ(status(), "点击加速");
        }
        ASSERT_TRUE(tellFromAnotherThread(row.answer)) << "the answer never reached the window";
        held = nullptr;
        if (row.userStatusAsked) {
            EXPECT_TRUE(waitFor([&] { return backend.calls().size() > callsBefore; }));
            EXPECT_EQ(status(), "点击加速");
        } else {
            // The window has handled the answer: a call it started would
            // be running now, or have reached the back end.
            EXPECT_EQ(rpc->runningCalls(), 0) << "the answer started a call";
            EXPECT_EQ(backend.calls().size(), callsBefore);
        }
        EXPECT_EQ(prompts.texts().size(), promptsBefore + (row.says ? 1 : 0));
        if (row.says) {
            EXPECT_EQ(status(), row.says);
            if (prompts.texts().size() > promptsBefore) {
                EXPECT_EQ(prompts.texts().back(), row.says);
            }
        }
        if (row.userStatusAsked) {
            ASSERT_TRUE(driver.click("velmar_connecting_btn"));
            ASSERT_TRUE(waitFor([&] { return rpc->runningCalls() == 0; }));
        }
        // Only a cancel while asking withdraws; an answered ask has nothing left to end.
        EXPECT_EQ(withdrawn, withdrawnBefore + (row.cancelFirst ? 1 : 0));
        EXPECT_EQ(dlg->connectPhase(), CMainDlg::ConnectPhase::kIdle);
        EXPECT_EQ(connectPage(), "P1");
    }
}

// A connect cancelled while the helper was asked, and a new connect asking
// again: the first ask's answer, coming late, belongs to neither and is
// dropped; the second's is acted on.
TEST_F(Pages, ALateAnswerOfAnEarlierConnectIsNotTakenForTheNewOnes) {
    using Access = app::TunnelAccess;
    std::vector<std::function<void(Access)>> asks;
    deps.askTunnelAccess = [&](std::function<void(Access)> tell) { asks.push_back(std::move(tell)); };
    deps.withdrawTunnelAccess = [] {};
    openSignedIn();
    ASSERT_TRUE(waitFor([&] { return rpc->runningCalls() == 0; }));
    const size_t callsBefore = backend.calls().size();
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_EQ(asks.size(), 1u);
    ASSERT_TRUE(driver.click("velmar_connecting_btn"));  // the first connect cancelled
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_EQ(asks.size(), 2u);
    asks[0](Access::kGranted);  // late: the first connect's
    driver.pump();
    EXPECT_EQ(rpc->runningCalls(), 0) << "the late answer started the connect";
    EXPECT_EQ(backend.calls().size(), callsBefore);
    EXPECT_EQ(connectPage(), "P2");
    asks[1](Access::kRefused);  // the second connect's own
    driver.pump();
    EXPECT_EQ(status(), "未获得管理员授权");
    EXPECT_EQ(connectPage(), "P1");
    EXPECT_EQ(backend.calls().size(), callsBefore);
}

TEST_F(Pages, StatusRequestNamesTheSavedUserWithoutASignInThisRun) {
    context->hidePrivacy = true;
    context->uid = 4242;
    context->token = "saved";
    rpc->setUser(4242, "saved");
    user->signedIn = true;  // status still empty
    open();
    pastSplash();
    dlg->showHomePage();
    connectUntilLoggingIn();
    ::app::GetUserStatusRequest q;
    ASSERT_TRUE(q.ParseFromString(backend.calls().front().envelope.body()));
    EXPECT_EQ(q.uid(), 4242u);
    // The reply's profile is copied into the context.
    EXPECT_EQ(context->token, "token-4242");
    EXPECT_EQ(context->lastLoggedInUser, 13800138000LL);
}

// The test back end's account is the number signed in with: the account
// page shows it, the status request of the next start answers with it, and
// a back end started later (the run command's next run) knows it too.
TEST_F(Pages, TheAccountIsTheNumberSignedInWith) {
    const std::string accounts = dir + "/accounts.txt";
    backend.keepAccountsIn(accounts);
    context->hidePrivacy = true;
    open();
    pastSplash();
    driver.findAs<Control>("velmar_phoneno_txt")->setText("13912345678");
    ASSERT_TRUE(driver.click("velmar_phoneno_btn"));
    ASSERT_TRUE(waitFor([&] { return driver.selectedPage("tab_main") == "tab_velmar_smscode_page"; }));
    driver.type("velmar_smscode_txt", "123456");
    ASSERT_TRUE(driver.click("velmar_smscode_send_btn"));
    ASSERT_TRUE(waitFor([&] { return user->signedIn.load() && !dlg->loadingDialog(); }));
    EXPECT_EQ(context->lastLoggedInUser, 13912345678LL);
    ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
    EXPECT_EQ(driver.text("mine_phoneno_txt"), "13912345678");

    const size_t n = backend.calls().size();
    dlg->requestUserStatusRefresh();
    ASSERT_TRUE(waitFor([&] { return backend.calls().size() == n + 1 && !dlg->loadingDialog(); }));
    EXPECT_EQ(backend.calls().back().method, "account.GetUserStatus");
    EXPECT_EQ(user->status.phone(), 13912345678ULL);
    EXPECT_EQ(context->lastLoggedInUser, 13912345678LL);
    ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
    EXPECT_EQ(driver.text("mine_phoneno_txt"), "13912345678");

    testing::Backend later;
    later.keepAccountsIn(accounts);
    EXPECT_EQ(later.phoneOf(static_cast<uint64_t>(context->uid)).number, 13912345678ULL);
}

// ---- account page and logout

class ZoneFixed {
public:
    explicit ZoneFixed(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneFixed() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST_F(Pages, MembershipTable) {
    ZoneFixed zone("CST-8");           // UTC+8
    const int64_t y2031 = 1924992000;  // 2031-01-01 00:00:00 UTC
    struct Case {
        int64_t expiry;
        int32_t level;
        bool paid;
        const char* text;
    };
    const Case cases[] = {
        {y2031, 2, true, "专享会员2031-01-01 08:00:00到期"},
        {y2031, 1, true, "普通会员2031-01-01 08:00:00到期"},
        {y2031, 0, true, "会员2031-01-01 08:00:00到期"},
        {y2031, 3, true, "会员2031-01-01 08:00:00到期"},
        {1700000000, 2, false, ""},  // expires this very second
        {1699999999, 2, false, ""},
    };
    openSignedIn();
    for (const auto& c : cases) {
        auto p = profileOf(777, c.expiry, c.level);
        p.set_phone(13912345678ULL);
        user->status = p;
        ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
        EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_mine_page");
        EXPECT_EQ(driver.text("mine_phoneno_txt"), "13912345678");
        EXPECT_EQ(driver.text("mine_id_txt"), "777");
        EXPECT_EQ(driver.visible("paid_member_icon"), c.paid) << c.expiry;
        EXPECT_EQ(driver.visible("unpaid_member_icon"), !c.paid) << c.expiry;
        if (c.paid) {
            EXPECT_EQ(driver.text("mine_info_txt"), c.text);
        }
    }
    // An incomplete status leaves the previous contents.
    user->status.clear_expire_time();
    ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
    EXPECT_EQ(driver.text("mine_id_txt"), "777");
}

TEST_F(Pages, LogoutWhileConnectedDisconnectsFirstThenSignsOutEverywhere) {
    openSignedIn();
    connectUntilLoggingIn();
    postConnectionState(kConnectionLoggedIn, 0);
    ASSERT_EQ(connectPage(), "P3");
    ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
    // The tunnel is down before the request leaves.
    backend.setRpcHandler("account.LogoutDevice", [this](const auto&) {
        EXPECT_FALSE(fakes.tunnel->isOpen());
        ::app::LogoutDeviceResponse r;
        r.set_code(0);
        return reply(r);
    });
    ASSERT_TRUE(driver.click("velmar_mine_logout_btn"));
    EXPECT_EQ(connectPage(), "P1");
    expectTunnelGone();
    ASSERT_TRUE(waitFor([&] { return driver.selectedPage("tab_main") == "tab_velmar_phoneno_page"; }));
    ::app::LogoutDeviceRequest q;
    ASSERT_TRUE(q.ParseFromString(backend.calls().back().envelope.body()));
    EXPECT_EQ(q.uid(), 10001u);
    EXPECT_FALSE(user->signedIn);
    EXPECT_FALSE(user->status.has_uid());
    EXPECT_EQ(context->uid, 0);
    EXPECT_TRUE(context->token.empty());
    EXPECT_EQ(iniValue("uid"), "0");
    EXPECT_EQ(iniValue("token"), "");
    // The back button no longer leads to the account page.
    ASSERT_TRUE(driver.click("velmar_phoneno_privacy_link"));
    ASSERT_TRUE(clickBackOn("tab_privacy_policy_page"));
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
    // Calls from now on carry no identity.
    const size_t n = backend.calls().size();
    dlg->requestUserStatusRefresh();
    ASSERT_TRUE(waitFor([&] { return backend.calls().size() == n + 1 && !dlg->loadingDialog(); }));
    EXPECT_FALSE(backend.calls().back().envelope.has_token() &&
                 !backend.calls().back().envelope.token().empty());
}

TEST_F(Pages, LogoutWhileConnectingCancelsTheConnectFirst) {
    openSignedIn();
    connectUntilLoggingIn();
    ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
    ASSERT_TRUE(driver.click("velmar_mine_logout_btn"));
    expectTunnelGone();
    ASSERT_TRUE(waitFor([&] { return driver.selectedPage("tab_main") == "tab_velmar_phoneno_page"; }));
    // The attempt's login result comes too late to connect anyone.
    postConnectionState(kConnectionLoggedIn, 0);
    EXPECT_EQ(user->connection.phase(), app::ConnectionPhase::kIdle);
    EXPECT_EQ(driver.selectedPage("tab_main"), "tab_velmar_phoneno_page");
}

TEST_F(Pages, AFailedLogoutShowsTheCodeAndKeepsTheAccount) {
    struct Case {
        testing::RpcOutcome outcome;
        const char* prompt;
    };
    ::app::LogoutDeviceResponse five;
    five.set_code(5);
    const Case cases[] = {
        {reply(five), "Account does not exist"},
        {testing::RpcOutcome{204, std::nullopt}, "会员已经过期"},
    };
    openSignedIn();
    size_t seen = 0;
    for (const auto& c : cases) {
        backend.setRpcHandler("account.LogoutDevice", [&](const auto&) { return c.outcome; });
        ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
        ASSERT_TRUE(driver.click("velmar_mine_logout_btn"));
        ASSERT_TRUE(waitFor([&] { return prompts.texts().size() == seen + 1; }));
        EXPECT_EQ(prompts.texts()[seen++], c.prompt);
        EXPECT_EQ(driver.selectedPage("velmr_main_tab"), "velmar_mine_page");
        EXPECT_TRUE(user->signedIn);
        EXPECT_EQ(context->uid, 10001);
    }
}

TEST_F(Pages, SignOutFromTheMenuClearsEveryCopy) {
    openSignedIn();
    connectUntilLoggingIn();
    dlg->dispatchMessage(WM_COMMAND, kCmdSignOut, 0);
    expectTunnelGone();
    EXPECT_FALSE(user->signedIn);
    EXPECT_EQ(context->uid, 0);
    EXPECT_TRUE(context->token.empty());
    EXPECT_EQ(connectPage(), "P1");
}

}  // namespace
}  // namespace qor::ui

// ---- the road in pictures

#ifdef QOR_TEST_ARTIFACTS
namespace qor::ui {
namespace {

// Every page of the road drawn headless: the picture is kept as a test
// artifact, is not blank, and the window's control tree shows the page's
// own texts.
TEST_F(Pages, EveryPageOfTheRoadDrawnAndShowingItsTexts) {
    const std::string dirOut = std::string(QOR_TEST_ARTIFACTS) + "/pages";
    ASSERT_EQ(std::system(("mkdir -p '" + dirOut + "'").c_str()), 0);
    auto shoot = [&](const std::string& name, const std::vector<std::string>& texts) {
        SCOPED_TRACE(name);
        driver.pump();
        std::ostringstream tree;
        dumpWindows(app, tree);
        for (const auto& t : texts) {
            // Only shown controls count.
            bool found = false;
            std::istringstream lines(tree.str());
            for (std::string line; std::getline(lines, line);)
                if (line.find(t) != std::string::npos && line.find(" visible") != std::string::npos)
                    found = true;
            EXPECT_TRUE(found) << t << "\n" << tree.str();
        }
        RenderTarget rt(370, 600);
        Painter(app).paintWindow(*dlg, rt);
        std::set<uint32_t> colours;
        for (int y = 0; y < 600; y += 3)
            for (int x = 0; x < 370; x += 3)
                colours.insert(rt.image().pixel(x, y));
        EXPECT_GT(colours.size(), 20u) << "blank picture";
        EXPECT_TRUE(rt.image().savePng(dirOut + "/" + name + ".png"));
    };
    open();
    shoot("01_splash", {});
    pastSplash();
    shoot("02_privacy", {"取消", "确认"});
    ASSERT_TRUE(driver.click("privacy_accept_btn"));
    driver.findAs<Control>("velmar_phoneno_txt")->setText("13800138000");
    shoot("03_phone", {"欢迎登录Velmar", "获得短信验证码", "+86", "13800138000"});
    ASSERT_TRUE(driver.click("velmar_phoneno_btn"));
    ASSERT_TRUE(waitFor([&] { return driver.selectedPage("tab_main") == "tab_velmar_smscode_page"; }));
    ASSERT_TRUE(waitFor([&] { return !dlg->loadingDialog(); }));
    driver.type("velmar_smscode_txt", "123456");
    shoot("04_sms", {"输入短信验证码", "6位短信验证码已发送至手机号码:+8613800138000", "发送验证码"});
    ASSERT_TRUE(driver.click("velmar_smscode_send_btn"));
    ASSERT_TRUE(waitFor([&] { return user->signedIn && !dlg->loadingDialog(); }));
    shoot("05_home", {"点击加速", "多线路选择 一键智能加速"});
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    shoot("06_connecting", {"velmr_page_loading"});
    ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; }));
    postConnectionState(kConnectionLoggedIn, 0);
    nowSeconds += 3725;
    driver.advance(1000ms);
    shoot("07_connected", {"01:02:05"});
    // A lost login, refused since; then back.
    postConnectionState(kConnectionLoginLost, 0);
    shoot("07a_reconnecting", {"连接中断，正在重连…", "网络流量正等待隧道恢复，点击圆环可断开"});
    postConnectionState(kConnectionLoginRefused, 0);
    shoot("07b_reconnect_refused",
          {"加速服务器拒绝登录，正在重试…", "网络流量正等待隧道恢复，点击圆环可断开"});
    // The server kept closing the session: the connect ended.
    postConnectionState(kConnectionLoginFailed, -1);
    shoot("07c_server_closed", {"加速服务器断开了连接"});
    // A first login refused with a code.
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; }));
    postConnectionState(kConnectionLoginFailed, 500);
    shoot("07d_refused_code", {"加速服务器拒绝登录（错误码 500）"});
    // A first login refused with call failures until the bound.
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(waitFor([&] { return status() == "正进入加速"; }));
    postConnectionState(kConnectionLoginRefused, 0);
    shoot("07e_first_login_refused", {"加速服务器拒绝登录，正在重试…"});
    driver.advance(user->connection.reachBound());
    shoot("07f_first_login_refused_ended", {"加速服务器拒绝登录"});
    ASSERT_TRUE(driver.click("velmar_main_mine_btn"));
    shoot("08_account", {"个人中心", "13800138000", "10001", "普通会员", "退出登录"});
    ASSERT_TRUE(driver.click("velmar_mine_privacy_link"));
    shoot("09_privacy_policy", {"tab_privacy_policy_page"});
    ASSERT_TRUE(clickBackOn("tab_privacy_policy_page"));
    ASSERT_TRUE(driver.click("velmar_mine_logout_btn"));
    ASSERT_TRUE(waitFor([&] { return driver.selectedPage("tab_main") == "tab_velmar_phoneno_page"; }));
    shoot("10_after_logout", {"欢迎登录Velmar"});
    expectTunnelGone();
}

// The connecting page while the administrator's permission is asked, and
// after the ask found no one to ask, drawn headless and kept as artifacts.
TEST_F(Pages, TheAskForTheAdministratorsPermissionDrawn) {
    const std::string dirOut = std::string(QOR_TEST_ARTIFACTS) + "/pages";
    ASSERT_EQ(std::system(("mkdir -p '" + dirOut + "'").c_str()), 0);
    std::function<void(app::TunnelAccess)> held;
    deps.askTunnelAccess = [&](std::function<void(app::TunnelAccess)> tell) { held = std::move(tell); };
    openSignedIn();
    auto shoot = [&](const std::string& name, const std::string& text) {
        SCOPED_TRACE(name);
        driver.pump();
        EXPECT_EQ(status(), text);
        RenderTarget rt(370, 600);
        Painter(app).paintWindow(*dlg, rt);
        EXPECT_TRUE(rt.image().savePng(dirOut + "/" + name + ".png"));
    };
    ASSERT_TRUE(driver.click("velmar_before_btn"));
    ASSERT_TRUE(held);
    held(app::TunnelAccess::kAsking);
    shoot("06a_asking_permission", "正在请求管理员授权…");
    held(app::TunnelAccess::kNoAgent);
    shoot("06b_no_authentication_agent", "未能获得管理员授权（认证未通过或没有认证代理）");
}

}  // namespace
}  // namespace qor::ui
#endif
