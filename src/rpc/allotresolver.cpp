/*
 * Turns a server URL into the addresses known for its host and refreshes them in the background.
 * Lookups go through resolve, which reads current_ first and previous_ second and follows entries
 * that are themselves host names. Requests go into a queue; one worker thread takes them, asks an
 * allotment server through the transport and, on a readable answer, moves current_ to previous_,
 * installs the new map, rebuilds the literal index and saves the cache. mutex_ guards the maps and
 * texts and is recursive, because these steps call each other while holding it.
 */
#include "rpc/allotresolver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "allot.pb.h"
#include "protos/proto_io.h"
#include "rpc/sessionowner.h"
#include "rpcproxy.pb.h"
#include "transport/base/string_util.h"
#include "transport/base/client_info.h"
#include "transport/kvstore/mapfile.h"

namespace qor {

namespace {

// Separates the addresses of one key in the cache file, so an entry must not contain this byte or
// it would load as two.
constexpr char kEntrySeparator = 0x12;
constexpr int64_t kAllotIntervalSec = 120;

bool isLiteralHost(const std::string& host) {
    return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

UrlParts partsOf(const std::string& url) {
    UrlParts p;
    p.parseUrl(url);
    return p;
}

bool isLiteral(const std::string& entry) {
    return isLiteralHost(partsOf(entry).host);
}

// -1 without "://"; else the position of the path's "/" (or the length).
long findUrlPathStart(const std::string& url) {
    if (url.empty()) return -1;
    size_t p = url.find("://");
    if (p == std::string::npos) return -1;
    size_t slash = url.find('/', p + 3);
    return slash == std::string::npos ? static_cast<long>(url.size()) : static_cast<long>(slash);
}

std::string joinEntries(const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += kEntrySeparator;
        out += list[i];
    }
    return out;
}

}  // namespace

AllotDnsResolver::AllotDnsResolver() : cacheKey_(kDefaultAllotCacheKeyText), rng_(std::random_device{}()) {}

AllotDnsResolver::~AllotDnsResolver() {
    // Destroying a std::thread that is still joinable ends the program, so the worker has to be
    // joined first.
    stop();
}

AllotDnsResolver& AllotDnsResolver::instance() {
    static AllotDnsResolver resolver;
    return resolver;
}

void AllotDnsResolver::setTransport(std::shared_ptr<IAllotTransport> transport) {
    std::lock_guard lock(mutex_);
    // An allotment already under way keeps its own shared_ptr to the old transport; the new one
    // serves the next.
    transport_ = std::move(transport);
}

void AllotDnsResolver::setClock(std::function<int64_t()> nowSeconds) {
    std::lock_guard lock(clockMutex_);
    clock_ = std::move(nowSeconds);
}

void AllotDnsResolver::setRandomSeed(uint32_t seed) {
    std::lock_guard lock(mutex_);
    // Affects later shuffles only; lists already stored keep their order until they are shuffled
    // again.
    rng_.seed(seed);
}

bool AllotDnsResolver::setCacheKeyText(const std::string& key) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
    std::lock_guard lock(mutex_);
    cacheKey_ = key;
    return true;
}

