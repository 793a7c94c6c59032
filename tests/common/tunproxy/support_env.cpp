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
        std::string templ = (std::filesystem::temp_directory_path() / "tunproxy-tests-XXXXXX").string();
        if (::mkdtemp(templ.data())) {
            dir_ = templ;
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
    std::string dir_;
};

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogToTempEnvironment);

}  // namespace
