/*
 * Prepares the environment and arguments of outside programs and runs them. An environment set is
 * a linked list of "name=value" texts, and env_set_put keeps one entry per name by removing the
 * old one before adding the new. An argument vector holds heap-owned items and, built alongside
 * them, a separate command line text. Callers fill both, and execve_and_report hands them to
 * tunnel_execve and turns a nonzero status into a log message. In the environment code a null
 * arena means heap memory that must be freed explicitly. The process-wide script-security level
 * feeds execve_allowed and env_entry_allowed.
 */
#include "common/tunproxy/base/misc.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/tokenizer.h"
#include "common/tunproxy/base/win32.h"

namespace tunproxy {

namespace {
std::atomic<int> g_script_security{SSEC_BUILT_IN};

char* heap_strdup(const char* s) {
    return gc_strdup(s ? s : "", nullptr);
}
}  // namespace

int script_security_get() {
    return g_script_security.load();
}
void script_security_set(int level) {
    g_script_security.store(level);
}

// --- environment sets ---

env_set* env_set_new() {
    auto* es = static_cast<env_set*>(std::calloc(1, sizeof(env_set)));
    if (!es) fatal_out_of_memory();
    return es;
}

// Does nothing for a set that lives in an arena, since its entries belong to that arena. Heap
// entries are wiped before they are freed because their values may be passwords.
void env_set_free(env_set* es) {
    if (!es || es->gc) return;
    env_item* e = es->list;
    while (e) {
        env_item* next = e->next;
        string_wipe(e->string);
        std::free(e->string);
        std::free(e);
        e = next;
    }
    std::free(es);
}

// Compares only up to the first '=' or the end, so "PATH=/bin" matches a bare "PATH", while "A=1"
// and "AB=1" differ because just one name ends at the second character. Case matters.
bool env_entry_same_name(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const bool end_a = *a == '=' || *a == '\0';
        const bool end_b = *b == '=' || *b == '\0';
        if (end_a || end_b) return end_a && end_b;
        if (*a != *b) return false;
    }
}

// Cuts one copy in two at the first '=': "A=b=c" gives "A" and "b=c". Both results point into the
// same block, so with a null arena only *name may be freed, and that releases the value too.
// Without a '=' the whole text is the name, the value is null and the result is false.
bool env_entry_split(const char* str, char** name, char** value, gc_arena* gc) {
    TUN_ASSERT_AT("misc", __LINE__, str);
    TUN_ASSERT_AT("misc", __LINE__, name && value);
    char* copy = gc_strdup(str, gc);
    char* eq = std::strchr(copy, '=');
    *name = copy;
    *value = nullptr;
    if (!eq) return false;
    *eq = 0;
    *value = eq + 1;
    return true;
}

char* env_entry_join(const char* name, const char* value, gc_arena* gc) {
    TUN_ASSERT_AT("misc", __LINE__, name);
    if (!value) value = "";
    // The 2 extra bytes are for the '=' and the closing NUL.
    buffer out = buffer_alloc_gc(std::strlen(name) + std::strlen(value) + 2, gc);
    buffer_append_printf(&out, "%s=%s", name, value);
    return BSTR(&out);
}

bool env_list_remove(env_item** list, const char* str, bool owned_by_heap) {
    // Walks the links rather than the entries, so removing the first entry updates the list head
    // by the same assignment as any other.
    for (env_item** link = list; *link; link = &(*link)->next) {
        env_item* e = *link;
        if (!env_entry_same_name(e->string, str)) continue;
        *link = e->next;
        if (owned_by_heap) {
            string_wipe(e->string);
            std::free(e->string);
            std::free(e);
        }
        return true;
    }
    return false;
}

// Adds at the front without looking for duplicates; env_set_put removes the old entry first. The
// text is copied, so str may be temporary.
void env_list_push(env_item** list, const char* str, gc_arena* gc) {
    auto* e = static_cast<env_item*>(gc_arena_malloc(sizeof(env_item), true, gc));
    e->string = gc_strdup(str, gc);
    e->next = *list;
    *list = e;
}

// In a heap set, str must not be the text of one of the set's own entries: the removal frees that
// text before the push copies it.
void env_set_put(env_set* es, const char* str) {
    TUN_ASSERT_AT("misc", __LINE__, es);
    TUN_ASSERT_AT("misc", __LINE__, str);
    env_list_remove(&es->list, str, es->gc == nullptr);
    env_list_push(&es->list, str, es->gc);
}

