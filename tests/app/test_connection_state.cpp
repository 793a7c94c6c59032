// Where the connection stands: the steps a connect takes, and what the bound
// of an awaited login means in each phase.
#include "app/connection_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace qor::app {
namespace {

using Phase = ConnectionPhase;

// The phase reached by the steps of a connect that got that far.
ConnectionState reach(Phase phase) {
    ConnectionState c;
    const std::function<bool(ConnectionState&)> steps[] = {
        [](ConnectionState& s) { return s.begin(); },
        [](ConnectionState& s) { return s.askForServers(); },
        [](ConnectionState& s) { return s.startLogin(); },
        [](ConnectionState& s) { return s.loggedIn(); },
        [](ConnectionState& s) { return s.lost(); },
    };
    for (const auto& step : steps) {
        if (c.phase() == phase) break;
        EXPECT_TRUE(step(c));
    }
    EXPECT_EQ(c.phase(), phase);
    return c;
}

// A first login that does not come ends the connect; a lost one goes on
// trying, said out of reach once; nothing else is awaited.
TEST(ConnectionState, TheBoundEndsOnlyAFirstLoginAndMarksALostOneOnce) {
    struct Row {
        Phase phase;
        OutOfReach passed;
        Phase after;
        bool outOfReach;
    };
    const Row rows[] = {
        {Phase::kIdle, OutOfReach::kNothing, Phase::kIdle, false},
        {Phase::kUserStatus, OutOfReach::kNothing, Phase::kUserStatus, false},
        {Phase::kAccessServer, OutOfReach::kNothing, Phase::kAccessServer, false},
        {Phase::kLoggingIn, OutOfReach::kGiveUp, Phase::kIdle, false},
        {Phase::kConnected, OutOfReach::kNothing, Phase::kConnected, false},
        {Phase::kReconnecting, OutOfReach::kKeepTrying, Phase::kReconnecting, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.phase));
        ConnectionState c = reach(r.phase);
        EXPECT_EQ(c.boundPassed(), r.passed);
        EXPECT_EQ(c.phase(), r.after);
        EXPECT_EQ(c.outOfReach(), r.outOfReach);
        // A second pass says nothing new.
        if (r.passed != OutOfReach::kNothing) {
            EXPECT_EQ(c.boundPassed(), OutOfReach::kNothing);
        }
    }
}

// A login counts only while one is awaited; a loss only while connected; a
// login that comes back clears the out-of-reach mark.
TEST(ConnectionState, LoginsAndLossesCountOnlyWhereTheyBelong) {
    for (Phase p : {Phase::kIdle, Phase::kUserStatus, Phase::kAccessServer, Phase::kConnected}) {
        ConnectionState c = reach(p);
        EXPECT_FALSE(c.loggedIn()) << static_cast<int>(p);
        EXPECT_EQ(c.phase(), p);
    }
    for (Phase p :
         {Phase::kIdle, Phase::kUserStatus, Phase::kAccessServer, Phase::kLoggingIn, Phase::kReconnecting}) {
        ConnectionState c = reach(p);
        EXPECT_FALSE(c.lost()) << static_cast<int>(p);
        EXPECT_EQ(c.phase(), p);
    }
    ConnectionState c = reach(Phase::kReconnecting);
    c.boundPassed();
    ASSERT_TRUE(c.outOfReach());
    EXPECT_TRUE(c.loggedIn());
    EXPECT_FALSE(c.outOfReach());
    EXPECT_TRUE(c.lost());
    EXPECT_FALSE(c.outOfReach()) << "a new loss starts its own bound";
    EXPECT_TRUE(c.tunnelStands());
    c.end();
    EXPECT_EQ(c.phase(), Phase::kIdle);
    EXPECT_FALSE(c.tunnelStands());
}

// A server's refusal is noted only while a login is awaited, and holds
// until the login comes, is lost anew or the connect ends.
TEST(ConnectionState, ARefusalCountsWhileALoginIsAwaitedUntilTheNextStep) {
    const std::pair<Phase, bool> rows[] = {
        {Phase::kIdle, false},     {Phase::kUserStatus, false}, {Phase::kAccessServer, false},
        {Phase::kLoggingIn, true}, {Phase::kConnected, false},  {Phase::kReconnecting, true},
    };
    for (const auto& [phase, noted] : rows) {
        ConnectionState c = reach(phase);
        EXPECT_EQ(c.loginRefused(), noted) << static_cast<int>(phase);
        EXPECT_EQ(c.refused(), noted) << static_cast<int>(phase);
        EXPECT_EQ(c.phase(), phase);
    }
    ConnectionState c = reach(Phase::kLoggingIn);
    ASSERT_TRUE(c.loginRefused());
    EXPECT_TRUE(c.loggedIn());
    EXPECT_FALSE(c.refused());
    EXPECT_TRUE(c.lost());
    ASSERT_TRUE(c.loginRefused());
    EXPECT_EQ(c.boundPassed(), OutOfReach::kKeepTrying);
    EXPECT_TRUE(c.refused()) << "still refused past the bound";
    c.end();
    EXPECT_FALSE(c.refused());
}

}  // namespace
}  // namespace qor::app
