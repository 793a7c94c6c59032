#include "platform/privhelper/channel.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/launch/launch.h"
#include "platform/log/logsink.h"

namespace qor::platform::privhelper {
namespace {

CallResult channelFailure(int error, std::string text) {
    CallResult result;
    result.reply.kind = ReplyKind::Failed;
    result.reply.fields = {std::to_string(error), "helper channel: " + std::move(text)};
    return result;
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// How long a helper that has its connection closed may take to give back
// and end, and a pkexec to end once told to.
constexpr std::chrono::milliseconds kChildEndWait{2000};

// The channel a watcher thread serves, and its flag that a callback let go
// of the last owner (the destructor ran on the watcher).
struct Watching {
    const HelperChannel* channel = nullptr;
    bool* gone = nullptr;
};
thread_local Watching watching;

}  // namespace

HelperChannel::HelperChannel(OwnedFd socket, OwnedFd wake, OwnedFd notice, pid_t child)
    : socket_(std::move(socket)), wake_(std::move(wake)), notice_(std::move(notice)), child_(child) {
    // Without a pidfd the end is asked on a short tick.
    if (child_ > 0) childFd_ = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, child_, 0)));
    watcher_ = std::thread([this] { watch(); });
}

HelperChannel::~HelperChannel() {
    // Run by a callback on this channel's own watcher: it touches nothing of
    // this object once the callback returns.
    if (watching.channel == this) *watching.gone = true;
    close();
    socket_.reset();
    bool ended = reapChild();
    if (!ended && !answered_.load()) {
        // Never answered: pkexec is still asking for the password (a root
        // helper that did answer cannot be signalled by us, and ends when
        // its connection does).
        signalChild(SIGTERM);
        ended = childStatus(kChildEndWait).has_value();
        if (!ended) signalChild(SIGKILL);
    }
    if (!ended) ended = childStatus(kChildEndWait).has_value();
    if (!ended) {
        std::lock_guard lock(childMutex_);
        logLine(LogLevel::Warning, "helper channel: the helper (pid " + std::to_string(child_) +
                                       ") has not ended yet; it is reaped later");
        launch::reapLater(child_);
        child_ = -1;
    }
}

bool HelperChannel::reapChild() {
    std::lock_guard lock(childMutex_);
    while (child_ > 0) {
        int status = 0;
        const pid_t r = ::waitpid(child_, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        if (r == child_) childStatus_ = status;
        child_ = -1;
        childFd_.reset();
    }
    return true;
}

void HelperChannel::signalChild(int signal) {
    std::lock_guard lock(childMutex_);
    // Not yet reaped, so the pid is still that process's.
    if (child_ > 0 && ::kill(child_, signal) != 0 && errno != EPERM && errno != ESRCH) {
        logLine(LogLevel::Warning, std::string("helper channel: cannot end pkexec: ") + std::strerror(errno));
    }
}

std::optional<int> HelperChannel::childStatus(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (reapChild()) {
            std::lock_guard lock(childMutex_);
            return childStatus_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The pidfd is only closed once reaped, which is this object's own
        // doing; it is polled outside the lock so a kill is never held up.
        pollfd p{childFd_.get(), POLLIN, 0};
        if (p.fd < 0 || ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0)
            ::usleep(10000);
    }
}

void HelperChannel::abandon() {
    if (!lost_.exchange(true)) ::shutdown(socket_.get(), SHUT_RDWR);
    signalChild(SIGTERM);
}

void HelperChannel::close() {
    std::lock_guard closing(closeMutex_);
    if (!watcher_.joinable()) return;
    if (watcher_.get_id() == std::this_thread::get_id()) {
        // The lost-callback let go of the last owner: the watcher returns
        // right after it and touches nothing of this object by then.
        watcher_.detach();
        std::lock_guard lock(callMutex_);
        loseLocked();
        return;
    }
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof(one)) < 0) {
        logLine(LogLevel::Warning,
                std::string("helper channel: cannot wake its watcher: ") + std::strerror(errno));
    }
    watcher_.join();
    // After a call still under way.
    std::lock_guard lock(callMutex_);
    loseLocked();
}

std::unique_ptr<HelperChannel> HelperChannel::adopt(OwnedFd socket, pid_t child) {
    OwnedFd wake(::eventfd(0, EFD_CLOEXEC));
    OwnedFd notice(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!socket || !wake || !notice) return nullptr;
    return std::unique_ptr<HelperChannel>(
        new HelperChannel(std::move(socket), std::move(wake), std::move(notice), child));
}

std::unique_ptr<HelperChannel> HelperChannel::connectTo(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        setError(error, "helper socket path unusable: " + path);
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    OwnedFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock) {
        setError(error, std::string("helper socket: ") + std::strerror(errno));
        return nullptr;
    }
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        setError(error, "cannot reach the helper at " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    // Whoever can make a socket at that path is not thereby the helper.
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
        setError(error, "the helper at " + path + " does not run as root");
        return nullptr;
    }
    auto channel = adopt(std::move(sock));
    if (!channel) setError(error, std::string("helper channel: ") + std::strerror(errno));
    return channel;
}

