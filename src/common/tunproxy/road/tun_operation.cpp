// The tunnel operation object: adapter, packet I/O, routes and DNS filters.
#include "common/tunproxy/road/tun_operation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/tunproxy/road/dns_filter.h"
#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/road/proto.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/road/tap.h"
#include "common/tunproxy/base/win32.h"
#include "platform/dnsfilter/dnsfilter.h"
#include "platform/kernel/kernel.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/overlapped/overlapped.h"
#include "platform/leftovers/leftovers.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/watch.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"
#include "transport/base/settings.h"

namespace tunproxy {
namespace {

namespace k = qor::platform::kernel;

constexpr unsigned kWmUser = 0x400;
constexpr unsigned kWmTunOpened = kWmUser + 2;
constexpr uint32_t kHalfMask = 0x80000000u;
constexpr uint32_t kHostMask = 0xFFFFFFFFu;
// Every tunnel adapter of the program is named so (qortap0, ...).
constexpr const char* kTunnelAdapterPrefix = "qortap";
// How long teardown waits for the read thread before it gives up on it.
constexpr uint32_t kReaderJoinMs = 10000;

std::atomic<uint32_t> gBackoffLimitMs{1000};

const char* tap_open_error_text(tap_open_error code) {
    switch (code) {
        case TAP_OPEN_NO_ADAPTER:
            return "There are no TAP-Windows adapters on this system.\r\nYou should be able to create a "
                   "TAP-Windows "
                   "adapter by going to\r\n Start -> All Programs -> TAP-Windows -> Utilities -> Add a "
                   "new\r\n"
                   "TAP-Windows virtual ethernet adapter.";
        case TAP_OPEN_ALL_IN_USE:
            return "adapters on this system are currently in use or disabled.";
        case TAP_OPEN_OLD_DRIVER:
            return "Quellnet requires a driver version above 9.9.\r\nIf you recently upgraded your Quellnet "
                   "distribution,\r\na reboot is probably required";
        default:
            return nullptr;
    }
}

// A read-only view of a string as a buffer (nothing is copied).
buffer view_of(const std::string& s) {
    buffer b;
    b.data = reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
    b.capacity = static_cast<int>(s.size());
    b.offset = 0;
    b.len = static_cast<int>(s.size());
    return b;
}

// Whether the bytes are an IPv4 TCP segment with SYN set (the only packets
// clamping may change, so the only ones worth a private copy).
bool is_ipv4_tcp_syn(const std::string& p) {
    if (p.size() < 20) return false;
    auto* b = reinterpret_cast<const uint8_t*>(p.data());
    if ((b[0] >> 4) != 4) return false;
    size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
    if (ihl < 20 || b[9] != IPPROTO_TCP || p.size() < ihl + 20) return false;
    return (b[ihl + 13] & 0x02) != 0;
}

// The record's remote address and adapter index, read under its lock.
struct TunEnds {
    uint32_t remote = 0;
    uint32_t index = ADAPTER_INDEX_UNKNOWN;
    bool present = false;
};

}  // namespace

TunOperation::TunOperation() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The resolver's guard keeps the DNS filters standing until it has put
    // the machine's resolver back: after a kill the filters would otherwise
    // go with this process, before the tunnel's resolver file does.
    qor::platform::resolvconf::setGuardHolds([] { return wfp_keep_alive_descriptors(); });
    // And should the guard die with the program, the resolver file fails
    // closed: no lookup leaves outside the tunnel until it is given back.
    qor::platform::resolvconf::setFailClosed(true);
    // A guard that cannot be started or kept standing: the tunnel ends, as
    // it does when the adapter goes (a kill would leave the machine's
    // resolver to the next start, with every lookup refused until then).
    qor::platform::resolvconf::setGuardLost([slot = std::weak_ptr<EndedSlot>(ended_)] {
        const auto s = slot.lock();
        if (!s) return;
        std::function<void()> ended;
        {
            std::lock_guard lock(s->m);
            ended = s->callback;
        }
        // Through the root helper, the helper is the guard: its end is
        // what was lost.
        const bool helper = qor::platform::resolvconf::backend()->name() == "helper";
        TUN_MSG(1, helper ? "the root helper ended; the tunnel ends"
                          : "the resolver's guard cannot be started or kept standing; the tunnel ends");
        s->reason = helper ? TunnelEndReason::helperStopped : TunnelEndReason::guardLost;
        if (ended) ended();
    });
}

