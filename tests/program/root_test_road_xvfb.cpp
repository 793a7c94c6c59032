// The user's whole road on the real program: qorclient started as a process
// in a private network namespace (real TUN, routes, DNS filter) and a
// private mount namespace (its own /etc over an overlay, /run and /var/lib),
// against the test back end and the test access server, on an Xvfb display
// of the test's own, driven by XTEST input from the splash to the logout.
// Every page is kept as a screenshot artifact and checked through the
// window dump; after the close nothing of the tunnel is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account.pb.h"
#include "app/text.h"
#include "protos/proto_io.h"
#include "testing/accessserver/server_core.h"
#include "testing/backend/backend.h"
#include "testing/fakes/manual_clock.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "ui/named_ids.h"
#include "ui/toolkit/application.h"
#include "ui/toolkit/host_window.h"
#include "testing/xvfb/xvfb.h"

// Last: Xlib's macros (None, Status) would hit gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
namespace ns = qor::testing::netns;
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

// The access server's core fed from a UDP socket in the gateway namespace.
class NamespaceServer {
public:
    NamespaceServer(int fd, qor::testsrv::ServerConfig config) : fd_(fd) {
        core_ = std::make_unique<qor::testsrv::AccessServerCore>(
            std::move(config), [this](const qor::testsrv::Endpoint& to, const std::string& d, bool) {
                sockaddr_in sa = to.sockaddr();
                ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            });
        thread_ = std::thread([this] { run(); });
    }
    ~NamespaceServer() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    qor::testsrv::AccessServerCore& core() { return *core_; }

private:
    void run() {
        std::string buf(65536, '\0');
        while (running_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                for (int i = 0; i < 64; ++i) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &len);
                    if (n <= 0) break;
                    core_->onDatagram(buf.substr(0, static_cast<size_t>(n)),
                                      qor::testsrv::Endpoint::from(from), Clock::now());
                }
            }
            core_->onTick(Clock::now());
        }
    }
    int fd_;
    std::atomic<bool> running_{true};
    std::unique_ptr<qor::testsrv::AccessServerCore> core_;
    std::thread thread_;
};

using qor::testing::Xvfb;

// Makes the child's file system its own: /etc becomes an overlay whose
// changes land in `upper` (so the resolver file can be replaced and read
// back by the test), /run and /var/lib empty tmpfs. Nothing reaches the
// host's files.
bool privateMounts(const std::string& upper, const std::string& work) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return false;
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) return false;
    return true;
}

