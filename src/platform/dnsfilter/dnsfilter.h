#pragma once
// Packet-filter engine for the DNS-leak filters, shaped after the calls the
// tunnel engine makes: an engine handle (dynamic: its filters vanish with it),
// a persistent sublayer, filters on the outbound-connect layers.
//
// The Linux backend maps a dynamic engine handle to an nftables table owned by
// the handle's netlink socket: the kernel drops the table when the handle is
// closed or the last copy of that socket goes (the process dies, and any
// process it handed a copy to has ended). Loopback traffic never leaves the machine, so
// the table lets it pass (a local stub resolver listens there). "This
// program's own" traffic is this process's own sockets only, never every
// process of its uid nor what it starts: the sockets it must send outside
// the tunnel carry a firewall mark (markOwnSocket) and the filter matches
// the mark. The sublayer is only recorded: nftables has no counterpart with
// a filtering effect.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::platform::dnsfilter {

using Status = uint32_t;
constexpr Status kOk = 0;
constexpr Status kNotFound = 1168;
constexpr Status kAlreadyExists = 0x80320009;  // sublayer or filter already there
constexpr Status kSubLayerNotFound = 0x80320007;
constexpr Status kInvalidHandle = 6;
constexpr Status kEngineFailure = 0x80320001;

using EngineHandle = uint64_t;  // 0: none

struct Guid {
    uint8_t bytes[16] = {};
    bool operator==(const Guid&) const = default;
};

enum class Layer { ConnectV4, ConnectV6 };
enum class Action : uint32_t { Block = 0x1001, Permit = 0x1002 };

struct Condition {
    enum class Field { RemotePort, AppId, LocalInterface } field;
    uint16_t port = 0;
    std::vector<uint8_t> appId;
    uint64_t luid = 0;
    bool operator==(const Condition&) const = default;
};

struct Filter {
    std::wstring displayName;
    Guid subLayerKey;
    Layer layer = Layer::ConnectV4;
    Action action = Action::Permit;
    std::optional<uint8_t> weight;  // empty: the engine assigns one (lowest)
    std::vector<Condition> conditions;
    bool operator==(const Filter&) const = default;
};

// The leak guard: while the tunnel stands, what would leave the machine
// outside it is dropped. Let through are loopback, the tunnel's interface
// (a TUN device; another is refused), this program's own traffic (its
// exemption: the access servers are reached so, never by every process),
// the private and link-local parts of the networks the machine is on
// (10/8, 172.16/12, 192.168/16, 169.254/16, each through its own link only),
// DHCP requests to the broadcast address (ARP is no IP and passes), and of
// IPv6 only link-local and neighbour discovery: the tunnel carries IPv4. A
// public network the link claims as local is not let out: it goes into the
// tunnel or nowhere. The engine reads the on-link networks from the
// machine's own addresses at each put, so no caller can widen them.
struct LeakGuard {
    std::string interfaceName;  // the tunnel's
    bool operator==(const LeakGuard&) const = default;
};

// The networks the leak guard lets out on one link: the parts of its on-link
// networks that lie in the private and link-local ranges. `index` is the
// interface's; addresses of `tunnelIndex` and of loopback are left out.
struct LocalLink {
    int index = 0;
    std::vector<std::pair<uint32_t, uint8_t>> nets;  // network order, sorted, no duplicates
    bool operator==(const LocalLink&) const = default;
};
struct OnLinkAddress {
    int index = 0;
    uint32_t address = 0;  // the on-link side (the peer on a point-to-point address), network order
    uint8_t prefixLen = 0;
};
std::vector<LocalLink> privateOnLinkNets(const std::vector<OnLinkAddress>& addresses, int tunnelIndex);

struct SubLayer {
    Guid key;
    std::wstring displayName;
    std::wstring description;
    uint32_t flags = 0;
    uint16_t weight = 0;
    bool operator==(const SubLayer&) const = default;
};

