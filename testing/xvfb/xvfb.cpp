#include "testing/xvfb/xvfb.h"

#include <signal.h>

#include <chrono>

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
    server_ = std::make_unique<process::Process>(setup);
    if (!server_->started()) return error = "Xvfb: " + server_->failure(), false;
    const auto number = server_->readLine(std::chrono::seconds(10));
    if (!number || number->empty()) return error = "Xvfb did not report a display", false;
    display_ = ":" + *number;
    return true;
}

Xvfb::~Xvfb() {
    if (server_) server_->stop(std::chrono::seconds(2));
}

}  // namespace qor::testing
