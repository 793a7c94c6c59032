#pragma once
// Network-namespace fixture for root tests.
//
// enterPrivateNetns() moves the calling thread (call it first thing in a test
// process, before any thread starts) into a fresh network namespace with "lo"
// up; everything the test does to links, addresses, routes and nftables then
// stays there and vanishes with the process.
//
// PeerNamespace creates a second, named namespace (/run/netns/<name>) joined
// to the current one by a veth pair with one IPv4 address on each end, and
// removes both again when destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qor::testing::netns {

// Empty on success, else why the test must be skipped (not root, no
// namespaces, ...).
std::string enterPrivateNetns();

// True when the process may create network namespaces and TUN devices.
bool haveRoot();
bool haveTun();

struct PeerConfig {
    std::string name;          // namespace name; also prefixes nothing else
    std::string localIf;       // veth end that stays here
    std::string peerIf;        // veth end inside the peer namespace
    std::string localAddr;     // dotted IPv4, e.g. "10.200.1.1"
    std::string peerAddr;      // e.g. "10.200.1.2"
    uint8_t prefixLen = 24;
};

class PeerNamespace {
public:
    // nullptr with *error set on failure (nothing is left behind then).
    static std::unique_ptr<PeerNamespace> create(const PeerConfig& cfg, std::string* error);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    const PeerConfig& config() const { return cfg_; }
    int fd() const { return fd_; }                 // namespace handle (O_RDONLY)
    std::string path() const;                      // /run/netns/<name>
    int localIndex() const { return localIndex_; }

    // Runs fn on a short-lived thread that has joined the peer namespace and
    // returns its result; -1 when the thread could not join.
    int runIn(const std::function<int()>& fn) const;

private:
    PeerNamespace() = default;
    PeerConfig cfg_;
    int fd_ = -1;
    int localIndex_ = 0;
    bool mounted_ = false;
};

}  // namespace qor::testing::netns
