/*
 * Provides the Windows-style services the tunnel code relies on: version queries, the system
 * folder, a lock around network commands, running outside programs, and checks on file names and
 * temporary paths. The system folder has to be set before a program is run with an environment
 * set, because the default PATH is built from it. Network commands are serialised in two stages, a
 * mutex between this process's threads and then a named semaphore. Failures from the platform
 * layer are turned into last-error codes before they are logged.
 */
#include "common/tunproxy/win32.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/tunproxy/error.h"
#include "common/tunproxy/tap.h"
#include "common/tunproxy/tokenizer.h"
#include "platform/kernel/calllog.h"
#include "platform/kernel/kernel.h"
#include "platform/netshell/netshell.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"
#include "platform/sysinfo/sysinfo.h"

namespace tunproxy {

namespace kernel = qor::platform::kernel;
namespace netcmdlock = qor::platform::netcmdlock;
namespace process = qor::platform::process;
namespace sysinfo = qor::platform::sysinfo;

namespace {

// Call this before the log call, while errno still belongs to the failed operation.
void set_last_error_from_errno(int e) {
    kernel::setLastError(kernel::errorFromErrno(e));
}

// --- version ---
}  // namespace

bool windows_version_at_least(int major, int minor) {
    const sysinfo::WindowsVersion v = sysinfo::windowsVersion();
    // The minor number counts only when the majors are equal: 10.0 is at least 6.2 although 0 is
    // less than 2.
    return v.major > major || (v.major == major && v.minor >= minor);
}

// The bounds are tested from oldest to newest, and the first one missed decides the class. Version
// 6.1 passes the first three tests and misses 6.2, giving 2; 10.0 passes them all and gives 3.
int windows_version_class() {
    if (!windows_version_at_least(5, 1)) TUN_MSG(LOG_FATAL, "Error: Windows version must be XP or greater.");
    if (!windows_version_at_least(6, 0)) return 0;
    if (!windows_version_at_least(6, 1)) return 1;
    if (!windows_version_at_least(6, 2)) return 2;
    return 3;
}

// The answer describes the system, not whether this process itself is a 32-bit one.
bool is_wow64() {
    return sysinfo::is64BitSystem();
}

const char* windows_version_text(gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    const int cls = windows_version_class();
    switch (cls) {
        case 0:
            buffer_append_printf(&out, "5.1%s", " (Windows XP)");
            break;
        case 1:
            buffer_append_printf(&out, "6.0%s", " (Windows Vista)");
            break;
        case 2:
            buffer_append_printf(&out, "6.1%s", " (Windows 7)");
            break;
        case 3:
            buffer_append_printf(&out, "6.2%s", " (Windows 8 or greater)");
            break;
        default:
            TUN_MSG(LOG_ERROR, "Unknown Windows version: %d", cls);
            buffer_append_printf(&out, "0.0%s", " (unknown)");
            break;
    }
    buffer_append_printf(&out, is_wow64() ? " 64bit" : " 32bit");
    return BSTR(&out);
}

// --- system folder ---

namespace {
// Guards the pointer only, not the text behind it. A pointer obtained from win_sys_path_peek or
// win_sys_path_get stays valid until the folder is set again or win32_global_uninit runs.
std::mutex g_sys_path_m;
char* g_win_sys_path = nullptr;
}  // namespace

void system_dir_from_env(env_set* es) {
    const auto root = sysinfo::environmentVariable("SystemRoot");
    if (!root || root->empty()) {
        kernel::setLastError(203);  // the variable was not found
        TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Cannot find environmental variable %s", "SystemRoot");
    }
    // The longest value accepted without this message is 255 characters.
    if (root->size() >= 256)
        TUN_MSG(LOG_FATAL, "String overflow attempting to read environmental variable %s", "SystemRoot");
    set_system_dir(root->c_str(), es);
}

// A null dir forgets the folder and leaves the environment set alone. Do not pass in the pointer
// win_sys_path_peek returned: the old copy is freed before dir is duplicated.
void set_system_dir(const char* dir, env_set* es) {
    {
        std::lock_guard lock(g_sys_path_m);
        std::free(g_win_sys_path);
        g_win_sys_path = dir ? gc_strdup(dir, nullptr) : nullptr;
    }
    if (es && dir) env_set_add(es, "SystemRoot", dir);
}

const char* win_sys_path_peek() {
    std::lock_guard lock(g_sys_path_m);
    return g_win_sys_path;
}

// Unlike win_sys_path_peek, this asserts that the folder has been set, so use it where a null
// could not be handled.
const char* win_sys_path_get() {
    const char* p;
    {
        std::lock_guard lock(g_sys_path_m);
        p = g_win_sys_path;
    }
    TUN_ASSERT_TEXT("win32", 1071, p, "win_sys_path");
    return p;
}

// --- process-wide start and end ---

void win32_global_init() {
    kernel::callLog().record("win32", "global_init");
}

void win32_global_uninit() {
    net_command_semaphore_close();
    std::lock_guard lock(g_sys_path_m);
    std::free(g_win_sys_path);
    g_win_sys_path = nullptr;
    kernel::callLog().record("win32", "global_uninit");
}

// --- net-command lock ---

win32_semaphore::win32_semaphore() = default;
win32_semaphore::~win32_semaphore() = default;

namespace {

// Applies to each stage of the lock separately. With 1000 ms, net_command_semaphore_lock may wait
// nearly a second for the mutex and then another for the semaphore.
std::atomic<uint32_t> g_netcmd_timeout{NET_COMMAND_TIMEOUT_MS};

// The record is shared by the threads of this process: the thread that runs
// a command holds this mutex from the lock to the release, so a second
// thread waits here instead of finding the record locked.
std::timed_mutex g_record_m;
// Tells close and release whether the calling thread already owns g_record_m. A timed_mutex is not
// recursive, so the owner must not lock it a second time.
thread_local bool t_holds_record = false;

}  // namespace

win32_semaphore& net_command_semaphore() {
    static win32_semaphore s;
    return s;
}

void net_command_timeout_set(uint32_t ms) {
    g_netcmd_timeout.store(ms);
}

void win32_semaphore_clear(win32_semaphore* s) {
    s->handle.reset();
    s->locked = false;
    s->name = nullptr;
}

// A missing handle counts as success: if the semaphore could not be created, commands still run,
// held apart only by the mutex within this process. False means a failed or timed-out wait, and
// the caller decides what follows.
bool win32_semaphore_lock(win32_semaphore* s) {
    if (!s->handle) return true;
    // This level does not nest; a second lock without a release in between trips the assertion.
    TUN_ASSERT_AT("win32", 704, !s->locked);
    const uint32_t timeout = g_netcmd_timeout.load();
    if (debug_level_get() >= 7)
        TUN_MSG(LOG_DEBUG_TRACE,
                "Attempting to lock Win32 semaphore '%s' prior to net shell command (timeout = %d "
                "sec)",
                s->name, static_cast<int>(timeout / 1000));
    switch (s->handle->lock(timeout)) {
        case netcmdlock::LockResult::Failed:
            set_last_error_from_errno(errno);
            TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Wait failed on Win32 semaphore '%s'", s->name);
            return false;
        case netcmdlock::LockResult::TimedOut:
            if (debug_level_get() >= 7)
                TUN_MSG(LOG_DEBUG_TRACE, "Wait on Win32 semaphore '%s' timed out after %d milliseconds",
                        s->name, static_cast<int>(timeout));
            return false;
        case netcmdlock::LockResult::Locked:
            break;
    }
    if (debug_level_get() >= 7) TUN_MSG(LOG_DEBUG_TRACE, "Locked Win32 semaphore '%s'", s->name);
    s->locked = true;
    return true;
}

void win32_semaphore_release(win32_semaphore* s) {
    if (!s->handle) return;
    TUN_ASSERT_AT("win32", 733, s->locked);
    if (debug_level_get() >= 7) TUN_MSG(LOG_DEBUG_TRACE, "Releasing Win32 semaphore '%s'", s->name);
    if (!s->handle->release()) {
        set_last_error_from_errno(errno);
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "ReleaseSemaphore failed on Win32 semaphore '%s'", s->name);
    }
    // Cleared even when the release failed, so that close_locked does not try to release the same
    // semaphore again.
    s->locked = false;
}

