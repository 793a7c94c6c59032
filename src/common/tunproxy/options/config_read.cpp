/*
 * Turns configuration text from files, memory, the command line and pushed lists into calls of
 * option_add, one call per option. Files are first read whole and checked, then replayed line by
 * line through an in-memory stream. Files and texts share one sequence for each line: split it
 * into items, strip leading dashes, let an inline block pull its further lines from the same
 * source, then hand the vector on. Because the block reader advances the caller's own stream or
 * buffer, the outer loop resumes after the end tag. Include depth travels as an argument, while
 * the count of files read lives in the options record.
 */
#include "common/tunproxy/options/config_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/option_table.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/base/platform.h"
#include "common/tunproxy/base/tokenizer.h"
#include "common/tunproxy/options/usage.h"

namespace tunproxy {

namespace {

constexpr int kItems = OPTION_MAX_PARAMETERS;  // items a line may hold
// First capacity of the inline block buffer; it doubles from here as the block grows.
constexpr int kBlockStart = 2048;

// Vector of 16 item slots and one more that always stays null.
struct param_vector {
    // All slots start null and the splitter is told to fill at most kItems of them, so a scan for
    // the end of the items stops at the last slot at the latest.
    char* p[kItems + 1] = {};
};

// Reads one physical line of at most OPTION_LINE_SIZE characters into line.
// A longer line is drained to its end; *too_long tells the caller.
bool file_line(FILE* f, char line[OPTION_LINE_SIZE + 1], bool* too_long) {
    *too_long = false;
    if (!std::fgets(line, OPTION_LINE_SIZE + 1, f)) return false;
    const size_t n = std::strlen(line);
    // The newline counts towards the limit: 255 characters plus a newline give n = 256 ending in a
    // newline and pass, while 256 characters before the newline fill the array without it and are
    // drained as too long.
    if (n == OPTION_LINE_SIZE && line[n - 1] != '\n') {
        // The rest of this line is part of the same option: never a new one.
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {}
        *too_long = true;
    }
    return true;
}

void report_long_line(const char* file, int line_num, const char* line, unsigned msglevel) {
    TUN_MSG(msglevel, "In %s:%d: Maximum optione line length (%d) exceeded, line starts with %s", file,
            line_num, OPTION_LINE_SIZE, line);
}

// The whole file in memory, read by bytes: a NUL byte would hide the rest
// of its line from the line reader, a device or FIFO could feed it for
// ever, and a folder reads as empty. Each of those is refused (reported).
bool config_bytes_read(const char* path, bool is_stdin, const char* top_file, int top_line, unsigned msglevel,
                       std::string* out) {
    // Standard input skips the regular-file test, so a pipe or terminal works there, but the size
    // limit and the NUL check below still apply to it.
    int fd = STDIN_FILENO;
    if (!is_stdin) {
        // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the type
        // test could refuse it.
        fd = platform_open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            TUN_MSG(msglevel, "In %s:%d: Error opening configuration file: %s", top_file, top_line, path);
            return false;
        }
        struct stat st {};
        // The test is made on the open descriptor, not the path, so it describes the very file
        // that is read below.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            TUN_MSG(msglevel, "In %s:%d: Configuration file %s is not a regular file", top_file, top_line,
                    path);
            return false;
        }
        // Non-blocking mode was only wanted for the open; it is cleared again before the reads.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    bool ok = true;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read before any data arrived is no error; the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            TUN_MSG(msglevel, "In %s:%d: Error reading configuration file: %s", top_file, top_line, path);
            ok = false;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so out never grows past the limit; a file of exactly
        // CONFIG_FILE_SIZE_MAX bytes is still accepted.
        if (out->size() + static_cast<size_t>(n) > CONFIG_FILE_SIZE_MAX) {
            TUN_MSG(msglevel, "In %s:%d: Configuration file %s is larger than %d bytes", top_file, top_line,
                    path, static_cast<int>(CONFIG_FILE_SIZE_MAX));
            ok = false;
            break;
        }
        out->append(chunk, static_cast<size_t>(n));
    }
    // Only a descriptor opened here is closed; standard input stays open for later readers.
    if (!is_stdin) ::close(fd);
    if (!ok) return false;
    const size_t nul = out->find('\0');
    if (nul != std::string::npos) {
        int line = 1;
        for (size_t i = 0; i < nul; ++i)
            if ((*out)[i] == '\n') ++line;
        TUN_MSG(msglevel, "In %s:%d: NUL byte in configuration file, nothing of it is read", path, line);
        return false;
    }
    return true;
}

}  // namespace

