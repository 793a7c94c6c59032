#include "testing/xvfb/xvfb.h"

#include <signal.h>

#include <chrono>
#include <string>

namespace qor::testing {

bool Xvfb::start(std::string& error) {
    process::ProcessSetup setup;
    // -noreset: by default the server resets when its last client leaves,
    // and a program connecting meanwhile can wait for its set-up reply for
    // ever (one program after another on the same display). The display
    // number comes on its standard output (-displayfd 1).
    setup.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
    setup.pipeOutput = true;
    setup.quiet = true;
    // SIGTERM: a server ended so removes its socket and lock file.
    setup.deathSignal = SIGTERM;
    // A server that ends before it names a display (seen once among many
    // starting at the same moment) is started again, a bounded number of
    // times; the last one's exit status is in the error.
    constexpr int kTries = 3;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        server_ = std::make_unique<process::Process>(setup);
        if (!server_->started()) return error = "Xvfb: " + server_->failure(), false;
        const auto number = server_->readLine(std::chrono::seconds(10));
        if (number && !number->empty()) {
            display_ = ":" + *number;
            return true;
        }
        const auto status = server_->stop(std::chrono::seconds(2));
        error =
            "Xvfb did not report a display (" +
            (status ? "ended with status " + std::to_string(process::exitCode(*status)) : "still running") +
            ", try " + std::to_string(attempt) + " of " + std::to_string(kTries) + ")";
        server_.reset();
    }
    return false;
}

Xvfb::~Xvfb() {
    if (server_) server_->stop(std::chrono::seconds(2));
}

}  // namespace qor::testing
