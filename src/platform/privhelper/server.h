#pragma once
// The root helper's side: each request of its one client checked against
// the tunnel's job and carried out with the real backends (tun, netlink,
// the nftables engine, the resolver, leftovers), and everything the client
// was given taken back the moment its connection ends, however it ended.
// What is not the tunnel's own (another device, a route elsewhere, a table
// or path of the caller's choosing, an unknown op or field) is refused and
// logged.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netlink/route.h"
#include "platform/privhelper/protocol.h"

namespace qor::platform::privhelper {

// What one tunnel may hold at once: what a tunnel uses, with room to spare;
// a request past it is refused. Each tunnel of a connection starts from
// nothing.
struct SessionLimits {
    size_t servers = 64;
    size_t routes = 512;  // through the device, with the route list's
    size_t pins = 64;
    size_t addresses = 4;
    size_t ownSockets = 64;      // marked and still held by the client
    size_t bufferedSockets = 4;  // of those, given a root client's buffers
};

// One client's connection: what it was granted, and the give-back. A
// tunnel's state (the device, the machine's tunnel-owner claim, its access
// servers, pins, routes, addresses, filters, leak guard and resolver entry)
// belongs to that tunnel: it goes back when the device goes, and the
// connection serves the next tunnel as a new one.
class Session {
public:
    // `peer`: the client's credentials as the kernel gave them (SO_PEERCRED);
    // `pidfd`: that same process, taken at accept (its descriptors are read
    // only while it still is that process).
    Session(const ucred& peer, OwnedFd pidfd, SessionLimits limits = {});
    ~Session();  // gives back
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The reply to one decoded request. `passed` is a descriptor that came
    // with it; `outFd` receives one to send with the reply (the helper's copy
    // is closed once sent).
    Fields handle(const Fields& request, OwnedFd passed, OwnedFd& outFd);
    // The reply to a datagram that is no request (oversized, malformed),
    // logged within the account's bound as every refusal is.
    Fields refuseUnread(const std::string& why);
    // Takes back what the client holds: resolver, leak guard, filter tables,
    // routes and pins, addresses, the device, the exemption. Once; later calls
    // do nothing.
    void giveBack();
    // Ends the tunnel when the device made for it is gone (the client closed
    // its descriptor, or anyone removed it): what the tunnel held goes back
    // and the connection goes on. Cheap while no device stands.
    void checkDevice();
    // Whether a tunnel's device stands for this connection.
    bool deviceOpen() const { return index_ > 0; }
    // Whether the client still holds any of its tunnel's outward parts:
    // routes or pins, the DNS guard, the leak guard, the resolver entry.
    // (The device and the exemption go back with the connection.)
    bool holdsTunnel() const;

private:
    Fields refuse(const std::string& op, const std::string& why);
    Fields dispatch(Op op, const std::string& name, const Fields& args, OwnedFd passed, OwnedFd& outFd);
    Fields address(bool add, const Fields& args);
    Fields route(bool add, const Fields& args);
    Fields pin(bool add, const Fields& args);
    Fields addRow(const std::string& op, const netlink::ForwardRow& row, bool isPin);
    Fields deleteRow(const netlink::ForwardRow& row);
    Fields dnsGuardPut();
    Fields leakGuardPut();
    Fields ownSocket(OwnedFd passed);
    // Gives back the tunnel's state, the device included (when it is still
    // the one made here); the connection's own (the exemption) stays.
    void endTunnel(const std::string& why);
    // The client's exemption, made on first need (the rules that exempt
    // "own" traffic must name the client's, never the helper's): the mark
    // its own sockets carry, given to each it hands over (`own-socket`).
    const dnsfilter::Exemption& exemption();
    dnsfilter::NftFilterEngine& engine();
    bool ownIndex(const std::string& field) const;

    ucred peer_;
    OwnedFd pidfd_;
    SessionLimits limits_;
    bool hello_ = false;
    std::string device_;
    int index_ = 0;
    std::set<uint32_t> servers_;
    std::vector<netlink::ForwardRow> routes_;  // added, not yet deleted (pins among them)
    struct Address {
        uint32_t local, peer;
        uint8_t prefix;
    };
    std::vector<Address> addresses_;
    std::unique_ptr<dnsfilter::NftFilterEngine> engine_;
    dnsfilter::EngineHandle dnsGuard_ = 0;  // the DNS guard's table, while it stands
    bool leakGuard_ = false;
    std::optional<std::string> resolverApplied_;
    std::optional<dnsfilter::Exemption> exemption_;
    std::set<ino_t> marked_;    // sockets of the client's marked in this tunnel
    std::set<ino_t> buffered_;  // of those, the ones given larger buffers
    bool ownsTunnel_ = false;   // the machine's tunnel-owner lock taken for this tunnel
    bool givenBack_ = false;
};

// The client process behind a connected socket, as a pidfd: SO_PEERPIDFD
// where the kernel has it, else pidfd_open of the SO_PEERCRED pid, kept
// only when that process still has the uid the credentials name.
OwnedFd peerPidfd(int sock, const ucred& peer);

// Removes the persistent TUN devices the helper made (the program's name,
// "qortap" and digits, and the helper's mark as their alias): a client may
// have made its device persistent to keep it past its connection. Another
// program's device stays, whatever its name. The number removed.
int removeStrayDevices();

// What each account's connections log is bounded per minute, however
// often it reconnects; this says the counts of lines left out that were
// not said yet (the helper's end).
void logLeftOutLines();

// Whether the peer of `sock` may be served: its uid is `allowedUid` or
// root. `peer` receives its credentials.
bool peerAllowed(int sock, uid_t allowedUid, ucred* peer);

// How long a helper told to end waits for its client to take the tunnel
// down itself before it gives back what is left.
inline constexpr std::chrono::milliseconds kEndingBound{3000};

// Serves the connected client on `sock` (its peer already checked) until
// the connection ends, then gives back. Once `stopFd` (>= 0) becomes
// readable the client is sent the ending notice and served on until it
// closes, holds nothing of its tunnel any more, or `endingBound` has
// passed. `stopFd` is never read, so it stays readable for the caller.
void serveConnection(int sock, const ucred& peer, int stopFd,
                     std::chrono::milliseconds endingBound = kEndingBound);

// Serves clients accepted on `listenFd` one at a time (others wait in the
// backlog) until `stopFd` becomes readable. A peer whose uid is neither
// `allowedUid` nor root gets one "refused" and is closed.
void serveListener(int listenFd, uid_t allowedUid, int stopFd,
                   std::chrono::milliseconds endingBound = kEndingBound);

// Where a listening socket was bound: its folder as opened then, its name
// there, and the socket file it made. Removed at the end only from that
// folder, and only while the name is still that socket: a folder renamed
// and a link planted at the old path never lead root elsewhere.
struct BoundName {
    OwnedFd folder;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
};
// Removes the bound socket's name; false when it was no longer there or no
// longer that socket (it is then left alone).
bool removeBoundName(const BoundName& bound);

// A listening SOCK_SEQPACKET socket at `path`, mode 0600 and owned by
// `uid`. The folder is opened once and checked as the state folders are
// (netcmdlock's rule: root's or uid's, writable by nobody else, reached
// without a link); the socket is bound with its mode already set and given
// to uid through that folder's descriptor without following a link, so no
// name is acted on that another account could change. A socket left at
// `path` is replaced, anything else there is refused. -1 and `error` set
// when it cannot be made. `bound` (when given) receives where it was bound.
int listenAt(const std::string& path, uid_t uid, std::string* error, BoundName* bound = nullptr);

}  // namespace qor::platform::privhelper
