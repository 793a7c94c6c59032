// The resolver file seen from private namespaces: a client in a network
// namespace of its own whose mount namespace still shares the host's file
// (as "ip netns exec" leaves it) must not rewrite that file; one whose file
// is its own (bind-mounted privately) may.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/resolvconf/resolvconf.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace rc = qor::platform::resolvconf;
namespace ns = qor::testing::netns;
using qor::testing::support::readFile;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

namespace {

const char* const kOriginal = "nameserver 192.0.2.53\n";

// Runs fn in a forked child and returns its exit status (-1: it did not end
// normally). fn's result is the status.
int inChild(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(qor::testing::support::scaled(std::chrono::seconds(20)).count() / 1000));
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ResolvFileNamespaces, TheHostsFileIsLeftAloneAPrivateOneIsWritten) {
    QOR_REQUIRE_PREREQ(ns::haveRoot(), "needs root (namespaces)");
    // This process stands for the host: its mount and network namespaces are
    // what the client's are compared with.
    const std::string why = ns::enterPrivateNetns();
    QOR_REQUIRE_PREREQ(why.empty(), why);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string live = dir.path() + "/resolv.conf";
    const std::string saved = dir.path() + "/state/resolv.conf.saved";
    writeFile(live, kOriginal);
    const std::string self = "/proc/" + std::to_string(getpid());
    rc::setHostView(self + "/root", self + "/ns/net");

    struct Row {
        const char* name;
        bool privateFile;  // the client bind-mounts a file of its own over it
        bool written;
    };
    const Row rows[] = {{"shared file", false, false}, {"private file", true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string own = dir.path() + "/own-" + std::to_string(r.privateFile);
        writeFile(own, kOriginal);
        const int status = inChild([&] {
            // The client: new network and mount namespaces; the mounts are
            // copies, so the file is the very same.
            if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 10;
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
            if (r.privateFile && mount(own.c_str(), live.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
            rc::ResolvConfFile f(live, saved);
            const bool applied = f.apply({"qortap0", {inet_addr("8.8.8.8")}, ""});
            const bool seenTunnel = readFile(live) != kOriginal;
            if (applied != r.written || seenTunnel != r.written) return 20 + applied * 2 + seenTunnel;
            if (applied && !f.revert("qortap0")) return 30;
            return readFile(live) == kOriginal ? 0 : 31;
        });
        EXPECT_EQ(status, 0);
        // The host's file never changed; a private one was given back.
        EXPECT_EQ(readFile(live), kOriginal);
        EXPECT_EQ(readFile(own), kOriginal);
    }
    rc::setHostView(ns::hostRootPath(), ns::hostNetnsPath());
}

}  // namespace
