#include "platform/dnsfilter/dnsfilter.h"

#include "platform/log/logsink.h"

#include <net/if.h>
#include <nftables/libnftables.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace qor::platform::dnsfilter {

namespace {
std::mutex gUidMutex;
std::optional<uint32_t> gExemptUid;

std::mutex gEngineMutex;
std::shared_ptr<IFilterEngine> gEngine;

bool safeIfName(const std::string& name) {
    if (name.empty() || name.size() >= IF_NAMESIZE) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}
}  // namespace

std::vector<uint8_t> appIdForUid(uint32_t uid) {
    std::vector<uint8_t> id = {'u', 'i', 'd', ':'};
    for (int i = 0; i < 4; ++i) id.push_back(static_cast<uint8_t>(uid >> (8 * i)));
    return id;
}

std::optional<uint32_t> uidFromAppId(const std::vector<uint8_t>& appId) {
    if (appId.size() != 8 || !std::equal(appId.begin(), appId.begin() + 4, "uid:")) return std::nullopt;
    uint32_t uid = 0;
    for (int i = 0; i < 4; ++i) uid |= static_cast<uint32_t>(appId[4 + i]) << (8 * i);
    return uid;
}

void setExemptUid(std::optional<uint32_t> uid) {
    std::lock_guard lock(gUidMutex);
    gExemptUid = uid;
}

uint32_t exemptUid() {
    std::lock_guard lock(gUidMutex);
    return gExemptUid.value_or(static_cast<uint32_t>(geteuid()));
}

// ---------------------------------------------------------------- nftables

struct NftFilterEngine::Session {
    EngineHandle handle = 0;
    nft_ctx* ctx = nullptr;
    std::string table;  // empty for a non-dynamic handle
};

namespace {
// Runs one nft command on the context; false with the error logged.
bool runNft(nft_ctx* ctx, const std::string& cmd) {
    nft_ctx_buffer_error(ctx);
    int rc = nft_run_cmd_from_buffer(ctx, cmd.c_str());
    if (rc != 0) {
        const char* err = nft_ctx_get_error_buffer(ctx);
        logLine(LogLevel::Warning, std::string("nft: ") + (err ? err : "failed") + " [" + cmd + "]");
    }
    nft_ctx_unbuffer_error(ctx);
    return rc == 0;
}
}  // namespace

NftFilterEngine::NftFilterEngine() = default;

NftFilterEngine::~NftFilterEngine() {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_) {
        if (!s->table.empty()) runNft(s->ctx, "delete table inet " + s->table);
        nft_ctx_free(s->ctx);
    }
}

Status NftFilterEngine::engineOpen(bool dynamic, EngineHandle* handle) {
    if (!handle) return kInvalidHandle;
    static std::atomic<uint32_t> seq{0};
    auto s = std::make_unique<Session>();
    s->ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!s->ctx) return kEngineFailure;
    if (dynamic) {
        s->table = "qor_dnsguard_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        // "owner": the kernel removes the table when this context's netlink
        // socket closes, which includes the process being killed.
        std::string cmd = "add table inet " + s->table + " { flags owner; }\n" +
                          "add chain inet " + s->table +
                          " out { type filter hook output priority 0; policy accept; }\n";
        if (!runNft(s->ctx, cmd)) {
            nft_ctx_free(s->ctx);
            return kEngineFailure;
        }
    }
    std::lock_guard lock(mutex_);
    s->handle = nextHandle_++;
    *handle = s->handle;
    sessions_.push_back(std::move(s));
    return kOk;
}

Status NftFilterEngine::engineClose(EngineHandle handle) {
    std::unique_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](auto& p) { return p->handle == handle; });
        if (it == sessions_.end()) return kInvalidHandle;
        s = std::move(*it);
        sessions_.erase(it);
    }
    if (!s->table.empty()) runNft(s->ctx, "delete table inet " + s->table);
    nft_ctx_free(s->ctx);  // closing the socket drops an owned table in any case
    return kOk;
}

Status NftFilterEngine::subLayerGetByKey(EngineHandle, const Guid& key) {
    std::lock_guard lock(mutex_);
    for (auto& l : subLayers_)
        if (l.key == key) return kOk;
    return kSubLayerNotFound;
}

Status NftFilterEngine::subLayerAdd(EngineHandle, const SubLayer& layer) {
    std::lock_guard lock(mutex_);
    for (auto& l : subLayers_)
        if (l.key == layer.key) return kAlreadyExists;
    subLayers_.push_back(layer);
    return kOk;
}

std::string NftFilterEngine::ruleText(const Filter& f) {
    std::string rule = f.layer == Layer::ConnectV4 ? "meta nfproto ipv4" : "meta nfproto ipv6";
    for (auto& c : f.conditions) {
        switch (c.field) {
        case Condition::Field::RemotePort:
            rule += " meta l4proto { tcp, udp } th dport " + std::to_string(c.port);
            break;
        case Condition::Field::AppId: {
            auto uid = uidFromAppId(c.appId);
            if (!uid) return {};
            rule += " meta skuid " + std::to_string(*uid);
            break;
        }
        case Condition::Field::LocalInterface: {
            char name[IF_NAMESIZE] = {};
            if (c.luid > 0xFFFFFFFFu || !if_indextoname(static_cast<unsigned>(c.luid), name)) return {};
            if (!safeIfName(name)) return {};
            rule += std::string(" oifname \"") + name + "\"";
            break;
        }
        }
    }
    rule += f.action == Action::Permit ? " accept" : " drop";
    return rule;
}

