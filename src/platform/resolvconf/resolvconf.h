#pragma once
// Resolver-configuration recorder. The DHCP options the adapter layer hands
// out (DNS servers, domain) and the engine's resolver-cache flushes are kept
// here instead of being written into the host's resolver files; whoever wires
// the client into a real system resolver reads them from here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform::resolvconf {

struct InterfaceDns {
    std::string interfaceName;
    std::vector<uint32_t> servers;  // IPv4, network order
    std::string domain;
};

// Replaces what is known for the interface.
void setInterfaceDns(const InterfaceDns& entry);
void clearInterface(const std::string& interfaceName);
std::optional<InterfaceDns> interfaceDns(const std::string& interfaceName);
std::vector<InterfaceDns> all();

// Flushes the resolver cache: recorded; always succeeds.
bool flushCache();
unsigned flushCount();

// Forgets everything (tests).
void reset();

}  // namespace qor::platform::resolvconf
