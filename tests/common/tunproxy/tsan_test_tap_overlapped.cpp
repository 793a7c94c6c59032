// The overlapped state machine of the adapter I/O on a fake device: one end
// of a non-blocking packet socket pair stands in for the TUN descriptor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/kernel/kernel.h"
#include "platform/overlapped/overlapped.h"
#include "platform/tun/tun.h"
#include "testing/support/timing.h"

using namespace tunproxy;
namespace k = qor::platform::kernel;
using namespace std::chrono_literals;

namespace {

// Takes the adapter's reads and writes through their states (idle, queued, immediate_return,
// cancel) and checks return value, last error and event at each step. A read is started by
// tun_read_queue() and collected by tun_read_finalize(); tun_write_buffered() does both for
// writes, first collecting the earlier write and then starting its own. The state between calls
// lives in tt_->reads and tt_->writes. The fixture gives each of its tests a fresh tt_ and plays
// the far side through peer_, where SEQPACKET keeps packet boundaries, so byte counts can be
// compared exactly.
class TapIo : public ::testing::Test {
protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        peer_ = sv[1];
        tt_ =
            init_tun("tun", nullptr, TOP_NET30, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, false, nullptr);
        frame f;
        f.tun_io_size = 64000;
        tap_options o;
        tuntap_post_init(tt_, &o, &f);
        // The device takes over sv[0]: close_tun() ends it, and TearDown() closes just the peer by
        // hand.
        tt_->device = qor::platform::tun::Device::fromDescriptor(sv[0], "fake0");
    }
    void TearDown() override {
        close_tun(tt_);
        // A test that closed the peer itself leaves -1 here, so this close fails with EBADF
        // instead of hitting a reused descriptor number.
        close(peer_);
    }
    buffer packet(const char* text) {
        buffer b;
        // The length leaves out the terminating NUL: packet("hello") is 5 bytes, the count the
        // write calls return.
        buffer_set_read(&b, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
        return b;
    }
    tuntap_t* tt_ = nullptr;
    int peer_ = -1;
};

TEST_F(TapIo, FinalizeOnIdleIsABadState) {
    // Cleared first, so the InvalidFunction below can only come from this finalize.
    k::setLastError(0);
    EXPECT_EQ(tun_finalize(tt_->device.get(), &tt_->reads, nullptr), -1);
    EXPECT_EQ(k::lastError(), k::err::InvalidFunction);
}

TEST_F(TapIo, ImmediateReadIsConsumedAndTheNextOneQueues) {
    ASSERT_EQ(write(peer_, "abcd", 4), 4);
    // The packet is already there, so the read completes inside the queue call, yet the event is
    // set as for a late completion.
    EXPECT_EQ(tun_read_queue(tt_), io_state::immediate_return);
    EXPECT_TRUE(tt_->rw_handle_read->isSet());
    buffer out;
    EXPECT_EQ(tun_read_finalize(tt_, &out), 4);
    EXPECT_EQ(BLEN(&out), 4);
    EXPECT_EQ(std::memcmp(buffer_ptr(&out), "abcd", 4), 0);
    EXPECT_EQ(tt_->reads.iostate, io_state::idle);
    // Finalize must also clear the event; left set, the wait further down would return before
    // "xyz" had arrived.
    EXPECT_FALSE(tt_->rw_handle_read->isSet());

    EXPECT_EQ(tun_read_queue(tt_), io_state::queued);
    EXPECT_EQ(tun_read_finalize(tt_, &out), -1);  // nothing yet
    EXPECT_EQ(k::lastError(), k::err::IoIncomplete);
    // An incomplete read is no failure: it stays queued, and the same operation later receives
    // "xyz" without another queue call.
    EXPECT_EQ(tt_->reads.iostate, io_state::queued);
    ASSERT_EQ(write(peer_, "xyz", 3), 3);
    ASSERT_TRUE(tt_->rw_handle_read->wait(static_cast<uint32_t>(qor::testing::support::scaled(10s).count())));
    EXPECT_EQ(tun_read_finalize(tt_, &out), 3);
    EXPECT_EQ(std::memcmp(buffer_ptr(&out), "xyz", 3), 0);
    EXPECT_EQ(tt_->reads.iostate, io_state::idle);
}

TEST_F(TapIo, CancelledReadStaysAbortedAndWritesAreRefused) {
    EXPECT_EQ(tun_read_queue(tt_), io_state::queued);
    tt_->reads.op->cancel();
    buffer out;
    EXPECT_EQ(tun_read_finalize(tt_, &out), -1);
    EXPECT_EQ(k::lastError(), k::err::OperationAborted);
    EXPECT_EQ(tt_->reads.iostate, io_state::cancel);
    ASSERT_EQ(write(peer_, "late", 4), 4);
    // A packet is waiting now, but the cancel state is final: queueing starts no new read and
    // finalize keeps failing.
    EXPECT_EQ(tun_read_queue(tt_), io_state::cancel);
    EXPECT_EQ(tun_read_finalize(tt_, &out), -1);
    EXPECT_EQ(tt_->reads.iostate, io_state::cancel);

    // Set by hand, as no write is pending that could be cancelled. The refusal shows as 0, not as
    // the -1 of a failed write.
    tt_->writes.iostate = io_state::cancel;
    buffer p = packet("data");
    EXPECT_EQ(tun_write_buffered(tt_, &p), 0);
}

TEST_F(TapIo, WritesGoOutAndAFailedOneReportsOnTheNext) {
    buffer p = packet("hello");
    EXPECT_EQ(tun_write_buffered(tt_, &p), 5);
    // The packet is already out, but its result stays uncollected until the next
    // tun_write_buffered() call.
    EXPECT_EQ(tt_->writes.iostate, io_state::immediate_return);
    EXPECT_EQ(tun_write_buffered(tt_, &p), 5);
    char got[16];
    EXPECT_EQ(read(peer_, got, sizeof got), 5);
    EXPECT_EQ(read(peer_, got, sizeof got), 5);

    close(peer_);  // the device side goes away
    peer_ = -1;
    EXPECT_EQ(tun_write_buffered(tt_, &p), 5);   // collects the good one, queues this
    EXPECT_EQ(tun_write_buffered(tt_, &p), -1);  // collects the failure
    EXPECT_NE(k::lastError(), 0u);
}

// A write that finds the previous one still pending waits for it instead of
// losing its packet.
TEST_F(TapIo, WriteWhilePreviousIsPendingIsNotDropped) {
    int small = 4096;
    // A small send buffer makes the socket fill up after few packets. How many fit is up to the
    // kernel, so the loop below counts them.
    setsockopt(tt_->device->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(1000, 'b');
    buffer p = packet(big.c_str());
    int queued = 0;
    // Ends at the first write the socket cannot take. That one also returns 1000 and is counted,
    // so queued includes the pending packet. The bound of 10000 keeps the loop finite.
    for (int i = 0; i < 10000 && tt_->writes.iostate != io_state::queued; ++i) {
        ASSERT_EQ(tun_write_buffered(tt_, &p), 1000);
        ++queued;
    }
    ASSERT_EQ(tt_->writes.iostate, io_state::queued);

    std::atomic<int> drained{0};
    std::thread reader([&] {
        // Gives the main thread time to enter its last write while the socket is still full;
        // draining at once could complete the pending write first.
        std::this_thread::sleep_for(50ms);
        char sink[2000];
        auto end = std::chrono::steady_clock::now() + qor::testing::support::scaled(10s);
        // Stopping at queued leaves "last" in the socket for the main thread to read. The deadline
        // lets join() return even if a packet was lost.
        while (drained < queued && std::chrono::steady_clock::now() < end) {
            if (read(peer_, sink, sizeof sink) > 0)
                ++drained;
            else
                std::this_thread::sleep_for(1ms);
        }
    });
    buffer last = packet("last");
    EXPECT_EQ(tun_write_buffered(tt_, &last), 4);
    reader.join();
    EXPECT_EQ(drained.load(), queued);  // every earlier packet, the pending one included
    char tail[16];
    EXPECT_EQ(read(peer_, tail, sizeof tail), 4);
    EXPECT_EQ(std::string(tail, 4), "last");
}

// Queue, cancel and close a thousand times with packets arriving: nothing
// may write into freed buffers (ASan) or race (TSan).
TEST(TapIoStress, QueueCancelCloseWithTraffic) {
    for (int i = 0; i < 1000; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        tuntap_t* tt =
            init_tun("tun", nullptr, TOP_NET30, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, false, nullptr);
        frame f;
        f.tun_io_size = 64000;
        tap_options o;
        tuntap_post_init(tt, &o, &f);
        tt->device = qor::platform::tun::Device::fromDescriptor(sv[0], "fake0");
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            for (int n = 0; n < 20 && !stop; ++n)
                (void)!write(sv[1], "pkt", 3);
        });
        tun_read_queue(tt);
        // A completed read is collected and another queued, so that close_tun() can meet a read
        // still in flight.
        if (tt->reads.iostate == io_state::immediate_return) {
            buffer out;
            tun_read_finalize(tt, &out);
            tun_read_queue(tt);
        }
        // Closes while the sender may still be writing; joining it first would remove the overlap
        // this test is about.
        close_tun(tt);
        stop = true;
        sender.join();
        // Only after the join, since the sender uses sv[1] until then and a closed number could be
        // reused.
        close(sv[1]);
    }
}

}  // namespace
