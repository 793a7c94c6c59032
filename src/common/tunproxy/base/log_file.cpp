#include "common/tunproxy/base/log_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace tunproxy {

using Window = MappedLogFile::Window;

namespace {

std::size_t pageSize() {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
}
// Known before any handler may need it: the handler makes no calls to learn it.
const std::size_t g_page = pageSize();
std::size_t pageDown(std::size_t v) {
    return v / g_page * g_page;
}
std::size_t pageUp(std::size_t v) {
    return (v + g_page - 1) / g_page * g_page;
}

// --- SIGBUS inside the log's window --------------------------------------

// The window the calling thread is copying into (or touching); 0 otherwise.
struct Guard {
    std::uintptr_t begin;
    std::uintptr_t end;
    volatile sig_atomic_t faulted;
};
thread_local Guard t_guard __attribute__((tls_model("initial-exec"))) = {0, 0, 0};

// The handler found in place when ours was installed. A few slots, so that a
// handler still running on another thread never reads a slot being filled
// when ours is installed again after someone replaced it.
constexpr int kPrevSlots = 4;
struct sigaction g_prev[kPrevSlots];
std::atomic<int> g_prevSlot{-1};
std::mutex g_armMutex;

// Hands the signal to the handler that was there before ours; with none, the
// default action ends the process as it would have without us.
void forwardBus(int sig, siginfo_t* info, void* context) {
    const int slot = g_prevSlot.load(std::memory_order_acquire);
    if (slot >= 0) {
        const struct sigaction& prev = g_prev[slot];
        if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
            prev.sa_sigaction(sig, info, context);
            return;
        }
        if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
            return;
        }
    }
    // A fault recurs once the handler returns; a signal someone sent is sent again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (!info || info->si_code <= 0) ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

// A page of the window lies past the file's end, or found no block: the rest
// of the window becomes anonymous memory, so the copy that faulted completes
// (into nothing) and the writer learns it from the guard.
void onBus(int sig, siginfo_t* info, void* context) {
    Guard& g = t_guard;
    const auto addr = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    if (info && info->si_code == BUS_ADRERR && g.begin && addr >= g.begin && addr < g.end) {
        const int saved = errno;
        const std::uintptr_t page = addr / g_page * g_page;
        void* p = ::mmap(reinterpret_cast<void*>(page), g.end - page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        if (p != MAP_FAILED) {
            g.faulted = 1;
            return;
        }
    }
    forwardBus(sig, info, context);
}

// Installs the handler unless it is the one in place. The writer calls it at
// each open and each new window (never the thread that makes windows ahead,
// so that thread takes no lock a fork could leave held), so a handler
// installed after ours (the crash recorder's, installed again) is chained
// behind it again within a window.
void armBusHandler() {
    std::lock_guard lock(g_armMutex);
    struct sigaction cur {};
    if (::sigaction(SIGBUS, nullptr, &cur) != 0) return;
    if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == onBus) return;
    const int next = (g_prevSlot.load(std::memory_order_relaxed) + 1) % kPrevSlots;
    g_prev[next] = cur;
    g_prevSlot.store(next, std::memory_order_release);
    struct sigaction ours {};
    ours.sa_sigaction = onBus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigemptyset(&ours.sa_mask);
    ::sigaction(SIGBUS, &ours, nullptr);
}

class GuardScope {
public:
    explicit GuardScope(const Window& w) {
        t_guard.faulted = 0;
        t_guard.end = reinterpret_cast<std::uintptr_t>(w.map + w.len);
        t_guard.begin = reinterpret_cast<std::uintptr_t>(w.map);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~GuardScope() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_guard.begin = t_guard.end = 0;
    }
    bool faulted() const {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return t_guard.faulted != 0;
    }
};

// --- making a window ------------------------------------------------------

