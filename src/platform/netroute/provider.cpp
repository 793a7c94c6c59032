/*
 * Supplies the default route's local address through a replaceable provider shared by the process.
 * Callers reach it through defaultRouteLocal or the buffer form, which both fetch the provider
 * under a lock and then query it without that lock. The fixed provider guards its own value and
 * call count with a separate mutex.
 */
#include <cstring>
#include <mutex>

#include "platform/netroute/netroute.h"

namespace qor::platform::netroute {

std::optional<DefaultRouteLocal> LinuxLocalAddressProvider::defaultRouteLocal() {
    std::vector<RouteRow> routes;
    std::vector<InterfaceInfo> interfaces;
    // An unreadable table counts as no default route.
    if (!readIpv4Interfaces(interfaces) || !readMainIpv4Routes(routes)) return std::nullopt;
    return chooseDefaultRouteLocal(routes, interfaces);
}

// Held through a shared_ptr, so copies of a fixed provider share one value and one count.
struct FixedLocalAddressProvider::State {
    mutable std::mutex mutex;
    std::optional<DefaultRouteLocal> value;
    int calls = 0;
};

FixedLocalAddressProvider::FixedLocalAddressProvider(std::optional<DefaultRouteLocal> value)
    : state_(std::make_shared<State>()) {
    state_->value = std::move(value);
}

std::optional<DefaultRouteLocal> FixedLocalAddressProvider::defaultRouteLocal() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->calls;
    return state_->value;
}

void FixedLocalAddressProvider::set(std::optional<DefaultRouteLocal> value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->value = std::move(value);
}

int FixedLocalAddressProvider::calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
}

namespace {

std::mutex gProviderMutex;

std::shared_ptr<ILocalAddressProvider>& providerSlot() {
    static std::shared_ptr<ILocalAddressProvider> slot;
    return slot;
}

}  // namespace

void setLocalAddressProvider(std::shared_ptr<ILocalAddressProvider> provider) {
    std::lock_guard<std::mutex> lock(gProviderMutex);
    // A null provider just empties the slot; the next localAddressProvider call fills it with a
    // Linux one.
    providerSlot() = std::move(provider);
}

std::shared_ptr<ILocalAddressProvider> localAddressProvider() {
    std::lock_guard<std::mutex> lock(gProviderMutex);
    auto& slot = providerSlot();
    if (!slot) slot = std::make_shared<LinuxLocalAddressProvider>();
    // The returned copy keeps the provider alive for its caller even if another thread replaces it
    // meanwhile.
    return slot;
}

std::optional<DefaultRouteLocal> defaultRouteLocal() {
    // Called outside the lock: a provider may take its time reading the system.
    return localAddressProvider()->defaultRouteLocal();
}

void default_route_local_address(char* buf, size_t len) {
    if (!buf) return;
    std::optional<DefaultRouteLocal> found = defaultRouteLocal();
    if (!found || found->address.empty() || found->address.size() + 1 > len) return;
    std::memcpy(buf, found->address.c_str(), found->address.size() + 1);
}

}  // namespace qor::platform::netroute