TunOperation::~TunOperation() {
    stop();
    if (reader_ && !reader_->join(kReaderJoinMs)) {
        // A reader that does not end keeps the record: leak both rather than
        // free what it uses.
        reader_.release();
        return;
    }
    reader_.reset();
    close();
    if (stopFd_ >= 0) ::close(stopFd_);
}

std::shared_ptr<TunOperation>& TunOperation::instance() {
    // Never destroyed: the object lives until the process ends, and no exit
    // handler may tear the adapter down after the I/O poller is gone (the
    // kernel removes the device, its routes and the filter table anyway).
    static auto* self = new std::shared_ptr<TunOperation>();
    if (!*self) *self = std::make_shared<TunOperation>();
    return *self;
}

namespace {

// Recovers what a run that died while connected left: the resolver
// configured for its tunnel, the server pins and the cgroups a killed run
// could not remove. Only by the owner of the tunnel state: a second start
// must not undo another's live connection.
void recoverAsOwner() {
    qor::platform::resolvconf::recoverAfterCrash();
    qor::platform::leftovers::sweep();
    qor::platform::leftovers::removeEmptyCgroups(qor::platform::dnsfilter::cgroupParent());
}

}  // namespace

bool TunOperation::claimTunnelState(bool* another) {
    namespace lk = qor::platform::netcmdlock;
    const bool held = lk::tunnelOwnerHeld();
    const std::string notOwner = lk::claimTunnelOwner(another);
    if (!notOwner.empty()) {
        TUN_MSG(1, "%s; nothing of it is touched", notOwner.c_str());
        return false;
    }
    // Taken anew: whoever held it last is gone, and what it left is ours.
    if (!held) recoverAsOwner();
    return true;
}

void TunOperation::fetchDefaultGateway() {
    // Every message of the engine from here on, in the log the run already
    // started: the lines of the start before this one (why a sign-in was
    // lost, say) stay in it.
    log_settings_reset();
    debug_level_set(LOG_VERBOSITY_MAX);
    // Start-up: what a dead run left is recovered by the owner of the
    // tunnel state, which holds it only while a tunnel stands.
    if (claimTunnelState(nullptr) && !isOpen()) qor::platform::netcmdlock::releaseTunnelOwner();
    auto g = std::make_shared<route_gateway_info>();
    default_gateway_info(g.get());
    std::lock_guard lock(gatewayMutex_);
    gateway_ = std::move(g);
}

std::shared_ptr<route_gateway_info> TunOperation::gateway() const {
    std::lock_guard lock(gatewayMutex_);
    return gateway_;
}

bool TunOperation::isOpen() const {
    std::lock_guard lock(recordMutex_);
    return tuntap_ && tuntap_->device;
}

std::string TunOperation::dnsServer() const {
    std::lock_guard lock(recordMutex_);
    return dnsServer_;
}

uint32_t TunOperation::adapterIndex() const {
    std::lock_guard lock(recordMutex_);
    return tuntap_ ? tuntap_->adapter_index : ADAPTER_INDEX_UNKNOWN;
}

void TunOperation::setReadBackoffLimit(uint32_t ms) {
    gBackoffLimitMs = ms ? ms : 1;
}

void TunOperation::tearDown() {
    // A tunnel that is still up when a new one starts goes down completely
    // first: its routes, filters, reader and device.
    if (routesAdded_) removeRoutes();
    stop();
    close();
}