// Gives [start, start + len) of the file its blocks, so that a page of the
// map never needs a block the disk no longer has; the file grows to cover
// it. Filesystems without allocation get a plain extension.
bool allocate(int fd, std::size_t start, std::size_t len) {
    for (;;) {
        if (::fallocate(fd, 0, static_cast<off_t>(start), static_cast<off_t>(len)) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (static_cast<std::size_t>(st.st_size) >= start + len) return true;
        return ::ftruncate(fd, static_cast<off_t>(start + len)) == 0;
    }
}

// Reads one byte of each page, so the page tables hold every page before the
// writer's first line lands there. False when a page faulted (the file was
// shortened meanwhile).
bool touchPages(const Window& w) {
    GuardScope guard(w);
    for (std::size_t off = 0; off < w.len && !guard.faulted(); off += g_page)
        (void)*reinterpret_cast<volatile const char*>(w.map + off);
    return !guard.faulted();
}

// A window from `start` (a page boundary), `want` bytes long, or `least`
// bytes when the disk has no room for `want`; no map when neither fits.
Window makeWindow(int fd, std::size_t start, std::size_t want, std::size_t least, bool touch) {
    std::size_t len = want;
    while (!allocate(fd, start, len)) {
        if (len <= least) return {};
        len = least;
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) return {};
#ifdef MADV_POPULATE_WRITE
    // The whole window is made writable in this one call rather than by a
    // page fault every 4 KiB of lines; a kernel without it leaves the faults.
    ::madvise(p, len, MADV_POPULATE_WRITE);
#endif
    Window w{static_cast<char*>(p), start, len};
    if (touch && !touchPages(w)) {
        ::munmap(w.map, w.len);
        return {};
    }
    return w;
}

void unmapWindow(Window& w) {
    if (w.map) ::munmap(w.map, w.len);
    w = {};
}

// Copies into the window; false when a page of it faulted (the bytes went
// nowhere).
bool guardedCopy(const Window& w, std::size_t at, const char* data, std::size_t n) {
    GuardScope guard(w);
    std::memcpy(w.map + (at - w.start), data, n);
    return !guard.faulted();
}

// Takes back bytes copied into a file cut under them: padding again.
void guardedFill(const Window& w, std::size_t at, std::size_t n) {
    GuardScope guard(w);
    std::memset(w.map + (at - w.start), 0, n);
}

// --- what the path names --------------------------------------------------

const char* describe(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

int refuse(const char** refusal, const char* why, int error) {
    *refusal = why;
    errno = error;
    return -1;
}

// A fresh, empty file under the name of a regular file, put in place by a
// rename: another process that still has the old file mapped (a second copy
// of the program, an older run) keeps its own file. Where no file can be
// made beside it (a folder without write access), the file itself is
// emptied, once it is known to be a regular file.
int openFresh(const std::string& path, const char** refusal) {
    static std::atomic<unsigned> serial{0};
    const std::string fresh =
        path + ".new." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        if (::rename(fresh.c_str(), path.c_str()) == 0) return fd;
        ::close(fd);
        ::unlink(fresh.c_str());
    }
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? refuse(refusal, describe(S_IFLNK), ELOOP) : -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(refusal, describe(st.st_mode), EINVAL);
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The descriptor the log writes to, after looking at what the path names.
int openTarget(const std::string& path, bool* plain, bool* fifo, const char** refusal) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return -1;
            // Nothing there: a file of our own, made under the name itself.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0 || errno != EEXIST) return fd;
            continue;  // something appeared meanwhile: look again
        }
        if (S_ISREG(st.st_mode)) return openFresh(path, refusal);
        if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
            return refuse(refusal, describe(st.st_mode), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        // A device or a FIFO is written as it is: never emptied, never mapped,
        // never waited on.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENXIO && S_ISFIFO(st.st_mode))
                return refuse(refusal, "a FIFO with no reader", ENXIO);
            if (errno == ELOOP) continue;
            return -1;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
            (opened.st_mode & S_IFMT) == (st.st_mode & S_IFMT)) {
            *plain = true;
            *fifo = S_ISFIFO(st.st_mode);
            return fd;
        }
        ::close(fd);  // replaced between the look and the open: look again
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

// --- the thread that makes the next window --------------------------------

struct MappedLogFile::Preparer {
    enum : int { kIdle, kWork, kDone, kStop };
    std::atomic<int> state{kIdle};
    pid_t pid = 0;  // the process the thread runs in
    // The request (set while idle): the window from `start`, and a window the
    // writer is done with, to unmap.
    int fd = -1;
    std::size_t start = 0;
    Window old;
    // The result (set before kDone); no map when it could not be made.
    Window made;

    static void run(const std::shared_ptr<Preparer>& p) {
        // Signals meant for the program go to its own threads; faults stay
        // deliverable (a touched page past the file's end raises SIGBUS here).
        sigset_t set;
        ::sigfillset(&set);
        for (int sig : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
            ::sigdelset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        ::pthread_setname_np(::pthread_self(), "qor-log-ahead");
        for (;;) {
            int s = p->state.load(std::memory_order_acquire);
            while (s == kIdle || s == kDone) {
                p->state.wait(s, std::memory_order_acquire);
                s = p->state.load(std::memory_order_acquire);
            }
            if (s == kStop) return;
            unmapWindow(p->old);
            p->made = makeWindow(p->fd, p->start, kStep, g_page, true);
            p->state.store(kDone, std::memory_order_release);
            p->state.notify_all();
        }
    }

    bool usable() const { return pid == ::getpid(); }

    // Waits out a window in the making; the state is then idle or done.
    int settle() {
        int s = state.load(std::memory_order_acquire);
        while (s == kWork) {
            state.wait(kWork, std::memory_order_acquire);
            s = state.load(std::memory_order_acquire);
        }
        return s;
    }

    // The window made ahead, when it is the one from `start`.
    Window take(std::size_t from) {
        if (settle() != kDone) return {};
        Window w = made;
        made = {};
        state.store(kIdle, std::memory_order_release);
        if (w.map && w.start != from) unmapWindow(w);
        return w;
    }

    void discard() {
        if (settle() != kDone) return;
        unmapWindow(made);
        state.store(kIdle, std::memory_order_release);
    }

    void stop() {
        discard();
        state.store(kStop, std::memory_order_release);
        state.notify_all();
    }
};

// --- MappedLogFile --------------------------------------------------------

MappedLogFile::~MappedLogFile() {
    close();
    endAhead();
}

void MappedLogFile::endAhead() {
    if (preparer_ && preparer_->usable()) {
        preparer_->stop();
        if (ahead_.joinable()) ahead_.join();
        unmapWindow(preparer_->old);
        preparer_.reset();
    } else if (ahead_.joinable()) {
        ahead_.detach();  // a forked child: the thread is the parent's
    }
}

bool MappedLogFile::open(const std::string& path) {
    close();
    refusal_ = nullptr;
    bool plain = false, fifo = false;
    const int fd = openTarget(path, &plain, &fifo, &refusal_);
    if (fd < 0) return false;
    fd_ = fd;
    plain_ = plain;
    fifo_ = fifo;
    owner_ = ::getpid();
    length_ = 0;
    fileSize_ = 0;
    ownLast_ = false;
    if (!plain_) armBusHandler();
    return true;
}

bool MappedLogFile::isNamedBy(const std::string& path) const {
    struct stat named {};
    struct stat opened {};
    return fd_ >= 0 && ::lstat(path.c_str(), &named) == 0 && ::fstat(fd_, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool MappedLogFile::append(const char* data, std::size_t n) {
    if (fd_ < 0) return false;
    if (n == 0) return true;
    if (plain_) return appendPlain(data, n);
    // A fault means the file was shortened under the map, or a page found no
    // block; a cut may also show only as our last byte gone. Either way the
    // line goes again, once, from where the file now ends.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (copyAt(length_, data, n)) {
            case Copy::done:
                length_ += n;
                ownLast_ = data[n - 1] != 0;
                return true;
            case Copy::noRoom:
                return false;
            case Copy::faulted:
                if (!resync(false)) return false;
                break;
            case Copy::cut:
                resync(true);
                break;
        }
    }
    return false;
}

// Whether the byte before `pos`, the last this writer put in the file, is
// gone: a cut below it zeroes it (or takes its page, which then faults, or
// comes back as a hole once the window made ahead grows the file again). Read
// after the line's first bytes went in, so a cut made before or while they
// were copied is seen here, and a later one by the next line.
bool MappedLogFile::cutBelow(std::size_t pos) {
    if (!ownLast_ || pos == 0 || pos - 1 < cur_.start) return false;
    GuardScope guard(cur_);
    const char c = *reinterpret_cast<volatile const char*>(cur_.map + (pos - 1 - cur_.start));
    return guard.faulted() || c == 0;
}

// Copies the line from `pos` on. A line that runs past the window's end goes
// on at the start of the next one; room for its end is made before its first
// byte is copied, so a line that finds no room leaves nothing behind. A line
// that faulted or found the file cut under it is taken back (padding again
// wherever its bytes went into the file) before it is written anew.
MappedLogFile::Copy MappedLogFile::copyAt(std::size_t pos, const char* data, std::size_t n) {
    if (!cur_.map || pos < cur_.start || pos >= cur_.end()) {
        Window w = windowFrom(pos, n);
        if (!w.map) return Copy::noRoom;
        switchTo(w);
    }
    const std::size_t first = std::min(n, cur_.end() - pos);
    Window next;
    if (first < n) {
        next = windowFrom(cur_.end(), n - first);
        if (!next.map) return Copy::noRoom;
    }
    const bool copied = guardedCopy(cur_, pos, data, first) &&
                        (first == n || guardedCopy(next, next.start, data + first, n - first));
    const bool cut = copied && cutBelow(pos);
    if (!copied || cut) {
        guardedFill(cur_, pos, first);
        if (next.map) guardedFill(next, next.start, n - first);
        unmapWindow(next);
        return cut ? Copy::cut : Copy::faulted;
    }
    if (next.map) switchTo(next);
    return Copy::done;
}

// The window that holds [pos, pos + need): the one made ahead when the writer
// reaches its start, else one made here.
MappedLogFile::Window MappedLogFile::windowFrom(std::size_t pos, std::size_t need) {
    armBusHandler();
    if (preparer_ && preparer_->usable() && cur_.map && pos == cur_.end()) {
        Window w = preparer_->take(pos);
        if (w.len >= need) return w;
        unmapWindow(w);
    }
    const std::size_t start = pageDown(pos);
    const std::size_t least = pageUp(pos + need) - start;
    return makeWindow(fd_, start, std::max(kStep, least), least, false);
}

// Makes `w` the current window; the one before it is unmapped by the thread
// with its next request, or here.
void MappedLogFile::switchTo(const Window& w) {
    Window old = cur_;
    cur_ = w;
    fileSize_ = std::max(fileSize_, w.end());
    if (preparer_ && preparer_->usable() &&
        preparer_->state.load(std::memory_order_acquire) == Preparer::kIdle && !preparer_->old.map) {
        preparer_->old = old;
    } else {
        unmapWindow(old);
    }
    askAhead();
}

// Asks the thread for the window after the current one, starting it first.
void MappedLogFile::askAhead() {
    if (owner_ != ::getpid()) return;  // a forked child starts no thread: it makes its windows itself
    if (!preparer_) {
        auto p = std::make_shared<Preparer>();
        p->pid = ::getpid();
        if (ahead_.joinable()) ahead_.detach();  // a forked child's copy of the parent's
        try {
            ahead_ = std::thread([p] { Preparer::run(p); });
        } catch (const std::system_error&) {
            return;  // no thread to be had: every window is made by the writer
        }
        preparer_ = std::move(p);
    }
    Preparer& p = *preparer_;
    if (!p.usable() || p.state.load(std::memory_order_acquire) != Preparer::kIdle) return;
    p.fd = fd_;
    p.start = cur_.end();
    p.state.store(Preparer::kWork, std::memory_order_release);
    p.state.notify_all();
}

// After a fault, or once the last byte written is gone: the windows go, and
// the file says what happened. Cut below our end (shorter than it, or our
// last byte gone): the lines go on from the file's new end, or from its start
// when it has grown again since (the window made ahead may have grown it)
// and no longer says where it was cut. Cut only in the padding: the line goes
// again where it was. Neither: a page found no block, and the line is lost
// (false).
bool MappedLogFile::resync(bool lost) {
    dropWindows();
    const bool checkLast = ownLast_;
    ownLast_ = false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (!lost && checkLast && size >= length_) {
        char c = 0;
        lost = ::pread(fd_, &c, 1, static_cast<off_t>(length_ - 1)) != 1 || c == 0;
    }
    if (lost || size < length_) {
        length_ = size < length_ ? size : 0;
    } else if (size >= fileSize_) {
        return false;
    }
    fileSize_ = size;
    return true;
}

void MappedLogFile::dropWindows() {
    unmapWindow(cur_);
    if (!preparer_) return;
    if (preparer_->usable()) {
        preparer_->discard();
        unmapWindow(preparer_->old);
    } else {
        preparer_.reset();  // a forked child: the thread stayed in the parent
    }
}

bool MappedLogFile::appendPlain(const char* data, std::size_t n) {
    // A FIFO whose reader went away answers EPIPE and raises SIGPIPE, which
    // must not end the program: it is blocked for the write and a SIGPIPE
    // the write raised is taken off again.
    sigset_t pipeSet, saved;
    bool pipePending = false;
    if (fifo_) {
        ::sigemptyset(&pipeSet);
        ::sigaddset(&pipeSet, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
        sigset_t pending;
        pipePending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            error = w < 0 ? errno : EIO;
            break;
        }
    }
    if (fifo_) {
        if (error == EPIPE && !pipePending) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {}
        }
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (error == EPIPE) close();  // the reader is gone; the next line looks again
    return done == n;
}

void MappedLogFile::trim() {
    if (fd_ < 0 || plain_) return;
    // The maps go first: no page of them may lie past the new end.
    dropWindows();
    if (owner_ != ::getpid()) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size <= length_) {
        // Someone cut the file: the lines go on from its end.
        if (size < length_) ownLast_ = false;
        length_ = size;
        fileSize_ = size;
        return;
    }
    int r;
    while ((r = ::ftruncate(fd_, static_cast<off_t>(length_))) != 0 && errno == EINTR) {}
    if (r == 0) fileSize_ = length_;
}

void MappedLogFile::close() {
    if (fd_ < 0) return;
    trim();
    dropWindows();
    ::close(fd_);
    fd_ = -1;
    plain_ = fifo_ = false;
    length_ = fileSize_ = 0;
    cur_ = {};
}

}  // namespace tunproxy
