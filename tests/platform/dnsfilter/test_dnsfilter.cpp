/*
 * Checks how DNS filters on port 53 become nftables rule text, and the helpers that decide which
 * traffic and networks stay exempt. An Exemption travels as bytes: appIdFor encodes it,
 * exemptionFromAppId decodes it, and ruleText turns a filter carrying it into a match. Most tests
 * feed a table of inputs to one function and compare results, with refusal shown as an empty
 * string, an empty optional or false. The last test replaces the process-wide exemption source and
 * must put it back, because ownExemption and appIdFromFileName both read it.
 */
#include "platform/dnsfilter/dnsfilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/platformfakes/filter_engine.h"

using namespace qor::platform::dnsfilter;

namespace {
// Each condition kind uses its own slot of the initialiser: the port goes in the second, app id
// bytes in the third and an interface index in the fourth. Tests append further conditions to this
// base, and they appear in the rule after the port match.
Filter portFilter(Action a, std::optional<uint8_t> w, Layer l = Layer::ConnectV4) {
    Filter f;
    f.layer = l;
    f.action = a;
    f.weight = w;
    f.conditions.push_back({Condition::Field::RemotePort, 53, {}, 0});
    return f;
}
}  // namespace

// The layer picks the nfproto match, the conditions follow in order and the action ends the rule.
// A condition that cannot be expressed must give an empty string, not a rule without it: a permit
// that lost its interface or app match would accept port 53 for everyone.
TEST(DnsFilterRules, FiltersBecomeNftRules) {
    Exemption cg;
    cg.kind = Exemption::Kind::Cgroup;
    cg.level = 2;
    cg.nftPath = "unified/user.slice/qorclient-42";
    Exemption mark;
    mark.kind = Exemption::Kind::Mark;
    // The rule text prints the mark in decimal, so 0x10 is expected as 16.
    mark.mark = 0x10;
    auto permitCgroup = portFilter(Action::Permit, 15);
    permitCgroup.conditions.push_back({Condition::Field::AppId, 0, appIdFor(cg), 0});
    auto permitMark = portFilter(Action::Permit, 15);
    permitMark.conditions.push_back({Condition::Field::AppId, 0, appIdFor(mark), 0});
    auto permitTun = portFilter(Action::Permit, 14, Layer::ConnectV6);
    permitTun.conditions.push_back({Condition::Field::LocalInterface, 0, {}, 1});  // lo is index 1
    auto unknownIf = portFilter(Action::Permit, 14);
    // This index is expected to belong to no interface, so there is no name to write after
    // oifname.
    unknownIf.conditions.push_back({Condition::Field::LocalInterface, 0, {}, 0xFFFFFF});
    auto badApp = portFilter(Action::Permit, 15);
    badApp.conditions.push_back({Condition::Field::AppId, 0, {1, 2, 3}, 0});
    // A uid is no exemption at all: it would let every root process through.
    auto uidApp = portFilter(Action::Permit, 15);
    uidApp.conditions.push_back({Condition::Field::AppId, 0, {'u', 'i', 'd', ':', 0, 0, 0, 0}, 0});

    struct Case {
        Filter f;
        std::string rule;
    };
    const Case cases[] = {
        {portFilter(Action::Block, std::nullopt),
         "meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 drop"},
        {permitCgroup,
         "meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 socket cgroupv2 level 2 "
         "\"unified/user.slice/qorclient-42\" accept"},
        {permitMark, "meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 meta mark 16 accept"},
        {permitTun, "meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 oifname \"lo\" accept"},
        {unknownIf, ""},
        {badApp, ""},
        {uidApp, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NftFilterEngine::ruleText(c.f), c.rule);
}

TEST(DnsFilterAppId, ExemptionsRoundTripAndUnsafeIdsAreRejected) {
    Exemption cg;
    cg.kind = Exemption::Kind::Cgroup;
    cg.level = 1;
    // Dots and slashes in a path must survive the round trip unchanged.
    cg.nftPath = "../../../cgroup2/qorclient-7";
    auto back = exemptionFromAppId(appIdFor(cg));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, Exemption::Kind::Cgroup);
    EXPECT_EQ(back->level, 1);
    EXPECT_EQ(back->nftPath, "../../../cgroup2/qorclient-7");
    Exemption mark;
    // The largest 32-bit mark is accepted; one more, 4294967296, is among the refused texts below.
    // The kind is left at its default, which has to come back as Mark.
    mark.mark = 0xFFFFFFFFu;
    back = exemptionFromAppId(appIdFor(mark));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, Exemption::Kind::Mark);
    EXPECT_EQ(back->mark, 0xFFFFFFFFu);

    auto id = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    // Numbers must be whole, in range and not zero; mark 0 is what unmarked packets carry, so
    // exempting it would exempt them all. The path ends up between quotes in the rule text, so a
    // quote or line break in it could close the string and add statements of its own.
    for (const char* bad :
         {"", "mark:", "mark:0", "mark:4294967296", "mark:-1", "mark:12x", "cgroup:1:", "cgroup:0:a",
          "cgroup:x:a", "cgroup:1:a\" accept; drop", "cgroup:1:a\nflush ruleset", "cgroup:1", "uid:0"})
        EXPECT_FALSE(exemptionFromAppId(id(bad))) << bad;
}

