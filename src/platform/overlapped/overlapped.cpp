#include "platform/overlapped/overlapped.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qor::platform::overlapped {

// Everything an Operation shares with the poller; guarded by the poller's mutex.
struct Operation::State {
    // Attempting: the starting thread's first try at the I/O, made without the
    // poller's mutex; nothing else touches the operation meanwhile.
    enum Phase { Idle, Attempting, Pending, Finished, Cancelled };
    Phase phase = Idle;
    bool isRead = true;
    int fd = -1;
    void* buf = nullptr;
    uint32_t len = 0;
    // What the descriptor last written is, looked up once per descriptor.
    int kindFd = -1;
    bool isSocket = false;
    Outcome outcome;
    std::function<void()> onComplete;
};

namespace {
// A write to a socket whose peer has gone must fail with EPIPE, not raise
// SIGPIPE in whichever thread happens to do it, so sockets are written with
// send(MSG_NOSIGNAL); anything else (a device) with write(), so no packet
// pays for a send() that fails first.
ssize_t writeNoSignal(Operation::State& s) {
    if (s.kindFd != s.fd) {
        struct stat sb {};
        s.isSocket = ::fstat(s.fd, &sb) == 0 && S_ISSOCK(sb.st_mode);
        s.kindFd = s.fd;
    }
    return s.isSocket ? ::send(s.fd, s.buf, s.len, MSG_NOSIGNAL) : ::write(s.fd, s.buf, s.len);
}
}  // namespace

struct Poller::Impl {
    std::mutex m;
    std::vector<std::shared_ptr<Operation::State>> pending;
    int wakeFd = -1;
    bool stopping = false;
    // Counts the poller's passes; a pass starts with no descriptor of a
    // cancelled operation in its poll set.
    uint64_t cycle = 0;
    std::condition_variable cycled;
    // Signalled when a first attempt ends (cancel() waits those out).
    std::condition_variable attempted;
    std::thread thread;

    void wake() {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }

