#pragma once
// One line typed at the console for a prompt, with or without echo. The
// prompt goes to standard error (the saved one when the log took it over);
// a terminal is switched to line mode with echo as asked and restored
// afterwards; anything else is read plainly up to the end of the line.

#include <cstddef>

namespace tunproxy {

constexpr size_t CONSOLE_INPUT_SIZE = 128;

struct win32_signal;

// input: the caller's CONSOLE_INPUT_SIZE bytes. False on any failure, with
// input empty or holding what was read.
bool console_get_input(const char* prompt, bool echo, char* input);

// The descriptors read and written (-1: standard input / standard error).
void console_fds_set(int in_fd, int out_fd);
// Replaces the console for tests of its callers (engine_hooks, with the
// signal source whose exit event ends a wait at the console).
using console_input_fn = bool (*)(const char* prompt, bool echo, char* input, size_t capacity);

}  // namespace tunproxy
