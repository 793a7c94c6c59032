#pragma once
// Small engine utilities of the option-driven path: safe file paths, the
// pid file, netmask bit counts, printable copies, the redactor for control
// messages, the compatibility-flag register and the argument-array
// builders option parsing uses.

#include <cstdint>

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

struct argv;
struct env_set;

// dir (or none) joined with a cleaned copy of name; null for ".", ".." or a
// reserved file name. Slashes in name are replaced, so the result never
// leaves dir.
const char* join_safe_path(const char* dir, const char* name, gc_arena* gc);
bool is_absolute_path(const char* path);
bool file_readable(const char* path);
// Writes "<pid>\n"; refuses to follow a symbolic link at path. Failures are
// fatal.
void write_pid_file(const char* path);

int netmask_bit_count(const char* text);
int bit_count8(unsigned value);
const char* printable_copy(const char* text, gc_arena* gc);
const char* system_error_text(uint32_t code, gc_arena* gc);
const char* randomize_hostname(const char* host, gc_arena* gc);
void seed_random();
void sleep_seconds(int n);
int tunnel_popen(const argv* a, const env_set* es);
// "SESS_ID_..." and "echo ..." items lose their values up to the next comma.
const char* redact_control_message(const char* text, gc_arena* gc);

// Bit 0 of flag set: the bits of (flag >> 1) are added to the register
// first. True when any bit of (flag >> 1) is set in it.
bool compat_flag_test(unsigned flag);
void compat_flags_reset();

// Null-terminated arrays of texts in the arena.
constexpr int MAKE_ARG_ARRAY_SLOTS = 18;
const char** make_arg_array(const char* first, const char* line, gc_arena* gc);
const char** inline_lines_array(const char* text, gc_arena* gc);
const char** copy_arg_array(const char* const* array, gc_arena* gc);
const char** extended_arg_array(const char* const* array, gc_arena* gc);

}  // namespace tunproxy
