#pragma once
// The client's end of the root helper: a SOCK_SEQPACKET connection on which
// one request at a time gets its one reply; the helper's one unasked
// message says that it is ending. When the helper's end closes
// (the helper ended, or a reply never came) the channel is lost for good
// and its lost-callback runs once, on the channel's watcher thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/privhelper/protocol.h"

namespace qor::platform::privhelper {

// The answer to one call: the helper's reply, or, when the channel could
// not carry the request (lost, timed out, malformed reply), a Failed reply
// whose status is the errno and whose text says so.
struct CallResult {
    Reply reply;
    OwnedFd fd;  // the descriptor that came with the reply, if any
    bool ok() const { return reply.kind == ReplyKind::Ok; }
};

class HelperChannel {
public:
    using LostCallback = std::function<void()>;

    // How long a reply may take before the channel gives up on the helper.
    static constexpr std::chrono::milliseconds kReplyBound{30000};

    // Connects to a helper listening on `path`; refused unless the peer is
    // root (SO_PEERCRED). nullptr and `error` set when it cannot.
    static std::unique_ptr<HelperChannel> connectTo(const std::string& path, std::string* error = nullptr);
    // Starts `pkexec <helperPath> --stdin` (both absolute paths) with one end
    // of a socketpair as its standard input. The first call's reply waits
    // for the administrator's password: give it a bound of minutes.
    static std::unique_ptr<HelperChannel> startWithPkexec(const std::string& pkexecPath,
                                                          const std::string& helperPath,
                                                          std::string* error = nullptr);
    // A connected SOCK_SEQPACKET socket whose peer is a helper; `child` (when
    // > 0) is ended if it still asks for the password, and reaped, once the
    // channel goes. nullptr when no watcher can be had.
    static std::unique_ptr<HelperChannel> adopt(OwnedFd socket, pid_t child = -1);

    // Closes the connection (the helper gives everything back) without
    // calling the lost-callback; a pkexec still asking is ended and reaped.
    // Run on the watcher thread (the lost-callback dropped the last owner)
    // it leaves the watcher to end by itself instead of joining it.
    ~HelperChannel();
    // The same now, while others may still hold the channel (adapters an
    // engine kept): its watcher thread is joined and later calls fail. Not
    // from the lost-callback.
    void close();
    // Gives up on the helper from any thread: the connection is shut, so a
    // call under way fails at once, and a pkexec still asking for the
    // administrator's password is ended (its prompt goes with it). The
    // process is reaped by childStatus() or the destructor.
    void abandon();
    // How the pkexec start ended, waiting at most `wait` for it: its wait
    // status (as waitpid gives it), or nullopt while it runs or when the
    // channel has none.
    std::optional<int> childStatus(std::chrono::milliseconds wait);
    // A reply did not come within its bound: the channel gave up.
    bool timedOut() const { return timedOut_.load(); }
    HelperChannel(const HelperChannel&) = delete;
    HelperChannel& operator=(const HelperChannel&) = delete;

    // Sends `op` with `fields` (and `passFd` as SCM_RIGHTS when >= 0) and
    // waits at most `bound` for the reply. One call at a time; a call that
    // times out loses the channel (a late reply would answer the next call).
    CallResult call(std::string_view op, const Fields& fields = {}, int passFd = -1,
                    std::chrono::milliseconds bound = kReplyBound);

    // Runs once when the channel is lost, on the watcher thread; set it
    // before the first call. It may call the channel (calls then fail); an
    // owner that closes the channel first waits for it to return. Should it
    // let go of the last owner, the watcher is left to end by itself.
    void setLostCallback(LostCallback callback);
    bool lost() const { return lost_.load(); }
    // Runs once when the helper says it is ending, on the watcher thread,
    // before the lost-callback; calls still work until the helper closes
    // (so the tunnel can be taken down through it). Set it before the first
    // call. Should it let go of the last owner, the channel ends there (no
    // lost-callback follows) and the watcher ends by itself.
    void setEndingCallback(LostCallback callback);
    bool ending() const { return ending_.load(); }

private:
    HelperChannel(OwnedFd socket, OwnedFd wake, OwnedFd notice, pid_t child);
    void watch();
    // Reads what came while no call was under way: the ending notice, or
    // anything else, which loses the channel. False once lost.
    bool readUnasked();
    void noteEnding();
    void loseLocked();
    // Reaps the child if it has ended; true once it is reaped (or none).
    bool reapChild();
    void signalChild(int signal);

    OwnedFd socket_;
    OwnedFd wake_;    // eventfd that ends the watcher
    OwnedFd notice_;  // eventfd: a call read the ending notice
    std::mutex childMutex_;
    pid_t child_;                     // pkexec until it is reaped, then -1
    OwnedFd childFd_;                 // its pidfd, where the kernel has them
    std::optional<int> childStatus_;  // its wait status once reaped
    std::atomic<bool> timedOut_{false};
    std::atomic<bool> answered_{false};  // a reply came: the password was given
    std::mutex callMutex_;
    std::mutex callbackMutex_;
    std::mutex closeMutex_;
    LostCallback lostCallback_;
    LostCallback endingCallback_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> ending_{false};
    std::thread watcher_;
};

}  // namespace qor::platform::privhelper
