#pragma once
// An Xvfb server of a test with a display number it picks itself
// (-displayfd); stopped and reaped with the object, and gone with the test
// process even when that dies without cleaning up.

#include <memory>
#include <string>

#include "testing/process/process.h"

namespace qor::testing {

class Xvfb {
public:
    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();
    // false with the reason when no server came up within 10 s (scaled,
    // testing/support/timing.h).
    bool start(std::string& error);
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<process::Process> server_;
    std::string display_;
};

}  // namespace qor::testing
