/*
 * Obtains a user name and password from an authentication file, the console or both, and keeps one
 * process-wide record for the proxy. A record is filled once: while its defined flag is set,
 * further reads return at once, so it has to be wiped before new credentials can be asked for.
 * File and console values pass through the same cleaning before the flag is set. A token can later
 * take the password's place in a defined record that may be cached.
 */
#include "common/tunproxy/options/credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/console.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/platform.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace {

namespace kernel = qor::platform::kernel;

user_pass g_proxy;

// Carries errno over into the platform layer's last-error value for messages logged with
// LOG_WITH_SYSERR. It has to run before another call can change errno.
void syserr_from_errno() {
    kernel::setLastError(kernel::errorFromErrno(errno));
}

enum class line_result { ok, end, too_long };

// One line of the file into out (at most USER_PASS_LEN - 1 characters, line
// end removed). A longer line is refused whole: its tail must never become
// the next value. The reader's work buffer is wiped before it is freed.
line_result read_line(FILE* f, char out[USER_PASS_LEN]) {
    out[0] = '\0';
    char* line = nullptr;
    size_t cap = 0;
    // getline sizes its own buffer, so the full length of a line is known and an over-long one can
    // be refused rather than cut.
    const ssize_t n = ::getline(&line, &cap, f);
    line_result r = line_result::end;
    if (n >= 0) {
        string_chomp(line);
        const size_t len = std::strlen(line);
        // Measured after the line end is removed: 127 characters fit together with the terminator,
        // 128 are too long.
        if (len > USER_PASS_LEN - 1) {
            r = line_result::too_long;
        } else {
            std::memcpy(out, line, len + 1);
            r = line_result::ok;
        }
    }
    // getline may have allocated the buffer even when it returned -1, so it is released on every
    // outcome, and wiped over its whole capacity, not just the text.
    if (line) {
        explicit_bzero(line, cap);
        std::free(line);
    }
    return r;
}

// Control bytes, CR and LF are dropped; the bytes the cleaning moved past
// the new end are zeroed too.
void clean_field(char* field) {
    string_replace_bad_chars(field, CC_PRINT, CC_CR | CC_NEWLINE, 0);
    // The bounded length keeps the scan inside the array should no terminator be found.
    const size_t n = strnlen(field, USER_PASS_LEN);
    if (n < USER_PASS_LEN) std::memset(field + n, 0, USER_PASS_LEN - n);
}

}  // namespace

