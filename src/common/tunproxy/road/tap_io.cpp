// Overlapped packet I/O on the adapter device: one I/O in flight per
// direction, queued without waiting and collected later.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/kernel/kernel.h"
#include "platform/overlapped/overlapped.h"
#include "platform/tun/tun.h"

namespace tunproxy {
namespace {

namespace k = qor::platform::kernel;
namespace ov = qor::platform::overlapped;

// Moves packets between the engine and the adapter, one platform operation per direction, with its
// state held in an overlapped_io. A queue call starts an I/O when the direction is idle and
// records the result in iostate, last_error and byte_count. tun_finalize later turns that record
// into a byte count or -1 and, unless the I/O is still pending or was cancelled, makes the
// direction idle again. Between the two, a caller can wait on the direction's event.
// overlapped_io_init has to run first, since the queue calls start nothing without an operation.
constexpr int kTapBufferSize = 65535;

// Atomic, so the limit can change while another thread is inside tun_write_buffered.
std::atomic<uint32_t> gWriteWaitMs{2000};

int deviceFd(const qor::platform::tun::Device* d) {
    return d ? d->fd() : -1;
}

}  // namespace

// Defined here, where Operation is a complete type: the header only declares it, and the
// unique_ptr member needs the full type to destroy it.
overlapped_io::overlapped_io() = default;
overlapped_io::~overlapped_io() = default;

void tun_write_wait_limit_set(uint32_t ms) {
    gWriteWaitMs = ms;
}

// buf_init is the template of an empty packet slot, with its offset and length; buf is refreshed
// from it before each I/O. An earlier buf_init is overwritten here, not freed, so a direction
// already in use goes through overlapped_io_close first.
void overlapped_io_init(overlapped_io* io, const frame* frame, bool event_state, bool tap) {
    io->op.reset();
    io->iostate = io_state::idle;
    io->byte_count = 0;
    io->io_flags = 0;
    io->last_error = 0;
    io->peer_address_set = false;
    io->peer_address = {};
    io->peer_address_length = 0;
    io->event = std::make_shared<k::Event>(event_state);
    io->op = std::make_unique<ov::Operation>();
    // The completion wakes whoever waits on the direction's event.
    std::weak_ptr<k::Event> ev = io->event;
    // The callback holds the event weakly: a completion after the last owner has let go finds
    // nothing to set.
    io->op->setOnComplete([ev] {
        if (auto e = ev.lock()) e->set();
    });

    if (frame->tun_io_size > 0 && frame->tun_io_size <= kTapBufferSize) {
        io->buf_init = buffer_alloc(kTapBufferSize);
        io->buf_init.offset = 0;
        io->buf_init.len = kTapBufferSize;
    } else {
        // Example: link_mtu 1500, extra_frame 20, extra_buffer 10 and the other extras 0 give
        // extras 30, capacity 1500 - 20 + 60 = 1540 and headroom 32 (30 rounded up to a multiple
        // of 4). The tap length is 1480, which ends at 1512 and so fits; the last assert checks
        // exactly that.
        int extras = frame->extra_frame + frame->extra_tun + frame->extra_buffer + frame->extra_link;
        int capacity = frame->link_mtu - frame->extra_frame - frame->extra_tun + 2 * extras;
        io->buf_init = buffer_alloc(static_cast<size_t>(capacity > 0 ? capacity : 1));
        int headroom = (extras + 3) & ~3;
        TUN_ASSERT_AT("win32", __LINE__, buf_init(&io->buf_init, headroom));
        io->buf_init.len = tap ? frame->link_mtu - frame->extra_frame : frame->link_mtu + frame->extra_link;
        TUN_ASSERT_AT("win32", __LINE__, buf_safe(&io->buf_init, 0));
    }
    io->buf = io->buf_init;
}

// iostate is left as it was, but with the operation gone the queue calls start nothing until
// overlapped_io_init runs again.
void overlapped_io_close(overlapped_io* io) {
    // A cancelled I/O must be over before its buffer goes: cancel() returns
    // only when the poller can no longer write into it.
    if (io->op) {
        io->op->cancel();
        io->op.reset();
    }
    io->event.reset();
    buffer_free(&io->buf_init);
    io->buf_init = buffer{};
    io->buf = buffer{};
}

io_state tun_read_queue(tuntap_t* tt, bool onlyIfReady) {
    static const char* const kName = "int __cdecl tun_read_queue(struct tuntap_t *,int)";
    TUN_MSG(1, "enter %s", kName);
    overlapped_io& r = tt->reads;
    if (r.iostate == io_state::idle && r.op) {
        r.buf = r.buf_init;
        int len = BLEN(&r.buf);
        TUN_ASSERT_AT("tun", __LINE__, len <= BLEN(&r.buf));
        // Reset before the start: the completion may set the event at any time afterwards, and a
        // later reset would wipe out that signal.
        r.event->reset();
        const int fd = deviceFd(tt->device.get());
        ov::Outcome o = onlyIfReady ? r.op->tryRead(fd, buffer_ptr(&r.buf), static_cast<uint32_t>(len))
                                    : r.op->startRead(fd, buffer_ptr(&r.buf), static_cast<uint32_t>(len));
        // The event stays reset, and last_error and byte_count keep their earlier values.
        if (onlyIfReady && o.kind == ov::Outcome::Error && o.error == EAGAIN) {
            TUN_MSG(1, "exit %s", kName);
            return r.iostate;
        }
        switch (o.kind) {
            case ov::Outcome::Done:
                // Set by hand, so a waiter sees a read that finished at once just like a queued
                // one that completed.
                r.event->set();
                r.iostate = io_state::immediate_return;
                r.last_error = 0;
                r.byte_count = o.bytes;
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Read immediate return [%d,%d]", len,
                        static_cast<int>(r.byte_count));
                break;
            case ov::Outcome::Pending:
                r.iostate = io_state::queued;
                r.last_error = k::err::IoPending;
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Read queued [%d]", len);
                break;
            case ov::Outcome::Aborted:
                // tun_finalize does not leave the cancel state, so no further read starts until
                // the direction is initialised again.
                r.iostate = io_state::cancel;
                r.last_error = k::err::OperationAborted;
                r.event->set();
                TUN_MSG(1, "tun_read_queue ERROR_OPERATION_ABORTED");
                break;
            case ov::Outcome::Error: {
                r.event->set();
                // A failed start is stored as an immediate return; the non-zero last_error makes
                // tun_finalize report -1 and go back to idle.
                r.iostate = io_state::immediate_return;
                r.last_error = k::errorFromErrno(o.error);
                gc_scope gc;
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Read error [%d] : %s", len,
                        win32_error_text(r.last_error, gc.get()));
                break;
            }
        }
    }
    TUN_MSG(1, "exit %s", kName);
    return r.iostate;
}

