#include "common/tunproxy/base/log_file.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "common/tunproxy/base/log_record.h"

namespace tunproxy {

namespace {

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
// rename: another process that still writes the old one (a second copy of
// the program, an older run) keeps its own file. Where no file can be made
// beside it (a folder without write access), the file itself is emptied,
// once it is known to be a regular file. The fresh name is made on the
// stack: no heap block.
int openFresh(const std::string& path, const char** refusal) {
    static std::atomic<unsigned> serial{0};
    char fresh[PATH_MAX + 64];
    int fd = -1;
    if (path.size() + 48 <= sizeof fresh) {
        size_t n = path.size();
        std::memcpy(fresh, path.data(), n);
        std::memcpy(fresh + n, ".new.", 5);
        n += 5;
        n += log_decimal(static_cast<uint64_t>(::getpid()), false, fresh + n);
        fresh[n++] = '.';
        n += log_decimal(serial.fetch_add(1), false, fresh + n);
        fresh[n] = 0;
        fd = ::open(fresh, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (::rename(fresh, path.c_str()) == 0) return fd;
            ::close(fd);
            ::unlink(fresh);
        }
    }
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? refuse(refusal, describe(S_IFLNK), ELOOP) : -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(refusal, describe(st.st_mode), EINVAL);
    }
    if (::ftruncate(fd, 0) != 0 ||
        ::fcntl(fd, F_SETFL, (::fcntl(fd, F_GETFL) & ~O_NONBLOCK) | O_APPEND) != 0) {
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
            const int fd =
                ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0 || errno != EEXIST) return fd;
            continue;  // something appeared meanwhile: look again
        }
        if (S_ISREG(st.st_mode)) return openFresh(path, refusal);
        if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
            return refuse(refusal, describe(st.st_mode), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        // A device or a FIFO is written as it is: never emptied, never
        // waited on.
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

// --- waiting --------------------------------------------------------------

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
              ms >= 0 ? &ts : nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

size_t recordBytes(size_t n) {
    return (4 + n + 7) & ~size_t{7};
}

char* mapZeroed(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

LogOutput* g_forkTarget = nullptr;

}  // namespace

// --- LogFile --------------------------------------------------------------

bool LogFile::open(const std::string& path) {
    close();
    refusal_ = nullptr;
    bool plain = false, fifo = false;
    const int fd = openTarget(path, &plain, &fifo, &refusal_);
    if (fd < 0) return false;
    fd_ = fd;
    plain_ = plain;
    fifo_ = fifo;
    length_ = 0;
    error_ = 0;
    return true;
}

bool LogFile::isNamedBy(const std::string& path) const {
    struct stat named {};
    struct stat opened {};
    return fd_ >= 0 && ::lstat(path.c_str(), &named) == 0 && ::fstat(fd_, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

size_t LogFile::write(const char* data, size_t n) {
    error_ = 0;
    if (fd_ < 0) {
        error_ = EBADF;
        return 0;
    }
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
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            error_ = w < 0 ? errno : EIO;
            break;
        }
    }
    if (fifo_) {
        if (error_ == EPIPE && !pipePending) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {}
        }
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (error_ == EWOULDBLOCK) error_ = EAGAIN;
    length_ += done;
    return done;
}

void LogFile::follow(const std::string& path) {
    if (!isRegular()) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    if (st.st_nlink == 0) {
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 && errno == ENOENT) {
            const int fd =
                ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd_);
                fd_ = fd;
                length_ = 0;
                return;
            }
        }
    }
    length_ = static_cast<size_t>(st.st_size);
}

void LogFile::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    plain_ = fifo_ = false;
    length_ = 0;
}

// --- LogRing --------------------------------------------------------------
//
// A record is a 32-bit word, its bytes, and padding to 8 bytes, at a
// position that only grows; the buffer holds it at the position modulo the
// capacity, its bytes wrapping round the end. The word is 0 until the
// producer that reserved the record has said its length (with the busy
// bit: still being copied in), then its length with its kind in the top bit
// once it is whole. The consumer zeroes what it takes before it hands the
// room back, so a word that is not 0 is always the current record's.
// Closing the ring sets the top bit of the reserving position: no record is
// reserved after it, so what was reserved before is all there will be.

