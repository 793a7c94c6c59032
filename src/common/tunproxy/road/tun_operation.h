#pragma once
// The one object through which the application drives the tunnel: it brings
// the adapter up with the fixed point-to-point pair, reads IPv4 packets on a
// thread of its own and hands them to a callback, writes packets from the
// network into the adapter, routes all traffic into the tunnel (keeping the
// access servers outside it), blocks DNS outside the tunnel and tears it all
// down again.
//
// Shutdown order: removeRoutes, flushDnsCache, stop, waitReadThread, close.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/mtu.h"
#include "common/tunproxy/road/route.h"
#include "common/tunproxy/road/tap.h"
#include "platform/dnsfilter/dnsfilter.h"

namespace qor::platform::kernel {
class Thread;
}
namespace qor::platform::tun {
class Device;
}
namespace qor::platform::netlink {
class RouteWatch;
}

namespace tunproxy {

struct TunConfig {
    int mtu = 0;                   // the application passes 1350
    const char* local = nullptr;   // "10.128.225.118"; read only during init
    const char* remote = nullptr;  // "10.128.225.117"
};

// Runs on the read thread with each IPv4 packet read from the adapter.
using TunPacketCallback = void (*)(const std::string& packet);

// Results of readPacket: a packet (or a read of zero bytes), nothing read
// (retry), wait timed out, stopped (the read thread ends), not IPv4 (dropped).
enum class tun_read : int { packet = 0, nothing = 1, timeout = 2, stopped = 3, not_ipv4 = 4 };

// The tunnel's DNS server when the setting names none that can be used.
inline constexpr const char* kBuiltInDnsServer = "8.8.8.8";

// Largest packet writePacket accepts.
constexpr size_t TUN_WRITE_MAX = 65535;

// Why a tunnel ended on its own (not by a stop() of the caller's).
enum class TunnelEndReason : int {
    adapterRemoved = 1,  // the adapter was deleted or set down for good
    routesTaken = 2,     // another program took the tunnel's routes and they cannot be put back
    routesRefused = 3,   // the tunnel's routes could not be added
    guardLost = 4,       // what would leave outside the tunnel (traffic, lookups) cannot be stopped
    helperStopped = 5,   // the root helper that made the tunnel's changes ended
};

// Addresses whose way out tells whether the tunnel carries each half of the
// address space (0.0.0.0/1, 128.0.0.0/1): only looked up, never sent to.
inline constexpr const char* kLowerHalfProbe = "1.0.0.1";
inline constexpr const char* kUpperHalfProbe = "198.18.0.1";

// open()'s error beside another process's live tunnel (the root client's
// or another account's helper).
inline constexpr const char* kTunnelOwnedElsewhereText = "another account's connection is running";

// Opaque window handle: open() notifies it (WM_USER+2) when one is set,
// through engine_hooks' window_notify (no window exists on this platform).
using TunWindowHandle = void*;

class TunOperation {
public:
    TunOperation();
    ~TunOperation();
    TunOperation(const TunOperation&) = delete;
    TunOperation& operator=(const TunOperation&) = delete;

    // The process-wide object, created by the first call.
    static std::shared_ptr<TunOperation>& instance();

    void fetchDefaultGateway();
    bool init(const TunConfig& config);  // always false
    // Takes the machine's tunnel state (netcmdlock's tunnel-owner lock) for
    // this process, recovering what a dead owner left when taken anew; held
    // until close(). False when it cannot be had, *another set when that is
    // because another live process holds it (open() then fails).
    bool claimTunnelState(bool* another);
    bool open(std::string& errText);
    // Puts a device the caller opened in place of open()'s (tests: one end
    // of a datagram socket pair) with the adapter index it stands for.
    // False when there is no record or it already has a device.
    bool attachDevice(std::unique_ptr<qor::platform::tun::Device> device, uint32_t adapterIndex);

    // Clears the stop flag, then starts readThread with the callback on a
    // thread the object keeps. Any earlier read thread is stopped first.
    void startReadThread(TunPacketCallback callback);
    // Waits up to timeoutMs for the read thread to end; true when it has
    // (or none runs).
    bool waitReadThread(uint32_t timeoutMs);
    // The thread procedure of the instance, for callers that start their own
    // thread after open() (which clears the stop flag): reads until the
    // device stops or stop() is called, then returns 0.
    static unsigned readThread(TunPacketCallback callback);

    tun_read readPacket(std::string& packet, std::string& errText);
    bool writePacket(const std::string& packet, std::string& errText);  // always false