// The packet is copied into the direction's own buffer, so the caller's is not needed during the
// I/O. In any state but idle the packet is not taken, which is why tun_write_buffered finalizes
// first.
io_state tun_write_queue(tuntap_t* tt, const buffer* buf) {
    overlapped_io& w = tt->writes;
    if (w.iostate == io_state::idle && w.op) {
        w.buf = w.buf_init;
        w.buf.len = 0;
        TUN_ASSERT_AT("tun", __LINE__, buf_copy(&w.buf, buf));
        w.event->reset();
        int len = BLEN(&w.buf);
        ov::Outcome o =
            w.op->startWrite(deviceFd(tt->device.get()), buffer_ptr(&w.buf), static_cast<uint32_t>(len));
        switch (o.kind) {
            case ov::Outcome::Done:
                w.iostate = io_state::immediate_return;
                w.event->set();
                w.last_error = 0;
                w.byte_count = o.bytes;
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Write immediate return [%d,%d]", len,
                        static_cast<int>(w.byte_count));
                break;
            case ov::Outcome::Pending:
                w.iostate = io_state::queued;
                w.last_error = k::err::IoPending;
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Write queued [%d]", len);
                break;
            case ov::Outcome::Aborted:
            case ov::Outcome::Error: {
                w.event->set();
                w.iostate = io_state::immediate_return;
                // Unlike an aborted read, an aborted write does not enter the cancel state: the
                // next tun_finalize reports it and the direction is usable again.
                w.last_error =
                    o.kind == ov::Outcome::Aborted ? k::err::OperationAborted : k::errorFromErrno(o.error);
                gc_scope gc;
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Write error [%d] : %s", len,
                        win32_error_text(w.last_error, gc.get()));
                break;
            }
        }
    }
    return w.iostate;
}

