// The root helper for real, in a network namespace of the test's own: what
// it refuses leaves the namespace as it was, and what a client was given
// goes back when the client is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"
#include "platform/netcmdlock/netcmdlock.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/privhelper/channel.h"
#include "platform/privhelper/protocol.h"
#include "platform/privhelper/remote.h"
#include "platform/privhelper/server.h"
#include "platform/resolvconf/resolvconf.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace ph = qor::platform::privhelper;
namespace ns = qor::testing::netns;
namespace rc = qor::platform::resolvconf;
using qor::testing::support::eventually;
using qor::testing::support::readFile;
using qor::testing::support::scaled;
using qor::testing::support::TempDir;
using qor::testing::support::toHex;
using qor::testing::support::writeFile;

extern char** environ;

namespace {

const char* const kOriginal = "nameserver 192.0.2.53\n";
const char* const kServer = "203.0.113.7";  // the access server the client declares
const char* const kGateway = "192.0.2.1";   // beyond the namespace's own link

// A connection to the helper as a client without the channel: raw
// datagrams, so that what no client of ours would send can be sent.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) fd_.reset();
    }
    bool connected() const { return static_cast<bool>(fd_); }
    // The reply's fields (kind first); empty when none came in time.
    ph::Fields sendRaw(const std::string& bytes) {
        if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return {};
        return reply();
    }
    ph::Fields ask(const ph::Fields& request) { return sendRaw(*ph::encodeMessage(request)); }
    // Whether there is room to send within `bound`.
    bool writable(std::chrono::milliseconds bound) {
        pollfd p{fd_.get(), POLLOUT, 0};
        return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && p.revents == POLLOUT;
    }
    // Sends without waiting for room or a reply; false (errno set) when it
    // could not.
    bool sendOnly(const std::string& bytes) {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Sends a request with a descriptor; the reply's kind.
    std::string sendWithFd(const std::string& bytes, int fd) {
        if (ph::sendMessage(fd_.get(), bytes, fd) != 0) return "(not sent)";
        const ph::Fields r = reply();
        return r.empty() ? "(none)" : r[0];
    }
    // The descriptor the last reply carried (-1: none yet).
    int lastFd() const { return held_.empty() ? -1 : held_.back().get(); }
    // Closes the descriptors replies carried, the connection kept.
    void dropFds() { held_.clear(); }
    ph::Fields reply() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(scaled(std::chrono::seconds(10)).count())) != 1) return {};
        ph::Received got = ph::receiveMessage(fd_.get());
        if (got.fd) held_.push_back(std::move(got.fd));  // a device stays while the row runs
        if (got.status != ph::ReceiveStatus::Message) return {};
        return ph::decodeMessage(got.bytes).value_or(ph::Fields{});
    }

private:
    ph::OwnedFd fd_;
    std::vector<ph::OwnedFd> held_;
};

std::string kindOf(const ph::Fields& reply) {
    return reply.empty() ? "(none)" : reply[0];
}

bool linkUp(const std::string& name) {
    qor::platform::netlink::LinkInfo info;
    return qor::platform::netlink::linkByName(name, info) == 0 && (info.flags & IFF_UP);
}

// A private network namespace with one link ("qv0", 192.0.2.2/24, the way
// to the access servers), a resolver file, lock and state folders of the
// test's own, and the helper serving on a socket in the test's folder.
class HelperNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces, TUN, nftables)");
        const std::string why = ns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        QOR_REQUIRE_PREREQ(ns::haveTun(), "no TUN device");
        QOR_REQUIRE_PREREQ(ns::nftUsable(), "nftables not usable here");
        ASSERT_FALSE(dir_.path().empty());
        // Reachable by the second account, writable by nobody but root.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
        for (const char* sub : {"/lock", "/state", "/run"})
            ASSERT_EQ(::mkdir((dir_.path() + sub).c_str(), 0700), 0);
        // /etc is a folder of the test's own, in its own mounts: the
        // resolver file the helper changes is never the host's.
        const std::string etc = dir_.path() + "/etc";
        ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
        ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        etcMounted_ = true;
        live_ = "/etc/resolv.conf";
        writeFile(live_, kOriginal);
        qor::platform::netcmdlock::setLockDirectory(dir_.path() + "/lock");
        rc::setStateDirectory(dir_.path() + "/state");
        rc::setRunDirectory(dir_.path() + "/run");
        rc::setResolvConfPath(live_);
        rc::setBackend(nullptr);
        rc::setFailClosed(true);
        const std::string veth = ns::addVeth("qv0", "qv1", {"192.0.2.2/24"}, &vethIndex_);
        ASSERT_EQ(veth, "");
        // The machine's way to the access servers, which a pin must follow.
        ASSERT_EQ(ns::addDefaultRoute(kGateway, vethIndex_, 100), 0u);
        socket_ = dir_.path() + "/helper.sock";
    }

    void startHelper(std::chrono::milliseconds endingBound = ph::kEndingBound) {
        std::string error;
        listener_.reset(ph::listenAt(socket_, 0, &error));
        ASSERT_TRUE(listener_) << error;
        // Reachable by any account: the peer check alone keeps others out.
        ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
        stop_.reset(::eventfd(0, EFD_CLOEXEC));
        server_ = std::thread(
            [this, endingBound] { ph::serveListener(listener_.get(), 0, stop_.get(), endingBound); });
    }

    // Tells the in-process helper to end, as its signal does.
    void tellHelperToEnd() {
        const uint64_t one = 1;
        ASSERT_EQ(::write(stop_.get(), &one, sizeof(one)), 8);
    }

    // A client holding a tunnel's outward parts: a pin to the access
    // server, the resolver entry and the leak guard.
    void holdATunnel(ph::HelperChannel& channel) {
        ASSERT_TRUE(channel.call("hello", {"2", "qortap0"}).ok());
        ASSERT_TRUE(channel.call("servers", {kServer}).ok());
        ph::CallResult opened = channel.call("tun-open");
        ASSERT_TRUE(opened.ok());
        device_ = std::move(opened.fd);
        ASSERT_TRUE(channel.call("pin-add", {kServer}).ok());
        ASSERT_TRUE(channel.call("resolver-apply", {"198.51.100.53", ""}).ok());
        ASSERT_TRUE(channel.call("leakguard-put").ok());
        ASSERT_TRUE(tunnelStands());
    }
    // The helper program's arguments to listen on `socket`, with the test's
    // folders and log.
    std::vector<std::string> listenerArgs(const std::string& socket) const {
        return {"--socket",      socket,
                "--allow-uid",   "0",
                "--lock-dir",    dir_.path() + "/lock",
                "--state-dir",   dir_.path() + "/state",
                "--run-dir",     dir_.path() + "/run",
                "--resolv-conf", live_,
                "--log-file",    dir_.path() + "/helper.log"};
    }
    bool tunnelStands() const {
        return ns::hasRoute(kServer, 32, kGateway, vethIndex_) && readFile(live_) != kOriginal &&
               ns::nftTables().find("qor_") != std::string::npos;
    }
    // Nothing of the tunnel is left in the namespace.
    void expectNothingLeft() {
        EXPECT_FALSE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));
        EXPECT_EQ(readFile(live_), kOriginal);
        EXPECT_EQ(ns::nftTables().find("qor_"), std::string::npos) << ns::nftTables();
        EXPECT_FALSE(ns::linkExists("qortap0"));
    }

    void TearDown() override {
        if (server_.joinable()) {
            const uint64_t one = 1;
            EXPECT_EQ(::write(stop_.get(), &one, sizeof(one)), 8);
            server_.join();
        }
        listener_.reset();
        if (!socket_.empty()) ::unlink(socket_.c_str());
        rc::setBackend(nullptr);
        rc::setFailClosed(false);
        if (etcMounted_) ::umount2("/etc", MNT_DETACH);
    }

    TempDir dir_;
    bool etcMounted_ = false;
    std::string live_;
    std::string socket_;
    int vethIndex_ = 0;
    ph::OwnedFd listener_;
    ph::OwnedFd stop_;
    std::thread server_;
    ph::OwnedFd device_;
};

