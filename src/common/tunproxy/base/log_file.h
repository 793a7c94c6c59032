#pragma once
// The message file and the thread that writes it.
//
// A line is copied into a buffer in memory and its call returns: a thread
// that logs (a packet thread among them) makes no system call for it, takes
// no lock and never waits for the file, its disk or its reader. What it
// copies is either the line's bytes or a record the layer above turns into
// them later (LogOutputHooks::render): the formatting then costs the
// writer's thread, not the one that logs. One thread
// of the log's own, "qor-log", takes the lines out in the order they were
// queued and appends them to the file with one write per batch: the first
// line after a quiet spell wakes it at once, and while lines keep coming it
// writes what came every few milliseconds (a line wakes it early only when
// the buffer is half full). The file therefore holds exactly the lines
// written so far and grows with them; `tail -f` shows a line within a few
// milliseconds.
//
// What the thread cannot write (a full disk, a FIFO whose reader stopped
// reading) waits in the thread and is tried again after a pause; meanwhile
// the buffer fills and the lines that find no room are dropped and counted,
// and once the log can write again one line says how many. A FIFO whose
// reader went away is looked at again with each later line: the lines
// meanwhile are counted, and a new reader gets that count first, then the
// lines from then on. No write to the log raises a signal that ends a
// thread (a FIFO's SIGPIPE is taken back).
//
// A program that ends through exit, the fatal stop or a crash signal
// (through the crash handler) writes out what is buffered first: the
// buffer is closed, so a line logged meanwhile is written by its own
// thread, and the lines other threads were still copying in are waited for
// (briefly). Every line logged before then is in the file or counted in a
// line of it, as far as the file takes lines at the end (lines of threads
// stopped for good right after they took their room, side by side in the
// buffer, count as one). A crash's flush
// takes no heap block and no lock but the log's own (tried, not waited
// for), and rotates nothing. A process killed outright
// (SIGKILL) loses the lines queued since the thread last wrote: those of
// the last few milliseconds, never more than the buffer holds.
//
// Only a regular file is emptied or replaced: it is started afresh (a new
// empty file put in place by a rename, so that another process still
// writing the old one keeps its own) and appended to, so a file someone
// shortens goes on from its new end and a file someone removes is made
// again. A path that names a character device or a FIFO is written as it is
// (never waited on); anything else (a link, a directory, a socket, a block
// device) is refused. Past its size limit the file is renamed "<path>.1"
// (over an older one) and a fresh one takes its place, right after the line
// that reached the limit.
//
// A forked child does not share the thread: it writes each line itself, at
// once, until it starts the log afresh (reset()), which makes the log its
// own.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tunproxy {

// The file (or FIFO, or device) the lines go to. Not locked: LogOutput
// serialises every call.
class LogFile {
public:
    LogFile() = default;
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Starts the log at the path (see above). False (errno set) when nothing
    // could be opened; refusal() then says why when the path names what the
    // log never writes ("a symbolic link", "a FIFO with no reader", ...).
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    // A regular file (the one kind that is rotated and followed).
    bool isRegular() const { return fd_ >= 0 && !plain_; }
    // A FIFO or a device: room for more is waited for with poll().
    bool isPlain() const { return fd_ >= 0 && plain_; }
    int fd() const { return fd_; }
    const char* refusal() const { return refusal_; }
    // Whether the path still names the open file.
    bool isNamedBy(const std::string& path) const;

    // Appends up to n bytes without waiting; the count written. Fewer than
    // n: error() says why (EAGAIN: no room in a FIFO or device now).
    size_t write(const char* data, size_t n);
    int error() const { return error_; }
    // Bytes in a regular file: as found by the last follow() and written since.
    size_t length() const { return length_; }
    // Follows what happened to a regular file meanwhile: shortened (the
    // length follows), or removed while the path names nothing (a new file
    // is made under it).
    void follow(const std::string& path);
    void close();

private:
    int fd_ = -1;
    bool plain_ = false;
    bool fifo_ = false;
    const char* refusal_ = nullptr;
    size_t length_ = 0;
    int error_ = 0;
};

