// The root helper's resident memory (run by hand as root; not a test): the
// real qorhelper in a network namespace and a /etc of the bench's own,
// reached over its socket. Reports its VmRSS when it listens, after N
// connections that each take what a connect takes and give it back, and
// after one connection that asks for the most of everything the helper
// allows (filter sessions, servers, pins, routes), given back too.
//
//   sudo qor_helper_bench [cycles]     (default 1000)
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/privhelper/channel.h"
#include "platform/privhelper/protocol.h"
#include "testing/netns/netns.h"
#include "testing/support/support.h"

namespace ph = qor::platform::privhelper;
namespace ns = qor::testing::netns;

namespace {

// The 6 is the length of "VmRSS:"; atol skips the blanks after it and stops at " kB". A result of
// -1 means that there was no such process or no such line, as for one that has exited and is not
// yet reaped.
long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Keeps just the success of a call. Where the reply is needed, as with tun-open, call is used
// directly.
bool ok(ph::HelperChannel& c, std::string_view op, const ph::Fields& f = {}) {
    return c.call(op, f).ok();
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0, which skips the cycles and leaves the other two
    // measurements.
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root\n");
        return 2;
    }
    // Done before the fork, so that the helper inherits the namespace. An empty string means
    // success.
    if (const std::string why = ns::enterPrivateNetns(); !why.empty()) {
        std::fprintf(stderr, "no namespace: %s\n", why.c_str());
        return 1;
    }
    qor::testing::support::TempDir dir("qor-helper-bench");
    ::chmod(dir.path().c_str(), 0700);
    for (const char* sub : {"/lock", "/state", "/run", "/etc", "/sock"})
        ::mkdir((dir.path() + sub).c_str(), 0700);
    // Has to come before the write below: with the bind in place, /etc/resolv.conf is a file in
    // the temporary folder.
    if (::mount((dir.path() + "/etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return 1;
    qor::testing::support::writeFile("/etc/resolv.conf", "nameserver 192.0.2.53\n");
    int veth = 0;
    // veth receives the interface index, which the pins below pass on as text.
    if (!ns::addVeth("qv0", "qv1", {"192.0.2.2/24"}, &veth).empty()) return 1;
    ns::addDefaultRoute("192.0.2.1", veth, 100);
    const std::string sock = dir.path() + "/sock/helper.sock";
    const pid_t helper = ::fork();
    if (helper == 0) {
        const std::string d = dir.path();
        ::execl(QOR_HELPER_EXE, QOR_HELPER_EXE, "--socket", sock.c_str(), "--allow-uid", "0", "--lock-dir",
                (d + "/lock").c_str(), "--state-dir", (d + "/state").c_str(), "--run-dir",
                (d + "/run").c_str(), "--resolv-conf", "/etc/resolv.conf", "--log-file",
                (d + "/helper.log").c_str(), nullptr);
        // Reached when execl fails. _exit ends the child without running the exit handlers or
        // flushing the stdio buffers copied from the parent.
        _exit(127);
    }
    std::unique_ptr<ph::HelperChannel> c;
    // Up to 200 tries 20 ms apart, about 4 s, for the helper to start listening.
    for (int i = 0; i < 200 && !(c = ph::HelperChannel::connectTo(sock)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!c) return 1;
    // The probing connection is closed before the first reading, so the baseline is taken with no
    // client held here.
    c.reset();
    const long start = rssKb(helper);
    const std::string veths = std::to_string(veth);
    int failed = 0;
    for (int i = 0; i < cycles; ++i) {
        auto ch = ph::HelperChannel::connectTo(sock);
        if (!ch) {
            ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // The && chain stops at the first refusal, so tun-open is sent once hello and servers have
        // both gone through; otherwise opened stays a default result.
        const ph::CallResult opened =
            (ok(*ch, "hello", {"2", "qortap0"}) && ok(*ch, "servers", {"203.0.113.7"})) ? ch->call("tun-open")
                                                                                        : ph::CallResult{};
        // The first field of the tun-open reply is handed to link-up as its first argument. It is
        // read after opened.ok() has passed, since at(0) throws on an empty reply. ch closes at
        // the end of each pass, which is what makes the helper give everything back.
        const bool all = opened.ok() && ok(*ch, "link-up", {opened.reply.fields.at(0), "1"}) &&
                         ok(*ch, "pin-add", {"203.0.113.7", "192.0.2.1", veths, "4", "5"}) &&
                         ok(*ch, "filter-open", {"1"}) && ok(*ch, "leakguard-put") &&
                         ok(*ch, "resolver-apply", {"198.51.100.53", ""});
        // Counts a cycle once, however many of its steps were not reached.
        if (!all) ++failed;
    }
    // Give the last give-back its moment: the next connection waits for it.
    { auto ch = ph::HelperChannel::connectTo(sock); }
    const long afterCycles = rssKb(helper);
    {
        auto ch = ph::HelperChannel::connectTo(sock);
        ok(*ch, "hello", {"2", "qortap0"});
        std::string servers;
        for (int i = 1; i <= 64; ++i)
            servers += (i > 1 ? "," : "") + std::string("198.18.0.") + std::to_string(i);
        ok(*ch, "servers", {servers});
        const ph::CallResult opened = ch->call("tun-open");
        const std::string index = opened.ok() ? opened.reply.fields.at(0) : "0";
        ok(*ch, "link-up", {index, "1"});
        for (int i = 0; i < 8; ++i)
            ok(*ch, "filter-open", {"1"});
        for (int i = 1; i <= 64; ++i)
            ok(*ch, "pin-add", {"198.18.0." + std::to_string(i), "192.0.2.1", veths, "4", "5"});
        for (int i = 0; i < 512; ++i)
            ok(*ch, "route-add",
               {"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0", "255.255.255.0",
                "0.0.0.0", "3", "5"});
    }
    { auto ch = ph::HelperChannel::connectTo(sock); }
    // Read after the big connection has closed and another has been made, like the reading after
    // the cycles, so the two compare.
    const long afterMost = rssKb(helper);
    ::kill(helper, SIGTERM);
    ::waitpid(helper, nullptr, 0);
    std::printf(
        "helper VmRSS (kB): listening %ld, after %d connections %ld (%d not through), after one "
        "asking for the most %ld\n",
        start, cycles, afterCycles, failed, afterMost);
    return 0;
}