// The injected clock runs with clockMutex_ held, and that mutex is not recursive, so the clock
// must not call back into setClock or handleSync. The fallback is monotonic, so a change of the
// wall clock does not disturb the interval.
int64_t AllotDnsResolver::now() const {
    {
        std::lock_guard lock(clockMutex_);
        if (clock_) return clock_();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Callers hold mutex_, which also guards rng_.
void AllotDnsResolver::shuffle(std::vector<std::string>& v) {
    std::shuffle(v.begin(), v.end(), rng_);
}

// Indexing an entry again sets its penalty back to 0. Host names stay out of the index because
// resolve expands them instead of looking them up.
void AllotDnsResolver::indexLiterals(const std::vector<std::string>& list) {
    for (const auto& entry : list)
        if (isLiteral(entry)) literalIndex_[entry] = LiteralAddress{entry, 0};
}

void AllotDnsResolver::setCacheDir(const std::string& folder) {
    std::lock_guard lock(mutex_);
    // An empty folder switches off both loading and saving of the cache.
    cacheDir_ = folder;
}

void AllotDnsResolver::setAddresses(const std::string& url, const std::vector<std::string>& addresses) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> copy = addresses;
    shuffle(copy);
    std::string key = urlHostPart(url);
    size_t p = key.find("://");
    // Only the part after "://" is remembered; allot sends these names as the endpoints it wants
    // addresses for.
    if (p != std::string::npos) hostNames_.insert(key.substr(p + 3));
    current_[key] = copy;
    indexLiterals(copy);
}

// The key is stored as given, while mapServerList searches with the result of urlHostPart, so
// callers must pass it in that form. resolveUrl and allotTargets do not consult these lists.
void AllotDnsResolver::setFixedAddresses(const std::string& key, const std::vector<std::string>& addresses) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> copy = addresses;
    shuffle(copy);
    fixed_[key] = std::move(copy);
}

void AllotDnsResolver::setUid(uint64_t uid) {
    // The value is atomic, so no lock is taken; allot reads it once per request, and 0 leaves the
    // field out.
    uid_ = uid;
}

void AllotDnsResolver::setToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    token_ = token;
}

void AllotDnsResolver::rebuildLiteralIndex() {
    std::lock_guard lock(mutex_);
    literalIndex_.clear();
    if (current_.empty()) return;
    for (auto& [key, list] : current_) {
        shuffle(list);
        indexLiterals(list);
    }
    for (auto& [key, list] : previous_) {
        shuffle(list);
        indexLiterals(list);
    }
}

// Expects mutex_ to be held. A literal entry carries the host of the key it was listed under,
// while a host name that leads nowhere is returned as it stands. Entries above the penalty
// threshold are used only when there is nothing better: a penalty of 1 is held back at threshold 0
// but preferred at threshold 2.
std::vector<ResolvedAddress> AllotDnsResolver::resolve(const std::string& key, int32_t threshold, int depth,
                                                       std::set<std::string>& visiting) {
    const std::vector<std::string>* list = nullptr;
    // previous_ is consulted only when current_ lacks the key altogether; an empty list in
    // current_ still hides the older one.
    if (auto it = current_.find(key); it != current_.end())
        list = &it->second;
    else if (auto jt = previous_.find(key); jt != previous_.end())
        list = &jt->second;
    if (!list) return {};

    visiting.insert(key);
    const std::string keyHost = partsOf(key).host;
    std::vector<ResolvedAddress> preferred, reserve;
    const std::vector<std::string> entries = *list;  // the recursion may not touch it, but stay safe
    for (const auto& entry : entries) {
        UrlParts parts = partsOf(entry);
        if (isLiteralHost(parts.host)) {
            auto it = literalIndex_.find(entry);
            if (it == literalIndex_.end()) continue;
            ResolvedAddress r{entry, keyHost, it->second.penalty};
            (r.penalty > threshold ? reserve : preferred).push_back(std::move(r));
            continue;
        }
        std::vector<ResolvedAddress> sub;
        // Depth starts at 0, so with a limit of 8 the deepest level is 7, where host names are no
        // longer expanded and are added unchanged.
        if (depth + 1 < kMaxResolveDepth && !visiting.count(entry))
            sub = resolve(entry, threshold, depth + 1, visiting);
        if (!sub.empty())
            preferred.insert(preferred.end(), sub.begin(), sub.end());
        else
            preferred.push_back(ResolvedAddress{entry, parts.host, 0});
    }
    // Removing the key again keeps only the present path in the set, so two branches may share a
    // host, and resolveUrl can reuse the set for its second pass.
    visiting.erase(key);
    if (!preferred.empty()) return preferred;
    if (!reserve.empty()) {
        // Only penalised addresses are left, so a new allotment is requested while the caller
        // makes do with these.
        requestSync();
        return reserve;
    }
    return {};
}

