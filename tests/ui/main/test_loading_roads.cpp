// The loading dialog on every road that shows it, against the test back end:
// each road's request meets each way a request can end, and after every one
// the spinner is gone and the window takes a click again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "httpproxyrpc.pb.h"
#include "testing/support/timing.h"
#include "tests/ui/main_dlg_fixture.h"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;
using qor::testing::support::scaled;
using testsupport::MainDlgTest;
namespace rp = com::qor::rpcproxy::proto;

// A loopback port that refuses every connection: bound, so nothing else
// takes it, and never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    bool ok() const { return port_ != 0; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Queues fn as an idle step whenever none waits, so it runs in whichever
// loop is idle: the outer pump, the loading dialog's, a prompt's.
class IdleTicker {
public:
    IdleTicker(MessageSystem& ms, std::function<void()> fn) {
        thread_ = std::thread([this, &ms, fn = std::move(fn)] {
            while (!stop_) {
                if (ms.idleSteps() == 0) {
                    ms.addIdleStep(fn);
                    ms.wake();
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~IdleTicker() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class Road { Pay, RefreshAfterPayment, SmsCode, SignIn, Catalogue };

const char* roadName(Road road) {
    switch (road) {
        case Road::Pay:
            return "PayCreatesAnOrder";
        case Road::RefreshAfterPayment:
            return "RefreshAfterPayment";
        case Road::SmsCode:
            return "SmsCodeRequest";
        case Road::SignIn:
            return "SignInBySmsCode";
        case Road::Catalogue:
            return "CatalogueDownload";
    }
    return "Unknown";
}

void PrintTo(Road road, std::ostream* os) {
    *os << roadName(road);
}

enum class End {
    Success,
    Unreachable,
    HttpError,
    NotJson,
    EmptyBody,
    JsonCode500,
    Envelope206,
    Envelope500,
    ReplyUnreadable,
    TimeOut,
    NoThread,
    WindowCloses,
    CloseButton,
};

struct Ending {
    const char* name;
    End end;
    bool rpcOnly;  // an ending of the RPC envelope: the catalogue is a plain GET
};

// The window closing comes last: it ends the road.
const Ending kEndings[] = {
    {"success", End::Success, false},
    {"back end unreachable", End::Unreachable, false},
    {"HTTP 500", End::HttpError, false},
    {"body not JSON", End::NotJson, false},
    {"HTTP 200 with an empty body", End::EmptyBody, false},
    {"{\"code\":500}", End::JsonCode500, false},
    {"envelope code 206", End::Envelope206, true},
    {"envelope code 500", End::Envelope500, true},
    {"inner reply unreadable", End::ReplyUnreadable, true},
    {"time-out", End::TimeOut, false},
    {"no thread for the request", End::NoThread, false},
    {"the window closes", End::WindowCloses, false},
};

class LoadingDialogRoads : public MainDlgTest, public ::testing::WithParamInterface<Road> {
protected:
    static constexpr int64_t kUid = 4242;

    ~LoadingDialogRoads() override { ticker_.reset(); }

    // What one cell saw while it ran (UI thread only).
    struct Cell {
        bool closeWindow = false;
        bool pressClose = false;  // by the window's close button
        bool closed = false;
        bool stuck = false;
        bool pressTaken = false;
        int promptsOverSpinner = 0;
    } cell;

    void signIn() {
        context->uid = kUid;
        context->token = "tok";
        rpc->setUser(kUid, "tok");
        user->signedIn = true;
    }

    void useRpc(const std::string& host, std::chrono::milliseconds limit,
                app::RpcHttpProxy::ThreadStarter starter = {}) {
        app::RpcHttpProxy::Options o;
        o.apiHost = host;
        o.caFile = backend.caFile();
        o.connectTimeout = std::min(limit, scaled(2s));
        o.stallTimeout = limit;
        o.totalTimeout = limit;
        o.startThread = std::move(starter);
        rpc->configure(std::move(o));
    }
    void useBackend() { useRpc(backend.host(), scaled(5s)); }

    // The window open on the road's starting page, past the splash.
    void prepare(Road road) {
        ticker_ = std::make_unique<IdleTicker>(ms, [this] { watch(); });
        context->hidePrivacy = true;
        user->phoneNumber = 13800138000LL;
        if (road != Road::SmsCode && road != Road::SignIn) signIn();
        open();
        pastSplash();
        if (road == Road::Pay) {
            // Something to pay for: the catalogue, under its own spinner.
            dlg->showBuyPage();
            ASSERT_TRUE(driver.pumpUntil(
                [&] {
                    return !dlg->vipProducts.empty() && !dlg->loadingDialog() && rpc->runningCalls() == 0;
                },
                10s));
        }
        driver.pump();
    }

    // The user's click that sends the road's request.
    bool start(Road road) {
        switch (road) {
            case Road::Pay:
                dlg->showBuyPage();
                driver.pump();
                return driver.click("velmar_buy_btn");
            case Road::RefreshAfterPayment:
                dlg->showAlipayPage();
                driver.pump();
                return driver.clickControl(dlg->alipayPage->findByName("finish_order_pay_btn"));
            case Road::SmsCode:
                dlg->showPhonePage();
                driver.findAs<Control>("velmar_phoneno_txt")->setText("13800138000");
                return driver.click("velmar_phoneno_btn");
            case Road::SignIn:
                dlg->showSmsPage();
                return driver.type("velmar_smscode_txt", "123456") && driver.click("velmar_smscode_send_btn");
            case Road::Catalogue:
                dlg->vipProducts.clear();
                dlg->svipProducts.clear();
                dlg->showHomePage();
                driver.pump();
                return driver.click("velmar_main_buy_btn");
        }
        return false;
    }

    // The road's success as the user sees it.
    bool succeeded(Road road) {
        switch (road) {
            case Road::Pay:
                return driver.selectedPage("tab_main") == "tab_velmar_weixin_pay";
            case Road::RefreshAfterPayment:
                return user->status.has_uid() && user->status.uid() == static_cast<uint64_t>(kUid);
            case Road::SmsCode:
                return driver.selectedPage("tab_main") == "tab_velmar_smscode_page";
            case Road::SignIn:
                return user->signedIn && driver.selectedPage("velmr_main_tab") == "velmar_home_page";
            case Road::Catalogue:
                return !dlg->vipProducts.empty();
        }
        return false;
    }

    void arrange(Road road, End end) {
        const bool catalogue = road == Road::Catalogue;
        auto answer = [&](int status, std::string body, bool stall = false) {
            testing::HttpReply r;
            r.status = status;
            r.body = std::move(body);
            r.stall = stall;
            if (catalogue)
                backend.setCatalogueReply(r);
            else
                backend.setRawRpcReply(r);
        };
        auto envelope = [](int32_t code, std::optional<std::string> body) {
            rp::VelmarRpcProxyResponse e;
            e.set_code(code);
            if (body) e.set_body(*body);
            return testing::rpcJson(200, e);
        };
        switch (end) {
            case End::Success:
                break;
            case End::Unreachable:
                ASSERT_TRUE(refusing_.ok());
                useRpc(refusing_.host(), scaled(5s));
                break;
            case End::HttpError:
                answer(500, "busy");
                break;
            case End::NotJson:
                answer(200, "<html>busy</html>");
                break;
            case End::EmptyBody:
                answer(200, "");
                break;
            case End::JsonCode500:
                answer(200, R"({"code":500})");
                break;
            case End::Envelope206:
                answer(200, envelope(206, std::nullopt));
                break;
            case End::Envelope500:
                answer(200, envelope(500, std::nullopt));
                break;
            case End::ReplyUnreadable:
                answer(200, envelope(0, std::string("\xff\xff\xff", 3)));
                break;
            case End::TimeOut:
                answer(200, "", true);
                useRpc(backend.host(), 300ms);
                break;
            case End::NoThread:
                useRpc(backend.host(), scaled(5s),
                       [](const std::string&, std::function<void()>) { return false; });
                break;
            case End::WindowCloses:
            case End::CloseButton:
                answer(200, "", true);
                break;
        }
    }

    void restore() {
        backend.setRawRpcReply(std::nullopt);
        backend.setCatalogueReply(std::nullopt);
        useBackend();
    }

    // Plays the user from idle steps: closes each prompt (noting one shown
    // while the spinner still runs), and closes the window once the spinner
    // is up when the cell asks for it. Idle with the spinner up and no
    // request left to answer, or with a closed prompt held under it, nothing
    // will ever end the spinner: that is noted, and the spinner gets the end
    // it never got so that the other cells still run.
    void watch() {
        if (!dlg) return;
        const AsyncLoading* loading = dlg->loadingDialog();
        const bool spinning = loading && loading->isShown();
        bool heldPrompt = false;
        for (HostWindow* w : driver.openDialogs()) {
            if (w->layoutName() != "LAYOUT:xml_prompt") continue;
            if (!w->isShown()) {
                heldPrompt = true;
                continue;
            }
            cell.promptsOverSpinner += spinning ? 1 : 0;
            static_cast<HostDialog*>(w)->endDialog(IDCANCEL);
        }
        if (!spinning) return;
        if (cell.closeWindow) {
            if (!cell.closed) {
                if (cell.pressClose)
                    cell.pressTaken = driver.click("btn_close");
                else
                    ms.postMessage(dlg->hwnd(), WM_CLOSE);
            }
            cell.closed = true;
            return;
        }
        // Read in this order: a result posts its hide before its request
        // counts as ended.
        const bool requestsOver = rpc->runningCalls() == 0;
        const bool nothingQueued = ms.postedCount() == 0 && ms.pendingSends() == 0;
        if (nothingQueued && (requestsOver || heldPrompt)) {
            cell.stuck = true;
            dlg->postHideLoading();
        }
    }

    bool promptShown() const {
        for (HostWindow* w : driver.openDialogs())
            if (w->layoutName() == "LAYOUT:xml_prompt" && w->isShown()) return true;
        return false;
    }

    void runCell(Road road, const Ending& e) {
        cell = Cell{};
        cell.closeWindow = e.end == End::WindowCloses || e.end == End::CloseButton;
        cell.pressClose = e.end == End::CloseButton;
        arrange(road, e.end);
        const int menus = menu.tracked();
        ASSERT_TRUE(start(road));
        if (cell.closeWindow) return closedWhileLoading();
        ASSERT_TRUE(driver.pumpUntil(
            [&] { return rpc->runningCalls() == 0 && !dlg->loadingDialog() && !promptShown(); }, 20s));
        driver.pump();
        EXPECT_FALSE(cell.stuck) << "the loading dialog stayed after its request had ended";
        EXPECT_EQ(cell.promptsOverSpinner, 0) << "a prompt came up while the spinner still ran";
        EXPECT_EQ(dlg->loadingDialog(), nullptr);
        EXPECT_EQ(dlg->loadingRequests(), 0);
        EXPECT_TRUE(dlg->inputEnabled());
        // The window takes a click again: the caption's menu button opens
        // the settings menu.
        EXPECT_TRUE(driver.click("btn_menu"));
        EXPECT_EQ(menu.tracked(), menus + 1);
        if (e.end == End::Success) {
            EXPECT_TRUE(succeeded(road));
        }
        restore();
    }

    // The window closes while the request runs: the spinner goes with it,
    // the program's loop is told to end, and the request's late end finds
    // nothing to open again.
    void closedWhileLoading() {
        const Hwnd window = dlg->hwnd();
        ASSERT_TRUE(
            driver.pumpUntil([&] { return !ms.isWindow(window) && driver.openDialogs().empty(); }, 20s));
        EXPECT_TRUE(cell.closed) << "the spinner never came up";
        if (cell.pressClose) {
            EXPECT_TRUE(cell.pressTaken);
        }
        EXPECT_FALSE(cell.stuck);
        EXPECT_TRUE(ms.quitPending());
        // The back end goes; the request still out fails now.
        backend.stop();
        ASSERT_TRUE(driver.pumpUntil([&] { return rpc->runningCalls() == 0; }, 20s));
        driver.pump();
        EXPECT_TRUE(driver.openDialogs().empty());
        EXPECT_EQ(ms.postedCount(), 0u);
    }

    RefusingPort refusing_;
    std::unique_ptr<IdleTicker> ticker_;
};

TEST_P(LoadingDialogRoads, TheSpinnerGoesOnEveryEndingAndTheWindowTakesClicksAgain) {
    const Road road = GetParam();
    prepare(road);
    if (HasFatalFailure()) return;
    for (const Ending& e : kEndings) {
        if (e.rpcOnly && road == Road::Catalogue) continue;
        SCOPED_TRACE(e.name);
        runCell(road, e);
        if (HasFatalFailure()) return;
    }
}

// The window's close button pressed while the spinner turns, its request
// held: the press was once forgotten, and the program went on running after
// the request had ended. It closes the window the full way, as SIGTERM does.
TEST_P(LoadingDialogRoads, TheCloseButtonClosesTheWindowWhileTheSpinnerTurns) {
    const Road road = GetParam();
    prepare(road);
    if (HasFatalFailure()) return;
    runCell(road, Ending{"the close button is pressed", End::CloseButton, false});
}

INSTANTIATE_TEST_SUITE_P(Roads, LoadingDialogRoads,
                         ::testing::Values(Road::Pay, Road::RefreshAfterPayment, Road::SmsCode, Road::SignIn,
                                           Road::Catalogue),
                         [](const ::testing::TestParamInfo<Road>& info) { return roadName(info.param); });

}  // namespace
}  // namespace qor::ui
