#pragma once
// The program: start-up, the main loop and the shutdown of qorclient.

#include <functional>
#include <memory>
#include <string>

namespace qor::app {

// The operating-system pieces the program needs; each empty member leaves
// its piece out.
struct ProgramPlatform {
    // Arms the crash handler with the (absolute) dump folder.
    std::function<void(const std::string& dumpDir)> installCrashHandler;
    // Holds the single-instance lock for the life of the returned object;
    // null when another instance holds it.
    std::function<std::shared_ptr<void>()> acquireSingleInstance;
    // The TUN device can be opened.
    std::function<bool()> tunAvailable;
    // The process may bring the tunnel up.
    std::function<bool()> canManageTunnel;
    // Opens a web page in the user's browser.
    std::function<bool(const std::string& url)> openUrl;
    // Watches suspend (true) and resume (false); the callback runs on a
    // thread of the watcher. Watching ends when the returned object goes.
    std::function<std::shared_ptr<void>(std::function<void(bool suspending)>)> watchPower;
};

// The real pieces of this machine.
ProgramPlatform linuxPlatform();

// Runs the program; the process's exit status.
int runProgram(const ProgramPlatform& platform);

}  // namespace qor::app
