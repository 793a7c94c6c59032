#include "app/app_context.h"

#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "allot.pb.h"
#include "app/constants.h"
#include "app/settings_store.h"
#include "app/token_protect.h"
#include "app/user_center.h"
#include "common/tunproxy/road/tun_operation.h"
#include "protos/proto_io.h"
#include "transport/base/settings.h"

namespace qor::app {

namespace {

constexpr int kTunMtu = 1350;
constexpr const char* kTunLocal = "10.128.225.118";
constexpr const char* kTunRemote = "10.128.225.117";
// The read thread ends once its current read returns; this only bounds a
// wait that would otherwise hang the window.
constexpr uint32_t kReadThreadWaitMs = 15000;
constexpr auto kRouteListCloseWait = std::chrono::seconds(30);
constexpr int32_t kClusterRegionsTimeoutMs = 2000;

bool contains(const std::vector<std::wstring>& names, const wchar_t* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool fileExists(const std::wstring& path) {
    return ::access(WideToUtf8(path).c_str(), F_OK) == 0;
}

}  // namespace

std::string serverHost(const std::string& entry) {
    const size_t slash = entry.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon < start) return entry.substr(start);
    return entry.substr(start, colon - start);
}

std::string withHost(const std::string& entry, const std::string& host) {
    const size_t slash = entry.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon < start) return entry.substr(0, start) + host;
    return entry.substr(0, start) + host + entry.substr(colon);
}

std::shared_ptr<AppContext> AppContext::instance() {
    static const std::shared_ptr<AppContext> self =
        std::make_shared<AppContext>(*appServices(), realDeviceIdProbe(), accessNotifyReceiver());
    return self;
}

AppContext::AppContext(AppServices services, DeviceIdProbe probe,
                       std::shared_ptr<IUdpAccessClientProtocol> notify)
    : services_(std::move(services)), probe_(std::move(probe)), notify_(std::move(notify)) {
    if (!notify_)
        notify_ = std::make_shared<IUdpAccessClientProtocoImpl>(
            services_.access, std::make_shared<IAccessDataChannelProtocolImpl>(services_.tunnel));
    resetFields();
}

AppContext::~AppContext() {
    joinTunnelEndCarriers();
}

void AppContext::joinTunnelEndCarriers() {
    std::vector<EndCarrier> all;
    {
        std::lock_guard lock(endedMutex_);
        endedClosed_ = true;
        all.swap(endedThreads_);
    }
    for (auto& c : all)
        if (c.thread.joinable()) {
            if (c.thread.get_id() == std::this_thread::get_id())
                c.thread.detach();  // the last owner let go on the carrier itself
            else
                c.thread.join();
        }
}

void AppContext::resetFields() {
    lastLoggedInUser = 0;
    countryCode = 86;
    uid = 0;
    {
        std::lock_guard lock(regionsMutex_);
        updateTime_ = 0;
    }
    intelligentRoute = false;
    forceUpdate = false;
    homepageInfo.version = 0;
    updateInfo.version = 0;
    clusterNamesVersion = 0;
    skipTime = 0;
    skipVersion = false;
    isGameAcc = true;
    gameConfigVersion = 0;
    hidePrivacy = false;
}

