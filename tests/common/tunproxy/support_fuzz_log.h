#pragma once
// The engine's log of a fuzz target: "app.log" in a temporary folder of the
// target's own, removed when the target ends. Never a path it does not own:
// as root, a log named "/dev/null" once put a regular file in the device's
// place.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/tunproxy/base/error.h"

namespace tunproxy::fuzzing {

inline void logIntoOwnFolder() {
    static std::string folder;
    std::string templ = (std::filesystem::temp_directory_path() / "tunproxy-fuzz-log-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    folder = templ;
    log_file_path_set((folder + "/app.log").c_str());
    std::atexit([] {
        log_state_reset();  // closes the file
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
}

}  // namespace tunproxy::fuzzing
