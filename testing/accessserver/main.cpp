// qor_access_server: the test access server on a loopback address, for the
// demo and for manual runs. One line per event on standard output; exits
// cleanly on SIGINT or SIGTERM.
//
//   qor_access_server --address 127.0.0.1 --port 4430 --key-file server.key
//                     [--login-table logins.txt] [--echo] [--alt-address 127.0.0.2]
//
// The key file holds the server's 32-byte private key; it is created (mode
// 0600) when missing. The public key is printed in base64 at start, for the
// client's settings. Login table lines: "uid token code" ('#' starts a comment).

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testing/accessserver/access_server.h"
#include "transport/base/settings.h"

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) {
    g_stop = true;
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "error: %s\nusage: qor_access_server --address 127.0.0.x --port N --key-file PATH "
                 "[--login-table PATH] [--echo] [--alt-address 127.0.0.y]\n",
                 why);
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

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1", keyFile, loginTable, altAddress;
    long port = -1;
    bool echo = false;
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
        } else if (a == "--echo") {
            echo = true;
        } else if (a == "--help" || a == "-h") {
            usage("help");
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
    qor::testsrv::AccessServer server(cfg, print);
    if (!server.start(address, static_cast<std::uint16_t>(port), altAddress)) {
        std::fprintf(stderr, "error: %s\n", server.error().c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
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