LogRing::LogRing(size_t capacity) {
    if (capacity < 2 * kMaxRecord || (capacity & (capacity - 1)) != 0) return;
    buf_ = mapZeroed(capacity);
    if (buf_) cap_ = capacity;
}

LogRing::~LogRing() {
    if (buf_) ::munmap(buf_, cap_);
}

constexpr uint32_t kKindBit = 1u << 31;
constexpr uint32_t kBusyBit = 1u << 30;
constexpr uint64_t kClosedBit = uint64_t{1} << 63;

namespace {
std::atomic_ref<uint32_t> wordAt(char* buf, size_t at) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(buf + at));
}
}  // namespace

LogRing::Push LogRing::reserve(size_t n, uint64_t* at, size_t* used) {
    if (!buf_ || n == 0 || n > kMaxRecord) return Push::full;
    const uint64_t need = recordBytes(n);
    uint64_t h = head_.load(std::memory_order_relaxed);
    for (;;) {
        if (h & kClosedBit) return Push::closed;
        const uint64_t t = tail_.load(std::memory_order_acquire);
        if (h < t) {  // an old look at the head: the consumer has passed it
            h = head_.load(std::memory_order_relaxed);
            continue;
        }
        if (h + need - t > cap_) return Push::full;
        if (head_.compare_exchange_weak(h, h + need, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            if (used) *used = static_cast<size_t>(h + need - t);
            *at = h;
            return Push::queued;
        }
    }
}

void LogRing::fill(uint64_t at, const char* data, size_t n, unsigned kind) {
    const size_t mask = cap_ - 1;
    const size_t wordPos = static_cast<size_t>(at) & mask;
    // Its length first: a consumer that gives up on a copy never finished
    // (at the end) can step over it. Stored before any byte of the copy
    // (the compiler keeps the order; the stores of a producer the end has
    // given up on are all seen by then), so room still zero behind a word
    // not yet said is that record's.
    wordAt(buf_, wordPos).store(static_cast<uint32_t>(n) | kBusyBit, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_release);
    const size_t from = static_cast<size_t>(at + 4) & mask;
    const size_t first = std::min(n, cap_ - from);
    std::memcpy(buf_ + from, data, first);
    std::memcpy(buf_, data + first, n - first);
    wordAt(buf_, wordPos).store(static_cast<uint32_t>(n) | (kind ? kKindBit : 0), std::memory_order_release);
}

LogRing::Push LogRing::push(const char* data, size_t n, size_t* used, unsigned kind) {
    uint64_t at = 0;
    const Push p = reserve(n, &at, used);
    if (p == Push::queued) fill(at, data, n, kind);
    return p;
}

uint64_t LogRing::reserved() const {
    return head_.load(std::memory_order_seq_cst) & ~kClosedBit;
}

void LogRing::close() {
    head_.fetch_or(kClosedBit, std::memory_order_seq_cst);
}

bool LogRing::blocked() const {
    if (!buf_) return false;
    const uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t >= reserved()) return false;
    const uint32_t word = wordAt(buf_, static_cast<size_t>(t) & (cap_ - 1)).load(std::memory_order_acquire);
    return word == 0 || (word & kBusyBit);
}

bool LogRing::skipUnfinished() {
    if (!buf_ || !(head_.load(std::memory_order_seq_cst) & kClosedBit)) return false;
    const size_t mask = cap_ - 1;
    const uint64_t t = tail_.load(std::memory_order_relaxed);
    const uint64_t end = reserved();
    if (t >= end) return false;
    const uint32_t word = wordAt(buf_, static_cast<size_t>(t) & mask).load(std::memory_order_acquire);
    if (word != 0 && !(word & kBusyBit)) return false;
    // Its room is not zeroed: its producer may still write into it, and a
    // closed ring never hands room out again.
    uint64_t next = t + recordBytes(word & ~kBusyBit);
    if (word == 0) {
        // Its length was not said: its room is still all zero, and the next
        // record begins at the first word that is not (a record is at least
        // 8 bytes, and each begins on 8). Records of other stopped producers
        // right behind it are zero as well and go with it.
        next = t + 8;
        while (next < end &&
               wordAt(buf_, static_cast<size_t>(next) & mask).load(std::memory_order_acquire) == 0)
            next += 8;
    }
    tail_.store(next, std::memory_order_release);
    return true;
}

