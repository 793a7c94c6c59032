// qor_topology: the gateway topology for a command, for the run command and
// hand testing. Builds the three namespaces (this process becomes the
// client), runs the command inside the client namespace with the topology's
// values in its environment, and takes everything down when the command
// ends or this process is asked to stop (SIGINT, SIGTERM, SIGHUP: passed on
// to the command first).
//
//   qor_topology [--login UID:TOKEN]... [--web-bytes N]
//                [--access-behaviour close|refuse=CODE|fail] -- COMMAND [ARG]...
//
// --access-behaviour: what the access server does with every login (see
// qor_access_server --behaviour).
//
// The command's environment gains QOR_TOPO_ACCESS (host:port of the access
// server), QOR_TOPO_ACCESS_KEY (its public key, base64), QOR_TOPO_DNS (the
// test zone's DNS server), QOR_TOPO_WEB_NAME, QOR_TOPO_WEB_PATH and
// QOR_TOPO_WEB_SHA256 (a page behind the tunnel and its hash) and
// QOR_TOPO_ECHO (the ping and UDP echo host).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/topology/topology.h"
#include "transport/base/settings.h"

extern char** environ;

namespace topo = qor::testing::topology;

namespace {

int usage(const char* self) {
    std::fprintf(
        stderr,
        "usage: %s [--login UID:TOKEN]... [--web-bytes N] [--access-behaviour close|refuse=CODE|fail] "
        "-- COMMAND [ARG]...\n",
        self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    topo::TopologyConfig cfg;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--login" && i + 1 < argc) {
            const std::string v = argv[++i];
            const size_t colon = v.find(':');
            char* end = nullptr;
            const unsigned long long uid = std::strtoull(v.c_str(), &end, 10);
            if (colon == std::string::npos || end != v.c_str() + colon || colon + 1 == v.size())
                return usage(argv[0]);
            cfg.logins.push_back({uid, v.substr(colon + 1), 0});
        } else if (a == "--access-behaviour" && i + 1 < argc) {
            const auto b = qor::testsrv::parseLoginBehaviour(argv[++i]);
            if (!b) return usage(argv[0]);
            cfg.loginBehaviour = *b;
        } else if (a == "--web-bytes" && i + 1 < argc) {
            cfg.webBytes = std::strtoul(argv[++i], nullptr, 10);
        } else {
            return usage(argv[0]);
        }
    }
    if (i >= argc) return usage(argv[0]);

    // Taken by sigtimedwait below, in every thread the topology starts.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    std::string err;
    auto t = topo::Topology::create(cfg, &err);
    if (!t) {
        std::fprintf(stderr, "qor_topology: %s\n", err.c_str());
        return 1;
    }

    // Everything the child needs is made before the fork (this process has
    // threads now).
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("QOR_TOPO_ACCESS=" + std::string(topo::kAccessAddr) + ":" +
                  std::to_string(topo::kAccessPort));
    env.push_back("QOR_TOPO_ACCESS_KEY=" + qor::base64Encode(t->gateway().core().publicKey()));
    env.push_back("QOR_TOPO_DNS=" + std::string(topo::kDnsHost));
    env.push_back("QOR_TOPO_WEB_NAME=" + std::string(topo::kWebName));
    env.push_back("QOR_TOPO_WEB_PATH=" + std::string(topo::kWebPath));
    env.push_back("QOR_TOPO_WEB_SHA256=" + topo::probe::sha256Hex(t->webContent()));
    env.push_back("QOR_TOPO_ECHO=" + std::string(topo::kEchoHost));
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args(argv + i, argv + argc);
    args.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "qor_topology: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }

    int status = 0;
    bool stopping = false;
    timespec slice{0, 200 * 1000 * 1000};
    int waitedSlices = 0;
    for (;;) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        siginfo_t info{};
        const int sig = sigtimedwait(&stops, &info, &slice);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            if (!stopping) kill(child, SIGTERM);
            stopping = true;
        }
        // Asked to stop: the command gets 15 s to end on its own.
        if (stopping && ++waitedSlices == 75) kill(child, SIGKILL);
    }
    t.reset();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
