#pragma once
// Platform support of the tunnel engine: the version test, the system
// folder its command paths are built from, start and end of the process-wide
// services, the lock that serialises network-shell runs across processes,
// the start of outside programs and file-name checks.

#include <cstdint>
#include <memory>

#include "common/tunproxy/buffer.h"
#include "common/tunproxy/misc.h"

namespace qor::platform::netcmdlock {
class NetCommandLock;
}

namespace tunproxy {

// --- version ---
bool windows_version_at_least(int major, int minor);
int windows_version_class();  // 0 XP, 1 Vista, 2 Windows 7, 3 Windows 8 or later
const char* windows_version_text(gc_arena* gc);
bool is_wow64();

// --- system folder ---
void system_dir_from_env(env_set* es);
void set_system_dir(const char* dir, env_set* es);
// The system folder, or null while none is known (no assertion).
const char* win_sys_path_peek();
const char* win_sys_path_get();

// --- process-wide start and end ---
void win32_global_init();
void win32_global_uninit();

// --- net-command lock ---
constexpr const char* NET_COMMAND_SEMAPHORE_NAME = "tunnel_netcmd";
constexpr uint32_t NET_COMMAND_TIMEOUT_MS = 600000;

struct win32_semaphore {
    const char* name = nullptr;
    bool locked = false;
    std::unique_ptr<qor::platform::netcmdlock::NetCommandLock> handle;
    win32_semaphore();
    ~win32_semaphore();
};

void win32_semaphore_clear(win32_semaphore* s);
bool win32_semaphore_lock(win32_semaphore* s);
void win32_semaphore_release(win32_semaphore* s);
void net_command_semaphore_create();
void net_command_semaphore_close();
void net_command_semaphore_lock();
void net_command_semaphore_release();
// The process-wide record (tests read its state).
win32_semaphore& net_command_semaphore();
// Time limit of a lock wait (600 s; tests shorten it).
void net_command_timeout_set(uint32_t ms);

// --- outside programs ---
// Runs the program of the vector with the set as its environment (none:
// ours is inherited) and returns its exit code, or -1 when it did not run or
// the script-security level refused it.
int tunnel_execve(const env_set* es, const argv* a, unsigned flags);
// Heap block of "name=value\0" entries ending with an extra NUL (nullptr for
// no set); the caller frees it.
char* env_block(const env_set* es);
// The command line a program start is described by: arguments with control
// characters and double quotes replaced by '_', quoted when they hold a blank.
const char* command_line_from_argv(const argv* a, gc_arena* gc);
const char16_t* utf8_to_wide(const char* utf8, gc_arena* gc);
// Starts a copy of this program with the given command line and does not wait.
void fork_to_self(const char* cmdline);

// --- files and folders ---
bool win_safe_filename(const char* fn);
const char* temp_directory_get();
// One letter for an overlapped I/O state in traces: 0 "0", 1 "Q", 2 "1", else "?".
enum class io_state : int;  // tap.h
const char* overlapped_io_state_letter(io_state iostate);

}  // namespace tunproxy
