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

// One client's connection: what it was granted, and the give-back.
class Session {
public:
    // `peer`: the client's credentials as the kernel gave them (SO_PEERCRED).
    explicit Session(const ucred& peer);
    ~Session();  // gives back
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The reply to one decoded request. `passed` is a descriptor that came
    // with it; `outFd` receives one to send with the reply (the helper's copy
    // is closed once sent).
    Fields handle(const Fields& request, OwnedFd passed, OwnedFd& outFd);
    // Takes back what the client holds: resolver, leak guard, filter tables,
    // routes, its cgroup. Once; later calls do nothing.
    void giveBack();

private:
    Fields refuse(const std::string& op, const std::string& why);
    Fields dispatch(const std::string& op, const Fields& args, OwnedFd passed, OwnedFd& outFd);
    Fields route(bool add, const Fields& args);
    Fields filterAdd(const Fields& args);
    // The client's exemption, made on first need (the rules that exempt
    // "own" traffic must name the client's, never the helper's).
    const dnsfilter::Exemption& exemption();
    dnsfilter::NftFilterEngine& engine();
    bool ownIndex(const std::string& field) const;

    ucred peer_;
    bool hello_ = false;
    std::string device_;
    int index_ = 0;
    std::set<uint32_t> servers_;
    std::vector<netlink::ForwardRow> routes_;  // added, not yet deleted
    std::unique_ptr<dnsfilter::NftFilterEngine> engine_;
    std::set<dnsfilter::EngineHandle> handles_;
    bool leakGuard_ = false;
    std::optional<std::string> resolverApplied_;
    std::optional<dnsfilter::Exemption> exemption_;
    bool givenBack_ = false;
};

// Whether the peer of `sock` may be served: its uid is `allowedUid` or
// root. `peer` receives its credentials.
bool peerAllowed(int sock, uid_t allowedUid, ucred* peer);

// Serves the connected client on `sock` (its peer already checked) until
// the connection ends or `stopFd` (>= 0) becomes readable, then gives back.
void serveConnection(int sock, const ucred& peer, int stopFd);

// Serves clients accepted on `listenFd` one at a time (others wait in the
// backlog) until `stopFd` becomes readable. A peer whose uid is neither
// `allowedUid` nor root gets one "refused" and is closed.
void serveListener(int listenFd, uid_t allowedUid, int stopFd);

// A listening SOCK_SEQPACKET socket at `path`, mode 0600 and owned by
// `uid`. Its folder must be root's or uid's and writable by nobody else; a
// socket left at `path` is replaced, anything else there is refused. -1 and
// `error` set when it cannot be made.
int listenAt(const std::string& path, uid_t uid, std::string* error);

}  // namespace qor::platform::privhelper
