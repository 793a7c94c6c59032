// Process-wide set-up of a program that runs the option-driven path.
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/options/cached_time.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/instance/instance.h"
#include "common/tunproxy/base/win32.h"
#include "common/tunproxy/base/win32_signal.h"

namespace tunproxy {

namespace {

win32_signal g_signal_source;
bool g_title_saved = false;

}  // namespace

// The seed mixes seconds with microseconds, so two starts within one second still differ. If the
// clock read fails, seeding is skipped and rand runs its default sequence, from which
// fragment_state_new would then draw its first sequence id.
bool process_setup() {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) == 0)
        std::srand(static_cast<unsigned>(tv.tv_sec) ^ static_cast<unsigned>(tv.tv_usec));
    log_state_reset();
    syscall_check_levels_reset();
    win32_global_init();
    cached_time_refresh();
    // A fatal stop takes the opened device, its routes and scripts down
    // first, so nothing is left behind on the machine.
    engine_hooks_update([](engine_hooks& h) {
        // Assigning a fresh struct first drops hooks set earlier, so the device hook is the one
        // added on top of the defaults.
        h.fatal_exit = fatal_exit_hooks{};
        h.fatal_exit.detach_device = abort_open_tun;
    });
    return true;
}

// A named exit event selects service mode and leaves the console alone.
void setup_signal_source(const options* o) {
    if (o->exit_event_name) {
        win32_signal_open(&g_signal_source, WSO_FORCE_SERVICE, o->exit_event_name,
                          o->exit_event_initial_state);
        return;
    }
    win32_signal_open(&g_signal_source, WSO_FORCE_CONSOLE, nullptr, false);
    if (g_signal_source.mode == WSO_MODE_CONSOLE) {
        // The old title is saved once per process; a second save would record the title set below.
        if (!g_title_saved) {
            console_title_save();
            g_title_saved = true;
        }
        set_console_title(o->config);
    }
}

void close_signal_source() {
    win32_signal_close(&g_signal_source);
}

// False means neither option was given and the caller can go on.
bool check_mktun_options(const options* o) {
    if (!o->persist_config) return false;
    if (!o->dev) TUN_MSG(0xB000, "You must define %s", "TUN/TAP device (--dev)");
    if (o->ce.remote || o->ifconfig_local || o->ifconfig_remote_netmask)
        TUN_MSG(LOG_FATAL | LOG_USAGE, "options --mktun or --rmtun should only be used together with --dev");
    TUN_MSG(
        0x8010,
        "options --mktun and --rmtun are not available on your operating system.  Please check 'man tun' "
        "(or 'tap'), whether your system supports using 'ifconfig %s create' / 'destroy' to create/remove "
        "persistant tunnel interfaces.",
        o->dev ? o->dev : "");
    return true;
}

// Both returns are false because the process is not detached here.
bool become_daemon(const options* o) {
    if (!o->daemon) return false;
    TUN_ASSERT_TEXT("init.c", __LINE__, !o->inetd, "!options->inetd");
    errno = ENOSYS;
    TUN_MSG(0x110, "daemon() failed or unsupported");
    return false;
}

// An explicit device name wins. Otherwise the last path part is used: "/dev/net/tun" gives "tun".
// The result points into a copy held by o->gc.
void dev_from_dev_node(options* o) {
    if (o->dev || !o->dev_node) return;
    char* copy = gc_strdup(o->dev_node, &o->gc);
    char* slash = std::strrchr(copy, '/');
    if (!slash) slash = std::strrchr(copy, '\\');
    o->dev = slash ? slash + 1 : copy;
}

}  // namespace tunproxy
