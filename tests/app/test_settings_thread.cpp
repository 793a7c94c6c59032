// Writes from two threads to one settings file: none is lost.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/settings_store.h"
#include "app_test_support.h"

namespace {

using SettingsThreads = apptest::InstallDir;

// Two threads each open their own store on one ini path and commit after every key, so 40 commits
// interleave on the same file. Each thread keeps to its own section.
TEST_F(SettingsThreads, ConcurrentWritesKeepEveryValue) {
    constexpr int kKeys = 20;
    auto writer = [this](const std::wstring& section) {
        qor::app::CIniAppSettings ini(iniPathW());
        for (int i = 0; i < kKeys; ++i) {
            ini.SetInt(section, L"k" + std::to_wstring(i), i);
            ini.Commit();
        }
    };
    std::thread a(writer, L"a");
    std::thread b(writer, L"b");
    a.join();
    b.join();
    qor::app::CIniAppSettings ini(iniPathW());
    // The missing-key default of -1 lies outside 0 to 19, so a lost write cannot pass for a stored
    // value.
    for (const wchar_t* section : {L"a", L"b"})
        for (int i = 0; i < kKeys; ++i)
            EXPECT_EQ(ini.GetIntDefault(section, L"k" + std::to_wstring(i), -1), i);
}

}  // namespace