Status NftFilterEngine::filterAdd(EngineHandle handle, const Filter& filter, uint64_t* id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](auto& p) { return p->handle == handle; });
    if (it == sessions_.end() || (*it)->table.empty()) return kInvalidHandle;
    std::string rule = ruleText(filter);
    if (rule.empty()) return kEngineFailure;
    // Weighted permits go in front of the unweighted blocks, as a higher
    // weight is evaluated first.
    std::string verb = filter.weight ? "insert" : "add";
    if (!runNft((*it)->ctx, verb + " rule inet " + (*it)->table + " out " + rule)) return kEngineFailure;
    if (id) *id = nextFilterId_;
    ++nextFilterId_;
    return kOk;
}

Status NftFilterEngine::convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) {
    char name[IF_NAMESIZE];
    if (ifIndex == 0 || !if_indextoname(ifIndex, name)) return kNotFound;
    if (luid) *luid = ifIndex;
    return kOk;
}

Status NftFilterEngine::appIdFromFileName(const std::wstring&, std::vector<uint8_t>* appId) {
    if (appId) *appId = appIdForUid(exemptUid());
    return kOk;
}

std::string NftFilterEngine::tableName(EngineHandle handle) const {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_)
        if (s->handle == handle) return s->table;
    return {};
}

// ---------------------------------------------------------------- recorder

Status RecordingFilterEngine::engineOpen(bool dynamic, EngineHandle* handle) {
    std::lock_guard lock(mutex_);
    Call c{"open", 0, std::nullopt, dynamic};
    if (failOpenStatus != kOk) {
        calls_.push_back(c);
        return failOpenStatus;
    }
    *handle = next_++;
    c.handle = *handle;
    calls_.push_back(c);
    open_.push_back(*handle);
    return kOk;
}

Status RecordingFilterEngine::engineClose(EngineHandle handle) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"close", handle, std::nullopt, false});
    auto it = std::find(open_.begin(), open_.end(), handle);
    if (it == open_.end()) return kInvalidHandle;
    open_.erase(it);
    std::erase_if(live_, [&](auto& p) { return p.first == handle; });
    return kOk;
}

Status RecordingFilterEngine::subLayerGetByKey(EngineHandle handle, const Guid& key) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"sublayerGet", handle, std::nullopt, false});
    if (subLayerPresent) return kOk;
    for (auto& l : subLayers_)
        if (l.key == key) return kOk;
    return kSubLayerNotFound;
}

Status RecordingFilterEngine::subLayerAdd(EngineHandle handle, const SubLayer& layer) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"sublayerAdd", handle, std::nullopt, false});
    for (auto& l : subLayers_)
        if (l.key == layer.key) return kAlreadyExists;
    subLayers_.push_back(layer);
    return kOk;
}

Status RecordingFilterEngine::filterAdd(EngineHandle handle, const Filter& filter, uint64_t* id) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"filterAdd", handle, filter, false});
    ++filterAdds_;
    if (failFilterAddAt == filterAdds_) return kEngineFailure;
    if (std::find(open_.begin(), open_.end(), handle) == open_.end()) return kInvalidHandle;
    live_.emplace_back(handle, filter);
    if (id) *id = 1000 + static_cast<uint64_t>(filterAdds_);
    return kOk;
}

Status RecordingFilterEngine::convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"luid", 0, std::nullopt, false});
    if (luidFails) return kNotFound;
    if (luid) *luid = ifIndex;
    return kOk;
}

Status RecordingFilterEngine::appIdFromFileName(const std::wstring&, std::vector<uint8_t>* appId) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"appId", 0, std::nullopt, false});
    if (appId) *appId = appIdForUid(exemptUid());
    return kOk;
}

std::vector<RecordingFilterEngine::Call> RecordingFilterEngine::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Filter> RecordingFilterEngine::liveFilters() const {
    std::lock_guard lock(mutex_);
    std::vector<Filter> out;
    for (auto& p : live_) out.push_back(p.second);
    return out;
}

std::vector<SubLayer> RecordingFilterEngine::subLayers() const {
    std::lock_guard lock(mutex_);
    return subLayers_;
}

std::shared_ptr<IFilterEngine> filterEngine() {
    std::lock_guard lock(gEngineMutex);
    if (!gEngine) gEngine = std::make_shared<NftFilterEngine>();
    return gEngine;
}

void setFilterEngine(std::shared_ptr<IFilterEngine> engine) {
    std::lock_guard lock(gEngineMutex);
    gEngine = std::move(engine);
}

}  // namespace qor::platform::dnsfilter