bool TunOperation::init(const TunConfig& config) {
    if (tuntap_ || frame_ || env_ || reader_) tearDown();

    env_set_owner es(env_set_new());
    system_dir_from_env(es.get());
    syscall_check_levels_set();

    auto f = std::make_unique<frame>();
    f->tun_io_size = 64000;
    frame_finalize(f.get(), false, 0, true, config.mtu);
    if (frame_tun_mtu(f.get()) < TUN_MTU_MIN) fatal_stop();

    tap_options o;
    o.ip_win32_defined = true;
    o.ip_win32_type = IP_WIN32_DYNAMIC;
    o.dhcp_lease_time = 31536000;
    o.dhcp_options = true;
    // The tunnel's DNS server is a setting (a test network points it at a
    // host of its own); one that is not a dotted IPv4 address falls back to
    // the built-in server rather than leaving the tunnel without DNS.
    std::string dns = qor::transportSettings().tunnelDnsServer;
    in_addr dnsAddr{};
    if (inet_pton(AF_INET, dns.c_str(), &dnsAddr) != 1) {
        TUN_MSG(LOG_WARNING, "tunnel DNS server setting '%s' is not an IPv4 address; using %s", dns.c_str(),
                kBuiltInDnsServer);
        dns = kBuiltInDnsServer;
        inet_pton(AF_INET, dns.c_str(), &dnsAddr);
    }
    o.dns[0] = ntohl(dnsAddr.s_addr);
    o.dns_len = 1;

    tuntap_owner tt(init_tun("tun", nullptr, TOP_NET30, config.local, config.remote, nullptr, 0, nullptr, 0,
                             0, false, es.get()));
    tt->ipv6 = false;
    tt->adapter_netmask = 0xFFFFFFFFu;
    tuntap_post_init(tt.get(), &o, f.get());

    {
        std::lock_guard lock(recordMutex_);
        env_ = std::move(es);
        frame_ = std::move(f);
        tuntap_ = std::move(tt);
        dnsServer_ = dns;
        std::lock_guard events(wakeMutex_);
        readEvent_ = tuntap_->rw_handle_read;
        writeEvent_ = tuntap_->rw_handle_write;
    }

    // The physical gateway may have changed since start-up (another network,
    // a resume): take it afresh for this connection's bypass routes.
    auto g = std::make_shared<route_gateway_info>();
    default_gateway_info(g.get());
    {
        std::lock_guard lock(gatewayMutex_);
        gateway_ = std::move(g);
    }
    return false;
}

bool TunOperation::open(std::string& errText) {
    // Beside another process's live tunnel, none: its routes, filters and
    // resolver would be taken for ours (and ours for its).
    bool another = false;
    if (!claimTunnelState(&another) && another) {
        errText = kTunnelOwnedElsewhereText;
        return false;
    }
    std::lock_guard lock(recordMutex_);
    tuntap_t* tt = tuntap_.get();
    if (!tt || !frame_) {
        errText = "open tun failed";
        return false;
    }
    // A new tunnel reads again: cleared here and when a reader is started,
    // never by the reader itself, so a stop() that follows is never undone.
    clearStop();
    // The adapter's DNS servers wait for setupRoutes.
    qor::platform::resolvconf::holdChanges();
    open_tun(deviceType_, nullptr, tt);
    if (tt->driver_mtu > 0)
        frame_set_dynamic_mtu(frame_.get(), tt->driver_mtu, SET_MTU_TUN | SET_MTU_UPPER_BOUND);

    bool result = tt->device != nullptr;
    if (result) {
        if (window_) {
            if (TunWindowNotify notify = engine_hooks_get().window_notify)
                notify(window_, kWmTunOpened, 0, 0);
        }
    } else if (tt->open_error == TAP_OPEN_OWNED_ELSEWHERE) {
        // Not ours to set up, nor a fault of ours: nothing more is done.
        errText = kTunnelOwnedElsewhereText;
        return false;
    } else {
        errText = "open tun failed";
    }

    gc_scope gc;
    const char* name = tap_device_guid_lookup(nullptr, gc.get());
    do_ifconfig(tt, name, frame_tun_mtu(frame_.get()), env_.get());

    if (const char* text = tap_open_error_text(tt->open_error)) errText = text;
    return result;
}

bool TunOperation::attachDevice(std::unique_ptr<qor::platform::tun::Device> device, uint32_t adapterIndex) {
    std::lock_guard lock(recordMutex_);
    if (!tuntap_ || tuntap_->device || !device) return false;
    tuntap_->actual_name = gc_strdup(device->interfaceName().c_str(), nullptr);
    tuntap_->device = std::move(device);
    tuntap_->device_invalid = false;
    tuntap_->adapter_index = adapterIndex;
    clearStop();  // as open() does
    return true;
}

void TunOperation::startReadThread(TunPacketCallback callback) {
    if (reader_) {
        stop();
        if (!reader_->join(kReaderJoinMs)) {
            TUN_MSG(LOG_WARNING, "read thread of the previous tunnel did not end");
            reader_.release();
        }
        reader_.reset();
    }
    // Cleared here, before the thread exists, so a stop() that comes before
    // the thread runs is never undone by it.
    clearStop();
    adapterLost_ = false;
    readAtOnce_ = false;
    reader_ = std::make_unique<k::Thread>([this, callback] { readLoop(callback); }, "qor-tun-read");
}

bool TunOperation::waitReadThread(uint32_t timeoutMs) {
    if (!reader_) return true;
    if (!reader_->join(timeoutMs)) return false;
    reader_.reset();
    return true;
}