    bool setupRoutes();
    int addBypassRoute(const std::string& host, unsigned netmask, unsigned gateway, unsigned ifIndex);
    int addBypassRouteViaDefaultGateway(const std::string& host);
    int addBypassRouteViaTun(const std::string& host);
    int deleteBypassRoute(const std::string& host, unsigned netmask, unsigned gateway, unsigned ifIndex);
    int deleteBypassRouteViaDefaultGateway(const std::string& host);
    int deleteBypassRouteViaTun(const std::string& host);
    void getDefaultGateway(unsigned& gateway, unsigned& ifIndex);
    // Puts back the server pins the system dropped (a link that goes down
    // takes its routes with it), through the physical default gateway as it
    // is now; the number put back, 0 while there is no default route. While
    // the routes stand (setupRoutes to removeRoutes) each change of the
    // system's routes, addresses and links that can take a pin away runs
    // it, and while a pin is missing each that can bring a way out back.
    size_t restorePins();
    // Keeps the tunnel's own routes (the two halves of the address space and
    // the tunnel DNS server's host route) while they stand: a device someone
    // set down is set up again, and the routes others removed are put back.
    // The number put back. What cannot be put back ends the tunnel, as the
    // adapter's going does (the ended callback). Run with restorePins on
    // every change the route watch sees that can take one away; unsure is
    // set when a route could not be looked up (the watch asks again).
    size_t restoreTunnelRoutes(bool* unsure);
    // Called on the watching thread after restorePins put pins back.
    void setPinsRestoredCallback(std::function<void()> callback);
    // Looks where the kernel sends each half of the address space, the
    // tunnel's DNS server and the addresses of routes others added since
    // the last look (private, link-local and the pinned servers aside).
    // While any goes elsewhere than the tunnel (a more specific route, a
    // policy rule, a lower metric), traffic is held: the leak guard drops
    // it. The routes are watched while they stand, so this runs on each
    // change; true when held.
    bool checkRoutesWin();
    bool routesHeld() const;
    // Called on the watching thread (or setupRoutes') when the held state
    // changes, with the new one.
    void setRoutesHeldCallback(std::function<void(bool held)> callback);
    // Why the tunnel ended, once the ended callback was called.
    TunnelEndReason endReason() const { return ended_->reason.load(); }
    void blockOutsideDns();
    void removeRoutes();

    void stop();
    void close();

    void setWindow(TunWindowHandle window);
    // Called on the read thread when it ends because the adapter went away
    // (not for a stop() of the caller's), or on a thread of the resolver
    // layer when the machine's resolver can no longer be guarded against a
    // kill of the program; the tunnel is over for good.
    void setEndedCallback(std::function<void()> callback);
    void closeTun();
    bool isIpPacket(const std::string& packet);
    bool isToTunRemote(const std::string& packet);

    // Counters and state for callers and tests.
    uint64_t bytesRead() const { return bytesRead_.load(); }
    uint64_t bytesWritten() const { return bytesWritten_.load(); }
    bool stopping() const { return stopping_.load(); }
    bool isOpen() const;
    uint32_t adapterIndex() const;
    // The DNS server the adapter hands out and routes into the tunnel: the
    // transport setting taken at init() (dotted IPv4).
    std::string dnsServer() const;
    std::shared_ptr<route_gateway_info> gateway() const;
    const char* deviceType() const { return deviceType_; }

    // Longest pause between reads that keep failing (ms).
    static void setReadBackoffLimit(uint32_t ms);

private:
    void tearDown();
    // addBypassRoute; added gets the row as the table took it.
    int addBypassRow(const std::string& host, unsigned netmask, unsigned gateway, unsigned ifIndex,
                     forward_row* added);
    unsigned readLoop(TunPacketCallback callback);
    void deleteTunnelRoutes(uint32_t remote, uint32_t ifIndex);
    bool waitStopOrTimeout(uint32_t ms);
    // The adapter's interface was deleted: logs it, stops, read stopped.
    tun_read adapterGone(std::string& errText);
    // The steps of readPacket: collect a read that finished at once, wait
    // for a queued one and collect it, hand an IPv4 packet over.
    tun_read collectImmediateRead(tuntap_t* tt, buffer* buf, int* n, std::string& errText);
    tun_read awaitQueuedRead(tuntap_t* tt, buffer* buf, int* n, std::string& errText);
    tun_read collectQueuedRead(tuntap_t* tt, buffer* buf, int* n, std::string& errText);
    tun_read deliverIpv4Packet(buffer* buf, int n, std::string& packet);
    // Waits on the read thread until the device has a packet (true) or a
    // stop() came (false); the read that follows then completes at once.
    bool waitDeviceReadable(tuntap_t* tt);
    // The reader thread's: the last read gave a packet, so the next one is
    // tried at once (a burst: one system call per packet instead of a
    // readiness poll and a read); the device is waited for when it is empty.
    bool readAtOnce_ = false;
    // Clears the stopping flag for a new tunnel or reader.
    void clearStop();
    // Drops stop()'s copies of the record's events (the record is going).
    void forgetWakeEvents();

