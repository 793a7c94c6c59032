#pragma once
// The main window built headless, as the program builds it, for the frame's
// tests and the page tests: the program's classes and resources, a manual
// clock, scripted menu, recording tray and in-memory clipboard, the window
// port installed, an AppContext over the recording fakes of the lower layers
// in a temporary install folder, the process-wide user centre reset, and the
// HTTPS RPC client pointed at the test back end on loopback.
//
//   class SignIn : public qor::ui::testsupport::MainDlgTest {};
//   TEST_F(SignIn, X) { open(); driver.advance(2000ms); driver.click("privacy_accept_btn"); ... }

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <filesystem>

#include "app/app_context.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/text.h"
#include "app/token_protect.h"
#include "app/user_center.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/backend/backend.h"
#include "testing/fakes/manual_clock.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/uidriver/ui_driver.h"
#include "ui/main_dlg.h"
#include "ui/named_ids.h"
#include "ui/port/toolkit_port.h"

namespace qor::ui::testsupport {

// Fixed device-id sources: no CPUID or file system is asked.
inline app::DeviceIdProbe fixedProbe() {
    app::DeviceIdProbe p;
    p.cpuid = [] { return app::CpuidLeaf0{0xd, 0x756e6547, 0x6c65746e, 0x49656e69}; };
    p.volumeSerial = [] { return std::optional<uint32_t>(1234567); };
    return p;
}

class MainDlgTest : public ::testing::Test {
protected:
    MainDlgTest() {
        dir = installDir_.path();
        app::setExeDirectoryOverride(app::Utf8ToWide(dir));
        app::setTokenKeyPath(dir + "/token.key");

        // Process-wide session state as a fresh start has it.
        auto& u = *app::UserCenter::instance();
        u.signedIn = u.accessLoggedIn = false;
        u.suspendedWhileConnected = u.resumed = u.tunRoutesReady = false;
        u.connection = app::ConnectionState{};
        u.countryCode = 86;
        u.phoneNumber = 0;
        u.status.Clear();
        app::MainDialogMessageNotify::instance()->setWindow(nullptr);

        // Bounds handed to the code under test are scaled: a catalogue of
        // 15 MB took longer than 5 s under the address checker on a busy
        // machine, and its failure prompt then waited for a click forever.
        app::RpcHttpProxy::Options o;
        o.apiHost = backend.host();
        o.caFile = backend.caFile();
        o.connectTimeout = qor::testing::support::scaled(std::chrono::milliseconds(2000));
        o.stallTimeout = qor::testing::support::scaled(std::chrono::milliseconds(5000));
        o.totalTimeout = qor::testing::support::scaled(std::chrono::milliseconds(5000));
        rpc->configure(o);
        rpc->setUser(0, "");

        setUpProgramToolkit(app);
        deps.context = context;
        deps.user = user;
        deps.rpc = rpc;
        deps.tunAvailable = [this] { return ++tunLooks >= tunReadyAtLook && tunReadyAtLook > 0; };
        deps.sleepMs = [this](int ms) { sleeps.push_back(ms); };
        deps.now = [this] { return nowSeconds; };
        deps.openUrl = [this](const std::string& url, std::function<void()> failed) {
            openedUrls.push_back(url);
            linkFailures.push_back(std::move(failed));
            return opensLinks;
        };
        deps.askTunnelAccess = [this](std::function<void(app::TunnelAccess)> tell) {
            tell(privileged ? app::TunnelAccess::kGranted : app::TunnelAccess::kNeedsRoot);
        };
    }

    ~MainDlgTest() override {
        dlg.reset();
        port.remove();
        // Calls still running end now, before the back end goes.
        rpc->shutdown(qor::testing::support::scaled(std::chrono::seconds(5)));
        app::MainDialogMessageNotify::instance()->setWindow(nullptr);
        app::setExeDirectoryOverride(L"");
        app::setTokenKeyPath("");
    }