// take() answers 0: stop before the record (it stays), 1: taken, go on,
// 2: taken, stop.
template <class Take>
void LogRing::drain(uint64_t upTo, Take&& take) {
    if (!buf_) return;
    const size_t mask = cap_ - 1;
    const uint64_t start = tail_.load(std::memory_order_relaxed);
    uint64_t t = start;
    while (t < upTo) {
        const uint32_t word = wordAt(buf_, static_cast<size_t>(t) & mask).load(std::memory_order_acquire);
        if (word == 0 || (word & kBusyBit)) break;  // still being copied in
        const uint32_t n = word & ~kKindBit;
        const size_t at = static_cast<size_t>(t + 4) & mask;
        const size_t first = std::min<size_t>(n, cap_ - at);
        const int answer = take(word >> 31, buf_ + at, first, buf_, n - first);
        if (answer == 0) break;
        t += recordBytes(n);
        if (answer == 2) break;
    }
    if (t == start) return;
    const size_t from = static_cast<size_t>(start) & mask;
    const size_t bytes = static_cast<size_t>(t - start);
    const size_t first = std::min(bytes, cap_ - from);
    std::memset(buf_ + from, 0, first);
    std::memset(buf_, 0, bytes - first);
    tail_.store(t, std::memory_order_release);
}

template void LogRing::drain<LogRing::Taker&>(uint64_t, LogRing::Taker&);

// --- LogOutput ------------------------------------------------------------

namespace {

// How long writing out what is queued waits for records that other threads
// are still copying in: a copy takes well under a microsecond, a thread
// preempted in the middle of one a turn of the scheduler. A crash's flush
// waits less: the thread that crashed may have been inside one.
constexpr int kInFlightPatienceMs = 2000;
constexpr int kCrashPatienceMs = 200;

int64_t monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Lets a thread that is copying a record in go on: at first by yielding,
// then by sleeping a little (signal-safe calls only).
void pauseForCopy(int round) {
    if (round < 64) {
        ::sched_yield();
        return;
    }
    const timespec pause{0, 200 * 1000};
    ::nanosleep(&pause, nullptr);
}

// The lines in bytes the file did not take: each line feed ends one, and
// what follows the last one is a line of its own unless it is only the
// blank the usual layout puts after a line feed.
unsigned long long linesIn(const char* p, size_t n) {
    const char* end = p + n;
    const auto feeds = static_cast<unsigned long long>(std::count(p, end, '\n'));
    const char* last = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(p), '\n').base();
    const size_t rest = static_cast<size_t>(end - last);
    return feeds + (rest > 1 || (rest == 1 && *last != ' ') ? 1 : 0);
}

// What a drop notice says of why the lines were dropped.
const char* droppedBecause(int failure, bool crashing) {
    if (failure == 0) return "the log's buffer was full";
    if (failure == EAGAIN) return "the log's reader did not keep up";
    if (failure == EPIPE || failure == ENXIO) return "the log's FIFO had no reader";
    if (crashing) {
        // The untranslated text: strerror() may take the locale's lock.
        const char* text = ::strerrordesc_np(failure);
        return text ? text : "a write failed";
    }
    return std::strerror(failure);
}

}  // namespace

LogOutput::LogOutput(LogOutputHooks hooks) : hooks_(hooks) {
    // One per process: a forked child finds it here.
    g_forkTarget = this;
    ::pthread_atfork(nullptr, nullptr, &LogOutput::atForkChild);
}

// In a forked child: the writer thread stayed in the parent, and whoever
// held the lock there does not exist here. The queued lines, the batch and
// the count of dropped lines are the parent's to write and say; the child
// writes its own lines itself.
void LogOutput::atForkChild() {
    LogOutput* o = g_forkTarget;
    if (!o) return;
    new (&o->m_) std::mutex;
    new (&o->thread_) std::thread;
    o->child_ = true;
    o->direct_.store(true);
    o->threadStarted_.store(false);
    o->stopping_.store(false);
    o->sleep_.store(0);
    o->len_ = o->sent_ = 0;
    o->dropped_.store(0);
    o->lastFailure_ = 0;
}

