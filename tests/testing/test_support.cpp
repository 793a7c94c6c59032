// The shared test helpers' file reads: a read that fails after the open (a
// folder here; a /proc file of a process that ended in between does the
// same) gives what was read, never an exception that ends the test.
#include <gtest/gtest.h>

#include <string>

#include "testing/support/support.h"

namespace {

using qor::testing::support::readFile;
using qor::testing::support::TempDir;
using qor::testing::support::writeFile;

TEST(SupportReadFile, AFileItsAbsenceAndAReadErrorAfterTheOpen) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "/f";
    writeFile(file, std::string("a\0b", 3));
    struct Row {
        std::string path;
        std::string want;
    };
    const Row rows[] = {{file, std::string("a\0b", 3)}, {dir.path() + "/none", ""}, {dir.path(), ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        std::string got = "unset";
        EXPECT_NO_THROW(got = readFile(r.path));
        EXPECT_EQ(got, r.want);
    }
}

}  // namespace
