#pragma once
// Options compatibility strings: the short comma-separated description of
// the link-relevant settings two peers exchange, and its comparison.

#include <cstddef>

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

struct options;
struct frame;
struct tuntap_t;

constexpr int OPTION_STRING_SIZE = 256;

// tt may be null (a temporary record is made from the options). remote:
// describe the settings as the peer should see them.
char* options_string(const options* o, const frame* f, const tuntap_t* tt, bool remote, gc_arena* gc);
char* options_string_version(const char* s, gc_arena* gc);
// actual_len: the length of the peer's buffer (0 answers true).
bool options_cmp_equal(char* actual, const char* expected, size_t actual_len);
void options_warning(char* actual, const char* expected);
void options_warning_safe(char* actual, const char* expected, size_t actual_len);

}  // namespace tunproxy