// Picks one of three sources: a confirmation prompt, the authentication file, or the console. The
// file branch can still leave the password to the console, which is why the prompts come after all
// three branches.
bool read_user_credentials(user_pass* up, const char* auth_file, const char* prefix, unsigned flags) {
    if (up->defined) return true;
    gc_scope gc;
    const bool password_only = (flags & GET_USER_PASS_PASSWORD_ONLY) != 0;
    if (flags & GET_USER_PASS_PREVIOUS_CREDS_FAILED)
        TUN_MSG(LOG_WARNING, "Note: previous '%s' credentials failed", prefix);

    bool user_from_console = false;
    bool pass_from_console = false;
    if (flags & GET_USER_PASS_NEED_OK) {
        char prompt[128];
        // In this mode the username already in the record is the text shown to the user, and the
        // reply goes into the password field; an empty reply counts as "ok".
        bounded_snprintf(prompt, sizeof prompt, "NEED-OK|%s|%s:", prefix, up->username);
        if (!console_get_input(prompt, true, up->password))
            TUN_MSG(LOG_FATAL, "ERROR: could not read %s ok-confirmation from stdin", prefix);
        if (!up->password[0]) strncpy_terminated(up->password, "ok", USER_PASS_LEN);
    } else if (auth_file && std::strcmp(auth_file, "stdin") != 0 &&
               !(flags & GET_USER_PASS_DYNAMIC_CHALLENGE)) {
        FILE* f = platform_fopen(auth_file, "r");
        if (!f) {
            syserr_from_errno();
            TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Error opening '%s' auth file: %s", prefix, auth_file);
        }
        // In password-only mode the first line of the file is the password; otherwise it is the
        // username and the second line the password.
        if (!password_only) {
            const line_result r = read_line(f, up->username);
            if (r == line_result::too_long)
                TUN_MSG(LOG_FATAL, "ERROR: username line of %s authfile '%s' is longer than %d characters",
                        prefix, auth_file, static_cast<int>(USER_PASS_LEN - 1));
            if (r != line_result::ok) {
                syserr_from_errno();
                TUN_MSG(LOG_FATAL | LOG_WITH_SYSERR, "Error reading username from %s authfile: %s", prefix,
                        auth_file);
            }
        }
        char password[USER_PASS_LEN];
        const line_result r = read_line(f, password);
        std::fclose(f);
        if (r == line_result::too_long) {
            // Wiped before the message, because a fatal one does not come back to the wipe further
            // down.
            explicit_bzero(password, sizeof password);
            TUN_MSG(LOG_FATAL, "ERROR: password line of %s authfile '%s' is longer than %d characters",
                    prefix, auth_file, static_cast<int>(USER_PASS_LEN - 1));
        }
        if (password_only && !password[0])
            TUN_MSG(LOG_FATAL, "Error reading password from %s authfile: %s", prefix, auth_file);
        // A file holding only a username is allowed: the second read finds the end, password stays
        // empty and the console is asked for it. In password-only mode that case was already fatal
        // above.
        if (password[0])
            strncpy_terminated(up->password, password, USER_PASS_LEN);
        else
            pass_from_console = true;
        explicit_bzero(password, sizeof password);
        if (!password_only && !up->username[0])
            TUN_MSG(LOG_FATAL, "ERROR: username from %s authfile '%s' is empty", prefix, auth_file);
    } else {
        // In password-only mode the username in the record is kept and only the password is
        // prompted for.
        user_from_console = !password_only;
        pass_from_console = true;
    }

    char user_prompt[128];
    char pass_prompt[128];
    bounded_snprintf(user_prompt, sizeof user_prompt, "Enter %s Username:", prefix);
    bounded_snprintf(pass_prompt, sizeof pass_prompt, "Enter %s Password:", prefix);
    if (user_from_console) {
        if (!console_get_input(user_prompt, true, up->username))
            TUN_MSG(LOG_FATAL, "ERROR: could not read %s username from stdin", prefix);
        if (!up->username[0]) TUN_MSG(LOG_FATAL, "ERROR: %s username is empty", prefix);
    }
    if (pass_from_console) {
        // The second argument is false here and true for the username: the typed password is not
        // echoed.
        if (!console_get_input(pass_prompt, false, up->password))
            TUN_MSG(LOG_FATAL, "ERROR: could not not read %s password from stdin", prefix);
    }
    clean_field(up->username);
    clean_field(up->password);
    // Set last, so a record is marked defined only once both fields have been filled and cleaned.
    up->defined = true;
    return true;
}

// Hands out the live record, not a copy, so changes through the reference are seen by every user
// of it.
user_pass& proxy_credentials() {
    return g_proxy;
}

void clear_proxy_credentials() {
    // Saved first because the wipe clears this flag along with the secrets.
    const bool nocache = g_proxy.nocache;
    user_pass_wipe(&g_proxy);
    g_proxy.nocache = nocache;
}

void credentials_set_token(user_pass* up, const char* token) {
    // A null or empty token leaves the current password in place. The username and the defined
    // flag are not touched on either path.
    if (!up || !token || !token[0] || !up->defined || up->nocache) return;
    // The old password is wiped before the copy, so token must not point into this record.
    explicit_bzero(up->password, sizeof up->password);
    strncpy_terminated(up->password, token, USER_PASS_LEN);
}

void user_pass_wipe(user_pass* up) {
    if (!up) return;
    explicit_bzero(up, sizeof *up);
    up->defined = false;
    up->nocache = false;
}

}  // namespace tunproxy