void env_set_remove(env_set* es, const char* str) {
    TUN_ASSERT_AT("misc", __LINE__, es);
    TUN_ASSERT_AT("misc", __LINE__, str);
    env_list_remove(&es->list, str, es->gc == nullptr);
}

// Both texts are filtered before they are joined, the name down to letters, digits and
// underscores, so a '=' in the name cannot move the border between name and value. A null value
// removes the variable, whereas an empty one stores "name=". Names of a single character fail the
// assertion.
void env_set_add(env_set* es, const char* name, const char* value) {
    // The reported text keeps the blank before the parenthesis.
    TUN_ASSERT_TEXT("misc", __LINE__, name && strlen(name) > 1, "name && strlen (name) > 1");
    gc_scope gc;
    char* clean_name = string_replace_bad_chars_copy(name, CC_ALNUM | CC_UNDERBAR, 0, 0, gc.get());
    char* clean_value = value ? string_replace_bad_chars_copy(value, CC_PRINT, 0, 0, gc.get()) : nullptr;
    TUN_ASSERT_AT("misc", __LINE__, es);
    if (clean_value)
        env_set_put(es, env_entry_join(clean_name, clean_value, gc.get()));
    else
        env_set_remove(es, clean_name);
}

void setenv_str_safe(env_set* es, const char* name, const char* value) {
    // The prefix takes 7 bytes and the NUL one, so names of up to 56 characters fit. A longer name
    // is reported and not set, rather than stored under a cut-off name.
    char buf[64];
    if (bounded_snprintf(buf, sizeof buf, "TUNNEL_%s", name))
        env_set_add(es, buf, value);
    else
        TUN_MSG(LOG_WARNING, "setenv_str_safe: name overflow");
}

// A negative index means no suffix: ("dev", 2) gives "dev_2" and ("dev", -1) gives "dev". The 16
// spare bytes cover the underscore, up to ten digits and the NUL.
const char* env_name_indexed(const char* name, int i, gc_arena* gc) {
    buffer out = buffer_alloc_gc(std::strlen(name) + 16, gc);
    if (i >= 0)
        buffer_append_printf(&out, "%s_%d", name, i);
    else
        buffer_append_printf(&out, "%s", name);
    return BSTR(&out);
}

void env_set_add_int(env_set* es, const char* name, int value, int i) {
    gc_scope gc;
    char buf[64];
    bounded_snprintf(buf, sizeof buf, "%d", value);
    env_set_add(es, env_name_indexed(name, i, gc.get()), buf);
}

void env_set_add_indexed(env_set* es, const char* name, const char* value, int i) {
    gc_scope gc;
    env_set_add(es, env_name_indexed(name, i, gc.get()), value);
}

void env_set_add_counter(env_set* es, const char* name, uint64_t value) {
    char buf[64];
    bounded_snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
    env_set_add(es, name, buf);
}

void env_set_add_start_time(env_set* es, unsigned value) {
    char buf[64];
    bounded_snprintf(buf, sizeof buf, "%u", value);
    env_set_add(es, "daemon_start_time", buf);
}

// Entries of src replace those of the same name in es. Each is pushed to the front, so the copied
// entries end up in the reverse of their order in src.
void env_set_inherit(env_set* es, const env_set* src) {
    TUN_ASSERT_AT("misc", __LINE__, es);
    if (!src) return;
    for (const env_item* e = src->list; e; e = e->next)
        env_set_put(es, e->string);
}

void env_set_log(unsigned msglevel, const env_set* es) {
    if (!es || !log_level_enabled(msglevel)) return;
    int i = 0;
    // The index also advances for password entries that are not printed, so a gap in the logged
    // numbers marks a hidden entry.
    for (const env_item* e = es->list; e; e = e->next, ++i)
        if (env_entry_printable(e->string)) TUN_MSG(msglevel, "ENV [%d] '%s'", i, e->string);
}

// Only the array is allocated; its strings still belong to es, so the set must outlive the array
// and stay unchanged while it is used. A null set gives an array holding just the terminator.
const char** env_set_to_array(const env_set* es, bool allowed_only, gc_arena* gc) {
    size_t n = 0;
    for (const env_item* e = es ? es->list : nullptr; e; e = e->next)
        ++n;
    // Sized for the whole list even when filtering leaves entries out, plus one slot for the
    // closing null.
    const size_t bytes = array_size_checked(n + 1, sizeof(char*), 0);
    auto** out = static_cast<const char**>(gc_arena_malloc(bytes, true, gc));
    size_t i = 0;
    for (const env_item* e = es ? es->list : nullptr; e; e = e->next) {
        if (allowed_only && !env_entry_allowed(e->string)) continue;
        TUN_ASSERT_AT("misc", __LINE__, i < n);
        out[i++] = e->string;
    }
    out[i] = nullptr;
    return out;
}