void option_name_strip_dashes(char** p) {
    // Only the pointer moves, the text is not changed: "--port" becomes "port". A bare "--" stays
    // as it is, since stripping it would leave an empty name.
    if (p[0] && std::strlen(p[0]) > 2 && p[0][0] == '-' && p[0][1] == '-') p[0] += 2;
}

bool line_source_next(line_source* src, char line[OPTION_LINE_SIZE]) {
    switch (src->kind) {
        case LINE_SOURCE_FILE:
            // fgets keeps the newline and returns at most 255 characters, so a longer line inside
            // a block arrives in several pieces that are joined again when appended.
            return std::fgets(line, OPTION_LINE_SIZE, src->file) != nullptr;
        case LINE_SOURCE_BUFFER: {
            if (!buffer_read_token(src->text, '\n', line)) return false;
            const size_t n = std::strlen(line);
            // The token reader drops the delimiter, so the newline is put back to match what the
            // file branch delivers. With 254 characters the newline and terminator just fit; a
            // full array of 255 gets none.
            if (n < OPTION_LINE_SIZE - 1) {
                line[n] = '\n';
                line[n + 1] = '\0';
            }
            return true;
        }
        default:
            assertion_failed_break("options.c", 2358, "0");
    }
}

// Collects lines up to the end tag into a growing work buffer and returns a copy owned by gc. The
// tag line is consumed but not stored, so the source is left at the line after it.
char* inline_block_read(line_source* src, const char* end_tag, gc_arena* gc) {
    buffer work = buffer_alloc(kBlockStart);
    char line[OPTION_LINE_SIZE];
    const size_t tag_len = std::strlen(end_tag);
    bool ended = false;
    while (line_source_next(src, line)) {
        // A prefix comparison after leading blanks: an indented end tag counts, and so does one
        // followed by other text on its line.
        if (!std::strncmp(skip_leading_blanks(line), end_tag, tag_len)) {
            ended = true;
            break;
        }
        const int n = static_cast<int>(std::strlen(line));
        // One byte more than the line is asked for, so that the terminator added after the loop
        // still has room.
        if (!buf_safe(&work, n + 1)) {
            size_t cap = static_cast<size_t>(work.capacity);
            // Doubles until the line and terminator fit: 2000 bytes held plus a line of 100 need
            // 2101, so a capacity of 2048 becomes 4096.
            while (static_cast<size_t>(BLEN(&work)) + static_cast<size_t>(n) + 1 > cap)
                cap *= 2;
            if (cap > static_cast<size_t>(BUF_SIZE_MAX - 1)) {
                TUN_MSG(LOG_FATAL, "fatal buffer size error, size=%lu", static_cast<unsigned long>(cap));
            }
            buffer bigger = buffer_alloc(cap);
            buf_copy(&bigger, &work);
            std::memset(work.data, 0, static_cast<size_t>(work.capacity));
            buffer_free(&work);
            work = bigger;
        }
        buf_write(&work, line, n);
    }
    // The source ran out first. This is only a warning: everything after the opening tag has been
    // consumed and is returned as the value.
    if (!ended) TUN_MSG(LOG_WARNING, "WARNING: Endtag %s missing", end_tag);
    buffer_null_terminate(&work);
    char* out = gc_strdup(BSTR(&work), gc);
    std::memset(work.data, 0, static_cast<size_t>(work.capacity));
    buffer_free(&work);
    return out;
}

// Recognises a line whose single item has the form <tag> and rewrites the vector as if the value
// had been a parameter: <ca> becomes "ca", "[[INLINE]]" and the block's text. Any other vector is
// left untouched and nothing is read from src.
bool inline_block_check(line_source* src, char** p, gc_arena* gc) {
    if (!p[0] || p[1]) return false;
    const size_t n = std::strlen(p[0]);
    // The length test keeps a lone "<" or ">" from being taken for a tag.
    if (n < 2 || p[0][0] != '<' || p[0][n - 1] != '>') return false;
    // Cuts the closing bracket in place, so the items must be writable; the copy then starts after
    // the opening one.
    p[0][n - 1] = '\0';
    p[0] = gc_strdup(p[0] + 1, gc);
    char end_tag[OPTION_LINE_SIZE];
    std::snprintf(end_tag, sizeof end_tag, "</%s>", p[0]);
    p[1] = gc_strdup("[[INLINE]]", gc);
    p[2] = inline_block_read(src, end_tag, gc);
    p[3] = nullptr;
    return true;
}

