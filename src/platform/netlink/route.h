#pragma once
// IPv4 forward table of the main routing table, shaped after the calls the
// tunnel engine makes: a sorted table read with a two-call size protocol,
// create and delete of single rows, Windows-style status values.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <linux/netlink.h>
#include <netinet/in.h>

namespace qor::platform::netlink {

// Status values the route code reacts to.
enum RouteStatus : uint32_t {
    kRouteOk = 0,
    kRouteAccessDenied = 5,
    kRouteBufferTooSmall = 122,
    kRouteBadArguments = 160,  // makes the caller retry with another metric/type
    kRouteNotFound = 1168,     // interface (or route) unknown
    kRouteAlreadyExists = 5010,
    kRouteGenericFailure = 31,
};

enum RouteType : uint32_t { kRouteTypeDirect = 3, kRouteTypeIndirect = 4 };

// One row; addresses in network byte order like the system structure.
struct ForwardRow {
    uint32_t dest = 0;
    uint32_t mask = 0;
    uint32_t policy = 0;
    uint32_t nextHop = 0;
    uint32_t ifIndex = 0;
    uint32_t type = 0;
    uint32_t proto = 0;
    uint32_t age = 0;
    uint32_t nextHopAS = 0;
    uint32_t metric1 = 0;
    uint32_t metric2 = 0;
    uint32_t metric3 = 0;
    uint32_t metric4 = 0;
    uint32_t metric5 = 0;
    bool operator==(const ForwardRow&) const = default;
};

// Maps a negative errno from the kernel to the status above.
uint32_t routeStatusFromErrno(int negErrno);

// Whether a route stands; unknown when the table could not be read.
enum class RoutePresence { Present, Absent, Unknown };

// The routing protocol the root helper marks its rows with (a number
// iproute2's rt_protos leaves unassigned; "static" is the administrator's).
// A row whose `proto` is this one is added with it, and deleted only where
// the kernel's row carries it: never an administrator's identical static
// row. Every other row is added as static.
inline constexpr uint32_t kHelperRouteProto = 213;

// Whether `have` (a row of the table) is exactly the static route `want`
// names: destination, mask, next hop, metric, and interface (any, when
// `want` names none); a static row or the helper's, or only the helper's
// when `want` is one of its own.
bool sameStaticRoute(const ForwardRow& want, const ForwardRow& have);

// The rows of one rtnetlink IPv4 route message (one per next hop of a
// multipath route; none for other families or types) and its table.
std::vector<ForwardRow> routeRows(const nlmsghdr* msg, uint32_t* table);

class IRouteTable {
public:
    virtual ~IRouteTable() = default;
    // Two-call protocol: with rows == nullptr or *count too small, returns
    // kRouteBufferTooSmall and sets *count to the rows needed.
    virtual uint32_t getForwardTable(ForwardRow* rows, size_t* count, bool sorted) = 0;
    // Every route is added static (whatever proto the row carries).
    virtual uint32_t createForwardEntry(const ForwardRow& row) = 0;
    // A row with a protocol (proto != 0, as the rows the engine adds carry)
    // deletes exactly the static route of its metric1; without one (proto
    // 0, a "route delete" command) the first static route of that
    // destination, mask, next hop and interface, whatever its metric.
    virtual uint32_t deleteForwardEntry(const ForwardRow& row) = 0;
    // Whether the table holds exactly the static route `row` names (see
    // sameStaticRoute). This reads the whole table, asking again while it
    // grows between the two calls; a table that can look a route up
    // overrides it.
    virtual RoutePresence holdsRoute(const ForwardRow& row);
};

// Reads and changes the kernel's main table over rtnetlink. Thread-safe:
// each call opens its own netlink socket.
class LinuxRouteTable : public IRouteTable {
public:
    uint32_t getForwardTable(ForwardRow* rows, size_t* count, bool sorted) override;
    uint32_t createForwardEntry(const ForwardRow& row) override;
    uint32_t deleteForwardEntry(const ForwardRow& row) override;
    // Looks the one route up (the kernel's match for its destination) and
    // reads only the main table's static routes of its interface when
    // another route is the match; never the whole table.
    RoutePresence holdsRoute(const ForwardRow& row) override;

    // The whole table at once, sorted by destination, mask and metric (the
    // kernel's order among equals); a multipath route gives one row per hop.
    static int dump(std::vector<ForwardRow>& out);
};

// The on-link IPv6 route of a network through an interface (main table,
// static). 0 or a negative errno.
int addIpv6OnLinkRoute(int index, const in6_addr& network, uint8_t prefixLen);
int deleteIpv6OnLinkRoute(int index, const in6_addr& network, uint8_t prefixLen);
// The same through a next hop on that interface (a deletion matches the
// next hop too).
int addIpv6Route(int index, const in6_addr& network, uint8_t prefixLen, const in6_addr& gateway);
int deleteIpv6Route(int index, const in6_addr& network, uint8_t prefixLen, const in6_addr& gateway);
// The network part of an address for a prefix length.
in6_addr ipv6Network(const in6_addr& address, uint8_t prefixLen);

// Process-wide table used by the engine; Linux by default, replaceable by tests.
std::shared_ptr<IRouteTable> routeTable();
void setRouteTable(std::shared_ptr<IRouteTable> table);  // nullptr restores Linux

}  // namespace qor::platform::netlink