    TunWindowHandle window_ = nullptr;
    tuntap_owner tuntap_;
    std::unique_ptr<frame> frame_;
    env_set_owner env_;
    std::shared_ptr<route_gateway_info> gateway_;
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<uint64_t> bytesWritten_{0};
    const char* deviceType_ = "tun";
    std::atomic<bool> stopping_{false};
    std::atomic<bool> adapterLost_{false};  // the reader ended because the adapter went
    // The ended callback, shared with the resolver layer's report that its
    // guard is lost (which may come after this object is gone).
    struct EndedSlot {
        std::mutex m;
        std::function<void()> callback;
        std::atomic<TunnelEndReason> reason{TunnelEndReason::adapterRemoved};
    };
    std::shared_ptr<EndedSlot> ended_ = std::make_shared<EndedSlot>();
    // Readable once stop() was called since the last clearStop(): wakes a
    // read thread waiting for the device.
    int stopFd_ = -1;

    // Serialises the record's users on different threads: writes (receive
    // thread), close and route set-up (UI thread), route-list threads.
    mutable std::mutex recordMutex_;
    // The record's read and write events, for stop() to set without
    // recordMutex_, which a write waiting on its event holds. Lock order:
    // recordMutex_, then wakeMutex_.
    std::mutex wakeMutex_;
    std::shared_ptr<qor::platform::kernel::Event> readEvent_, writeEvent_;
    mutable std::mutex gatewayMutex_;
    // Wakes a read thread that backs off after errors when stop() comes.
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    std::unique_ptr<qor::platform::kernel::Thread> reader_;
    bool routesAdded_ = false;
    // addBypassRow for one of the tunnel's own routes, kept to be put back.
    int addTunnelRoute(const std::string& host, unsigned netmask, unsigned gateway, unsigned ifIndex);
    // The tunnel cannot be kept: it ends as when the adapter goes.
    void endTunnel(const char* why, TunnelEndReason reason);
    // The tunnel's own routes as the table took them, with the host each
    // was added for; put back by restoreTunnelRoutes while routes stand.
    struct OwnRoute {
        std::string host;
        unsigned netmask = 0;
        forward_row row{};
        // False while another's route of the same destination and metric
        // keeps it out: wanted, and added once that route goes.
        bool standing = true;
    };
    std::mutex ownRoutesMutex_;  // held over a restore
    std::vector<OwnRoute> ownRoutes_;
    bool routesLost_ = false;  // ownRoutesMutex_: ended once, not tried again
    // The firewall table that drops what would leave outside the tunnel
    // while it stands; put again when the machine's networks may have
    // changed (the engine reads them itself).
    // create: put it in if it is not; else only brought up to date while
    // it stands. False when it does not stand (true without a device).
    bool putLeakGuard(bool create);
    void removeLeakGuard();
    std::mutex leakGuardMutex_;
    bool leakGuardUp_ = false;  // leakGuardMutex_
    std::string dnsServer_ = kBuiltInDnsServer;
    // The server pins as the table took them, by host: a pin is deleted as
    // it was added (gateway, interface, metric), and only when it was.
    std::mutex pinsMutex_;  // held over each pin's change, a restore's too
    std::map<std::string, forward_row> pins_;
    // Watches the system's routes while ours stand, to put dropped pins back.
    void watchRoutes(bool on);
    // *unsure: a pin could not be looked up, so the look must be made again.
    size_t restorePins(bool* unsure);
    // The watch's listener (WatchChange bits); whether to be called again.
    bool routesChanged(unsigned changes);
    bool pinsMissing_ = false;  // pinsMutex_: the last look left a pin away
    std::mutex watchMutex_;
    std::unique_ptr<qor::platform::netlink::RouteWatch> routeWatch_;
    std::mutex pinsRestoredMutex_;
    std::function<void()> pinsRestored_;  // pinsRestoredMutex_
    // Destinations (network order) of routes others added, for the next
    // checkRoutesWin; bounded, a flood keeps the first.
    std::mutex addedMutex_;
    std::vector<uint32_t> addedDests_;
    // While held (or a route of ours is wanted), the deletion of any route
    // may give the way back.
    std::atomic<bool> held_{false};
    std::atomic<bool> ownWanted_{false};
    std::mutex heldMutex_;                    // held over a check, and its callback
    std::function<void(bool)> heldCallback_;  // heldMutex_
    std::vector<uint32_t> divertedDests_;     // heldMutex_: added routes' that went elsewhere
};

// Whether DNS is shut by a run of the program that ended while connected:
// the machine's resolver file is a tunnel's, and no tunnel adapter of the
// program stands in this network namespace. Read only.
bool dnsShutByEndedRun();
// Flushes the system's resolver cache (where one exists); always false.
bool flushDnsCache();
// Upper-case hexadecimal digits, two per byte, no separators.
std::string bytesToHex(const std::string& bytes);
// One log line at level 1 without level or mute test (the log escapes its
// control characters, so a value never starts a line).
void msgInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats a wide text and drops it.
void formatWideTrace(const wchar_t* format, ...);

}  // namespace tunproxy