// The queue of records between the threads that log and the one that
// writes: a ring of bytes in which each record is reserved with one atomic
// step, copied in and then marked whole; many producers, one consumer.
class LogRing {
public:
    static constexpr size_t kMaxRecord = 64 * 1024;
    explicit LogRing(size_t capacity);  // a power of two
    ~LogRing();
    LogRing(const LogRing&) = delete;
    LogRing& operator=(const LogRing&) = delete;
    bool valid() const { return buf_ != nullptr; }
    size_t capacity() const { return cap_; }

    // Queues one record of 1..kMaxRecord bytes, of a kind (0 or 1) that
    // comes out with it: at once, or not at all when it does not fit or the
    // ring is closed. `used` receives the bytes in use with it.
    enum class Push { queued, full, closed };
    Push push(const char* data, size_t n, size_t* used, unsigned kind = 0);
    // The two steps of push: room for a record of n bytes at *at, then the
    // record copied in and marked whole. Between them the record blocks the
    // consumer.
    Push reserve(size_t n, uint64_t* at, size_t* used);
    void fill(uint64_t at, const char* data, size_t n, unsigned kind = 0);
    // No record is queued from here on; what was reserved before stays to
    // be taken.
    void close();
    // Hands the whole records from the oldest on to take(kind, first, n1,
    // rest, n2) (a record that wraps comes in two pieces), up to position
    // `upTo`, stopping at a record still being copied in or when take
    // returns false (that record stays); frees their room. One consumer at
    // a time.
    template <class Take>
    void drain(uint64_t upTo, Take&& take);
    // take as a function object, for callers outside the log's own file:
    // 0 stop before the record, 1 taken, 2 taken and stop.
    using Taker = std::function<int(unsigned, const char*, size_t, const char*, size_t)>;
    // Positions: everything reserved so far, everything taken out so far.
    uint64_t reserved() const;
    uint64_t taken() const { return tail_.load(std::memory_order_acquire); }
    // A record reserved at the consumer's position but not yet whole.
    bool blocked() const;
    // In a closed ring, steps over such a record without taking it; false
    // when there is none. One whose length is not said yet is stepped over
    // with the records right behind it that are in the same state.
    bool skipUnfinished();

private:
    char* buf_ = nullptr;
    size_t cap_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};

extern template void LogRing::drain<LogRing::Taker&>(uint64_t, LogRing::Taker&);

// What is queued: bytes for the file, or a record that render() turns into
// them.
enum class LogItem : unsigned { bytes = 0, record = 1 };

// What the writer asks of the layer that formats lines.
struct LogOutputHooks {
    // The bytes of a record (n bytes at rec) written into out (capacity
    // cap); their length, or kNoRoom when they do not fit. Called with the
    // log's lock held: by the writer thread, by a thread that flushes or
    // writes at once, and in a crash signal's handler (so it takes no heap
    // block, and no lock but the C library's time-zone lock when a new
    // second's time text is made).
    static constexpr size_t kNoRoom = ~size_t{0};
    size_t (*render)(const char* rec, size_t n, char* out, size_t cap) = nullptr;
    // The line saying that `lines` lines were dropped and why, in the log's
    // own layout, written into out (capacity cap); its length.
    size_t (*dropNotice)(char* out, size_t cap, unsigned long long lines, const char* why) = nullptr;
    // The path names what the log never writes (said once per path).
    void (*refused)(const std::string& path, const char* why) = nullptr;
};

// The process's log output: the file, the buffer, the writer thread.
class LogOutput {
public:
    static constexpr size_t kRingBytes = 4u << 20;
    static constexpr size_t kBatchBytes = 1u << 20;
    // While lines keep coming, the writer writes every kPeriodMs.
    static constexpr int kPeriodMs = 4;
    // A write that failed is tried again after a pause growing from
    // kRetryFirstMs to kRetryMaxMs (a FIFO or device: as soon as it has
    // room, looked at every kRetryFirstMs).
    static constexpr int kRetryFirstMs = 100;
    static constexpr int kRetryMaxMs = 1600;

    explicit LogOutput(LogOutputHooks hooks);
    ~LogOutput() = delete;  // lives as long as the process: lines may come during exit