// Runs fn in a forked child as `uid` and returns its exit status (-1: it
// did not end normally).
int asUser(uid_t uid, const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(scaled(std::chrono::seconds(20)).count() / 1000));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(90);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(HelperNamespace, RefusesWhatIsNotTheTunnelsOwnAndChangesNothing) {
    startHelper();
    const ph::Fields hello{"hello", "2", "qortap0"};
    const ph::Fields servers{"servers", kServer};
    const ph::Fields open{"tun-open"};
    struct Row {
        const char* name;
        std::vector<ph::Fields> before;  // each must be answered "ok"
        std::string request;             // wire bytes
        std::function<bool()> unchanged;
        uid_t uid = 0;  // another account connects and sends it
    };
    const auto noRoute = [](const char* dest, uint8_t prefix) {
        return [=] { return !ns::hasRoute(dest, prefix, kGateway); };
    };
    const auto resolverKept = [&] {
        return readFile(live_) == kOriginal && ns::nftTables().find("qor_") == std::string::npos;
    };
    const std::string elsewhere = dir_.path() + "/chosen.conf";
    const std::vector<Row> rows = {
        {"a second account", {}, "hello\n2\nqortap0", [] { return !ns::linkExists("qortap0"); }, 65534},
        {"a route to a network not through the device",
         {hello, servers, open},
         "route-add\n198.51.100.0\n255.255.255.0\n" + std::string(kGateway) + "\n" +
             std::to_string(vethIndex_) + "\n4\n3\n5",
         noRoute("198.51.100.0", 24)},
        {"a host route to an address that is no access server",
         {hello, servers, open},
         "pin-add\n198.51.100.9",
         noRoute("198.51.100.9", 32)},
        {"another device's name", {}, "hello\n2\nqv0", [] { return !ns::linkExists("qortap0"); }},
        {"another device's index",
         {hello, open},
         "link-up\n" + std::to_string(vethIndex_) + "\n0",
         [] { return linkUp("qv0"); }},
        {"a resolver entry for another interface",
         {hello, open},
         "resolver-apply\nqv0\n198.51.100.53\n",
         resolverKept},
        {"a resolver path of the caller's choosing",
         {hello, open},
         "resolver-apply\n198.51.100.53\n\n" + elsewhere,
         [&] { return resolverKept() && !std::filesystem::exists(elsewhere); }},
        {"a table name of the caller's choosing",
         {hello},
         "dnsguard-put\nmine",
         [] { return ns::nftTables().find("mine") == std::string::npos; }},
        {"a table without the prefix",
         {hello},
         "nft\nadd table inet mine",
         [] { return ns::nftTables().find("mine") == std::string::npos; }},
        {"an oversized request", {hello}, "servers\n" + std::string(20000, '1'), [] { return true; }},
        {"a request before hello on a new connection",
         {},
         "tun-open",
         [] { return !ns::linkExists("qortap0"); }},
    };
    // A connection that ended: what a later one asks without its own hello
    // is refused (the row above), whatever the first had been granted.
    {
        RawClient first(socket_);
        ASSERT_TRUE(first.connected());
        ASSERT_EQ(kindOf(first.ask(hello)), "ok");
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.uid != 0) {
            const int status = asUser(r.uid, [&] {
                RawClient other(socket_);
                if (!other.connected()) return 10;
                // The helper answers once, "refused", and closes.
                const ph::Fields reply = other.reply();
                return kindOf(reply) == "refused" ? 0 : 11;
            });
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(r.unchanged());
            continue;
        }
        RawClient client(socket_);
        ASSERT_TRUE(client.connected());
        for (const ph::Fields& step : r.before)
            ASSERT_EQ(kindOf(client.ask(step)), "ok") << step[0];
        const ph::Fields reply = client.sendRaw(r.request);
        EXPECT_EQ(kindOf(reply), "refused");
        EXPECT_TRUE(r.unchanged());
        // The connection stays for the next request.
        EXPECT_EQ(kindOf(client.ask({"resolver-flush"})).empty(), false);
    }
}

TEST_F(HelperNamespace, AKilledClientsHoldingsGoBack) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ph::OwnedFd readyRead(ready[0]), readyWrite(ready[1]);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ph::OwnedFd goRead(go[0]), goWrite(go[1]);
    // The client: forked before the helper's thread starts, so it is a
    // process of one thread; it takes what a connect takes and waits to be
    // killed.
    const pid_t client = ::fork();
    if (client == 0) {
        alarm(static_cast<unsigned>(scaled(std::chrono::seconds(60)).count() / 1000));
        char c;
        if (::read(goRead.get(), &c, 1) != 1) _exit(1);
        auto channel = ph::HelperChannel::connectTo(socket_);
        if (!channel) _exit(2);
        const auto ok = [&](std::string_view op, const ph::Fields& fields, int step) {
            ph::CallResult r = channel->call(op, fields);
            if (!r.ok()) _exit(10 + step);
            return r;
        };
        ok("hello", {"2", "qortap0"}, 0);
        ok("servers", {kServer}, 1);
        ph::CallResult opened = ok("tun-open", {}, 2);
        if (!opened.fd || opened.reply.fields.size() != 1) _exit(3);
        const std::string index = opened.reply.fields[0];
        ok("link-up", {index, "1"}, 3);
        ok("addr4-add", {index, "198.51.100.2", "32", "198.51.100.1"}, 4);
        ok("route-add", {"198.51.100.128", "255.255.255.128", "198.51.100.1", "4", "5"}, 5);
        ok("pin-add", {kServer}, 6);
        const std::string kind = ok("exempt", {}, 7).reply.fields.at(0);
        ok("dnsguard-put", {}, 9);
        ok("leakguard-put", {}, 10);
        ok("resolver-apply", {"198.51.100.53", ""}, 11);
        // The exemption's kind as the helper gave it.
        if (::write(readyWrite.get(), kind == "cgroup" ? "C" : "M", 1) != 1) _exit(4);
        for (;;)
            ::pause();
    }
    ASSERT_GT(client, 0);
    readyWrite.reset();
    startHelper();
    ASSERT_EQ(::write(goWrite.get(), "G", 1), 1);
    pollfd p{readyRead.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(scaled(std::chrono::seconds(30)).count())), 1);
    char c = 0;
    if (::read(readyRead.get(), &c, 1) != 1) {
        int status = 0;
        ::waitpid(client, &status, 0);
        FAIL() << "the client stopped at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    // What the client holds stands.
    EXPECT_TRUE(ns::linkExists("qortap0"));
    EXPECT_TRUE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));
    EXPECT_TRUE(ns::hasRoute("198.51.100.128", 25, "198.51.100.1"));
    const std::string tables = ns::nftTables();
    EXPECT_NE(tables.find("qor_dnsguard_"), std::string::npos) << tables;
    EXPECT_NE(tables.find("qor_leakguard_"), std::string::npos) << tables;
    EXPECT_NE(readFile(live_), kOriginal);
    // No process is moved: the client's own traffic is its marked sockets.
    EXPECT_EQ(c, 'M');
    const auto guard = qor::testing::support::runProgram(
        {"nft", "list", "table", "inet", "qor_leakguard_" + std::to_string(::getpid())});
    EXPECT_NE(guard.out.find("meta mark"), std::string::npos) << guard.out;
    EXPECT_EQ(guard.out.find("cgroupv2"), std::string::npos) << guard.out;

    ASSERT_EQ(::kill(client, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);

    // The helper gives it all back at once; nothing here cleans up.
    EXPECT_TRUE(eventually([&] { return !ns::hasRoute(kServer, 32, kGateway, vethIndex_); }));
    EXPECT_TRUE(eventually([&] { return ns::nftTables().find("qor_") == std::string::npos; }))
        << ns::nftTables();
    EXPECT_TRUE(eventually([&] { return readFile(live_) == kOriginal; })) << readFile(live_);
    EXPECT_TRUE(eventually([] { return !ns::linkExists("qortap0"); }));
    EXPECT_FALSE(ns::hasRoute("198.51.100.128", 25, "198.51.100.1"));
}

TEST_F(HelperNamespace, AClientThatDoesNotReadItsRepliesIsLetGo) {
    startHelper();
    RawClient hog(socket_);
    ASSERT_TRUE(hog.connected());
    // Requests as fast as the helper takes them, never reading a reply,
    // until the connection ends or takes no more.
    const std::string hello = "hello\n2\nqortap0";
    int sent = 0;
    while (sent < 100000) {
        if (hog.sendOnly(hello)) {
            ++sent;
            continue;
        }
        if (errno != EAGAIN || !hog.writable(scaled(std::chrono::seconds(2)))) break;
    }
    ASSERT_LT(sent, 100000);
    // The helper let it go rather than wait on it: the next client is served.
    RawClient next(socket_);
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(kindOf(next.ask({"hello", "2", "qortap0"})), "ok");
}

