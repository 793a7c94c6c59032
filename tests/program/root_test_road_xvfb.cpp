// The user's whole road on the real program: qorclient started as a process
// in a private network namespace (real TUN, routes, DNS filter) and a
// private mount namespace (its own /etc over an overlay, /run and /var/lib),
// against the test back end and the test access server, on an Xvfb display
// of the test's own, driven by XTEST input from the splash to the logout.
// Every page is kept as a screenshot artifact and checked through the
// window dump; after the close nothing of the tunnel is left.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account.pb.h"
#include "app/text.h"
#include "protos/proto_io.h"
#include "testing/accessserver/access_server.h"
#include "testing/accessserver/server_core.h"
#include "testing/backend/backend.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"
#include "testing/xdrive/xdrive.h"
#include "testing/xvfb/xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace ns = qor::testing::netns;
namespace xd = qor::testing::xdrive;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qor::testing::support::eventually;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;

constexpr const char* kTunName = "qortap0";
constexpr const char* kClientAddr = "10.203.1.2";
constexpr const char* kGatewayAddr = "10.203.1.1";
constexpr const char* kServerAddr = "198.51.100.30";  // on the gateway namespace's lo
constexpr uint16_t kServerPort = 4431;
constexpr uint64_t kUid = 10001;  // the back end signs every code 123456 in as this user
constexpr const char* kToken = "token-10001";
// Bounds of a quiet machine's plain build with a wide margin; the kit
// scales them for sanitizer builds and busy machines. A start takes longest.
constexpr auto kStartLimit = 60s;
constexpr auto kPageLimit = 30s;

// The test access server on a UDP socket that lives in the gateway namespace
// (the socket keeps its namespace whatever thread uses it).
using NamespaceServer = qor::testsrv::AccessServer;

std::unique_ptr<NamespaceServer> serveOn(int fd, qor::testsrv::ServerConfig config) {
    auto server = std::make_unique<NamespaceServer>(std::move(config));
    if (!server->start(fd)) return nullptr;
    return server;
}

using qor::testing::Xvfb;

bool has(const std::string& dump, const std::string& text) {
    return dump.find(text) != std::string::npos;
}