class IFilterEngine {
public:
    virtual ~IFilterEngine() = default;
    virtual Status engineOpen(bool dynamic, EngineHandle* handle) = 0;
    virtual Status engineClose(EngineHandle handle) = 0;
    virtual Status subLayerGetByKey(EngineHandle handle, const Guid& key) = 0;  // kOk when found
    virtual Status subLayerAdd(EngineHandle handle, const SubLayer& layer) = 0;
    virtual Status filterAdd(EngineHandle handle, const Filter& filter, uint64_t* id) = 0;
    virtual Status convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) = 0;
    virtual Status appIdFromFileName(const std::wstring& path, std::vector<uint8_t>* appId) = 0;
    // The descriptors that keep a dynamic handle's filters in force: a
    // process holding a copy of them keeps the filters standing after this
    // one has ended (none where nothing outside the handle keeps them).
    virtual std::vector<int> keepAliveDescriptors(EngineHandle) { return {}; }
    // Puts the leak guard in, or replaces its rules in one step (never
    // open in between); kOk when it stands as given. Where the engine has
    // no such table, nothing is done.
    virtual Status leakGuardPut(const LeakGuard&) { return kOk; }
    // Takes it out; kOk when it is gone (or never was).
    virtual Status leakGuardRemove() { return kOk; }
};

// How this program's own traffic is recognised.
struct Exemption {
    enum class Kind { Cgroup, Mark };
    Kind kind = Kind::Mark;
    std::string cgroupDir;  // Cgroup: the program's own cgroup (absolute path)
    std::string parentDir;  // Cgroup: where the process came from
    std::string nftPath;    // Cgroup: that cgroup as nftables names it
    int level = 0;          // Cgroup: its depth in the v2 hierarchy
    uint32_t mark = 0;      // Mark
};

// The firewall mark of the program's own sockets: the one exemption. A
// mark is a socket's: nothing a program starts inherits it, and no process
// is moved anywhere to be exempt.
constexpr uint32_t kOwnTrafficMark = 0x71D50053;

// The exemption in force: the source's (below) when one is set, else this
// process's mark.
Exemption ownExemption();
// The cgroup the process is in ("" without cgroup v2): where an older
// version made its cgroups, which a start removes once empty
// (leftovers::removeEmptyCgroups).
std::string cgroupParent();
// Marks a socket of the program's own as exempt (SO_MARK); true on success.
bool markOwnSocket(int fd);

// Whose traffic the rules treat as "own", one seam for both sides of the
// root helper: by default this process's marked sockets; set, the source's. The client sets the exemption
// the helper made for it (its sockets then go to the helper to be marked);
// the helper sets its client's (givenExemption), so its rules exempt the
// client and not the helper. While one is set, ownExemption() gives its
// exemption and markOwnSocket() hands the socket to it.
// nullptr restores the process's own.
class IExemptionSource {
public:
    virtual ~IExemptionSource() = default;
    virtual Exemption exemption() = 0;
    virtual bool markSocket(int fd) = 0;
};
void setExemptionSource(std::shared_ptr<IExemptionSource> source);
// A source giving `e`, made by this process for another one; a socket is
// marked here with the program's mark.
std::shared_ptr<IExemptionSource> givenExemption(const Exemption& e);

// The application id an exemption is carried in, and back.
std::vector<uint8_t> appIdFor(const Exemption& e);
std::optional<Exemption> exemptionFromAppId(const std::vector<uint8_t>& appId);

// Locates cgroup v2 from the text of /proc/self/mountinfo and /proc/self/cgroup:
// the mount point and the process's cgroup path inside it (nullopt when v2
// is not mounted or the process has no v2 entry).
struct CgroupLocation {
    std::string mountPoint;
    std::string path;  // "/" for the root
};
std::optional<CgroupLocation> locateCgroup2(const std::string& mountinfo, const std::string& procCgroup);

// nftables backend.
class NftFilterEngine : public IFilterEngine {
public:
    NftFilterEngine();
    ~NftFilterEngine() override;
    Status engineOpen(bool dynamic, EngineHandle* handle) override;
    Status engineClose(EngineHandle handle) override;
    Status subLayerGetByKey(EngineHandle handle, const Guid& key) override;
    Status subLayerAdd(EngineHandle handle, const SubLayer& layer) override;
    Status filterAdd(EngineHandle handle, const Filter& filter, uint64_t* id) override;
    Status convertInterfaceIndexToLuid(uint32_t ifIndex, uint64_t* luid) override;
    Status appIdFromFileName(const std::wstring& path, std::vector<uint8_t>* appId) override;
    // The netlink socket that owns the handle's table.
    std::vector<int> keepAliveDescriptors(EngineHandle handle) override;
    // A table "qor_leakguard_<pid>" owned by a socket of its own: it goes
    // with this process however it ends, as the tunnel's device does, and
    // no other process can take it out or change it. Its socket is not
    // passed to programs this one runs. kEngineFailure when the interface
    // is not a TUN device here. Rules the same as last put are not sent
    // again.
    Status leakGuardPut(const LeakGuard& spec) override;
    Status leakGuardRemove() override;

