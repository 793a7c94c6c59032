// qor_access_server: the test access server on a loopback address, for the
// demo and for manual runs. One line per event on standard output; exits
// cleanly on SIGINT or SIGTERM.
//
//   qor_access_server --address 127.0.0.1 --port 4430 --key-file server.key
//                     [--login-table logins.txt] [--echo] [--alt-address 127.0.0.2]
//                     [--gateway TUNNAME] [--behaviour close|refuse=CODE|fail]
//
// --gateway: the gateway mode. Logged-in sessions' channel-1 packets go to a
// TUN device of that name, made (and brought up) in the server's network
// namespace; what it gives back returns to the session. Routes and NAT behind
// the device are the caller's (the run command sets them up).
//
// The key file holds the server's 32-byte private key; it is created (mode
// 0600) when missing. The public key is printed in base64 at start, for the
// client's settings. Login table lines: "uid token code" ('#' starts a comment).
//
// --behaviour: what every login meets, for looking at a client by hand:
// "close" closes each session right after its login is answered, "refuse=CODE"
// answers the table's logins with CODE, "fail" answers each login call with a
// call failure.

#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testing/accessserver/access_server.h"
#include "testing/accessserver/gateway.h"
#include "testing/accessserver/login_behaviour.h"
#include "transport/base/settings.h"

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) {
    g_stop = true;
}

constexpr const char* kUsage =
    "usage: qor_access_server --address 127.0.0.x --port N --key-file PATH "
    "[--login-table PATH] [--echo] [--alt-address 127.0.0.y] [--gateway TUNNAME] "
    "[--behaviour close|refuse=CODE|fail]\n";

int usage(const char* why) {
    std::fprintf(stderr, "error: %s\n%s", why, kUsage);
    return 2;
}

bool loadOrCreateKey(const std::string& path, std::string& priv, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        priv = ss.str();
        if (priv.size() != 32) {
            err = "key file " + path + " does not hold 32 bytes";
            return false;
        }
        return true;
    }
    priv = qor::udpcomm::generateEccKeyPair().priv;
    // Private key: readable by the owner only.
    mode_t old = ::umask(077);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(priv.data(), static_cast<std::streamsize>(priv.size()));
    out.close();
    ::umask(old);
    if (!out) {
        err = "cannot write key file " + path;
        return false;
    }
    return true;
}

bool loadLogins(const std::string& path, std::vector<qor::testsrv::LoginEntry>& out, std::string& err) {
    std::ifstream in(path);
    if (!in) {
        err = "cannot read login table " + path;
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        qor::testsrv::LoginEntry e;
        std::string extra;
        if (!(ls >> e.uid)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            err = path + ":" + std::to_string(n) + ": expected \"uid token code\"";
            return false;
        }
        if (!(ls >> e.token >> e.code) || (ls >> extra)) {
            err = path + ":" + std::to_string(n) + ": expected \"uid token code\"";
            return false;
        }
        out.push_back(e);
    }
    return true;
}