std::vector<std::string> AllotDnsResolver::mapServerList(const std::string& url) {
    std::lock_guard lock(mutex_);
    std::string key = urlHostPart(url);
    // A fixed list wins over everything the service allotted, and is returned without expanding
    // its host names.
    if (auto it = fixed_.find(key); it != fixed_.end()) return it->second;
    std::set<std::string> visiting;
    std::vector<std::string> out;
    for (auto& r : resolve(key, 0, 0, visiting))
        out.push_back(std::move(r.url));
    return out;
}

AllotTarget AllotDnsResolver::resolveUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    std::string key = urlHostPart(url);
    std::set<std::string> visiting;
    auto resolved = resolve(key, 0, 0, visiting);
    // Nothing was found under the strict threshold: ask for an allotment and look once more with a
    // penalty of up to 2 allowed.
    if (resolved.empty()) {
        requestSync();
        resolved = resolve(key, 2, 0, visiting);
    }
    AllotTarget t;
    if (resolved.empty()) {
        // An unknown host falls back to the URL as given, with hostName left empty.
        t.parts.parseUrl(url);
        return t;
    }
    std::string replaced = url;
    // The lists were shuffled when stored, so taking the first spreads clients over the servers
    // yet keeps one client's choice steady until the next shuffle.
    replaceAll(replaced, key, resolved.front().url);
    t.parts.parseUrl(replaced);
    t.hostName = resolved.front().hostName;
    return t;
}

std::vector<AllotTarget> AllotDnsResolver::allotTargets(const std::string& url) {
    long pathStart = findUrlPathStart(url);
    if (pathStart < 0) return {};
    std::vector<ResolvedAddress> resolved;
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> visiting;
        resolved = resolve(urlHostPart(url), 2, 0, visiting);
    }
    std::vector<AllotTarget> out;
    for (const auto& r : resolved) {
        AllotTarget t;
        t.parts.parseUrl(r.url + url.substr(static_cast<size_t>(pathStart)));
        t.hostName = r.hostName;
        out.push_back(std::move(t));
    }
    return out;
}

void AllotDnsResolver::pushRequest() {
    {
        std::lock_guard lock(queueMutex_);
        // The text is only a marker; workerLoop drops it unread and treats each entry as a request
        // to sync.
        requests_.push_back("syncAllot");
    }
    queueCv_.notify_one();
}

// Queuing does not set busy_, only handleSync does, so several requests can pile up before the
// worker starts on the first.
void AllotDnsResolver::requestSync() {
    if (busy_) return;
    pushRequest();
}

void AllotDnsResolver::requestSyncForce() {
    busy_ = false;
    pushRequest();
}

// Queues even during a running allotment and leaves busy_ as it is; the interval check in
// handleSync still applies.
void AllotDnsResolver::requestSyncAlways() {
    pushRequest();
}

size_t AllotDnsResolver::queuedRequests() const {
    std::lock_guard lock(queueMutex_);
    return requests_.size();
}

void AllotDnsResolver::maybeRefresh() {
    int64_t t = now();
    bool due;
    {
        std::lock_guard lock(clockMutex_);
        due = !lastAllot_ || t - *lastAllot_ >= kAllotIntervalSec;
        if (due) lastAllot_ = t;
    }
    if (due)
        requestSync();
    else
        busy_ = false;
}

void AllotDnsResolver::handleSync() {
    // Read before taking clockMutex_, because now() locks the same non-recursive mutex.
    int64_t t = now();
    {
        std::lock_guard lock(clockMutex_);
        // With the last attempt at second 1000, a request at 1119 is dropped and one at 1120 goes
        // through. The optional tells "not yet asked" from a clock that reads 0.
        if (lastAllot_ && t - *lastAllot_ < kAllotIntervalSec) {
            busy_ = false;
            return;
        }
        // Stamped before the attempt, so a failed one counts towards the interval as well.
        lastAllot_ = t;
    }
    busy_ = true;
    runAllot();
    // A failed attempt must not block later requests for good; the
    // 120-second rule above still spaces the attempts.
    busy_ = false;
}