// Starts the helper program with `args` (its standard input `stdinFd` when
// >= 0, `env` added to the environment); its pid, or -1.
pid_t startProgram(const std::vector<std::string>& args, int stdinFd = -1, const char* env = nullptr,
                   int outFd = -1) {
    std::vector<std::string> argv{QOR_HELPER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    std::string extra = env ? env : "";
    if (env) envp.push_back(extra.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (outFd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        ::posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargs.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status of `pid` once it ends; -1 when it was not a plain exit,
// -2 when it did not end in time (it is then killed).
int exitOf(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HelperNamespace, TheProgramGivesBackWhenToldToEnd) {
    const pid_t helper =
        startProgram({"--socket", socket_, "--allow-uid", "0", "--lock-dir", dir_.path() + "/lock",
                      "--state-dir", dir_.path() + "/state", "--run-dir", dir_.path() + "/run",
                      "--resolv-conf", live_, "--log-file", dir_.path() + "/helper.log"});
    ASSERT_GT(helper, 0);
    std::unique_ptr<ph::HelperChannel> channel;
    ASSERT_TRUE(eventually([&] { return (channel = ph::HelperChannel::connectTo(socket_)) != nullptr; }));
    std::atomic<int> lost{0};
    channel->setLostCallback([&] { lost.fetch_add(1); });
    ASSERT_TRUE(channel->call("hello", {"2", "qortap0"}).ok());
    ASSERT_TRUE(channel->call("servers", {kServer}).ok());
    ph::CallResult opened = channel->call("tun-open");
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened.fd);
    ASSERT_TRUE(channel->call("pin-add", {kServer}).ok());
    ASSERT_TRUE(channel->call("resolver-apply", {"198.51.100.53", ""}).ok());
    ASSERT_TRUE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));
    ASSERT_NE(readFile(live_), kOriginal);

    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_EQ(exitOf(helper), 0);
    EXPECT_FALSE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));
    EXPECT_EQ(readFile(live_), kOriginal);
    EXPECT_EQ(ns::nftTables().find("qor_"), std::string::npos) << ns::nftTables();
    EXPECT_FALSE(std::filesystem::exists(socket_));
    // The client hears that its helper is gone, once.
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
    EXPECT_FALSE(channel->call("resolver-flush").ok());
}

// Told to end, the helper first tells its client, which takes the tunnel
// down through it (the window then shows the end while nothing of the
// tunnel has gone yet); the helper gives back the rest once the client
// holds nothing more.
TEST_F(HelperNamespace, TheClientHearsTheEndBeforeItsTunnelGoes) {
    startHelper();
    auto channel = ph::HelperChannel::connectTo(socket_);
    ASSERT_TRUE(channel);
    std::atomic<int> told{0}, lost{0};
    std::atomic<bool> stoodWhenTold{false};
    channel->setEndingCallback([&] {
        stoodWhenTold = tunnelStands();
        told.fetch_add(1);
    });
    channel->setLostCallback([&] { lost.fetch_add(1); });
    holdATunnel(*channel);
    if (HasFatalFailure()) return;

    tellHelperToEnd();
    ASSERT_TRUE(eventually([&] { return told.load() == 1; }));
    EXPECT_TRUE(stoodWhenTold.load());
    EXPECT_TRUE(channel->ending());
    // Still served: the client takes its tunnel down in its own order.
    EXPECT_TRUE(channel->call("leakguard-remove").ok());
    EXPECT_TRUE(channel->call("pin-del", {kServer}).ok());
    EXPECT_TRUE(channel->call("resolver-revert").ok());
    // Holding nothing more, the client is let go and the helper ends.
    server_.join();
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
    EXPECT_EQ(told.load(), 1);
    device_.reset();
    expectNothingLeft();
}

// A client that does nothing on the notice still gets everything given
// back, once the bound has passed.
TEST_F(HelperNamespace, AClientThatIgnoresTheEndIsGivenBackAfterTheBound) {
    startHelper(std::chrono::milliseconds(200));
    auto channel = ph::HelperChannel::connectTo(socket_);
    ASSERT_TRUE(channel);
    std::atomic<int> lost{0};
    channel->setLostCallback([&] { lost.fetch_add(1); });
    holdATunnel(*channel);
    if (HasFatalFailure()) return;

    tellHelperToEnd();
    server_.join();
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
    EXPECT_TRUE(channel->ending());
    EXPECT_FALSE(channel->call("resolver-flush").ok());
    device_.reset();
    expectNothingLeft();
}

TEST_F(HelperNamespace, TheProgramStartedOnItsStandardInputServesThatOneClient) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ph::OwnedFd mine(pair[0]), theirs(pair[1]);
    const pid_t helper = startProgram(
        {"--stdin", "--lock-dir", dir_.path() + "/lock", "--state-dir", dir_.path() + "/state", "--run-dir",
         dir_.path() + "/run", "--resolv-conf", live_, "--log-file", dir_.path() + "/helper.log"},
        theirs.get());
    ASSERT_GT(helper, 0);
    theirs.reset();
    auto channel = ph::HelperChannel::adopt(std::move(mine));
    ASSERT_TRUE(channel);
    const ph::CallResult hello = channel->call("hello", {"2", "qortap0"});
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello.reply.fields, ph::Fields{std::to_string(helper)});
    channel.reset();  // the client ends: so does its helper
    EXPECT_EQ(exitOf(helper), 0);

    // Under pkexec the command line is the caller's: no folder of its
    // choosing, no listener.
    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    const Row refused[] = {
        {"a folder option", {"--stdin", "--state-dir", dir_.path() + "/chosen"}},
        {"a listener", {"--socket", socket_, "--allow-uid", "0"}},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.name);
        const pid_t p = startProgram(r.args, -1, "PKEXEC_UID=65534");
        ASSERT_GT(p, 0);
        EXPECT_EQ(exitOf(p), 2);
        EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/chosen"));
        EXPECT_FALSE(std::filesystem::exists(socket_));
    }
}

