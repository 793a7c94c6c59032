#pragma once
// Kernel services the tunnel engine is written against: manual-reset events,
// threads, a per-thread last-error value, a monotonic millisecond tick, sleeps
// and the texts of the error codes the engine meets. Backed by POSIX/Linux.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qor::platform::kernel {

// Error codes the engine meets (their numbers are the ones its texts and
// tables are keyed by).
namespace err {
constexpr uint32_t Success = 0;
constexpr uint32_t InvalidFunction = 1;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t PathNotFound = 3;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t NotEnoughMemory = 8;
constexpr uint32_t InvalidData = 13;
constexpr uint32_t NotReady = 21;
constexpr uint32_t GenFailure = 31;
constexpr uint32_t SharingViolation = 32;
constexpr uint32_t NotSupported = 50;
constexpr uint32_t FileExists = 80;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t SemTimeout = 121;
constexpr uint32_t InsufficientBuffer = 122;
constexpr uint32_t Busy = 170;
constexpr uint32_t AlreadyExists = 183;
constexpr uint32_t MoreData = 234;
constexpr uint32_t WaitTimeout = 258;
constexpr uint32_t NoMoreItems = 259;
constexpr uint32_t OperationAborted = 995;
constexpr uint32_t IoIncomplete = 996;
constexpr uint32_t IoPending = 997;
constexpr uint32_t NotFound = 1168;
constexpr uint32_t ObjectAlreadyExists = 5010;
constexpr uint32_t WsaEWouldBlock = 10035;
constexpr uint32_t WsaEInval = 10022;
}  // namespace err

// The calling thread's last error code (thread-local, 0 at thread start).
uint32_t lastError();
void setLastError(uint32_t code);
// Maps a POSIX errno to the engine's code (EBUSY -> Busy, EPERM/EACCES ->
// AccessDenied, ENOENT -> FileNotFound, ...); unknown values map to GenFailure.
uint32_t errorFromErrno(int e);

// Id of the calling thread as the kernel knows it (gettid).
int currentThreadId();

// Milliseconds since an arbitrary start, wrapping at 2^32 like the engine
// expects of its tick; and the unwrapped 64-bit form.
uint32_t tickCount();
uint64_t tickCount64();
void sleepMs(uint32_t ms);

// Wall-clock seconds since 1970 (values that leave the process only).
int64_t wallSeconds();

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A manual-reset event: once set, every wait returns at once until reset.
class Event {
public:
    explicit Event(bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void set();
    void reset();
    bool isSet() const;
    // True when the event is set within `timeoutMs` (kInfinite: no limit).
    bool wait(uint32_t timeoutMs = kInfinite) const;
    // A descriptor that polls readable exactly while the event is set, for
    // waits over several events at once; made on first use, owned by the
    // event. -1 when the system has no descriptor left.
    int pollFd() const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool set_;
    mutable int fd_ = -1;
};

// A joinable thread; the destructor joins.
class Thread {
public:
    // name (at most 15 bytes) is what tools show for the thread; without one
    // it has the name of the thread that started it.
    explicit Thread(std::function<void()> body, const char* name = nullptr);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Waits up to timeoutMs for the body to return; true when it has (and
    // the thread is then joined).
    bool join(uint32_t timeoutMs = kInfinite);
    bool finished() const { return done_->isSet(); }

private:
    std::shared_ptr<Event> done_;
    std::thread t_;
};

// Text of an error code from the system's message table, with the trailing
// CR LF such texts carry; nullopt for a code the table does not know.
std::optional<std::string> systemErrorText(uint32_t code);

}  // namespace qor::platform::kernel