class Client {
public:
    Client(const std::string& install, const std::string& runtime, const std::string& display,
           const std::string& etcUpper, const std::string& etcWork)
        : install_(install), dumpPath_(install + "/ui-dump.txt") {
        fs::copy_file(QOR_CLIENT_EXE, install + "/qorclient", fs::copy_options::overwrite_existing);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = open((install + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            if (!privateMounts(etcUpper, etcWork)) {
                perror("private mounts");
                _exit(119);
            }
            if (chdir(install.c_str()) != 0) _exit(120);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            setenv("QOR_UI_DUMP", dumpPath_.c_str(), 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            const std::string exe = install + "/qorclient";
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
    }
    ~Client() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string stderrText() const { return readFile(install_ + "/stderr.txt"); }
    bool takesDumpSignal() const {
        // Blocked and caught: a mask inherited across the exec (the program not
        // yet at its own set-up) shows the block without the handler.
        const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
        auto marked = [&](const char* field) {
            const size_t at = status.find(field);
            if (at == std::string::npos) return false;
            return ((std::stoull(status.substr(at + 7), nullptr, 16) >> (SIGUSR1 - 1)) & 1) != 0;
        };
        return marked("SigBlk:") && marked("SigCgt:");
    }
    std::string dump(std::chrono::milliseconds limit = 3s) {
        std::error_code ec;
        fs::remove(dumpPath_, ec);
        if (!eventually([&] { return takesDumpSignal(); }, limit)) return "";
        if (kill(pid_, SIGUSR1) != 0) return "";
        if (!eventually([&] { return fs::exists(dumpPath_); }, limit)) return "";
        return readFile(dumpPath_);
    }
    // Bounded with room for a sanitizer build's start on a busy machine.
    std::string dumpUntil(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds limit = 30s) {
        std::string last;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            last = dump();
            if (pred(last)) return last;
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }
    int waitExit(std::chrono::milliseconds limit = 15s) {
        int status = 0;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    std::string install_, dumpPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

bool has(const std::string& dump, const std::string& text) {
    return dump.find(text) != std::string::npos;
}

unsigned long mainXid(const std::string& dump) {
    std::smatch m;
    static const std::regex re("window LAYOUT:XML_MAINWND shown=1 [^\n]* xid=0x([0-9a-f]+)");
    return std::regex_search(dump, m, re) ? std::stoul(m[1].str(), nullptr, 16) : 0;
}

// Where the program's layout puts a control on a page: the same layout
// loaded headless (the toolkit's core lays out both), so no coordinate is
// written into the test.
class LayoutMap {
public:
    LayoutMap() : app_(ms_, qor::ui::Backends{}) {
        qor::ui::setUpProgramToolkit(app_);
        window_ = std::make_unique<qor::ui::HostWindow>(app_, "LAYOUT:XML_MAINWND");
        window_->create();
    }
    // Centre of `name`, after selecting each (tab, page) of `pages`.
    std::pair<int, int> centre(const std::vector<std::pair<std::string, std::string>>& pages,
                               const std::string& name) {
        for (const auto& [tab, page] : pages)
            if (auto* t = window_->find<qor::ui::TabCtrl>(tab)) t->setCurSel(page);
        window_->relayout();
        qor::ui::Control* c = nullptr;
        // A name may occur on several pages: the one on the shown page (the
        // control itself may still be hidden here, as the SMS link is until
        // six digits are typed).
        std::function<void(qor::ui::Control&)> walk = [&](qor::ui::Control& n) {
            if (!c && n.name() == name && n.parent() && n.parent()->isVisible()) c = &n;
            for (const auto& ch : n.children())
                walk(*ch);
        };
        walk(window_->root());
        if (!c) return {-1, -1};
        const auto& r = c->rect();
        return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }

private:
    qor::testing::ManualClock clock_;
    qor::ui::MessageSystem ms_{clock_};
    qor::ui::Application app_;
    std::unique_ptr<qor::ui::HostWindow> window_;
};

// Real input through the XTEST extension.
class Input {
public:
    explicit Input(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Input() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void click(unsigned long xid, std::pair<int, int> at) {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(d_, xid, DefaultRootWindow(d_), at.first, at.second, &rx, &ry, &child);
        XTestFakeMotionEvent(d_, -1, rx, ry, 0);
        XSync(d_, False);
        std::this_thread::sleep_for(30ms);
        XTestFakeButtonEvent(d_, 1, True, 0);
        XSync(d_, False);
        std::this_thread::sleep_for(30ms);
        XTestFakeButtonEvent(d_, 1, False, 0);
        XSync(d_, False);
        std::this_thread::sleep_for(100ms);
    }
    void typeDigits(const std::string& digits) {
        for (char c : digits) {
            const KeyCode k = XKeysymToKeycode(d_, static_cast<KeySym>(XK_0 + (c - '0')));
            XTestFakeKeyEvent(d_, k, True, 0);
            XSync(d_, False);
            XTestFakeKeyEvent(d_, k, False, 0);
            XSync(d_, False);
            std::this_thread::sleep_for(30ms);
        }
    }

    struct Shot {
        bool saved = false;
        size_t colours = 0;
    };
    Shot shot(unsigned long xid, const std::string& name) {
        Shot s;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, xid, &a) || a.map_state != IsViewable) return s;
        XImage* img = XGetImage(d_, xid, 0, 0, static_cast<unsigned>(a.width),
                                static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (!img) return s;
        cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
        auto* data = cairo_image_surface_get_data(surf);
        const int stride = cairo_image_surface_get_stride(surf);
        std::set<unsigned long> colours;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long px = XGetPixel(img, x, y) & 0xffffff;
                colours.insert(px);
                *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) = static_cast<uint32_t>(px);
            }
        s.colours = colours.size();
        cairo_surface_mark_dirty(surf);
        const std::string dir = std::string(QOR_TEST_ARTIFACTS) + "/road";
        fs::create_directories(dir);
        s.saved = cairo_surface_write_to_png(surf, (dir + "/" + name).c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surf);
        XDestroyImage(img);
        return s;
    }

private:
    Display* d_;
};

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
        server_ = std::make_unique<NamespaceServer>(fd, std::move(config));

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
        ASSERT_TRUE(xvfb_.start(xerr)) << xerr;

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
                     size_t minColours = 20) {
        const std::string d = client_->dumpUntil([&](const std::string& s) {
            if (!mainXid(s)) return false;
            for (const auto& t : shown)
                if (!has(s, t)) return false;
            return true;
        });
        for (const auto& t : shown)
            EXPECT_TRUE(has(d, t)) << shotName << ": " << t << "\n" << d << client_->stderrText();
        xid_ = mainXid(d);
        Input::Shot s;
        eventually(
            [&] {
                s = input_->shot(xid_, shotName);
                return s.saved && s.colours >= minColours;
            },
            5s);
        EXPECT_TRUE(s.saved) << shotName;
        EXPECT_GE(s.colours, minColours) << shotName << ": blank";
        return d;
    }
    void click(const std::vector<std::pair<std::string, std::string>>& pages, const std::string& name) {
        const auto at = layout_.centre(pages, name);
        ASSERT_GE(at.first, 0) << name;
        input_->click(xid_, at);
    }

    TempDir dir_{"qor_road"};
    std::string install_, runtime_, etcUpper_;
    std::unique_ptr<ns::PeerNamespace> gw_;
    std::unique_ptr<NamespaceServer> server_;
    std::unique_ptr<qor::testing::Backend> backend_;
    Xvfb xvfb_;
    std::unique_ptr<Input> input_;
    std::unique_ptr<Client> client_;
    LayoutMap layout_;
    unsigned long xid_ = 0;
};

const std::pair<std::string, std::string> kMain{"tab_main", "tab_velmar_main_page"};

TEST_F(Road, SplashToLogoutOnTheRealProgramLeavesNothingOfTheTunnel) {
    const std::string routesBefore = routes();
    const std::string resolverBefore = readFile("/etc/resolv.conf");
    input_ = std::make_unique<Input>(xvfb_.display());
    ASSERT_TRUE(input_->ok());
    client_ =
        std::make_unique<Client>(install_, runtime_, xvfb_.display(), etcUpper_, dir_.path() + "/etc-work");

    page("01_splash.png", {"page name=tab_velmar_splash_page visible"}, 10);
    page("02_privacy.png",
         {"button name=privacy_accept_btn visible text=确认", "privacy_reject_btn visible text=取消"});
    click({{"tab_main", "tab_velmar_privacy_page"}}, "privacy_accept_btn");

    page("03_phone.png", {"text=欢迎登录Velmar", "name=velmar_phoneno_btn visible text=获得短信验证码"});
    click({{"tab_main", "tab_velmar_phoneno_page"}}, "velmar_phoneno_txt");
    input_->typeDigits("13800138000");
    page("03_phone_typed.png", {"name=velmar_phoneno_txt visible text=13800138000"});
    click({{"tab_main", "tab_velmar_phoneno_page"}}, "velmar_phoneno_btn");

    page("04_sms.png",
         {"name=velmar_smsno_status_txt visible text=6位短信验证码已发送至手机号码:+8613800138000"});
    // The loading dialog has gone before the code is typed.
    client_->dumpUntil([](const std::string& s) { return !has(s, "xml_loading shown=1"); });
    click({{"tab_main", "tab_velmar_smscode_page"}}, "velmar_smscode_txt");
    input_->typeDigits("123456");
    page("04_sms_code.png", {"name=velmar_smscode_send_btn visible text=发送验证码"});
    click({{"tab_main", "tab_velmar_smscode_page"}}, "velmar_smscode_send_btn");

    page("05_home.png", {"name=velmar_home_page visible", "name=velmar_status visible text=点击加速"});
    client_->dumpUntil([](const std::string& s) { return !has(s, "xml_loading shown=1"); });
    click({kMain, {"velmr_main_tab", "velmar_home_page"}, {"velmar_connecting", "P1"}}, "velmar_before_btn");

    page("06_connecting.png", {"name=P2 visible"});
    page("07_connected.png", {"name=P3 visible", "name=velmar_status visible text=00:00:0"});
    // The tunnel stands for real: device, routes into it, the server pinned
    // to the gateway, the DNS filter, the resolver file in the overlay.
    EXPECT_TRUE(ns::linkExists(kTunName));
    EXPECT_TRUE(ns::hasRoute("0.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(ns::hasRoute("128.0.0.0", 1, "10.128.225.117"));
    EXPECT_TRUE(ns::hasRoute(kServerAddr, 32, kGatewayAddr));
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos);
    EXPECT_TRUE(has(readFile(etcUpper_ + "/resolv.conf"), "qorclient"))
        << readFile(etcUpper_ + "/resolv.conf");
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

    click({kMain, {"velmr_main_tab", "velmar_home_page"}}, "velmar_main_mine_btn");
    page("08_account.png", {"name=velmar_mine_page visible", "name=mine_id_txt visible text=10001",
                            "name=mine_phoneno_txt visible text=13800138000", "text=普通会员"});
    click({kMain, {"velmr_main_tab", "velmar_mine_page"}}, "velmar_mine_logout_btn");

    page("09_after_logout.png", {"name=velmar_phoneno_btn visible text=获得短信验证码"});
    // Logout disconnected first and signed the device out.
    EXPECT_TRUE(eventually([] { return !ns::linkExists(kTunName); }));
    bool logoutSent = false;
    for (const auto& c : backend_->calls())
        logoutSent = logoutSent || c.method == "account.LogoutDevice";
    EXPECT_TRUE(logoutSent);

    ASSERT_EQ(kill(client_->pid(), SIGTERM), 0);
    const int status = client_->waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << client_->stderrText();
    EXPECT_EQ(WEXITSTATUS(status), 0) << client_->stderrText().substr(0, 3000);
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
