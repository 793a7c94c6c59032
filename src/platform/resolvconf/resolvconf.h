#pragma once
// The system resolver's configuration while a tunnel is up: the DNS servers
// (and domain) an adapter hands out go where the machine's lookups read
// them, and come back out when the adapter goes.
//
// Two backends: systemd-resolved, where it runs in this network namespace
// (per-link DNS with the routing domain "~." on the tunnel interface, through
// resolvectl), else /etc/resolv.conf itself, replaced with a file naming the
// tunnel's servers and restored at teardown; the original is kept in the
// program's state directory, so the next start after a crash (and a reboot)
// restores it too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform::dnsfilter {
class ClosedDnsKeeper;
}

namespace qor::platform::resolvconf {

struct InterfaceDns {
    std::string interfaceName;
    std::vector<uint32_t> servers;  // IPv4, network order
    std::string domain;
};

class IResolverBackend {
public:
    virtual ~IResolverBackend() = default;
    virtual std::string name() const = 0;
    // Makes the interface's servers the machine's DNS; false when that failed.
    virtual bool apply(const InterfaceDns& dns) = 0;
    // Takes them out again; false when that failed.
    virtual bool revert(const std::string& interfaceName) = 0;
    // Flushes the resolver's cache; false when there is none or it failed.
    virtual bool flushCaches() = 0;
    // Undoes what a run that died while connected left behind.
    virtual void recover() {}
};

// systemd-resolved over resolvectl (run through the command runner, never a
// shell).
class ResolvedBackend : public IResolverBackend {
public:
    std::string name() const override { return "systemd-resolved"; }
    bool apply(const InterfaceDns& dns) override;
    bool revert(const std::string& interfaceName) override;
    bool flushCaches() override;
    // A run that used the resolver file may have left it replaced.
    void recover() override;
    // True when resolved answers on its socket and serves this network
    // namespace (a private namespace must not configure the host's links).
    static bool runs(const std::string& socketPath = "/run/systemd/resolve/io.systemd.Resolve");
};

class ResolverGuard;
struct GuardedTable;

// Replaces the resolver file. The saved copy holds the original (a regular
// file with its mode, or a symbolic link with its target). The tunnel's
// text goes into "resolv.conf" in the run directory, and the resolver file
// becomes a link to it (written in place only where it is a mount point, or
// the run directory is not this user's alone): a boot empties the folder, so
// the link then leads nowhere and lookups fail rather than leave in the
// clear. While the tunnel's file is in, a guard process puts the original
// back the moment this process ends without having done so (a kill, a
// crash); revert and the object's end dismiss it.
class ResolvConfFile : public IResolverBackend {
public:
    // runMark gives the text of each file's second line, which tells one
    // connect's file from every other's, so that a guard left over from an
    // earlier run never takes a later run's file for its own. By default the
    // process's random run id and a count of its files. tunnelPath: the
    // tunnel's file, by default "resolv.conf" in runDirectory().
    ResolvConfFile(std::string livePath, std::string savedPath, std::function<std::string()> runMark = {},
                   std::string tunnelPath = {});
    ~ResolvConfFile() override;
    std::string name() const override { return "resolv.conf"; }
    bool apply(const InterfaceDns& dns) override;
    bool revert(const std::string& interfaceName) override;
    bool flushCaches() override { return false; }  // the C library keeps no cache
    void recover() override;

