#pragma once
// Environment sets and argument vectors: the two value types the tunnel
// engine runs outside programs with, the runner that reports their failures,
// the up/down script runner and the process-wide script-security level.

#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/owner.h"

namespace tunproxy {

// --- script security ---
constexpr int SSEC_NONE = 0;      // no outside program may run
constexpr int SSEC_BUILT_IN = 1;  // the engine's own commands may run
constexpr int SSEC_SCRIPTS = 2;   // scripts as well
constexpr int SSEC_PW_ENV = 3;    // "password..." variables also reach children
int script_security_get();
void script_security_set(int level);

// Run flags.
constexpr unsigned S_SCRIPT = 1;  // a user script (needs SSEC_SCRIPTS)
constexpr unsigned S_FATAL = 2;   // a failure is fatal

// --- environment sets ---
struct env_item {
    char* string = nullptr;  // "name=value"
    env_item* next = nullptr;
};

// gc == nullptr: the set and its entries are on the heap (env_set_free
// releases them); otherwise they live in that arena.
struct env_set {
    gc_arena* gc = nullptr;
    env_item* list = nullptr;
};

env_set* env_set_new();
void env_set_free(env_set* es);
using env_set_owner = owner<env_set, env_set_free>;
void env_set_add(env_set* es, const char* name, const char* value);
void env_set_put(env_set* es, const char* str);
void env_set_remove(env_set* es, const char* str);
void setenv_str_safe(env_set* es, const char* name, const char* value);
const char* env_name_indexed(const char* name, int i, gc_arena* gc);
void env_set_add_int(env_set* es, const char* name, int value, int i);
void env_set_add_indexed(env_set* es, const char* name, const char* value, int i);
void env_set_add_counter(env_set* es, const char* name, uint64_t value);
void env_set_add_start_time(env_set* es, unsigned value);
void env_set_inherit(env_set* es, const env_set* src);
void env_set_log(unsigned msglevel, const env_set* es);
const char** env_set_to_array(const env_set* es, bool allowed_only, gc_arena* gc);

char* env_entry_join(const char* name, const char* value, gc_arena* gc);
bool env_entry_split(const char* str, char** name, char** value, gc_arena* gc);
bool env_entry_same_name(const char* a, const char* b);
// Unlinks the first entry named like str; the text of a heap-owned entry
// (owned_by_heap) is wiped and freed. True when one was found.
bool env_list_remove(env_item** list, const char* str, bool owned_by_heap);
void env_list_push(env_item** list, const char* str, gc_arena* gc);

bool execve_allowed(unsigned flags);
bool env_entry_allowed(const char* str);
bool env_entry_printable(const char* str);
bool env_is_password(const char* str);

// --- argument vectors ---
struct argv {
    size_t capacity = 0;      // item slots allocated
    size_t argc = 0;          // items in use
    char** items = nullptr;   // null from argc on
    char* cmdline = nullptr;  // the joined command line, or null
};

void argv_zero(argv* a);
void argv_free(argv* a);
// Terms of the format, separated by blanks: literal words, "%s", "%sc",
// "%d", "%u", "%s/%d" and "%s%sc" (see misc.cpp).
void argv_format(argv* a, const char* format, ...);
void argv_format_cat(argv* a, const char* format, ...);
void argv_push(argv* a, char* item);  // takes ownership of a heap text
void argv_make_room(argv* a);
void argv_reserve(argv* a, size_t n);
size_t next_power_of_2(size_t n);
void argv_cmdline_append(argv* a, const char* str, bool quote);
const char* argv_cmdline(const argv* a);
char* argv_command_name(const char* path);
char* argv_next_term(const char** cursor);
argv argv_duplicate(const argv* a);
argv argv_prepend(const argv* a, const char* head);
const char* argv_to_text(const argv* a, gc_arena* gc);
void argv_log(unsigned msglevel, const argv* a);
void argv_log_netsh(const argv* a);

// --- command runs ---
bool execve_and_report(const argv* a, const env_set* es, unsigned flags, const char* error_message);
const char* exit_status_text(int status, gc_arena* gc);
bool run_script(const argv* a, const env_set* es, unsigned flags, const char* hook);
void run_up_down_script(const char* command, const char* arg, int dev_index, const char* dev_type,
                        int tun_mtu, int link_mtu, const char* ifconfig_local, const char* ifconfig_remote,
                        const char* context, const char* signal_text, const char* script_type, env_set* es);

}  // namespace tunproxy
