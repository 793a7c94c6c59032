#pragma once
// A filter engine that records every call; filters live per handle and
// vanish when it closes, as the real engine's dynamic sessions do.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "testing/fakes/call_log.h"

namespace qor::testing {

using namespace platform::dnsfilter;

class RecordingFilterEngine : public IFilterEngine {
public:
    struct Call {
        std::string op;  // "open", "close", "sublayerGet", "sublayerAdd", "filterAdd", "luid", "appId"
        EngineHandle handle = 0;
        std::optional<Filter> filter;
        bool dynamic = false;
    };

    // Scripted failures: the n-th filterAdd (1-based) fails; an open fails.
    int failFilterAddAt = 0;
    Status failOpenStatus = kOk;
    bool luidFails = false;
    bool subLayerPresent = false;

    Status engineOpen(bool dynamic, EngineHandle* handle) override;
    Status engineClose(EngineHandle handle) override;
    Status subLayerGetByKey(EngineHandle handle, const Guid& key) override;
    Status subLayerAdd(EngineHandle handle, const SubLayer& layer) override;
    Status filterAdd(EngineHandle handle, const Filter& filter, uint64_t* id) override;
    Status convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) override;
    Status appIdFromFileName(const std::wstring& path, std::vector<uint8_t>* appId) override;

    std::vector<Call> calls() const;
    std::vector<Filter> liveFilters() const;  // filters of handles still open
    std::vector<SubLayer> subLayers() const;

private:
    mutable std::mutex mutex_;
    CallLog<Call> calls_;
    std::vector<std::pair<EngineHandle, Filter>> live_;
    std::vector<EngineHandle> open_;
    std::vector<SubLayer> subLayers_;
    EngineHandle next_ = 1;
    int filterAdds_ = 0;
};

}  // namespace qor::testing