TEST(DnsFilterCgroup, LocatesTheV2HierarchyAndTheProcessPathInIt) {
    // Lines as the kernel writes them (proc(5)): hybrid, pure v2, v1 only.
    const std::string hybrid =
        "25 30 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
        "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:5 - cgroup2 cgroup2 "
        "rw,nsdelegate\n"
        "27 25 0:24 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n";
    const std::string pure =
        "31 22 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string bound = "31 22 0:26 /foo /mnt/cg rw - cgroup2 cgroup2 rw\n";
    const std::string v1 = "27 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    // Only the line starting with 0:: describes the v2 hierarchy; the numbered ones belong to v1
    // and must be skipped, even when they come first.
    const std::string procRoot = "9:name=systemd:/\n4:memory:/x\n0::/\n";
    const std::string procNested = "0::/system.slice/qor.service\n";
    const std::string procV1Only = "4:memory:/x\n";

    struct Case {
        // These point at the strings above, which therefore have to outlive the table.
        const std::string* mountinfo;
        const std::string* cgroup;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {&hybrid, &procRoot, std::pair<std::string, std::string>{"/sys/fs/cgroup/unified", "/"}},
        {&pure, &procNested,
         std::pair<std::string, std::string>{"/sys/fs/cgroup", "/system.slice/qor.service"}},
        {&bound, &procRoot, std::nullopt},  // only part of the tree is mounted there
        {&v1, &procRoot, std::nullopt},
        {&pure, &procV1Only, std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = locateCgroup2(*c.mountinfo, *c.cgroup);
        // Presence is compared first, so that past the next line both sides hold a value and can
        // be dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << *c.mountinfo << *c.cgroup;
        if (!got) continue;
        EXPECT_EQ(got->mountPoint, c.want->first);
        EXPECT_EQ(got->path, c.want->second);
    }
}

TEST(RecordingFilterEngine, ClosingAHandleDropsItsFiltersButNotTheSubLayer) {
    qor::testing::RecordingFilterEngine e;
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
    // Closing retires the handle, so a second close is reported and not ignored.
    EXPECT_EQ(e.engineClose(h), kInvalidHandle);
}

// Only a table of the fail-closed pattern is ever put in or taken out: a
// record naming an administrator's table once had it deleted at the next
// start.
TEST(ClosedDnsNames, OnlyTheProgramsOwnNamesAreTaken) {
    // The second number is padded to eight lower-case hex digits: 0xc0ffee becomes 00c0ffee.
    EXPECT_EQ(closedDnsTableName(4000001, 0xc0ffee), "qor_dnsclosed_4000001_00c0ffee");
    // A name is taken only with the exact prefix, at least one decimal digit, an underscore and
    // exactly eight lower-case hex digits. Seven digits, nine digits or capitals are refused.
    struct Row {
        const char* name;
        bool taken;
    } rows[] = {{"qor_dnsclosed_4000001_00c0ffee", true},
                {"qor_dnsclosed_1_abcdef09", true},
                {"nw8_fw", false},
                {"qor_dnsclosed_a", false},
                {"qor_dnsclosed__00c0ffee", false},
                {"qor_dnsclosed_12_00c0ffe", false},
                {"qor_dnsclosed_12_00c0ffee0", false},
                {"qor_dnsclosed_12_00C0FFEE", false},
                {"qor_dnsclosed_1x_00c0ffee", false},
                {"qor_dnsguard_12_0", false},
                // The right shape under another prefix of the same length:
                // the prefix is what makes the table the program's.
                {"qor_dnsfilter_4000001_00c0ffee", false},
                {"nw8_dnsclosed_1_abcdef09", false},
                {"", false}};
    // The exemption is a usable one, so the table name alone decides whether closedDnsText returns
    // anything.
    Exemption mark;
    mark.kind = Exemption::Kind::Mark;
    mark.mark = kOwnTrafficMark;
    for (const Row& r : rows) {
        EXPECT_EQ(isClosedDnsTable(r.name), r.taken) << r.name;
        EXPECT_EQ(closedDnsText({r.name, "qortap0", {}}, mark).empty(), !r.taken) << r.name;
    }
    EXPECT_FALSE(reopenOutsideDns("nw8_fw"));
}

namespace {
// The result is in network byte order, as in_addr holds it, so comparing two results as integers
// need not follow address order.
uint32_t v4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}
}  // namespace

