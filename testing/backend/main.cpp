// The service's HTTPS back end on loopback, for the demo and hand testing.
// Prints its port and the CA file to trust, then serves until SIGINT/SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "testing/backend/backend.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: %s\n"
                "Serves POST /rpcproxy, GET /premium-new/windata.json and /files/* on 127.0.0.1\n"
                "(a free port), with a certificate authority made at start. Prints \"port N\"\n"
                "and \"ca PATH\"; stops on SIGINT or SIGTERM.\n",
                argv[0]);
            return 0;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        qor::testing::Backend backend;
        backend.addFile("sample.bin", std::string(64 * 1024, 'q'));
        std::printf("port %u\nca %s\n", backend.port(), backend.caFile().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        backend.stop();
        for (const auto& v : backend.violations())
            std::fprintf(stderr, "violation: %s\n", v.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backend: %s\n", e.what());
        return 1;
    }
    return 0;
}
