#pragma once
// Readers that turn configuration text into option invocations: files with
// nested includes, texts in memory, the command line and comma-separated
// pushed lists, plus inline blocks (<tag> ... </tag>) carrying a multi-line
// value. Each line is split by the line tokenizer and handed to option_add.

#include <cstddef>
#include <cstdio>

#include "common/tunproxy/base/buffer.h"

namespace tunproxy {

struct options;
struct env_set;

constexpr int OPTION_INCLUDE_DEPTH_MAX = 10;
// Configuration files one options record reads in all: the depth alone lets
// k includes per file read k^10 files.
constexpr int OPTION_FILES_READ_MAX = 100;
constexpr int OPTION_LINE_SIZE = 256;
// A configuration file (or standard input) larger than this is refused.
constexpr size_t CONFIG_FILE_SIZE_MAX = 4u << 20;

// Reads a file (path "stdin" reads standard input). A file that is not a
// regular file, is larger than CONFIG_FILE_SIZE_MAX or holds a NUL byte is
// refused whole (reported with the line of the NUL). depth is the caller's
// nesting depth (0 at the top); top_file/top_line name the place that asked.
// Past OPTION_FILES_READ_MAX files for the record, no further file is read
// (reported once).
void config_file_read(options* o, const char* path, int depth, const char* top_file, int top_line,
                      unsigned msglevel, unsigned permission_mask, env_set* es);
// One option per line of text. depth is the nesting depth of the text's
// source (0 at the top; a connection block passes its own).
void config_text_read(const char* label, options* o, const char* text, int depth, unsigned msglevel,
                      unsigned permission_mask, env_set* es);
// argv[0] is the program; with no option the usage text ends the process.
void command_line_options_parse(options* o, int argc, char** argv, unsigned msglevel,
                                unsigned permission_mask, env_set* es);
// Comma-separated options pushed by a peer; always true.
bool pushed_options_apply(options* o, buffer* buf, unsigned permission_mask, env_set* es);
void client_options_file_import(options* o, const char* path, unsigned msglevel, unsigned permission_mask,
                                env_set* es);
void config_string_import(options* o, const char* text, unsigned msglevel, unsigned permission_mask,
                          env_set* es);

// Where an inline block takes its further lines from.
struct line_source {
    int kind = 0;  // LINE_SOURCE_FILE or LINE_SOURCE_BUFFER
    FILE* file = nullptr;
    buffer* text = nullptr;
};
constexpr int LINE_SOURCE_FILE = 1;
constexpr int LINE_SOURCE_BUFFER = 2;

bool line_source_next(line_source* src, char line[OPTION_LINE_SIZE]);
bool inline_block_check(line_source* src, char** p, gc_arena* gc);
char* inline_block_read(line_source* src, const char* end_tag, gc_arena* gc);
void option_name_strip_dashes(char** p);

// Flags of pushed lists: level 1, an error, an options error, category 0x0B.
constexpr unsigned PUSH_OPTIONS_MSGLEVEL = 0x0B008021u;

}  // namespace tunproxy
