/*
 * Opens TUN interfaces and answers driver-style control codes by changing links, addresses and
 * resolver settings. The configuration codes only store values in the Device; a media status of
 * connected then applies them, so they have to come first. Connecting also records the address in
 * a table keyed by interface index, from which leases are released and renewed without the Device
 * at hand. Destroying the Device takes its entry out again and undoes what would outlive the
 * descriptor.
 */
#include "platform/tun/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/adapters/adapters.h"
#include "platform/backends/backends.h"
#include "platform/kernel/calllog.h"
#include "platform/kernel/kernel.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/textform/textform.h"

namespace qor::platform::tun {
namespace {

namespace k = qor::platform::kernel;
namespace nl = qor::platform::netlink;

std::mutex gInfoMutex;
DriverInfo gInfo;

void record(const std::string& text) {
    k::callLog().record("tun", text);
}

std::string dotted(uint32_t netOrder) {
    return textform::dottedQuad(netOrder);
}

std::string hex(uint32_t code) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%06X", code);
    return b;
}

// Lets a branch set the last error and return false in one statement.
bool fail(uint32_t error) {
    k::setLastError(error);
    return false;
}

// Copies instead of casting because the caller's buffer may be unaligned. The index counts 32-bit
// words, so i = 2 reads bytes 8 to 11; the caller checks the length first. Byte order is left as
// it came.
uint32_t readU32(const void* in, int i) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(in) + 4 * i, 4);
    return v;
}

// The leases of the devices this process holds, by interface index.
struct Lease {
    uint32_t local = 0, peer = 0;  // network order; peer 0: not point-to-point
    uint8_t prefix = 0;
    // A released lease keeps its entry with this false, so a renewal still knows which address to
    // put back.
    bool held = false;  // the address is on the interface
};
std::mutex gLeaseMutex;
std::map<int, Lease> gLeases;

// Returns 0 or a negative errno. Finding the address already there on add, or already gone on
// delete, counts as success because the wanted state is reached.
int applyLease(int index, const Lease& l, bool set) {
    int rc = set ? nl::addIpv4Address(index, l.local, l.prefix, l.peer)
                 : nl::deleteIpv4Address(index, l.local, l.prefix, l.peer);
    if (set && rc == -EEXIST) rc = 0;
    if (!set && rc == -EADDRNOTAVAIL) rc = 0;
    return rc;
}

uint32_t changeLease(int index, bool set) {
    // Held across the netlink call too, so two callers cannot both act on the same old value of
    // held.
    std::lock_guard lock(gLeaseMutex);
    auto it = gLeases.find(index);
    // Entries come from mediaConnect, so an interface that never got an address through it has
    // nothing to release or renew.
    if (it == gLeases.end()) return k::err::NotSupported;
    Lease& l = it->second;
    if (l.held == set) return k::err::Success;
    const int rc = applyLease(index, l, set);
    record(std::string(set ? "lease renewed " : "lease released ") + dotted(l.local) +
           (rc ? " failed errno " + std::to_string(-rc) : std::string()));
    if (rc != 0) return k::errorFromErrno(-rc);
    // Changed only after the kernel accepted the request; after a failure the same call can be
    // tried again.
    l.held = set;
    return k::err::Success;
}

// Asks the kernel on each call instead of trusting a remembered flag. A negative or rejected
// descriptor counts as not persistent.
bool persistent(int fd) {
    ifreq ifr{};
    return fd >= 0 && ::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_PERSIST);
}

}  // namespace