    // Name of the table behind a dynamic handle ("" for none); for tests.
    std::string tableName(EngineHandle handle) const;
    // The nft rule text a filter becomes (empty when it cannot be expressed).
    static std::string ruleText(const Filter& filter);

private:
    struct Session;
    static bool openOwnedTable(Session& s, const std::string& table, const std::string& rules);
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<SubLayer> subLayers_;  // persistent for the life of the process
    uint64_t nextHandle_ = 1;
    uint64_t nextFilterId_ = 1;
    std::unique_ptr<Session> leakGuard_;  // mutex_
    std::string leakGuardText_;           // mutex_: the rules last put in
};

// The leak guard's text for nft on an existing owned table of that name
// (its chain flushed and filled in the same step; empty when the names
// cannot be used); own is this program's exemption.
// `links` names each link by its interface name (safe names only).
struct NamedLink {
    std::string name;
    std::vector<std::pair<uint32_t, uint8_t>> nets;
};
std::string leakGuardText(const std::string& table, const LeakGuard& spec, const Exemption& own,
                          const std::vector<NamedLink>& links);

// The fail-closed table: a table that no socket owns, so it outlives the
// program and every process it started, dropping what would carry a lookup
// outside the tunnel (TCP and UDP to port 53, IPv4 and IPv6, and anything to
// the tunnel's DNS servers), except on loopback, through the tunnel's
// interface and from this program itself (its exemption). Put in before the
// machine's resolver names the tunnel's servers and taken out once the
// machine's own resolver is back, it keeps lookups from leaving in the clear
// however the program ends.
struct ClosedDns {
    std::string table;              // closedDnsTableName's
    std::string interfaceName;      // the tunnel's
    std::vector<uint32_t> servers;  // the tunnel's DNS servers, IPv4, network order
};
// The names of fail-closed tables: "qor_dnsclosed_", the process id, '_'
// and 8 lower-case hex digits (a random part, so a later process with the
// same id names another). Only such a table is ever put in or taken out: a
// record that names any other (an administrator's) is not the program's.
std::string closedDnsTableName(pid_t pid, uint32_t random);
bool isClosedDnsTable(const std::string& table);
// The table's text for nft, replacing one of that name in the same step
// (empty when the names cannot be used); own is this program's exemption.
std::string closedDnsText(const ClosedDns& spec, const Exemption& own);
// Puts the table in (one of that name is replaced at once, never left
// open); false with the reason logged.
bool closeOutsideDns(const ClosedDns& spec);
// Takes the table out; true when it is gone (or never was). False for a
// name that is not a fail-closed table's, which is left alone.
bool reopenOutsideDns(const std::string& table);

// Keeps a fail-closed table standing while it lives: no socket owns the
// table, so a firewall reload (`nft flush ruleset`) takes it out, and a
// kill of the program and its guard after that would let lookups leave in
// the clear. A thread hears every change to the ruleset and puts the table
// back, as spec and the exemption in force at the start name it, whenever
// it is gone. Its end leaves the table as it is.
class ClosedDnsKeeper {
public:
    explicit ClosedDnsKeeper(const ClosedDns& spec);
    ~ClosedDnsKeeper();
    ClosedDnsKeeper(const ClosedDnsKeeper&) = delete;
    ClosedDnsKeeper& operator=(const ClosedDnsKeeper&) = delete;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Process-wide engine: nftables by default, replaceable by tests.
std::shared_ptr<IFilterEngine> filterEngine();
void setFilterEngine(std::shared_ptr<IFilterEngine> engine);  // nullptr restores nftables

}  // namespace qor::platform::dnsfilter