void config_file_read(options* o, const char* path, int depth, const char* top_file, int top_line,
                      unsigned msglevel, unsigned permission_mask, env_set* es) {
    // From here on depth is this file's own level, and it is what option_add receives. A caller at
    // depth 9 may still open a file at level 10; a caller at 10 is refused.
    ++depth;
    if (depth > OPTION_INCLUDE_DEPTH_MAX) {
        TUN_MSG(msglevel,
                "In %s:%d: Maximum recursive include levels exceeded in include attempt of file %s -- "
                "probably you "
                "have a configuration file that tries to include itself.",
                top_file, top_line, path);
        return;
    }
    // The flag lives in the options record, so later refusals for the same record return silently.
    if (o->config_files_read >= OPTION_FILES_READ_MAX) {
        if (!o->config_files_capped) {
            o->config_files_capped = true;
            TUN_MSG(msglevel,
                    "In %s:%d: Maximum number of configuration files (%d) read, no more are read (first "
                    "refused: %s) -- probably a configuration file includes itself more than once.",
                    top_file, top_line, OPTION_FILES_READ_MAX, path);
        }
        return;
    }
    // Counted before the open, so files that are missing or refused use up the allowance too.
    ++o->config_files_read;
    const bool is_stdin = !std::strcmp(path, "stdin");
    std::string bytes;
    // An empty file is valid and holds no options; leaving here also avoids fmemopen with size
    // zero, which some implementations reject. The stream reads directly from bytes, which must
    // therefore outlive it.
    if (!config_bytes_read(path, is_stdin, top_file, top_line, msglevel, &bytes) || bytes.empty()) return;
    // The checked bytes are read as the file was: same line limits, same inline blocks.
    FILE* f = ::fmemopen(bytes.data(), bytes.size(), "r");
    if (!f) {
        TUN_MSG(msglevel, "In %s:%d: Error opening configuration file: %s", top_file, top_line, path);
        return;
    }
    char line[OPTION_LINE_SIZE + 1];
    int line_num = 0;
    bool too_long = false;
    while (file_line(f, line, &too_long)) {
        ++line_num;
        if (too_long) {
            // Reported and skipped whole: a cut option must not run.
            report_long_line(path, line_num, line, msglevel);
            continue;
        }
        const char* text = line;
        // A UTF-8 byte order mark would otherwise become part of the first option's name.
        if (line_num == 1 && !std::strncmp(text, "\xEF\xBB\xBF", 3)) text += 3;
        param_vector v;
        if (split_parameter_line(text, v.p, kItems, path, line_num, msglevel, &o->gc)) {
            option_name_strip_dashes(v.p);
            // The block reader shares f, so the lines it takes are not seen again by this loop.
            line_source src{LINE_SOURCE_FILE, f, nullptr};
            inline_block_check(&src, v.p, &o->gc);
            option_add(o, v.p, path, line_num, depth, msglevel, permission_mask, es);
        }
    }
    std::fclose(f);
}

