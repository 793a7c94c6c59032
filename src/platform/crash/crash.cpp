#include "platform/crash/crash.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/appdirs/appdirs.h"
#include "platform/log/logsink.h"

namespace qor::platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxModules = 64;
constexpr size_t kMaxRanges = 256;
constexpr size_t kStackBytes = 32 * 1024;  // how far above the stack pointer we look
constexpr size_t kMaxStackAddresses = 128;

struct Module {
    uintptr_t base = 0;
    char name[160] = {};
    char buildId[2 * 32 + 1] = {};
};
struct Range {
    uintptr_t start, end;
    unsigned module;
};

// Everything the handler reads is filled at install time: nothing is looked
// up, allocated or locked once a signal has arrived.
struct State {
    int folderFd = -1;  // the records folder, opened at install: a later link in its place is not followed
    Module modules[kMaxModules];
    size_t moduleCount = 0;
    Range ranges[kMaxRanges];
    size_t rangeCount = 0;
    int probe[2] = {-1, -1};  // a pipe memory is copied through: a bad address gives EFAULT, not a fault
    unsigned char stack[kStackBytes];
};
State g_state;
std::atomic<int> g_folderReady{0};
std::atomic<int> g_entered{0};
std::mutex g_installMutex;

// --- install time --------------------------------------------------------

void hexBytes(const unsigned char* p, size_t n, char* out, size_t outSize) {
    static const char digits[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < n && o + 2 < outSize; ++i) {
        out[o++] = digits[p[i] >> 4];
        out[o++] = digits[p[i] & 15];
    }
    out[o] = 0;
}

void readBuildId(const dl_phdr_info* info, Module& m) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) nh;
            std::memcpy(&nh, p, sizeof nh);
            const unsigned char* name = p + sizeof nh;
            const unsigned char* desc = name + ((nh.n_namesz + 3) & ~3u);
            const unsigned char* next = desc + ((nh.n_descsz + 3) & ~3u);
            if (next > end) break;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                hexBytes(desc, nh.n_descsz, m.buildId, sizeof m.buildId);
                return;
            }
            p = next;
        }
    }
}

int collectModule(dl_phdr_info* info, size_t, void* data) {
    auto& st = *static_cast<State*>(data);
    if (st.moduleCount == kMaxModules) return 0;
    const unsigned index = static_cast<unsigned>(st.moduleCount);
    Module& m = st.modules[st.moduleCount++];
    m = Module{};
    m.base = info->dlpi_addr;
    const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : nullptr;
    char exe[PATH_MAX];
    if (!name && index == 0) {
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = 0;
        name = exe;
    }
    // A long path keeps its head; the build id names the file anyway.
    const char* src = name ? name : "?";
    std::memcpy(m.name, src, std::min(std::strlen(src), sizeof m.name - 1));
    readBuildId(info, m);
    for (int i = 0; i < info->dlpi_phnum && st.rangeCount < kMaxRanges; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        st.ranges[st.rangeCount++] = {start, start + ph.p_memsz, index};
    }
    return 0;
}

