#pragma once
// The program's own crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or
// SIGABRT it writes a text record "<id>.dmp" (signal, registers, the code
// addresses found on the stack, the loaded modules with their build ids) into
// a folder chosen at install time, then lets the signal kill the process as
// it would have without the handler.

#include <cstddef>
#include <string>

namespace qor::platform::crash {

struct InstallResult {
    bool handlerInstalled = false;  // the signals are caught
    bool folderReady = false;       // records can be written
    int error = 0;                  // errno of the first failure
    std::string dumpFolder;         // absolute
};

class ICrashHandler {
public:
    virtual ~ICrashHandler() = default;
    // Creates `dumpFolder` (mode 0700) when missing and arms the handler.
    virtual InstallResult install(const std::string& dumpFolder) = 0;
};

// The real handler: sigaction on an alternate stack, async-signal-safe calls
// only once a signal has arrived. Installing again moves the folder.
class SignalCrashHandler : public ICrashHandler {
public:
    InstallResult install(const std::string& dumpFolder) override;
};

// "<folder of the executable>/dumps", absolute whatever the working folder.
std::string defaultDumpFolder();

// Gives the calling thread its own alternate signal stack for its lifetime,
// so that a stack overflow on it is still recorded; install() keeps one for
// its own thread, and a program linked with qor_platform_crash_threads gives
// one to every thread it starts.
class AltStack {
public:
    AltStack();
    ~AltStack();
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;
    bool armed() const { return memory_ != nullptr; }

private:
    void* memory_ = nullptr;
    size_t size_ = 0;
};

}  // namespace qor::platform::crash