// Works out another user's access from the node's owner, group and mode bits, without becoming
// that user. Read and write must both be granted by the same class: with mode 0660 the owner and
// group members pass, with 0640 only the owner does.
bool nodeOpenTo(uid_t uid) {
    struct stat st {};
    if (::stat("/dev/net/tun", &st) != 0) return false;
    const auto rw = [&](mode_t r, mode_t w) { return (st.st_mode & r) && (st.st_mode & w); };
    if (uid == 0 || rw(S_IROTH, S_IWOTH)) return true;
    // For the owner the owner bits decide alone; group membership is not consulted.
    if (st.st_uid == uid) return rw(S_IRUSR, S_IWUSR);
    if (!rw(S_IRGRP, S_IWGRP)) return false;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    // When the array is too small, getgrouplist returns -1 and stores the needed count in n. With
    // 80 groups the first call fails, the vector grows from 64 to 80 and the second call fills it.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == st.st_gid) return true;
    return false;
}

uint32_t releaseLease(int interfaceIndex) {
    return changeLease(interfaceIndex, false);
}

uint32_t renewLease(int interfaceIndex) {
    return changeLease(interfaceIndex, true);
}

void setDeviceOpener(DeviceOpener opener) {
    backends::change([&](backends::Backends& b) { b.deviceOpener = std::move(opener); });
}

void setDriverInfo(const DriverInfo& info) {
    std::lock_guard lock(gInfoMutex);
    gInfo = info;
}

DriverInfo driverInfo() {
    std::lock_guard lock(gInfoMutex);
    return gInfo;
}

// Resolves the device path to a GUID, then to an adapter and its interface name. The output is
// cleared first, so every failure leaves it empty.
uint32_t Device::open(const std::string& devicePath, std::unique_ptr<Device>& out) {
    out.reset();
    record("open " + devicePath);
    auto guid = adapters::guidFromDevicePath(devicePath);
    auto adapter = guid ? adapters::byGuid(*guid) : std::nullopt;
    // The kernel's name field holds IFNAMSIZ bytes including the terminator, so a name of exactly
    // that length is refused as well.
    if (!adapter || adapter->interfaceName.empty() || adapter->interfaceName.size() >= IFNAMSIZ)
        return k::err::FileNotFound;

    const auto set = backends::current();
    // The opener is a reference into the set obtained above, which therefore has to stay in scope
    // during the call.
    if (const DeviceOpener& opener = set->deviceOpener) {
        OpenedInterface opened;
        const uint32_t st = opener(adapter->interfaceName, opened);
        if (st != k::err::Success) {
            record("open " + adapter->interfaceName + " failed status " + std::to_string(st));
            return st;
        }
        // The opener delivers a descriptor that is already attached, so the ioctls below are
        // skipped. The Device owns it from here and closes it.
        std::unique_ptr<Device> d(new Device());
        d->fd_ = opened.fd;
        d->name_ = adapter->interfaceName;
        d->index_ = opened.index;
        record("opened " + d->name_);
        out = std::move(d);
        return k::err::Success;
    }

    // Close-on-exec keeps the descriptor out of programs this process starts; an inherited copy
    // would hold the interface open after the Device is gone.
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        int e = errno;
        return e == ENOENT ? k::err::PathNotFound : k::errorFromErrno(e);
    }
    ifreq ifr{};
    // Layer 3 packets without the extra packet information header, so each read or write starts at
    // the IP header.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copies no terminator; the zeroed structure and the length check above supply it.
    std::memcpy(ifr.ifr_name, adapter->interfaceName.c_str(), adapter->interfaceName.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int e = errno;
        ::close(fd);
        record("open " + adapter->interfaceName + " failed errno " + std::to_string(e));
        // A non-TUN link of that name is in the way just as much as a busy one.
        if (e == EINVAL) return k::err::Busy;
        return k::errorFromErrno(e);
    }
    std::unique_ptr<Device> d(new Device());
    // A granted interface would outlive a crash with the tunnel's addresses
    // and routes on it: it stays persistent only while nobody holds it.
    if (persistent(fd)) {
        if (::ioctl(fd, TUNSETPERSIST, 0UL) != 0) {
            const int e = errno;
            ::close(fd);
            return k::errorFromErrno(e);
        }
        // Tells the destructor to make the interface persistent again.
        d->wasPersistent_ = true;
    }
    d->fd_ = fd;
    // The kernel writes the name it actually attached back into the request.
    d->name_ = ifr.ifr_name;
    d->index_ = static_cast<int>(if_nametoindex(d->name_.c_str()));
    record("opened " + d->name_);
    out = std::move(d);
    return k::err::Success;
}

