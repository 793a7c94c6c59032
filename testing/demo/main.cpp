// qor_demo: starts the test access server on loopback (or uses another one
// given by options or environment) and walks the access client through a
// handshake, a login, a packet echoed on channel 1 and a logout, saying
// each step in plain words. Exit status 0 when every step worked.
//
//   qor_demo [--server HOST:PORT] [--key BASE64] [--uid N] [--token T] [--no-echo]
//   environment: QOR_DEMO_SERVER, QOR_DEMO_KEY, QOR_DEMO_UID, QOR_DEMO_TOKEN
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protos/proto_io.h"
#include "rpc/accessclient.h"
#include "testing/accessserver/access_server.h"
#include "testing/packets/packets.h"
#include "testing/support/timing.h"
#include "transport/base/client_info.h"
#include "transport/base/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor::testing::support::scaled;

// Each wait catches a server that does not answer; scaled for slow builds
// and busy machines (QOR_TIME_FACTOR).
const auto kLoginLimit = scaled(std::chrono::seconds(10));
const auto kEchoLimit = scaled(std::chrono::seconds(3));
// Bounds the wait for the local server to record the session close; a server named by the user is
// not checked for it.
const auto kCloseLimit = scaled(std::chrono::seconds(2));

// Whole seconds only, the rest is cut off: 10000 ms reads "10 s" and 2500 ms reads "2 s".
std::string seconds(std::chrono::milliseconds d) {
    return std::to_string(d.count() / 1000) + " s";
}

// Flushed line by line, so progress shows at once even when stdout is a pipe and keeps its place
// beside what fail() writes to stderr.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Gives back exit status 1, so main can return it directly or keep it in rc and still go through
// logout and shutdown.
int fail(const std::string& why) {
    std::fprintf(stderr, "qor_demo: FAILED: %s\n", why.c_str());
    return 1;
}

// What the application would implement: here each event is said aloud and
// remembered for the main thread.
class DemoEvents : public qor::IUdpAccessClientProtocol, public qor::IAccessDataChannelProtocol {
public:
    void OnNotify(const std::string& method, const std::string&) override {
        say("  notification: " + method);
    }
    void OnLoginFail(int code, const std::string& msg, const std::string&, const std::string&,
                     const std::string&) override {
        // Said before the code is stored: main may wake as soon as set() has run, and its own next
        // line should come after this one.
        say("  login refused: code " + std::to_string(code) + (msg.empty() ? "" : " (" + msg + ")"));
        set([&] { loginCode = code; });
    }
    void OnLoginSuccess(const std::string& wanIp, const std::vector<std::string>& servers,
                        const std::string& country, const std::string&) override {
        // Empty parts are left out and only the first server is named. The 0 stored below is what
        // main takes for success.
        say("  login accepted" + (wanIp.empty() ? std::string() : ", public address " + wanIp) +
            (country.empty() ? std::string() : " (" + country + ")") +
            (servers.empty() ? std::string() : ", server " + servers.front()));
        set([&] { loginCode = 0; });
    }
    void OnLogining() override { say("  trying a server: handshake, then login..."); }
    void OnLoginRefused(const std::string&) override { say("  the server refuses the login: trying again"); }
    void OnLoginLost() override { say("  login lost: logging in again"); }
    void onData(int channelId, const std::string& packet) override {
        set([&] {
            // Packets on other channels change nothing but still wake the waiter, whose predicate
            // sends it back to sleep. A later packet on channel 1 replaces an earlier one.
            if (channelId == 1) echoed = packet;
        });
    }

    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit) {
        // The predicate runs with m held, so it may read the fields below but must not call set()
        // or waitFor(), which would lock m again. It is tested before sleeping, so an event that
        // came before the call counts.
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, pred);
    }

    std::mutex m;
    std::condition_variable cv;
    // Empty until a login outcome arrives. A refusal by one server or a lost login only prints a
    // line, so main keeps waiting while the client tries again.
    std::optional<int> loginCode;
    std::optional<std::string> echoed;

private:
    template <class F>
    void set(F f) {
        {
            std::lock_guard lock(m);
            f();
        }
        // Notified after the lock is released, so the woken thread can take it at once. The change
        // itself is made under the lock, so it cannot slip between a waiter's test and its sleep.
        cv.notify_all();
    }
};

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset, so an empty QOR_DEMO_SERVER still starts
    // the local server.
    return v && *v ? std::string(v) : fallback;
}

// 10.0.0.1 -> 10.0.0.2, a 20-byte header and a greeting.
std::string ipv4Packet() {
    namespace pk = qor::testing::packets;
    // The greeting has 24 characters, which makes 44 bytes with the header.
    return pk::textOf(pk::ipv4Packet({}, pk::bytesOf("hello through the tunnel")));
}

}  // namespace