unsigned TunOperation::readThread(TunPacketCallback callback) {
    std::shared_ptr<TunOperation> self = instance();
    return self ? self->readLoop(callback) : 0;
}

bool TunOperation::waitStopOrTimeout(uint32_t ms) {
    std::unique_lock lock(stopMutex_);
    return stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

unsigned TunOperation::readLoop(TunPacketCallback callback) {
    if (!isOpen()) return 0;
    std::string packet;
    std::string errText;
    uint32_t backoff = 0;
    while (!stopping_) {
        packet.clear();
        const tun_read result = readPacket(packet, errText);
        if (result == tun_read::packet && !packet.empty()) {
            backoff = 0;
            if (callback) callback(packet);
        } else if (result == tun_read::packet || result == tun_read::nothing) {
            // A read of zero bytes delivers nothing.
            // Errors that persist must not turn into a busy loop.
            backoff = backoff ? std::min(backoff * 2, gBackoffLimitMs.load()) : 1;
            waitStopOrTimeout(backoff);
        } else if (result == tun_read::timeout || result == tun_read::not_ipv4) {
            backoff = 0;
        } else {
            break;
        }
    }
    if (adapterLost_) {
        // The application takes the connect down; it must not wait for this
        // thread from inside the callback.
        std::function<void()> ended;
        {
            std::lock_guard lock(ended_->m);
            ended = ended_->callback;
        }
        if (ended) ended();
    }
    return 0;
}

void TunOperation::setEndedCallback(std::function<void()> callback) {
    std::lock_guard lock(ended_->m);
    ended_->callback = std::move(callback);
}

void TunOperation::setPinsRestoredCallback(std::function<void()> callback) {
    std::lock_guard lock(pinsRestoredMutex_);
    pinsRestored_ = std::move(callback);
}

tun_read TunOperation::adapterGone(std::string& errText) {
    TUN_MSG(1, "TUN/TAP interface has been stopped, exiting");
    errText = "TUN/TAP interface has been stopped, exiting";
    if (!stopping_) {
        ended_->reason = TunnelEndReason::adapterRemoved;
        adapterLost_ = true;
    }
    stop();
    return tun_read::stopped;
}

tun_read TunOperation::readPacket(std::string& packet, std::string& errText) {
    if (stopping_) return tun_read::nothing;
    errText.clear();
    tuntap_t* tt = tuntap_.get();  // only close() changes it, after the reader ended
    if (!tt || !tt->reads.op) return tun_read::stopped;
    // The device is waited for on this thread, so the read below completes
    // at once: no hand-off to the I/O poller's thread and back, which cost
    // two wake-ups per packet whenever the device ran dry. Right after a
    // packet it is read at once instead, waited for only when that finds it
    // empty: in an upload's burst one system call per packet, not two, so
    // the device's own first-in-first-out queue drains faster than TCP fills
    // it and the backlog stands in the session's flow-fair queue instead.
    const bool tried = tt->reads.iostate == io_state::idle && readAtOnce_;
    readAtOnce_ = false;
    if (!tried || tun_read_queue(tt, true) == io_state::idle) {
        if (tt->reads.iostate == io_state::idle && !waitDeviceReadable(tt)) return tun_read::timeout;
        tun_read_queue(tt);
    }

    buffer buf;
    int n = 0;
    tun_read result = tun_read::stopped;
    switch (tt->reads.iostate) {
        case io_state::immediate_return:
            result = collectImmediateRead(tt, &buf, &n, errText);
            break;
        case io_state::queued:
            result = awaitQueuedRead(tt, &buf, &n, errText);
            break;
        case io_state::cancel:
            stop();
            return tun_read::stopped;
        default:
            return tun_read::stopped;
    }
    if (result != tun_read::packet || n <= 0) return result;
    readAtOnce_ = true;
    return deliverIpv4Packet(&buf, n, packet);
}

bool TunOperation::waitDeviceReadable(tuntap_t* tt) {
    const int fd = tt->device ? tt->device->fd() : -1;
    // Without a descriptor to wait on, the queued read does the waiting.
    if (fd < 0 || stopFd_ < 0) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int r = ::poll(p, 2, 0);
    if (r == 0) {
        // The same traces as a queued read's wait.
        TUN_MSG(1, "wait for single object level 1");
        r = ::poll(p, 2, -1);
        TUN_MSG(1, "wait for single object level 2 stopThread_= %s", stopping_ ? "true" : "false");
    }
    if (r < 0) return errno != EINTR;
    if (p[1].revents & POLLIN) {
        // A stop left from before the last clearStop() is used up here; the
        // read loop looks at the flag again before it waits again.
        if (!stopping_) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(stopFd_, &v, sizeof v);
        }
        return false;
    }
    // Readable, or an error or hang-up the read itself reports.
    return true;
}

