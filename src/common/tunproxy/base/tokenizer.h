#pragma once
// Splits one line of text into parameters by blanks, double and single
// quotes, backslash escapes and comment characters (';' or '#').

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

constexpr int OPTION_MAX_PARAMETERS = 16;
constexpr int OPTION_PARAMETER_SIZE = 256;

// Stores at most n items in p[0..n-1] (each a new text, from gc when given,
// else from the heap) and returns their count; 0 for an empty or comment-only
// line and on every error, which is reported at msglevel (LOG_FATAL in it
// ends the process after the report). A line that holds more than n items is
// an error too: a cut command line must never run truncated.
int split_parameter_line(const char* line, char** p, int n, const char* file, int line_num, unsigned msglevel,
                         gc_arena* gc);

}  // namespace tunproxy
