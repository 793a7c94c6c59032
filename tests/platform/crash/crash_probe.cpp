// Arms the crash handler with its default folder, then crashes the way its
// argument says. Started by the crash tests from another working folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/crash/crash.h"

namespace {

volatile int g_zero = 0;
volatile int g_seven = 7;
// Read at run time, so the compiler cannot see the null store coming.
volatile int* volatile g_null = nullptr;

volatile int g_limit = 1 << 30;

// Deep enough to run off the thread's stack long before the limit.
__attribute__((noinline)) int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_limit) return pad[0];
    return recurse(depth + 1) + pad[0];
}

// The faults are the point here: the undefined-behaviour checker of the
// sanitizer builds must let them happen.
__attribute__((noinline, no_sanitize("undefined"))) void nullStore() {
    *g_null = 1;
}

__attribute__((noinline, no_sanitize("undefined"))) int divideByZero() {
    return g_seven / g_zero;
}

__attribute__((noinline)) void crash(const char* kind) {
    if (!std::strcmp(kind, "segv")) {
        nullStore();
    } else if (!std::strcmp(kind, "bus")) {
        // A page of a file that has since been cut short.
        char name[] = "/tmp/crash-probe-XXXXXX";
        int fd = ::mkstemp(name);
        ::unlink(name);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::exit(10);
        auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::exit(11);
        std::printf("%d\n", page[0]);
    } else if (!std::strcmp(kind, "ill")) {
        __builtin_trap();
    } else if (!std::strcmp(kind, "fpe")) {
#if defined(__x86_64__) || defined(__i386__)
        std::printf("%d\n", divideByZero());
#else
        ::raise(SIGFPE);
#endif
    } else if (!std::strcmp(kind, "abrt")) {
        std::abort();
    } else if (!std::strcmp(kind, "overflow")) {
        std::printf("%d\n", recurse(0));
    } else if (!std::strcmp(kind, "thread")) {
        std::thread(nullStore).join();
    } else if (!std::strcmp(kind, "thread_overflow")) {
        std::thread([] { std::printf("%d\n", recurse(0)); }).join();
    } else if (!std::strcmp(kind, "moved")) {
        // The records folder moved away after the install and a link to the
        // working folder put in its place: the record still goes where the
        // folder went.
        const std::string folder = qor::platform::crash::defaultDumpFolder();
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) std::exit(12);
        if (::rename(folder.c_str(), (folder + "-moved").c_str()) != 0) std::exit(13);
        if (::symlink(cwd, folder.c_str()) != 0) std::exit(14);
        nullStore();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    qor::platform::crash::SignalCrashHandler handler;
    const auto r = handler.install(qor::platform::crash::defaultDumpFolder());
    if (!r.handlerInstalled || !r.folderReady) return 3;
    crash(argv[1]);
    return 4;  // no crash happened
}