    // Creates the window as the program does: created, WM_INITDIALOG (the
    // splash page and timer 11), shown.
    // T: CMainDlg or a test's subclass of it.
    template <class T = CMainDlg>
    T& open() {
        auto w = std::make_unique<T>(app, deps);
        T& ref = *w;
        dlg = std::move(w);
        EXPECT_NE(dlg->create(), kNullHwnd);
        for (const auto& e : dlg->loadErrors())
            ADD_FAILURE() << "layout: " << e;
        dlg->dispatchMessage(WM_INITDIALOG, 0, 0);
        dlg->show(true);
        return ref;
    }
    // A line of "app.ini" ("key=value"), or "" when there is none.
    std::string iniLine(const std::string& section, const std::string& key) const {
        std::ifstream f(iniPath());
        std::string line, current;
        while (std::getline(f, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > 1 && line.front() == '[') {
                current = line.substr(1, line.size() - 2);
            } else if (current == section && line.rfind(key + "=", 0) == 0) {
                return line;
            }
        }
        return "";
    }
    // The user centre's connection taken through a connect's steps up to
    // phase (from idle), as the connect road moves it.
    void connectionAt(app::ConnectionPhase phase) {
        auto& c = user->connection;
        const std::function<bool(app::ConnectionState&)> steps[] = {
            [](app::ConnectionState& s) { return s.begin(); },
            [](app::ConnectionState& s) { return s.askForServers(); },
            [](app::ConnectionState& s) { return s.startLogin(); },
            [](app::ConnectionState& s) { return s.loggedIn(); },
            [](app::ConnectionState& s) { return s.lost(); },
        };
        for (const auto& step : steps) {
            if (c.phase() == phase) return;
            EXPECT_TRUE(step(c));
        }
        EXPECT_EQ(c.phase(), phase);
    }
    // Passes the splash (timer 11).
    void pastSplash() { driver.advance(std::chrono::milliseconds(kSplashMs)); }
    std::string iniPath() const { return dir + "/app.ini"; }

    // The install folder: the settings, logs and token key of the test.
    qor::testing::support::TempDir installDir_{"qor_maindlg"};
    std::string dir;
    testing::Backend backend;
    appfakes::FakeServices fakes;
    std::shared_ptr<app::AppContext> context =
        std::make_shared<app::AppContext>(fakes.services(), fixedProbe(), nullptr);
    std::shared_ptr<app::UserCenter> user = app::UserCenter::instance();
    std::shared_ptr<app::RpcHttpProxy> rpc = app::RpcHttpProxy::instance();

    testing::ManualClock clock;
    MessageSystem ms{clock};
    testing::ScriptedMenuBackend menu;
    // A tray with a host (recording) or, when trayHost is false, none.
    struct Tray final : TrayBackend {
        testing::RecordingTrayBackend recorder;
        bool host = true;
        bool add(const TrayIconData& d) override { return host && recorder.add(d); }
        bool modify(const TrayIconData& d) override { return host && recorder.modify(d); }
        bool remove(const TrayIconData& d) override { return host && recorder.remove(d); }
        std::string lastError() const override { return host ? "" : "no tray host"; }
    } tray;
    testing::FakeClipboard clipboard;
    Application app{ms, Backends{nullptr, &menu, &tray, &clipboard}};
    ScopedWindowPort port{app};
    testing::UiDriver driver{app, clock};

    // The TUN check answers yes from this look on (0: never); looks counted.
    int tunReadyAtLook = 1;
    int tunLooks = 0;
    bool privileged = true;
    int64_t nowSeconds = 1700000000;
    std::vector<int> sleeps;
    std::vector<std::string> openedUrls;
    // Each link's "could not open it" report, as the opener would call it.
    std::vector<std::function<void()>> linkFailures;
    bool opensLinks = true;  // false: no opener starts
    MainDlgDeps deps;
    std::unique_ptr<CMainDlg> dlg;
};

}  // namespace qor::ui::testsupport
