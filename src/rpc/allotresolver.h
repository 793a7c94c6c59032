// Directory that turns a server URL ("udp://host:443") into the concrete
// server addresses the service allotted for that host. Sources: lists set by
// the application, the answer of "allot.Allot" (asked over a session of its
// own) and an enciphered cache of the last answer ("dns.cfg", with the
// read-only "lastdns.cfg" for the answer before it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transport/net/url.h"

namespace qor {

// Built-in key of the cache files; every existing cache was written with it.
inline constexpr const char* kDefaultAllotCacheKeyText = "Pw3k!Zt8Mq@Lr5Vn#Yc2Bd7Gh$Jf4Ks9";

struct LiteralAddress {
    std::string url;
    int32_t penalty = 0;
};

struct ResolvedAddress {
    std::string url;
    std::string hostName;
    int32_t penalty = 0;
};

struct AllotTarget {
    UrlParts parts;
    std::string hostName;
};

// Carries one serialised "proxy" envelope to one allotment target and brings
// back the reply body. The real one opens a session of its own per call.
class IAllotTransport {
public:
    virtual ~IAllotTransport() = default;
    // False when no reply came (no handshake, time-out, failure).
    virtual bool call(const AllotTarget& target, const std::string& serverKey, const std::string& envelope,
                      std::string& reply) = 0;
};

// The transport over a real UdpClientSession (allotsession.cpp).
std::shared_ptr<IAllotTransport> makeSessionAllotTransport();

class AllotDnsResolver {
public:
    using StringMap = std::map<std::string, std::vector<std::string>>;

    AllotDnsResolver();
    ~AllotDnsResolver();
    AllotDnsResolver(const AllotDnsResolver&) = delete;
    AllotDnsResolver& operator=(const AllotDnsResolver&) = delete;

    static AllotDnsResolver& instance();

    // Injection points (tests; the defaults are the real ones).
    void setTransport(std::shared_ptr<IAllotTransport> transport);
    void setClock(std::function<int64_t()> nowSeconds);  // monotonic seconds
    void setRandomSeed(uint32_t seed);
    // Key of the cache files (16, 24 or 32 bytes); false keeps the old one.
    bool setCacheKeyText(const std::string& key);

    void setCacheDir(const std::string& folder);
    void setAddresses(const std::string& url, const std::vector<std::string>& addresses);
    void setFixedAddresses(const std::string& key, const std::vector<std::string>& addresses);
    void setUid(uint64_t uid);
    void setToken(const std::string& token);

    // Stores the texts, loads the cache, starts the worker and asks for an
    // allotment. Call once; stop() ends the worker.
    void start(const std::string& accessUrl, const std::string& text2, const std::string& text3,
               const std::string& text4, const std::string& serverKey);
    void stop();

    // The addresses to try for the URL's scheme and host; empty when nothing
    // is known.
    std::vector<std::string> mapServerList(const std::string& url);
    AllotTarget resolveUrl(const std::string& url);

    void requestSync();
    void requestSyncForce();
    void requestSyncAlways();
    void maybeRefresh();

    // Steps of the worker and the cache, callable directly.
    void handleSync();
    bool runAllot();
    bool allot(const AllotTarget& target);
    std::vector<AllotTarget> allotTargets(const std::string& url);
    void loadCache();
    void saveCache();
    void rebuildLiteralIndex();

    // Inspection.
    StringMap currentMap() const;
    StringMap previousMap() const;
    std::set<std::string> hostNames() const;
    size_t queuedRequests() const;
    bool busy() const { return busy_.load(); }

private:
    // Resolution is bounded in depth and stops on keys already being
    // resolved, so an entry that leads back to its own key terminates.
    static constexpr int kMaxResolveDepth = 8;
    std::vector<ResolvedAddress> resolve(const std::string& key, int32_t threshold, int depth,
                                         std::set<std::string>& visiting);
    void shuffle(std::vector<std::string>& v);
    void indexLiterals(const std::vector<std::string>& list);
    void pushRequest();
    void workerLoop();
    int64_t now() const;

    std::atomic<bool> busy_{false};
    std::atomic<uint64_t> uid_{10000};

    mutable std::recursive_mutex mutex_;
    StringMap current_;
    StringMap previous_;
    std::map<std::string, LiteralAddress> literalIndex_;
    StringMap fixed_;
    std::set<std::string> hostNames_;
    std::optional<int64_t> lastAllot_;  // guarded by clockMutex_
    std::string accessUrl_;
    std::string text2_, text3_, text4_;
    std::string serverKey_;
    std::string token_;
    std::string cacheDir_;
    std::string cacheKey_;
    std::mt19937 rng_;
    std::shared_ptr<IAllotTransport> transport_;
    std::function<int64_t()> clock_;

    mutable std::mutex clockMutex_;

    mutable std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<std::string> requests_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace qor
