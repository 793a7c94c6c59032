/*
 * Runs socket reads and writes in the style of Windows overlapped I/O over non-blocking Linux
 * sockets, and cuts a TCP byte stream into packets with a 2-byte length before each. A receive or
 * send is queued by trying it at once; socket_complete later collects the result or tries again.
 * One record for reads and one for writes hold the state, and rw_handle shows the waiter an event
 * or a descriptor to watch. On TCP, stream_read_setup must run before a receive is queued, because
 * it picks the area the bytes land in, and link_read_stream then hands out whole packets.
 */
#include "common/tunproxy/link/link_stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/base/win32.h"
#include "platform/kernel/kernel.h"

namespace tunproxy {

namespace k = qor::platform::kernel;

namespace {

bool traced() {
    return debug_level_get() >= 9;
}

// The address of the record tells the direction: whatever is not sock->reads is handled as a send.
// A copy of a read record would therefore be taken for a send.
bool is_read_record(const link_socket* sock, const overlapped_io* io) {
    return io == &sock->reads;
}

// Tries the record's I/O once on the socket. Returns bytes done (a stream
// send: only once every byte is out), -1 with EAGAIN while it must wait, -1
// with another errno on failure.
long attempt(link_socket* sock, overlapped_io* io) {
    if (is_read_record(sock, io)) {
        if (io->peer_address_set) {
            socklen_t alen = sizeof io->peer_address.addr;
            ssize_t n = ::recvfrom(sock->sd, buffer_ptr(&io->buf), static_cast<size_t>(BLEN(&io->buf)),
                                   MSG_DONTWAIT, &io->peer_address.addr.sa, &alen);
            if (n >= 0) io->peer_address_length = static_cast<int>(alen);
            return n;
        }
        return ::recv(sock->sd, buffer_ptr(&io->buf), static_cast<size_t>(BLEN(&io->buf)), MSG_DONTWAIT);
    }
    // Sends never raise SIGPIPE; a stream send keeps what is left queued.
    const int total = BLEN(&io->buf);
    // write_progress lives in the socket, so a stream send cut short resumes where it stopped.
    // With 1000 bytes queued and 600 taken before EAGAIN, this call gives -1 and the next one
    // sends the 400 bytes from offset 600.
    while (sock->write_progress < total) {
        ssize_t n;
        const uint8_t* p = buffer_ptr(&io->buf) + sock->write_progress;
        const size_t left = static_cast<size_t>(total - sock->write_progress);
        if (io->peer_address_set) {
            n = ::sendto(sock->sd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL, &io->peer_address.addr.sa,
                         static_cast<socklen_t>(io->peer_address_length));
        } else {
            n = ::send(sock->sd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (n < 0) {
            // A signal that interrupts the send before any byte went out is no failure, so the
            // same bytes are tried again.
            if (errno == EINTR) continue;
            return -1;
        }
        if (io->peer_address_set) return n;  // a datagram goes out whole or not at all
        sock->write_progress += static_cast<int>(n);
    }
    return total;
}

int expected_address_length(const link_socket* sock) {
    return sock->local_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                          : static_cast<int>(sizeof(sockaddr_in));
}

// Publishes the socket in the direction's pending slot while an I/O waits, and -1 once it has a
// result. A queued I/O has no set event, so this descriptor is the sign that there is something to
// wait for.
void set_pending(link_socket* sock, overlapped_io* io, bool pending) {
    int fd = pending ? sock->sd : -1;
    if (is_read_record(sock, io))
        sock->rw_handle.read_pending_fd = fd;
    else
        sock->rw_handle.write_pending_fd = fd;
}

// The outcome of a posted I/O: immediate, pending or failed.
io_state post(link_socket* sock, overlapped_io* io, const char* what) {
    const int area = BLEN(&io->buf);
    // Each wrong-family datagram uses up one try, and the next overwrites it in the same area. The
    // limit keeps a run of such datagrams from holding the caller here; after 64 the read is left
    // queued and socket_complete carries on with it.
    for (int tries = 0; tries < 64; ++tries) {
        long n = attempt(sock, io);
        if (n >= 0) {
            if (is_read_record(sock, io) && io->peer_address_set &&
                io->peer_address_length != expected_address_length(sock)) {
                // A sender of another family cannot be answered: drop and wait for the next.
                TUN_MSG(
                    1 | LOG_WARNING,
                    "ERROR: received strange incoming packet with an address length of %d -- we only accept "
                    "address lengths of %d.",
                    io->peer_address_length, expected_address_length(sock));
                continue;
            }
            io->byte_count = static_cast<uint32_t>(n);
            io->iostate = io_state::immediate_return;
            // The result is already there, so the event is set by hand to wake a waiter. The
            // record stays in immediate_return until socket_complete collects the byte count,
            // which may be 0 when a TCP peer has closed.
            io->event->set();
            io->last_error = 0;
            set_pending(sock, io, false);
            if (traced())
                log_message(LOG_IO_TRACE, "WIN32 I/O: Socket %s immediate return [%d,%d]", what, area,
                            static_cast<int>(n));
            return io->iostate;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            io->iostate = io_state::queued;
            io->last_error = WSA_IO_PENDING;
            set_pending(sock, io, true);
            if (traced()) log_message(LOG_IO_TRACE, "WIN32 I/O: Socket %s queued [%d]", what, area);
            return io->iostate;
        }
        uint32_t status = socket_error_from_errno(errno);
        // A failure also counts as an immediate return: the event wakes the waiter, and the
        // non-zero last_error makes socket_complete report -1 with this status. The caller of post
        // sees only the state, not the error.
        io->event->set();
        io->iostate = io_state::immediate_return;
        io->last_error = status;
        set_pending(sock, io, false);
        if (traced()) {
            gc_scope gc;
            log_message(LOG_IO_TRACE, "WIN32 I/O: Socket %s error [%d]: %s", what, area,
                        win32_error_text(status, gc.get()));
        }
        return io->iostate;
    }
    io->iostate = io_state::queued;
    io->last_error = WSA_IO_PENDING;
    set_pending(sock, io, true);
    return io->iostate;
}

}  // namespace

uint32_t socket_error_from_errno(int e) {
    switch (e) {
        case EAGAIN:
            return WSAEWOULDBLOCK;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case EINVAL:
            return WSAEINVAL;
        case ECONNRESET:
        // A send to a closed peer gives EPIPE, since MSG_NOSIGNAL holds back the signal; callers
        // see it as the same reset as ECONNRESET.
        case EPIPE:
            return WSAECONNRESET;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        default:
            return k::errorFromErrno(e);
    }
}

// Gives both records a fresh event and buffer, freeing an earlier buffer first so that the call
// can be repeated. With read_size 1500 and headroom 100 each buffer has 1602 bytes and starts at
// offset 100; the read record offers 1500 bytes, the write record starts empty.
void link_socket_io_init(link_socket* sock, int read_size, int headroom) {
    for (overlapped_io* io : {&sock->reads, &sock->writes}) {
        io->iostate = io_state::idle;
        io->event = std::make_shared<k::Event>(false);
        buffer_free(&io->buf_init);
        // Two bytes of tail room: a stream packet lands after its length prefix.
        io->buf_init = buffer_alloc(static_cast<size_t>(read_size + headroom + 2));
        io->buf_init.offset = headroom;
        io->buf_init.len = io == &sock->reads ? read_size : 0;
        io->buf = io->buf_init;
    }
    // These are bare pointers to events the records own, so they must be taken again after the
    // loop has replaced the events.
    sock->rw_handle.read = sock->reads.event.get();
    sock->rw_handle.write = sock->writes.event.get();
    sock->rw_handle.read_pending_fd = -1;
    sock->rw_handle.write_pending_fd = -1;
}

void link_socket_io_close(link_socket* sock) {
    for (overlapped_io* io : {&sock->reads, &sock->writes}) {
        buffer_free(&io->buf_init);
        // buf is a view of the storage just freed through buf_init, so it is blanked rather than
        // freed.
        io->buf = buffer();
        io->iostate = io_state::idle;
    }
    stream_free(&sock->stream_buf);
}

// Sets the stream up over the storage of read_buf, so read_buf must outlive it. Its length becomes
// maxlen, the largest packet accepted. Only residual gets storage of its own, as it has to keep
// leftover bytes while the read area is reused.
void stream_init(stream_buf* sb, const buffer* read_buf) {
    sb->buf_init = *read_buf;
    sb->buf_init.len = 0;
    sb->maxlen = BLEN(read_buf);
    buffer_free(&sb->residual);
    sb->residual = buffer_alloc(static_cast<size_t>(sb->maxlen > 0 ? sb->maxlen : 1));
    sb->error = false;
    stream_reset(sb);
    if (traced()) log_message(LOG_IO_TRACE, "STREAM: INIT maxlen=%d", sb->maxlen);
}

// Starts the next packet at the head of the read area; len -1 means that its length prefix has not
// been read. The bytes in residual are kept on purpose: they belong to the packet that follows.
// The error mark is also left as it is.
void stream_reset(stream_buf* sb) {
    if (traced()) log_message(LOG_IO_TRACE, "STREAM: RESET");
    sb->residual_fully_formed = false;
    sb->buf = sb->buf_init;
    sb->next = buffer();
    sb->len = -1;
}

// Places the next read right behind the bytes held. Before the prefix is known it may fill up to
// maxlen; afterwards it asks only for the rest of the packet. With a length of 300 and 100 bytes
// held, next is 200 bytes long, so that read cannot run into the following packet.
void stream_prepare_next(stream_buf* sb) {
    sb->next = sb->buf;
    sb->next.offset = sb->buf.offset + BLEN(&sb->buf);
    sb->next.len = (sb->len >= 0 ? sb->len : sb->maxlen) - BLEN(&sb->buf);
    if (traced()) {
        log_message(LOG_IO_TRACE, "STREAM: SET NEXT, buf=[%d,%d] next=[%d,%d] len=%d maxlen=%d",
                    sb->buf.offset, sb->buf.len, sb->next.offset, sb->next.len, sb->len, sb->maxlen);
    }
    TUN_ASSERT_TEXT("socket", 1706, sb->next.len > 0, "sb->next.len > 0");
    TUN_ASSERT_TEXT("socket", 1707, buf_safe(&sb->buf, sb->next.len), "buf_safe (&sb->buf, sb->next.len)");
}

// Hands out a view, not a copy: the packet stays in the read area and must be used up before
// stream_read_setup or a new receive writes there.
void stream_take_packet(stream_buf* sb, buffer* out) {
    if (traced())
        log_message(LOG_IO_TRACE, "STREAM: GET FINAL len=%d", buffer_valid(&sb->buf) ? sb->buf.len : -1);
    TUN_ASSERT_TEXT("socket", 1715, buffer_valid(&sb->buf), "buf_defined (&sb->buf)");
    *out = sb->buf;
}

void stream_next_area(stream_buf* sb, buffer* out) {
    if (traced())
        log_message(LOG_IO_TRACE, "STREAM: GET NEXT len=%d", buffer_valid(&sb->next) ? sb->next.len : -1);
    TUN_ASSERT_TEXT("socket", 1722, buffer_valid(&sb->next), "buf_defined (&sb->next)");
    *out = sb->next;
}

// Counts in bytes already stored behind buf and returns true once buf is exactly one packet. Given
// 00 05, five data bytes, 00 03 and one more byte, the prefix says 5, eight bytes follow it, buf
// is cut to 5 and the last three go to residual. A count of 0 only examines what buf already
// holds.
bool stream_bytes_added(stream_buf* sb, int count) {
    if (traced()) log_message(LOG_IO_TRACE, "STREAM: ADD length_added=%d", count);
    if (count > 0) sb->buf.len += count;
    // The prefix may itself arrive in two reads, so nothing is decoded until both bytes are there.
    // Advancing past it leaves buf with packet bytes only, which the comparisons with len below
    // rely on.
    if (sb->len < 0 && BLEN(&sb->buf) >= 2) {
        uint16_t net_size;
        std::memcpy(&net_size, buffer_ptr(&sb->buf), sizeof net_size);
        TUN_ASSERT_TEXT("socket", 1738, buf_advance(&sb->buf, 2),
                        "buf_read (&sb->buf, &net_size, sizeof (net_size))");
        sb->len = ntohs(net_size);
        // A wrong length means the packet borders are lost and cannot be found again in the
        // stream. The partial packet is dropped and error is set for the caller; here only
        // stream_init clears it.
        if (sb->len < 1 || sb->len > sb->maxlen) {
            TUN_MSG(LOG_WARNING,
                    "WARNING: Bad encapsulated packet length from peer (%d), which must be > 0 and <= %d -- "
                    "please "
                    "ensure that --tun-mtu or --link-mtu is equal on both peers -- this condition could also "
                    "indicate a possible active attack on the TCP link -- [Attempting restart...]",
                    sb->len, sb->maxlen);
            stream_reset(sb);
            sb->error = true;
            return false;
        }
    }
    if (sb->len < 0 || BLEN(&sb->buf) < sb->len) {
        if (traced())
            log_message(LOG_IO_TRACE, "STREAM: ADD returned FALSE (have=%d need=%d)", BLEN(&sb->buf),
                        sb->len);
        stream_prepare_next(sb);
        return false;
    }
    TUN_ASSERT_TEXT("socket", 1761, buf_init(&sb->residual, 0), "buf_init (&sb->residual, 0)");
    // Excess can come only from the read that completed the prefix, as later reads are limited to
    // the missing bytes.
    if (BLEN(&sb->buf) > sb->len) {
        const int excess = BLEN(&sb->buf) - sb->len;
        TUN_ASSERT_TEXT("socket", 1764, buf_write(&sb->residual, buffer_ptr(&sb->buf) + sb->len, excess),
                        "buf_copy_excess (&sb->residual, &sb->buf, sb->len)");
        sb->buf.len = sb->len;
    }
    if (traced()) {
        log_message(LOG_IO_TRACE, "STREAM: ADD returned TRUE, buf_len=%d, residual_len=%d", BLEN(&sb->buf),
                    BLEN(&sb->residual));
    }
    return true;
}

// Returns whether a socket read is needed. False means that leftovers already make up a whole
// packet, which link_read_stream will give without touching the socket. Calling it again before
// new bytes arrive changes nothing.
bool stream_read_setup(link_socket* sock) {
    if (!proto_is_tcp(sock->proto)) return true;
    stream_buf* sb = &sock->stream_buf;
    if (BLEN(&sb->residual) > 0 && !sb->residual_fully_formed) {
        TUN_ASSERT_TEXT("socket", 1790, buf_write(&sb->buf, buffer_ptr(&sb->residual), BLEN(&sb->residual)),
                        "buf_copy (&sock->stream_buf.buf, &sock->stream_buf.residual)");
        const int residual_len = BLEN(&sb->residual);
        // Emptied before stream_bytes_added, which may put the bytes after this packet back into
        // it. If an incomplete packet left them here, the next call would append them a second
        // time. Leftovers 00 03 and one byte give len 3 with one byte held, so two more are asked
        // for.
        TUN_ASSERT_TEXT("socket", 1791, buf_init(&sb->residual, 0),
                        "buf_init (&sock->stream_buf.residual, 0)");
        sb->residual_fully_formed = stream_bytes_added(sb, 0);
        if (traced()) {
            log_message(LOG_IO_TRACE, "STREAM: RESIDUAL FULLY FORMED [%s], len=%d",
                        sb->residual_fully_formed ? "YES" : "NO", residual_len);
        }
    }
    if (!sb->residual_fully_formed) stream_prepare_next(sb);
    return !sb->residual_fully_formed;
}

// Only residual is freed, because the other buffers of the stream are views of the read record's
// storage.
void stream_free(stream_buf* sb) {
    buffer_free(&sb->residual);
    sb->residual = buffer();
}

// Returns the packet length, 0 or -1. Zero has several meanings: the peer closed
// (sock->stream_reset is set), the length was bad (the stream's error is set), or the packet is
// not complete yet and reading goes on.
int link_read_stream(link_socket* sock, buffer* buf) {
    stream_buf* sb = &sock->stream_buf;
    int len = 0;
    if (!sb->residual_fully_formed) {
        len = socket_complete(sock, &sock->reads, buf);
        if (len == 0) sock->stream_reset = true;
        if (len <= 0) {
            buf->len = len;
            return len;
        }
    }
    if (sb->residual_fully_formed || stream_bytes_added(sb, len)) {
        stream_take_packet(sb, buf);
        stream_reset(sb);
        return BLEN(buf);
    }
    buf->len = 0;
    return 0;
}

// Needs two free bytes in front of the data and changes buf: a 300-byte packet gets 01 2C before
// it and 302 is returned on success. The limit is checked before the prefix is added, matching the
// check on the receiving side.
int link_write_stream(link_socket* sock, buffer* buf, const socket_address* peer) {
    const int len = BLEN(buf);
    if (traced()) log_message(LOG_IO_TRACE, "STREAM: WRITE %d offset=%d", len, buf->offset);
    TUN_ASSERT_TEXT("socket", 1830, len <= sock->stream_buf.maxlen, "len <= sock->stream_buf.maxlen");
    const uint16_t net = htons(static_cast<uint16_t>(len));
    uint8_t* p = buffer_prepend(buf, 2);
    TUN_ASSERT_TEXT("socket", 1832, p != nullptr, "buf_write_prepend (buf, &len, sizeof (len))");
    std::memcpy(p, &net, 2);
    return link_write_overlapped(sock, buf, peer);
}

// Collects the previous send before queueing this one, so a returned error belongs to the earlier
// packet; a failure of this one shows up on the next call. If the earlier send still waits, the
// new packet is not queued and the result is -1 with WSA_IO_INCOMPLETE.
int link_write_overlapped(link_socket* sock, buffer* buf, const socket_address* peer) {
    int err = 0;
    uint32_t status = 0;
    if (sock->writes.iostate == io_state::queued || sock->writes.iostate == io_state::immediate_return) {
        err = socket_complete(sock, &sock->writes, nullptr);
        if (err < 0) status = k::lastError();
    }
    socket_queue_send(sock, buf, peer);
    if (err < 0) {
        // The status of the earlier send is restored, so that nothing done while queueing can hide
        // it from the caller.
        k::setLastError(status);
        return err;
    }
    return BLEN(buf);
}

io_state socket_queue_receive(link_socket* sock) {
    overlapped_io* io = &sock->reads;
    if (io->iostate != io_state::idle) return io->iostate;
    if (proto_is_udp(sock->proto)) {
        io->buf = io->buf_init;
    } else if (proto_is_tcp(sock->proto)) {
        // On TCP the area comes from stream_prepare_next, so stream_read_setup must have run since
        // the last stream_reset, which blanks it.
        stream_next_area(&sock->stream_buf, &io->buf);
    } else {
        TUN_ASSERT_TEXT("socket", 2820, false, "0");
    }
    TUN_ASSERT_TEXT("socket", 2830, BLEN(&io->buf) <= BLEN(&sock->reads.buf),
                    "wsabuf[0].len <= (ULONG)BLEN (&sock->reads.buf)");
    io->event->reset();
    io->io_flags = 0;
    io->peer_address_set = proto_is_udp(sock->proto);
    io->peer_address_length = sock->proto == PROTO_UDPv6 ? 28 : 16;
    return post(sock, io, "Receive");
}

io_state socket_queue_send(link_socket* sock, const buffer* buf, const socket_address* peer) {
    overlapped_io* io = &sock->writes;
    if (io->iostate != io_state::idle) return io->iostate;
    io->buf = io->buf_init;
    io->buf.len = 0;
    // The data is copied into the record's own buffer, so the caller may reuse buf while the send
    // is still waiting.
    TUN_ASSERT_TEXT("socket", 2900, buf_write(&io->buf, buffer_ptr(buf), BLEN(buf)),
                    "buf_copy (&sock->writes.buf, buf)");
    io->event->reset();
    io->io_flags = 0;
    // Must be cleared before post, since attempt starts sending from this offset.
    sock->write_progress = 0;
    if (proto_is_udp(sock->proto)) {
        io->peer_address_set = true;
        io->peer_address_length = sock->proto == PROTO_UDPv6 ? 28 : 16;
        std::memcpy(&io->peer_address, peer, static_cast<size_t>(io->peer_address_length));
    } else if (proto_is_tcp(sock->proto)) {
        io->peer_address_set = false;
    } else {
        TUN_ASSERT_TEXT("socket", 2920, false, "0");
    }
    return post(sock, io, "Send");
}

// Collects the result of a queued or immediate I/O and returns the byte count or -1 with the last
// error set. WSA_IO_INCOMPLETE means that the record is still queued and the call must be
// repeated; after other outcomes it is idle and can be used again.
int socket_complete(link_socket* sock, overlapped_io* io, buffer* out) {
    int ret = -1;
    switch (io->iostate) {
        case io_state::queued: {
            long n = attempt(sock, io);
            if (n >= 0 && is_read_record(sock, io) && io->peer_address_set &&
                io->peer_address_length != expected_address_length(sock)) {
                TUN_MSG(1 | LOG_WARNING,
                        "ERROR: received strange incoming packet with an address length of %d -- we only "
                        "accept address "
                        "lengths of %d.",
                        io->peer_address_length, expected_address_length(sock));
                // The dropped datagram is treated as if nothing had arrived: the record stays
                // queued and its descriptor stays published.
                k::setLastError(WSA_IO_INCOMPLETE);
                ret = -1;
                break;
            }
            if (n >= 0) {
                if (out) *out = io->buf;
                ret = static_cast<int>(n);
                io->iostate = io_state::idle;
                io->event->reset();
                set_pending(sock, io, false);
                if (traced()) log_message(LOG_IO_TRACE, "WIN32 I/O: Socket Completion success [%d]", ret);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                k::setLastError(WSA_IO_INCOMPLETE);
                ret = -1;
            } else {
                k::setLastError(socket_error_from_errno(errno));
                io->iostate = io_state::idle;
                io->event->reset();
                set_pending(sock, io, false);
                ret = -1;
                TUN_MSG(LOG_IO_ERROR_TRACE, "WIN32 I/O: Socket Completion error");
            }
            break;
        }
        case io_state::immediate_return:
            io->iostate = io_state::idle;
            io->event->reset();
            if (io->last_error) {
                k::setLastError(io->last_error);
                ret = -1;
                TUN_MSG(LOG_IO_ERROR_TRACE, "WIN32 I/O: Socket Completion non-queued error");
            } else {
                if (out) *out = io->buf;
                ret = static_cast<int>(io->byte_count);
                if (traced())
                    log_message(LOG_IO_TRACE, "WIN32 I/O: Socket Completion non-queued success [%d]", ret);
            }
            break;
        case io_state::idle:
            k::setLastError(WSAEINVAL);
            ret = -1;
            if (traced()) log_message(LOG_IO_TRACE, "WIN32 I/O: Socket Completion BAD STATE");
            break;
        default:
            TUN_ASSERT_TEXT("socket", 2990, false, "0");
    }
    // Cuts the view from the size of the read area to the bytes received. On failure out gets
    // length -1 and no data.
    if (out) out->len = ret;
    return ret;
}

// Queues a receive before registering, so that rw_handle already shows its event or descriptor.
// When a stream packet is ready from leftovers, EVENT_READ is removed, as no socket activity would
// announce it; the caller sees this in the returned flags. persistent holds the flags last
// registered and saves a repeated we_ctl.
unsigned link_register_events(link_socket* sock, we_set* es, unsigned rwflags, void* arg,
                              unsigned* persistent) {
    if (!sock) return rwflags;
    if (rwflags & EVENT_READ) {
        if (!stream_read_setup(sock)) {
            TUN_ASSERT_TEXT("socket", 3010, !persistent, "!persistent");
            rwflags &= ~EVENT_READ;
        }
        if (rwflags & EVENT_READ) socket_queue_receive(sock);
    }
    if (!persistent || *persistent != rwflags) {
        we_ctl(es, &sock->rw_handle, rwflags, arg);
        if (persistent) *persistent = rwflags;
    }
    sock->rwflags_debug = rwflags;
    return rwflags;
}

// Created on the first call and reused afterwards. The descriptor is taken at that moment only, so
// sd must already be the listening socket.
const rw_handle* link_listen_event(link_socket* sock) {
    if (!sock->listen_event) {
        sock->listen_event = std::make_shared<k::Event>(false);
        sock->listen_handle.read = sock->listen_event.get();
        sock->listen_handle.read_pending_fd = sock->sd;
    }
    return &sock->listen_handle;
}

// Builds a short state text in the arena, one group per direction asked for. A capital R or W
// means that the direction was in the last registration, a small one that it was not; the letter
// of the record's I/O state follows.
const char* link_io_state_text(const link_socket* sock, unsigned rwflags, gc_arena* gc) {
    buffer out = buffer_alloc_gc(64, gc);
    if (!sock) {
        buffer_append_string(&out, "S?");
    } else {
        if (rwflags & EVENT_READ) {
            buffer_append_printf(&out, "S%s%s", (sock->rwflags_debug & EVENT_READ) ? "R" : "r",
                                 overlapped_io_state_letter(sock->reads.iostate));
        }
        if (rwflags & EVENT_WRITE) {
            buffer_append_printf(&out, "S%s%s", (sock->rwflags_debug & EVENT_WRITE) ? "W" : "w",
                                 overlapped_io_state_letter(sock->writes.iostate));
        }
    }
    buffer_null_terminate(&out);
    return BSTR(&out);
}

}  // namespace tunproxy