// Attaches to an interface for another holder, without creating a Device. Returns 0 or a negative
// errno; on success the descriptor in the output belongs to the caller, and on failure the output
// stays reset.
int openInterface(const std::string& name, OpenedInterface& out) {
    out = {};
    if (name.empty() || name.size() >= IFNAMSIZ) return -EINVAL;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int e = errno;
        ::close(fd);
        // EINVAL here is reported as busy, matching how Device::open treats a name taken by
        // another kind of link.
        return e == EINVAL ? -EBUSY : -e;
    }
    // Someone made it to outlive its holder: not ours to hand out.
    if (persistent(fd)) {
        ::close(fd);
        return -EBUSY;
    }
    out.fd = fd;
    out.index = static_cast<int>(if_nametoindex(name.c_str()));
    record("opened " + name + " for a client");
    return 0;
}

// Wraps a descriptor that is already attached, with no kernel call. Ownership passes to the
// Device, whose destructor closes it.
std::unique_ptr<Device> Device::fromDescriptor(int fd, const std::string& name) {
    std::unique_ptr<Device> d(new Device());
    d->fd_ = fd;
    d->name_ = name;
    record("adopted " + name);
    return d;
}

// The order matters: resolver settings go first, then the lease entry, then persistence, and the
// descriptor last because the ioctls need it. A non-persistent interface disappears when its last
// descriptor closes, taking its addresses along, so only a persistent one is cleaned up by hand.
Device::~Device() {
    record("close " + name_);
    resolvconf::clearInterface(name_);
    std::optional<Lease> lease;
    if (index_ > 0) {
        std::lock_guard lock(gLeaseMutex);
        // The entry is copied and erased under the lock, and the address is removed later without
        // it. From here on a renewal for this index finds nothing and cannot put the address back.
        if (auto it = gLeases.find(index_); it != gLeases.end()) {
            lease = it->second;
            gLeases.erase(it);
        }
    }
    // Must precede the check below, so an interface whose persistence was just restored is also
    // stripped of its address and set down.
    if (wasPersistent_ && ::ioctl(fd_, TUNSETPERSIST, 1UL) != 0)
        record("persistent " + name_ + " lost errno " + std::to_string(errno));
    // A persistent interface stays: what this device set on it goes now.
    if (persistent(fd_)) {
        if (lease && lease->held) applyLease(index_, *lease, false);
        nl::setLinkUp(index_, false);
        record("persistent " + name_ + " left down");
    }
    if (fd_ >= 0) ::close(fd_);
}

// Names the user who may attach to the interface, then makes it persistent so it survives this
// descriptor. The destructor will then find it persistent and leave it in place, down and without
// the held lease.
bool Device::grantAccess(uid_t owner) {
    if (fd_ < 0 || index_ <= 0) return fail(k::err::InvalidHandle);
    if (::ioctl(fd_, TUNSETOWNER, static_cast<unsigned long>(owner)) != 0 ||
        ::ioctl(fd_, TUNSETPERSIST, 1UL) != 0) {
        const int e = errno;
        record("grant " + name_ + " failed errno " + std::to_string(e));
        return fail(k::errorFromErrno(e));
    }
    record("granted " + name_ + " to uid " + std::to_string(owner));
    return true;
}

