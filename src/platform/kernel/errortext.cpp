// The message table: texts of the error codes the engine meets, in the form
// the system's table gives them (sentence, then CR LF).
#include <unordered_map>

#include "platform/kernel/kernel.h"

namespace qor::platform::kernel {

// Looks the code up in a fixed table and returns a new string, leaving the thread's last error as
// it was. Callers must handle nullopt even for named codes: GenFailure (31) and IoIncomplete
// (996), both of which errorFromErrno() can return, have no row here.
std::optional<std::string> systemErrorText(uint32_t code) {
    // Built once, on the first call; the language makes that initialization thread-safe, and later
    // calls only read, so no lock is needed. Keys must be unique, because the map keeps only one
    // of two rows with the same code.
    static const std::unordered_map<uint32_t, const char*> table = {
        {err::Success, "The operation completed successfully."},
        {err::InvalidFunction, "Incorrect function."},
        {err::FileNotFound, "The system cannot find the file specified."},
        {err::PathNotFound, "The system cannot find the path specified."},
        {err::AccessDenied, "Access is denied."},
        {err::InvalidHandle, "The handle is invalid."},
        {err::NotEnoughMemory, "Not enough memory resources are available to process this command."},
        {err::InvalidData, "The data is invalid."},
        {err::NotReady, "The device is not ready."},
        {err::SharingViolation,
         "The process cannot access the file because it is being used by another process."},
        {err::NotSupported, "The request is not supported."},
        {err::FileExists, "The file exists."},
        {err::InvalidParameter, "The parameter is incorrect."},
        {err::SemTimeout, "The semaphore timeout period has expired."},
        {err::InsufficientBuffer, "The data area passed to a system call is too small."},
        {err::Busy, "The requested resource is in use."},
        {err::AlreadyExists, "Cannot create a file when that file already exists."},
        {203, "The system could not find the environment option that was entered."},
        {err::MoreData, "More data is available."},
        {err::WaitTimeout, "The wait operation timed out."},
        {err::NoMoreItems, "No more data is available."},
        {err::OperationAborted,
         "The I/O operation has been aborted because of either a thread exit or an application request."},
        {err::NotFound, "Element not found."},
        {err::ObjectAlreadyExists, "The object already exists."},
    };
    auto it = table.find(code);
    if (it == table.end()) return std::nullopt;
    // The line end is added here, so rows hold the bare sentence: code 5 gives "Access is denied."
    // plus CR LF, 19 bytes.
    return std::string(it->second) + "\r\n";
}

}  // namespace qor::platform::kernel
