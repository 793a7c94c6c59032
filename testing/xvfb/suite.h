#pragma once
// One Xvfb server for a whole test suite: the suite's fixture derives from
// XvfbSuite, which starts the server before the suite's first test and
// stops it after its last; each test's SetUp begins with
//     QOR_REQUIRE_PREREQ(XvfbSuite::running(), XvfbSuite::missing());
// (a skip outside CI, a failure under it, when no server came up).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/xvfb/xvfb.h"

namespace qor::testing {

class XvfbSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        error_.clear();
        server_ = std::make_unique<Xvfb>();
        if (!server_->start(error_)) server_.reset();
    }
    static void TearDownTestSuite() { server_.reset(); }

    static bool running() { return server_ != nullptr; }
    // Why there is no server.
    static std::string missing() { return "no Xvfb: " + error_; }
    // The server's display (":N"); only while running().
    static const std::string& display() { return server_->display(); }

private:
    static inline std::unique_ptr<Xvfb> server_;
    static inline std::string error_;
};

}  // namespace qor::testing