// Handles one request: true on success, otherwise false with the last error set. The returned
// count stays 0 on failure and for codes that produce no output.
bool Device::control(ControlCode code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                     uint32_t* returned) {
    uint32_t dummy = 0;
    if (!returned) returned = &dummy;
    *returned = 0;
    // With these two checks, the minimum lengths tested in the cases below also prove that the
    // pointers are not null.
    if (inLen && !in) return fail(k::err::InvalidParameter);
    if (outLen && !out) return fail(k::err::InvalidParameter);

    switch (code) {
        case ControlCode::GetVersion: {
            // Three 32-bit words: major, minor and the debug flag.
            if (outLen < 12) return fail(k::err::InvalidParameter);
            DriverInfo info = driverInfo();
            uint32_t v[3] = {info.versionMajor, info.versionMinor, info.debug ? 1u : 0u};
            std::memcpy(out, v, sizeof v);
            *returned = sizeof v;
            record("version " + std::to_string(v[0]) + "." + std::to_string(v[1]));
            return true;
        }
        case ControlCode::GetMtu: {
            if (outLen < 4) return fail(k::err::InvalidParameter);
            nl::LinkInfo li;
            // Read from the kernel on each request, so an MTU changed from outside shows up.
            if (nl::linkByIndex(index_, li) != 0) return fail(k::err::GenFailure);
            std::memcpy(out, &li.mtu, 4);
            *returned = 4;
            record("mtu " + std::to_string(li.mtu));
            return true;
        }
        case ControlCode::GetInfo: {
            DriverInfo info = driverInfo();
            std::string text = "TUN layer " + std::to_string(info.versionMajor) + "." +
                               std::to_string(info.versionMinor) + " on " + name_;
            // The terminator needs room too: "TUN layer 9.0 on tun0" has 21 characters and takes
            // 22 bytes. A shorter buffer gets nothing rather than cut text.
            if (outLen < text.size() + 1) return fail(k::err::InsufficientBuffer);
            std::memcpy(out, text.c_str(), text.size() + 1);
            *returned = static_cast<uint32_t>(text.size() + 1);
            return true;
        }
        case ControlCode::GetLogLine:
            return fail(k::err::NoMoreItems);  // the layer keeps no driver log
        case ControlCode::ConfigPointToPoint:
            if (inLen < 8) return fail(k::err::InvalidParameter);
            p2pLocal_ = readU32(in, 0);
            p2pRemote_ = readU32(in, 1);
            // Point-to-point and subnet settings exclude each other; each request clears the other
            // kind, so connecting follows the latest one.
            subnetLocal_ = subnetMask_ = 0;
            record("point-to-point " + dotted(p2pLocal_) + " " + dotted(p2pRemote_));
            return true;
        case ControlCode::ConfigTun:
            if (inLen < 12) return fail(k::err::InvalidParameter);
            subnetLocal_ = readU32(in, 0);
            // The mask is the third word; the second is required by the length check but not used.
            subnetMask_ = readU32(in, 2);
            if (nl::maskToPrefix(subnetMask_) < 0) return fail(k::err::InvalidParameter);
            p2pLocal_ = p2pRemote_ = 0;
            record("subnet " + dotted(subnetLocal_) + "/" + dotted(subnetMask_));
            return true;
        case ControlCode::ConfigDhcpMasq:
            if (inLen < 16) return fail(k::err::InvalidParameter);
            // Tested before anything is stored, so a refused request leaves the earlier values in
            // place and a stored mask always has a prefix.
            if (nl::maskToPrefix(readU32(in, 1)) < 0) return fail(k::err::InvalidParameter);
            masqLocal_ = readU32(in, 0);
            masqMask_ = readU32(in, 1);
            masqServer_ = readU32(in, 2);
            masqLease_ = readU32(in, 3);
            record("dhcp-masq " + dotted(masqLocal_) + "/" + dotted(masqMask_) + " server " +
                   dotted(masqServer_) + " lease " + std::to_string(masqLease_));
            return true;
        case ControlCode::ConfigDhcpSetOpt:
            if (!setDhcpOptions(static_cast<const uint8_t*>(in), inLen))
                return fail(k::err::InvalidParameter);
            return true;
        case ControlCode::SetMediaStatus: {
            if (inLen < 4) return fail(k::err::InvalidParameter);
            // Any nonzero word means connected.
            bool up = readU32(in, 0) != 0;
            record(std::string("media ") + (up ? "connected" : "disconnected"));
            if (up) return mediaConnect() ? true : fail(k::err::GenFailure);
            // Makes the next connect go through the address step again. The address itself is not
            // removed here, and adding it once more is harmless because an existing one is
            // accepted.
            connected_ = false;
            return nl::setLinkUp(index_, false) == 0 ? true : fail(k::err::GenFailure);
        }
        default:
            record("unknown control " + hex(static_cast<uint32_t>(code)));
            return fail(k::err::InvalidFunction);
    }
}

