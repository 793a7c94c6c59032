#pragma once
// A command runner that keeps every request and answers with a configured
// exit code instead of running anything.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.h"

namespace qor::testing {

using platform::process::ICommandRunner;
using platform::process::RunRequest;
using platform::process::RunResult;

class RecordingRunner : public ICommandRunner {
public:
    RunResult run(const RunRequest& req) override;
    std::vector<RunRequest> requests() const;
    void clear();
    // Exit code returned for a program (by programName); 0 by default.
    void setExitCode(const std::string& program, int code);
    void setDefaultExitCode(int code);

private:
    mutable std::mutex m_;
    std::vector<RunRequest> reqs_;
    std::vector<std::pair<std::string, int>> codes_;
    int defaultCode_ = 0;
};

}  // namespace qor::testing