tun_read TunOperation::collectImmediateRead(tuntap_t* tt, buffer* buf, int* n, std::string& errText) {
    uint32_t err = tt->reads.last_error;
    *n = tun_finalize(tt->device.get(), &tt->reads, buf);
    // A read that fails at once because the interface was deleted would
    // fail the same way forever: end as the queued path does.
    if (err == k::err::FileNotFound) return adapterGone(errText);
    if (err != 0) {
        gc_scope gc;
        errText =
            "the last error code is " + std::to_string(err) + "  " + win32_error_text(err, gc.get()) + "\n";
        return tun_read::nothing;
    }
    return tun_read::packet;
}

tun_read TunOperation::awaitQueuedRead(tuntap_t* tt, buffer* buf, int* n, std::string& errText) {
    // Queuing resets the read event: a stop() that came since readPacket
    // looked has already set the flag, so look again first.
    if (stopping_) {
        stop();
        return tun_read::stopped;
    }
    TUN_MSG(1, "wait for single object level 1");
    bool woke = tt->reads.event->wait(k::kInfinite);
    TUN_MSG(1, "wait for single object level 2 stopThread_= %s", stopping_ ? "true" : "false");
    if (!woke) return tun_read::timeout;
    if (stopping_) {
        stop();
        return tun_read::stopped;
    }
    tun_read result = collectQueuedRead(tt, buf, n, errText);
    syscall_result_report(*n, "read from TUN/TAP", tt);
    return result;
}

tun_read TunOperation::collectQueuedRead(tuntap_t* tt, buffer* buf, int* n, std::string& errText) {
    *n = tun_finalize(tt->device.get(), &tt->reads, buf);
    if (*n > 0) return tun_read::packet;
    if (*n == 0) return tun_read::nothing;
    uint32_t err = k::lastError();
    if (err == k::err::FileNotFound) return adapterGone(errText);
    if (err == k::err::OperationAborted) {
        TUN_MSG(1, "TUN/TAP I/O operation aborted, restarting");
        errText = "TUN/TAP I/O operation aborted, restarting";
        stop();
        return tun_read::stopped;
    }
    if (err == k::err::IoIncomplete) {
        // Woken while the read is still in flight (a stop of an earlier
        // reader left the event set): wait for the real completion next time.
        tt->reads.event->reset();
        if (!tt->reads.op->pending()) tt->reads.event->set();
    }
    return tun_read::nothing;
}

tun_read TunOperation::deliverIpv4Packet(buffer* buf, int n, std::string& packet) {
    if (!packet_is_ip_version(dev_kind::tun, buf, 4)) return tun_read::not_ipv4;
    bytesRead_ += static_cast<uint64_t>(n);
    mss_clamp_ipv4(buf, frame_mss_limit(frame_.get()));
    packet.assign(reinterpret_cast<const char*>(buffer_ptr(buf)), static_cast<size_t>(BLEN(buf)));
    return tun_read::packet;
}

bool TunOperation::writePacket(const std::string& packet, std::string& errText) {
    if (stopping_) return false;
    if (packet.empty()) {
        errText = "no data need to write to TUN device";
        return false;
    }
    // close() on the UI thread must not free the record under this write.
    std::lock_guard lock(recordMutex_);
    tuntap_t* tt = tuntap_.get();
    if (!tt || !frame_) return false;
    const int len = static_cast<int>(std::min(packet.size(), size_t(INT32_MAX)));
    if (packet.size() > TUN_WRITE_MAX) {
        if (debug_level_get() >= 1)
            TUN_MSG(LOG_IO_ERROR, "tun packet too large on write (tried=%d,max=%d)", len,
                    frame_max_rw_tun(frame_.get()));
        return false;
    }
    buffer buf;
    std::string clamped;
    if (is_ipv4_tcp_syn(packet)) {
        clamped = packet;
        buf = view_of(clamped);
        mss_clamp_ipv4(&buf, frame_mss_limit(frame_.get()));
    } else {
        buf = view_of(packet);
    }
    int r = tun_write_buffered(tt, &buf);
    if (r > 0) bytesWritten_ += static_cast<uint64_t>(r);
    syscall_result_report(r, "write to TUN/TAP", tt);
    if (r > 0 && r != len && debug_level_get() >= 1)
        TUN_MSG(LOG_IO_ERROR,
                "TUN/TAP packet was destructively fragmented on write to %s (tried=%d,actual=%d)",
                tt->actual_name ? tt->actual_name : "", len, r);
    return false;
}

