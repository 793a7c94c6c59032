// DNS-leak filters over the recording filter engine: the six filters in
// order, failures leaving none behind, one session at a time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tunproxy/road/dns_filter.h"
#include "common/tunproxy/base/error.h"
#include "support_logdir.h"
#include "testing/platformfakes/filter_engine.h"

using namespace tunproxy;
namespace df = qor::platform::dnsfilter;

namespace {

// The filter session outlives a single test, so it is closed on both sides of one. In TearDown()
// the close comes before the engine is taken away, so that it still reaches the engine that opened
// the session.
class DnsFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        wfp_engine_close();
        engine = std::make_shared<qor::testing::RecordingFilterEngine>();
        df::setFilterEngine(engine);
        // Loading follows setFilterEngine(), so the code under test works on the recorder. The
        // failure test repeats this pair for each engine it installs.
        ASSERT_TRUE(wfp_load_procedures());
        debug_level_set(LOG_VERBOSITY_MAX);
    }
    void TearDown() override {
        wfp_engine_close();
        df::setFilterEngine(nullptr);
        debug_level_set(1);
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (auto& c : engine->calls())
            out.push_back(c.op);
        return out;
    }

    std::shared_ptr<qor::testing::RecordingFilterEngine> engine;
    tunproxy::testing::LogDir log;
};

// Pins the order of the rules, each as an IPv4 and IPv6 pair: permits for the program's own
// traffic at weight 15, blocks on port 53 without an explicit weight, then permits for the tunnel
// interface at weight 14.
TEST_F(DnsFilterTest, SixFiltersInOrderWithTheirFields) {
    ASSERT_TRUE(wfp_block_outside_dns(7));
    EXPECT_TRUE(wfp_engine_open());

    using Field = df::Condition::Field;
    // The expected identity is built from the own-traffic mark by the same helper type the engine
    // uses, so the test does not fix its byte layout.
    const auto appId =
        df::appIdFor(df::Exemption{df::Exemption::Kind::Mark, {}, {}, {}, 0, df::kOwnTrafficMark});
    const df::Condition port{Field::RemotePort, 53, {}, 0};
    const df::Condition app{Field::AppId, 0, appId, 0};
    // The recorder turns interface index 7 into LUID 7, which is why the argument of
    // wfp_block_outside_dns() reappears here and in the log text.
    const df::Condition tap{Field::LocalInterface, 0, {}, 7};
    struct Expected {
        df::Layer layer;
        df::Action action;
        std::optional<uint8_t> weight;
        std::vector<df::Condition> conditions;
        const char* text;
    };
    const Expected expected[] = {
        {df::Layer::ConnectV4,
         df::Action::Permit,
         15,
         {port, app},
         "Filter (Permit Tunnel IPv4 DNS) added with ID="},
        {df::Layer::ConnectV6,
         df::Action::Permit,
         15,
         {port, app},
         "Filter (Permit Tunnel IPv6 DNS) added with ID="},
        {df::Layer::ConnectV4,
         df::Action::Block,
         std::nullopt,
         {port},
         "Filter (Block IPv4 DNS) added with ID="},
        {df::Layer::ConnectV6,
         df::Action::Block,
         std::nullopt,
         {port},
         "Filter (Block IPv6 DNS) added with ID="},
        {df::Layer::ConnectV4,
         df::Action::Permit,
         14,
         {port, tap},
         "Filter (Permit IPv4 DNS queries from TAP) added with ID="},
        {df::Layer::ConnectV6,
         df::Action::Permit,
         14,
         {port, tap},
         "Filter (Permit IPv6 DNS queries from TAP) added with ID="},
    };
    auto live = engine->liveFilters();
    // Must stop the test on a mismatch, since the loop below indexes six entries without another
    // check.
    ASSERT_EQ(live.size(), 6u);
    std::string text = log.read();
    size_t at = 0;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(live[i].displayName, L"Tunnel");
        EXPECT_EQ(live[i].subLayerKey, WFP_SUBLAYER_KEY);
        EXPECT_EQ(live[i].layer, expected[i].layer);
        EXPECT_EQ(live[i].action, expected[i].action);
        EXPECT_EQ(live[i].weight, expected[i].weight);
        EXPECT_EQ(live[i].conditions, expected[i].conditions);
        // Each search starts at the previous hit, so the messages must also appear in the order of
        // the filters. After a miss the position stays, and the remaining texts are still checked.
        size_t next = text.find(expected[i].text, at);
        EXPECT_NE(next, std::string::npos);
        if (next != std::string::npos) at = next;
    }

    // The sublayer: added once, through a session that is not dynamic.
    auto layers = engine->subLayers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].key, WFP_SUBLAYER_KEY);
    EXPECT_EQ(layers[0].displayName, L"Tunnel");
    EXPECT_EQ(layers[0].description, L"Tunnel");
    EXPECT_EQ(layers[0].weight, 0x100);
    auto calls = engine->calls();
    // The dynamic session opens first and looks for the sublayer; when that finds nothing, a
    // second, non-dynamic session adds it. That is why the sublayer can outlast the filters when
    // the first session closes.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, "open");
    EXPECT_TRUE(calls[0].dynamic);
    EXPECT_EQ(calls[1].op, "sublayerGet");
    EXPECT_EQ(calls[2].op, "open");
    EXPECT_FALSE(calls[2].dynamic);
    EXPECT_EQ(calls[3].op, "sublayerAdd");
    EXPECT_NE(text.find("Added a persistent sublayer with pre-defined UUID"), std::string::npos);
    EXPECT_NE(text.find("Tap Luid: 7"), std::string::npos);

    // Closing the session takes every filter; the sublayer stays.
    EXPECT_TRUE(wfp_uninit());
    EXPECT_FALSE(wfp_engine_open());
    EXPECT_TRUE(engine->liveFilters().empty());
    EXPECT_EQ(engine->subLayers().size(), 1u);
    EXPECT_NE(log.read().find("Uninitializing WFP"), std::string::npos);
}