// What a client of the allowed user may try beyond its tunnel: each row is
// refused (or does no harm) and leaves the machine as it was.
TEST_F(HelperNamespace, AHostileClientGetsNothingBeyondItsOwnTunnel) {
    startHelper();
    const ph::Fields hello{"hello", "2", "qortap0"};
    const auto opened = [&](RawClient& c) {
        EXPECT_EQ(kindOf(c.ask(hello)), "ok");
        EXPECT_EQ(kindOf(c.ask({"servers", kServer})), "ok");
        const ph::Fields r = c.ask({"tun-open"});
        EXPECT_EQ(kindOf(r), "ok");
        return r.size() == 2 ? r[1] : std::string();
    };

    // The device made persistent and given to another owner on the handed
    // descriptor (the kernel asks no privilege for either) still goes with
    // the connection.
    {
        RawClient c(socket_);
        ASSERT_TRUE(c.connected());
        ASSERT_FALSE(opened(c).empty());
        ASSERT_GE(c.lastFd(), 0);
        EXPECT_EQ(::ioctl(c.lastFd(), TUNSETPERSIST, 1), 0) << std::strerror(errno);
        EXPECT_EQ(::ioctl(c.lastFd(), TUNSETOWNER, 65534), 0) << std::strerror(errno);
    }
    EXPECT_TRUE(eventually([] { return !ns::linkExists("qortap0"); }))
        << "the device outlived its connection";

    RawClient c(socket_);
    ASSERT_TRUE(c.connected());
    const std::string index = opened(c);
    ASSERT_FALSE(index.empty());
    const auto addresses = [&] {
        return qor::testing::support::runProgram({"ip", "-4", "-o", "addr", "show", "dev", "qortap0"}).out;
    };

    struct Address {
        const char* name;
        const char *local, *prefix, *peer;
    };
    const Address refusedAddresses[] = {
        {"half the address space as the device's prefix", "128.0.0.1", "1", "0.0.0.0"},
        {"a prefix wider than a tunnel's", "10.128.225.118", "8", "0.0.0.0"},
        {"the gateway's own address", kGateway, "32", "0.0.0.0"},
        {"the gateway as the peer", "10.128.225.118", "32", kGateway},
        {"the machine's address on another link", "192.0.2.2", "32", "0.0.0.0"},
        // Inside a network the machine has on a link: its network and
        // broadcast address, and a neighbour there (the resolver).
        {"the network address of the machine's link", "192.0.2.0", "32", "0.0.0.0"},
        {"the broadcast address of the machine's link", "192.0.2.255", "32", "0.0.0.0"},
        {"the machine's resolver on its link as the peer", "10.128.225.118", "32", "192.0.2.53"},
        {"loopback", "127.0.0.2", "32", "0.0.0.0"},
        {"multicast", "224.0.0.5", "32", "0.0.0.0"},
        {"link-local", "169.254.7.7", "32", "0.0.0.0"},
        {"broadcast", "255.255.255.255", "32", "0.0.0.0"},
    };
    for (const Address& a : refusedAddresses) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(kindOf(c.ask({"addr4-add", index, a.local, a.prefix, a.peer})), "refused");
        EXPECT_EQ(addresses().find("inet "), std::string::npos) << addresses();
    }
    EXPECT_FALSE(ns::hasRoute("128.0.0.0", 1, nullptr));
    // The tunnel's own pair is taken.
    EXPECT_EQ(kindOf(c.ask({"addr4-add", index, "10.128.225.118", "32", "10.128.225.117"})), "ok");

    // Pins: a declared server's alone; the way is the machine's.
    EXPECT_EQ(kindOf(c.ask({"pin-add", kServer, "10.128.225.117", index, "4", "5"})), "refused");
    EXPECT_FALSE(ns::hasRoute(kServer, 32, nullptr));
    // Two servers told one after the other: each keeps its pin.
    const char* const other = "198.51.100.40";
    EXPECT_EQ(kindOf(c.ask({"servers", other})), "ok");
    EXPECT_EQ(kindOf(c.ask({"pin-add", kServer})), "ok");
    EXPECT_EQ(kindOf(c.ask({"pin-add", other})), "ok");
    EXPECT_TRUE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));
    EXPECT_TRUE(ns::hasRoute(other, 32, kGateway, vethIndex_));

    // A pin someone else took away, and an administrator's identical static
    // row in its place: the connection's delete leaves that row.
    const std::string pinned = std::string(kServer) + "/32";
    const std::string shown = qor::testing::support::runProgram({"ip", "route", "show", pinned}).out;
    const size_t at = shown.find("metric ");
    const std::string metric =
        at == std::string::npos ? "0" : shown.substr(at + 7, shown.find_first_of(" \n", at + 7) - at - 7);
    ASSERT_EQ(qor::testing::support::runProgram({"ip", "route", "del", pinned}).exitCode, 0) << shown;
    ASSERT_EQ(qor::testing::support::runProgram({"ip", "route", "add", pinned, "via", kGateway, "dev", "qv0",
                                                 "proto", "static", "metric", metric})
                  .exitCode,
              0);
    EXPECT_EQ(kindOf(c.ask({"pin-del", kServer})), "failed");
    EXPECT_TRUE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));

    // The machine's own static host route to a server, the same in every
    // field, is not the connection's to delete.
    const char* const admins = "198.51.100.77";
    ASSERT_EQ(qor::testing::support::runProgram({"ip", "route", "add", std::string(admins) + "/32", "via",
                                                 kGateway, "dev", "qv0", "proto", "static", "metric", "5"})
                  .exitCode,
              0);
    EXPECT_EQ(kindOf(c.ask({"servers", admins})), "ok");
    EXPECT_EQ(kindOf(c.ask({"pin-del", admins})), "failed");
    EXPECT_TRUE(ns::hasRoute(admins, 32, kGateway, vethIndex_));

    // What one connection may hold is bounded.
    // 64 more servers on top of the three told: past any tunnel's list.
    std::string many;
    for (int i = 100; i < 164; ++i)
        many += (many.empty() ? "" : ",") + std::string("203.0.113.") + std::to_string(i);
    EXPECT_EQ(kindOf(c.ask({"servers", many})), "refused");

    // The leak guard takes nothing from the client, and stands only around
    // a tunnel.
    EXPECT_EQ(kindOf(c.ask({"leakguard-put", "qv0", kServer, "0.0.0.0/1"})), "refused");
    EXPECT_EQ(ns::nftTables().find("qor_leakguard_"), std::string::npos) << ns::nftTables();
}

// A tunnel holds up to 4 addresses and 512 routes through its device (with
// room to spare over what any tunnel uses); the one past each bound is
// refused and not made.
TEST_F(HelperNamespace, ATunnelsAddressesAndRoutesAreBounded) {
    startHelper();
    RawClient c(socket_);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(kindOf(c.ask({"hello", "2", "qortap0"})), "ok");
    const ph::Fields opened = c.ask({"tun-open"});
    ASSERT_EQ(kindOf(opened), "ok");
    ASSERT_EQ(opened.size(), 2u);
    const std::string index = opened[1];
    ASSERT_EQ(kindOf(c.ask({"link-up", index, "1"})), "ok");
    const auto addresses = [] {
        return qor::testing::support::runProgram({"ip", "-4", "-o", "addr", "show", "dev", "qortap0"}).out;
    };
    // Point-to-point pairs 10.128.225.(4n+2) to (4n+1); routes through the
    // first pair's peer, to 10.64.0.0/24 and on.
    const auto local = [](size_t n) { return "10.128.225." + std::to_string(4 * n + 2); };
    const auto peer = [](size_t n) { return "10.128.225." + std::to_string(4 * n + 1); };
    const auto network = [](size_t n) {
        return "10." + std::to_string(64 + n / 256) + "." + std::to_string(n % 256) + ".0";
    };
    struct Bound {
        const char* what;
        size_t bound;
        std::function<ph::Fields(size_t)> request;
        std::function<bool(size_t)> stands;
    };
    const Bound bounds[] = {
        {"addresses", 4,
         [&](size_t n) {
             return ph::Fields{"addr4-add", index, local(n), "32", peer(n)};
         },
         [&](size_t n) { return addresses().find("inet " + local(n) + " peer ") != std::string::npos; }},
        {"routes", 512,
         [&](size_t n) { return ph::Fields{"route-add", network(n), "255.255.255.0", peer(0), "4", "5"}; },
         [&](size_t n) { return ns::hasRoute(network(n).c_str(), 24, peer(0).c_str()); }},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.what);
        for (size_t n = 0; n < b.bound; ++n)
            ASSERT_EQ(kindOf(c.ask(b.request(n))), "ok") << n;
        EXPECT_TRUE(b.stands(b.bound - 1));
        EXPECT_EQ(kindOf(c.ask(b.request(b.bound))), "refused");
        EXPECT_FALSE(b.stands(b.bound));
    }
}

