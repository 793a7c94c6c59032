// The log's flush in a crash signal's handler, counted at the allocator: a
// crash inside the allocator would leave its lock held, and a flush that
// then asked it for a block would hang the handler. This program's malloc
// counts the blocks the thread that crashed takes (in a sanitizer build, the
// sanitizer's allocator tells it of each one).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/tunproxy/base/error.h"
#include "platform/log/logsink.h"
#include "testing/support/support.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace {

thread_local bool t_counting = false;
std::atomic<int> g_blocks{0};

void noteBlock() {
    if (t_counting) g_blocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
// Both hooks must be given.
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, size_t) { noteBlock(); }, [](const volatile void*) {});
bool counting() {
    return g_hooked > 0;
}
}  // namespace
#else
// The C library's own entry points; free() needs no counting.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);

void* malloc(size_t n) noexcept {
    noteBlock();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
    noteBlock();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
    noteBlock();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) noexcept {
    noteBlock();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
    noteBlock();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
namespace {
bool counting() {
    return true;
}
}  // namespace
#endif

namespace tunproxy {
namespace {

// Whether the thread named `name` has `sig` pending (/proc/self/task).
bool threadHasPending(const char* name, int sig) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        if (taskName != name) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigPnd:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

rlimit g_fileSize{};

// The crash's handler: the file may grow again, and the log's crash flush
// runs, counted. Says the count on standard error; exit status 0 when none.
void onSegv(int) {
    rlimit open = g_fileSize;
    open.rlim_cur = open.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &open);
    t_counting = true;
    qor::platform::flushLogForCrash();
    t_counting = false;
    const int blocks = g_blocks.load();
    char text[64] = "heap blocks taken: ";
    size_t n = std::strlen(text);
    char digits[12];
    size_t k = 0;
    unsigned v = static_cast<unsigned>(blocks);
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (k)
        text[n++] = digits[--k];
    text[n++] = '\n';
    ssize_t w = ::write(STDERR_FILENO, text, n);
    (void)w;
    ::_exit(blocks == 0 ? 0 : 4);
}

// A file rotated at 4 KiB and 200 lines (about 12 KB) still queued when
// SIGSEGV comes: the queue is held by a file size limit of 0, which the
// writer thread has met (its SIGXFSZ is pending) and the handler lifts. The
// flush takes no heap block, rotates nothing, and writes every line.
TEST(LogCrashFlush, TakesNoHeapBlockAndRotatesNothing) {
    ASSERT_TRUE(counting()) << "the allocator's blocks are not counted";
    testing::LogDir dir;
    const std::string path = dir.logPath();
    const std::string filler(48, 'q');
    EXPECT_EXIT(
        {
            struct sigaction sa {};
            sa.sa_handler = onSegv;
            if (::sigaction(SIGSEGV, &sa, nullptr) != 0) std::_Exit(2);
            log_state_reset();
            log_file_path_set(path.c_str());
            log_file_limit_set(4096);
            if (::getrlimit(RLIMIT_FSIZE, &g_fileSize) != 0) std::_Exit(2);
            rlimit none = g_fileSize;
            none.rlim_cur = 0;
            if (::setrlimit(RLIMIT_FSIZE, &none) != 0) std::_Exit(2);
            for (int i = 0; i < 200; ++i)
                log_message(LOG_PLAIN_LINE, "line %03d %s", i, filler.c_str());
            if (!qor::testing::support::eventually([] { return threadHasPending("qor-log", SIGXFSZ); }))
                std::_Exit(3);
            ::raise(SIGSEGV);
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(0), "heap blocks taken: 0\n");
    std::string want;
    for (int i = 0; i < 200; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "line %03d %s\n", i, filler.c_str());
        want += line;
    }
    const std::string text = testing::readFile(path);
    EXPECT_TRUE(text == want) << text.size() << " bytes of the " << want.size()
                              << " logged; the file begins:\n"
                              << text.substr(0, 120);
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

}  // namespace
}  // namespace tunproxy