// Does not wait. Returns the byte count, or -1 with the reason in the last error.
int tun_finalize(qor::platform::tun::Device* h, overlapped_io* io, buffer* out) {
    (void)h;  // the record's operation knows its descriptor
    static const char* const kName =
        "int __cdecl tun_finalize(void *,struct overlapped_io *,struct buffer *)";
    TUN_MSG(1, "enter %s", kName);
    int ret = -1;
    switch (io->iostate) {
        case io_state::idle:
            k::setLastError(k::err::InvalidFunction);
            TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Completion BAD STATE");
            break;
        case io_state::queued: {
            // overlapped_io_close keeps iostate, so a queued state can outlive its operation;
            // EBADF then leads to the error branch, which also allows for a missing event.
            ov::Outcome o = io->op ? io->op->result() : ov::Outcome{ov::Outcome::Error, 0, EBADF};
            if (o.kind == ov::Outcome::Done) {
                io->byte_count = o.bytes;
                if (out) *out = io->buf;
                ret = static_cast<int>(io->byte_count);
                io->iostate = io_state::idle;
                io->event->reset();
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Completion success [%d]", ret);
            } else if (o.kind == ov::Outcome::Pending) {
                // State and event are left alone, so the caller can wait on the event and finalize
                // again.
                k::setLastError(k::err::IoIncomplete);  // still queued
            } else if (o.kind == ov::Outcome::Aborted) {
                io->iostate = io_state::cancel;
                k::setLastError(k::err::OperationAborted);
                TUN_MSG(LOG_IO_ERROR_TRACE, "WIN32 I/O: User Cancel? TAP Completion error %d", ret);
            } else {
                io->iostate = io_state::idle;
                if (io->event) io->event->reset();
                k::setLastError(k::errorFromErrno(o.error));
                TUN_MSG(LOG_IO_ERROR_TRACE, "WIN32 I/O: TAP Completion error %d", ret);
            }
            break;
        }
        case io_state::immediate_return:
            io->iostate = io_state::idle;
            io->event->reset();
            if (io->last_error == 0) {
                if (out) *out = io->buf;
                ret = static_cast<int>(io->byte_count);
                TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Completion non-queued success [%d]", ret);
            } else {
                k::setLastError(io->last_error);
                TUN_MSG(LOG_IO_ERROR_TRACE, "WIN32 I/O: TAP Completion non-queued error");
            }
            break;
        case io_state::cancel:
            k::setLastError(k::err::OperationAborted);
            TUN_MSG(LOG_IO_TRACE, "WIN32 I/O: TAP Completion IOSTATE_CANCEL");
            break;
        default:
            TUN_ASSERT_AT("tun", __LINE__, 0);
    }
    // A failed completion leaves an empty buffer rather than a negative length.
    if (out) out->len = ret > 0 ? ret : 0;
    TUN_MSG(1, "exit %s", kName);
    return ret;
}

// A negative result is about the previous packet; a failure to start this one is reported by the
// next call, when its state is finalized.
int tun_write_buffered(tuntap_t* tt, const buffer* buf) {
    overlapped_io& w = tt->writes;
    if (w.iostate == io_state::cancel) return 0;
    int r = 0;
    uint32_t saved = 0;
    if (w.iostate == io_state::queued || w.iostate == io_state::immediate_return) {
        r = tun_finalize(tt->device.get(), &w, nullptr);
        if (r < 0 && w.iostate == io_state::queued && k::lastError() == k::err::IoIncomplete) {
            // The previous packet is still with the device: wait a bounded
            // time for it instead of dropping this one.
            if (w.event->wait(gWriteWaitMs.load())) r = tun_finalize(tt->device.get(), &w, nullptr);
        }
        // Saved because the calls made while queueing the new packet may change the last error.
        if (r < 0) saved = k::lastError();
    }
    // If the wait ran out, the state is still queued, so this packet is not taken and the caller
    // gets -1 with IoIncomplete. If the previous write failed and left the state idle, this packet
    // is queued although -1 is returned.
    tun_write_queue(tt, buf);
    if (r < 0) {
        k::setLastError(saved);
        return r;
    }
    return BLEN(buf);
}

int tun_read_finalize(tuntap_t* tt, buffer* out) {
    return tun_finalize(tt->device.get(), &tt->reads, out);
}

}  // namespace tunproxy