// The device goes back by the index it was made at, and only while that
// index still names it: a device the client renamed, or another device at
// the index once the client's closed, is not the helper's to take.
TEST_F(HelperNamespace, TheDeviceGoesBackOnlyWhileItsIndexStillNamesIt) {
    startHelper();
    using Cmd = std::vector<std::string>;
    struct Row {
        const char* what;
        bool closeDevice;  // the client's descriptor closed (the device gone) before the change
        std::function<Cmd(const std::string& index)> change;
        const char* left;  // the link that must stand afterwards
    };
    const Row rows[] = {
        {"renamed by the client", false,
         [](const std::string&) {
             return Cmd{"ip", "link", "set", "dev", "qortap0", "down", "name", "qorkept0"};
         },
         "qorkept0"},
        {"another device at its index", true,
         [](const std::string& index) {
             return Cmd{"ip", "link", "add", "qr0", "index", index, "type", "veth", "peer", "name", "qr1"};
         },
         "qr0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ph::OwnedFd device;
        {
            RawClient c(socket_);
            ASSERT_TRUE(c.connected());
            ASSERT_EQ(kindOf(c.ask({"hello", "2", "qortap0"})), "ok");
            const ph::Fields opened = c.ask({"tun-open"});
            ASSERT_EQ(kindOf(opened), "ok");
            ASSERT_EQ(opened.size(), 2u);
            ASSERT_GE(c.lastFd(), 0);
            if (r.closeDevice) {
                c.dropFds();
                ASSERT_TRUE(eventually([] { return !ns::linkExists("qortap0"); }));
            } else {
                // The device outlives the connection while a copy of its
                // descriptor is held.
                device.reset(::fcntl(c.lastFd(), F_DUPFD_CLOEXEC, 0));
                ASSERT_TRUE(device);
            }
            const auto changed = qor::testing::support::runProgram(r.change(opened[1]));
            ASSERT_EQ(changed.exitCode, 0) << changed.out;
            ASSERT_TRUE(ns::linkExists(r.left));
        }
        // The helper serves one client at a time: the next one's hello is
        // answered once the last connection was given back.
        RawClient next(socket_);
        ASSERT_TRUE(next.connected());
        EXPECT_EQ(kindOf(next.ask({"hello", "2", "qortap0"})), "ok");
        EXPECT_TRUE(ns::linkExists(r.left)) << "the helper removed a device that was no longer its own";
        // What the test made goes: a TUN device with its last descriptor.
        if (device)
            device.reset();
        else
            EXPECT_EQ(qor::testing::support::runProgram({"ip", "link", "del", r.left}).exitCode, 0);
        EXPECT_TRUE(eventually([&] { return !ns::linkExists(r.left); }));
    }
}

// A leak guard asked for before the tunnel's device is there is refused:
// it would only cut other accounts off.
TEST_F(HelperNamespace, NoLeakGuardWithoutATunnel) {
    startHelper();
    RawClient c(socket_);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(kindOf(c.ask({"hello", "2", "qortap0"})), "ok");
    ASSERT_EQ(kindOf(c.ask({"servers", kServer})), "ok");
    EXPECT_EQ(kindOf(c.ask({"leakguard-put"})), "refused");
    EXPECT_EQ(ns::nftTables().find("qor_leakguard_"), std::string::npos) << ns::nftTables();
}

// Sends one datagram to dest:port from a new socket (marked with `mark`
// when not 0); 0 or the errno of the send.
int sendUdp(const char* dest, uint16_t port, uint32_t mark = 0) {
    ph::OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return errno;
    if (mark != 0 && ::setsockopt(sock.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, dest, &to.sin_addr) != 1) return EINVAL;
    const char byte = 0;
    return ::sendto(sock.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1 ? 0
                                                                                                     : errno;
}

// The main table's host routes to `dest`, "via dev metric" each, in order.
std::vector<std::string> hostRoutes(const char* dest) {
    std::vector<qor::platform::netlink::ForwardRow> rows;
    EXPECT_EQ(qor::platform::netlink::LinuxRouteTable::dump(rows), 0);
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if (r.dest != ::inet_addr(dest) || r.mask != 0xFFFFFFFFu) continue;
        char hop[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &r.nextHop, hop, sizeof hop);
        out.push_back(std::string(hop) + " dev " + std::to_string(r.ifIndex) + " metric " +
                      std::to_string(r.metric1));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A pin names its server alone and goes the machine's own way there, with
// the tunnel's routes standing or not: never through another link's
// gateway or a backup default route a client would name, never over the
// administrator's host route, never into a network the machine has no way
// to.
TEST_F(HelperNamespace, APinGoesTheMachinesOwnWayAndOpensNoOther) {
    int secondIndex = 0;
    ASSERT_EQ(ns::addVeth("qw0", "qw1", {"198.18.5.2/24"}, &secondIndex), "");
    startHelper();
    const auto way = [](const char* via, int index, uint32_t metric) {
        return std::string(via) + " dev " + std::to_string(index) + " metric " + std::to_string(metric);
    };
    struct Row {
        const char* name;
        const char* setup;  // the machine's route beside the fixture's ("" none)
        const char* server;
        std::vector<std::string> chosen;  // what a client would name: hop, index, type, metric
        std::string pinned;               // the machine's way; "": refused
    };
    const std::string first = std::to_string(vethIndex_), second = std::to_string(secondIndex);
    const Row rows[] = {
        {"a server on the second link's network",
         "",
         "198.18.5.40",
         {kGateway, first, "4", "0"},
         way("0.0.0.0", secondIndex, 0)},
        {"a backup default route of higher metric",
         "default via 198.18.5.1 dev qw0 metric 500",
         kServer,
         {"198.18.5.1", second, "4", "5"},
         way(kGateway, vethIndex_, 100)},
        {"the administrator's host route",
         "10.7.7.9/32 via 192.0.2.1 dev qv0 metric 7",
         "10.7.7.9",
         {kGateway, first, "4", "0"},
         ""},
        {"a blackhole", "blackhole 100.64.1.0/24", "100.64.1.7", {kGateway, first, "4", "5"}, ""},
        {"an unreachable network",
         "unreachable 100.64.2.0/24",
         "100.64.2.7",
         {kGateway, first, "4", "5"},
         ""},
        {"a prohibited network", "prohibit 100.64.3.0/24", "100.64.3.7", {kGateway, first, "4", "5"}, ""},
    };
    const auto ip = [](const std::string& verb, const char* route) {
        std::vector<std::string> args{"ip", "route", verb};
        std::string word;
        for (const char* c = route;; ++c) {
            if (*c == ' ' || *c == '\0') {
                if (!word.empty()) args.push_back(word);
                word.clear();
                if (*c == '\0') break;
            } else {
                word += *c;
            }
        }
        return qor::testing::support::runProgram(args).exitCode;
    };
    for (const Row& r : rows) {
        if (*r.setup) {
            ASSERT_EQ(ip("add", r.setup), 0) << r.setup;
        }
        const std::vector<std::string> before = hostRoutes(r.server);
        for (const bool tunnelRoutes : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (tunnelRoutes ? ", the tunnel's routes standing" : ""));
            {
                RawClient c(socket_);
                ASSERT_TRUE(c.connected());
                ASSERT_EQ(kindOf(c.ask({"hello", "2", "qortap0"})), "ok");
                ASSERT_EQ(kindOf(c.ask({"servers", r.server})), "ok");
                const ph::Fields opened = c.ask({"tun-open"});
                ASSERT_EQ(opened.size(), 2u);
                const std::string index = opened[1];
                ASSERT_EQ(kindOf(c.ask({"link-up", index, "1"})), "ok");
                ASSERT_EQ(kindOf(c.ask({"addr4-add", index, "10.128.225.118", "32", "10.128.225.117"})),
                          "ok");
                if (tunnelRoutes) {
                    for (const char* half : {"0.0.0.0", "128.0.0.0"})
                        ASSERT_EQ(kindOf(c.ask({"route-add", half, "128.0.0.0", "10.128.225.117", "4", "5"})),
                                  "ok");
                }
                ph::Fields chosen{"pin-add", r.server};
                chosen.insert(chosen.end(), r.chosen.begin(), r.chosen.end());
                EXPECT_EQ(kindOf(c.ask(chosen)), "refused");
                EXPECT_EQ(hostRoutes(r.server), before);

                const std::string kind = kindOf(c.ask({"pin-add", r.server}));
                std::vector<std::string> after = before;
                if (!r.pinned.empty()) after.push_back(r.pinned);
                std::sort(after.begin(), after.end());
                EXPECT_EQ(kind, r.pinned.empty() ? "refused" : "ok");
                EXPECT_EQ(hostRoutes(r.server), after);
            }
            EXPECT_TRUE(eventually([] { return !ns::linkExists("qortap0"); }));
            EXPECT_TRUE(eventually([&] { return hostRoutes(r.server) == before; }));
        }
        if (*r.setup) {
            EXPECT_EQ(ip("del", r.setup), 0) << r.setup;
        }
    }
}

// The DNS guard stands only around the connection's tunnel, computed by
// the helper: without a device nothing goes into nftables whatever the
// client asks (the generic filter calls among it) and another account's
// lookups go out; with the device a lookup leaves outside the tunnel only
// from the client's own exempt socket, and the guard goes with the device.
TEST_F(HelperNamespace, TheDnsGuardStandsOnlyAroundTheTunnel) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ph::OwnedFd readyRead(ready[0]), readyWrite(ready[1]);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ph::OwnedFd goRead(go[0]), goWrite(go[1]);
    // The client, forked while the test has one thread: it puts the guard,
    // tells what its own lookups met, and closes its device when told.
    const pid_t client = ::fork();
    if (client == 0) {
        alarm(static_cast<unsigned>(scaled(std::chrono::seconds(60)).count() / 1000));
        char c;
        if (::read(goRead.get(), &c, 1) != 1) _exit(1);
        auto channel = ph::HelperChannel::connectTo(socket_);
        if (!channel) _exit(2);
        const auto ok = [&](std::string_view op, const ph::Fields& fields, int step, int fd = -1) {
            ph::CallResult r = channel->call(op, fields, fd);
            if (!r.ok()) _exit(10 + step);
            return r;
        };
        ok("hello", {"2", "qortap0"}, 0);
        ph::CallResult opened = ok("tun-open", {}, 1);
        if (!opened.fd || opened.reply.fields.size() != 1) _exit(3);
        const std::string index = opened.reply.fields[0];
        ok("link-up", {index, "1"}, 2);
        ok("addr4-add", {index, "10.128.225.118", "32", "10.128.225.117"}, 3);
        const std::string kind = ok("exempt", {}, 4).reply.fields.at(0);
        ok("dnsguard-put", {}, 5);
        // Its own socket, as the client's lookups go: handed to the helper
        // (marked there in mark mode).
        ph::OwnedFd own(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ok("own-socket", {}, 6, own.get());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        to.sin_addr.s_addr = ::inet_addr(kServer);
        const char byte = 0;
        const int ownErr =
            ::sendto(own.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1 ? 0
                                                                                                     : errno;
        const char said[3] = {kind == "cgroup" ? 'C' : 'M', static_cast<char>(ownErr),
                              static_cast<char>(sendUdp(kServer, 53))};
        if (::write(readyWrite.get(), said, 3) != 3) _exit(4);
        if (::read(goRead.get(), &c, 1) != 1) _exit(5);
        opened.fd.reset();  // the tunnel ends
        for (;;)
            ::pause();
    }
    ASSERT_GT(client, 0);
    readyWrite.reset();
    goRead.reset();
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{client};
    startHelper();
    const auto othersLookup = [](const char* dest, uint16_t port) {
        return asUser(65534, [=] { return sendUdp(dest, port); });
    };

    // No tunnel: whatever is asked, nothing goes in.
    {
        RawClient c(socket_);
        ASSERT_TRUE(c.connected());
        ASSERT_EQ(kindOf(c.ask({"hello", "2", "qortap0"})), "ok");
        const std::string key(32, '0');
        for (const ph::Fields& step : std::vector<ph::Fields>{{"filter-open", "1"},
                                                              {"filter-sublayer-add", "1", key, "0", "0"},
                                                              {"filter-add", "1", key, "v4", "4097", "-"}})
            c.ask(step);
        EXPECT_EQ(kindOf(c.ask({"dnsguard-put"})), "refused");
        EXPECT_EQ(ns::nftTables().find("qor_"), std::string::npos) << ns::nftTables();
        EXPECT_EQ(othersLookup(kServer, 53), 0);
    }

    // The tunnel stands with its guard.
    ASSERT_EQ(::write(goWrite.get(), "G", 1), 1);
    pollfd p{readyRead.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(scaled(std::chrono::seconds(30)).count())), 1);
    char said[3] = {};
    if (::read(readyRead.get(), said, 3) != 3) {
        int status = 0;
        ::waitpid(client, &status, 0);
        reap.pid = -1;
        FAIL() << "the client stopped at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    EXPECT_NE(ns::nftTables().find("qor_dnsguard_"), std::string::npos) << ns::nftTables();
    EXPECT_EQ(said[1], 0) << "the client's own lookup";
    // An unmarked socket of the client's is its own only by its cgroup.
    EXPECT_EQ(said[2], said[0] == 'C' ? 0 : EPERM) << "the client's unmarked socket";
    EXPECT_EQ(othersLookup(kServer, 53), EPERM);
    EXPECT_EQ(sendUdp(kServer, 53), EPERM) << "another process of root's";
    if (said[0] == 'M') {
        EXPECT_EQ(sendUdp(kServer, 53, qor::platform::dnsfilter::kOwnTrafficMark), 0);
    }
    EXPECT_EQ(othersLookup(kServer, 443), 0) << "not a lookup";
    EXPECT_EQ(othersLookup("10.128.225.117", 53), 0) << "through the tunnel";

    // The device closed: the guard goes with it.
    ASSERT_EQ(::write(goWrite.get(), "C", 1), 1);
    EXPECT_TRUE(eventually([] { return ns::nftTables().find("qor_") == std::string::npos; }))
        << ns::nftTables();
    EXPECT_EQ(othersLookup(kServer, 53), 0);
}

// The socket is made only in a folder of root's alone: in a folder another
// account owns, a link planted at the socket's name could hand any file to
// that account.
TEST_F(HelperNamespace, TheSocketIsMadeOnlyInAFolderOfRootsAlone) {
    const std::string target = dir_.path() + "/target";
    writeFile(target, "root's\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    struct Folder {
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    const Folder refused[] = {
        {"the user's folder", 65534, 0700},
        {"root's, group-writable", 0, 0770},
        {"root's, writable by all", 0, 01777},
    };
    for (const Folder& f : refused) {
        SCOPED_TRACE(f.name);
        const std::string folder = dir_.path() + "/sockdir";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), f.owner, f.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), f.mode), 0);
        std::string error;
        ph::OwnedFd fd(ph::listenAt(folder + "/helper.sock", 65534, &error));
        EXPECT_FALSE(fd);
        EXPECT_FALSE(error.empty());
        std::filesystem::remove_all(folder);
    }
    // A link in place of the folder is not followed.
    ASSERT_EQ(::symlink(dir_.path().c_str(), (dir_.path() + "/linked").c_str()), 0);
    std::string error;
    EXPECT_FALSE(ph::OwnedFd(ph::listenAt(dir_.path() + "/linked/helper.sock", 65534, &error)));
    ::unlink((dir_.path() + "/linked").c_str());
    // In root's folder: the socket is the user's, 0600, and the file beside
    // it untouched.
    ph::OwnedFd fd(ph::listenAt(socket_, 65534, &error));
    ASSERT_TRUE(fd) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// At the socket's name only an old socket is replaced: anything else there
// (a file, a link to one, a folder) is refused and left as it was, so no
// name planted there is removed or followed.
TEST_F(HelperNamespace, OnlyASocketAtTheSocketsNameIsReplaced) {
    const std::string target = dir_.path() + "/target";
    writeFile(target, "root's\n");
    struct Row {
        const char* what;
        std::function<bool()> plant;
        std::function<bool()> stands;
    };
    const auto type = [&] {
        struct stat st {};
        return ::lstat(socket_.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
    };
    const Row refused[] = {
        {"a file",
         [&] {
             writeFile(socket_, "kept\n");
             return true;
         },
         [&] { return type() == S_IFREG && readFile(socket_) == "kept\n"; }},
        {"a link to a file", [&] { return ::symlink(target.c_str(), socket_.c_str()) == 0; },
         [&] { return type() == S_IFLNK && std::filesystem::read_symlink(socket_) == target; }},
        {"a folder", [&] { return ::mkdir(socket_.c_str(), 0700) == 0; }, [&] { return type() == S_IFDIR; }},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.plant());
        std::string error;
        EXPECT_FALSE(ph::OwnedFd(ph::listenAt(socket_, 0, &error)));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(r.stands());
        EXPECT_EQ(readFile(target), "root's\n");
        std::filesystem::remove(socket_);
    }
    // A socket an earlier run left is replaced by one that listens.
    std::string error;
    ph::OwnedFd old(ph::listenAt(socket_, 0, &error));
    ASSERT_TRUE(old) << error;
    old.reset();
    ph::OwnedFd fd(ph::listenAt(socket_, 0, &error));
    ASSERT_TRUE(fd) << error;
    EXPECT_TRUE(RawClient(socket_).connected());
}

// The session socket of a window without root gets from the helper the
// buffers a root client gives its own (4 MB asked, which the kernel
// doubles), past the system's ceiling that the window alone is held to.
TEST_F(HelperNamespace, TheSessionSocketGetsTheBuffersOfARootClient) {
    startHelper();
    RawClient c(socket_);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(kindOf(c.ask({"hello", "2", "qortap0"})), "ok");
    ph::OwnedFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(udp);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(c.sendWithFd(*ph::encodeMessage({"own-socket"}), udp.get()), "ok");
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        int got = 0;
        socklen_t len = sizeof got;
        ASSERT_EQ(::getsockopt(udp.get(), SOL_SOCKET, opt, &got, &len), 0);
        EXPECT_EQ(got, 2 * (4 << 20)) << opt;
    }
    // Anything but a UDP socket is refused.
    ph::OwnedFd unixSock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(c.sendWithFd(*ph::encodeMessage({"own-socket"}), unixSock.get()), "refused");
}