    // Queues one line (or any bytes the log is given), or one record (at
    // most LogRing::kMaxRecord bytes). Never waits in the thread that owns
    // the log; a forked child, or a log whose thread has ended, writes it
    // at once. False when it was dropped.
    bool put(const char* data, size_t n, LogItem item = LogItem::bytes);

    // Writes out what is queued (as far as the file takes it now; a line
    // another thread is still copying in is waited for, briefly) and
    // returns: a stalled reader or a full disk is not waited for.
    void flush();
    // Writes out what is queued for good, for a process about to end
    // without exit(): no line is queued from here on (each is written by
    // its own thread); the lines other threads are still copying in are
    // waited for, briefly.
    void finish();
    // The same from a crash signal's handler:
    // bounded, no allocation; later lines are written by their threads.
    void flushForCrash();
    // Flushes and closes the file; the next line opens (and empties) it
    // again, with the path and limit then set. What a stalled file did not
    // take goes, counted, and the file opened next says so first. A forked
    // child takes the log as its own here.
    void reset();
    // The path of the file opened next. A count of dropped lines not yet
    // said goes with a file already closed.
    void setPath(const std::string& path);
    std::string path();
    void setLimit(long bytes);
    // Opens the file now when none is open (after what is queued went out);
    // false when it cannot be.
    bool openNow();
    bool isOpen();
    // Ends the writer thread after writing out what is queued (the lines
    // other threads are still copying in included, and a line saying what
    // was dropped); the lines after it are written by their own threads, at
    // once.
    void endThread();
    // Lines dropped and not yet said (for tests and benchmarks).
    unsigned long long droppedUnsaid() const { return dropped_.load(); }
    // Records turned into lines so far (for tests and benchmarks).
    unsigned long long rendered() const { return rendered_.load(); }

private:
    enum class Cycle { idle, busy, blocked };
    enum class Drain { done, stalled, unfinished };
    void run();
    bool startThreadLocked();
    void wake(uint32_t ifState);
    void sleepFor(int ms, uint32_t state);
    void sleepIdle();
    void waitForRoom(int ms);
    Cycle cycleLocked(bool crashing);
    Drain drainLocked(bool crashing, int patienceMs);
    void finishLocked(bool crashing, int patienceMs);
    bool openLocked();
    bool readyLocked(bool crashing);
    void discardLocked(uint64_t upTo, size_t keep = 0);
    bool emitLocked(unsigned kind, const char* p1, size_t n1, const char* p2, size_t n2);
    bool rotationDue() const;
    bool writeBatchLocked(bool crashing, size_t* stoppedAt = nullptr);
    void rotateIfDueLocked();
    void noticeLocked();
    void crashNoticeLocked();
    bool drainedTo(uint64_t upTo) const;
    void directLocked(LogItem item, const char* data, size_t n);
    static void atForkChild();

    LogOutputHooks hooks_;
    std::mutex m_;  // the file, the batch, the settings; never taken by put() in the owner
    LogFile file_;
    std::string path_ = "app.log";
    std::string rotated_ = "app.log.1";  // what the file becomes past the limit
    long limit_ = 64L * 1024 * 1024;
    bool refused_ = false;       // said once until the path is set or the log reset
    bool noReaderSaid_ = false;  // a FIFO with no reader, said once as well
    LogRing* ring_ = nullptr;
    char* batch_ = nullptr;  // [sent_, len_) waits to be written
    size_t len_ = 0;
    size_t sent_ = 0;
    char* record_ = nullptr;  // a record that wrapped in the ring, in one piece
    int lastFailure_ = 0;     // errno of the last write or open that did not go through
    std::atomic<unsigned long long> dropped_{0};
    std::atomic<unsigned long long> rendered_{0};

    // 0 awake; 1 asleep until a line comes; 2 asleep until the period ends
    // or the buffer is half full; 3 pausing after a failed write.
    std::atomic<uint32_t> sleep_{0};
    std::atomic<bool> threadStarted_{false};
    std::atomic<bool> direct_{false};  // a forked child, or the thread ended
    std::atomic<bool> stopping_{false};
    bool ended_ = false;  // the thread was ended for good (the program's end)
    bool child_ = false;  // forked from the owner: the buffer is the parent's
    std::thread thread_;
};

}  // namespace tunproxy
