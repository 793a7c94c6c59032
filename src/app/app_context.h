#pragma once
// The process-wide application state and the owner of the two main roads:
// connect (tunnel up, server hosts pinned to the physical gateway, routes
// into the tunnel, access login) and disconnect (logout, pins removed,
// tunnel down). It mirrors "app.ini", holds the signed-in identity and the
// server list, and performs the start-up step that brings the lower layers
// into being. Every operation runs on the UI thread unless it says so.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/device_id.h"
#include "app/route_list.h"
#include "app/services.h"
#include "app/text.h"
#include "app/port/window_port.h"

namespace qor::app {

struct RegionRecord {
    int32_t index = 0;
    std::vector<std::wstring> servers;  // "udp://host:port"
    std::wstring clusterName;
    std::wstring region;
    int32_t rttWeight = 0;
};

struct CurrentRegion {
    std::vector<std::wstring> servers;
    std::wstring clusterName;
    std::wstring region;
};

struct GameEntry {
    std::wstring name;
    std::wstring url;
};

// The host of a server entry: the text between the last "/" and the last
// ":" (the rest without a ":", from the start without a "/").
std::string serverHost(const std::string& entry);
// The entry with its host replaced (scheme and port kept).
std::string withHost(const std::string& entry, const std::string& host);

// Most host routes one connect adds for its servers, all names together:
// two for each of the 64 entries a list may hold. Each pin is a route the
// disconnect must remove again (and a kill leaves for the next start to
// sweep), and the access client tries the addresses one after the other,
// five seconds for each silent address and port, so more would only cost.
// They are shared out in turns: every name gets its first address before
// any gets a second.
constexpr size_t kPinLimit = 128;

// A server entry and the addresses its host was looked up to.
struct ResolvedServer {
    std::string entry;
    std::vector<std::string> addresses;
};

// One connect's lookups of its server hosts and their pins through the
// physical gateway, made on a worker thread: a name may take seconds to
// resolve or resolve to thousands of addresses, and the window must go on
// answering meanwhile. The window's thread makes it (AppContext::
// newServerJob), goes on once lookUp and once pin have run
// (AppContext::beginVpn, AppContext::finishVpn), or cancels it.
class ServerPinJob {
public:
    explicit ServerPinJob(AppServices services) : services_(std::move(services)) {}
    ServerPinJob(const ServerPinJob&) = delete;
    ServerPinJob& operator=(const ServerPinJob&) = delete;

    // Worker: the hosts of the entries looked up, at most kAddressesPerHost
    // addresses a name and kPinLimit in all (the names of entries past
    // kPinLimit are not looked up). Stops before the next name once
    // cancelled.
    void lookUp(const std::vector<std::string>& entries);
    // Worker: the addresses looked up pinned, one after the other. Stops
    // before the next one once cancelled.
    void pin();
    // Any thread: the worker stops at its next step and what it pinned is
    // removed, here (waits only for a pin under way). Nothing once adopted.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // What lookUp found, by entry in the entries' order.
    std::vector<ResolvedServer> resolved() const;
    // The pins made, handed to the connect that goes on with them: the job
    // removes nothing after this. Empty (nullopt) when cancelled.
    std::optional<std::vector<std::string>> adopt();

private:
    std::vector<std::string> lookUpHost(const std::string& host) const;

    const AppServices services_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;  // held over each pin, so a cancel never misses one
    std::vector<ResolvedServer> resolved_;
    std::vector<std::string> pins_;
    bool adopted_ = false;
};

class AppContext : public std::enable_shared_from_this<AppContext> {
public:
    // The process-wide context over appServices(), made on the first call.
    static std::shared_ptr<AppContext> instance();

    // notify: the access client's receiver; by default one over these
    // services (the process-wide context passes the process-wide one).
    explicit AppContext(AppServices services, DeviceIdProbe probe = realDeviceIdProbe(),
                        std::shared_ptr<IUdpAccessClientProtocol> notify = nullptr);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    void resetFields();
    bool init();  // always false

