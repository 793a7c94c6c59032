#pragma once
// The one switch behind the platform's replaceable backends: which route
// table, link writer, filter engine, exemption, resolver backend and device
// opener the layers use. The whole set is published at once under one lock,
// so a reader sees either the set before a switch or the set after it, never
// half of each (the client's move to the root helper's backends and back).
// An empty slot is the layer's own backend.
//
// Only the interfaces' names are known here: each layer reads its own slot
// through its getter and keeps its own default.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qor::platform {
namespace netlink {
class IRouteTable;
class ILinkWriter;
}  // namespace netlink
namespace dnsfilter {
class IFilterEngine;
class IExemptionSource;
}  // namespace dnsfilter
namespace resolvconf {
class IResolverBackend;
}  // namespace resolvconf
namespace tun {
struct OpenedInterface;
// Opens the adapter's device in another process's stead (tun.h says more).
using DeviceOpener = std::function<uint32_t(const std::string& interfaceName, OpenedInterface& out)>;
}  // namespace tun

namespace backends {

struct Backends {
    std::shared_ptr<netlink::IRouteTable> routeTable;
    std::shared_ptr<netlink::ILinkWriter> linkWriter;
    std::shared_ptr<dnsfilter::IFilterEngine> filterEngine;
    std::shared_ptr<dnsfilter::IExemptionSource> exemption;
    std::shared_ptr<resolvconf::IResolverBackend> resolver;
    tun::DeviceOpener deviceOpener;
};

// The set in force (never null; all empty until something is set).
std::shared_ptr<const Backends> current();
// Replaces the whole set in one step.
void publish(Backends set);
// Changes one or more slots of the set in force in one step (a layer's own
// setter, a test's stand-in); the other slots stay as they are.
void change(const std::function<void(Backends&)>& edit);

}  // namespace backends
}  // namespace qor::platform
