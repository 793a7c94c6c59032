#pragma once
// File-system calls of the option-driven path that take UTF-8 path names,
// and the privilege, scheduling and memory-locking operations it names but
// does not use here (they fail or warn the way callers expect).

#include <sys/stat.h>

#include <cstdio>

namespace tunproxy {

FILE* platform_fopen(const char* path, const char* mode);
// flags are O_* values; a created file gets mode 0644 less the umask.
// Returns the descriptor or -1.
int platform_open(const char* path, int flags);
// As platform_open for a file the program writes or reads as a whole (log,
// status, configuration): never through a symbolic link, never a device,
// FIFO or folder (-1 with errno ELOOP or EINVAL), and O_TRUNC applies only
// once the target is known to be a regular file. The descriptor blocks.
int platform_open_regular(const char* path, int flags, int mode = 0644);
// Access check with the execute bit of mode dropped (mode 1 alone tests
// that the path exists); 0 when allowed.
int platform_access(const char* path, int mode);
int platform_stat(const char* path, struct stat* buf);
bool platform_unlink(const char* path);
int platform_chdir(const char* dir);
// With a directory: fatal (not offered); without one: nothing.
void platform_chroot(const char* dir);

// User and group changes are not offered: a lookup by name is fatal and
// returns false; the switches do nothing.
struct platform_state_user {
    const char* username = nullptr;
};
struct platform_state_group {
    const char* groupname = nullptr;
};
bool platform_user_get(const char* username, platform_state_user* state);
void platform_user_set(const platform_state_user* state);
bool platform_group_get(const char* groupname, platform_state_group* state);
void platform_group_set(const platform_state_group* state);

void platform_nice(int niceval);
void platform_mlockall(bool print_msg);
bool platform_system_ok(int status);
// Sleeps for the log's status-check error delay.
void platform_sleep_error_delay();

}  // namespace tunproxy