// A case-sensitive prefix test on the entry text: "password=x" and "password_1=x" match,
// "my_password=x" does not.
bool env_is_password(const char* str) {
    return str && std::strncmp(str, "password", 8) == 0;
}
bool env_entry_allowed(const char* str) {
    return script_security_get() >= SSEC_PW_ENV || !env_is_password(str);
}
// Unlike env_entry_allowed, this ignores the security level: passwords stay out of the log even
// when children may receive them.
bool env_entry_printable(const char* str) {
    return !env_is_password(str);
}
bool execve_allowed(unsigned flags) {
    return (flags & S_SCRIPT) ? script_security_get() >= SSEC_SCRIPTS
                              : script_security_get() >= SSEC_BUILT_IN;
}

// --- argument vectors ---

void argv_zero(argv* a) {
    *a = argv{};
}

// Items and command line are released with std::free, so whatever is pushed must come from malloc.
// The vector is left empty and can be filled again.
void argv_free(argv* a) {
    for (size_t i = 0; a->items && i < a->argc; ++i)
        std::free(a->items[i]);
    std::free(a->items);
    std::free(a->cmdline);
    argv_zero(a);
}

// Smallest power of two not below n: 5 gives 8, 8 stays 8 and 0 gives 1. The assertion catches the
// shift running out of bits, which would otherwise loop forever at zero.
size_t next_power_of_2(size_t n) {
    size_t ret = 1;
    while (ret < n) {
        ret <<= 1;
        TUN_ASSERT_AT("argv", __LINE__, ret > 0);
    }
    return ret;
}

// Grows only. The item pointers move to the new array without copying their texts, and calloc
// leaves the slots after them null, which keeps the list terminated.
void argv_reserve(argv* a, size_t n) {
    if (a->capacity >= n) return;
    if (n > 0x3FFFFFFF) TUN_MSG(LOG_FATAL, "attemped allocation of excessively large array");
    auto** items = static_cast<char**>(std::calloc(n, sizeof(char*)));
    if (!items) fatal_out_of_memory();
    for (size_t i = 0; i < a->argc; ++i)
        items[i] = a->items[i];
    std::free(a->items);
    a->items = items;
    a->capacity = n;
}

void argv_make_room(argv* a) {
    argv_reserve(a, next_power_of_2(a->argc + 2));
}

void argv_push(argv* a, char* item) {
    // One slot for the item and one for the terminating null: with argc 3, 5 slots are needed and
    // 8 are reserved.
    const size_t newargc = a->argc + 2;
    TUN_ASSERT_AT("argv", __LINE__, newargc > a->argc);
    argv_reserve(a, next_power_of_2(newargc));
    a->items[a->argc++] = item;
}

void argv_cmdline_append(argv* a, const char* str, bool quote) {
    const char* old = a->cmdline;
    // Counts the old text with its separating blank, the new text, the optional quotes and the
    // NUL. Appending x in quotes to "ip" takes 3 + 1 + 2 + 1 = 7 bytes.
    const size_t n = (old ? std::strlen(old) + 1 : 0) + std::strlen(str) + (quote ? 2 : 0) + 1;
    auto* out = static_cast<char*>(std::malloc(n));
    if (!out) fatal_out_of_memory();
    std::snprintf(out, n, "%s%s%s%s%s", old ? old : "", old ? " " : "", quote ? "\"" : "", str,
                  quote ? "\"" : "");
    // Freed only after the new line is written, since the old text is one of its sources.
    std::free(a->cmdline);
    a->cmdline = out;
}

const char* argv_cmdline(const argv* a) {
    return a->cmdline;
}

// Gives the file name without directory and last extension as a heap text the caller frees:
// "/etc/up.sh" gives "up". A backslash counts as a separator only when the path has no '/'. The
// result is null when nothing remains, as for ".sh".
char* argv_command_name(const char* path) {
    if (!path) return nullptr;
    const char* base = std::strrchr(path, '/');
    if (!base) base = std::strrchr(path, '\\');
    base = base ? base + 1 : path;
    char* name = heap_strdup(base);
    if (char* dot = std::strrchr(name, '.')) *dot = 0;
    if (!*name) {
        std::free(name);
        return nullptr;
    }
    return name;
}