void config_text_read(const char* label, options* o, const char* text, int depth, unsigned msglevel,
                      unsigned permission_mask, env_set* es) {
    // Unlike the file reader, depth is not raised here: the text counts as part of its source, so
    // level 10 is still read.
    if (depth > OPTION_INCLUDE_DEPTH_MAX) {
        TUN_MSG(msglevel,
                "In %s:%d: Maximum recursive include levels exceeded in include attempt of file %s -- "
                "probably you "
                "have a configuration file that tries to include itself.",
                label, 0, label);
        return;
    }
    if (!text) return;
    buffer multi;
    // multi is a read view over the caller's text, and its offset is also used to index text
    // directly in the copies below.
    buffer_set_read(&multi, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    int line_num = 0;
    for (;;) {
        // One line up to its newline, read here so an over-long one is seen.
        const int start = multi.offset;
        // The position after the newline (1-based), or -1 without one.
        const int after = buffer_index_of_byte(&multi, '\n');
        const int idx = after > 0 ? after - 1 : -1;
        const int len = idx >= 0 ? idx : BLEN(&multi);
        // No bytes and no newline means the end of the text; an empty line has idx 0 and is still
        // counted.
        if (len == 0 && idx < 0) break;
        ++line_num;
        char line[OPTION_LINE_SIZE];
        // The same limit as for files: 255 characters pass. A longer line keeps only its start for
        // the report and is skipped whole.
        if (len > OPTION_LINE_SIZE - 1) {
            std::memcpy(line, text + start, OPTION_LINE_SIZE - 1);
            line[OPTION_LINE_SIZE - 1] = '\0';
            report_long_line(label, line_num, line, msglevel);
            buf_advance(&multi, idx >= 0 ? idx + 1 : len);
            continue;
        }
        std::memcpy(line, text + start, static_cast<size_t>(len));
        line[len] = '\0';
        // The line must be passed before the split, because an inline block reads on from multi
        // and has to start at the following line.
        buf_advance(&multi, idx >= 0 ? idx + 1 : len);
        param_vector v;
        if (split_parameter_line(line, v.p, kItems, label, line_num, msglevel, &o->gc)) {
            option_name_strip_dashes(v.p);
            line_source src{LINE_SOURCE_BUFFER, nullptr, &multi};
            inline_block_check(&src, v.p, &o->gc);
            option_add(o, v.p, label, line_num, depth, msglevel, permission_mask, es);
        }
        if (BLEN(&multi) == 0) break;
    }
}

void command_line_options_parse(options* o, int argc, char** argv, unsigned msglevel,
                                unsigned permission_mask, env_set* es) {
    if (argc <= 1) usage();
    // A single argument without dashes is taken as a configuration file: "prog client.conf" acts
    // like "prog --config client.conf".
    if (argc == 2 && std::strncmp(argv[1], "--", 2) != 0) {
        char* p[kItems + 1] = {};
        p[0] = gc_strdup("config", &o->gc);
        p[1] = argv[1];
        option_add(o, p, nullptr, 0, 0, msglevel, permission_mask, es);
        return;
    }
    for (int i = 1; i < argc; ++i) {
        char* p[kItems + 1] = {};
        if (std::strncmp(argv[i], "--", 2) != 0) {
            // Unless msglevel ends the process, parsing goes on with the word itself as the option
            // name.
            TUN_MSG(msglevel,
                    "I'm trying to parse \"%s\" as an --option parameter but I don't see a leading '--'",
                    argv[i]);
            p[0] = argv[i];
        } else {
            p[0] = argv[i] + 2;
        }
        int j = 1;
        // Parameters run up to the next argument starting with "--", so a value cannot begin that
        // way. Stopping at kItems keeps the last slot null.
        for (; j < kItems && i + j < argc; ++j) {
            const char* arg = argv[i + j];
            if (!std::strncmp(arg, "--", 2)) break;
            p[j] = argv[i + j];
        }
        option_add(o, p, nullptr, 0, 0, msglevel, permission_mask, es);
        // Steps over the parameters taken; the loop's own increment covers the name. For "--remote
        // host 1194 --verb 3", i is 1 and j ends at 3, so the next round starts at 4, "--verb".
        i += j - 1;
    }
}

// Pushed items take a shorter path than configuration lines: dashes are not stripped and inline
// blocks are not recognised. The caller's permission_mask goes to option_add with each item, and a
// null buf applies nothing.
bool pushed_options_apply(options* o, buffer* buf, unsigned permission_mask, env_set* es) {
    char line[TOKEN_LINE_SIZE];
    int line_num = 0;
    // Each item is bounded by the token reader; the count bounds the loop.
    while (buf && buffer_read_token(buf, ',', line)) {
        ++line_num;
        param_vector v;
        if (split_parameter_line(line, v.p, kItems, "[PUSH-OPTIONS]", line_num, PUSH_OPTIONS_MSGLEVEL,
                                 &o->gc))
            option_add(o, v.p, "[PUSH-OPTIONS]", line_num, 0, PUSH_OPTIONS_MSGLEVEL, permission_mask, es);
    }
    return true;
}

void client_options_file_import(options* o, const char* path, unsigned msglevel, unsigned permission_mask,
                                env_set* es) {
    TUN_MSG(log_category(0x22) | 3, "OPTIONS IMPORT: reading client specific options from: %s", path);
    config_file_read(o, path, 0, path, 0, msglevel, permission_mask, es);
}

void config_string_import(options* o, const char* text, unsigned msglevel, unsigned permission_mask,
                          env_set* es) {
    config_text_read("[CONFIG-STRING]", o, text, 0, msglevel, permission_mask, es);
}

}  // namespace tunproxy