bool AppContext::init() {
    initStaticObjects();
    loadSettings();
    if (deviceId.empty()) deviceId = makeDeviceId(probe_);
    if (services_.access) setupAccessClient(deviceId, *services_.access, notify_);
    if (services_.tunnel) {
        services_.tunnel->fetchDefaultGateway();
        // After the start recovered what it may: what is still shut, the
        // window tells of.
        dnsShutAtStart_ = services_.dnsShutByEndedRun && services_.dnsShutByEndedRun();
        if (dnsShutAtStart_) tunproxy::msgInfo("DNS is shut by an earlier run that ended while connected");
        // From the read thread: the take-down waits for that thread, so it
        // runs on the window's thread (or, without a window, on one of its
        // own), never on the reader.
        services_.tunnel->setEndedCallback([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            // Never waits here: an earlier carrier may still wait for the
            // window's thread, which may be waiting for this reader.
            std::lock_guard lock(self->endedMutex_);
            if (self->endedClosed_) {
                tunproxy::msgInfo("the tunnel ended while the program ends");
                return;
            }
            // Carriers of earlier ends that are done go now (they never wait
            // for this reader once done).
            auto& carriers = self->endedThreads_;
            for (auto it = carriers.begin(); it != carriers.end();) {
                if (it->done->load()) {
                    it->thread.join();
                    it = carriers.erase(it);
                } else {
                    ++it;
                }
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            carriers.push_back({std::thread([weak, done] {
                                    if (auto ctx = weak.lock()) {
                                        const app::WindowHandle window =
                                            MainDialogMessageNotify::instance()->window();
                                        if (!app::runOnWindowThread(window, [&ctx] { ctx->onTunnelEnded(); }))
                                            ctx->onTunnelEnded();
                                    }
                                    done->store(true);
                                }),
                                done});
        });
        // Told to the window as it is; the connect stays (the leak guard
        // keeps what would pass the tunnel from leaving).
        services_.tunnel->setRoutesHeldCallback([](bool held) {
            MainDialogMessageNotify::instance()->post(app::kWmConnectionState, app::kConnectionHeld,
                                                      held ? 1 : 0);
        });
        // The way to the servers came back: a login under way tries at once
        // rather than waiting out what it sent while there was none.
        services_.tunnel->setPinsRestoredCallback([access = services_.access] {
            tunproxy::msgInfo("server pins put back: a login under way starts over");
            if (access) access->retryNow();
        });
    }
    saveSettings();
    return false;
}

// ---- settings ----

void AppContext::loadSettings() {
    const std::wstring path = getAppIniPath();
    if (!fileExists(path)) return;
    CIniAppSettings ini(path);
    std::vector<std::wstring> names;
    try {
        ini.GetSectionNames(names);
    } catch (const CAppSettingsException& e) {
        tunproxy::msgInfo("app.ini cannot be read: %s", WideToUtf8(e.message()).c_str());
        return;
    }
    using namespace ini;
    if (contains(names, kUser)) {
        deviceId = WideToAnsi(ini.GetStringDefault(kUser, kDeviceId, L""));
        lastLoggedInUser = ini.GetInt64Default(kUser, kLastLoggedInUser, 0);
        lastCountryCode = ini.GetStringDefault(kUser, kLastCountryCode, L"");
        countryCode = ini.GetIntDefault(kUser, kLastCountryCodeData, 0);
        const std::string stored = WideToAnsi(ini.GetStringDefault(kUser, kToken, L""));
        token = storedToken(stored);
        if (token.empty() && !stored.empty())
            tunproxy::msgInfo("stored login token does not open with this user's key; signing in again");
        std::vector<std::wstring> list;
        if (ini.TryGetMultiString(kUser, kServers, list)) {
            // Stored from a reply: held to what a reply may hand out.
            std::vector<std::string> stored;
            stored.reserve(list.size());
            for (const auto& s : list)
                stored.push_back(WideToAnsi(s));
            servers = boundedServerList(stored);
        }
        uid = ini.GetInt64Default(kUser, kUid, 0);
    }
    if (contains(names, kApp)) hidePrivacy = ini.GetIntDefault(kApp, kHidePrivacy, 0) > 0;
    if (contains(names, kUpdate)) {
        const int64_t t = ini.GetInt64Default(kUpdate, kUpdateTime, 0);
        {
            std::lock_guard lock(regionsMutex_);
            updateTime_ = t;
        }
        skipTime = ini.GetInt64Default(kUpdate, kSkipTime, 0);
        skipVersion = ini.GetIntDefault(kUpdate, kSkipVersion, 0) == 1;
        updateInfo.minVersion = unescapeLineBreaks(ini.GetStringDefault(kUpdate, kMinVersion, L"1.0.0"));
        updateInfo.maxVersion = unescapeLineBreaks(ini.GetStringDefault(kUpdate, kMaxVersion, L"1.0.0"));
        updateInfo.updateInfo =
            unescapeLineBreaks(ini.GetStringDefault(kUpdate, kUpdateInfo, L"有新的版本可以更新"));
        updateInfo.downloadUrl =
            unescapeLineBreaks(ini.GetStringDefault(kUpdate, kDownloadUrl, buildSettings().downloadUrl));
    }
    if (contains(names, kVpnConfig)) isGameAcc = ini.GetIntDefault(kVpnConfig, kIsGameAcc, 1) > 0;
    if (contains(names, kGames)) gameConfigVersion = ini.GetIntDefault(kGames, kGameConfigVersion, 0);
}

void AppContext::saveSettingsOrThrow() {
    using namespace ini;
    CIniAppSettings ini(getAppIniPath());
    ini.SetString(kUser, kDeviceId, AnsiToWide(deviceId));
    ini.SetInt64(kUser, kLastLoggedInUser, lastLoggedInUser);
    ini.SetString(kUser, kLastCountryCode, lastCountryCode);
    ini.SetInt(kUser, kLastCountryCodeData, countryCode);
    std::string storedToken;
    if (!token.empty() && tokenAcceptable(token)) {
        if (auto p = protectToken(token)) {
            storedToken = *p;
        } else {
            // Never in the clear: the user signs in again next time.
            const std::string keyPath = tokenKeyPath();
            if (keyPath.empty())
                tunproxy::msgInfo(
                    "login token not saved: no per-user key, since this user has no home folder "
                    "of its own (neither HOME, XDG_CONFIG_HOME nor the account's home names a "
                    "folder this user owns)");
            else
                tunproxy::msgInfo("login token not saved: no per-user key at %s", keyPath.c_str());
        }
    }
    ini.SetString(kUser, kToken, AnsiToWide(storedToken));
    std::vector<std::wstring> list;
    for (const auto& s : servers)
        list.push_back(AnsiToWide(s));
    ini.SetMultiString(kUser, kServers, list);
    ini.SetInt64(kUser, kUid, uid);

    ini.SetInt(kApp, kHidePrivacy, hidePrivacy ? 1 : 0);

    ini.SetInt64(kUpdate, kUpdateTime, updateTime());
    ini.SetInt64(kUpdate, kSkipTime, skipTime);
    ini.SetInt(kUpdate, kSkipVersion, skipVersion ? 1 : 0);
    // The update texts come from the service and may hold line breaks,
    // which a settings line cannot: they are stored escaped.
    ini.SetString(kUpdate, kMinVersion, escapeLineBreaks(updateInfo.minVersion));
    ini.SetString(kUpdate, kMaxVersion, escapeLineBreaks(updateInfo.maxVersion));
    ini.SetString(kUpdate, kUpdateInfo, escapeLineBreaks(updateInfo.updateInfo));
    ini.SetString(kUpdate, kDownloadUrl, escapeLineBreaks(updateInfo.downloadUrl));

    ini.SetInt(kVpnConfig, kIsGameAcc, isGameAcc ? 1 : 0);

    ini.SetInt(kGames, kGameConfigVersion, gameConfigVersion);
    std::vector<std::wstring> gameNames, gameUrls;
    for (const auto& g : games) {
        gameNames.push_back(g.name);
        gameUrls.push_back(g.url);
    }
    ini.SetMultiString(kGames, kGameName, gameNames);
    ini.SetMultiString(kGames, kGameUrl, gameUrls);
    ini.Commit();
}

namespace {

// The worst case of what replies put into app.ini: a multi-string takes
// four letters per UTF-16 unit, at most four per UTF-8 byte (one per
// ASCII character) and four per terminating NUL; a protected token is
// "sbx1:" and base64 of a 24-byte nonce, the token and a 16-byte tag; an
// update text stored escaped at most doubles.
constexpr size_t multiStringBytes(size_t entries, size_t entryBytes) {
    return entries * (entryBytes + 1) * 4 + 4;
}
constexpr size_t kReplyBytesInIni = multiStringBytes(kServerListLimit, kServerEntryLimit) +
                                    (5 + (24 + kTokenLimit + 16 + 2) / 3 * 4) + 4 * 2 * kUpdateTextLimit +
                                    multiStringBytes(kConfiguredGamesLimit, kGameNameLimit) +
                                    multiStringBytes(kConfiguredGamesLimit, kGameUrlLimit);
// A quarter of the file or more stays for the keys, the user's own settings
// and sections other programs wrote.
static_assert(kReplyBytesInIni <= kSettingsFileLimit / 4 * 3);

}  // namespace

std::vector<std::string> boundedServerList(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    size_t unusable = 0;
    for (const auto& e : entries) {
        if (out.size() == kServerListLimit) break;
        if (e.empty() || e.size() > kServerEntryLimit)
            ++unusable;
        else
            out.push_back(e);
    }
    if (unusable > 0)
        tunproxy::msgInfo("server list: %zu entries left out, empty or longer than %zu bytes", unusable,
                          kServerEntryLimit);
    if (out.size() == kServerListLimit && out.size() + unusable < entries.size())
        tunproxy::msgInfo("server list cut after %zu of its %zu entries", kServerListLimit, entries.size());
    return out;
}

bool tokenAcceptable(const std::string& token) {
    if (token.size() <= kTokenLimit) return true;
    tunproxy::msgInfo("login token of %zu bytes refused: longer than %zu bytes", token.size(), kTokenLimit);
    return false;
}

bool AppContext::saveSettings() {
    std::lock_guard lock(settingsMutex_);
    try {
        saveSettingsOrThrow();
        refusalSaid_ = false;
        return true;
    } catch (const CAppSettingsException& e) {
        tunproxy::msgInfo("app.ini not saved: %s (0x%08x)", WideToUtf8(e.message()).c_str(),
                          static_cast<unsigned>(e.code));
        return false;
    }
}

bool AppContext::saveSettingsForUser(app::WindowHandle window) {
    if (saveSettings()) return true;
    std::lock_guard lock(settingsMutex_);
    if (!refusalSaid_) refusalSaid_ = app::postWindowMessage(window, app::kWmSettingsNotSaved, 0, 0);
    return false;
}

bool AppContext::writeUpdaterIni(int64_t processId) {
    try {
        CIniAppSettings ini(getUpdaterIniPath());
        ini.SetString(ini::kGeneral, ini::kDownloadUrl, updateInfo.downloadUrl);
        ini.SetInt(ini::kGeneral, ini::kForceUpdate, forceUpdate ? 1 : 0);
        ini.SetInt64(ini::kGeneral, ini::kProcessId, processId);
        ini.Commit();
        return true;
    } catch (const CAppSettingsException& e) {
        tunproxy::msgInfo("updater.ini not saved: %s", WideToUtf8(e.message()).c_str());
        return false;
    }
}

// ---- connect road ----

std::vector<std::string> ServerPinJob::lookUpHost(const std::string& host) const {
    std::vector<std::string> found = services_.resolveHost ? services_.resolveHost(host) : std::vector{host};
    std::vector<std::string> out;
    for (auto& a : found) {
        if (out.size() == kAddressesPerHost) break;
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    return out;
}

void ServerPinJob::lookUp(const std::vector<std::string>& entries) {
    std::vector<std::vector<std::string>> found(entries.size());
    for (size_t i = 0; i < entries.size() && i < kPinLimit; ++i) {
        if (cancelled()) return;
        found[i] = lookUpHost(serverHost(entries[i]));
        if (found[i].empty())
            tunproxy::msgInfo("server host %s cannot be pinned: no address", serverHost(entries[i]).c_str());
    }
    // The pins are shared out in turns: each name's first address, then
    // each name's second, until kPinLimit. An address of two names costs
    // one pin.
    std::unordered_set<std::string> taken;
    std::vector<std::vector<bool>> kept(found.size());
    size_t dropped = 0;
    for (size_t turn = 0; turn < kAddressesPerHost; ++turn)
        for (size_t i = 0; i < found.size(); ++i) {
            if (turn >= found[i].size()) continue;
            kept[i].resize(found[i].size());
            const std::string& a = found[i][turn];
            if (taken.count(a) || taken.size() < kPinLimit) {
                taken.insert(a);
                kept[i][turn] = true;
            } else {
                ++dropped;
            }
        }
    if (dropped > 0)
        tunproxy::msgInfo("server hosts: %zu addresses left out, %zu pinned at most", dropped, kPinLimit);
    std::vector<ResolvedServer> out;
    out.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        ResolvedServer r{entries[i], {}};
        for (size_t j = 0; j < found[i].size(); ++j)
            if (kept[i][j]) r.addresses.push_back(std::move(found[i][j]));
        out.push_back(std::move(r));
    }
    std::lock_guard lock(mutex_);
    resolved_ = std::move(out);
}

void ServerPinJob::pin() {
    const std::vector<ResolvedServer> resolved = this->resolved();
    if (!services_.tunnel) return;
    std::unordered_set<std::string> tried;
    for (const auto& r : resolved)
        for (const auto& a : r.addresses) {
            if (!tried.insert(a).second) continue;
            // Under the lock: a cancel either comes first (and this pin is
            // never made) or finds it among the pins and removes it.
            std::lock_guard lock(mutex_);
            if (cancelled() || adopted_) return;
            // A route that was there before (the user's own, same destination
            // and metric) is not ours: the disconnect must leave it.
            const int status = services_.tunnel->addBypassRouteViaDefaultGateway(a);
            if (status == 0)
                pins_.push_back(a);
            else
                tunproxy::msgInfo("server host %s not pinned (status %d)", a.c_str(), status);
        }
}

void ServerPinJob::cancel() {
    // Said before the lock is taken: the worker, which takes it again for
    // each pin, sees it at its next one however the lock is handed on.
    cancelled_ = true;
    std::vector<std::string> pins;
    {
        std::lock_guard lock(mutex_);
        if (adopted_) return;
        pins.swap(pins_);
    }
    if (services_.tunnel)
        for (const auto& a : pins)
            services_.tunnel->deleteBypassRouteViaDefaultGateway(a);
}

std::vector<ResolvedServer> ServerPinJob::resolved() const {
    std::lock_guard lock(mutex_);
    return resolved_;
}

std::optional<std::vector<std::string>> ServerPinJob::adopt() {
    std::lock_guard lock(mutex_);
    if (cancelled() || adopted_) return std::nullopt;
    adopted_ = true;
    return std::move(pins_);
}

std::shared_ptr<ServerPinJob> AppContext::newServerJob() {
    cancelServerJob();
    pinJob_ = std::make_shared<ServerPinJob>(services_);
    return pinJob_;
}

void AppContext::cancelServerJob() {
    if (auto job = std::move(pinJob_)) job->cancel();
    pinJob_.reset();
}

void AppContext::startVpn() {
    // A tunnel still up from an earlier connect goes down completely first,
    // before the lookups (which must not go through it).
    if (tunnelUp_) stopVpn();
    startTunnelAndRoutes();
    if (!tunnelUp_) return;
    UserCenter::instance()->accessLoggedIn = false;
    loginAccessServer();
}

void AppContext::startTunnelAndRoutes() {
    // The server hosts are looked up before the adapter exists, with the
    // user's own resolver: the tunnel's DNS takes over only once its routes
    // and filters stand, and a lookup sent to it over the physical link may
    // be blocked or answered differently.
    auto job = newServerJob();
    job->lookUp(servers);
    if (!beginVpn(job)) return;
    job->pin();
    adoptAndRoute(job);
}

bool AppContext::beginVpn(const std::shared_ptr<ServerPinJob>& job) {
    if (!job || job != pinJob_ || job->cancelled()) return false;
    if (tunnelUp_ || !pinned_.empty()) {
        // The earlier connect goes, this job stays.
        pinJob_.reset();
        stopVpn();
        pinJob_ = job;
    }
    if (startTunnel()) return true;
    cancelServerJob();
    return false;
}

bool AppContext::adoptAndRoute(const std::shared_ptr<ServerPinJob>& job) {
    if (!job || job != pinJob_) return false;
    if (!tunnelUp_) {
        cancelServerJob();
        return false;
    }
    pinJob_.reset();
    const auto pins = job->adopt();
    if (!pins) return false;
    // They went around the tunnel before any route enters it, so the first
    // handshake still uses the real network.
    for (const auto& a : *pins)
        if (pinnedSet_.insert(a).second) pinned_.push_back(a);
    UserCenter::instance()->tunRoutesReady = services_.tunnel->setupRoutes();
    // The session is given the addresses just pinned, so it never looks the
    // names up again through the tunnel that is not logged in yet.
    loginServers_.clear();
    for (const auto& r : job->resolved()) {
        if (r.addresses.empty()) loginServers_.push_back(r.entry);
        for (const auto& a : r.addresses)
            loginServers_.push_back(withHost(r.entry, a));
    }
    return true;
}

bool AppContext::finishVpn(const std::shared_ptr<ServerPinJob>& job) {
    if (!adoptAndRoute(job)) return false;
    UserCenter::instance()->accessLoggedIn = false;
    loginAccessServer();
    return true;
}

std::vector<ResolvedServer> AppContext::resolveServers(const std::vector<std::string>& entries) const {
    ServerPinJob job(services_);
    job.lookUp(entries);
    return job.resolved();
}

void AppContext::pinServers(const std::vector<ResolvedServer>& resolved) {
    if (!services_.tunnel) return;
    for (const auto& r : resolved)
        for (const auto& a : r.addresses) {
            if (pinnedSet_.count(a)) continue;
            const int status = services_.tunnel->addBypassRouteViaDefaultGateway(a);
            if (status == 0) {
                pinned_.push_back(a);
                pinnedSet_.insert(a);
            } else {
                tunproxy::msgInfo("server host %s not pinned (status %d)", a.c_str(), status);
            }
        }
}

bool AppContext::startTunnel() {
    TunnelPort* tunnel = services_.tunnel.get();
    if (!tunnel) return false;
    tunnel->init(kTunMtu, kTunLocal, kTunRemote);
    std::string err;
    besideAnother_ = false;
    openFailed_ = false;
    const bool opened = tunnel->open(err);
    if (!opened && err == tunproxy::kTunnelOwnedElsewhereText) {
        // Not the program's fault, nor fatal: the user is told on the page.
        tunproxy::msgInfo("connect refused: %s", err.c_str());
        besideAnother_ = true;
        tunnel->close();
        return false;
    }
    if (!opened || !err.empty()) {
        // This connect fails, not the program: the window says so under its
        // button and the next connect starts afresh.
        if (err.empty()) err = "open tun failed";
        tunproxy::msgInfo("connect failed: the adapter could not be opened: %s", err.c_str());
        tunnel->close();
        openFailed_ = true;
        return false;
    }
    tunnel->startReadThread(forwardTunPacket);
    tunnelUp_ = true;
    dnsShutAtStart_ = false;
    return true;
}

void AppContext::recheckDnsShut() {
    if (tunnelUp_ || !services_.tunnel) return;
    dnsShutAtStart_ = services_.dnsShutByEndedRun && services_.dnsShutByEndedRun();
}

void AppContext::loginAccessServer() {
    const ::app::UserProfileStatusPB status = UserCenter::instance()->status;
    uint64_t loginUid = static_cast<uint64_t>(uid);
    std::string loginToken = token;
    if (status.has_uid() && status.has_token()) {
        loginUid = status.uid();
        loginToken = status.token();
    }
    if (services_.access)
        services_.access->setUserAndConnect(loginUid, loginToken,
                                            tunnelUp_ && !loginServers_.empty() ? loginServers_ : servers);
}

void AppContext::addServerBypassRoutes(const std::vector<std::string>& entries) {
    pinServers(resolveServers(entries));
}

void AppContext::removeServerBypassRoutes(const std::vector<std::string>& entries) {
    if (!services_.tunnel) return;
    for (const auto& r : resolveServers(entries)) {
        for (const auto& a : r.addresses) {
            if (!pinnedSet_.erase(a)) continue;  // not added by this connect
            services_.tunnel->deleteBypassRouteViaDefaultGateway(a);
            pinned_.erase(std::find(pinned_.begin(), pinned_.end(), a));
        }
    }
}

// ---- disconnect road ----

void AppContext::stopVpn() {
    if (services_.access) services_.access->logout();
    UserCenter::instance()->accessLoggedIn = false;
    // The mirror of the connect: the machine's resolver comes back, then the
    // DNS filters and the routes into the tunnel go (removeRoutes), and only
    // then the server pins, so the hosts are never unpinned while traffic
    // still enters the tunnel.
    if (tunnelUp_ && services_.tunnel) services_.tunnel->removeRoutes();
    // Lookups and pins still under way stop, and what they pinned goes.
    cancelServerJob();
    // Exactly what this connect pinned, even if the server list changed since.
    if (services_.tunnel)
        for (const auto& a : pinned_)
            services_.tunnel->deleteBypassRouteViaDefaultGateway(a);
    pinned_.clear();
    pinnedSet_.clear();
    loginServers_.clear();
    if (tunnelUp_ && services_.tunnel) stopTunnel();
}

void AppContext::shutdownTunnel() {
    if (!tunnelUp_ || !services_.tunnel) return;
    services_.tunnel->removeRoutes();
    stopTunnel();
}

void AppContext::stopTunnel() {
    services_.tunnel->flushDnsCache();
    waitTunnelStopped();
    services_.tunnel->close();
    tunnelUp_ = false;
    // The connect's threads allocated in malloc arenas of their own; what
    // they freed stays resident there (the window's memory grew with each
    // connect) unless handed back to the system.
    ::malloc_trim(0);
}

void AppContext::waitTunnelStopped() {
    if (!services_.tunnel) return;
    services_.tunnel->stop();
    if (!services_.tunnel->waitReadThread(kReadThreadWaitMs))
        tunproxy::msgInfo("tunnel read thread did not end within %u ms", kReadThreadWaitMs);
}

bool AppContext::onAppClose() {
    cancelServerJob();
    if (UserCenter::instance()->connection.tunnelStands() || tunnelUp_ || !pinned_.empty()) stopVpn();
    if (intelligentRoute) {
        removeRouteList(WideToAnsi(routeListName));
        if (!waitRouteLists(kRouteListCloseWait)) tunproxy::msgInfo("route list removal did not finish");
    }
    saveSettings();
    return true;
}

void AppContext::onTunnelEnded() {
    if (!tunnelUp_) return;
    const TunnelEnd why = services_.tunnel->endReason();
    tunproxy::msgInfo("the tunnel ended on its own (reason %d); taking the connect down",
                      static_cast<int>(why));
    stopVpn();
    MainDialogMessageNotify::instance()->post(app::kWmConnectionState, app::kConnectionEnded,
                                              static_cast<intptr_t>(why));
}

void AppContext::cancelConnect() {
    cancelServerJob();
    if (UserCenter::instance()->connection.tunnelStands() || tunnelUp_ || !pinned_.empty()) stopVpn();
}

// ---- route list ----

RouteListWorker& AppContext::routeWorker() {
    if (!routeWorker_)
        routeWorker_ = std::make_unique<RouteListWorker>(
            services_.tunnel, [] { return getDataDirectory() + L"/route/all_ips.txt"; });
    return *routeWorker_;
}

void AppContext::loadRouteList(const std::string& name) {
    routeWorker().enqueue(name, true);
}
void AppContext::removeRouteList(const std::string& name) {
    routeWorker().enqueue(name, false);
}

bool AppContext::waitRouteLists(std::chrono::milliseconds limit) {
    return !routeWorker_ || routeWorker_->waitIdle(limit);
}

void AppContext::setRouteListName(const std::string& name) {
    const std::string previous = WideToAnsi(routeListName);
    if (name.empty()) return;
    routeListName = AnsiToWide(name);
    saveSettings();
    if (intelligentRoute && ::strcasecmp(name.c_str(), previous.c_str()) != 0) loadRouteList(name);
}

// ---- regions ----

std::vector<RegionRecord> AppContext::regions() const {
    std::lock_guard lock(regionsMutex_);
    return regions_;
}

int64_t AppContext::updateTime() const {
    std::lock_guard lock(regionsMutex_);
    return updateTime_;
}

void AppContext::setRegions(std::vector<RegionRecord> regions, int64_t time) {
    std::lock_guard lock(regionsMutex_);
    regions_ = std::move(regions);
    updateTime_ = time;
}

void AppContext::requestClusterRegions(app::WindowHandle window) {
    ::app::GetClusterRegionsRequest request;
    request.set_domain(buildSettings().serviceHost);
    auto callback = std::make_shared<ServersCallbackService>(weak_from_this(), window);
    if (services_.rpc)
        services_.rpc->asyncCall(kMethodGetClusterRegions(), proto::serializeMessage(request),
                                 kClusterRegionsTimeoutMs, callback);
    tunproxy::msgInfo("%s rpc call send", kMethodGetClusterRegions().c_str());
}

void AppContext::pushDefaultServerList() {
    std::vector<std::string> list;
    for (const auto& s : currentRegion.servers)
        list.push_back(WideToAnsi(s));
    if (services_.allot) services_.allot->setAddresses(accessServerUrl(), list);
}

void ServersCallbackService::onSuccess(const std::string& body) {
    const std::string& method = kMethodGetClusterRegions();
    ::app::GetClusterRegionsResponse reply;
    if (proto::parseMessage(body, reply) == proto::ParseResult::Malformed) {
        tunproxy::msgInfo("%s rpc call reply cannot be read", method.c_str());
        return;
    }
    if (reply.code() != 0) {
        tunproxy::msgInfo("%s rpc call return code is %d", method.c_str(), reply.code());
        return;
    }
    if (reply.regions_size() == 0) return;

    std::vector<RegionRecord> records;
    int32_t index = 0;
    for (const auto& section : reply.regions()) {
        for (const auto& cluster : section.clusters()) {
            RegionRecord r;
            for (const auto& a : cluster.addresses()) {
                r.servers.push_back(L"udp://" + AnsiToWide(a.host()) + L":" + std::to_wstring(a.port()));
                tunproxy::msgInfo("address=%s:%d, clustername =%s, region =%s , rttweight=%d ",
                                  a.host().c_str(), a.port(), cluster.cluster_name().c_str(),
                                  cluster.region().c_str(), cluster.rtt_weight());
            }
            r.region = AnsiToWide(cluster.region());
            r.rttWeight = cluster.rtt_weight();
            r.clusterName = AnsiToWide(cluster.cluster_name());
            r.index = index++;
            records.push_back(std::move(r));
        }
    }

    auto context = context_.lock();
    if (!context) return;
    const int64_t now = context->services().nowSeconds ? context->services().nowSeconds() : 0;
    auto apply = [context, &records, now] {
        context->setRegions(std::move(records), now);
        context->saveSettings();
    };
    // On the window's thread when there is a window; without one nothing
    // else reads the list, and it is guarded anyway.
    if (!app::runOnWindowThread(window_, apply)) apply();
    if (window_) app::sendWindowMessage(window_, app::kWmRegionsUpdated, 0, 0);
}

void ServersCallbackService::onFailure(int code) {
    tunproxy::msgInfo("%s rpc call fail error code is %d", kMethodGetClusterRegions().c_str(), code);
}

}  // namespace qor::app