    // Does the I/O of a pending operation; false when it would still block.
    static bool attempt(Operation::State& s) {
        for (;;) {
            ssize_t n = s.isRead ? ::read(s.fd, s.buf, s.len) : writeNoSignal(s);
            if (n >= 0) {
                s.outcome = {Outcome::Done, static_cast<uint32_t>(n), 0};
                return true;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            s.outcome = {Outcome::Error, 0, errno};
            return true;
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Operation::State>> watched;
        for (;;) {
            fds.clear();
            watched.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            {
                std::lock_guard lock(m);
                ++cycle;
                cycled.notify_all();
                if (stopping) return;
                for (auto& s : pending) {
                    fds.push_back({s->fd, static_cast<short>(s->isRead ? POLLIN : POLLOUT), 0});
                    watched.push_back(s);
                }
            }
            int r = ::poll(fds.data(), fds.size(), -1);
            if (r < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                uint64_t v;
                ssize_t n = ::read(wakeFd, &v, sizeof v);
                (void)n;
            }
            std::lock_guard lock(m);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto& s = watched[i - 1];
                // Cancelled (or finished) since the poll began: hands off.
                if (s->phase != Operation::State::Pending) continue;
                if (!attempt(*s)) continue;
                s->phase = Operation::State::Finished;
                std::erase(pending, s);
                if (s->onComplete) s->onComplete();
            }
        }
    }
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {
    impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->thread = std::thread([this] { impl_->run(); });
    // Named: the program's exit check tells it from threads left running.
    pthread_setname_np(impl_->thread.native_handle(), "qor-poller");
}

Poller::~Poller() {
    stop();
    ::close(impl_->wakeFd);
}

void Poller::stop() {
    {
        std::lock_guard lock(impl_->m);
        impl_->stopping = true;
        for (auto& s : impl_->pending) {
            s->phase = Operation::State::Cancelled;
            s->outcome = {Outcome::Aborted, 0, 0};
        }
        impl_->pending.clear();
        impl_->cycled.notify_all();
    }
    impl_->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {
// The shared poller once made; none before its first use.
std::atomic<Poller*> g_shared{nullptr};
}  // namespace

Poller& Poller::shared() {
    static Poller p;
    g_shared.store(&p);
    return p;
}

void Poller::stopShared() {
    if (Poller* p = g_shared.load()) p->stop();
}

Operation::Operation(Poller* poller)
    : st_(std::make_shared<State>()), poller_(poller ? poller : &Poller::shared()) {}

Operation::~Operation() {
    cancel();
}

void Operation::setOnComplete(std::function<void()> fn) {
    std::lock_guard lock(poller_->impl_->m);
    st_->onComplete = std::move(fn);
}

namespace {

Outcome startIo(Poller::Impl& p, const std::shared_ptr<Operation::State>& st, bool isRead, int fd, void* buf,
                uint32_t len, bool mayStayPending = true) {
    using State = Operation::State;
    {
        std::lock_guard lock(p.m);
        if (st->phase == State::Pending || st->phase == State::Attempting) return {Outcome::Error, 0, EBUSY};
        if (p.stopping) return {Outcome::Aborted, 0, 0};
        st->isRead = isRead;
        st->fd = fd;
        st->buf = buf;
        st->len = len;
        st->phase = State::Attempting;
    }
    // The first try runs without the mutex, so that one descriptor's read
    // (a tunnel's reader) does not wait for another's write (its writer).
    const bool done = Poller::Impl::attempt(*st);
    std::lock_guard lock(p.m);
    p.attempted.notify_all();
    if (!done && !mayStayPending && !p.stopping) {
        st->phase = State::Idle;
        return {Outcome::Error, 0, EAGAIN};
    }
    if (done || p.stopping) {
        st->phase = State::Idle;
        return done ? st->outcome : Outcome{Outcome::Aborted, 0, 0};
    }
    st->phase = State::Pending;
    p.pending.push_back(st);
    p.wake();
    return {Outcome::Pending, 0, 0};
}

}  // namespace

Outcome Operation::startRead(int fd, void* buf, uint32_t len) {
    return startIo(*poller_->impl_, st_, true, fd, buf, len);
}

Outcome Operation::tryRead(int fd, void* buf, uint32_t len) {
    return startIo(*poller_->impl_, st_, true, fd, buf, len, false);
}

Outcome Operation::startWrite(int fd, const void* buf, uint32_t len) {
    // The poller only reads from a write's buffer.
    return startIo(*poller_->impl_, st_, false, fd, const_cast<void*>(buf), len);
}

Outcome Operation::result() {
    std::lock_guard lock(poller_->impl_->m);
    switch (st_->phase) {
        case State::Attempting:
        case State::Pending:
            return {Outcome::Pending, 0, 0};
        case State::Finished:
        case State::Cancelled:
            st_->phase = State::Idle;
            return st_->outcome;
        case State::Idle:
            break;
    }
    return {Outcome::Error, 0, EINVAL};
}

bool Operation::cancel() {
    auto& p = *poller_->impl_;
    std::unique_lock lock(p.m);
    // A first try under way on another thread ends first.
    p.attempted.wait(lock, [&] { return st_->phase != State::Attempting; });
    if (st_->phase != State::Pending) return false;
    // The poller does its I/O under this mutex and rechecks the phase, so
    // from here on it leaves the buffer alone.
    st_->phase = State::Cancelled;
    st_->outcome = {Outcome::Aborted, 0, 0};
    st_->buf = nullptr;
    std::erase(p.pending, st_);
    p.wake();
    // Also wait until the poller has left the poll that may still hold the
    // descriptor: a caller that closes it right after must really close it
    // (a TUN interface only goes away when its last reference does). The
    // wake-up makes this one pass; the limit only guards against a stuck
    // poller.
    if (std::this_thread::get_id() != p.thread.get_id()) {
        uint64_t seen = p.cycle;
        p.cycled.wait_for(lock, std::chrono::seconds(5), [&] { return p.cycle != seen || p.stopping; });
    }
    return true;
}

bool Operation::pending() const {
    std::lock_guard lock(poller_->impl_->m);
    return st_->phase == State::Pending || st_->phase == State::Attempting;
}

}  // namespace qor::platform::overlapped
