// /etc/resolv.conf replaced while connected, restored afterwards.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <sstream>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/log/logsink.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/process/process.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/resolvconf/resolvguard.h"
#include "platform/textform/textform.h"

namespace qor::platform::resolvconf {
namespace {

std::mutex gFileMutex;

std::string errnoText() {
    return std::strerror(errno);
}

// The longest resolver file read or kept, and the longest record of a
// fail-closed table: a longer one is none the program wrote or keeps.
constexpr size_t kMaxResolverFile = 1 << 20;
constexpr size_t kMaxRecord = 4096;

// A file or folder of this user's that no other account may write: all the
// program (root) acts on from its state folder, by the lock folder's rule.
using netcmdlock::notOwnedText;
using netcmdlock::ownedAlone;

// A regular file read whole (path relative to dirFd), at most max bytes: no
// link is followed, and a fifo or a device is refused without waiting for a
// writer. ownAlone: only a file of this user's alone. False with why; the
// file's mode in *mode.
bool readRegular(int dirFd, const std::string& path, size_t max, bool ownAlone, std::string& out,
                 std::string* why = nullptr, mode_t* mode = nullptr) {
    std::string whyNot;
    const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
        whyNot = errnoText();
    } else if (::fstat(fd, &st) != 0) {
        whyNot = errnoText();
    } else if (!S_ISREG(st.st_mode)) {
        whyNot = "not a regular file";
    } else if (ownAlone && !ownedAlone(st)) {
        whyNot = notOwnedText(st);
    } else {
        out.clear();
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) whyNot = errnoText();
            if (n <= 0) break;
            if (out.size() + static_cast<size_t>(n) > max) {
                whyNot = "longer than " + std::to_string(max) + " bytes";
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) ::close(fd);
    if (!whyNot.empty()) {
        out.clear();
        if (why) *why = whyNot;
        return false;
    }
    if (mode) *mode = st.st_mode;
    return true;
}

bool readAll(const std::string& path, std::string& out) {
    return readRegular(AT_FDCWD, path, kMaxResolverFile, false, out);
}

// Whether the state folder (made first when make) may be used; the log
// says why not.
bool stateFolderUsable(const std::string& dir, bool make) {
    if (make) ::mkdir(dir.c_str(), 0700);
    std::string why;
    const int fd = netcmdlock::openOwnFolder(dir, why);
    if (fd < 0) {
        if (!why.empty() || make)
            logLine(LogLevel::Warning,
                    "resolv.conf: state folder " + dir + " refused: " + (why.empty() ? "missing" : why));
        return false;
    }
    ::close(fd);
    return true;
}

bool writeFd(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string tempBeside(const std::string& path) {
    return dirOf(path) + "/.qor-" + std::to_string(::getpid()) + "-" + path.substr(path.rfind('/') + 1);
}

// Replaces path with a regular file holding text: a new file renamed over it
// (readers never see half a file), or, where path is a mount point (a
// container's bind-mounted resolver file), written in place.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode) {
    const std::string tmp = tempBeside(path);
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        bool ok = writeFd(fd, text) && ::fchmod(fd, mode) == 0;
        ::close(fd);
        if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
        int e = errno;
        ::unlink(tmp.c_str());
        if (!ok || (e != EBUSY && e != EXDEV)) {
            errno = e;
            return false;
        }
    } else if (errno != EACCES && errno != EROFS) {
        return false;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = writeFd(fd, text);
    ::close(fd);
    return ok;
}

bool replaceWithLink(const std::string& path, const std::string& target) {
    const std::string tmp = tempBeside(path);
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return false;
    if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
}

std::string readLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The host's resolver file, seen from a private network namespace, serves
// other networks than ours: a client started with "ip netns exec" has a
// mount namespace of its own that still shares the host's /etc. So the file
// itself is compared with the one the host sees. A host namespace that
// cannot be read counts as ours (a plain start); a file that cannot be told
// apart from the host's counts as the host's.
bool hostFileFromPrivateNetwork(const std::string& path) {
    const HostView host = hostView();
    struct stat self {
    }, init{};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat(host.netnsPath.c_str(), &init) != 0) return false;
    if (self.st_ino == init.st_ino && self.st_dev == init.st_dev) return false;
    const std::string hostPath = host.rootPath == "/" ? path : host.rootPath + path;
    struct stat mine {
    }, theirs{};
    // A link that leads nowhere (the tunnel's, after a boot) is judged as
    // the link itself.
    int (*look)(const char*, struct stat*) = ::stat;
    if (::stat(path.c_str(), &mine) != 0) {
        if (::lstat(path.c_str(), &mine) != 0 || !S_ISLNK(mine.st_mode))
            return true;  // a new file might be the host's
        look = ::lstat;
    }
    if (look(hostPath.c_str(), &theirs) != 0) return errno != ENOENT;
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

std::atomic<bool> gFailClosed{false};

constexpr const char* kClosedRecordPrefix = "dns-closed-";

// What tells this boot and this network namespace from others: a record
// of an earlier boot names a table that went with it, and one of another
// namespace a table this process cannot reach.
std::string bootId() {
    std::string id;
    readAll("/proc/sys/kernel/random/boot_id", id);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

std::string netnsId() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return "?";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A record: "table NAME", "boot ID" and "netns DEV:INO", a line each.
struct ClosedRecord {
    std::string table, boot, netns;
};

std::string recordText(const ClosedRecord& r) {
    return "table " + r.table + "\nboot " + r.boot + "\nnetns " + r.netns + "\n";
}

bool parseRecord(const std::string& text, ClosedRecord& r) {
    std::istringstream in(text);
    std::string line;
    for (std::string* field : {&r.table, &r.boot, &r.netns}) {
        if (!std::getline(in, line)) return false;
        const size_t space = line.find(' ');
        if (space == std::string::npos) return false;
        *field = line.substr(space + 1);
    }
    return !r.table.empty();
}

// This process's fail-closed table: one name for its life, its id and a
// random part (a later process with the same id names another).
std::string ownClosedTable() {
    static std::mutex m;
    static pid_t madeIn = 0;
    static std::string name;
    std::lock_guard lock(m);
    if (madeIn != ::getpid()) {
        uint32_t r = 0;
        if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
            r = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        name = dnsfilter::closedDnsTableName(::getpid(), r);
        madeIn = ::getpid();
    }
    return name;
}

// Who kept the saved original, beside it ("<saved>.writer"), as a record
// names its table's maker: a start recovers only a dead writer's.
std::string writerPath(const std::string& saved) {
    return saved + ".writer";
}

bool recordWriter(const std::string& saved) {
    return replaceFile(
        writerPath(saved),
        "pid " + std::to_string(::getpid()) + "\nboot " + bootId() + "\nnetns " + netnsId() + "\n", 0600);
}

// Why the saved original is not a dead run's to recover ("" when it is):
// its writer runs in this boot, or it was kept in another network
// namespace of this boot. A saved copy without a record (an earlier
// version's) is a dead run's.
std::string liveWriter(const std::string& saved) {
    std::string text, why;
    if (!readRegular(AT_FDCWD, writerPath(saved), kMaxRecord, true, text, &why)) return {};
    std::istringstream in(text);
    std::string pid, boot, netns, line;
    for (std::string* field : {&pid, &boot, &netns}) {
        if (!std::getline(in, line) || line.find(' ') == std::string::npos) return {};
        *field = line.substr(line.find(' ') + 1);
    }
    if (boot != bootId()) return {};
    if (netns != netnsId()) return "it was kept in another network namespace";
    char* end = nullptr;
    const long p = std::strtol(pid.c_str(), &end, 10);
    if (!end || *end || p <= 0 || p == ::getpid()) return {};
    if (process::processRuns(static_cast<pid_t>(p))) return "its writer (pid " + pid + ") runs";
    return {};
}

}  // namespace

void setFailClosed(bool on) {
    gFailClosed = on;
}

bool failClosed() {
    return gFailClosed.load();
}

const char* const ResolvConfFile::kMarker =
    "# qorclient: tunnel DNS while connected; the original returns at disconnect";

namespace {
// The process's run id (random, drawn again in a forked copy) and a count
// of the files it wrote.
std::string defaultRunMark() {
    static std::mutex m;
    static pid_t drawnIn = 0;
    static std::string run;
    static unsigned count = 0;
    std::lock_guard lock(m);
    if (drawnIn != ::getpid()) {
        uint64_t r = 0;
        if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
            r = (static_cast<uint64_t>(::getpid()) << 32) ^
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
        run = hex;
        drawnIn = ::getpid();
        count = 0;
    }
    return run + "-" + std::to_string(++count);
}

// A path a comment line may name: no control character, nothing that is
// not plain text.
bool plainPath(const std::string& path) {
    return !path.empty() && path.size() <= 256 &&
           std::all_of(path.begin(), path.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// Only what a comment line of the file may hold.
bool plainMark(const std::string& mark) {
    return !mark.empty() && mark.size() <= 64 && std::all_of(mark.begin(), mark.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}
}  // namespace

ResolvConfFile::ResolvConfFile(std::string livePath, std::string savedPath,
                               std::function<std::string()> runMark, std::string tunnelPath)
    : live_(std::move(livePath)),
      saved_(std::move(savedPath)),
      tunnel_(tunnelPath.empty() ? runDirectory() + "/resolv.conf" : std::move(tunnelPath)),
      runMark_(runMark ? std::move(runMark) : defaultRunMark),
      guard_(std::make_unique<ResolverGuard>()) {}

ResolvConfFile::~ResolvConfFile() = default;

int ResolvConfFile::guardPid() const {
    std::lock_guard lock(gFileMutex);
    return guard_->pid();
}

std::string ResolvConfFile::fileText(const InterfaceDns& dns, const std::string& runMark,
                                     const std::string& live, const std::string& saved) {
    std::string text = std::string(kMarker) + "\n";
    if (plainMark(runMark)) text += "# run " + runMark + "\n";
    // Read while the program is not running, the file means its fail-closed
    // table refuses every lookup: where the user looks, it says so.
    text +=
        "# Not connected? Then qorclient ended without giving DNS back, and every lookup is refused until it "
        "does.\n";
    // What gives it back in each mode: a start as root recovers at once; a
    // user's window recovers nothing itself, its helper does at the next
    // connect.
    const char* const back =
        "# Starting qorclient as root gives DNS back; from a user's window, connecting once does (its "
        "helper gives it back first)";
    if (plainPath(live) && plainPath(saved))
        text += std::string(back) + "; so does moving " + saved + " back to " + live +
                " once the machine has restarted.\n";
    else
        text += std::string(back) + ".\n";
    for (uint32_t a : dns.servers)
        text += "nameserver " + textform::dottedQuad(a) + "\n";
    bool plain = !dns.domain.empty();
    for (char c : dns.domain)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) plain = false;
    if (plain) text += "search " + dns.domain + "\n";
    return text;
}

namespace {
// Whether path is a symbolic link to target.
bool linksTo(const std::string& path, const std::string& target) {
    return !target.empty() && readLink(path) == target;
}

// The live file is ours when it (or the tunnel's file it links to) begins
// with the marker, and when it links to a tunnel's file a boot took away.
bool liveIsOurs(const std::string& live, const std::string& tunnel) {
    std::string text;
    if (linksTo(live, tunnel)) {
        struct stat st {};
        if (::lstat(tunnel.c_str(), &st) != 0 && errno == ENOENT) return true;
        if (!readAll(tunnel, text)) return false;
    } else if (!readAll(live, text)) {
        return false;
    }
    return text.compare(0, std::strlen(ResolvConfFile::kMarker), ResolvConfFile::kMarker) == 0;
}

// The run directory holds the tunnel's file only while it is a folder of
// this user's that no one else may write (whoever could replace the file
// would set the machine's resolver); every user must reach the file, so
// the folder is made (or opened up to) readable by all. With make false it
// is only judged.
bool runFolderUsable(const std::string& dir, bool make) {
    if (make && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok =
        ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    if (ok && make && (st.st_mode & 0555) != 0555) ok = ::fchmod(fd, (st.st_mode & 07777) | 0555) == 0;
    ::close(fd);
    return ok;
}

// Keeps the original: a symbolic link as a link, a file with its bytes and
// mode, a missing file as an empty saved copy of mode 0. A link to the
// tunnel's file that is not ours (someone wrote through it) is kept as the
// file it leads to.
bool saveOriginal(const std::string& live, const std::string& saved, const std::string& tunnel) {
    ::mkdir(dirOf(saved).c_str(), 0700);
    struct stat st {};
    if (::lstat(live.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        return replaceFile(saved, "", 0);
    }
    std::string text;
    if (linksTo(live, tunnel)) return readAll(tunnel, text) && replaceFile(saved, text, 0644);
    if (S_ISLNK(st.st_mode)) {
        std::string target = readLink(live);
        return !target.empty() && replaceWithLink(saved, target);
    }
    if (!S_ISREG(st.st_mode) || !readAll(live, text)) return false;
    // Never writable by another account: it is given back as root's resolver.
    return replaceFile(saved, text, ((st.st_mode & 0777) | 0400) & ~mode_t{S_IWGRP | S_IWOTH});
}

// The original as the saved copy keeps it (see saveOriginal), for the guard
// and the restore: only a link or a file of this user's alone (its folder
// checked before), a file read whole within the bound. The log says what
// is refused.
bool readOriginal(const std::string& saved, ResolverOriginal& out) {
    struct stat st {};
    if (::lstat(saved.c_str(), &st) != 0) return false;
    std::string why;
    if (st.st_uid != ::geteuid()) {
        why = notOwnedText(st);
    } else if (S_ISLNK(st.st_mode)) {
        out.kind = ResolverOriginal::Kind::Link;
        out.bytes = readLink(saved);
        if (!out.bytes.empty()) return true;
        why = "an unreadable link";
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0) {
        out.kind = ResolverOriginal::Kind::Missing;
        return true;
    } else {
        mode_t mode = 0;
        out.kind = ResolverOriginal::Kind::File;
        if (readRegular(AT_FDCWD, saved, kMaxResolverFile, true, out.bytes, &why, &mode)) {
            out.mode = mode & 0777;
            return true;
        }
    }
    logLine(LogLevel::Warning, "resolv.conf: saved original " + saved + " refused: " + why);
    return false;
}
}  // namespace

bool ResolvConfFile::apply(const InterfaceDns& dns) {
    std::unique_lock lock(gFileMutex);
    if (hostFileFromPrivateNetwork(live_)) {
        logLine(LogLevel::Warning,
                "resolv.conf: " + live_ +
                    " is the host's file, seen from a private network namespace; left alone");
        return false;
    }
    // The original is kept, and the fail-closed table recorded, only where
    // no other account can change them.
    if (!stateFolderUsable(dirOf(saved_), true)) return false;
    struct stat st {};
    const bool savedExists = ::lstat(saved_.c_str(), &st) == 0;
    // A saved copy is the original only while the live file is ours; after
    // a crash the live file still is, and the saved copy stays as it is.
    if (!liveIsOurs(live_, tunnel_) || !savedExists) {
        if (liveIsOurs(live_, tunnel_)) {
            logLine(LogLevel::Warning, "resolv.conf: written by an earlier run and its original is lost");
        } else if (!saveOriginal(live_, saved_, tunnel_)) {
            logLine(LogLevel::Warning,
                    "resolv.conf: cannot keep the original at " + saved_ + ": " + errnoText());
            return false;
        }
    }
    // This run keeps it now (a dead run's copy included).
    if (!recordWriter(saved_))
        logLine(LogLevel::Warning, "resolv.conf: cannot record the saved original's writer: " + errnoText());
    // The fail-closed table and the guard stand before the file goes in: a
    // kill right after the write still gives the original back, and should
    // the guard die too, no lookup leaves in the clear until it is back.
    keeper_.reset();
    const GuardedTable closed = closeOutside(dns);
    if (!closed.table.empty())
        keeper_ = std::make_unique<dnsfilter::ClosedDnsKeeper>(
            dnsfilter::ClosedDns{closed.table, dns.interfaceName, dns.servers});
    const std::string text = fileText(dns, runMark_(), live_, saved_);
    // The tunnel's file lives where a boot empties it; live links to it.
    std::string link = tunnel_;
    if (!runFolderUsable(dirOf(tunnel_), true)) {
        logLine(LogLevel::Warning, "resolv.conf: " + dirOf(tunnel_) +
                                       " is not this user's alone; the tunnel's file goes in " + live_ +
                                       " itself and outlives a reboot");
        link.clear();
    }
    ResolverOriginal original;
    if (!readOriginal(saved_, original)) {
        guard_->dismiss();
    } else if (!guard_->start(live_, saved_, text, original, closed, link)) {
        // No guard, no tunnel's file: a kill would leave it to the next
        // start. What this connect changed goes back, and the program hears
        // that no guard stands (it ends the connection).
        if (liveIsOurs(live_, tunnel_))
            restore();
        else
            ::unlink(saved_.c_str());
        if (!liveIsOurs(live_, tunnel_)) {
            keeper_.reset();
            reopenOutside();
        }
        logLine(LogLevel::Warning, "resolv.conf: no guard could be started; the tunnel's DNS is not put in");
        lock.unlock();
        tellGuardLost();
        return false;
    }
    if (!putIn(text, link)) {
        const std::string why = errnoText();
        guard_->dismiss();
        dropTunnelFile();
        if (!liveIsOurs(live_, tunnel_)) {
            keeper_.reset();
            reopenOutside();
        }
        logLine(LogLevel::Warning, "resolv.conf: cannot write " + live_ + ": " + why);
        return false;
    }
    logLine(LogLevel::Info, "resolv.conf: tunnel DNS of " + dns.interfaceName + " in " + live_);
    return true;
}

bool ResolvConfFile::putIn(const std::string& text, const std::string& link) {
    if (!link.empty()) {
        if (!replaceFile(link, text, 0644)) return false;
        if (replaceWithLink(live_, link)) return true;
        if (errno != EBUSY && errno != EXDEV) return false;
        // A mount point (a container's resolver file) takes no link.
        logLine(LogLevel::Warning,
                "resolv.conf: " + live_ +
                    " is a mount point; the tunnel's file goes in it and outlives a reboot");
    }
    return replaceFile(live_, text, 0644);
}

void ResolvConfFile::dropTunnelFile() {
    const std::string dir = dirOf(tunnel_);
    if (!linksTo(live_, tunnel_) && runFolderUsable(dir, false)) ::unlink(tunnel_.c_str());
}

bool ResolvConfFile::restore() {
    struct stat st {};
    if (::lstat(saved_.c_str(), &st) != 0) return true;  // nothing to give back
    if (hostFileFromPrivateNetwork(live_)) return false;
    // Only what no other account could have put there is given back.
    if (!stateFolderUsable(dirOf(saved_), false)) return false;
    if (!liveIsOurs(live_, tunnel_)) {
        // Someone wrote a newer configuration since: that one stands.
        logLine(LogLevel::Info, "resolv.conf: changed by another program while connected; left as it is");
        ::unlink(saved_.c_str());
        ::unlink(writerPath(saved_).c_str());
        dropTunnelFile();
        return true;
    }
    ResolverOriginal original;
    if (!readOriginal(saved_, original)) return false;
    bool ok = false;
    switch (original.kind) {
        case ResolverOriginal::Kind::Link:
            ok = replaceWithLink(live_, original.bytes);
            break;
        case ResolverOriginal::Kind::Missing:
            ok = ::unlink(live_.c_str()) == 0 || errno == ENOENT;
            break;
        case ResolverOriginal::Kind::File:
            ok = replaceFile(live_, original.bytes, original.mode);
            break;
    }
    if (!ok) {
        logLine(LogLevel::Warning,
                "resolv.conf: cannot restore " + live_ + " from " + saved_ + ": " + errnoText());
        return false;
    }
    ::unlink(saved_.c_str());
    ::unlink(writerPath(saved_).c_str());
    dropTunnelFile();
    logLine(LogLevel::Info, "resolv.conf: original restored");
    return true;
}

GuardedTable ResolvConfFile::closeOutside(const InterfaceDns& dns) {
    if (!failClosed()) return {};
    GuardedTable closed;
    closed.table = ownClosedTable();
    closed.record = dirOf(saved_) + "/" + kClosedRecordPrefix + std::to_string(::getpid());
    // Recorded first: a kill between the two leaves a record of a table that
    // may not be there, never a table that nothing names.
    const ClosedRecord r{closed.table, bootId(), netnsId()};
    if (!replaceFile(closed.record, recordText(r), 0600)) {
        logLine(LogLevel::Warning, "resolv.conf: cannot record the fail-closed table at " + closed.record +
                                       ": " + errnoText() + "; none is made");
        return {};
    }
    if (!dnsfilter::closeOutsideDns({closed.table, dns.interfaceName, dns.servers})) {
        ::unlink(closed.record.c_str());
        logLine(LogLevel::Warning,
                "resolv.conf: no fail-closed table; a kill of the program and its guard "
                "would leave lookups to the tunnel's servers open");
        return {};
    }
    return closed;
}

void ResolvConfFile::reopenOutside() {
    // The file no longer names the tunnel's servers: the tables recorded
    // here by this process and by dead ones go. A live copy's, one of an
    // earlier boot (gone with it) and one of another network namespace are
    // not taken out; the first two are not this one's, the last is gone.
    // Only records no other account could have written are read, and only
    // tables of the program's own names are taken out.
    const std::string dir = dirOf(saved_);
    std::string why;
    const int dirFd = netcmdlock::openOwnFolder(dir, why);
    if (dirFd < 0) {
        if (!why.empty())
            logLine(LogLevel::Warning, "resolv.conf: state folder " + dir + " refused: " + why +
                                           "; no fail-closed table taken out");
        return;
    }
    DIR* d = ::fdopendir(::dup(dirFd));
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::vector<std::pair<pid_t, std::string>> records;
    const size_t plen = std::strlen(kClosedRecordPrefix);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, plen, kClosedRecordPrefix) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + plen, &end, 10);
        if (!end || *end || pid <= 0) continue;
        if (pid != ::getpid() && process::processRuns(static_cast<pid_t>(pid))) continue;
        records.emplace_back(static_cast<pid_t>(pid), name);
    }
    ::closedir(d);
    const std::string boot = bootId(), netns = netnsId();
    for (const auto& [pid, name] : records) {
        const std::string path = dir + "/" + name;
        std::string text;
        if (!readRegular(dirFd, name, kMaxRecord, true, text, &why)) {
            logLine(LogLevel::Warning, "resolv.conf: record " + path + " refused: " + why + "; left alone");
            continue;
        }
        ClosedRecord r;
        if (!parseRecord(text, r) || !dnsfilter::isClosedDnsTable(r.table)) {
            // Not one the program wrote: nothing it names is taken out.
            logLine(LogLevel::Warning,
                    "resolv.conf: record " + path + " names no fail-closed table of the program's; dropped");
            ::unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        if (r.boot == boot && r.netns != netns) continue;
        if (r.boot == boot && !dnsfilter::reopenOutsideDns(r.table)) {
            logLine(LogLevel::Warning, "resolv.conf: the fail-closed table " + r.table + " stays for now");
            continue;
        }
        ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(dirFd);
}

bool ResolvConfFile::revert(const std::string&) {
    std::lock_guard lock(gFileMutex);
    const bool ok = restore();
    if (!liveIsOurs(live_, tunnel_)) {
        keeper_.reset();
        reopenOutside();
    }
    guard_->dismiss();
    return ok;
}

void ResolvConfFile::recover() {
    std::lock_guard lock(gFileMutex);
    struct stat st {};
    if (::lstat(saved_.c_str(), &st) == 0) {
        // Another live run's connection (another account's, the root
        // client's): its resolver is not a dead run's to give back.
        if (const std::string live = liveWriter(saved_); !live.empty()) {
            logLine(LogLevel::Info,
                    "resolv.conf: the saved original is not a dead run's (" + live + "); left alone");
            return;
        }
        logLine(LogLevel::Info, "resolv.conf: a previous run left the tunnel's file; restoring the original");
        // A killed run's file: every lookup was refused since (its table) or
        // led nowhere (after a boot). The terminal hears it, once.
        const bool shut = liveIsOurs(live_, tunnel_);
        if (restore() && shut) {
            const char* const said =
                "qorclient: DNS was shut: an earlier run ended while connected without giving it back, and "
                "lookups failed since; the machine's resolver is back now\n";
            logLine(LogLevel::Warning,
                    "resolv.conf: DNS was shut since an earlier run ended while connected");
            std::fputs(said, stderr);
            std::fflush(stderr);
        }
    }
    // A guard that gave the original back left the tunnel's file.
    dropTunnelFile();
    if (!liveIsOurs(live_, tunnel_)) reopenOutside();
}

bool tunnelResolverIn() {
    const std::string live = resolvConfPath();
    struct stat st {};
    if (::lstat(live.c_str(), &st) != 0) return false;
    std::string path = live;
    if (S_ISLNK(st.st_mode)) {
        path = readLink(live);
        if (::stat(live.c_str(), &st) != 0)
            return errno == ENOENT && path.find("/qorclient/") != std::string::npos;
        if (path.empty() || path[0] != '/') return false;
    }
    std::string text;
    if (!readAll(path, text)) return false;
    return text.compare(0, std::strlen(ResolvConfFile::kMarker), ResolvConfFile::kMarker) == 0;
}

}  // namespace qor::platform::resolvconf