// Returns the next blank-separated word as a heap copy and moves the cursor just past it; null
// means the text is used up.
char* argv_next_term(const char** cursor) {
    const char* p = *cursor;
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* start = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const size_t termlen = static_cast<size_t>(p - start);
    *cursor = p;
    if (!termlen) return nullptr;
    TUN_ASSERT_AT("argv", __LINE__, termlen > 0);
    auto* term = static_cast<char*>(std::malloc(termlen + 1));
    if (!term) fatal_out_of_memory();
    std::memcpy(term, start, termlen);
    term[termlen] = 0;
    return term;
}

namespace {

// Handles the format word by word. A placeholder is recognized only when it is the whole word, and
// a word not starting with '%' is taken literally, so "--mtu=%d" would consume no argument. The
// order of the va_arg calls must match the order of the placeholders.
void argv_format_list(argv* a, const char* format, va_list args) {
    gc_scope gc;
    // Gives even an empty format an allocated, null-terminated item array.
    argv_reserve(a, 1);
    const char* f = format;
    while (char* term = argv_next_term(&f)) {
        if (term[0] != '%') {
            // The vector now owns term, so this branch skips the free at the end of the loop.
            argv_push(a, term);
            argv_cmdline_append(a, term, false);
            continue;
        }
        char num[64];
        if (!std::strcmp(term, "%s")) {
            const char* s = va_arg(args, const char*);
            if (!s) s = "";
            // A null or empty string still becomes an item, which keeps the positions of later
            // arguments fixed.
            argv_push(a, heap_strdup(s));
            argv_cmdline_append(a, s, true);
        } else if (!std::strcmp(term, "%sc")) {
            const char* s = va_arg(args, const char*);
            if (!s) {
                argv_push(a, heap_strdup(""));
                argv_cmdline_append(a, "echo", false);
            } else {
                char* parms[OPTION_MAX_PARAMETERS + 1] = {};
                // One command string can become several items, as with a script path followed by
                // its own options. If the split yields nothing, the whole string is used as one
                // item; the command line gets the unsplit text either way.
                const int n = split_parameter_line(s, parms, OPTION_MAX_PARAMETERS, "SCRIPT-ARGV", 0,
                                                   LOG_DEBUG_TRACE, gc.get());
                if (n > 0) {
                    for (int i = 0; i < n; ++i)
                        argv_push(a, heap_strdup(parms[i]));
                } else {
                    argv_push(a, heap_strdup(s));
                }
                argv_cmdline_append(a, s, false);
            }
        } else if (!std::strcmp(term, "%d")) {
            bounded_snprintf(num, sizeof num, "%d", va_arg(args, int));
            argv_push(a, heap_strdup(num));
            argv_cmdline_append(a, num, false);
        } else if (!std::strcmp(term, "%u")) {
            bounded_snprintf(num, sizeof num, "%u", va_arg(args, unsigned));
            argv_push(a, heap_strdup(num));
            argv_cmdline_append(a, num, false);
        } else if (!std::strcmp(term, "%s/%d")) {
            const char* s = va_arg(args, const char*);
            const int d = va_arg(args, int);
            buffer out = buffer_alloc_gc(std::strlen(s ? s : "") + 32, gc.get());
            buffer_append_printf(&out, "%s/%d", s ? s : "", d);
            argv_push(a, heap_strdup(BSTR(&out)));
            argv_cmdline_append(a, BSTR(&out), false);
        } else if (!std::strcmp(term, "%s%sc")) {
            const char* s1 = va_arg(args, const char*);
            const char* s2 = va_arg(args, const char*);
            if (!s1) s1 = "";
            if (!s2) s2 = "";
            buffer out = buffer_alloc_gc(std::strlen(s1) + std::strlen(s2) + 1, gc.get());
            buffer_append_printf(&out, "%s%s", s1, s2);
            argv_push(a, heap_strdup(BSTR(&out)));
            // The item carries the full path but the command line only the short name: "/etc/" and
            // "up.sh" give the item "/etc/up.sh" and the text "up".
            if (char* cmd = argv_command_name(BSTR(&out))) {
                argv_cmdline_append(a, cmd, false);
                std::free(cmd);
            }
        } else {
            std::free(term);
            TUN_ASSERT_AT("argv", __LINE__, 0);
        }
        std::free(term);
    }
}

}  // namespace

void argv_format(argv* a, const char* format, ...) {
    // Old contents go first, so no argument may point into a's own items or command line.
    argv_free(a);
    va_list ap;
    va_start(ap, format);
    argv_format_list(a, format, ap);
    va_end(ap);
}

void argv_format_cat(argv* a, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    argv_format_list(a, format, ap);
    va_end(ap);
}