void net_command_semaphore_create() {
    win32_semaphore& s = net_command_semaphore();
    // Resetting the record drops any handle still in it, so it starts from a known state.
    win32_semaphore_clear(&s);
    s.name = NET_COMMAND_SEMAPHORE_NAME;
    s.handle = netcmdlock::NetCommandLock::create(s.name);
    if (s.handle) {
        if (debug_level_get() >= 7) TUN_MSG(LOG_DEBUG_TRACE, "Created Win32 semaphore '%s'", s.name);
    } else {
        set_last_error_from_errno(errno);
        // Only a warning: the handle stays null, and win32_semaphore_lock then lets callers
        // through.
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "WARNING: Cannot create Win32 semaphore '%s'", s.name);
    }
}

namespace {

// Touches the shared record without taking g_record_m, so the caller should already hold it. A
// semaphore that is still locked is released before its handle goes away.
void close_locked(win32_semaphore& s) {
    if (!s.handle) return;
    if (s.locked) win32_semaphore_release(&s);
    if (debug_level_get() >= 7) TUN_MSG(LOG_DEBUG_TRACE, "Closing Win32 semaphore '%s'", s.name);
    s.handle.reset();
}

}  // namespace

void net_command_semaphore_close() {
    // The owner goes straight to the record, since waiting for its own mutex would never end. The
    // mutex stays held until net_command_semaphore_release.
    if (t_holds_record) {
        close_locked(net_command_semaphore());
        return;
    }
    std::lock_guard lock(g_record_m);
    close_locked(net_command_semaphore());
}

