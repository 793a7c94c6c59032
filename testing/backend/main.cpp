// The service's HTTPS back end on loopback, for the demo and hand testing.
// Prints its port and the CA file to trust, then serves until SIGINT/SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "testing/backend/backend.h"

// Exits with 0 after help or a stop by signal, 2 for a bad argument and 1 when an exception ends
// the run. Recorded violations go to stderr but do not change the exit code.
int main(int argc, char** argv) {
    std::vector<std::string> accessServers;
    std::string accounts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: %s [--access-server HOST:PORT]... [--accounts FILE]\n"
                "Serves POST /rpcproxy, GET /premium-new/windata.json and /files/* on 127.0.0.1\n"
                "(a free port), with a certificate authority made at start. Prints \"port N\"\n"
                "and \"ca PATH\"; stops on SIGINT or SIGTERM. account.GetAccessServer hands out\n"
                "the --access-server entries (default 127.0.0.1:443). The number a user signs\n"
                "in with is the account's; --accounts keeps them in FILE for the next start.\n",
                argv[0]);
            return 0;
        }
        // An option given last without its value fails the count test and is reported as unknown.
        if (std::strcmp(argv[i], "--access-server") == 0 && i + 1 < argc) {
            accessServers.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--accounts") == 0 && i + 1 < argc) {
            accounts = argv[++i];
        } else {
            std::fprintf(stderr, "backend: unknown argument %s (see --help)\n", argv[i]);
            return 2;
        }
    }
    // Blocked before the back end exists, because its threads inherit this mask. Otherwise a
    // signal could reach one of them and end the process by default, instead of waiting for
    // sigwait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        qor::testing::Backend backend;
        backend.addFile("sample.bin", std::string(64 * 1024, 'q'));
        if (!accessServers.empty()) backend.setAccessServers(accessServers);
        if (!accounts.empty()) backend.keepAccountsIn(accounts);
        std::printf("port %u\nca %s\n", backend.port(), backend.caFile().c_str());
        // Into a pipe stdout is fully buffered, so without this a reader would not see the port
        // while sigwait blocks.
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        // Waits for the open connections, so the list printed next is final.
        backend.stop();
        for (const auto& v : backend.violations())
            std::fprintf(stderr, "violation: %s\n", v.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backend: %s\n", e.what());
        return 1;
    }
    return 0;
}