bool LogOutput::put(const char* data, size_t n, LogItem item) {
    if (n == 0) return true;
    if (item == LogItem::record && n > LogRing::kMaxRecord) return false;
    // Bytes given in one piece larger than a record (the stream's) go as
    // several records, in order.
    while (n > LogRing::kMaxRecord) {
        if (!put(data, LogRing::kMaxRecord)) return false;
        data += LogRing::kMaxRecord;
        n -= LogRing::kMaxRecord;
    }
    if (!threadStarted_.load(std::memory_order_acquire) || direct_.load(std::memory_order_relaxed)) {
        std::lock_guard lock(m_);
        if (direct_.load() || (!threadStarted_.load() && !startThreadLocked())) {
            directLocked(item, data, n);
            return true;
        }
    }
    size_t used = 0;
    switch (ring_->push(data, n, &used, static_cast<unsigned>(item))) {
        case LogRing::Push::queued:
            break;
        case LogRing::Push::full:
            dropped_.fetch_add(1, std::memory_order_seq_cst);
            if (direct_.load(std::memory_order_seq_cst)) {
                // The buffer closed since: no writer's round will say it.
                std::lock_guard lock(m_);
                if (readyLocked(false)) noticeLocked();
            }
            return false;
        case LogRing::Push::closed: {
            // The thread ended (or a crash wrote the log out) since this
            // call looked: the line is written here, after what was queued.
            std::lock_guard lock(m_);
            directLocked(item, data, n);
            return true;
        }
    }
    // The writer sleeps until a line comes, or until its period ends (a
    // line wakes it early only once the buffer is half full).
    const uint32_t s = sleep_.load(std::memory_order_seq_cst);
    if (s == 1 || (s == 2 && used > ring_->capacity() / 2)) wake(s);
    return true;
}

void LogOutput::wake(uint32_t ifState) {
    if (sleep_.compare_exchange_strong(ifState, 0)) futexWake(&sleep_);
}

bool LogOutput::startThreadLocked() {
    if (!ring_) ring_ = new LogRing(kRingBytes);
    if (!batch_) batch_ = mapZeroed(kBatchBytes);
    if (!record_) record_ = mapZeroed(LogRing::kMaxRecord);
    if (!ring_->valid() || !batch_ || !record_) return false;
    stopping_.store(false);
    // Born with the program's signals blocked: they are for the threads
    // that wait for them. Faults stay deliverable.
    sigset_t set, was;
    ::sigfillset(&set);
    for (int sig : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
        ::sigdelset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &was);
    bool started = true;
    try {
        thread_ = std::thread([this] { run(); });
        ::pthread_setname_np(thread_.native_handle(), "qor-log");
    } catch (const std::system_error&) {
        started = false;  // no thread to be had: each line is written by its own thread
    }
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    threadStarted_.store(started, std::memory_order_release);
    return started;
}

void LogOutput::run() {
    int backoff = kRetryFirstMs;
    for (;;) {
        Cycle c;
        bool plain;
        if (stopping_.load()) return;
        {
            std::lock_guard lock(m_);
            if (stopping_.load()) return;
            c = cycleLocked(false);
            plain = file_.isPlain();
        }
        if (c == Cycle::blocked) {
            if (plain) {
                waitForRoom(kRetryFirstMs);
            } else {
                sleepFor(backoff, 3);
                backoff = std::min(backoff * 2, kRetryMaxMs);
            }
            continue;
        }
        backoff = kRetryFirstMs;
        if (c == Cycle::busy)
            sleepFor(kPeriodMs, 2);
        else
            sleepIdle();
    }
}

void LogOutput::sleepFor(int ms, uint32_t state) {
    sleep_.store(state, std::memory_order_seq_cst);
    if (!stopping_.load()) futexWait(&sleep_, state, ms);
    sleep_.store(0, std::memory_order_seq_cst);
}