// Takes the mutex first and the semaphore second, so only one thread of this process at a time
// waits on the shared record.
void net_command_semaphore_lock() {
    const uint32_t timeout = g_netcmd_timeout.load();
    if (!t_holds_record) {
        if (!g_record_m.try_lock_for(std::chrono::milliseconds(timeout))) {
            TUN_MSG(LOG_FATAL, "Cannot lock net command semaphore");
            return;
        }
        t_holds_record = true;
    }
    win32_semaphore& s = net_command_semaphore();
    // Each release closes the handle, so a later lock normally has to create it anew.
    if (!s.handle) net_command_semaphore_create();
    if (!win32_semaphore_lock(&s)) TUN_MSG(LOG_FATAL, "Cannot lock net command semaphore");
}

// Undoes the lock in reverse: semaphore, handle, then mutex. Were the mutex freed first, the next
// thread could find this thread's handle in the record just before it is closed. The mutex is also
// given back when there was no handle to release.
void net_command_semaphore_release() {
    win32_semaphore& s = net_command_semaphore();
    win32_semaphore_release(&s);
    close_locked(s);
    if (t_holds_record) {
        t_holds_record = false;
        g_record_m.unlock();
    }
}

// --- outside programs ---

char* env_block(const env_set* es) {
    // The result is a malloc block the caller frees. Entries lie back to back, each with its NUL,
    // and an empty string ends them: "A=1\0B=2\0\0". A null set gives null, which tunnel_execve
    // takes as having no environment to pass.
    if (!es) return nullptr;
    const char* sys = win_sys_path_get();
    char default_path[256];
    if (!bounded_snprintf(default_path, sizeof default_path, "PATH=%s\\System32;%s;%s\\System32\\Wbem", sys,
                          sys, sys))
        TUN_MSG(LOG_WARNING, "env_block: default path truncated to %s", default_path);

    // Counts an upper bound: refused entries and the default path are included even if they are
    // not copied. The initial 1 is for the closing NUL.
    size_t nchars = 1;
    for (const env_item* e = es->list; e; e = e->next)
        nchars += std::strlen(e->string) + 1;
    nchars += std::strlen(default_path) + 2;
    auto* block = static_cast<char*>(std::calloc(nchars, 1));
    if (!block) fatal_out_of_memory();
    char* p = block;
    bool path_seen = false;
    for (const env_item* e = es->list; e; e = e->next) {
        if (std::strncmp(e->string, "PATH=", 5) == 0) path_seen = true;
        if (!env_entry_allowed(e->string)) continue;
        const size_t n = std::strlen(e->string) + 1;
        std::memcpy(p, e->string, n);
        p += n;
    }
    if (!path_seen) {
        TUN_MSG(1, "env_block: add %s", default_path);
        const size_t n = std::strlen(default_path) + 1;
        std::memcpy(p, default_path, n);
        p += n;
    }
    *p = 0;
    return block;
}

