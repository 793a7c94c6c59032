#pragma once
// Inventory of the "TAP adapters" the tunnel engine discovers: what the
// adapter registry holds on the original platform (GUID, connection name,
// driver component id), each backed here by a TUN interface name. By default
// there is one adapter; tests and settings may replace the list.

#include <optional>
#include <string>
#include <vector>

namespace qor::platform::adapters {

constexpr const char* kTapComponentId = "tap0901";

struct TapAdapter {
    std::string guid;            // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string interfaceName;   // Linux TUN name the adapter opens as
    std::string connectionName;  // user-visible name ("" = no connection entry)
    std::string componentId = kTapComponentId;
};

// The adapter of a fresh process: one "tap0901" adapter on "qortap0".
TapAdapter defaultAdapter();

// Current inventory, in enumeration order (entries of any component id).
std::vector<TapAdapter> list();
void setList(std::vector<TapAdapter> adapters);
void resetList();

// Lookups over the current inventory (any component id).
std::optional<TapAdapter> byGuid(const std::string& guid);
std::optional<TapAdapter> byInterfaceName(const std::string& name);

// The adapter's device path ("\\.\Global\" GUID ".tap") and back; the
// parse gives the GUID or nullopt for anything else.
std::string devicePath(const std::string& guid);
std::optional<std::string> guidFromDevicePath(const std::string& path);

}  // namespace qor::platform::adapters