void LogOutput::sleepIdle() {
    sleep_.store(1, std::memory_order_seq_cst);
    // A line queued before the state was set is seen here; one queued after
    // it sees the state and wakes the thread.
    if (ring_->reserved() == ring_->taken() && !stopping_.load()) futexWait(&sleep_, 1, -1);
    sleep_.store(0, std::memory_order_seq_cst);
}

// A FIFO or device without room: the thread waits for room (not the
// threads that log), looking at the stop request every `ms`.
void LogOutput::waitForRoom(int ms) {
    int fd;
    {
        std::lock_guard lock(m_);
        fd = file_.fd();
    }
    pollfd p{fd, POLLOUT, 0};
    if (fd < 0 || ::poll(&p, 1, ms) < 0) sleepFor(ms, 3);
}

bool LogOutput::openLocked() {
    if (refused_) return false;
    if (file_.open(path_)) return true;
    const int error = errno;
    if (const char* why = file_.refusal()) {
        if (error == ENXIO) {
            // A FIFO nobody reads now: a reader may come (again), so the
            // log looks at each later line; said once.
            if (!noReaderSaid_ && hooks_.refused) hooks_.refused(path_, why);
            noReaderSaid_ = true;
        } else {
            refused_ = true;
            if (hooks_.refused) hooks_.refused(path_, why);
        }
    }
    lastFailure_ = error;
    return false;
}

// Opens the file when none is open (a crash's flush too: the first line of
// a run may come there; opening takes no heap block); what was dropped
// before it (or before a new reader of a FIFO) came is then said first.
bool LogOutput::readyLocked(bool crashing) {
    if (file_.isOpen()) return true;
    if (!openLocked()) return false;
    if (dropped_.load() > 0) {
        if (crashing)
            crashNoticeLocked();
        else
            noticeLocked();
    }
    return file_.isOpen();
}

// The lines that have nowhere to go (the file cannot be opened now, or
// will not take them): taken out and counted, unless the path is one the
// log refuses (that was said). `keep` bytes of the batch stay, moved to its
// start.
void LogOutput::discardLocked(uint64_t upTo, size_t keep) {
    unsigned long long lines = linesIn(batch_ + sent_ + keep, len_ - sent_ - keep);
    std::memmove(batch_, batch_ + sent_, keep);
    len_ = keep;
    sent_ = 0;
    if (ring_) {
        ring_->drain(upTo, [&lines](unsigned, const char*, size_t, const char*, size_t) {
            ++lines;
            return 1;
        });
    }
    if (!refused_) dropped_.fetch_add(lines);
}

// One round of the writer: what waits from before, then what is queued, in
// batches, rotating right after the record that reaches the limit, then the
// line that says what was dropped. A crash's round follows and rotates
// nothing, and says what was dropped without the line's stamp (that takes
// a lock).
LogOutput::Cycle LogOutput::cycleLocked(bool crashing) {
    if (!ring_ || !batch_ || child_) return Cycle::idle;
    const uint64_t upTo = ring_->reserved();
    const bool queued = ring_->taken() < upTo;
    if (!queued && sent_ == len_ && dropped_.load() == 0) return Cycle::idle;
    // Nowhere to write them (no file, or a FIFO whose reader went away):
    // the lines go, counted, and the next line tries again.
    auto nowhere = [&] {
        discardLocked(upTo);
        return Cycle::idle;
    };
    if (!readyLocked(crashing)) return nowhere();
    if (sent_ < len_ && !writeBatchLocked(crashing)) return file_.isOpen() ? Cycle::blocked : nowhere();
    if (!crashing) file_.follow(path_);
    bool wrote = false;
    while (ring_->taken() < upTo) {
        ring_->drain(upTo,
                     [this, crashing](unsigned kind, const char* p1, size_t n1, const char* p2, size_t n2) {
                         return emitLocked(kind, p1, n1, p2, n2) ? (!crashing && rotationDue() ? 2 : 1) : 0;
                     });
        if (len_ == sent_) break;  // a record not yet whole
        if (!writeBatchLocked(crashing)) return file_.isOpen() ? Cycle::blocked : nowhere();
        if (!file_.isOpen()) return nowhere();  // rotated, and the fresh file could not be made
        wrote = true;
    }
    if (!crashing && dropped_.load() > 0) {
        noticeLocked();
        if (sent_ < len_) return Cycle::blocked;
        wrote = true;
    }
    return wrote || ring_->taken() < ring_->reserved() ? Cycle::busy : Cycle::idle;
}