// The folder, made if missing, as a descriptor of the folder itself (never
// through a link); -1 with error set otherwise.
int prepareFolder(const std::string& folder, int& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno;
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? ENOTDIR : errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    // Records hold raw memory words: an older folder of ours is made private too.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) && ::fchmod(fd, 0700) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// --- signal time: async-signal-safe calls only ---------------------------

class Out {
public:
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { flush(); }
    Out& str(const char* s) {
        while (*s)
            put(*s++);
        return *this;
    }
    Out& hex(uint64_t v) {
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        str("0x");
        while (n)
            put(tmp[--n]);
        return *this;
    }
    Out& dec(int64_t v) {
        char tmp[20];
        int n = 0;
        uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) put('-');
        while (n)
            put(tmp[--n]);
        return *this;
    }
    void flush() {
        size_t off = 0;
        while (off < len_) {
            ssize_t w = ::write(fd_, buf_ + off, len_ - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        len_ = 0;
    }

private:
    void put(char c) {
        if (len_ == sizeof buf_) flush();
        buf_[len_++] = c;
    }
    int fd_;
    char buf_[2048];
    size_t len_ = 0;
};

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}

// Copies the page-sized pieces of [addr, addr + size) that are mapped into
// `out` through the probe pipe; `readable[i]` tells whether piece i was.
// A stack overflow leaves the stack pointer in the guard page: the pieces
// above it are still read.
void copyReadable(uintptr_t addr, unsigned char* out, size_t size, bool* readable, size_t pieces) {
    size_t off = 0;
    for (size_t i = 0; i < pieces && off < size; ++i) {
        const uintptr_t at = addr + off;
        size_t chunk = 4096 - (at & 4095);
        if (chunk > size - off) chunk = size - off;
        readable[i] = false;
        // The raw system call: the kernel reads the memory, and a memory
        // checker's wrapper around write() does not treat the stack's unused
        // parts as a fault of ours.
        const long w = ::syscall(SYS_write, g_state.probe[1], at, chunk);
        if (w == static_cast<long>(chunk)) {
            readable[i] = ::read(g_state.probe[0], out + off, chunk) == w;
        } else if (w > 0) {
            unsigned char sink[4096];
            while (::read(g_state.probe[0], sink, sizeof sink) > 0) {}
        }
        off += chunk;
    }
}

const Range* codeRange(uintptr_t v) {
    for (size_t i = 0; i < g_state.rangeCount; ++i)
        if (v >= g_state.ranges[i].start && v < g_state.ranges[i].end) return &g_state.ranges[i];
    return nullptr;
}

void writeAddress(Out& out, uintptr_t v) {
    out.hex(v);
    if (const Range* r = codeRange(v)) {
        const Module& m = g_state.modules[r->module];
        out.str(" ").str(m.name).str("+").hex(v - m.base);
    }
    out.str("\n");
}

void writeRegisters(Out& out, const ucontext_t* uc, uintptr_t& pc, uintptr_t& sp) {
    pc = sp = 0;
    if (!uc) {
        out.str("registers unavailable\n");
        return;
    }
#if defined(__x86_64__)
    static const struct {
        const char* name;
        int reg;
    } regs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},   {"rdx", REG_RDX}, {"rsi", REG_RSI},
                {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},   {"r8", REG_R8},   {"r9", REG_R9},
                {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},   {"r13", REG_R13}, {"r14", REG_R14},
                {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}};
    for (const auto& r : regs)
        out.str(r.name).str(" ").hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.reg])).str("\n");
    pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i)
        out.str("x").dec(i).str(" ").hex(uc->uc_mcontext.regs[i]).str("\n");
    out.str("sp ").hex(uc->uc_mcontext.sp).str("\npc ").hex(uc->uc_mcontext.pc).str("\n");
    out.str("pstate ").hex(uc->uc_mcontext.pstate).str("\n");
    pc = uc->uc_mcontext.pc;
    sp = uc->uc_mcontext.sp;
#else
    out.str("registers unavailable\n");
#endif
}