bool TunOperation::setupRoutes() {
    uint32_t remote = 0, index = ADAPTER_INDEX_UNKNOWN;
    {
        std::lock_guard lock(recordMutex_);
        if (!tuntap_) return false;
        remote = tuntap_->remote_netmask;
        index = tuntap_->adapter_index;
    }
    {
        std::lock_guard lock(ownRoutesMutex_);
        ownRoutes_.clear();
        routesLost_ = false;
    }
    ownWanted_ = false;
    {
        std::lock_guard lock(heldMutex_);
        held_ = false;
        divertedDests_.clear();
    }
    {
        std::lock_guard lock(addedMutex_);
        addedDests_.clear();
    }
    // Nothing leaves outside the tunnel from before its routes go in until
    // after they are gone again.
    const bool guarded = putLeakGuard(true);
    const int r1 = addTunnelRoute("0.0.0.0", kHalfMask, remote, index);
    const int r2 = addTunnelRoute("128.0.0.0", kHalfMask, remote, index);
    const int r3 = addTunnelRoute(dnsServer(), kHostMask, remote, index);
    routesAdded_ = true;
    if (!guarded)
        endTunnel("what would leave outside the tunnel cannot be stopped", TunnelEndReason::guardLost);
    // A route another's of the same place keeps out is wanted (0 here), put
    // in once that one goes; any other failure leaves the tunnel without
    // its way in, which no retry mends: the connect ends, said so.
    const bool result = r1 == 0 && r2 == 0 && r3 == 0;
    if (!result) {
        TUN_MSG(1, "the tunnel's routes cannot be added (status %d, %d, %d)", r1, r2, r3);
        endTunnel("the tunnel's routes cannot be added", TunnelEndReason::routesRefused);
    }
    blockOutsideDns();
    // Only now, with routes and filters in place, do the adapter's DNS
    // servers become the machine's.
    qor::platform::resolvconf::releaseChanges();
    flushDnsCache();
    if (routesAdded_) watchRoutes(true);
    if (result) checkRoutesWin();
    return result;
}

void TunOperation::endTunnel(const char* why, TunnelEndReason reason) {
    TUN_MSG(1, "%s; the tunnel ends", why);
    if (!stopping_) {
        ended_->reason = reason;
        adapterLost_ = true;
    }
    stop();
}

bool TunOperation::putLeakGuard(bool create) {
    namespace df = qor::platform::dnsfilter;
    df::LeakGuard spec;
    {
        std::lock_guard record(recordMutex_);
        // No device, no tunnel: nothing to keep inside it.
        if (!tuntap_ || !tuntap_->device) return true;
        spec.interfaceName = tuntap_->device->interfaceName();
    }
    // The engine reads the networks the machine is on anew at each put (a
    // device that came up, an address gained), and sends only what changed.
    std::lock_guard lock(leakGuardMutex_);
    if (!create && !leakGuardUp_) return false;
    if (df::filterEngine()->leakGuardPut(spec) != df::kOk) {
        TUN_MSG(LOG_WARNING, "the table that keeps traffic inside the tunnel cannot be put in");
        return false;
    }
    leakGuardUp_ = true;
    return true;
}

void TunOperation::removeLeakGuard() {
    std::lock_guard lock(leakGuardMutex_);
    if (!leakGuardUp_) return;
    if (qor::platform::dnsfilter::filterEngine()->leakGuardRemove() != qor::platform::dnsfilter::kOk)
        TUN_MSG(LOG_WARNING, "the table that keeps traffic inside the tunnel was not taken out");
    leakGuardUp_ = false;
}

int TunOperation::addBypassRoute(const std::string& host, unsigned netmask, unsigned gateway,
                                 unsigned ifIndex) {
    return addBypassRow(host, netmask, gateway, ifIndex, nullptr);
}

