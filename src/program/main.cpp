#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "program/program.h"

namespace {

// Started with descriptor 0, 1 or 2 closed, the first files the program
// opens would take those numbers, and what it writes to standard output or
// error would land in them (the crash handler's pipe, say). The null device
// takes each closed one before any library or initialiser of the program
// runs; without it the program does not start.
void openStandardDescriptors(int, char**, char**) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null < 0) ::_exit(1);
        if (null != fd) {
            // Lower numbers are taken first, so this is only a safeguard.
            if (::dup2(null, fd) != fd) ::_exit(1);
            ::close(null);
        }
    }
}

// Run by the loader before the shared libraries' initialisers.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kOpenStandardDescriptors)(int, char**, char**) = &openStandardDescriptors;

}  // namespace

int main() {
    // Each thread a connect starts would otherwise take a malloc arena of
    // its own (up to eight per core), and what it freed stayed resident
    // there: the window's memory grew with every connect. Two arenas
    // serve all threads, set before any starts. A fixed trim threshold
    // (which also keeps the mmap threshold at its 128 kB default instead of
    // rising with each large block freed) hands the top of a heap back on
    // free, also what the connect's threads free after the disconnect's
    // trim. The tunnel is no slower for either (bench/README.md).
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    return qor::program::runProgram(qor::program::linuxPlatform());
}
