#include "program/program.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "platform/adapters/adapters.h"
#include "platform/appdirs/appdirs.h"
#include "platform/log/logsink.h"
#include "platform/overlapped/overlapped.h"
#include "platform/resolvconf/resolvguard.h"
#include "program/helper_link.h"
#include "program/service_settings.h"
#include "program/thread_census.h"
#include "program/worker_threads.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "app/user_center.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tun_operation.h"
#include "rpc/accessclient.h"
#include "rpc/rpcproxy.h"
#include "transport/session/session_mgr.h"
#include "ui/gtk/gtk_host.h"
#include "ui/main_dlg.h"
#include "ui/named_ids.h"
#include "ui/port/toolkit_port.h"
#include "ui/res/embedded.h"
#include "ui/ui_dump.h"

// Last: Xlib's macros (None, Status) would hit names of the headers above.
#include <gdk/gdkx.h>

namespace qor::program {

namespace {

using namespace std::chrono_literals;

// How long the exit waits for HTTPS calls still running (they are aborted
// first, so this is only a bound), and then for their threads.
constexpr auto kRpcShutdownWait = 5s;
constexpr auto kWorkerJoinWait = 2s;

// Threads that no abort reached are named in the log; the exit then goes on
// without them.
size_t reportWorkersLeft(const std::vector<std::string>& left) {
    for (const auto& label : left)
        tunproxy::msgInfo("exit: HTTPS worker \"%s\" still running; exiting without it", label.c_str());
    return left.size();
}

// SIGUSR1 (write the window dump, for tests outside the process) taken on a
// thread of its own with sigwait; every other thread has it blocked. The
// session-end signals belong to the power watcher.
class SignalThread {
public:
    static constexpr int kStopSignal = SIGUSR2;
    // Before any other thread exists. A request that still reaches a thread
    // which takes it (one a library started with its own mask) runs a no-op
    // instead of ending the process: the requester asks again.
    static void blockInThisThread() {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        sigset_t set = signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    explicit SignalThread(std::function<void(int)> onSignal)
        : onSignal_(std::move(onSignal)), thread_([this] { loop(); }) {}
    ~SignalThread() {
        stopping_ = true;
        pthread_kill(thread_.native_handle(), kStopSignal);
        thread_.join();
    }

private:
    static sigset_t signals() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGUSR1, kStopSignal})
            sigaddset(&set, s);
        return set;
    }
    void loop() {
        const sigset_t set = signals();
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == kStopSignal && stopping_) return;
            if (sig != kStopSignal) onSignal_(sig);
        }
    }
    std::function<void(int)> onSignal_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The root helper a pkexec start may run: the install's, or the one beside
// a build's executable (which the check refuses unless root owns it).
std::string helperPath() {
    return platform::appdirs::current().helper + "/qorhelper";
}

// The device the helper opens for this client: the engine's first adapter.
std::string tunnelDeviceName() {
    for (const auto& a : platform::adapters::list())
        if (a.componentId == platform::adapters::kTapComponentId) return a.interfaceName;
    return platform::adapters::defaultAdapter().interfaceName;
}

// Every thread the run started has been joined by now; one still there
// would run into static destruction. A join returns before the kernel has
// quite finished the thread's exit, so a thread joined a moment ago may
// still be listed: what is left is looked at again for a short while.
void reportThreadsLeft(const ThreadCensus& atStart) {
    std::vector<std::string> left = threadsStartedSince(atStart, threadCensus());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        left = threadsStartedSince(atStart, threadCensus());
    }
    if (left.empty()) return;
    std::string names;
    for (const auto& n : left)
        names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "qorclient: threads left at exit: %zu (%s)\n", left.size(), names.c_str());
}