    void loadSettings();
    // false (and logged) when "app.ini" cannot be written; never throws.
    bool saveSettings();
    // A save the user's own action asked for (the consent, a sign-in, a
    // sign-out, a choice): as saveSettings, and when it fails the window
    // hears kWmSettingsNotSaved, once until a save succeeds again (a file
    // that stays read-only is not said at every click).
    bool saveSettingsForUser(app::WindowHandle window);
    // "updater.ini" for the updater; false (logged) when it cannot be written.
    bool writeUpdaterIni(int64_t processId);

    // The connect road on the calling thread, lookups and pins included.
    void startVpn();
    void startTunnelAndRoutes();
    bool startTunnel();  // false when the tunnel did not come up
    // The same road for a window that must not wait for the lookups and
    // pins: newServerJob when the server list is asked for (the current
    // job; an earlier one is cancelled), its lookUp on a worker, beginVpn
    // (tunnel up; an earlier one goes down first), its pin on the worker,
    // finishVpn (pins taken over, routes into the tunnel, access login).
    // Each step is false, doing nothing, once the job was cancelled or is
    // no longer the current one; disconnect, cancel and close cancel it.
    std::shared_ptr<ServerPinJob> newServerJob();
    bool beginVpn(const std::shared_ptr<ServerPinJob>& job);
    bool finishVpn(const std::shared_ptr<ServerPinJob>& job);
    void loginAccessServer();
    void addServerBypassRoutes(const std::vector<std::string>& entries);
    void removeServerBypassRoutes(const std::vector<std::string>& entries);

    void stopVpn();
    void shutdownTunnel();  // nothing to do when the tunnel is down
    void waitTunnelStopped();
    bool onAppClose();  // always true
    // The tunnel ended on its own: the connect comes down (logout, pins,
    // filters, resolver) and the main window hears kConnectionEnded. Runs on
    // the window's thread; nothing to do when no tunnel is up.
    void onTunnelEnded();
    // The user cancels a connect in progress: everything comes down.
    void cancelConnect();

    void loadRouteList(const std::string& name);
    void removeRouteList(const std::string& name);
    void setRouteListName(const std::string& name);
    // true when the queued route-list passes have run within the time.
    bool waitRouteLists(std::chrono::milliseconds limit);

    void requestClusterRegions(app::WindowHandle window);
    void pushDefaultServerList();

    // The region list (also written from the RPC side through the UI thread).
    std::vector<RegionRecord> regions() const;
    int64_t updateTime() const;
    void setRegions(std::vector<RegionRecord> regions, int64_t updateTime);

    // At the program's end, once the window's thread no longer runs its
    // loop: waits for every carrier of a tunnel's end; later ends start none
    // (the window's close has taken the tunnel down already).
    void joinTunnelEndCarriers();

    bool tunnelUp() const { return tunnelUp_; }
    // The last connect was refused, nothing touched, because another
    // process's tunnel stands on this machine (another account's, or the
    // root client's).
    bool refusedBesideAnotherTunnel() const { return besideAnother_; }
    // The last connect ended because the adapter could not be opened; the
    // window goes on (nothing of that connect is left up).
    bool adapterOpenFailed() const { return openFailed_; }
    // At the start, DNS was shut by a run that ended while connected (a
    // user's window does not give it back itself; a connect does); cleared
    // once a tunnel comes up.
    bool dnsShutAtStart() const { return dnsShutAtStart_; }
    // Reads it again while no tunnel of this window's stands: the helper's
    // start gives DNS back, a run that ended since may have shut it.
    void recheckDnsShut();
    // Addresses pinned through the physical gateway by the current connect.
    const std::vector<std::string>& pinnedHosts() const { return pinned_; }
    const AppServices& services() const { return services_; }

    // Fields (UI thread).
    int64_t lastLoggedInUser = 0;
    std::wstring lastCountryCode;
    int32_t countryCode = 86;
    int64_t uid = 0;
    std::string token;
    std::string deviceId;
    std::vector<std::string> servers;
    CurrentRegion currentRegion;
    bool intelligentRoute = false;
    bool forceUpdate = false;
    HomepageInfo homepageInfo;
    UpdateInfo updateInfo;
    ClusterNames clusterNames;
    int clusterNamesVersion = 0;
    int64_t skipTime = 0;
    bool skipVersion = false;
    std::wstring routeListName;
    bool isGameAcc = true;
    int32_t gameConfigVersion = 0;
    std::list<GameEntry> games;
    bool hidePrivacy = false;

