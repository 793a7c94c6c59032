// Every tunnel-engine test process logs into a private temporary folder, so
// no test (death tests included) writes app.log into the working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/tunproxy/base/error.h"

namespace {

class LogToTempEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A death test's child re-runs this binary and may end without its
        // TearDown: it logs into its parent's folder, which the parent removes.
        if (const char* inherited = std::getenv(kDirVariable); inherited && *inherited) {
            tunproxy::log_file_path_set((std::string(inherited) + "/app.log").c_str());
            return;
        }
        std::string templ = (std::filesystem::temp_directory_path() / "tunproxy-tests-XXXXXX").string();
        if (::mkdtemp(templ.data())) {
            dir_ = templ;
            ::setenv(kDirVariable, dir_.c_str(), 1);
            tunproxy::log_file_path_set((dir_ + "/app.log").c_str());
        }
    }
    void TearDown() override {
        tunproxy::log_state_reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

private:
    static constexpr const char* kDirVariable = "QOR_TUNPROXY_TEST_LOG_DIR";
    std::string dir_;
};

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogToTempEnvironment);

}  // namespace