void writeDump(ui::Application& app, ui::GtkHost& host, const std::string& path) {
    std::ostringstream out;
    ui::dumpWindows(app, out, [&](ui::HostWindow& w) {
        GtkWidget* widget = host.widgetOf(w);
        GdkWindow* gw = widget ? gtk_widget_get_window(widget) : nullptr;
        char buf[64] = "xid=0";
        if (gw && GDK_IS_X11_WINDOW(gw))
            std::snprintf(buf, sizeof buf, "xid=0x%lx",
                          static_cast<unsigned long>(gdk_x11_window_get_xid(gw)));
        // Whether the screen already shows what this dump describes: a
        // screenshot taken before it may show the page before.
        return std::string(buf) + (host.drawn(w) ? " drawn=1" : " drawn=0");
    });
    // Whole or not at all: a reader never sees half a dump.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << out.str();
        if (!f) {
            std::fprintf(stderr, "qorclient: window dump not written to %s\n", tmp.c_str());
            return;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "qorclient: window dump not moved to %s: %s\n", path.c_str(),
                     std::strerror(errno));
}

// An elevated start (sudo, pkexec) keeps the invoking user's display.
void keepDisplay(const platform::privilege::IPrivilegeCheck* privilege) {
    if (!privilege) return;
    namespace pv = platform::privilege;
    const pv::Environment env = pv::currentEnvironment();
    for (const auto& [key, value] : pv::displayEnvironment(env, pv::systemDisplayProbe())) {
        auto it = env.find(key);
        if (it == env.end() || it->second != value) ::setenv(key.c_str(), value.c_str(), 1);
    }
}

// What the start notices before the log has its file, in order: the
// program's own notes and the lines of the layers below (the power watcher,
// the resolver), which would otherwise reach the terminal. The log's first
// line empties "app.log", so they wait until this copy is known to be the
// one that runs and the log has started; a copy that is not never writes
// them. Lines of the layers below that still come after that go straight to
// the log.
class StartNotes {
public:
    StartNotes() : kept_(std::make_shared<Kept>()) {
        platform::setLogSink([kept = kept_](platform::LogLevel level, std::string_view text) {
            std::unique_lock lock(kept->m);
            if (!kept->written) {
                if (kept->lines.size() < kMaxKept) kept->lines.push_back({true, level, std::string(text)});
                return;
            }
            lock.unlock();
            platform::logLine(level, text);  // the log's own sink by now
        });
    }
    ~StartNotes() {
        // Not written: this copy has no log of its own, and the lines of the
        // layers below have no place to go.
        if (!kept_->written) platform::setLogSink([](platform::LogLevel, std::string_view) {});
    }
    StartNotes(const StartNotes&) = delete;
    StartNotes& operator=(const StartNotes&) = delete;

    void add(std::string note) {
        std::lock_guard lock(kept_->m);
        if (kept_->lines.size() < kMaxKept)
            kept_->lines.push_back({false, platform::LogLevel::Info, std::move(note)});
    }
    // The log has its file: the lines of the layers below go to it from now
    // on, and what was kept goes first.
    void write() {
        tunproxy::log_install_platform_sink();
        std::vector<Line> lines;
        {
            std::lock_guard lock(kept_->m);
            kept_->written = true;
            lines.swap(kept_->lines);
        }
        for (const auto& l : lines) {
            if (l.layer)
                platform::logLine(l.level, l.text);
            else
                tunproxy::msgInfo("%s", l.text.c_str());
        }
    }

private:
    // A bound on what a start that never reaches its log keeps.
    static constexpr size_t kMaxKept = 256;
    struct Line {
        bool layer;  // a line of a layer below (else a note of the program's)
        platform::LogLevel level;
        std::string text;
    };
    struct Kept {
        std::mutex m;
        bool written = false;
        std::vector<Line> lines;
    };
    std::shared_ptr<Kept> kept_;
};

// Why no display opened, naming what the environment pointed at.
std::string noDisplayText() {
    std::string named;
    for (const char* var : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(var);
        if (!value || !*value) continue;
        named += (named.empty() ? "" : ", ") + std::string(var) + "=" + value;
    }
    if (named.empty()) return "no display (set DISPLAY or WAYLAND_DISPLAY)";
    std::string text = "cannot open the display (" + named;
    if (const char* backend = std::getenv("GDK_BACKEND"); backend && *backend)
        text += std::string(", GDK_BACKEND=") + backend;
    return text + ")";
}