// What a link may keep outside the tunnel: only the part of its network in
// the private (RFC 1918) and link-local (RFC 3927) ranges, whatever the
// network the machine was handed.
TEST(LeakGuardLocalNets, OnlyPrivateAndLinkLocalPartsOfOnLinkNetworksAreKept) {
    using Nets = std::vector<std::pair<uint32_t, uint8_t>>;
    struct Row {
        const char* address;
        uint8_t prefix;
        Nets kept;
        const char* what;
    };
    const Row rows[] = {
        {"192.168.1.20", 24, {{v4("192.168.1.0"), 24}}, "a home network"},
        {"10.9.1.1", 24, {{v4("10.9.1.0"), 24}}, "a private /24"},
        {"172.20.3.4", 16, {{v4("172.20.0.0"), 16}}, "inside 172.16/12"},
        {"169.254.7.1", 16, {{v4("169.254.0.0"), 16}}, "link-local"},
        {"198.51.100.1", 24, {}, "a public network claimed as the link's"},
        {"172.32.0.1", 16, {}, "just past 172.16/12"},
        {"100.64.0.1", 10, {}, "shared address space is not private"},
        {"11.0.0.1", 7, {{v4("10.0.0.0"), 8}}, "a /7 holding 10/8: only 10/8"},
        {"1.2.3.4",
         0,
         {{v4("10.0.0.0"), 8}, {v4("169.254.0.0"), 16}, {v4("172.16.0.0"), 12}, {v4("192.168.0.0"), 16}},
         "the whole world claimed as local: the private ranges only"},
        {"127.0.0.1", 8, {}, "loopback"},
    };
    for (const Row& r : rows) {
        // The link has index 2 and the tunnel 9, so the tunnel's exclusion plays no part in these
        // rows.
        const auto links = privateOnLinkNets({{2, v4(r.address), r.prefix}}, 9);
        Nets want = r.kept;
        std::sort(want.begin(), want.end());
        if (want.empty()) {
            // A link with nothing left to keep has no entry at all, not one with an empty list.
            EXPECT_TRUE(links.empty()) << r.what;
        } else {
            ASSERT_EQ(links.size(), 1u) << r.what;
            EXPECT_EQ(links[0].index, 2) << r.what;
            EXPECT_EQ(links[0].nets, want) << r.what;
        }
    }
    // The tunnel's own addresses are no local network; two links stay apart.
    const auto links = privateOnLinkNets(
        {{9, v4("10.128.225.118"), 32}, {3, v4("192.168.5.9"), 24}, {2, v4("10.1.0.1"), 16}}, 9);
    ASSERT_EQ(links.size(), 2u);
    // Links come back ordered by index, although 3 was passed before 2.
    EXPECT_EQ(links[0], (LocalLink{2, {{v4("10.1.0.0"), 16}}}));
    EXPECT_EQ(links[1], (LocalLink{3, {{v4("192.168.5.0"), 24}}}));
}

// One seam says whose traffic is exempt: an exemption made for another
// process is what the rules take as own while it is set, and nothing of
// this process moves; taken out, the process's own is back.
TEST(DnsFilterExemption, AGivenExemptionStandsForOwnUntilTakenOut) {
    auto cgroupText = [] {
        std::ifstream in("/proc/self/cgroup");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Taken before the source changes, so both later comparisons show that this process stayed in
    // its own cgroup.
    const std::string before = cgroupText();
    Exemption client;
    client.kind = Exemption::Kind::Cgroup;
    client.cgroupDir = "/sys/fs/cgroup/user.slice/qorclient-55";
    client.nftPath = "user.slice/qorclient-55";
    client.level = 2;
    setExemptionSource(givenExemption(client));
    const Exemption own = ownExemption();
    EXPECT_EQ(own.kind, Exemption::Kind::Cgroup);
    EXPECT_EQ(own.cgroupDir, "/sys/fs/cgroup/user.slice/qorclient-55");
    EXPECT_EQ(own.nftPath, "user.slice/qorclient-55");
    EXPECT_EQ(own.level, 2);
    std::vector<uint8_t> appId;
    ASSERT_EQ(NftFilterEngine().appIdFromFileName(L"/usr/bin/qorclient", &appId), kOk);
    const std::string text(appId.begin(), appId.end());
    // The id is built from the exemption's kind, level and nftPath. Neither the file name passed
    // in nor cgroupDir appears in it.
    EXPECT_EQ(text, "cgroup:2:user.slice/qorclient-55");
    EXPECT_EQ(cgroupText(), before);

    // The source would otherwise stay set for whatever runs later in this process.
    setExemptionSource(nullptr);
    EXPECT_EQ(ownExemption().kind, Exemption::Kind::Mark);
    EXPECT_EQ(ownExemption().mark, 0x71D50053u);
    EXPECT_EQ(cgroupText(), before);
}
