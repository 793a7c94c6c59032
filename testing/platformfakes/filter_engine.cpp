/*
 * Answers filter-engine calls from memory and logs each one, failed calls included. A handle from
 * engineOpen has to be passed to filterAdd, and closing it drops the filters added under it, while
 * sublayers outlast the close. One mutex guards the open handles, live filters, sublayers and the
 * add counter together. Tests script failures through the public fields and read back copies of
 * the log, filters and sublayers.
 */
#include "testing/platformfakes/filter_engine.h"

#include <algorithm>

namespace qor::testing {

Status RecordingFilterEngine::engineOpen(bool dynamic, EngineHandle* handle) {
    std::lock_guard lock(mutex_);
    // Handles start at 1, so a record that keeps handle 0 is an open that failed.
    Call c{"open", 0, std::nullopt, dynamic};
    if (failOpenStatus != kOk) {
        calls_.add(c);
        return failOpenStatus;
    }
    *handle = next_++;
    c.handle = *handle;
    calls_.add(c);
    open_.push_back(*handle);
    return kOk;
}

Status RecordingFilterEngine::engineClose(EngineHandle handle) {
    std::lock_guard lock(mutex_);
    calls_.add({"close", handle, std::nullopt, false});
    auto it = std::find(open_.begin(), open_.end(), handle);
    // An unknown or already closed handle is still logged, but no filter is dropped.
    if (it == open_.end()) return kInvalidHandle;
    open_.erase(it);
    std::erase_if(live_, [&](auto& p) { return p.first == handle; });
    return kOk;
}

Status RecordingFilterEngine::subLayerGetByKey(EngineHandle handle, const Guid& key) {
    std::lock_guard lock(mutex_);
    calls_.add({"sublayerGet", handle, std::nullopt, false});
    // The flag answers for whatever key is asked; subLayerAdd does not look at it and can still
    // add the layer.
    if (subLayerPresent) return kOk;
    for (auto& l : subLayers_)
        if (l.key == key) return kOk;
    return kSubLayerNotFound;
}

Status RecordingFilterEngine::subLayerAdd(EngineHandle handle, const SubLayer& layer) {
    std::lock_guard lock(mutex_);
    calls_.add({"sublayerAdd", handle, std::nullopt, false});
    for (auto& l : subLayers_)
        if (l.key == layer.key) return kAlreadyExists;
    subLayers_.push_back(layer);
    return kOk;
}

Status RecordingFilterEngine::filterAdd(EngineHandle handle, const Filter& filter, uint64_t* id) {
    std::lock_guard lock(mutex_);
    calls_.add({"filterAdd", handle, filter, false});
    // Counted before the checks, so refused adds use up a number too: with failFilterAddAt = 2 the
    // second add fails and the third gets id 1003. The default 0 never matches, as the count is at
    // least 1 here.
    ++filterAdds_;
    if (failFilterAddAt == filterAdds_) return kEngineFailure;
    if (std::find(open_.begin(), open_.end(), handle) == open_.end()) return kInvalidHandle;
    live_.emplace_back(handle, filter);
    if (id) *id = 1000 + static_cast<uint64_t>(filterAdds_);
    return kOk;
}

Status RecordingFilterEngine::convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) {
    std::lock_guard lock(mutex_);
    calls_.add({"luid", 0, std::nullopt, false});
    if (luidFails) return kNotFound;
    // The LUID is the index itself (7 gives 7), so a test can predict it.
    if (luid) *luid = ifIndex;
    return kOk;
}

Status RecordingFilterEngine::appIdFromFileName(const std::wstring&, std::vector<uint8_t>* appId) {
    std::lock_guard lock(mutex_);
    calls_.add({"appId", 0, std::nullopt, false});
    // The file name is ignored: all paths get the same id.
    if (appId) *appId = appIdFor(Exemption{Exemption::Kind::Mark, {}, {}, {}, 0, kOwnTrafficMark});
    return kOk;
}

std::vector<RecordingFilterEngine::Call> RecordingFilterEngine::calls() const {
    return calls_.calls();
}

std::vector<Filter> RecordingFilterEngine::liveFilters() const {
    std::lock_guard lock(mutex_);
    std::vector<Filter> out;
    for (auto& p : live_)
        out.push_back(p.second);
    return out;
}

std::vector<SubLayer> RecordingFilterEngine::subLayers() const {
    std::lock_guard lock(mutex_);
    return subLayers_;
}

}  // namespace qor::testing