// The mark is given only to what the client may have: a UDP socket its own
// account made (the kernel's word, not the client's), at most a bound of
// them held at once; one the client closed frees its room.
TEST_F(HelperNamespace, OnlyTheClientsOwnSocketsAreMarkedUpToABound) {
    startHelper();
    RawClient c(socket_);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(kindOf(c.ask({"hello", "2", "qortap0"})), "ok");
    const auto markOf = [](int fd) {
        uint32_t mark = 0;
        socklen_t len = sizeof mark;
        return ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) == 0 ? mark : 0xFFFFFFFFu;
    };
    const auto rcvbuf = [](int fd) {
        int got = 0;
        socklen_t len = sizeof got;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
        return got;
    };

    // Another account's socket, handed over by that account.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ph::OwnedFd mine(pair[0]), theirs(pair[1]);
    EXPECT_EQ(asUser(65534,
                     [&] {
                         const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                         return udp >= 0 && ph::sendMessage(theirs.get(), "udp", udp) == 0 ? 0 : 1;
                     }),
              0);
    ph::Received got = ph::receiveMessage(mine.get());
    ASSERT_TRUE(got.fd);
    const int before = rcvbuf(got.fd.get());
    EXPECT_EQ(c.sendWithFd(*ph::encodeMessage({"own-socket"}), got.fd.get()), "refused");
    EXPECT_EQ(markOf(got.fd.get()), 0u);
    EXPECT_EQ(rcvbuf(got.fd.get()), before);

    // The client's own, up to the bound of those it holds.
    std::vector<ph::OwnedFd> held;
    const size_t bound = ph::SessionLimits{}.ownSockets;
    for (size_t i = 0; i < bound; ++i) {
        held.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(c.sendWithFd(*ph::encodeMessage({"own-socket"}), held.back().get()), "ok") << i;
        EXPECT_EQ(markOf(held.back().get()), qor::platform::dnsfilter::kOwnTrafficMark);
    }
    ph::OwnedFd past(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(c.sendWithFd(*ph::encodeMessage({"own-socket"}), past.get()), "refused");
    EXPECT_EQ(markOf(past.get()), 0u);
    held.pop_back();  // closed: its room is free again
    EXPECT_EQ(c.sendWithFd(*ph::encodeMessage({"own-socket"}), past.get()), "ok");
    EXPECT_EQ(markOf(past.get()), qor::platform::dnsfilter::kOwnTrafficMark);
}

