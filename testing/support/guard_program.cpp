// Linked into every test program (qor_gtest): the resolver guard a test
// starts is the one this build made. The program's own default, beside the
// running program, is the build's and the install's layout, not a test's.
#include "platform/resolvconf/resolvguard.h"

namespace {
[[maybe_unused]] const bool kGuardProgramSet = [] {
    qor::platform::resolvconf::setGuardProgram(QOR_RESOLVGUARD_EXE);
    return true;
}();
}  // namespace
