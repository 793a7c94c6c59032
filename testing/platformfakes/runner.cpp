/*
 * Records each request and reports it as started, with an exit code chosen by program name,
 * without running anything. The mutex covers requests and codes, so tests may configure and read
 * while other threads run commands.
 */
#include "testing/platformfakes/runner.h"

namespace qor::testing {

using platform::process::programName;

RunResult RecordingRunner::run(const RunRequest& req) {
    std::lock_guard lock(m_);
    reqs_.push_back(req);
    RunResult r;
    r.started = true;
    r.exitCode = defaultCode_;
    const std::string name = req.argv.empty() ? std::string() : programName(req.argv[0]);
    // No early exit from the loop: the code set last for a program wins.
    for (const auto& [prog, code] : codes_)
        if (prog == name) r.exitCode = code;
    return r;
}

std::vector<RunRequest> RecordingRunner::requests() const {
    std::lock_guard lock(m_);
    return reqs_;
}

void RecordingRunner::clear() {
    std::lock_guard lock(m_);
    // The configured exit codes stay in force.
    reqs_.clear();
}

void RecordingRunner::setExitCode(const std::string& program, int code) {
    std::lock_guard lock(m_);
    // Both sides go through programName, so the stored name and the one in a request are reduced
    // alike.
    codes_.emplace_back(programName(program), code);
}

void RecordingRunner::setDefaultExitCode(int code) {
    std::lock_guard lock(m_);
    defaultCode_ = code;
}

}  // namespace qor::testing