int TunOperation::addBypassRow(const std::string& host, unsigned netmask, unsigned gateway, unsigned ifIndex,
                               forward_row* added) {
    addrinfo* ai = nullptr;
    int status = resolve_host(RESOLVE_HOST_ORDER, host.c_str(), 0, nullptr, AF_INET, &ai);
    if (status != 0 || !ai) {
        if (ai) freeaddrinfo(ai);
        // No name lookup here: a host name is refused, and said so.
        TUN_MSG(1, "set tun by pass route %s error", host.c_str());
        return -1;
    }
    route_entry r;
    r.flags = ROUTE_DEFINED;
    r.network = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(ai);
    r.netmask = netmask;
    r.gateway = gateway;
    r.metric = 0;
    uint32_t st = route_add_iphelper(&r, nullptr, ifIndex, added);
    if (st == 0 && debug_level_get() >= 6)
        TUN_MSG(LOG_ROUTE_TRACE, "set tun by pass route  %s successfully", host.c_str());
    return static_cast<int>(st);
}

int TunOperation::deleteBypassRoute(const std::string& host, unsigned netmask, unsigned gateway,
                                    unsigned ifIndex) {
    addrinfo* ai = nullptr;
    int status = resolve_host(RESOLVE_HOST_ORDER, host.c_str(), 0, nullptr, AF_INET, &ai);
    if (status != 0 || !ai) {
        if (ai) freeaddrinfo(ai);
        return status != 0 ? status : -1;
    }
    route_entry r;
    r.flags = ROUTE_DEFINED | ROUTE_ADDED;
    r.network = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(ai);
    r.netmask = netmask;
    r.gateway = gateway;
    r.metric = 0;
    return route_delete_iphelper(&r, ifIndex) ? 1 : 0;
}

int TunOperation::addBypassRouteViaTun(const std::string& host) {
    uint32_t remote = 0, index = ADAPTER_INDEX_UNKNOWN;
    {
        std::lock_guard lock(recordMutex_);
        if (tuntap_) {
            remote = tuntap_->remote_netmask;
            index = tuntap_->adapter_index;
        }
    }
    return addBypassRoute(host, kHostMask, remote, index);
}

int TunOperation::deleteBypassRouteViaTun(const std::string& host) {
    uint32_t remote = 0, index = ADAPTER_INDEX_UNKNOWN;
    {
        std::lock_guard lock(recordMutex_);
        if (tuntap_) {
            remote = tuntap_->remote_netmask;
            index = tuntap_->adapter_index;
        }
    }
    return deleteBypassRoute(host, kHostMask, remote, index);
}

void TunOperation::deleteTunnelRoutes(uint32_t remote, uint32_t ifIndex) {
    {
        std::lock_guard lock(ownRoutesMutex_);
        ownRoutes_.clear();
    }
    deleteBypassRoute("0.0.0.0", kHalfMask, remote, ifIndex);
    deleteBypassRoute("128.0.0.0", kHalfMask, remote, ifIndex);
    deleteBypassRoute(dnsServer(), kHostMask, remote, ifIndex);
}

void TunOperation::blockOutsideDns() {
    if (windows_version_class() <= 0) return;
    uint32_t remote = 0, index = ADAPTER_INDEX_UNKNOWN;
    {
        std::lock_guard lock(recordMutex_);
        if (tuntap_) {
            remote = tuntap_->remote_netmask;
            index = tuntap_->adapter_index;
        }
    }
    wfp_load_procedures();
    if (debug_level_get() > 3) TUN_MSG(LOG_SETUP_TRACE, "Blocking outside DNS");
    if (wfp_block_outside_dns(index)) return;
    // Without the filters DNS would leak: take the tunnel down (routes
    // first, so traffic does not go into a dead adapter) before the stop.
    deleteTunnelRoutes(remote, index);
    routesAdded_ = false;
    removeLeakGuard();
    stop();
    if (reader_ && reader_->join(kReaderJoinMs)) reader_.reset();
    if (!reader_) close();
    TUN_MSG(LOG_FATAL, "Blocking DNS failed!");
}

void TunOperation::removeRoutes() {
    watchRoutes(false);
    // The exact reverse of setupRoutes: the machine's own resolver comes back
    // while the tunnel still carries DNS and the filters still stand, so no
    // lookup is ever sent to the tunnel's server over the physical link.
    std::string adapter;
    {
        std::lock_guard lock(recordMutex_);
        if (tuntap_ && tuntap_->device) adapter = tuntap_->device->interfaceName();
    }
    if (!adapter.empty()) qor::platform::resolvconf::clearInterface(adapter);
    if (windows_version_class() > 0) {
        if (debug_level_get() > 3) TUN_MSG(LOG_SETUP_TRACE, "Uninitializing WFP");
        if (wfp_engine_open()) wfp_engine_close();
    }
    uint32_t remote = 0, index = ADAPTER_INDEX_UNKNOWN;
    bool record = false;
    {
        std::lock_guard lock(recordMutex_);
        if (tuntap_) {
            record = true;
            remote = tuntap_->remote_netmask;
            index = tuntap_->adapter_index;
        }
    }
    if (record) deleteTunnelRoutes(remote, index);
    routesAdded_ = false;
    // Last: nothing left in the clear while the routes went.
    removeLeakGuard();
}

