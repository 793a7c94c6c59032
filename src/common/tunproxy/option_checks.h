#pragma once
// Access checks of files and folders that options name.

namespace tunproxy {

constexpr unsigned CHECK_FILE = 0x01;
constexpr unsigned CHECK_DIRECTORY = 0x02;
constexpr unsigned CHECK_ALLOW_STDIN = 0x04;
constexpr unsigned CHECK_ALLOW_INLINE = 0x08;
constexpr unsigned CHECK_WRITABLE_IF_EXISTS = 0x10;

// True when a problem was found (and logged as "<description> fails with
// '<file>': <reason>"). mode is an access() mode (R_OK, W_OK, X_OK).
bool file_access_check(unsigned type, const char* file, int mode, const char* description);
// The file (inside chroot_dir when given) must exist.
bool file_access_check_chroot(const char* chroot_dir, const char* file, const char* description);

}  // namespace tunproxy
