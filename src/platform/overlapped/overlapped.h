#pragma once
// Overlapped I/O over non-blocking file descriptors. An Operation tries its
// read or write at once; when the descriptor is not ready it stays pending
// and a poller thread finishes it later into the caller's buffer. The caller
// collects the outcome without waiting, or cancels; cancel() returns only
// once the poller can no longer touch the buffer, so the buffer may be freed
// right after it.

#include <cstdint>
#include <functional>
#include <memory>

namespace qor::platform::overlapped {

struct Outcome {
    enum Kind { Done, Pending, Error, Aborted };
    Kind kind = Error;
    uint32_t bytes = 0;  // Done: bytes transferred
    int error = 0;       // Error: errno
};

class Poller;

// One I/O at a time. Not shared between threads except for cancel(), which
// any thread may call.
class Operation {
public:
    // The poller defaults to the process's shared one.
    explicit Operation(Poller* poller = nullptr);
    ~Operation();  // cancels
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs on the poller thread right after a pending I/O finished (also
    // when it failed). It must not call back into this Operation.
    void setOnComplete(std::function<void()> fn);

    // Done or Error when the I/O finished at once (nothing stays pending);
    // Pending when the poller took it over; Error with EBUSY while another
    // I/O of this Operation is pending.
    Outcome startRead(int fd, void* buf, uint32_t len);
    Outcome startWrite(int fd, const void* buf, uint32_t len);
    // A read that never stays pending: Done or Error as startRead gives them,
    // or Error with EAGAIN when the descriptor had nothing to read (the
    // Operation is idle again then).
    Outcome tryRead(int fd, void* buf, uint32_t len);

    // The outcome of the pending I/O without waiting: Pending while it is in
    // flight; Done/Error once it finished; Aborted once it was cancelled.
    // Done, Error and Aborted are handed out once; after that the Operation
    // is idle again and result() gives Error with EINVAL.
    Outcome result();

    // Cancels the pending I/O, if any (true then). The buffer is free for
    // the caller when this returns.
    bool cancel();

    bool pending() const;

    struct State;

private:
    std::shared_ptr<State> st_;
    Poller* poller_;
};

// The poller thread with its own wake-up descriptor. Most code uses
// Poller::shared(); tests may make their own.
class Poller {
public:
    Poller();
    ~Poller();  // stops
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    static Poller& shared();
    // Joins the thread; pending operations are aborted, and later ones are
    // Aborted at once. For the end of the process: nothing starts it again.
    void stop();
    // Stops the shared poller if it was ever used (a program ends it before
    // main returns rather than in static destruction).
    static void stopShared();

    struct Impl;

private:
    friend class Operation;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform::overlapped