// Tries the UDP targets in turn and stops at the first that gives a usable answer. The access URL
// is itself resolved through the maps, so without a known address for its host there is nobody to
// ask.
bool AllotDnsResolver::runAllot() {
    std::string accessUrl;
    {
        std::lock_guard lock(mutex_);
        accessUrl = accessUrl_;
    }
    for (const auto& target : allotTargets(accessUrl)) {
        if (target.parts.scheme != "udp") continue;
        if (allot(target)) return true;
    }
    return false;
}

// Copies what it needs under the lock, then makes the network call without it, so lookups on other
// threads are not held up. Each failure returns before the maps are touched.
bool AllotDnsResolver::allot(const AllotTarget& target) {
    std::shared_ptr<IAllotTransport> transport;
    std::string serverKey, token;
    std::set<std::string> hosts;
    {
        std::lock_guard lock(mutex_);
        if (!transport_) transport_ = makeSessionAllotTransport();
        transport = transport_;
        serverKey = serverKey_;
        token = token_;
        hosts = hostNames_;
    }
    const uint64_t uid = uid_;

    app::AllotRequest request;
    for (const auto& h : hosts)
        request.add_endpoints(h);
    if (uid != 0) request.set_uid(static_cast<int64_t>(uid));
    if (!token.empty()) request.set_string_1(token);

    com::qor::rpcproxy::proto::RpcProxyRequest envelope;
    envelope.set_method("allot.Allot");
    if (uid != 0) envelope.set_uid(uid);
    fillClientInfo(*envelope.mutable_client_info());
    envelope.set_body(proto::serializeMessage(request));

    std::string reply;
    if (!transport || !transport->call(target, serverKey, proto::serializeMessage(envelope), reply) ||
        reply.empty())
        return false;

    // A reply that cannot be read, or has no result code, must not wipe the
    // known addresses.
    com::qor::rpcproxy::proto::RpcProxyResponse response;
    if (proto::parseMessage(reply, response) == proto::ParseResult::Malformed || !response.has_code() ||
        response.code() != 0)
        return false;
    app::AllotResponse allotted;
    if (proto::parseMessage(response.body(), allotted) == proto::ParseResult::Malformed ||
        !allotted.has_code() || allotted.code() != 0)
        return false;

    StringMap fresh;
    for (const auto& item : allotted.items()) {
        for (const auto& cluster : item.clusters()) {
            for (const auto& address : cluster.addresses()) {
                if (address.port() != 0)
                    fresh["tcp://" + item.endpoint()].push_back("tcp://" + address.host() + ":" +
                                                                std::to_string(address.port()));
                if (address.udp_port() != 0)
                    fresh["udp://" + item.endpoint()].push_back("udp://" + address.host() + ":" +
                                                                std::to_string(address.udp_port()));
            }
        }
    }

    // Held until the index is rebuilt, since resolve skips literals missing from it; a lookup in
    // between would find the new map with the old index.
    std::lock_guard lock(mutex_);
    // Moved before current_ is overwritten, so exactly one older generation stays available to
    // resolve.
    previous_ = std::move(current_);
    current_ = std::move(fresh);
    rebuildLiteralIndex();
    saveCache();
    return true;
}