// The log's file for this run, back to what it was when the run ends.
class LogFileFor {
public:
    explicit LogFileFor(const char* path) : before_(tunproxy::log_file_path_get()) {
        tunproxy::log_file_path_set(path);
    }
    ~LogFileFor() { tunproxy::log_file_path_set(before_.c_str()); }
    LogFileFor(const LogFileFor&) = delete;
    LogFileFor& operator=(const LogFileFor&) = delete;

private:
    std::string before_;
};

}  // namespace

int runProgram(const ProgramPlatform& platform) {
    const ThreadCensus threadsAtStart = threadCensus();
    StartNotes notes;
    keepDisplay(platform.privilege.get());
    SignalThread::blockInThisThread();
    // A root client guards the resolver file with the program installed
    // beside its helper.
    platform::resolvconf::setGuardProgram(platform::appdirs::current().helper + "/qor-resolvguard");

    // Dumps go to the program's state folder whatever the starting
    // directory, in a folder only this user can read (they hold memory
    // addresses).
    if (platform.crash) {
        const auto r = platform.crash->install(platform::crash::defaultDumpFolder());
        if (!r.handlerInstalled || !r.folderReady)
            std::fprintf(stderr, "qorclient: crash records cannot be written to %s: %s\n",
                         r.dumpFolder.c_str(), std::strerror(r.error));
    }

    app::AppContext::instance();
    app::UserCenter::instance();
    // The log ("app.log" in the current directory) goes to the state folder.
    const std::string dir = app::WideToUtf8(app::getStateDirectory());
    if (::chdir(dir.c_str()) != 0)
        std::fprintf(stderr, "qorclient: cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "qorclient: %s\n", noDisplayText().c_str());
        return 1;
    }

    int exitCode = 0;
    WorkerThreads rpcWorkers;
    size_t workersLeft = 0;
    {
        ui::MessageSystem messages;
        ui::GtkHost host(messages);
        ui::Application app(messages, host.backends());
        ui::ScopedWindowPort port(app);

        std::atomic<ui::Hwnd> mainWnd{ui::kNullHwnd};
        const char* dumpPath = std::getenv("QOR_UI_DUMP");
        const std::string dumpFile = dumpPath ? dumpPath : "";
        SignalThread dumps([&](int) {
            if (!dumpFile.empty()) messages.postTask([&] { writeDump(app, host, dumpFile); });
        });

        // Suspend, resume and the end of the session (SIGTERM, SIGINT,
        // SIGHUP) reach the main window as its power and close messages;
        // before it exists an end of the session ends the start-up.
        namespace pw = platform::power;
        auto onPower = [&](const pw::PowerEvent& e) {
            if (e.kind == pw::PowerEventKind::Suspend || e.kind == pw::PowerEventKind::Resume) {
                messages.postMessage(
                    mainWnd.load(), ui::WM_POWERBROADCAST,
                    e.kind == pw::PowerEventKind::Suspend ? ui::PBT_APMSUSPEND : ui::PBT_APMRESUMEAUTOMATIC);
                return;
            }
            // Decided on the UI thread, in order with everything else: the
            // full close (tunnel down, settings saved, window gone) when the
            // main window is up, else the end of the start-up.
            const int sig = e.signal;
            messages.postTask([&messages, &mainWnd, sig] {
                const ui::Hwnd w = mainWnd.load();
                if (messages.isWindow(w))
                    messages.postMessage(w, sig == SIGHUP ? ui::WM_ENDSESSION : ui::WM_CLOSE,
                                         sig == SIGHUP ? 1 : 0);
                else
                    messages.postQuitMessage(0);
            });
        };
        const bool watchingPower = platform.power && platform.power->start(onPower);

        ui::setUpProgramToolkit(app,
                                app::WideToUtf8(app::getDataDirectory()) + "/" + ui::kSystemResourceFile);
        for (const auto& e : app.uidefErrors())
            notes.add("UI definition: " + e);

        // Decided before anything reaches "app.log": the log's first line
        // starts the file afresh, and the copy that runs writes into it.
        namespace in = platform::instance;
        const in::Acquire lock = platform.instance ? platform.instance->acquire() : in::Acquire::Acquired;
        if (lock == in::Acquire::HeldElsewhere) {
            // The running copy's log is not this copy's to start again.
            ui::messageBox(app, ui::kNullHwnd, "只能运行一个实例!", "错误", ui::MB_OK);
        } else {
            // Without any lock another copy may be writing "app.log": this
            // one keeps its lines out of it.
            std::optional<LogFileFor> noLogFile;
            if (lock == in::Acquire::Failed) {
                noLogFile.emplace("/dev/null");
                std::fprintf(stderr,
                             "qorclient: single-instance lock unusable (errno %d): starting anyway, "
                             "without writing app.log\n",
                             platform.instance->error());
            }
            app::RpcHttpProxy::Options rpcOptions;
            rpcOptions.startThread = [&rpcWorkers](const std::string& label, std::function<void()> fn) {
                return rpcWorkers.start(label, std::move(fn));
            };
            {
                app::CIniAppSettings ini(app::getAppIniPath());
                ServiceSettings service = loadServiceSettings(ini);
                for (const auto& n : service.notes)
                    notes.add(n);
                applyServiceSettings(service, std::move(rpcOptions));
            }
            // Without root, a helper does what needs it: the client's own
            // lock folder is then the user's, before the tunnel takes it.
            std::shared_ptr<HelperLink> helper;
            std::string helperRefused;
            if (platform.privilege && !platform.privilege->check().sufficient()) {
                HelperPlan plan = planHelper(false, helperPath(), systemHelperProbe());
                helperRefused = plan.refused;
                if (plan.way != HelperPlan::Way::Alone) {
                    helper = std::make_shared<HelperLink>(std::move(plan), tunnelDeviceName());
                    helper->useOwnFolders();
                }
            }
            app::AppContext::instance()->init();
            // The log is set up by now (the tunnel object's start): what was
            // kept goes in.
            notes.write();
            // A folder this user cannot write leaves the run without its log,
            // which has nowhere else to say so (a path it refuses, it names
            // itself).
            errno = 0;
            if (!tunproxy::log_file_get() && errno != 0) {
                const int error = errno;
                std::string path = tunproxy::log_file_path_get();
                if (path.empty() || path.front() != '/') path = dir + "/" + path;  // the folder entered above
                std::fprintf(stderr, "qorclient: the log cannot be written to %s: %s\n", path.c_str(),
                             std::strerror(error));
            }
            if (lock == in::Acquire::Failed)
                tunproxy::msgInfo("single-instance lock unusable (errno %d): starting anyway",
                                  platform.instance->error());
            if (const std::string note = platform.instance ? platform.instance->note() : ""; !note.empty())
                tunproxy::msgInfo("single-instance lock: %s", note.c_str());
            const auto privilege = platform.privilege;
            if (privilege && !privilege->check().sufficient())
                tunproxy::msgInfo(helper ? "not privileged: connecting goes through the root helper"
                                         : "not privileged: the pages work, connecting needs root");
            if (!helperRefused.empty())
                tunproxy::msgInfo("root helper not started: %s", helperRefused.c_str());

            ui::MainDlgDeps deps;
            deps.context = app::AppContext::instance();
            deps.user = app::UserCenter::instance();
            deps.rpc = app::RpcHttpProxy::instance();
            if (auto tun = platform.tun) deps.tunAvailable = [tun] { return tun->check().available; };
            if (auto links = platform.links)
                deps.openUrl = [links](const std::string& url, std::function<void()> failed) {
                    const auto r =
                        links->openLink(url, [failed](const platform::launch::LaunchResult& ended) {
                            if (ended.ok) return;
                            tunproxy::msgInfo("link not opened: %s", ended.message.c_str());
                            if (failed) failed();
                        });
                    if (!r.ok) tunproxy::msgInfo("link not opened: %s", r.message.c_str());
                    return r.ok;
                };
            // The helper is opened at the first connect (pkexec asks for the
            // administrator's password then), and again once it was lost; on
            // a worker, so that the window keeps drawing while it is asked.
            if (privilege) {
                deps.askTunnelAccess = [privilege, helper, helperRefused,
                                        &rpcWorkers](std::function<void(app::TunnelAccess)> tell) {
                    if (privilege->check().sufficient()) return tell(app::TunnelAccess::kGranted);
                    // A helper this copy would not trust is not a reason to
                    // run the window as root: the user is told where a
                    // trusted one comes from.
                    if (!helper)
                        return tell(helperRefused.empty() ? app::TunnelAccess::kNeedsRoot
                                                          : app::TunnelAccess::kHelperNotRoot);
                    const uint64_t ticket = helper->ask();
                    if (!rpcWorkers.start("helper-open", [helper, tell, ticket] {
                            tell(helper->ensure(ticket, [&tell] { tell(app::TunnelAccess::kAsking); }));
                        }))
                        tell(app::TunnelAccess::kHelperEnded);
                };
                if (helper) deps.withdrawTunnelAccess = [helper] { helper->withdraw(); };
            }
            if (auto power = platform.power) {
                deps.holdSleep = [power](bool connected) { power->holdSleep(connected); };
                deps.suspendHandled = [power] { power->suspendHandled(); };
                deps.blockShutdown = [power](const std::string& why) -> std::shared_ptr<void> {
                    auto lock = std::make_shared<pw::Inhibitor>(power->blockShutdown(why));
                    if (!lock->held()) return nullptr;
                    return lock;
                };
            }
            ui::CMainDlg dlg(app, deps);
            if (dlg.create() == ui::kNullHwnd) {
                for (const auto& e : dlg.loadErrors())
                    std::fprintf(stderr, "qorclient: main window: %s\n", e.c_str());
                exitCode = 1;
            } else {
                dlg.dispatchMessage(ui::WM_INITDIALOG, 0, 0);
                dlg.centre();
                dlg.show(true);
                mainWnd = dlg.hwnd();
                app.run(dlg.hwnd());
                mainWnd = ui::kNullHwnd;
            }
            // A pkexec still asking for the password ends with the window.
            if (helper) helper->withdraw();
            // Nothing reaches the windows any more; calls still running end
            // with a failure that nobody shows.
            port.remove();
            app::AppContext::instance()->joinTunnelEndCarriers();
            app::RpcHttpProxy::instance()->shutdown(kRpcShutdownWait);
            workersLeft += reportWorkersLeft(rpcWorkers.closeAndJoin(kWorkerJoinWait));
            UdpAccessClient::instance()->stop();
            QorRpcUdpProxy::instance()->stop();
            // The sessions' resend and receive threads: once a session
            // existed they would otherwise run on into static destruction.
            udpcomm::ResendPacketSessionMgr::getInstance().stop();
        }
        if (watchingPower) platform.power->stop();
        // The tunnel's I/O thread, once a tunnel ran; what is still pending
        // on it is aborted.
        platform::overlapped::Poller::stopShared();
        port.remove();
        ui::unregisterProgramClasses(app);
    }
    workersLeft += reportWorkersLeft(rpcWorkers.closeAndJoin(kWorkerJoinWait));
    if (workersLeft > 0) {
        // A thread let go may still be inside a singleton: no static
        // destruction under it.
        std::fflush(nullptr);
        // The lines that said so are still queued, and a thread let go may
        // be copying one in: all of them go out, or are counted, before the end.
        tunproxy::log_write_out_for_exit();
        std::_Exit(exitCode);
    }
    // The log's writer thread, after what it has queued; a line written
    // during static destruction is written by its own thread.
    tunproxy::log_file_end_threads();
    reportThreadsLeft(threadsAtStart);
    return exitCode;
}

ProgramPlatform linuxPlatform() {
    ProgramPlatform p;
    p.crash = std::make_shared<platform::crash::SignalCrashHandler>();
    p.instance = std::make_shared<platform::instance::MachineInstanceLock>();
    p.tun = std::make_shared<platform::tuncheck::DeviceTunCheck>();
    p.links = std::make_shared<platform::launch::XdgLinkOpener>();
    p.power = std::make_shared<platform::power::LinuxPowerEvents>();
    p.privilege = std::make_shared<platform::privilege::ProcessPrivilegeCheck>();
    return p;
}

}  // namespace qor::program
