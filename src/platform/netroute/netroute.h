#pragma once
// Local IPv4 address of the adapter that reaches the default gateway, to
// which the session transport binds its IPv4 socket.
//
// The choice itself is a pure function over a route table and an interface
// list (chooseDefaultRouteLocal); providers feed it from the system or from
// fixed values, and one process-wide provider serves the transport so that
// tests never depend on the host's routes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform::netroute {

// One IPv4 route; addresses in host byte order.
struct RouteRow {
    uint32_t destination = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;  // 0: none (on-link)
    uint32_t metric = 0;
    int ifIndex = 0;
};

// Address and netmask in host byte order.
struct InterfaceAddress {
    uint32_t address = 0;
    uint32_t netmask = 0;
};

// One adapter with its IPv4 addresses in the system's order; the first is
// the adapter's "first IPv4 address".
struct InterfaceInfo {
    std::string name;
    int index = 0;
    std::vector<InterfaceAddress> addresses;
};

struct DefaultRouteLocal {
    std::string address;        // dotted IPv4 text
    std::string interfaceName;  // for SO_BINDTODEVICE
    bool operator==(const DefaultRouteLocal&) const = default;
};

// The 0.0.0.0/0 row with the lowest metric (unsigned, strict: the first row
// wins among equals and a metric of 0xFFFFFFFF is never chosen).
std::optional<size_t> bestDefaultRoute(const std::vector<RouteRow>& routes);

struct CoveringInterface {
    size_t position = 0;   // in the interface list
    uint32_t netmask = 0;  // the longest covering netmask
    int count = 0;         // interfaces sharing that netmask
};

// The interface one of whose address/netmask pairs (both non-zero) holds
// address with the longest netmask; the first listed wins among equals.
std::optional<CoveringInterface> interfaceCovering(const std::vector<InterfaceInfo>& interfaces,
                                                   uint32_t address);

// Best default route -> its gateway -> the interface whose subnet holds the
// gateway -> that interface's first IPv4 address. When no subnet holds the
// gateway (point-to-point or on-link gateways), the route's own interface's
// first IPv4 address. Nothing without a default route or with gateway 0.
std::optional<DefaultRouteLocal> chooseDefaultRouteLocal(const std::vector<RouteRow>& routes,
                                                         const std::vector<InterfaceInfo>& interfaces);

// Linux readers over rtnetlink, the same reading the engine's gateway search
// makes. False (out cleared) when the system cannot be read.
// Routes: unicast IPv4 routes of the main table, one row per next hop of a
// multipath route (first hop first).
bool readMainIpv4Routes(std::vector<RouteRow>& out);
// Interfaces that are up, with their IPv4 addresses (alias labels such as
// "eth0:1" count as their device).
bool readIpv4Interfaces(std::vector<InterfaceInfo>& out);

class ILocalAddressProvider {
public:
    virtual ~ILocalAddressProvider() = default;
    virtual std::optional<DefaultRouteLocal> defaultRouteLocal() = 0;
};

// Reads the routing state afresh on every call.
class LinuxLocalAddressProvider : public ILocalAddressProvider {
public:
    std::optional<DefaultRouteLocal> defaultRouteLocal() override;
};

// Gives whatever it was set to; for tests and for callers that pin the
// local address.
class FixedLocalAddressProvider : public ILocalAddressProvider {
public:
    explicit FixedLocalAddressProvider(std::optional<DefaultRouteLocal> value = std::nullopt);
    std::optional<DefaultRouteLocal> defaultRouteLocal() override;
    void set(std::optional<DefaultRouteLocal> value);
    int calls() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide provider (a LinuxLocalAddressProvider until replaced).
// Passing nullptr restores the Linux one. Thread-safe.
void setLocalAddressProvider(std::shared_ptr<ILocalAddressProvider> provider);
std::shared_ptr<ILocalAddressProvider> localAddressProvider();

// Asks the process-wide provider.
std::optional<DefaultRouteLocal> defaultRouteLocal();

// Compatibility form: copies the dotted address and its terminating zero
// into buf when one is found and fits in len bytes; otherwise buf is left
// exactly as it was. Callers pass a zeroed buffer and read empty as none.
void default_route_local_address(char* buf, size_t len);

}  // namespace qor::platform::netroute