const char* command_line_from_argv(const argv* a, gc_arena* gc) {
    // Each argument may need three more characters, a space and two quotes, and the 1 is for the
    // NUL. Replacing characters one for one below keeps this size sufficient.
    size_t size = 1;
    for (size_t i = 0; a && i < a->argc; ++i)
        size += std::strlen(a->items[i]) + 3;
    buffer out = buffer_alloc_gc(size, gc);
    for (size_t i = 0; a && i < a->argc; ++i) {
        std::string arg = a->items[i];
        bool blank = false;
        for (char& c : arg) {
            const auto u = static_cast<unsigned char>(c);
            // Control characters and quotes become underscores before the blank test, so a tab
            // does not cause quoting but a space does: the argument a b"c comes out as "a b_c"
            // within quotes. tunnel_execve only logs this text; the program receives the unchanged
            // arguments.
            if (u < 32 || u == 127 || c == '"') c = '_';
            if (std::isspace(static_cast<unsigned char>(c))) blank = true;
        }
        if (i) buffer_append_printf(&out, " ");
        if (blank)
            buffer_append_printf(&out, "\"%s\"", arg.c_str());
        else
            buffer_append_printf(&out, "%s", arg.c_str());
    }
    return BSTR(&out);
}

const char16_t* utf8_to_wide(const char* utf8, gc_arena* gc) {
    std::u16string w;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
    while (*s) {
        uint32_t cp;
        int extra;
        if (*s < 0x80) {
            cp = *s;
            extra = 0;
        } else if ((*s & 0xE0) == 0xC0) {
            cp = *s & 0x1F;
            extra = 1;
        } else if ((*s & 0xF0) == 0xE0) {
            cp = *s & 0x0F;
            extra = 2;
        } else if ((*s & 0xF8) == 0xF0) {
            cp = *s & 0x07;
            extra = 3;
        } else {
            // A byte that cannot start a sequence yields one replacement character and is skipped
            // alone.
            cp = 0xFFFD;
            extra = 0;
        }
        ++s;
        for (int k = 0; k < extra; ++k, ++s) {
            // The offending byte is not consumed, so it is decoded afresh: C3 28 gives the
            // replacement character followed by "(". The closing NUL also fails this test, which
            // keeps a cut-off sequence from reading past the end.
            if ((*s & 0xC0) != 0x80) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (*s & 0x3F);
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // Code points above 0xFFFF need a surrogate pair. For 0x1F600 the remainder is 0xF600;
            // its upper bits give 0xD83D and its lower ten bits 0xDE00.
            cp -= 0x10000;
            w += static_cast<char16_t>(0xD800 | (cp >> 10));
            w += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
        } else {
            w += static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    auto* out = static_cast<char16_t*>(gc_arena_malloc((w.size() + 1) * sizeof(char16_t), false, gc));
    std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
    return out;
}

// Waits for the program and returns its exit code. An empty argument list, a refusal by
// execve_allowed and a failed start all give -1.
int tunnel_execve(const env_set* es, const argv* a, unsigned flags) {
    if (!a || !a->items || !a->items[0]) {
        TUN_MSG(LOG_WARNING, "tunnel_execve: called with empty argv");
        return -1;
    }
    if (!execve_allowed(flags)) {
        static std::atomic<bool> warned{false};
        // exchange hands false to just one caller, so the warning appears once per process even
        // with several threads.
        if (!warned.exchange(true))
            TUN_MSG(LOG_WARNING,
                    "WARNING: External program may not be called unless '--script-security 2' or "
                    "higher is enabled. See --help text or man page for detailed info.");
        return -1;
    }
    process::RunRequest req;
    // Without a block, req.env keeps its default. The loop steps from string to string and stops
    // at the empty one that env_block puts last.
    if (char* block = env_block(es)) {
        std::vector<std::string> env;
        for (const char* p = block; *p; p += std::strlen(p) + 1)
            env.emplace_back(p);
        std::free(block);
        req.env = std::move(env);
    }
    for (size_t i = 0; i < a->argc; ++i)
        req.argv.emplace_back(a->items[i]);
    // The network-shell programs are performed by their Linux counterparts.
    static std::once_flag shell_handlers;
    std::call_once(shell_handlers, [] { qor::platform::netshell::install(); });
    gc_scope gc;
    kernel::callLog().record("win32", std::string("execve ") + command_line_from_argv(a, gc.get()));
    const process::RunResult r = process::commandRunner()->run(req);
    if (!r.started) {
        set_last_error_from_errno(r.error);
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "tunnel_execve: CreateProcess %s failed", a->items[0]);
        return -1;
    }
    return r.exitCode;
}

// Starts this same executable with the words of cmdline and returns at once; only a failed start
// is noticed, never how the new process ends. The first word is kept as an argument after the
// path: "tunnel --verb 3" runs as path, tunnel, --verb, 3.
void fork_to_self(const char* cmdline) {
    const std::string exe = process::executablePath();
    if (exe.empty() || exe.size() >= 256) {
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR,
                "fork_to_self: CreateProcess failed: cannot get module name via GetModuleFileName");
        return;
    }
    process::RunRequest req;
    req.wait = false;
    req.argv.push_back(exe);
    gc_scope gc;
    char* parms[OPTION_MAX_PARAMETERS + 1] = {};
    const int n = split_parameter_line(cmdline ? cmdline : "", parms, OPTION_MAX_PARAMETERS, "fork_to_self",
                                       0, LOG_WARNING, gc.get());
    for (int i = 0; i < n; ++i)
        req.argv.emplace_back(parms[i]);
    const process::RunResult r = process::commandRunner()->run(req);
    if (!r.started) {
        set_last_error_from_errno(r.error);
        TUN_MSG(LOG_WARNING | LOG_WITH_SYSERR, "fork_to_self: CreateProcess failed: %s",
                cmdline ? cmdline : "");
    }
}