// The cgroup (v2) a process is in, as a path under /sys/fs/cgroup; "" when
// none can be read.
std::string cgroupOf(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/cgroup");
    const size_t at = text.find("0::");
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return "/sys/fs/cgroup" +
           text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

std::string routes() {
    std::string out;
    FILE* p = popen("ip -4 route show table all 2>/dev/null", "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces, TUN, nftables)");
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no /dev/net/tun");
        const std::string why = ns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");

        ns::PeerConfig cfg;
        cfg.name = "qrd-gw-" + std::to_string(getpid());
        cfg.localIf = "qrd-c";
        cfg.peerIf = "qrd-g";
        cfg.localAddr = kClientAddr;
        cfg.peerAddr = kGatewayAddr;
        std::string err;
        gw_ = ns::PeerNamespace::create(cfg, &err);
        ASSERT_TRUE(gw_) << err;
        ASSERT_EQ(gw_->addLoopbackAddresses({kServerAddr}), 0);
        const int fd = gw_->udpSocket(kServerAddr, kServerPort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(gw_->routeDefaultThrough(10), 0u);
        qor::testsrv::ServerConfig config;
        config.logins = {{kUid, kToken, 0}};
        server_ = serveOn(fd, std::move(config));
        ASSERT_TRUE(server_);

        // Made here, so its socket lives in the private namespace.
        backend_ = std::make_unique<qor::testing::Backend>();
        // The access servers come a moment late, so the connecting page can
        // be seen.
        backend_->setRpcHandler("account.GetAccessServer", [](const auto&) {
            std::this_thread::sleep_for(1500ms);
            ::app::GetAccessServerResponse r;
            r.set_code(0);
            r.add_servers("udp://" + std::string(kServerAddr) + ":" + std::to_string(kServerPort));
            return qor::testing::RpcOutcome{0, qor::proto::serializeMessage(r)};
        });

        std::string xerr;
        const bool xvfbStarted = xvfb_.start(xerr);
        QOR_REQUIRE_PREREQ(xvfbStarted, "no Xvfb: " + xerr);

        install_ = dir_.path() + "/install";
        runtime_ = dir_.path() + "/run";
        fs::create_directories(install_);
        fs::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
        etcUpper_ = dir_.path() + "/etc-upper";
        fs::create_directories(etcUpper_);
        fs::create_directories(dir_.path() + "/etc-work");
        std::ofstream ini(install_ + "/app.ini");
        ini << "[service]\napiHost=" << backend_->host()
            << "\nserviceHost=localhost\naccessServer=" << kServerAddr << ":" << kServerPort
            << "\naccessKey=" << qor::app::base64Encode(server_->core().publicKey())
            << "\ncaFile=" << backend_->caFile() << "\n";
    }

    void TearDown() override {
        client_.reset();
        server_.reset();
        gw_.reset();
    }

    // Waits for the page, keeps its screenshot (drawn: more than a few
    // colours) and returns the dump.
    std::string page(const std::string& shotName, const std::vector<std::string>& shown,
                     size_t minColours = 20, std::chrono::milliseconds limit = kPageLimit) {
        const std::string d = client_->window().dumpUntil(
            [&](const std::string& s) {
                if (!xd::mainXid(s)) return false;
                for (const auto& t : shown)
                    if (!has(s, t)) return false;
                return true;
            },
            limit);
        for (const auto& t : shown)
            EXPECT_TRUE(has(d, t)) << shotName << ": " << t << " (" << client_->window().failure() << ")\n"
                                   << d << client_->output();
        const xd::Shot s = client_->window().screenshot(std::string(QOR_TEST_ARTIFACTS) + "/road/" + shotName,
                                                        minColours, 5s, xd::mainXid(d));
        EXPECT_TRUE(s.saved) << shotName;
        EXPECT_GE(s.colours, minColours) << shotName << ": blank";
        return d;
    }
    // A real click on the control once it is shown.
    void click(const std::string& name) {
        ASSERT_TRUE(client_->window().click(name, kPageLimit))
            << name << ": " << client_->window().failure() << "\n"
            << client_->window().lastDump();
    }
    void type(const std::string& digits) { ASSERT_TRUE(client_->window().type(digits)) << digits; }
    std::string dumpUntil(const std::function<bool(const std::string&)>& pred) {
        return client_->window().dumpUntil(pred, kPageLimit);
    }

    TempDir dir_{"qor_road"};
    std::string install_, runtime_, etcUpper_;
    std::error_code ec_;
    std::unique_ptr<ns::PeerNamespace> gw_;
    std::unique_ptr<NamespaceServer> server_;
    std::unique_ptr<qor::testing::Backend> backend_;
    Xvfb xvfb_;
    std::unique_ptr<xd::Program> client_;
};

TEST_F(Road, SplashToLogoutOnTheRealProgramLeavesNothingOfTheTunnel) {
    const std::string routesBefore = routes();
    const std::string resolverBefore = readFile("/etc/resolv.conf");
    xd::ProgramSetup setup;
    setup.exe = QOR_CLIENT_EXE;
    setup.install = install_;
    setup.display = xvfb_.display();
    setup.runtime = runtime_;
    // Its own /etc (an overlay read back here), /run and /var/lib.
    setup.isolation.privateMounts = true;
    setup.isolation.etcUpper = etcUpper_;
    setup.isolation.etcWork = dir_.path() + "/etc-work";
    client_ = std::make_unique<xd::Program>(setup);
    // The first page also waits for the start.
    page("01_splash.png", {"page name=tab_velmar_splash_page visible"}, 10, kStartLimit);
    page("02_privacy.png",
         {"button name=privacy_accept_btn visible text=确认", "privacy_reject_btn visible text=取消"});
    click("privacy_accept_btn");

    page("03_phone.png", {"text=欢迎登录Velmar", "name=velmar_phoneno_btn visible text=获得短信验证码"});
    click("velmar_phoneno_txt");
    type("13800138000");
    page("03_phone_typed.png", {"name=velmar_phoneno_txt visible text=13800138000"});
    click("velmar_phoneno_btn");

    page("04_sms.png",
         {"name=velmar_smsno_status_txt visible text=6位短信验证码已发送至手机号码:+8613800138000"});
    // The loading dialog has gone before the code is typed.
    dumpUntil([](const std::string& s) { return !has(s, "xml_loading shown=1"); });
    click("velmar_smscode_txt");
    type("123456");
    page("04_sms_code.png", {"name=velmar_smscode_send_btn visible text=发送验证码"});
    click("velmar_smscode_send_btn");

    page("05_home.png", {"name=velmar_home_page visible", "name=velmar_status visible text=点击加速"});
    dumpUntil([](const std::string& s) { return !has(s, "xml_loading shown=1"); });
    click("velmar_before_btn");

    page("06_connecting.png", {"name=P2 visible"});
    page("07_connected.png", {"name=P3 visible", "name=velmar_status visible text=00:00:0"});
    // The tunnel stands for real: device, routes into it, the server pinned
    // to the gateway, the DNS filter, the resolver file in the overlay.
    EXPECT_TRUE(ns::linkExists(kTunName));
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(ns::hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    // The tunnel's file lives in the client's /run, the resolver file a link
    // to it: read where the link leads in the client's own view.
    std::string tunnelResolver = readFile(etcUpper_ + "/resolv.conf");
    if (const auto to = fs::read_symlink(etcUpper_ + "/resolv.conf", ec_); !ec_ && to.is_absolute())
        tunnelResolver = readFile("/proc/" + std::to_string(client_->pid()) + "/root" + to.string());
    EXPECT_TRUE(has(tunnelResolver, "qorclient")) << tunnelResolver;
    // Where the DNS filter matches by cgroup, the program sits in one of
    // its own while connected.
    const std::string cgroup = cgroupOf(client_->pid());
    const bool ownCgroup = cgroup.find("/qorclient-") != std::string::npos;
    std::printf("program's cgroup while connected: %s\n", cgroup.c_str());
    bool loggedIn = false;
    for (const auto& s : server_->core().sessions())
        loggedIn = loggedIn || (s.loggedIn && s.uid == kUid);
    EXPECT_TRUE(loggedIn);
    // The clock runs.
    page("07_connected_clock.png", {"name=P3 visible", "name=velmar_status visible text=00:00:03"});

    click("velmar_main_mine_btn");
    page("08_account.png", {"name=velmar_mine_page visible", "name=mine_id_txt visible text=10001",
                            "name=mine_phoneno_txt visible text=13800138000", "text=普通会员"});
    click("velmar_mine_logout_btn");

    page("09_after_logout.png", {"name=velmar_phoneno_btn visible text=获得短信验证码"});
    // Logout disconnected first and signed the device out.
    EXPECT_TRUE(eventually([] { return !ns::linkExists(kTunName); }));
    bool logoutSent = false;
    for (const auto& c : backend_->calls())
        logoutSent = logoutSent || c.method == "account.LogoutDevice";
    EXPECT_TRUE(logoutSent);

    ASSERT_EQ(kill(client_->pid(), SIGTERM), 0);
    const int status = client_->waitExit(15s).value_or(-1);
    ASSERT_TRUE(WIFEXITED(status)) << status << client_->output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << client_->output().substr(0, 3000);
    // Nothing of the tunnel is left.
    EXPECT_FALSE(ns::linkExists(kTunName));
    EXPECT_EQ(routes(), routesBefore);
    EXPECT_EQ(ns::nftTables().find("qor_"), std::string::npos) << ns::nftTables();
    if (ownCgroup) {
        EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
    }
    const std::string resolverNow =
        fs::exists(etcUpper_ + "/resolv.conf") ? readFile(etcUpper_ + "/resolv.conf") : resolverBefore;
    EXPECT_EQ(resolverNow, resolverBefore);
    EXPECT_EQ(readFile("/etc/resolv.conf"), resolverBefore);  // the host's, never touched
    // The identity left the settings with the logout.
    const std::string ini = readFile(install_ + "/app.ini");
    EXPECT_TRUE(has(ini, "uid=0")) << ini;
}

}  // namespace
