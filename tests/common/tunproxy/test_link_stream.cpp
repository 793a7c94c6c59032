/*
 * Sends bytes through real kernel sockets and checks what a link socket makes of them. The stream
 * tests use one end of a Unix socketpair as the link and the other as its peer, and frame each
 * packet with a two-byte length, high byte first. Reading goes in a cycle: the setup call tells
 * whether a receive is needed, the receive is queued, then the link read collects a packet and
 * leaves surplus bytes in the residual. Some failures are visible only in flags on the socket or
 * in the log, so the tests look there as well as at return values. The last test repeats the
 * exchange with UDP datagrams on loopback.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/link/event_set.h"
#include "common/tunproxy/options/link_proto.h"
#include "common/tunproxy/link/link_stream.h"
#include "platform/kernel/kernel.h"
#include "tests/common/tunproxy/support_logdir.h"
#include "testing/support/timing.h"

namespace tunproxy {
namespace {

using Bytes = std::vector<uint8_t>;

class LinkStreamTest : public ::testing::Test {
protected:
    // Messages logged during a test are read back through this member; gtest builds a new fixture
    // for each test.
    testing::LogDir dir_;
};

// A stream endpoint on one end of a socketpair; the test writes raw bytes
// into the other end.
struct StreamEnd {
    int fds[2] = {-1, -1};
    link_socket sock;
    explicit StreamEnd(int maxlen, int sndbuf = 0) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        // Zero keeps the kernel's default sizes. Otherwise the path from fds[0] to fds[1] is
        // squeezed at both ends, so only writes made through sock feel the limit.
        if (sndbuf) {
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
        }
        sock.sd = fds[0];
        sock.proto = PROTO_TCPv4_CLIENT;
        sock.local_family = AF_INET;
        // The I/O records are set up first because stream_init is then handed the read record's
        // buf_init.
        link_socket_io_init(&sock, maxlen, 16);
        stream_init(&sock.stream_buf, &sock.reads.buf_init);
    }
    ~StreamEnd() {
        link_socket_io_close(&sock);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // One read cycle as the instance runs it: receive when the residual
    // holds no whole packet, then collect. Returns the packet (empty: none yet).
    // -1: nothing to read now.
    int read_once(Bytes* packet) {
        if (stream_read_setup(&sock)) socket_queue_receive(&sock);
        buffer b;
        int n = link_read_stream(&sock, &b);
        // The bytes are copied out so that the packet does not depend on the link's buffers in
        // later cycles. When n is zero or negative, the caller's vector is left as it was.
        if (n > 0) packet->assign(buffer_ptr(&b), buffer_ptr(&b) + n);
        return n;
    }
};

// Builds the wire form: a 300-byte packet gets the prefix 01 2C. Two bytes hold lengths up to
// 65535; a larger size would lose its upper bits.
Bytes framed(const std::vector<Bytes>& packets) {
    Bytes out;
    for (const Bytes& p : packets) {
        out.push_back(static_cast<uint8_t>(p.size() >> 8));
        out.push_back(static_cast<uint8_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(LinkStreamTest, ThreePacketsInEveryChunkingYieldTheSamePackets) {
    const std::vector<Bytes> packets = {Bytes{1, 2, 3, 4, 5}, Bytes(1, 0xAA), Bytes(300, 0x5C)};
    const Bytes wire = framed(packets);
    // Chunkings: every split point of the whole stream into two writes, plus
    // byte-at-a-time and everything at once.
    std::vector<std::vector<size_t>> chunkings;
    // The wire is 7 + 3 + 302 = 312 bytes, so this gives 311 splits, including cuts inside a
    // length prefix (cut 1) and between packets (cut 7).
    for (size_t cut = 1; cut < wire.size(); ++cut)
        chunkings.push_back({cut, wire.size() - cut});
    chunkings.push_back(std::vector<size_t>(wire.size(), 1));
    chunkings.push_back({wire.size()});
    for (const auto& chunks : chunkings) {
        // A new endpoint for each chunking keeps leftover bytes of one run out of the next.
        StreamEnd end(1500);
        std::vector<Bytes> got;
        size_t pos = 0;
        for (size_t c : chunks) {
            ASSERT_EQ(::write(end.fds[1], wire.data() + pos, c), static_cast<ssize_t>(c));
            pos += c;
            // One write can complete several packets, so cycles repeat until nothing is left to
            // read. Zero only means that no packet was finished in this cycle and does not end the
            // loop.
            for (int i = 0; i < 8; ++i) {
                Bytes p;
                int n = end.read_once(&p);
                if (n < 0) break;
                if (n > 0) got.push_back(p);
            }
        }
        ASSERT_EQ(got, packets) << "chunks " << chunks.size() << " first " << chunks[0];
    }
}

TEST_F(LinkStreamTest, ResidualIsKeptAndAssembledFirst) {
    StreamEnd end(1500);
    // 00 05 + 5 bytes + 00 03 in one receive.
    Bytes wire = {0, 5, 'a', 'b', 'c', 'd', 'e', 0, 3};
    ASSERT_EQ(::write(end.fds[1], wire.data(), wire.size()), 9);
    Bytes p;
    ASSERT_EQ(end.read_once(&p), 5);
    EXPECT_EQ(p, (Bytes{'a', 'b', 'c', 'd', 'e'}));
    // The two bytes left over are the next packet's prefix, 00 03. The following write carries
    // payload only, so the length 3 can come from nowhere but this residual.
    EXPECT_EQ(BLEN(&end.sock.stream_buf.residual), 2);
    Bytes rest = {'x', 'y', 'z'};
    ASSERT_EQ(::write(end.fds[1], rest.data(), 3), 3);
    ASSERT_EQ(end.read_once(&p), 3);
    EXPECT_EQ(p, rest);
}

TEST_F(LinkStreamTest, BadLengthsAreRefused) {
    for (Bytes prefix : {Bytes{0, 0}, Bytes{0x05, 0xDD}}) {  // 0 and 1501 with a maximum of 1500
        StreamEnd end(1500);
        ASSERT_EQ(::write(end.fds[1], prefix.data(), 2), 2);
        Bytes p;
        // Zero is also the result for an incomplete packet; the error flag is what tells a refused
        // length apart.
        EXPECT_EQ(end.read_once(&p), 0);
        EXPECT_TRUE(end.sock.stream_buf.error);
    }
    EXPECT_NE(dir_.read().find(
                  "WARNING: Bad encapsulated packet length from peer (0), which must be > 0 and <= 1500"),
              std::string::npos);
    EXPECT_NE(dir_.read().find("(1501), which must be > 0 and <= 1500"), std::string::npos);
    // The largest length is accepted.
    StreamEnd end(1500);
    Bytes wire = framed({Bytes(1500, 7)});
    ASSERT_EQ(::write(end.fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    Bytes p;
    int n = 0;
    // The frame is 1502 bytes long and may take more than one cycle, so zero means try again,
    // while a packet or a negative result ends the loop.
    for (int i = 0; i < 8 && n == 0; ++i)
        n = end.read_once(&p);
    EXPECT_EQ(n, 1500);
}

TEST_F(LinkStreamTest, PeerCloseSetsStreamReset) {
    StreamEnd end(1500);
    ::shutdown(end.fds[1], SHUT_WR);
    Bytes p;
    // End of stream returns zero too, so callers have to look at stream_reset to notice it.
    EXPECT_EQ(end.read_once(&p), 0);
    EXPECT_TRUE(end.sock.stream_reset);
}

TEST_F(LinkStreamTest, CompletionOnIdleRecordAndStateText) {
    StreamEnd end(1500);
    buffer b;
    EXPECT_EQ(socket_complete(&end.sock, &end.sock.reads, &b), -1);
    EXPECT_EQ(qor::platform::kernel::lastError(), 10022u);

    int m = 2;
    we_set* es = we_init(&m, 0);
    link_register_events(&end.sock, es, EVENT_READ, nullptr, nullptr);  // nothing to read: queued
    gc_scope gc;
    EXPECT_STREQ(link_io_state_text(&end.sock, EVENT_READ | EVENT_WRITE, gc.get()), "SRQSw0");
    EXPECT_STREQ(link_io_state_text(nullptr, EVENT_READ, gc.get()), "S?");

    // The queued receive's socket wakes the set.
    event_set_return out[2];
    EXPECT_EQ(we_wait(es, 0, 0, out, 2), 0);
    // The count is given explicitly because the data begins with a zero byte: prefix 00 01, then
    // the one-byte payload.
    ASSERT_EQ(::write(end.fds[1], "\0\1Z", 3), 3);
    ASSERT_EQ(we_wait(es, 1, 0, out, 2), 1);
    EXPECT_EQ(out[0].rwflags, EVENT_READ);
    Bytes p;
    buffer pb;
    // No setup or queue call comes first, since registering the read event has already queued the
    // receive.
    ASSERT_EQ(link_read_stream(&end.sock, &pb), 1);
    EXPECT_EQ(buffer_ptr(&pb)[0], 'Z');
    we_destroy(es);
}

TEST_F(LinkStreamTest, OneMegabyteThroughTheSmallestSendBuffer) {
    StreamEnd a(1500, 1);  // the kernel raises 1 to its minimum
    link_socket& tx = a.sock;
    // The receiving side: a second endpoint over the peer descriptor.
    link_socket rx;
    rx.sd = a.fds[1];
    rx.proto = PROTO_TCPv4_CLIENT;
    rx.local_family = AF_INET;
    link_socket_io_init(&rx, 1500, 16);
    stream_init(&rx.stream_buf, &rx.reads.buf_init);

    const int kPackets = 1024;  // 1024 x 1024 bytes
    Bytes received;
    int sent = 0;
    buffer out = buffer_alloc(1600);
    const uint64_t start = qor::platform::kernel::tickCount64();
    // The time limit makes a stalled transfer fail at the size check below instead of looping
    // forever.
    const auto bound = static_cast<uint64_t>(qor::testing::support::scaled(std::chrono::seconds(20)).count());
    while ((sent < kPackets || received.size() < static_cast<size_t>(kPackets) * 1024) &&
           qor::platform::kernel::tickCount64() - start < bound) {
        // A new frame starts only when the write record is idle; until then the loop keeps
        // completing the previous one, so frames cannot interleave.
        if (sent < kPackets && tx.writes.iostate == io_state::idle) {
            buf_init(&out, 16);
            // The pattern depends on packet and position, modulo 256: packet 9 starts with 279 -
            // 256 = 23. Lost or reordered packets therefore show up in the final comparison.
            for (int i = 0; i < 1024; ++i)
                buffer_write_u8(&out, static_cast<uint8_t>(sent * 31 + i));
            // The result counts the 1024 payload bytes plus the two-byte prefix.
            ASSERT_EQ(link_write_stream(&tx, &out, nullptr), 1026);
            ++sent;
        } else if (tx.writes.iostate != io_state::idle) {
            int r = socket_complete(&tx, &tx.writes, nullptr);
            if (r >= 0) {
                EXPECT_EQ(r, 1026);  // only whole frames complete
            }
        }
        if (stream_read_setup(&rx)) socket_queue_receive(&rx);
        buffer pb;
        int n = rx.stream_buf.residual_fully_formed || rx.reads.iostate != io_state::queued || true
                    ? link_read_stream(&rx, &pb)
                    : 0;
        if (n > 0) {
            ASSERT_EQ(n, 1024);
            received.insert(received.end(), buffer_ptr(&pb), buffer_ptr(&pb) + n);
        }
        // Waits up to 10 ms for either side to become ready. The result is ignored because the
        // next pass tries both directions anyway.
        pollfd p[2] = {{tx.sd, POLLOUT, 0}, {rx.sd, POLLIN, 0}};
        ::poll(p, 2, 10);
    }
    ASSERT_EQ(received.size(), static_cast<size_t>(kPackets) * 1024);
    for (int s = 0; s < kPackets; ++s) {
        // Samples 11 positions per packet, 0 to 970 in steps of 97.
        for (int i = 0; i < 1024; i += 97) {
            ASSERT_EQ(received[static_cast<size_t>(s) * 1024 + i], static_cast<uint8_t>(s * 31 + i))
                << s << "/" << i;
        }
    }
    buffer_free(&out);
    // rx has no wrapper to close its I/O state, and this must happen before a's destructor closes
    // the descriptor they share.
    link_socket_io_close(&rx);
}

}  // namespace
}  // namespace tunproxy

namespace tunproxy {
namespace {

// A non-blocking IPv4 socket on loopback. No port is chosen before bind, so the kernel picks one,
// and getsockname stores it in addr for the other endpoint to send to.
struct UdpEnd {
    int fd = -1;
    socket_address addr{};
    link_socket sock;
    UdpEnd() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        addr.addr.in4.sin_family = AF_INET;
        addr.addr.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, &addr.addr.sa, sizeof(sockaddr_in)), 0);
        socklen_t len = sizeof(sockaddr_in);
        ::getsockname(fd, &addr.addr.sa, &len);
        sock.sd = fd;
        sock.proto = PROTO_UDPv4;
        sock.local_family = AF_INET;
        link_socket_io_init(&sock, 1500, 16);
    }
    ~UdpEnd() {
        link_socket_io_close(&sock);
        ::close(fd);
    }
};

TEST_F(LinkStreamTest, DatagramsCarryTheirPeerAndOddAddressLengthsAreDropped) {
    UdpEnd a, b;
    buffer out = buffer_alloc(64);
    buf_init(&out, 8);
    buffer_append_string(&out, "ping");
    ASSERT_EQ(link_write_overlapped(&a.sock, &out, &b.addr), 4);
    // Collects the finished send so that the same write record can be used again for the second
    // datagram.
    EXPECT_EQ(socket_complete(&a.sock, &a.sock.writes, nullptr), 4);

    socket_queue_receive(&b.sock);
    pollfd p{b.fd, POLLIN, 0};
    // The receive may already have finished when it was queued; polling is needed only if it is
    // still pending.
    if (b.sock.reads.iostate == io_state::queued) {
        ASSERT_EQ(
            ::poll(&p, 1, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(1)).count())),
            1);
    }
    buffer in;
    ASSERT_EQ(socket_complete(&b.sock, &b.sock.reads, &in), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_ptr(&in)), 4), "ping");
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(b.sock.reads.peer_address.addr.in4.sin_port, a.addr.addr.in4.sin_port);

    // An endpoint bound for IPv6 expects 28-byte addresses: a 16-byte one is
    // logged and dropped, and the endpoint goes on waiting.
    b.sock.local_family = AF_INET6;
    buf_init(&out, 8);
    buffer_append_string(&out, "odd");
    ASSERT_EQ(link_write_overlapped(&a.sock, &out, &b.addr), 3);
    // Waiting for the datagram first ensures that the receive below meets the 16-byte sender
    // address; on an empty socket it would be queued regardless and prove nothing.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(qor::testing::support::scaled(std::chrono::seconds(1)).count())),
              1);
    socket_queue_receive(&b.sock);
    EXPECT_EQ(b.sock.reads.iostate, io_state::queued);  // still waiting
    EXPECT_NE(dir_.read().find("address length of 16 -- we only accept address lengths of 28."),
              std::string::npos);
    buffer_free(&out);
}

}  // namespace
}  // namespace tunproxy