// Copies the items shifted up by one: three items fill slots 1 to 3 and argc becomes 4. Slot 0 is
// null until argv_prepend fills it, so until then the list reads as empty to code that stops at
// the first null.
argv argv_duplicate(const argv* a) {
    argv ret;
    const size_t n = a ? a->argc : 0;
    argv_reserve(&ret, next_power_of_2(n + 2));
    ret.argc = 1;  // slot 0 stays empty for a head
    for (size_t i = 0; i < n; ++i)
        ret.items[ret.argc++] = heap_strdup(a->items[i]);
    if (a && a->cmdline) ret.cmdline = heap_strdup(a->cmdline);
    return ret;
}

argv argv_prepend(const argv* a, const char* head) {
    argv ret = argv_duplicate(a);
    ret.items[0] = heap_strdup(head);
    // The copied command line lacks the head, so it is dropped and rebuilt with the head in front.
    std::free(ret.cmdline);
    ret.cmdline = nullptr;
    argv_cmdline_append(&ret, head ? head : "", false);
    if (a && a->cmdline) argv_cmdline_append(&ret, a->cmdline, false);
    return ret;
}

const char* argv_to_text(const argv* a, gc_arena* gc) {
    if (!a->items) return gc_strdup("", gc);
    return string_array_join(const_cast<const char* const*>(a->items), gc);
}

void argv_log(unsigned msglevel, const argv* a) {
    if (log_level_enabled(msglevel)) {
        gc_scope gc;
        TUN_MSG(msglevel, "%s", argv_to_text(a, gc.get()));
    } else if (msglevel & LOG_FATAL) {
        // A fatal message must end the process even when its level is not being logged.
        fatal_stop();
    }
}

void argv_log_netsh(const argv* a) {
    gc_scope gc;
    TUN_MSG(1, "%s: %s", "NETSH", argv_to_text(a, gc.get()));
}

// --- command runs ---

const char* exit_status_text(int status, gc_arena* gc) {
    buffer out = buffer_alloc_gc(256, gc);
    if (status == -1) buffer_append_printf(&out, "external program did not execute -- ");
    buffer_append_printf(&out, "returned error code %d", status);
    return BSTR(&out);
}

// Only status 0 counts as success. S_FATAL takes effect through the log message, so with a null
// error_message a failure is merely returned as false.
bool execve_and_report(const argv* a, const env_set* es, unsigned flags, const char* error_message) {
    const int status = tunnel_execve(es, a, flags);
    if (status == 0) return true;
    if (error_message) {
        gc_scope gc;
        TUN_MSG((flags & S_FATAL) ? LOG_FATAL : LOG_WARNING, "%s: %s", error_message,
                exit_status_text(status, gc.get()));
    }
    return false;
}

bool run_script(const argv* a, const env_set* es, unsigned flags, const char* hook) {
    char text[256];
    bounded_snprintf(text, sizeof text, "WARNING: Failed running command (%s)", hook);
    return execve_and_report(a, es, flags, text);
}

void run_up_down_script(const char* command, const char* arg, int dev_index, const char* dev_type,
                        int tun_mtu, int link_mtu, const char* ifconfig_local, const char* ifconfig_remote,
                        const char* context, const char* signal_text, const char* script_type, env_set* es) {
    if (signal_text) env_set_add(es, "signal", signal_text);
    env_set_add(es, "script_context", context ? context : "");
    env_set_add_int(es, "tun_mtu", tun_mtu, -1);
    env_set_add_int(es, "link_mtu", link_mtu, -1);
    // A null arg removes "dev" from the set; it is accepted only when there is no command to run.
    env_set_add(es, "dev", arg);
    if (dev_type) env_set_add(es, "dev_type", dev_type);
    env_set_add_int(es, "dev_idx", dev_index, -1);
    if (!ifconfig_local) ifconfig_local = "";
    if (!ifconfig_remote) ifconfig_remote = "";
    if (!context) context = "";
    // The variables above are set even without a script, so es carries them for later use; only
    // script_type depends on a command.
    if (!command) return;
    TUN_ASSERT_AT("misc", __LINE__, arg);
    env_set_add(es, "script_type", script_type);
    argv a;
    // The command may expand to several items, and the remaining seven follow it in this fixed
    // order, empty ones included.
    argv_format(&a, "%sc %s %d %d %s %s %s", command, arg, tun_mtu, link_mtu, ifconfig_local, ifconfig_remote,
                context);
    argv_log(1, &a);
    run_script(&a, es, S_SCRIPT | S_FATAL, "--up/--down");
    argv_free(&a);
}

}  // namespace tunproxy