void TunOperation::clearStop() {
    stopping_ = false;
    uint64_t v;
    if (stopFd_ >= 0) [[maybe_unused]]
        ssize_t n = ::read(stopFd_, &v, sizeof v);
}

void TunOperation::stop() {
    stopping_ = true;
    if (stopFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    { std::lock_guard lock(stopMutex_); }
    stopCv_.notify_all();
    // Not under recordMutex_: a write waiting for the device holds it, and
    // this set is what ends that wait.
    std::shared_ptr<k::Event> r, w;
    {
        std::lock_guard lock(wakeMutex_);
        r = readEvent_;
        w = writeEvent_;
    }
    if (r) r->set();
    if (w) w->set();
}

void TunOperation::close() {
    watchRoutes(false);
    removeLeakGuard();
    net_command_semaphore_close();
    if (reader_) {
        // The record must outlive its reader.
        stop();
        if (!reader_->join(kReaderJoinMs)) {
            TUN_MSG(LOG_WARNING, "read thread did not end; the adapter stays open");
            return;
        }
        reader_.reset();
    }
    {
        std::lock_guard lock(recordMutex_);
        forgetWakeEvents();
        tuntap_.reset();
        env_.reset();
        frame_.reset();
    }
    qor::platform::resolvconf::dropHeldChanges();
    // No tunnel stands: the machine's tunnel state is free for another.
    qor::platform::netcmdlock::releaseTunnelOwner();
}

void TunOperation::setWindow(TunWindowHandle window) {
    if (window) window_ = window;
}

void TunOperation::closeTun() {
    if (reader_) {
        stop();
        if (!reader_->join(kReaderJoinMs)) return;  // keep what the reader uses
        reader_.reset();
    }
    std::lock_guard lock(recordMutex_);
    forgetWakeEvents();
    tuntap_.reset();
}

void TunOperation::forgetWakeEvents() {
    std::lock_guard lock(wakeMutex_);
    readEvent_.reset();
    writeEvent_.reset();
}

bool TunOperation::isIpPacket(const std::string& packet) {
    buffer b = view_of(packet);
    return packet_is_ip_version(dev_kind::tun, &b, 4);
}

bool TunOperation::isToTunRemote(const std::string& packet) {
    uint32_t remote = 0;
    {
        std::lock_guard lock(recordMutex_);
        if (!tuntap_) return false;
        remote = tuntap_->remote_netmask;
    }
    if (packet.size() < 20) return false;
    auto* b = reinterpret_cast<const uint8_t*>(packet.data());
    if ((b[0] >> 4) != 4) return false;
    uint32_t dest = (uint32_t(b[16]) << 24) | (uint32_t(b[17]) << 16) | (uint32_t(b[18]) << 8) | b[19];
    return dest == remote;
}

bool flushDnsCache() {
    qor::platform::resolvconf::flushCache();
    return false;
}

std::string bytesToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

void msgInfo(const char* format, ...) {
    // Level 1, without the level or mute test; the writer escapes what the
    // values (replies, files) bring.
    va_list ap;
    va_start(ap, format);
    log_message_va(1, format, ap);
    va_end(ap);
}

void formatWideTrace(const wchar_t* format, ...) {
    wchar_t text[1280];
    va_list ap;
    va_start(ap, format);
    std::vswprintf(text, sizeof text / sizeof text[0], format, ap);
    va_end(ap);
}

bool dnsShutByEndedRun() {
    if (!qor::platform::resolvconf::tunnelResolverIn()) return false;
    std::vector<qor::platform::netlink::LinkInfo> links;
    if (qor::platform::netlink::dumpLinks(links) != 0) return false;
    // A live run's adapter is there as long as its tunnel stands.
    return std::none_of(links.begin(), links.end(),
                        [](const auto& l) { return l.name.rfind(kTunnelAdapterPrefix, 0) == 0; });
}

}  // namespace tunproxy
