/*
 * Tests whether files and folders named by options can be reached, logs the first problem found
 * and returns true for it. The chroot variant joins the two paths and passes the result to the
 * general check.
 */
#include "common/tunproxy/option_checks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/buffer.h"
#include "common/tunproxy/compat.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/platform.h"

namespace tunproxy {

// The tests run in order and stop at the first errno, so one call logs at most one message. A null
// file or a permitted special name counts as no problem.
bool file_access_check(unsigned type, const char* file, int mode, const char* description) {
    if (!file) return false;
    if ((type & CHECK_ALLOW_INLINE) && !std::strcmp(file, "[[INLINE]]")) return false;
    if ((type & CHECK_ALLOW_STDIN) && !std::strcmp(file, "stdin")) return false;
    int err = 0;
    // The folder that holds the file is tested, and it must also be searchable.
    if (type & CHECK_DIRECTORY) {
        gc_scope gc;
        char* copy = gc_strdup(file, gc.get());
        if (platform_access(path_dirname(copy), mode | X_OK) != 0) err = errno;
    }
    if (!err && (type & CHECK_FILE)) {
        if (platform_access(file, mode) != 0) err = errno;
    }
    if (!err && (type & CHECK_WRITABLE_IF_EXISTS)) {
        if (platform_access(file, F_OK) == 0 && platform_access(file, W_OK) != 0) err = errno;
    }
    if (err > 0) {
        TUN_MSG(LOG_OPTIONS_ERROR | LOG_PLAIN_LINE, "%s fails with '%s': %s", description, file,
                std::strerror(err));
        return true;
    }
    return false;
}

bool file_access_check_chroot(const char* chroot_dir, const char* file, const char* description) {
    if (!chroot_dir) return file_access_check(CHECK_FILE, file, X_OK, description);
    gc_scope gc;
    // The 2 extra bytes hold the slash and the closing NUL: "/jail" and "bin/up" need 5 + 6 + 2 =
    // 13.
    buffer joined = buffer_alloc_gc(std::strlen(chroot_dir) + std::strlen(file ? file : "") + 2, gc.get());
    buffer_append_printf(&joined, "%s/%s", chroot_dir, file ? file : "");
    TUN_ASSERT_TEXT("options.c", 1545, BLEN(&joined) > 0, "chroot_file.len > 0");
    return file_access_check(CHECK_FILE, BSTR(&joined), X_OK, description);
}

}  // namespace tunproxy