    // The first line of every file this backend writes.
    static const char* const kMarker;
    // The text written for the servers and domain: kMarker, a comment line
    // "# run " with the mark, two comment lines for whoever reads the file
    // while not connected (lookups are refused; starting the program, or
    // moving saved back to live after a restart, gives DNS back), the
    // servers and the domain.
    static std::string fileText(const InterfaceDns& dns, const std::string& runMark, const std::string& live,
                                const std::string& saved);
    // The guard's process id while the tunnel's file is in, else 0 (tests).
    int guardPid() const;

private:
    bool restore();
    // Puts text in: into the tunnel's file with live a link to it (link
    // non-empty), else into live itself.
    bool putIn(const std::string& text, const std::string& link);
    // The tunnel's file goes once live no longer links to it.
    void dropTunnelFile();
    // The fail-closed table of this process (made on first use) and the
    // record that names it.
    GuardedTable closeOutside(const InterfaceDns& dns);
    // Takes out the tables that this process and dead ones recorded here,
    // once the live file is no longer the tunnel's.
    void reopenOutside();
    std::string live_;
    std::string saved_;
    std::string tunnel_;  // the tunnel's file, in the run directory
    std::function<std::string()> runMark_;
    std::unique_ptr<ResolverGuard> guard_;
    // Puts the fail-closed table back while the tunnel's file is in.
    std::unique_ptr<dnsfilter::ClosedDnsKeeper> keeper_;
};

// What a guard of the resolver file keeps open until the original is back:
// the descriptors that keep the DNS filters standing (the tunnel object
// names them), so that however the program ends, no lookup leaves outside
// the tunnel before the machine's own resolver is back. Asked each time a
// guard starts; nothing when unset.
void setGuardHolds(std::function<std::vector<int>()> descriptors);

// Called when no guard stands for the resolver file: on a thread of the
// resolver layer when the guard cannot be kept standing (it kept ending, or
// no new one could be started), and on the thread that applies the tunnel's
// servers when none could be started at all (the tunnel's file then stays
// out and what the connect changed is given back). A kill of the program
// would otherwise leave the machine's resolver to the next start. Nothing
// when unset.
void setGuardLost(std::function<void()> lost);

// Whether the resolver file fails closed: before the tunnel's file goes in,
// a filter table that no process owns (so it outlives the program and its
// guard; dnsfilter's closeOutsideDns) stops every lookup outside the
// tunnel, until the guard, the disconnect or the next start has the
// machine's own resolver back and takes it out. Each copy of the program
// names its table for itself and records it beside the saved original.
// Off by default: the tunnel object turns it on.
void setFailClosed(bool on);
bool failClosed();

// Where the resolver file is and where its original is kept: by default
// "/etc/resolv.conf" and "<state directory>/resolv.conf.saved". The state
// directory ("/var/lib/qorclient" by default) survives a reboot, so a crash
// followed by one still gives the user's resolver back at the next start.
void setResolvConfPath(const std::string& path);
std::string resolvConfPath();
void setStateDirectory(const std::string& dir);
std::string stateDirectory();
std::string savedCopyPath();
// Where the resolver file's tunnel text lives while connected: a folder a
// boot empties ("/run/qorclient" by default; a file backend made after a
// change uses it), so that after a power loss the resolver file, a link to
// it, leads nowhere rather than to the tunnel's servers in the clear.
void setRunDirectory(const std::string& dir);
std::string runDirectory();

// How the host (the first process) sees the machine: its root folder and its
// network namespace. From another network namespace the resolver file is
// left alone when it is the very file the host reads (same device and
// inode), or when that cannot be told.
struct HostView {
    std::string rootPath = "/proc/1/root";
    std::string netnsPath = "/proc/1/ns/net";
};
void setHostView(const std::string& rootPath, const std::string& netnsPath);
HostView hostView();

// The backend in use: chosen on first use (resolved where it runs, else the
// file), or what was set. nullptr chooses again.
std::shared_ptr<IResolverBackend> backend();
void setBackend(std::shared_ptr<IResolverBackend> b);

// What the adapters handed out, and the machine's configuration with it.
// setInterfaceDns remembers the servers (the adapter's DNS list) and applies
// them; false when the backend failed (the reason is logged).
bool setInterfaceDns(const InterfaceDns& entry);
void clearInterface(const std::string& interfaceName);
// While held, setInterfaceDns only remembers: the tunnel's servers must not
// become the machine's DNS before its routes and filters stand (the server
// hosts are looked up with the user's resolver meanwhile). releaseChanges
// applies what was remembered (false when the backend failed);
// dropHeldChanges forgets it unapplied.
void holdChanges();
bool releaseChanges();
void dropHeldChanges();
std::optional<InterfaceDns> interfaceDns(const std::string& interfaceName);
std::vector<InterfaceDns> all();

// Flushes the resolver cache where one exists; false otherwise.
bool flushCache();

// At start-up: restores what a crashed run left (saved resolver file).
void recoverAfterCrash();

// Whether the machine's resolver file (resolvConfPath) is the tunnel's file
// of a run of the program: it begins with the file's marker, or it is a
// link to a run folder's file that a boot took away. Read only; whoever
// may read the file may ask (a user's window included).
bool tunnelResolverIn();

// Forgets what the adapters handed out without touching the system (tests).
void reset();

}  // namespace qor::platform::resolvconf
