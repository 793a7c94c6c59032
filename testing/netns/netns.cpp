#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/netlink/address.h"
#include "platform/netlink/link.h"

namespace qor::testing::netns {
namespace nl = qor::platform::netlink;
namespace {

std::string errText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err < 0 ? -err : err);
}

int bringLoUp() {
    nl::LinkInfo lo;
    int rc = nl::linkByName("lo", lo);
    if (rc != 0) return rc;
    return nl::setLinkUp(lo.index, true);
}

bool parse(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = a.s_addr;
    return true;
}

}  // namespace

bool haveRoot() { return geteuid() == 0; }

bool haveTun() { return access("/dev/net/tun", R_OK | W_OK) == 0; }

std::string enterPrivateNetns() {
    if (!haveRoot()) return "needs root (network namespaces)";
    if (unshare(CLONE_NEWNET) != 0) return errText("unshare(CLONE_NEWNET) failed", errno);
    int rc = bringLoUp();
    if (rc != 0) return errText("bringing lo up failed", rc);
    return {};
}

std::string PeerNamespace::path() const { return "/run/netns/" + cfg_.name; }

std::unique_ptr<PeerNamespace> PeerNamespace::create(const PeerConfig& cfg, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<PeerNamespace> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    uint32_t localAddr = 0, peerAddr = 0;
    if (cfg.name.empty() || cfg.name.find('/') != std::string::npos)
        return fail("bad namespace name");
    if (!parse(cfg.localAddr, localAddr) || !parse(cfg.peerAddr, peerAddr) || cfg.prefixLen > 32)
        return fail("bad address");

    std::unique_ptr<PeerNamespace> ns(new PeerNamespace());
    ns->cfg_ = cfg;

    // A thread of its own makes the namespace, so the caller's stays as it is.
    int nsFd = -1, loRc = 0, err = 0;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        nsFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) err = errno;
        else loRc = bringLoUp();
    });
    maker.join();
    if (nsFd < 0) return fail(errText("creating the peer namespace failed", err));
    ns->fd_ = nsFd;  // the destructor cleans up from here on
    if (loRc != 0) return fail(errText("lo up in the peer namespace failed", loRc));

    // Give it a name the way the usual tools expect.
    mkdir("/run/netns", 0755);
    std::string p = ns->path();
    umount2(p.c_str(), MNT_DETACH);  // a leftover of a crashed run
    int f = open(p.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
    if (f < 0) return fail(errText("creating the namespace file failed", errno));
    close(f);
    std::string src = "/proc/self/fd/" + std::to_string(nsFd);
    if (mount(src.c_str(), p.c_str(), "none", MS_BIND, nullptr) != 0) {
        int e = errno;
        unlink(p.c_str());
        return fail(errText("bind-mounting the namespace failed", e));
    }
    ns->mounted_ = true;

    int rc = nl::addVethPair(cfg.localIf, cfg.peerIf, nsFd);
    if (rc != 0) return fail(errText("creating the veth pair failed", rc));
    nl::LinkInfo local;
    rc = nl::linkByName(cfg.localIf, local);
    if (rc != 0) return fail(errText("finding the local veth end failed", rc));
    ns->localIndex_ = local.index;
    rc = nl::addIpv4Address(local.index, localAddr, cfg.prefixLen);
    if (rc == 0) rc = nl::setLinkUp(local.index, true);
    if (rc != 0) return fail(errText("configuring the local veth end failed", rc));

    rc = ns->runIn([&] {
        nl::LinkInfo peer;
        int r = nl::linkByName(cfg.peerIf, peer);
        if (r == 0) r = nl::addIpv4Address(peer.index, peerAddr, cfg.prefixLen);
        if (r == 0) r = nl::setLinkUp(peer.index, true);
        return r;
    });
    if (rc != 0) return fail(errText("configuring the peer veth end failed", rc));
    return ns;
}

int PeerNamespace::runIn(const std::function<int()>& fn) const {
    int result = -1;
    std::thread t([&] {
        if (setns(fd_, CLONE_NEWNET) != 0) return;
        result = fn();
    });
    t.join();
    return result;
}

PeerNamespace::~PeerNamespace() {
    if (localIndex_ > 0) nl::deleteLink(localIndex_);  // takes the peer end with it
    if (mounted_) {
        std::string p = path();
        umount2(p.c_str(), MNT_DETACH);
        unlink(p.c_str());
    }
    if (fd_ >= 0) close(fd_);
}

}  // namespace qor::testing::netns