bool LogOutput::rotationDue() const {
    return file_.isRegular() && limit_ > 0 && file_.length() + (len_ - sent_) >= static_cast<size_t>(limit_);
}

// Adds a queued item to the batch; false when it does not fit (it stays
// queued for the next batch). A record is turned into its line here.
bool LogOutput::emitLocked(unsigned kind, const char* p1, size_t n1, const char* p2, size_t n2) {
    if (kind == static_cast<unsigned>(LogItem::bytes)) {
        if (len_ + n1 + n2 > kBatchBytes) return false;
        std::memcpy(batch_ + len_, p1, n1);
        std::memcpy(batch_ + len_ + n1, p2, n2);
        len_ += n1 + n2;
        return true;
    }
    const char* rec = p1;
    if (n2 > 0) {
        std::memcpy(record_, p1, n1);
        std::memcpy(record_ + n1, p2, n2);
        rec = record_;
    }
    const size_t n = hooks_.render ? hooks_.render(rec, n1 + n2, batch_ + len_, kBatchBytes - len_) : 0;
    if (n == LogOutputHooks::kNoRoom) {
        if (len_ > sent_) return false;
        // Not even an empty batch holds it: it is dropped, not waited for.
        dropped_.fetch_add(1);
        return true;
    }
    len_ += n;
    rendered_.store(rendered_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // under m_
    return true;
}

// Writes what waits in the batch; what the target does not take now stays
// for the next try. A FIFO whose reader went away takes nothing more: its
// lines are counted as dropped and it is closed (the next line looks for a
// reader again). Past the limit the file is rotated, unless crashing.
bool LogOutput::writeBatchLocked(bool crashing, size_t* stoppedAt) {
    sent_ += file_.write(batch_ + sent_, len_ - sent_);
    if (sent_ < len_) {
        lastFailure_ = file_.error();
        if (lastFailure_ == EPIPE) {
            dropped_.fetch_add(linesIn(batch_ + sent_, len_ - sent_));
            if (stoppedAt) *stoppedAt = sent_;
            len_ = sent_ = 0;
            file_.close();
        }
        return false;
    }
    len_ = sent_ = 0;
    if (!crashing) rotateIfDueLocked();
    return true;
}

// Past the limit the file becomes "<path>.1" (replacing an older one) and
// writing goes on in a fresh file. Only our own file is moved, and only
// over a regular file or nothing; otherwise the fresh file simply takes the
// name.
void LogOutput::rotateIfDueLocked() {
    if (!file_.isRegular() || limit_ <= 0 || file_.length() < static_cast<size_t>(limit_)) return;
    const bool ours = file_.isNamedBy(path_);
    file_.close();
    struct stat st {};
    const bool oldFree = ::lstat(rotated_.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    if (ours && oldFree) ::rename(path_.c_str(), rotated_.c_str());
    openLocked();
}

// The line that says how many lines were dropped, and why, once the file
// takes lines again (after what waits in the batch); the count stays when
// it cannot be written.
void LogOutput::noticeLocked() {
    if (!batch_ || !file_.isOpen() || dropped_.load() == 0 || len_ + 512 > kBatchBytes) return;
    const unsigned long long lines = dropped_.exchange(0);
    const char* why = droppedBecause(lastFailure_, false);
    char text[512];
    size_t n = 0;
    if (hooks_.dropNotice) {
        n = hooks_.dropNotice(text, sizeof text, lines, why);
    } else {
        const int w = std::snprintf(text, sizeof text, "%llu log line(s) dropped: %s\n", lines, why);
        n = w > 0 ? std::min(static_cast<size_t>(w), sizeof text - 1) : 0;
    }
    if (n == 0) {
        dropped_.fetch_add(lines);
        return;
    }
    lastFailure_ = 0;
    const size_t start = len_;
    std::memcpy(batch_ + len_, text, n);
    len_ += n;
    size_t stopped = 0;
    if (!writeBatchLocked(false, &stopped) && !file_.isOpen()) {
        // The reader went away before the notice's end: the count stands
        // again, in place of the notice's own line, which was counted with
        // the bytes it lost.
        const size_t from = std::max(stopped, start);
        if (linesIn(batch_ + from, start + n - from) > 0) dropped_.fetch_add(lines - 1);
    }
}

// The same without a lock or the line's stamp, for a crash's flush: the
// count and why, as a line of its own.
void LogOutput::crashNoticeLocked() {
    if (!batch_ || !file_.isOpen() || sent_ != len_ || dropped_.load() == 0) return;
    const unsigned long long lines = dropped_.exchange(0);
    const char* why = droppedBecause(lastFailure_, true);
    static constexpr char kSaid[] = " log line(s) dropped: ";
    char text[256];
    size_t n = log_decimal(lines, false, text);
    std::memcpy(text + n, kSaid, sizeof kSaid - 1);
    n += sizeof kSaid - 1;
    const size_t whyLen = std::min(std::strlen(why), sizeof text - n - 1);
    std::memcpy(text + n, why, whyLen);
    n += whyLen;
    text[n++] = '\n';
    std::memcpy(batch_, text, n);
    len_ = n;
    sent_ = 0;
    writeBatchLocked(true);
}

// A forked child's line, or one after the thread ended: written here and
// now. What the owner still had queued goes first.
void LogOutput::directLocked(LogItem item, const char* data, size_t n) {
    if (!child_) cycleLocked(false);
    if (!batch_) batch_ = mapZeroed(kBatchBytes);
    if (!batch_ || !readyLocked(false)) {
        if (!refused_) dropped_.fetch_add(1);
        return;
    }
    if (sent_ < len_ && !writeBatchLocked(false)) {
        dropped_.fetch_add(1);
        return;
    }
    file_.follow(path_);
    len_ = sent_ = 0;
    if (item == LogItem::record) {
        emitLocked(static_cast<unsigned>(item), data, n, nullptr, 0);
    } else {
        len_ = std::min(n, kBatchBytes);
        std::memcpy(batch_, data, len_);
    }
    if (len_ > 0 && writeBatchLocked(false) && dropped_.load() > 0) noticeLocked();
}

bool LogOutput::drainedTo(uint64_t upTo) const {
    return !ring_ || ring_->taken() >= upTo;
}

// Writes out what was queued up to now, as far as the target takes it
// now, waiting up to `patienceMs` for records other threads are still
// copying in.
LogOutput::Drain LogOutput::drainLocked(bool crashing, int patienceMs) {
    if (!ring_ || child_) {
        if (sent_ < len_ && batch_ && !writeBatchLocked(crashing)) return Drain::stalled;
        return Drain::done;
    }
    const uint64_t upTo = ring_->reserved();
    int64_t deadline = -1;
    // Each round takes at least one record, writes a batch or waits for a
    // copy: the count bounds a target that keeps taking a byte at a time.
    for (int round = 0; round < (1 << 20); ++round) {
        if (cycleLocked(crashing) == Cycle::blocked) return Drain::stalled;
        if (drainedTo(upTo)) return Drain::done;
        if (!ring_->blocked()) continue;  // more to take: the batch was full, or the file rotated
        const int64_t now = monotonicMs();
        if (deadline < 0)
            deadline = now + patienceMs;
        else if (now >= deadline)
            return Drain::unfinished;
        pauseForCopy(round);
    }
    return Drain::unfinished;
}

// The end of the queue: no line is queued after this (each thread writes
// its own), and everything queued before it goes out. A record whose thread
// never finished copying it in (a thread stopped for good, or the one that
// crashed inside it) is counted as dropped and stepped over, and those
// after it go out; so is one whose length was not even said yet (its thread
// stopped between two instructions).
void LogOutput::finishLocked(bool crashing, int patienceMs) {
    if (!ring_ || child_) {
        if (sent_ < len_ && batch_) writeBatchLocked(crashing);
        return;
    }
    ring_->close();
    Drain d = drainLocked(crashing, patienceMs);
    for (int k = 0; d == Drain::unfinished && k < 4096; ++k) {
        if (!ring_->skipUnfinished()) break;
        dropped_.fetch_add(1);
        d = drainLocked(crashing, 0);
    }
    if (d == Drain::stalled) return;
    if (crashing)
        crashNoticeLocked();
    else if (sent_ == len_ && dropped_.load() > 0 && readyLocked(false))
        noticeLocked();
}

void LogOutput::flush() {
    std::lock_guard lock(m_);
    drainLocked(false, kInFlightPatienceMs);
}

void LogOutput::finish() {
    std::lock_guard lock(m_);
    direct_.store(true);
    finishLocked(false, kInFlightPatienceMs);
}

void LogOutput::flushForCrash() {
    // The lock may be held by the writer in the middle of a write (it lets
    // go soon), or by the thread that crashed (it never will): tried for a
    // second at most. The lines logged after it are written by their own
    // threads.
    for (int i = 0; i < 200; ++i) {
        if (m_.try_lock()) {
            direct_.store(true);
            finishLocked(true, kCrashPatienceMs);
            m_.unlock();
            return;
        }
        const timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

void LogOutput::reset() {
    std::lock_guard lock(m_);
    if (child_) {
        // A forked child starts the log afresh: from here on it is its own,
        // with a thread of its own once a line comes.
        child_ = false;
        direct_.store(ended_);
        delete ring_;
        ring_ = nullptr;
        if (batch_) discardLocked(0);
    } else if (drainLocked(false, kInFlightPatienceMs) == Drain::stalled) {
        // What the file did not take by now (a stalled reader, a full disk)
        // goes, counted: the file opened next says so first. The rest of a
        // line a FIFO or device has taken part of stays for it, so that its
        // reader's lines stay whole.
        size_t keep = 0;
        if (file_.isPlain() && sent_ > 0 && batch_[sent_ - 1] != '\n') {
            if (const void* end = std::memchr(batch_ + sent_, '\n', len_ - sent_)) {
                keep = static_cast<size_t>(static_cast<const char*>(end) - (batch_ + sent_)) + 1;
                if (sent_ + keep < len_ && batch_[sent_ + keep] == ' ') ++keep;  // the blank after it
            }
        }
        discardLocked(ring_ ? ring_->reserved() : 0, keep);
    } else {
        len_ = sent_ = 0;
    }
    file_.close();
    refused_ = false;
    noReaderSaid_ = false;
    if (dropped_.load() == 0) lastFailure_ = 0;
}

void LogOutput::setPath(const std::string& path) {
    std::lock_guard lock(m_);
    drainLocked(false, kInFlightPatienceMs);
    path_ = path.empty() ? "app.log" : path;
    // Made now, so that a rotation (never a crash's flush) builds no name.
    rotated_ = path_ + ".1";
    refused_ = false;
    noReaderSaid_ = false;
    if (!file_.isOpen()) {
        // A count of dropped lines is said in the file it was for.
        dropped_.store(0);
        lastFailure_ = 0;
    }
}

std::string LogOutput::path() {
    std::lock_guard lock(m_);
    return path_;
}

void LogOutput::setLimit(long bytes) {
    std::lock_guard lock(m_);
    limit_ = bytes < 0 ? 0 : bytes;
}

bool LogOutput::openNow() {
    std::lock_guard lock(m_);
    drainLocked(false, kInFlightPatienceMs);
    if (!batch_) batch_ = mapZeroed(kBatchBytes);
    return batch_ && readyLocked(false);
}

bool LogOutput::isOpen() {
    std::lock_guard lock(m_);
    return file_.isOpen();
}

void LogOutput::endThread() {
    {
        std::lock_guard lock(m_);
        ended_ = true;
        if (child_ || !threadStarted_.load()) {
            direct_.store(true);
            finishLocked(false, kInFlightPatienceMs);
            return;
        }
        stopping_.store(true);
    }
    // Lines still go into the buffer until the thread is gone: threads that
    // wrote their own lines meanwhile would hold the lock the thread needs
    // to see the stop.
    sleep_.store(0);
    futexWake(&sleep_);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(m_);
    threadStarted_.store(false);
    // From here on each line is written by its own thread, after what the
    // writer left queued.
    direct_.store(true);
    finishLocked(false, kInFlightPatienceMs);
}

}  // namespace tunproxy
