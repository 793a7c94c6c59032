#pragma once
// The option table: option_add applies one parameter vector (the option
// name without "--" and its parameters) to an options record. Keywords are
// tried in a fixed order; a keyword whose required parameters are missing
// does not match, and a vector no keyword takes is reported as unknown.
//
// One table holds every keyword with its permission class (options.h) and
// its handler, so a keyword cannot have one without the other. A reader's
// mask must share a bit with the class, so a pushed list cannot run scripts
// or name files and a connection block can only set connection-entry
// keywords. The classes of the keywords taken are gathered in the record
// (option_classes_taken), so the instance can act on what a push changed.
//
// Errors are reported at the caller's message flags and leave the record as
// it was for that option; LOG_FATAL in the flags ends the process.

#include <array>

#include "common/tunproxy/buffer.h"

namespace tunproxy {

struct options;
struct env_set;

constexpr int OPTION_KEYWORD_COUNT = 137;
// The names in table order (tests and the refusal texts).
extern const std::array<const char*, OPTION_KEYWORD_COUNT> option_keywords;
// The permission class of a keyword, 0 for an unknown name.
unsigned option_keyword_class(const char* name);

// p: a null-terminated vector of at most 16 items. file null stands for
// the command line.
void option_add(options* o, char** p, const char* file, int line, int depth, unsigned msglevel,
                unsigned permission_mask, env_set* es);

bool option_args_at_most_one(char** p, unsigned msglevel);
void option_script_set(options* o, const char** field, const char* command, const char* name,
                       bool after_chroot);
// True when the command has a problem (logged).
bool script_command_check(const char* description, const char* command, const char* chroot_dir);
int topology_parse(const char* text, unsigned msglevel);
const char* topology_name(int topology);
const char* ipv6_local_without_bits(const char* text, gc_arena* gc);
const char* commas_to_blanks(const char* text, gc_arena* gc);
void dhcp_option_address_add(uint32_t* list, int* len, unsigned msglevel, const char* type, const char* text);

// Process-wide values the table sets besides the record.
int inetd_descriptor_get();
bool pause_on_exit_get();
void option_process_state_reset();

}  // namespace tunproxy
