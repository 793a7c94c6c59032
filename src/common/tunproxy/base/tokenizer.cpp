/*
 * Splits a configuration or command line into separate items with a state machine that handles one
 * character at a time. Each finished item is collected in a fixed buffer, then copied into its own
 * allocation and stored in the caller's array. Errors are reported at the caller's message level
 * and give a count of 0, the same as an empty line. The helper for the item limit looks ahead to
 * tell a line that is really too long from one with only blanks or a comment left.
 */
#include "common/tunproxy/base/tokenizer.h"

#include <cctype>
#include <cstring>

#include "common/tunproxy/base/error.h"

namespace tunproxy {
namespace {

// STATE_DONE lasts only within one round of the loop: the item is stored and the state returns to
// STATE_INITIAL before the next character.
enum ParseState {
    STATE_INITIAL = 0,
    STATE_READING_QUOTED = 1,
    STATE_READING_UNQUOTED = 2,
    STATE_DONE = 3,
    STATE_READING_SQUOTED = 4,
};

// The terminator counts as a blank, so it closes an unquoted item at the end of the line.
bool space(char c) {
    return c == '\0' || std::isspace(static_cast<unsigned char>(c));
}

// True when what follows a cut at the item maximum holds another item (and
// not only blanks, dropped backslashes or a comment).
bool more_items_follow(const char* rest) {
    for (const char* c = rest; *c; ++c) {
        // The splitter drops an escaped blank between items, so it must not count as an item here
        // either.
        if (*c == '\\' && space(c[1])) {
            if (!c[1]) return false;
            ++c;
            continue;
        }
        if (space(*c)) continue;
        return *c != ';' && *c != '#';
    }
    return false;
}

}  // namespace

int split_parameter_line(const char* line, char** p, int n, const char* file, int line_num, unsigned msglevel,
                         gc_arena* gc) {
    if (!line || !p || n <= 0) return 0;
    file = text_or_null_mark(file);
    msglevel &= ~LOG_OPTIONS_ERROR;
    const char* error_prefix = (msglevel & LOG_NO_FILE) ? "ERROR: " : "";

    int ret = 0;
    int state = STATE_INITIAL;
    bool backslash = false;
    char parm[OPTION_PARAMETER_SIZE];
    int parm_len = 0;
    const char* c = line;
    bool cut = false;

    do {
        const char in = *c;
        char out = 0;
        // Inside single quotes a backslash is an ordinary character; elsewhere it only sets the
        // flag for the next one.
        if (!backslash && in == '\\' && state != STATE_READING_SQUOTED) {
            backslash = true;
        } else {
            if (state == STATE_INITIAL) {
                if (!space(in)) {
                    if (in == ';' || in == '#') break;  // comment
                    if (!backslash && in == '"') {
                        state = STATE_READING_QUOTED;
                    } else if (!backslash && in == '\'') {
                        state = STATE_READING_SQUOTED;
                    } else {
                        out = in;
                        state = STATE_READING_UNQUOTED;
                    }
                }
            } else if (state == STATE_READING_UNQUOTED) {
                if (!backslash && space(in))
                    state = STATE_DONE;
                else
                    out = in;
            } else if (state == STATE_READING_QUOTED) {
                // The closing quote ends the item at once, with no blank needed: "a"b gives the
                // two items a and b. An empty pair of quotes gives an empty item.
                if (!backslash && in == '"')
                    state = STATE_DONE;
                else
                    out = in;
            } else if (state == STATE_READING_SQUOTED) {
                if (in == '\'')
                    state = STATE_DONE;
                else
                    out = in;
            }
            if (state == STATE_DONE) {
                p[ret] = static_cast<char*>(gc_arena_malloc(static_cast<size_t>(parm_len) + 1, true, gc));
                std::memcpy(p[ret], parm, static_cast<size_t>(parm_len));
                p[ret][parm_len] = 0;
                parm_len = 0;
                state = STATE_INITIAL;
                ++ret;
            }
            if (backslash && out) {
                if (!(out == '\\' || out == '"' || space(out))) {
                    TUN_MSG(msglevel,
                            "%sOptions warning: Bad backslash ('\\') usage in %s:%d: remember "
                            "that backslashes are treated as shell-escapes and if you need to "
                            "pass backslash characters as part of a Windows filename, you should "
                            "use double backslashes such as \"c:\\\\tunnel\\\\static.key\"",
                            error_prefix, file, line_num);
                    return 0;
                }
            }
            backslash = false;
        }

        if (out) {
            // An item may have 256 characters, since parm holds no terminator. The next one fails,
            // and the last byte is overwritten so that the report can print parm as a string.
            if (parm_len >= OPTION_PARAMETER_SIZE) {
                parm[OPTION_PARAMETER_SIZE - 1] = 0;
                TUN_MSG(msglevel, "%sOptions error: Parameter at %s:%d is too long (%d chars max): %s",
                        error_prefix, file, line_num, OPTION_PARAMETER_SIZE, parm);
                return 0;
            }
            parm[parm_len++] = out;
        }

        // With n = 2, "a b # note" returns 2 but "a b c" is refused. When the terminator closed
        // the last item, nothing can follow, and c + 1 must not be read.
        if (ret >= n) {
            cut = *c != '\0' && more_items_follow(c + 1);
            break;
        }
    } while (*c++ != '\0');

    if (cut) {
        TUN_MSG(msglevel, "%sOptions error: Too many parameters in %s:%d (%d max)", error_prefix, file,
                line_num, n);
        return 0;
    }
    if (state == STATE_READING_QUOTED) {
        TUN_MSG(msglevel, "%sOptions error: No closing quotation (\") in %s:%d", error_prefix, file,
                line_num);
        return 0;
    }
    if (state == STATE_READING_SQUOTED) {
        TUN_MSG(msglevel, "%sOptions error: No closing single quotation (') in %s:%d", error_prefix, file,
                line_num);
        return 0;
    }
    if (state != STATE_INITIAL) {
        TUN_MSG(msglevel, "%sOptions error: Residual parse state (%d) in %s:%d", error_prefix, state, file,
                line_num);
        return 0;
    }
    return ret;
}

}  // namespace tunproxy