// --- files and folders ---

namespace {

// True when fn starts with the reserved name (case-insensitive, '#' = one
// digit) and ends there or continues with an extension.
bool reserved_name_prefix(const char* fn, const char* reserved) {
    const char* f = fn;
    for (const char* r = reserved; *r; ++r, ++f) {
        if (*r == '#') {
            // The end of fn is no digit, so "com" alone stops here instead of reading on.
            if (!std::isdigit(static_cast<unsigned char>(*f))) return false;
        } else if (std::tolower(static_cast<unsigned char>(*f)) != *r) {
            return false;
        }
    }
    // With the digit matched, "com1" and "com1.txt" are reserved, while "com10" and "console" are
    // ordinary names.
    return *f == '\0' || *f == '.';
}

}  // namespace

bool win_safe_filename(const char* fn) {
    // Entries must be lower case, because only the file name's characters are lowered before
    // comparing.
    static const char* const reserved[] = {"con", "prn", "aux", "nul", "com#", "lpt#", "clock$"};
    if (!fn) return false;
    for (const char* r : reserved)
        if (reserved_name_prefix(fn, r)) return false;
    return true;
}

// The result points to one static buffer that the next call writes again, so copy it if it must
// last. With the NUL counted, 259 characters is the longest path that fits; a longer one gives
// null.
const char* temp_directory_get() {
    static char tmpdir[260];
    static std::mutex m;
    std::lock_guard lock(m);
    const std::string path = sysinfo::tempPath();
    if (path.size() + 1 > sizeof tmpdir) {
        TUN_MSG(LOG_WARNING,
                "Could not get temporary directory. Path is too long.  Consider using --tmp-dir");
        return nullptr;
    }
    std::memcpy(tmpdir, path.c_str(), path.size() + 1);
    return tmpdir;
}

const char* overlapped_io_state_letter(io_state iostate) {
    switch (iostate) {
        case io_state::idle:
            return "0";
        case io_state::queued:
            return "Q";
        case io_state::immediate_return:
            return "1";
        default:
            return "?";
    }
}

}  // namespace tunproxy
