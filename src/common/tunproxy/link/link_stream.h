#pragma once
// The link endpoint's socket I/O: the stream reassembly of 2-byte-length
// framed packets over TCP, the queueing and completion of receives and sends
// on a non-blocking socket (state in an overlapped_io record, completion
// signalled through its event or seen on the socket by an event set), and
// the registration of the endpoint with an event set.

#include <cstdint>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/link/event_set.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/road/tap.h"

namespace tunproxy {

// Socket errors the engine reports (the numbers its texts are keyed by).
constexpr uint32_t WSA_IO_INCOMPLETE = 996;
constexpr uint32_t WSA_IO_PENDING = 997;
constexpr uint32_t WSAEINVAL = 10022;
constexpr uint32_t WSAEWOULDBLOCK = 10035;
constexpr uint32_t WSAECONNRESET = 10054;
constexpr uint32_t WSAETIMEDOUT = 10060;
constexpr uint32_t WSAECONNREFUSED = 10061;
uint32_t socket_error_from_errno(int e);

struct stream_buf {
    buffer buf_init;
    buffer residual;
    int maxlen = 0;
    bool residual_fully_formed = false;
    buffer buf;
    buffer next;
    int len = -1;
    bool error = false;
};

// The I/O part of a link endpoint.
struct link_socket {
    int sd = -1;
    int proto = 0;
    int local_family = 0;  // AF_INET / AF_INET6 of the bound address
    overlapped_io reads;
    overlapped_io writes;
    // The events of reads and writes with the socket as their pending descriptor.
    tunproxy::rw_handle rw_handle;
    tunproxy::rw_handle listen_handle;
    std::shared_ptr<qor::platform::kernel::Event> listen_event;
    tunproxy::stream_buf stream_buf;
    bool stream_reset = false;
    unsigned rwflags_debug = 0;
    // Bytes of the queued send already out (a stream send completes whole).
    int write_progress = 0;
};

// Sets up the endpoint's two I/O records (events, read buffer of read_size
// bytes with headroom, write buffer) for a socket already open.
void link_socket_io_init(link_socket* sock, int read_size, int headroom);
void link_socket_io_close(link_socket* sock);

void stream_init(stream_buf* sb, const buffer* read_buf);
void stream_reset(stream_buf* sb);
void stream_prepare_next(stream_buf* sb);
void stream_take_packet(stream_buf* sb, buffer* out);
void stream_next_area(stream_buf* sb, buffer* out);
bool stream_bytes_added(stream_buf* sb, int count);
bool stream_read_setup(link_socket* sock);
void stream_free(stream_buf* sb);

int link_read_stream(link_socket* sock, buffer* buf);
int link_write_stream(link_socket* sock, buffer* buf, const socket_address* peer);
int link_write_overlapped(link_socket* sock, buffer* buf, const socket_address* peer);

io_state socket_queue_receive(link_socket* sock);
io_state socket_queue_send(link_socket* sock, const buffer* buf, const socket_address* peer);
// Completes the record's I/O without waiting (see the states of overlapped_io).
int socket_complete(link_socket* sock, overlapped_io* io, buffer* out);

unsigned link_register_events(link_socket* sock, we_set* es, unsigned rwflags, void* arg,
                              unsigned* persistent);
const rw_handle* link_listen_event(link_socket* sock);
const char* link_io_state_text(const link_socket* sock, unsigned rwflags, gc_arena* gc);

}  // namespace tunproxy