TEST_F(DnsFilterTest, ExistingSublayerIsUsedUnchanged) {
    // Set before the block call, so that the lookup finds a sublayer and the adding branch is
    // skipped.
    engine->subLayerPresent = true;
    ASSERT_TRUE(wfp_block_outside_dns(3));
    std::string text = log.read();
    EXPECT_NE(text.find("Retrieved existing sublayer"), std::string::npos);
    EXPECT_EQ(text.find("Added a persistent sublayer"), std::string::npos);
    for (auto& op : ops())
        EXPECT_NE(op, "sublayerAdd");
}

TEST_F(DnsFilterTest, FailuresLeaveNoFilterAndNoSession) {
    struct Case {
        const char* what;
        // Counts filter additions from 1, with 0 for no refusal. At 4, three filters are already
        // in place when the fourth is refused: four attempts are recorded, and the three must be
        // gone afterwards.
        int failAt;
        df::Status openStatus;
        bool luidFails;
        const char* text;
        size_t filterAdds;
    };
    const Case cases[] = {
        {"fourth filter refused", 4, df::kOk, false, "Can't add WFP filter", 4},
        {"first filter refused", 1, df::kOk, false, "Can't add WFP filter", 1},
        {"engine does not open", 0, df::kEngineFailure, false, "Can't open WFP engine", 0},
        {"interface has no LUID", 0, df::kOk, true, "Can't convert interface index to LUID", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder per case starts with an empty call list. The previous case has checked
        // that no session is open, so none is left behind on the replaced engine.
        engine = std::make_shared<qor::testing::RecordingFilterEngine>();
        engine->failFilterAddAt = c.failAt;
        engine->failOpenStatus = c.openStatus;
        engine->luidFails = c.luidFails;
        df::setFilterEngine(engine);
        ASSERT_TRUE(wfp_load_procedures());
        EXPECT_FALSE(wfp_block_outside_dns(5));
        EXPECT_FALSE(wfp_engine_open());
        EXPECT_TRUE(engine->liveFilters().empty());
        size_t adds = 0, opens = 0, closes = 0;
        for (auto& call : engine->calls()) {
            adds += call.op == "filterAdd";
            // An open that failed is recorded with handle 0 and owes no close, so it is left out
            // of the balance.
            opens += call.op == "open" && call.handle != 0;
            closes += call.op == "close";
        }
        EXPECT_EQ(adds, c.filterAdds);
        EXPECT_EQ(opens, closes);  // every handle opened was closed again
        EXPECT_NE(log.read().find(c.text), std::string::npos);
    }
}

TEST_F(DnsFilterTest, SecondBlockClosesTheFirstSession) {
    ASSERT_TRUE(wfp_block_outside_dns(7));
    ASSERT_TRUE(wfp_block_outside_dns(8));
    auto live = engine->liveFilters();
    ASSERT_EQ(live.size(), 6u);  // not twelve
    // Entry 4 is the first tunnel-interface permit and its second condition holds the LUID. The 8
    // proves that the six remaining filters belong to the second call.
    EXPECT_EQ(live[4].conditions[1].luid, 8u);
    auto calls = engine->calls();
    df::EngineHandle first = calls[0].handle;
    // Zero would mean the first open had failed, and the search for its close would then prove
    // nothing.
    ASSERT_NE(first, 0u);
    // The first dynamic session was closed before the second was opened.
    size_t closedAt = calls.size(), reopenedAt = calls.size();
    // Both positions start at the list size, meaning not found yet, and keep their first hit, so a
    // missing close fails the comparison below. Starting at 1 skips the first open, and the
    // dynamic test skips sessions opened just to add a sublayer.
    for (size_t i = 1; i < calls.size(); ++i) {
        if (calls[i].op == "close" && calls[i].handle == first && closedAt == calls.size()) closedAt = i;
        if (calls[i].op == "open" && calls[i].dynamic && i > 1 && reopenedAt == calls.size()) reopenedAt = i;
    }
    EXPECT_LT(closedAt, reopenedAt);
}

}  // namespace