std::unique_ptr<HelperChannel> HelperChannel::startWithPkexec(const std::string& pkexecPath,
                                                              const std::string& helperPath,
                                                              std::string* error) {
    if (pkexecPath.empty() || pkexecPath[0] != '/' || helperPath.empty() || helperPath[0] != '/') {
        setError(error, "pkexec and the helper need absolute paths");
        return nullptr;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        setError(error, std::string("helper socketpair: ") + std::strerror(errno));
        return nullptr;
    }
    OwnedFd mine(pair[0]);
    OwnedFd theirs(pair[1]);
    // An earlier helper that ended late is reaped now at the latest.
    launch::reapLater(-1);
    // The socketpair's other end is its standard input; nothing else of ours
    // is passed.
    pid_t pid = -1;
    const int rc =
        launch::spawnProgram(pkexecPath, {pkexecPath, helperPath, "--stdin"}, theirs.get(), false, pid);
    if (rc != 0) {
        setError(error, "cannot start " + pkexecPath + ": " + std::strerror(rc));
        return nullptr;
    }
    // pkexec and the helper end once our end closes, which adopt does
    // should it fail.
    auto channel = adopt(std::move(mine), pid);
    if (!channel) setError(error, std::string("helper channel: ") + std::strerror(errno));
    return channel;
}

void HelperChannel::setLostCallback(LostCallback callback) {
    std::lock_guard lock(callbackMutex_);
    lostCallback_ = std::move(callback);
}

void HelperChannel::setEndingCallback(LostCallback callback) {
    std::lock_guard lock(callbackMutex_);
    endingCallback_ = std::move(callback);
}

void HelperChannel::noteEnding() {
    const uint64_t one = 1;
    if (!ending_.exchange(true) && ::write(notice_.get(), &one, sizeof(one)) < 0)
        logLine(LogLevel::Warning,
                std::string("helper channel: cannot wake its watcher: ") + std::strerror(errno));
}

void HelperChannel::loseLocked() {
    if (!lost_.exchange(true)) {
        // Our end shut: the watcher sees it and the helper sees EOF.
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

CallResult HelperChannel::call(std::string_view op, const Fields& fields, int passFd,
                               std::chrono::milliseconds bound) {
    std::lock_guard lock(callMutex_);
    if (lost_.load()) return channelFailure(ENOTCONN, "the helper is gone");
    Fields message{std::string(op)};
    message.insert(message.end(), fields.begin(), fields.end());
    const auto bytes = encodeMessage(message);
    if (!bytes) return channelFailure(EINVAL, "request not expressible: " + std::string(op));
    if (const int e = sendMessage(socket_.get(), *bytes, passFd); e != 0) {
        loseLocked();
        return channelFailure(e, std::string("cannot send: ") + std::strerror(e));
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut_.store(true);
            loseLocked();
            return channelFailure(ETIMEDOUT, "no reply to " + std::string(op));
        }
        pollfd p{socket_.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            loseLocked();
            return channelFailure(e, std::string("poll: ") + std::strerror(e));
        }
        if (n == 0) continue;
        Received got = receiveMessage(socket_.get());
        if (got.status == ReceiveStatus::Error && (got.error == EAGAIN || got.error == EWOULDBLOCK)) continue;
        if (got.status != ReceiveStatus::Message) {
            loseLocked();
            return channelFailure(
                got.status == ReceiveStatus::Closed ? EPIPE : (got.error ? got.error : EPROTO),
                "the helper ended before it replied to " + std::string(op));
        }
        const auto decoded = decodeMessage(got.bytes);
        if (decoded && isEndingNotice(*decoded)) {
            // The reply to this call follows it; the watcher says it.
            noteEnding();
            continue;
        }
        const auto reply = decoded ? parseReply(*decoded) : std::nullopt;
        if (!reply) {
            loseLocked();
            return channelFailure(EPROTO, "malformed reply to " + std::string(op));
        }
        answered_.store(true);
        CallResult result;
        result.reply = *reply;
        result.fd = std::move(got.fd);
        return result;
    }
}

bool HelperChannel::readUnasked() {
    // Between calls: a call under way reads its own reply (and a notice
    // before it) and is waited for here.
    std::lock_guard lock(callMutex_);
    if (lost_.load()) return false;
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return true;
    Received got = receiveMessage(socket_.get());
    if (got.status == ReceiveStatus::Error && (got.error == EAGAIN || got.error == EWOULDBLOCK)) return true;
    if (got.status == ReceiveStatus::Closed) return true;  // the hang-up is seen by the watcher
    const auto decoded = got.status == ReceiveStatus::Message ? decodeMessage(got.bytes) : std::nullopt;
    if (decoded && isEndingNotice(*decoded)) {
        noteEnding();
        return true;
    }
    logLine(LogLevel::Warning, "helper channel: the helper sent what nobody asked for");
    loseLocked();
    return false;
}

void HelperChannel::watch() {
    bool gone = false;
    watching = {this, &gone};
    pollfd fds[3] = {
        {socket_.get(), POLLIN | POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}, {notice_.get(), POLLIN, 0}};
    bool told = false;
    for (;;) {
        fds[0].revents = fds[1].revents = fds[2].revents = 0;
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;  // ended by the destructor
        // What came before a hang-up is read first: the notice may be the
        // helper's last word.
        if ((fds[0].revents & POLLIN) && !readUnasked()) break;
        if (ending_.load() && !told) {
            told = true;
            fds[2].fd = -1;
            logLine(LogLevel::Info, "helper channel: the helper is ending");
            LostCallback callback;
            {
                std::lock_guard lock(callbackMutex_);
                callback = endingCallback_;
            }
            if (callback) callback();
            // The callback let go of the last owner: this object is gone.
            if (gone) return;
        }
        if (fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) break;
    }
    lost_.store(true);
    logLine(LogLevel::Warning, "helper channel: the helper's end closed");
    // A helper that served and closed its end is ending: it is reaped now,
    // not left a zombie for as long as someone keeps this channel.
    if (!reapChild() && answered_.load()) childStatus(kChildEndWait);
    LostCallback callback;
    {
        std::lock_guard lock(callbackMutex_);
        callback = lostCallback_;
    }
    // Last: the callback may have dropped the last owner of this object.
    if (callback) callback();
}

}  // namespace qor::platform::privhelper