void writeRecord(int sig, const siginfo_t* info, const ucontext_t* uc) {
    if (!g_folderReady.load()) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long pid = ::getpid();
    const long tid = ::syscall(SYS_gettid);

    // "<seconds>-<pid>-<tid>.dmp" in the folder opened at install
    char path[80];
    {
        size_t n = 0;
        const int64_t parts[] = {static_cast<int64_t>(now.tv_sec), pid, tid};
        for (int i = 0; i < 3; ++i) {
            if (i) path[n++] = '-';
            char tmp[20];
            int k = 0;
            uint64_t v = static_cast<uint64_t>(parts[i]);
            do {
                tmp[k++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            while (k)
                path[n++] = tmp[--k];
        }
        std::memcpy(path + n, ".dmp", 5);
    }
    int fd = ::openat(g_state.folderFd, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    {
        Out out(fd);
        out.str("crash record 1\n");
        out.str("signal ").dec(sig).str(" ").str(signalName(sig));
        if (info)
            out.str(" code ")
                .dec(info->si_code)
                .str(" address ")
                .hex(reinterpret_cast<uintptr_t>(info->si_addr));
        out.str("\n");
        out.str("pid ").dec(pid).str(" tid ").dec(tid).str("\n");
        out.str("time ").dec(now.tv_sec).str("\n");
        out.str("build-id ").str(g_state.moduleCount ? g_state.modules[0].buildId : "").str("\n");
        out.str("registers\n");
        uintptr_t pc = 0, sp = 0;
        writeRegisters(out, uc, pc, sp);
        out.str("pc ");
        writeAddress(out, pc);
        out.str("stack\n");
        if (sp) {
            constexpr size_t kPieces = kStackBytes / 4096 + 1;
            bool readable[kPieces];
            copyReadable(sp, g_state.stack, kStackBytes, readable, kPieces);
            size_t shown = 0;
            for (size_t off = 0; off + sizeof(uintptr_t) <= kStackBytes && shown < kMaxStackAddresses;
                 off += sizeof(uintptr_t)) {
                // piece of this word: the first one ends at the page boundary
                const size_t first = 4096 - (sp & 4095);
                const size_t piece = off < first ? 0 : 1 + (off - first) / 4096;
                if (!readable[piece]) continue;
                uintptr_t v;
                std::memcpy(&v, g_state.stack + off, sizeof v);
                if (!codeRange(v)) continue;
                out.str("sp+").hex(off).str(" ");
                writeAddress(out, v);
                ++shown;
            }
        }
        out.str("modules\n");
        for (size_t i = 0; i < g_state.moduleCount; ++i) {
            const Module& m = g_state.modules[i];
            out.hex(m.base).str(" ").str(m.name).str(" ").str(m.buildId[0] ? m.buildId : "-").str("\n");
        }
        out.str("end\n");
    }
    ::close(fd);
}

void onCrash(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (g_entered.exchange(1) == 0) {
        writeRecord(sig, info, static_cast<const ucontext_t*>(context));
        // The log's last lines, which explain the record, go out too.
        flushLogForCrash();
    } else {
        // Another thread is writing its record: give it time before this
        // signal ends the process.
        timespec pause{0, 100 * 1000 * 1000};
        for (int i = 0; i < 30; ++i)
            ::nanosleep(&pause, nullptr);
    }
    // Back to the default action, then the same signal again: it is delivered
    // once this handler returns (a fault also recurs at the same instruction).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
    errno = savedErrno;
}

size_t altStackSize() {
    long min = ::sysconf(_SC_MINSIGSTKSZ);
    return static_cast<size_t>(min > 0 ? min : 0) + 64 * 1024;
}

}  // namespace

AltStack::AltStack() {
    size_ = altStackSize();
    void* mem = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size_;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, size_);
        return;
    }
    memory_ = mem;
}

AltStack::~AltStack() {
    if (!memory_) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(memory_, size_);
}

std::string defaultDumpFolder() {
    const appdirs::Folders f = appdirs::current();
    if (f.program == ".") return {};
    // The state folder is made here; "dumps" itself by the install.
    return appdirs::ensured(f, f.state) + "/dumps";
}

InstallResult SignalCrashHandler::install(const std::string& dumpFolder) {
    std::lock_guard lock(g_installMutex);
    InstallResult r;
    r.dumpFolder = dumpFolder;
    int folderFd = -1;
    if (dumpFolder.empty() || dumpFolder[0] != '/' || dumpFolder.size() >= PATH_MAX) {
        r.error = EINVAL;
    } else if ((folderFd = prepareFolder(dumpFolder, r.error)) >= 0) {
        r.folderReady = true;
    }

    // The handler never runs while these are changed: it is not armed yet,
    // or it is armed and the process is not crashing.
    g_folderReady = 0;
    if (g_state.folderFd >= 0) ::close(g_state.folderFd);
    g_state.folderFd = folderFd;
    g_state.moduleCount = g_state.rangeCount = 0;
    ::dl_iterate_phdr(collectModule, &g_state);
    if (g_state.probe[0] < 0 && ::pipe2(g_state.probe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_state.probe[0] = g_state.probe[1] = -1;
    }
    g_folderReady = r.folderReady ? 1 : 0;

    // The installing thread's alternate stack lives as long as the process.
    static AltStack* mainStack = new AltStack;
    (void)mainStack;

    struct sigaction sa {};
    sa.sa_sigaction = onCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaddset(&sa.sa_mask, sig);
    r.handlerInstalled = true;
    for (int sig : kSignals) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            r.handlerInstalled = false;
            if (!r.error) r.error = errno;
        }
    }
    return r;
}

}  // namespace qor::platform::crash