    // The server hosts looked up with the user's resolver, bounded as a
    // connect's are (ServerPinJob::lookUp). Safe on any thread.
    std::vector<ResolvedServer> resolveServers(const std::vector<std::string>& entries) const;

private:
    void pinServers(const std::vector<ResolvedServer>& resolved);
    // The job's pins become the connect's, the routes into the tunnel go in
    // and the session's server list is made; false when it was cancelled.
    bool adoptAndRoute(const std::shared_ptr<ServerPinJob>& job);
    void cancelServerJob();
    void saveSettingsOrThrow();
    // The tunnel down once its routes are out: flush, stop, wait, close.
    void stopTunnel();
    RouteListWorker& routeWorker();

    AppServices services_;
    DeviceIdProbe probe_;
    std::shared_ptr<IUdpAccessClientProtocol> notify_;
    std::atomic<bool> tunnelUp_{false};  // read on other threads (tunnelUp())
    bool besideAnother_ = false;
    bool openFailed_ = false;
    bool dnsShutAtStart_ = false;
    std::shared_ptr<ServerPinJob> pinJob_;       // the connect's lookups and pins under way
    std::vector<std::string> pinned_;            // in the order they were added
    std::unordered_set<std::string> pinnedSet_;  // the same, to look up
    std::vector<std::string> loginServers_;      // the server entries by pinned address

    mutable std::mutex regionsMutex_;
    std::vector<RegionRecord> regions_;
    int64_t updateTime_ = 0;

    std::mutex settingsMutex_;  // one save at a time
    bool refusalSaid_ = false;  // the window heard of a failed save (settingsMutex_)
    std::unique_ptr<RouteListWorker> routeWorker_;
    // Carries the tunnel's end from its read thread to the window's thread:
    // one carrier per end, reaped at the next end, all joined by
    // joinTunnelEndCarriers (the destructor joins what is left).
    struct EndCarrier {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex endedMutex_;
    std::vector<EndCarrier> endedThreads_;
    bool endedClosed_ = false;
};

// What a reply may put into app.ini, in UTF-8 bytes as the reply sent them
// (a bound that counts characters lets four-byte characters through). All
// of it at once stays well inside what the store writes (1 MB), so a save
// never drops the user's own settings because the service sent too much.
//
// Longest login token taken from a reply (real ones are a few hundred
// bytes).
constexpr size_t kTokenLimit = 4096;
// Most access servers taken from one reply: a real service hands out a
// handful. Each address is pinned around the tunnel with a host route on
// the window's thread and the list is stored, so a reply of thousands once
// froze the window for minutes and left the settings too large to save.
constexpr size_t kServerListLimit = 64;
// Longest server entry: "udp://", a DNS name (at most 253 bytes), ":port".
constexpr size_t kServerEntryLimit = 272;
// Each of the four update texts (versions, new-version text, download
// address).
constexpr size_t kUpdateTextLimit = 4096;
// The configured games: most games, longest name and icon URL.
constexpr size_t kConfiguredGamesLimit = 128;
constexpr size_t kGameNameLimit = 256;
constexpr size_t kGameUrlLimit = 1024;

// false, with a log line, for a token longer than kTokenLimit.
bool tokenAcceptable(const std::string& token);
// The entries of a server list that are taken, in order: the first
// kServerListLimit that are neither empty nor longer than kServerEntryLimit;
// what is dropped is logged.
std::vector<std::string> boundedServerList(const std::vector<std::string>& entries);

// Completion of the cluster-region request: parsed on the RPC thread,
// applied (and saved) on the window's thread, then the window is told.
class ServersCallbackService final : public AsyncRpcCallbackBase {
public:
    ServersCallbackService(std::weak_ptr<AppContext> context, app::WindowHandle window)
        : context_(std::move(context)), window_(window) {}
    void onSuccess(const std::string& body) override;
    void onFailure(int code) override;

private:
    std::weak_ptr<AppContext> context_;
    app::WindowHandle window_;
};

}  // namespace qor::app
