#include "platform/dnsfilter/dnsfilter.h"

#include <gtest/gtest.h>

using namespace qor::platform::dnsfilter;

namespace {
Filter portFilter(Action a, std::optional<uint8_t> w, Layer l = Layer::ConnectV4) {
    Filter f;
    f.layer = l;
    f.action = a;
    f.weight = w;
    f.conditions.push_back({Condition::Field::RemotePort, 53, {}, 0});
    return f;
}
}  // namespace

TEST(DnsFilterRules, FiltersBecomeNftRules) {
    auto permitApp = portFilter(Action::Permit, 15);
    permitApp.conditions.push_back({Condition::Field::AppId, 0, appIdForUid(1234), 0});
    auto permitTun = portFilter(Action::Permit, 14, Layer::ConnectV6);
    permitTun.conditions.push_back({Condition::Field::LocalInterface, 0, {}, 1});  // lo is index 1
    auto unknownIf = portFilter(Action::Permit, 14);
    unknownIf.conditions.push_back({Condition::Field::LocalInterface, 0, {}, 0xFFFFFF});
    auto badApp = portFilter(Action::Permit, 15);
    badApp.conditions.push_back({Condition::Field::AppId, 0, {1, 2, 3}, 0});

    struct Case { Filter f; std::string rule; };
    const Case cases[] = {
        {portFilter(Action::Block, std::nullopt), "meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 drop"},
        {permitApp, "meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 meta skuid 1234 accept"},
        {permitTun, "meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 oifname \"lo\" accept"},
        {unknownIf, ""},
        {badApp, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NftFilterEngine::ruleText(c.f), c.rule);
}

TEST(DnsFilterAppId, UidRoundTripsAndForeignIdsAreRejected) {
    EXPECT_EQ(uidFromAppId(appIdForUid(0)), 0u);
    EXPECT_EQ(uidFromAppId(appIdForUid(0xFFFFFFFEu)), 0xFFFFFFFEu);
    EXPECT_FALSE(uidFromAppId({}).has_value());
    EXPECT_FALSE(uidFromAppId({'x', 'i', 'd', ':', 0, 0, 0, 0}).has_value());
    setExemptUid(77);
    EXPECT_EQ(exemptUid(), 77u);
    setExemptUid(std::nullopt);
}

TEST(RecordingFilterEngine, ClosingAHandleDropsItsFiltersButNotTheSubLayer) {
    RecordingFilterEngine e;
    EngineHandle h = 0;
    ASSERT_EQ(e.engineOpen(true, &h), kOk);
    SubLayer sl;
    sl.key.bytes[0] = 1;
    EXPECT_EQ(e.subLayerGetByKey(h, sl.key), kSubLayerNotFound);
    EXPECT_EQ(e.subLayerAdd(h, sl), kOk);
    EXPECT_EQ(e.subLayerAdd(h, sl), kAlreadyExists);
    uint64_t id = 0;
    EXPECT_EQ(e.filterAdd(h, portFilter(Action::Block, std::nullopt), &id), kOk);
    EXPECT_EQ(e.liveFilters().size(), 1u);
    EXPECT_EQ(e.engineClose(h), kOk);
    EXPECT_TRUE(e.liveFilters().empty());
    EXPECT_EQ(e.subLayers().size(), 1u);
    EXPECT_EQ(e.engineClose(h), kInvalidHandle);
}