// The helper never waits on whoever started it: its standard output and
// error a pipe nobody reads, a client sending refused requests without end,
// and the next client is served all the same; the refusals fill no disk.
TEST_F(HelperNamespace, TheHelperWaitsOnNoReaderAndLogsWithinABound) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ph::OwnedFd outRead(out[0]), outWrite(out[1]);
    const std::string log = dir_.path() + "/helper.log";
    const pid_t helper =
        startProgram({"--socket", socket_, "--allow-uid", "0", "--lock-dir", dir_.path() + "/lock",
                      "--state-dir", dir_.path() + "/state", "--run-dir", dir_.path() + "/run",
                      "--resolv-conf", live_, "--log-file", log},
                     -1, nullptr, outWrite.get());
    ASSERT_GT(helper, 0);
    outWrite.reset();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }));
    {
        RawClient hostile(socket_);
        ASSERT_TRUE(hostile.connected());
        // Far more than a pipe holds, were each refusal a line on it.
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ(kindOf(hostile.ask({"nft", "add table inet mine " + std::string(200, 'x')})), "refused")
                << i;
    }
    RawClient next(socket_);
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(kindOf(next.ask({"hello", "2", "qortap0"})), "ok");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_LT(st.st_size, 64 * 1024);
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_EQ(exitOf(helper), 0);
    // Nothing came out on the caller's pipe.
    char c;
    EXPECT_EQ(::read(outRead.get(), &c, 1), 0);
}

// A client that reconnects without end grows the log only within its
// account's budget, however many connections it makes; what was left out
// is counted in the log.
TEST_F(HelperNamespace, AReconnectingClientGrowsTheLogOnlyWithinABound) {
    const pid_t helper = startProgram(listenerArgs(socket_));
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(eventually([&] { return RawClient(socket_).connected(); }));
    constexpr int kConnections = 300, kRefusals = 40;
    const std::string refused = *ph::encodeMessage({"nft", "add table inet mine"});
    for (int i = 0; i < kConnections; ++i) {
        RawClient c(socket_);
        ASSERT_TRUE(c.connected()) << i;
        for (int j = 0; j < kRefusals; ++j)
            ASSERT_EQ(kindOf(c.sendRaw(refused)), "refused") << i;
    }
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_EQ(exitOf(helper), 0);
    const std::string log = readFile(dir_.path() + "/helper.log");
    // Each connection's own bound alone let through hundreds of kilobytes.
    EXPECT_LT(log.size(), 32u * 1024) << log.substr(0, 4000);
    // The refusals not logged are counted: with those logged, every one.
    size_t logged = 0, counted = 0;
    std::istringstream lines(log);
    const std::regex count("([0-9]+) lines .*not logged");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.find("refused nft") != std::string::npos) ++logged;
        if (std::regex_search(line, m, count)) counted += std::stoul(m[1]);
    }
    EXPECT_GE(logged + counted, static_cast<size_t>(kConnections * kRefusals)) << log.substr(0, 4000);
}

// At its end the helper removes its socket from the folder it made it in,
// and only while it is that socket: its folder renamed meanwhile and a link
// planted at the old path lead root to no other file.
TEST_F(HelperNamespace, AtItsEndTheHelperRemovesOnlyTheSocketItMade) {
    const std::string folder = dir_.path() + "/sock", moved = dir_.path() + "/moved",
                      elsewhere = dir_.path() + "/elsewhere";
    for (const std::string& f : {folder, elsewhere})
        ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
    const std::string victim = elsewhere + "/helper.sock";
    writeFile(victim, "root's\n");
    const pid_t helper = startProgram(listenerArgs(folder + "/helper.sock"));
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(eventually([&] { return RawClient(folder + "/helper.sock").connected(); }));
    ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_EQ(exitOf(helper), 0);
    EXPECT_EQ(readFile(victim), "root's\n");
    struct stat st {};
    EXPECT_NE(::lstat((moved + "/helper.sock").c_str(), &st), 0) << "the helper's own socket was left";
    ::unlink(folder.c_str());
    ::unlink(victim.c_str());
    ::unlink((moved + "/helper.sock").c_str());
    ::rmdir(moved.c_str());
    ::rmdir(elsewhere.c_str());
}

// At its start the helper takes back what a helper that was killed left:
// a persistent device it made (a client kept it), a pin; never another
// program's device of a name like its own.
TEST_F(HelperNamespace, AtItsStartTheHelperTakesBackOnlyWhatItMade) {
    {
        // Another root program's persistent TAP device.
        ph::OwnedFd tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(tap);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "qortap7", IFNAMSIZ - 1);
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        ASSERT_EQ(::ioctl(tap.get(), TUNSETIFF, &ifr), 0) << std::strerror(errno);
        ASSERT_EQ(::ioctl(tap.get(), TUNSETPERSIST, 1), 0) << std::strerror(errno);
    }
    pid_t helper = startProgram(listenerArgs(socket_));
    ASSERT_GT(helper, 0);
    std::unique_ptr<ph::HelperChannel> channel;
    ASSERT_TRUE(eventually([&] { return (channel = ph::HelperChannel::connectTo(socket_)) != nullptr; }));
    ASSERT_TRUE(channel->call("hello", {"2", "qortap0"}).ok());
    ASSERT_TRUE(channel->call("servers", {kServer}).ok());
    ph::CallResult opened = channel->call("tun-open");
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(::ioctl(opened.fd.get(), TUNSETPERSIST, 1), 0) << std::strerror(errno);
    ASSERT_TRUE(channel->call("pin-add", {kServer}).ok());
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    EXPECT_EQ(exitOf(helper), -1);
    channel.reset();
    opened.fd.reset();
    ASSERT_TRUE(ns::linkExists("qortap0"));
    ASSERT_TRUE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));

    helper = startProgram(listenerArgs(socket_));
    ASSERT_GT(helper, 0);
    // Listening again: its start's sweep is done.
    ASSERT_TRUE(eventually([&] { return (channel = ph::HelperChannel::connectTo(socket_)) != nullptr; }));
    EXPECT_FALSE(ns::linkExists("qortap0"));
    EXPECT_FALSE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));
    EXPECT_TRUE(ns::linkExists("qortap7"));
    channel.reset();
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    EXPECT_EQ(exitOf(helper), 0);
    qor::platform::netlink::LinkInfo other;
    if (qor::platform::netlink::linkByName("qortap7", other) == 0)
        qor::platform::netlink::deleteLink(other.index);
}

