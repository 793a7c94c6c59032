#pragma once
// Access checks of files and folders that options name, and the
// post-processing that completes and checks an options record once every
// option has been read.

namespace tunproxy {

constexpr unsigned CHECK_FILE = 0x01;
constexpr unsigned CHECK_DIRECTORY = 0x02;
constexpr unsigned CHECK_WRITABLE_IF_EXISTS = 0x04;
constexpr unsigned CHECK_ALLOW_INLINE = 0x08;
constexpr unsigned CHECK_ALLOW_STDIN = 0x10;

// True when a problem was found (and logged as "<description> fails with
// '<file>': <reason>"). mode is an access() mode (R_OK, W_OK, X_OK).
bool file_access_check(unsigned type, const char* file, int mode, const char* description);
// The file (inside chroot_dir when given) must exist.
bool file_access_check_chroot(const char* chroot_dir, const char* file, const char* description);

struct options;
struct connection_entry;

// Mutate, verify, then check files. Rule failures are logged as options
// errors and do not stop anything.
void options_postprocess(options* o);
void options_postprocess_mutate(options* o);
void options_postprocess_verify(const options* o);
// True when a file problem was found.
bool options_postprocess_files(const options* o);
void options_mutate_invariant(options* o);
void connection_entry_mutate(options* o, connection_entry* ce);
void connection_entry_verify(const options* o, const connection_entry* ce);

}  // namespace tunproxy
