/*
 * Provides the engine's kernel services on top of pthreads, eventfd and the C++ clocks. Last error
 * and thread id are kept per thread and need no lock. An Event changes its flag and optional
 * eventfd together under one mutex, so blocking waits and poll agree. Thread builds on it: the
 * body's return sets a shared done event, which join() waits on before joining the real thread.
 */
#include "platform/kernel/kernel.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/kernel/calllog.h"

namespace qor::platform::kernel {
namespace {
thread_local uint32_t tLastError = 0;
}

uint32_t lastError() {
    return tLastError;
}
void setLastError(uint32_t code) {
    tLastError = code;
}

uint32_t errorFromErrno(int e) {
    switch (e) {
        case 0:
            return err::Success;
        case EPERM:
        case EACCES:
            return err::AccessDenied;
        case ENOENT:
        // A TUN descriptor whose interface was deleted: the device is gone.
        case EBADFD:
            return err::FileNotFound;
        case ENOTDIR:
            return err::PathNotFound;
        case EBADF:
            return err::InvalidHandle;
        case ENOMEM:
            return err::NotEnoughMemory;
        case EBUSY:
            return err::Busy;
        case EEXIST:
            return err::AlreadyExists;
        case EINVAL:
            return err::InvalidParameter;
        case ENOTSUP:
            return err::NotSupported;
        case ETIMEDOUT:
            return err::WaitTimeout;
        case ECANCELED:
            return err::OperationAborted;
        case EAGAIN:
            return err::IoIncomplete;
        case ENODEV:
        case ENXIO:
            return err::NotReady;
        case ENOSPC:
        case EMSGSIZE:
            return err::InsufficientBuffer;
        case ESRCH:
            return err::NotFound;
        default:
            return err::GenFailure;
    }
}

namespace {
// A thread's id never changes, so the kernel is asked once per thread. The
// one thread of a forked child has a new id: the child forgets the cached one.
thread_local int tThreadId = 0;
void forgetThreadIdInChild() {
    tThreadId = 0;
}
}  // namespace

int currentThreadId() {
    // The static registers the fork handler once, before this function caches an id, so that a
    // child's first call asks the kernel again.
    static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, forgetThreadIdInChild) == 0;
    (void)forkHandled;
    if (tThreadId == 0) tThreadId = static_cast<int>(::syscall(SYS_gettid));
    return tThreadId;
}

uint64_t tickCount64() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
uint32_t tickCount() {
    // Keeps the low 32 bits, which wrap after about 49.7 days. Unsigned subtraction still gives
    // the right gap across a wrap: 5 - 0xFFFFFFFB is 10.
    return static_cast<uint32_t>(tickCount64());
}

void sleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t wallSeconds() {
    return static_cast<int64_t>(::time(nullptr));
}

Event::Event(bool initiallySet) : set_(initiallySet) {}

Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
}

// The eventfd's counter is 1 while set and 0 while reset, so poll sees
// readiness without anyone consuming it.
void Event::set() {
    {
        std::lock_guard lock(m_);
        // Writes only on the change from reset to set, so repeated calls leave the counter at 1
        // and a single read in reset() empties it.
        if (!set_ && fd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
        }
        set_ = true;
    }
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard lock(m_);
    if (set_ && fd_ >= 0) {
        uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
    }
    set_ = false;
}

int Event::pollFd() const {
    std::lock_guard lock(m_);
    if (fd_ < 0) {
        // Starts the counter from the current flag, so an event set before the first call polls
        // readable at once. On failure fd_ stays negative and the next call tries again.
        fd_ = ::eventfd(set_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return fd_;
}

bool Event::isSet() const {
    std::lock_guard lock(m_);
    return set_;
}

bool Event::wait(uint32_t timeoutMs) const {
    std::unique_lock lock(m_);
    if (timeoutMs == kInfinite) {
        cv_.wait(lock, [this] { return set_; });
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}

Thread::Thread(std::function<void()> body, const char* name) : done_(std::make_shared<Event>()) {
    callLog().record("kernel", "Thread.start");
    // The lambda shares ownership of the done event but copies only the pointer in name, so that
    // text must stay valid until the new thread has read it.
    t_ = std::thread([body = std::move(body), done = done_, name] {
        if (name) ::pthread_setname_np(::pthread_self(), name);
        body();
        done->set();
    });
}

Thread::~Thread() {
    if (t_.joinable()) t_.join();
}

bool Thread::join(uint32_t timeoutMs) {
    if (!t_.joinable()) return true;
    // After a timeout the thread is still joinable: join() may be called again, and the destructor
    // waits without limit.
    if (!done_->wait(timeoutMs)) return false;
    t_.join();
    return true;
}

}  // namespace qor::platform::kernel