int main(int argc, char** argv) {
    // The environment is read first and the options overwrite it, so the command line wins.
    std::string server = envOr("QOR_DEMO_SERVER", "");
    std::string keyText = envOr("QOR_DEMO_KEY", "");
    std::string uidText = envOr("QOR_DEMO_UID", "10001");
    std::string token = envOr("QOR_DEMO_TOKEN", "demo-token");
    bool wantEcho = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it. With "--uid" as the last word it
        // yields nullopt, no branch matches and the final else reports the option as incomplete.
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (a == "--server" && (v = next()))
            server = *v;
        else if (a == "--key" && (v = next()))
            keyText = *v;
        else if (a == "--uid" && (v = next()))
            uidText = *v;
        else if (a == "--token" && (v = next()))
            token = *v;
        else if (a == "--no-echo")
            wantEcho = false;
        else if (a == "--help" || a == "-h") {
            say("usage: qor_demo [--server HOST:PORT --key BASE64] [--uid N] [--token T] [--no-echo]");
            say("       (or QOR_DEMO_SERVER, QOR_DEMO_KEY, QOR_DEMO_UID, QOR_DEMO_TOKEN)");
            return 0;
        } else {
            return fail("unknown or incomplete option " + a + " (try --help)");
        }
    }
    const uint64_t uid = std::strtoull(uidText.c_str(), nullptr, 10);
    qor::proto::initSchema();
    qor::deviceId() = "qor-demo-device";

    // The local test service unless another server was named.
    std::unique_ptr<qor::testsrv::AccessServer> local;
    std::string serverKey;
    if (server.empty()) {
        qor::testsrv::ServerConfig cfg;
        // Built from the same uid and token the client logs in with, so --uid and --token also
        // work against the local server.
        cfg.logins = {qor::testsrv::LoginEntry{uid, token, 0}};
        cfg.hooks.echoChannelData = true;
        local = std::make_unique<qor::testsrv::AccessServer>(cfg);
        // Port 0 lets the system pick a free port, so the address can be read back only after
        // start() has succeeded.
        if (!local->start("127.0.0.1", 0))
            return fail("cannot start the test access server: " + local->error());
        server = local->local().text();
        serverKey = local->core().publicKey();
        say("Started the test access server on " + server + " (test account " + uidText + ")");
    } else {
        if (keyText.empty()) return fail("--server needs the server's public key (--key or QOR_DEMO_KEY)");
        // The size is tested only when decoding worked; a 32-byte key is 44 base64 characters with
        // padding.
        if (!qor::base64Decode(keyText, serverKey) || serverKey.size() != 32)
            return fail("the server key must be 32 bytes in base64");
        say("Using the access server at " + server);
    }

    auto events = std::make_shared<DemoEvents>();
    qor::SessionOwnerOptions options;
    if (local) options.sessionTemplate.localAddress = [] { return std::optional<qor::udpcomm::LocalBind>(); };
    auto client = qor::UdpAccessClient::create(options);
    const std::string url = "udp://" + server;
    client->start(events, url, serverKey);
    client->setPingInterval(1000000);

    say("Connecting as user " + uidText + "...");
    client->setUserAndConnect(uid, token, {url});
    // Waits for either outcome, accepted or refused; the two are told apart below.
    if (!events->waitFor([&] { return events->loginCode.has_value(); }, kLoginLimit)) {
        client->stop();
        return fail("no login result within " + seconds(kLoginLimit) +
                    " (is the server reachable and the key right?)");
    }
    if (*events->loginCode != 0) {
        client->stop();
        return fail("the server refused the login with code " + std::to_string(*events->loginCode));
    }
    auto session = client->session();
    char sid[32];
    // 16 hex digits and the terminator take 17 of the 32 bytes; without a session the id prints as
    // zeros.
    std::snprintf(sid, sizeof sid, "%016llx",
                  static_cast<unsigned long long>(session ? session->sessionId() : 0));
    say(std::string("Handshake done: session id ") + sid);
    client->createLoginChannel(events);

    // From here a failure is kept in rc instead of returned, so the logout and both stops still
    // run.
    int rc = 0;
    const std::string packet = ipv4Packet();
    say("Sending a " + std::to_string(packet.size()) + "-byte IPv4 packet on channel 1...");
    client->sendChannelPacket(1, packet);
    if (wantEcho) {
        // An echo that arrived before this wait began is found at once. With --no-echo the packet
        // is still sent, only the wait and comparison are skipped.
        if (!events->waitFor([&] { return events->echoed.has_value(); }, kEchoLimit)) {
            rc = fail("the packet did not come back on channel 1 within " + seconds(kEchoLimit) +
                      " (use --no-echo for servers that do not echo)");
        } else if (*events->echoed != packet) {
            rc = fail("the packet came back changed");
        } else {
            say("  the packet came back unchanged on channel 1");
        }
    }

    say("Logging out...");
    client->logout();
    if (local) {
        bool closed = false;
        // Polls the server's session list every 10 ms until one session is marked closed by the
        // client or the limit passes. This has to come before the stops below, while both ends
        // still run.
        for (const auto end = Clock::now() + kCloseLimit; !closed && Clock::now() < end;) {
            for (const auto& s : local->core().sessions())
                closed = closed || s.closedByClient;
            if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        say(closed ? "  the server saw the logout and the session close"
                   : "  the server did not see the close");
        // An earlier failure keeps its place: the missing close is reported as an error only when
        // nothing failed before.
        if (!closed && rc == 0) rc = fail("the session close did not reach the server");
    }
    client->stop();
    if (local) local->stop();
    if (rc == 0) say("Done: handshake, login, channel-1 echo and logout all worked.");
    return rc;
}