// A tunnel's state is that tunnel's: taken down the way a disconnect does
// it, the next tunnel on the same connection is served as on a new one
// (its own servers, pins and bounds; the first's gone from the machine);
// and a device closed with nothing taken down first takes its tunnel's
// pins, resolver entry and guards with it, the connection going on.
TEST_F(HelperNamespace, EachTunnelOnOneConnectionIsServedAsNewAndGoesBackWithItsDevice) {
    startHelper();
    auto channel = ph::HelperChannel::connectTo(socket_);
    ASSERT_TRUE(channel);
    holdATunnel(*channel);
    if (HasFatalFailure()) return;
    // Servers up to the bound of one tunnel.
    std::vector<std::string> many;
    for (int i = 1; many.size() < ph::SessionLimits{}.servers - 1; ++i)
        many.push_back("198.51.100." + std::to_string(i));
    ASSERT_TRUE(channel->call("servers", {ph::joinList(many)}).ok());

    // A disconnect: the resolver, the guard and the pin go, then the device.
    EXPECT_TRUE(channel->call("resolver-revert").ok());
    EXPECT_TRUE(channel->call("leakguard-remove").ok());
    EXPECT_TRUE(channel->call("pin-del", {kServer}).ok());
    device_.reset();
    EXPECT_TRUE(eventually([] { return !ns::linkExists("qortap0"); }));
    expectNothingLeft();

    const char* const second = "203.0.113.8";
    std::vector<std::string> others;
    for (int i = 1; others.size() < ph::SessionLimits{}.servers - 1; ++i)
        others.push_back("192.0.2." + std::to_string(100 + i));
    ASSERT_TRUE(channel->call("servers", {second}).ok());
    EXPECT_TRUE(channel->call("servers", {ph::joinList(others)}).ok())
        << "the first tunnel's servers counted";
    ph::CallResult opened = channel->call("tun-open");
    ASSERT_TRUE(opened.ok()) << (opened.reply.fields.empty() ? "" : opened.reply.fields[0]);
    device_ = std::move(opened.fd);
    EXPECT_EQ(channel->call("pin-add", {kServer}).reply.kind, ph::ReplyKind::Refused)
        << "a server of the first tunnel was pinned in the second";
    ASSERT_TRUE(channel->call("pin-add", {second}).ok());
    ASSERT_TRUE(channel->call("resolver-apply", {"198.51.100.53", ""}).ok());
    ASSERT_TRUE(channel->call("leakguard-put").ok());
    EXPECT_TRUE(ns::hasRoute(second, 32, kGateway, vethIndex_));
    EXPECT_FALSE(ns::hasRoute(kServer, 32, kGateway, vethIndex_));

    // The device closed alone: the rest of its tunnel follows it.
    device_.reset();
    EXPECT_TRUE(eventually([&] { return !ns::hasRoute(second, 32, kGateway, vethIndex_); }));
    EXPECT_TRUE(eventually([&] { return readFile(live_) == kOriginal; })) << readFile(live_);
    EXPECT_TRUE(eventually([&] { return ns::nftTables().find("qor_") == std::string::npos; }))
        << ns::nftTables();
    EXPECT_FALSE(channel->lost());
    EXPECT_TRUE(channel->call("resolver-flush").reply.kind != ph::ReplyKind::Refused);
    // And a third tunnel opens.
    opened = channel->call("tun-open");
    EXPECT_TRUE(opened.ok());
}

// The client asks for a pin with the row its engine would have made (a
// metric of its own choosing); the helper lays the machine's way there. The
// client's check that the pin still stands (the route watch's, which puts
// back what others took away) finds the helper's row, and no longer once it
// is gone.
TEST_F(HelperNamespace, TheClientFindsThePinTheHelperLaid) {
    startHelper();
    std::shared_ptr<ph::HelperChannel> channel = ph::HelperChannel::connectTo(socket_);
    ASSERT_TRUE(channel);
    auto session = std::make_shared<ph::RemoteSession>(std::make_shared<ph::HelperCallChannel>(channel));
    std::string why;
    ASSERT_TRUE(session->start("qortap0", why)) << why;
    qor::platform::tun::OpenedInterface opened;
    ASSERT_EQ(ph::remoteDeviceOpener(session)("qortap0", opened), 0u);
    device_ = ph::OwnedFd(opened.fd);
    ph::RemoteRouteTable routes(session);
    qor::platform::netlink::ForwardRow pin;
    ::inet_pton(AF_INET, kServer, &pin.dest);
    pin.mask = 0xFFFFFFFFu;
    ::inet_pton(AF_INET, kGateway, &pin.nextHop);
    pin.ifIndex = static_cast<uint32_t>(vethIndex_);
    pin.type = 4;
    pin.metric1 = 1;  // the machine's default route has 100
    ASSERT_EQ(routes.createForwardEntry(pin), 0u);
    EXPECT_EQ(routes.holdsRoute(pin), qor::platform::netlink::RoutePresence::Present);
    ASSERT_EQ(
        qor::testing::support::runProgram({"ip", "route", "del", std::string(kServer) + "/32"}).exitCode, 0);
    EXPECT_EQ(routes.holdsRoute(pin), qor::platform::netlink::RoutePresence::Absent);
    channel->close();
}

// Two accounts, each with its helper on its standard input (as pkexec
// starts it): A connected once and disconnected, its helper idle; B's
// helper starts and B connects; A's connect is then refused as beside
// another account's tunnel, nothing of B's touched, and goes through once
// B has disconnected.
TEST_F(HelperNamespace, AnIdleHelperKeepsNoOtherAccountFromConnecting) {
    const auto start = [&](const std::string& log) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        ph::OwnedFd mine(pair[0]), theirs(pair[1]);
        const pid_t pid = startProgram({"--stdin", "--lock-dir", dir_.path() + "/lock", "--state-dir",
                                        dir_.path() + "/state", "--run-dir", dir_.path() + "/run",
                                        "--resolv-conf", live_, "--log-file", dir_.path() + "/" + log},
                                       theirs.get());
        EXPECT_GT(pid, 0);
        return std::make_pair(pid,
                              std::shared_ptr<ph::HelperChannel>(ph::HelperChannel::adopt(std::move(mine))));
    };
    const auto why = [](const ph::CallResult& r) { return r.reply.fields.empty() ? "" : r.reply.fields[0]; };

    auto [pidA, a] = start("a.log");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->call("hello", {"2", "qortap1"}).ok());
    {
        ph::CallResult opened = a->call("tun-open");
        ASSERT_TRUE(opened.ok()) << why(opened);
    }  // A's device closes: its disconnect
    // Whatever A asks next is answered after its tunnel's end was taken in
    // (the helper's own copy of the descriptor is closed before it reads).
    ASSERT_TRUE(a->call("servers", {kServer}).ok());
    EXPECT_FALSE(ns::linkExists("qortap1"));

    auto [pidB, b] = start("b.log");
    ASSERT_TRUE(b);
    const ph::CallResult helloB = b->call("hello", {"2", "qortap0"});
    ASSERT_TRUE(helloB.ok()) << "B's helper did not serve beside A's idle one: "
                             << readFile(dir_.path() + "/b.log");
    ph::CallResult openedB = b->call("tun-open");
    ASSERT_TRUE(openedB.ok()) << why(openedB);

    const ph::CallResult refused = a->call("tun-open");
    EXPECT_EQ(refused.reply.kind, ph::ReplyKind::Refused);
    EXPECT_EQ(why(refused), ph::kTunnelOwnedElsewhere);
    EXPECT_FALSE(ns::linkExists("qortap1"));
    EXPECT_TRUE(ns::linkExists("qortap0"));

    openedB.fd.reset();  // B disconnects
    ph::CallResult openedA;
    EXPECT_TRUE(eventually([&] {
        openedA = a->call("tun-open");
        return openedA.ok();
    })) << why(openedA);
    EXPECT_TRUE(ns::linkExists("qortap1"));

    openedA.fd.reset();
    a.reset();
    b.reset();
    EXPECT_EQ(exitOf(pidA), 0);
    EXPECT_EQ(exitOf(pidB), 0);
}

}  // namespace
