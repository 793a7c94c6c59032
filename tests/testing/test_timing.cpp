// The time factor every wait bound of the tests is scaled by, and the kits
// that scale the bounds they are given: each scales once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/process.h"
#include "testing/support/support.h"

namespace pr = qor::testing::process;
namespace support = qor::testing::support;
using namespace std::chrono_literals;

namespace {

// This process's environment with QOR_TIME_FACTOR set to `factor` (unset
// when nullopt).
std::vector<std::string> environmentWith(const std::optional<std::string>& factor) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("QOR_TIME_FACTOR=", 0) != 0) env.emplace_back(*e);
    if (factor) env.push_back("QOR_TIME_FACTOR=" + *factor);
    return env;
}

struct ProbeRun {
    std::optional<int> status;
    std::vector<std::string> lines;  // standard output and error
};

ProbeRun probe(const std::vector<std::string>& args, const std::optional<std::string>& factor,
               std::chrono::milliseconds limit = 10s) {
    pr::ProcessSetup s;
    s.argv = {QOR_TIMING_PROBE};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = environmentWith(factor);
    s.pipeOutput = true;
    s.errorsToPipe = true;
    pr::Process p(s);
    ProbeRun run;
    if (!p.started()) return run;
    while (auto line = p.readLine(limit))
        run.lines.push_back(*line);
    run.status = p.waitExit(limit);
    return run;
}

// QOR_TIME_FACTOR is a whole number from 1 to 1000 written plainly, as
// scripts/test.sh and the ctest TIMEOUT scripts take it. Anything else counts
// as 1 and is said: a 0 or a typo never shrinks (or zeroes) a bound.
struct FactorCase {
    std::optional<std::string> value;
    int environmentFactor;  // what it counts as
    bool refused;
};
const FactorCase kFactorCases[] = {
    {std::nullopt, 1, false}, {"1", 1, false},   {"3", 3, false},  {"1000", 1000, false},
    {"0", 1, true},           {"00", 1, true},   {"", 1, true},    {"-2", 1, true},
    {"abc", 1, true},         {"5x", 1, true},   {" 5", 1, true},  {"+5", 1, true},
    {"07", 1, true},          {"1001", 1, true}, {"1e3", 1, true}, {"99999999999999999999", 1, true},
};

std::string shown(const std::optional<std::string>& v) {
    return v ? "\"" + *v + "\"" : "unset";
}

TEST(TimeFactor, WholeNumbersFromOneTo1000CountAndAnythingElseIsRefusedAsOne) {
    for (const auto& c : kFactorCases) {
        SCOPED_TRACE("QOR_TIME_FACTOR " + shown(c.value));
        const ProbeRun run = probe({"factor"}, c.value);
        ASSERT_TRUE(run.status && pr::exitCode(*run.status) == 0);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), std::to_string(QOR_BUILD_TIME_FACTOR * c.environmentFactor));
        bool said = false;
        for (const auto& l : run.lines)
            said = said || l.find("QOR_TIME_FACTOR") != std::string::npos;
        EXPECT_EQ(said, c.refused);
    }
}

// scripts/test.sh prints the factor of each stage and refuses a value the
// tests would refuse, before any work: its rule takes the same values.
TEST(TimeFactor, TheTestScriptTakesTheSameValues) {
    const std::string script = support::readFile(QOR_SOURCE_DIR "/scripts/test.sh");
    const std::string key = "time_factor_rule='";
    const size_t at = script.find(key);
    ASSERT_NE(at, std::string::npos) << "scripts/test.sh states no rule";
    const size_t end = script.find('\'', at + key.size());
    ASSERT_NE(end, std::string::npos);
    const std::string rule = script.substr(at + key.size(), end - at - key.size());
    for (const auto& c : kFactorCases) {
        if (!c.value) continue;
        SCOPED_TRACE("QOR_TIME_FACTOR " + shown(c.value));
        const auto r = support::runProgram({"bash", "-c", "[[ $1 =~ $2 ]]", "bash", *c.value, rule});
        EXPECT_EQ(r.exitCode, c.refused ? 1 : 0);
    }
}

// A kit's wait takes its bound as written and scales it once: with a factor
// of F, a bound of B ms that nothing meets takes F x B, not F x F x B.
TEST(TimeFactor, EachKitScalesTheBoundItIsGivenOnce) {
    constexpr int kEnvironment = 20;
    constexpr int kBoundMs = 50;
    const int factor = QOR_BUILD_TIME_FACTOR * kEnvironment;
    const long long once = static_cast<long long>(factor) * kBoundMs;
    for (const char* kit : {"eventually", "call-log-count", "call-log-until", "channel-recorder-count",
                            "channel-recorder-until"}) {
        SCOPED_TRACE(kit);
        // Scaled twice the wait would last `factor` times as long as once;
        // the probe is ended well before that.
        const ProbeRun run = probe({"wait", kit, std::to_string(kBoundMs)}, std::to_string(kEnvironment),
                                   std::chrono::milliseconds(5 * kEnvironment * kBoundMs));
        ASSERT_TRUE(run.status && pr::exitCode(*run.status) == 0) << "the wait did not end in time";
        ASSERT_EQ(run.lines.size(), 1u);
        const long long took = std::stoll(run.lines[0]);
        EXPECT_GE(took, once) << "the bound was not scaled";
        EXPECT_LT(took, 5 * once) << "the bound was scaled more than once";
    }
}

}  // namespace
