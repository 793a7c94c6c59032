// A temporary install folder (the executable's folder for the code under
// test) and a per-test token key file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <filesystem>

#include "app/text.h"
#include "app/token_protect.h"
#include "testing/logcapture/log_lines.h"

namespace apptest {

// The engine log's lines while it lives (the file still gets them).
using LogLines = qor::testing::LogLines;

class InstallDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/qor_app_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        qor::app::setExeDirectoryOverride(qor::app::Utf8ToWide(dir + "/install"));
        ASSERT_EQ(system(("mkdir -p '" + dir + "/install' '" + dir + "/home'").c_str()), 0);
        qor::app::setTokenKeyPath(dir + "/home/token.key");
    }
    void TearDown() override {
        qor::app::setExeDirectoryOverride(L"");
        qor::app::setTokenKeyPath("");
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    std::string install() const { return dir + "/install"; }
    std::string iniPath() const { return install() + "/app.ini"; }
    std::wstring iniPathW() const { return qor::app::Utf8ToWide(iniPath()); }

    static std::string readFile(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static void writeFile(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }

    std::string dir;
};

}  // namespace apptest