// What the driver's DHCP server would have made the system do: the leased
// address on the interface (towards the point-to-point peer when there is
// one) and the link up.
bool Device::mediaConnect() {
    // Without a configured address, or when already connected, only the link and resolver steps
    // run.
    if (masqLocal_ != 0 && !connected_) {
        uint32_t peer = 0;
        int prefix = nl::maskToPrefix(masqMask_);
        if (p2pRemote_ != 0) {
            peer = p2pRemote_;
            prefix = 32;
        } else if (subnetMask_ != 0) {
            prefix = nl::maskToPrefix(subnetMask_);
        }
        int rc = nl::addIpv4Address(index_, masqLocal_, static_cast<uint8_t>(prefix), peer);
        if (rc != 0 && rc != -EEXIST) {
            record("address failed errno " + std::to_string(-rc));
            return false;
        }
        record("address " + dotted(masqLocal_) + "/" + std::to_string(prefix) +
               (peer ? " peer " + dotted(peer) : std::string()));
        std::lock_guard lock(gLeaseMutex);
        // Replaces any earlier entry for this index, so release and renew use the address just
        // applied.
        gLeases[index_] = Lease{masqLocal_, peer, static_cast<uint8_t>(prefix), true};
    }
    if (nl::setLinkUp(index_, true) != 0) return false;
    // Set only once the link is up; if that failed, the next attempt repeats the address step too.
    connected_ = true;
    // A resolver that cannot be configured leaves the link up: lookups then
    // fail the way they would with a DHCP client that ignored the options,
    // and the layer has said why.
    if (dhcpDns_) resolvconf::setInterfaceDns(*dhcpDns_);
    return true;
}

// The option bytes the driver appends to its DHCP replies: code, length,
// data. DNS servers (6) and the domain (15) are kept for the connect;
// other options are accepted and have no effect here.
bool Device::setDhcpOptions(const uint8_t* p, uint32_t n) {
    // Collected in a local value and stored only after the whole buffer parsed, so malformed input
    // keeps the previous options. A successful call replaces them all instead of adding to them.
    resolvconf::InterfaceDns dns;
    dns.interfaceName = name_;
    uint32_t i = 0;
    while (i < n) {
        if (i + 2 > n) return false;
        uint8_t code = p[i], len = p[i + 1];
        // Checked before the data is touched. Code 6 with length 4 needs 6 bytes in all; given
        // only 5, 0 + 2 + 4 exceeds n and the request is refused.
        if (i + 2 + len > n) return false;
        const uint8_t* data = p + i + 2;
        if (code == 6) {
            // Each server takes four bytes, so a length of 8 yields two. A repeated option 6
            // appends further servers, while a repeated 15 overwrites the domain.
            if (len == 0 || len % 4 != 0) return false;
            for (uint32_t j = 0; j < len; j += 4) {
                uint32_t a;
                std::memcpy(&a, data + j, 4);
                dns.servers.push_back(a);
            }
        } else if (code == 15) {
            dns.domain.assign(reinterpret_cast<const char*>(data), len);
        }
        // Moves on by at least the two header bytes, so an option of length 0 cannot stall the
        // loop.
        i += 2u + len;
    }
    record("dhcp-options " + std::to_string(n) + " bytes");
    // The servers reach the system when the adapter connects, as a lease
    // with these options would hand them out.
    dhcpDns_ = dns;
    return true;
}

}  // namespace qor::platform::tun
