#pragma once
// The program: start-up, the main loop and the shutdown of qorclient.

#include <memory>

#include "platform/crash/crash.h"
#include "platform/instance/instance.h"
#include "platform/launch/launch.h"
#include "platform/power/power.h"
#include "platform/privilege/privilege.h"
#include "platform/tuncheck/tuncheck.h"

namespace qor::program {

// The operating-system pieces the program uses; a null member leaves its
// piece out.
struct ProgramPlatform {
    std::shared_ptr<platform::crash::ICrashHandler> crash;
    std::shared_ptr<platform::instance::IInstanceLock> instance;
    std::shared_ptr<platform::tuncheck::ITunCheck> tun;
    std::shared_ptr<platform::launch::ILinkOpener> links;
    std::shared_ptr<platform::power::IPowerEvents> power;
    std::shared_ptr<platform::privilege::IPrivilegeCheck> privilege;
};

// The real pieces of this machine.
ProgramPlatform linuxPlatform();

// Runs the program; the process's exit status.
int runProgram(const ProgramPlatform& platform);

}  // namespace qor::program