void AllotDnsResolver::loadCache() {
    std::string dir, key;
    {
        std::lock_guard lock(mutex_);
        dir = cacheDir_;
        key = cacheKey_;
    }
    // Without a folder there is no file of ours to read.
    if (dir.empty()) return;
    // The order matters below: index 0 feeds current_, index 1 feeds previous_.
    const std::string paths[2] = {dir + "/dns.cfg", dir + "/lastdns.cfg"};
    StringMap maps[2];
    for (int i = 0; i < 2; ++i) {
        std::string data;
        // A missing or empty file leaves its map empty and is no error.
        if (!readFileToString(paths[i], data) || data.empty()) continue;
        std::map<std::string, std::string> packed;
        // A file that cannot be decoded is deleted and loading ends here, with the maps in memory
        // unchanged.
        if (!kvfile::decodeMap(data, key, packed)) {
            std::remove(paths[i].c_str());
            return;
        }
        for (const auto& [k, v] : packed) {
            std::vector<std::string> entries;
            splitString(v, kEntrySeparator, entries);
            maps[i][k] = std::move(entries);
        }
    }
    // No usable current answer on disk, so ask for one; in start the request waits in the queue
    // until the worker exists.
    if (maps[0].empty()) requestSyncForce();
    if (maps[0].empty() && maps[1].empty()) return;

    std::lock_guard lock(mutex_);
    previous_ = maps[1];
    // Cached lists replace those under the same key, while keys the application set and the cache
    // lacks survive.
    if (!current_.empty()) {
        for (auto& [k, v] : maps[0])
            current_[k] = v;
    } else {
        current_ = maps[0];
    }
    rebuildLiteralIndex();
}

void AllotDnsResolver::saveCache() {
    std::lock_guard lock(mutex_);
    // Having nothing to store leaves the existing file in place instead of replacing it with an
    // empty one.
    if (cacheDir_.empty() || current_.empty()) return;
    std::map<std::string, std::string> packed;
    for (const auto& [k, v] : current_)
        packed[k] = joinEntries(v);
    std::string bytes = kvfile::encodeMap(packed, cacheKey_);
    if (bytes.empty()) return;
    kvfile::replaceFile(cacheDir_ + "/dns.cfg", bytes);
}

void AllotDnsResolver::start(const std::string& accessUrl, const std::string& text2, const std::string& text3,
                             const std::string& text4, const std::string& serverKey) {
    {
        std::lock_guard lock(mutex_);
        accessUrl_ = accessUrl;
        text2_ = text2;
        text3_ = text3;
        text4_ = text4;
        serverKey_ = serverKey;
    }
    // The cache is loaded before the first request is queued, so that the allotment can already
    // use cached addresses for the access URL.
    rebuildLiteralIndex();
    loadCache();
    {
        std::lock_guard lock(queueMutex_);
        // With a worker already there, a repeated call only updates the texts and reloads the
        // cache.
        if (worker_.joinable()) return;
        stopping_ = false;
        worker_ = std::thread([this] { workerLoop(); });
    }
    requestSync();
}

void AllotDnsResolver::stop() {
    {
        std::lock_guard lock(queueMutex_);
        // Set under the lock so that the worker cannot miss it between testing its condition and
        // falling asleep.
        stopping_ = true;
    }
    queueCv_.notify_all();
    // A thread cannot join itself, hence the id check. The flag is read between requests, so this
    // may wait for an allotment in progress.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void AllotDnsResolver::workerLoop() {
    for (;;) {
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            // Stopping goes before queued work; requests still waiting stay in the queue.
            if (stopping_) return;
            requests_.pop_front();
        }
        try {
            handleSync();
        } catch (...) {
            // The worker's entry point: log and take the next request.
            logDroppedException("allotment request");
            // An exception out of runAllot skips the reset at the end of handleSync, and
            // requestSync would then refuse from here on.
            busy_ = false;
        }
    }
}

// Returns a copy, so the caller can walk it without the lock while the worker swaps the maps.
AllotDnsResolver::StringMap AllotDnsResolver::currentMap() const {
    std::lock_guard lock(mutex_);
    return current_;
}

AllotDnsResolver::StringMap AllotDnsResolver::previousMap() const {
    std::lock_guard lock(mutex_);
    return previous_;
}

std::set<std::string> AllotDnsResolver::hostNames() const {
    std::lock_guard lock(mutex_);
    return hostNames_;
}

}  // namespace qor