// A UDP socket bound to address:port, or -1 with err set. The gateway serves
// loopback or the documentation ranges of a test topology only, never an
// address of a real network.
int boundUdpSocket(const std::string& address, long port, std::string& err) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        err = "--address must be a dotted IPv4 address";
        return -1;
    }
    const std::uint32_t a = ntohl(sa.sin_addr.s_addr);
    const bool allowed =
        (a >> 24) == 127 || (a >> 8) == 0xC00002 || (a >> 8) == 0xC63364 || (a >> 8) == 0xCB0071;
    if (!allowed) {
        err = "the gateway serves loopback or 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24 only";
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        err = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Sets IFF_UP on the named device; false with err set.
bool linkUp(const std::string& name, std::string& err) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
    bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) err = "cannot bring " + name + " up: " + std::strerror(errno);
    if (s >= 0) ::close(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1", keyFile, loginTable, altAddress, gatewayTun;
    long port = -1;
    bool echo = false;
    qor::testsrv::LoginBehaviour behaviour;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--address") {
            if (!(v = value("--address"))) return usage("--address needs a value");
            address = v;
        } else if (a == "--port") {
            if (!(v = value("--port"))) return usage("--port needs a value");
            char* end = nullptr;
            errno = 0;
            port = std::strtol(v, &end, 10);
            if (errno || !end || *end || port < 0 || port > 65535) return usage("--port must be 0 to 65535");
        } else if (a == "--key-file") {
            if (!(v = value("--key-file"))) return usage("--key-file needs a value");
            keyFile = v;
        } else if (a == "--login-table") {
            if (!(v = value("--login-table"))) return usage("--login-table needs a value");
            loginTable = v;
        } else if (a == "--alt-address") {
            if (!(v = value("--alt-address"))) return usage("--alt-address needs a value");
            altAddress = v;
        } else if (a == "--gateway") {
            if (!(v = value("--gateway"))) return usage("--gateway needs a TUN device name");
            gatewayTun = v;
            if (gatewayTun.empty() || gatewayTun.size() >= IFNAMSIZ ||
                gatewayTun.find_first_of("/ \t") != std::string::npos)
                return usage("--gateway needs a TUN device name of 1 to 15 characters");
        } else if (a == "--behaviour") {
            if (!(v = value("--behaviour"))) return usage("--behaviour needs a value");
            const auto b = qor::testsrv::parseLoginBehaviour(v);
            if (!b) return usage("--behaviour takes close, refuse=CODE (not 0) or fail");
            behaviour = *b;
        } else if (a == "--echo") {
            echo = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if (port < 0) return usage("--port is required");
    if (keyFile.empty()) return usage("--key-file is required");

    qor::udpcomm::ensureSodium();
    qor::testsrv::ServerConfig cfg;
    std::string err;
    if (!loadOrCreateKey(keyFile, cfg.privateKey, err)) return usage(err.c_str());
    if (!loginTable.empty() && !loadLogins(loginTable, cfg.logins, err)) return usage(err.c_str());
    cfg.hooks.echoChannelData = echo;
    cfg.seed = static_cast<std::uint64_t>(::getpid());

    std::mutex outMu;
    auto print = [&](const std::string& line) {
        std::lock_guard lk(outMu);
        std::cout << line << std::endl;
    };
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    if (!gatewayTun.empty()) {
        if (!altAddress.empty() || echo) return usage("--gateway takes neither --alt-address nor --echo");
        const int udpFd = boundUdpSocket(address, port, err);
        if (udpFd < 0) {
            std::fprintf(stderr, "error: %s\n", err.c_str());
            return 1;
        }
        const int tunFd = qor::testsrv::openTunDevice(gatewayTun);
        if (tunFd < 0) {
            ::close(udpFd);
            std::fprintf(stderr, "error: cannot open TUN %s: %s\n", gatewayTun.c_str(),
                         std::strerror(-tunFd));
            return 1;
        }
        if (!linkUp(gatewayTun, err)) {
            ::close(udpFd);
            ::close(tunFd);
            std::fprintf(stderr, "error: %s\n", err.c_str());
            return 1;
        }
        const std::size_t logins = cfg.logins.size();
        qor::testsrv::Gateway gateway(udpFd, tunFd, std::move(cfg), print);
        qor::testsrv::applyLoginBehaviour(behaviour, gateway.core());
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        print("listening " + address + ":" + std::to_string(port) + " public-key " +
              qor::base64Encode(gateway.core().publicKey()) + " logins " + std::to_string(logins) +
              " gateway " + gatewayTun);
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto st = gateway.stats();
        print("stopped to-tun " + std::to_string(st.toTun) + " from-tun " + std::to_string(st.fromTun));
        return 0;
    }

    qor::testsrv::AccessServer server(cfg, print);
    qor::testsrv::applyLoginBehaviour(behaviour, server.core());
    if (!server.start(address, static_cast<std::uint16_t>(port), altAddress)) {
        std::fprintf(stderr, "error: %s\n", server.error().c_str());
        return 1;
    }
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    print("listening " + server.local().text() + " public-key " +
          qor::base64Encode(server.core().publicKey()) + " logins " + std::to_string(cfg.logins.size()) +
          (echo ? " echo" : ""));
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    print("stopped");
    return 0;
}
