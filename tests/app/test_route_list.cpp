// The route-list parser, the file pass and the add-then-remove order.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/route_list.h"
#include "app_test_support.h"
#include "testing/appfakes/app_fakes.h"
#include "testing/support/timing.h"

using namespace qor::app;

namespace {

// One route block as the parser hands it out. hostMask is the inverse of a netmask, the block's
// size minus one: 255 for 256 addresses, 0 for a single host. The defaulted comparison lets whole
// result lists be checked with EXPECT_EQ.
struct Hit {
    std::string name, address;
    uint32_t hostMask;
    bool operator==(const Hit&) const = default;
};

std::vector<Hit> parse(const std::string& text, const std::string& wanted) {
    std::vector<Hit> hits;
    parseRouteList(text.data(), text.data() + text.size(), wanted, 0x0A000001, 3,
                   [&](const RouteEntry& e, uint32_t gw, uint32_t index) {
                       EXPECT_EQ(gw, 0x0A000001u);
                       EXPECT_EQ(index, 3u);
                       // Hit owns its strings, so the results stay usable after the parser has
                       // returned and the text is gone.
                       hits.push_back({e.name, e.address, e.hostMask});
                   });
    return hits;
}

TEST(RouteListParser, Table) {
    struct Row {
        const char* what;
        std::string text;
        std::string wanted;
        std::vector<Hit> hits;
    };
    const std::vector<Row> table = {
        {"count 256 is a /24", "cn|1.2.3.0|256\n", "cn", {{"cn", "1.2.3.0", 255}}},
        {"count 1 is a host route", "cn|1.2.3.4|1\n", "cn", {{"cn", "1.2.3.4", 0}}},
        {"blanks around fields", "  CN  |  10.0.0.0 | 16777216  \n", "cn", {{"CN", "10.0.0.0", 16777215}}},
        {"name ignores case", "Cn|1.0.0.0|256\n", "cN", {{"Cn", "1.0.0.0", 255}}},
        {"other list", "us|1.0.0.0|256\n", "cn", {}},
        {"two pairs", "cn|1.0.0.0|256|2.0.0.0|512\n", "cn", {{"cn", "1.0.0.0", 255}, {"cn", "2.0.0.0", 511}}},
        {"CR before LF",
         "cn|1.2.3.0|256\r\ncn|5.0.0.0|256\r\n",
         "cn",
         {{"cn", "1.2.3.0", 255}, {"cn", "5.0.0.0", 255}}},
        {"no last LF", "cn|1.2.3.0|256", "cn", {{"cn", "1.2.3.0", 255}}},
        {"missing count", "cn|1.2.3.0\ncn|1.2.3.0|\n", "cn", {}},
        {"blank lines", "\n\n   \ncn|9.0.0.0|256\n\n", "cn", {{"cn", "9.0.0.0", 255}}},
        {"empty name matches a leading bar", "|7.0.0.0|256\ncn|8.0.0.0|256\n", "", {{"", "7.0.0.0", 255}}},
        {"count 0 skipped", "cn|0.0.0.0|0\n", "cn", {}},
        {"count 2^32 skipped", "cn|0.0.0.0|4294967296\n", "cn", {}},
        {"count 2^31 kept", "cn|0.0.0.0|2147483648\n", "cn", {{"cn", "0.0.0.0", 0x7FFFFFFF}}},
        {"count not a power of two split into aligned blocks (256 + 32 + 8 + 4)",
         "cn|1.2.3.0|300|4.0.0.0|256\n",
         "cn",
         {{"cn", "1.2.3.0", 255},
          {"cn", "1.2.4.0", 31},
          {"cn", "1.2.4.32", 7},
          {"cn", "1.2.4.40", 3},
          {"cn", "4.0.0.0", 255}}},
        {"unaligned start climbs to the alignment, then falls",
         "cn|10.0.0.3|6\n",
         "cn",
         {{"cn", "10.0.0.3", 0}, {"cn", "10.0.0.4", 3}, {"cn", "10.0.0.8", 0}}},
        {"1536 from a /23 boundary",
         "cn|36.0.2.0|1536\n",
         "cn",
         {{"cn", "36.0.2.0", 511}, {"cn", "36.0.4.0", 1023}}},
        {"three addresses ending at the top of the space",
         "cn|255.255.255.253|3\n",
         "cn",
         {{"cn", "255.255.255.253", 0}, {"cn", "255.255.255.254", 1}}},
        {"range past the top skipped", "cn|255.255.255.254|3\n", "cn", {}},
        {"host bits set skipped", "cn|1.2.3.4|256\n", "cn", {}},
        {"negative and text counts skipped", "cn|1.0.0.0|-256\ncn|1.0.0.0|abc\n", "cn", {}},
        {"not an address skipped", "cn|example.com|1\n", "cn", {}},
        {"garbage after a field ends the line",
         "cn|1.0.0.0|256 x |2.0.0.0|256\n",
         "cn",
         {{"cn", "1.0.0.0", 255}}},
    };
    for (const auto& r : table)
        EXPECT_EQ(parse(r.text, r.wanted), r.hits) << r.what;
}

// Large split ranges: the blocks are aligned, follow one another without a
// gap and cover exactly the count; none is a default route.
TEST(RouteListParser, SplitBlocksCoverTheRangeExactly) {
    const struct {
        std::string start;
        // The same address as start, as a number. It is 64 bits wide because a range may end at
        // 2^32: 1 + 4294967295 would wrap to 0 in 32 bits.
        uint64_t first;
        uint64_t count;
        size_t blocks;
    } rows[] = {
        {"0.0.0.1", 1, 4294967295ULL, 32},      // 1, 2, 4, ... 2^31
        {"0.0.0.0", 0, 4294967295ULL, 32},      // 2^31, 2^30, ... 1
        {"1.0.1.0", 0x01000100, 3072, 5},       // 256 + 512 + 1024 + 1024 + 256
        {"223.255.255.0", 0xDFFFFF00, 300, 4},  // 256, then 32 + 8 + 4 from 224.0.0.0
    };
    for (const auto& r : rows) {
        std::vector<Hit> hits = parse("cn|" + r.start + "|" + std::to_string(r.count) + "\n", "cn");
        // The address where the next block has to begin; it moves on by the size of each block
        // seen.
        uint64_t at = r.first;
        for (const auto& h : hits) {
            in_addr a{};
            ASSERT_EQ(inet_pton(AF_INET, h.address.c_str(), &a), 1) << h.address;
            // inet_pton yields network byte order; the sums and masks below need host order.
            const uint64_t network = ntohl(a.s_addr);
            EXPECT_EQ(network, at) << r.start << ": no gap before " << h.address;
            EXPECT_EQ(network & h.hostMask, 0u) << h.address << " aligned";
            // Only an unbroken run of low one bits passes: 255 & 256 is 0, while 5 & 6 is 4.
            EXPECT_EQ(h.hostMask & (h.hostMask + 1), 0u) << h.address << " contiguous mask";
            // The mask check above lets 0xFFFFFFFF through, since adding 1 wraps to 0, so the
            // default route needs a check of its own.
            EXPECT_NE(h.hostMask, 0xFFFFFFFFu);
            // Widened before the 1 is added, so that the sum is done in 64 bits.
            at += static_cast<uint64_t>(h.hostMask) + 1;
        }
        EXPECT_EQ(at - r.first, r.count) << r.start;
        // Coverage alone would also accept a range cut into single hosts; the number of blocks
        // rules that out.
        EXPECT_EQ(hits.size(), r.blocks) << r.start;
    }
}

TEST(RouteListParser, ReadsNoByteBeyondTheEnd) {
    // The data ends inside the count ("256" cut to "2"); a heap copy of
    // exactly that length lets the address sanitizer see any overread.
    const std::string text = "cn|1.0.0.0|256";
    const std::vector<char> data(text.begin(), text.begin() + 12);
    std::vector<Hit> hits;
    parseRouteList(data.data(), data.data() + data.size(), "cn", 0, 0,
                   [&](const RouteEntry& e, uint32_t, uint32_t) {
                       hits.push_back({e.name, e.address, e.hostMask});
                   });
    // The end of the data ends the count as a line feed would: "2" is read as two addresses, which
    // gives host mask 1.
    EXPECT_EQ(hits, (std::vector<Hit>{{"cn", "1.0.0.0", 1}}));
    // Now the data ends inside the name: "c" alone must not match "cn".
    const std::vector<char> cutName(text.begin(), text.begin() + 1);
    hits.clear();
    parseRouteList(cutName.data(), cutName.data() + cutName.size(), "cn", 0, 0,
                   [&](const RouteEntry& e, uint32_t, uint32_t) {
                       hits.push_back({e.name, e.address, e.hostMask});
                   });
    EXPECT_TRUE(hits.empty());
}

class RouteListFile : public apptest::InstallDir {
protected:
    // This override replaces the base class's SetUp, so it has to call it, and before install() is
    // used for the path.
    void SetUp() override {
        InstallDir::SetUp();
        ASSERT_EQ(system(("mkdir -p '" + install() + "/route'").c_str()), 0);
    }
    std::string listPath() const { return install() + "/route/all_ips.txt"; }
};

TEST_F(RouteListFile, MissingAndEmptyFilesTouchNoRoute) {
    qor::appfakes::FakeServices fakes;
    // No list has been written yet, so this is the missing file; the second pass finds one of zero
    // bytes. Both report -1.
    EXPECT_EQ(routeListPass(Utf8ToWide(listPath()), "cn", true, *fakes.tunnel), -1);
    writeFile(listPath(), "");
    EXPECT_EQ(routeListPass(Utf8ToWide(listPath()), "cn", true, *fakes.tunnel), -1);
    EXPECT_TRUE(fakes.tunnel->blockRoutes().empty());
}

TEST_F(RouteListFile, AddThenRemoveLeavesNoRoute) {
    writeFile(listPath(), "cn|1.2.3.0|256|4.0.0.0|65536\r\nus|8.0.0.0|256\r\ncn|9.9.9.9|1\r\n");
    qor::appfakes::FakeServices fakes;
    // Values other than the fake's defaults, so the route texts below show that the passes take
    // gateway and index from the tunnel.
    fakes.tunnel->gateway = 0xC0A80101;  // 192.168.1.1
    fakes.tunnel->gatewayIndex = 7;
    AppContext ctx(fakes.services());
    ctx.loadRouteList("CN");
    ctx.removeRouteList("cn");
    ctx.loadRouteList("cn");
    // The calls above only ask for passes; the routes can be compared once all of them are done.
    ASSERT_TRUE(ctx.waitRouteLists(qor::testing::support::scaled(std::chrono::seconds(10))));
    // After the last add the routes are there, in the file's form.
    EXPECT_EQ(fakes.tunnel->blockRoutes(), (std::multiset<std::string>{
                                               "1.2.3.0/255.255.255.0 via 192.168.1.1 if 7",
                                               "4.0.0.0/255.255.0.0 via 192.168.1.1 if 7",
                                               "9.9.9.9/255.255.255.255 via 192.168.1.1 if 7",
                                           }));
    ctx.removeRouteList("cn");
    ASSERT_TRUE(ctx.waitRouteLists(qor::testing::support::scaled(std::chrono::seconds(10))));
    EXPECT_TRUE(fakes.tunnel->blockRoutes().empty());
    // The passes ran in the order asked: add, remove, add, remove.
    std::vector<char> kinds;
    for (const auto& c : fakes.log->calls()) {
        if (c.rfind("tun.addRoute 1.2.3.0", 0) == 0) kinds.push_back('+');
        if (c.rfind("tun.deleteRoute 1.2.3.0", 0) == 0) kinds.push_back('-');
    }
    EXPECT_EQ(kinds, (std::vector<char>{'+', '-', '+', '-'}));
}

TEST_F(RouteListFile, SetRouteListNameLoadsOnlyWhenOnAndChanged) {
    writeFile(listPath(), "a|1.0.0.0|256\nb|2.0.0.0|256\n");
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    ctx.setRouteListName("a");  // option off: stored only
    EXPECT_EQ(ctx.routeListName, L"a");
    ASSERT_TRUE(ctx.waitRouteLists(qor::testing::support::scaled(std::chrono::seconds(5))));
    EXPECT_TRUE(fakes.tunnel->blockRoutes().empty());
    // Setting the option loads nothing by itself; the next change of name does.
    ctx.intelligentRoute = true;
    ctx.setRouteListName("A");  // same name
    ctx.setRouteListName("b");
    ctx.setRouteListName("");  // ignored
    ASSERT_TRUE(ctx.waitRouteLists(qor::testing::support::scaled(std::chrono::seconds(5))));
    EXPECT_EQ(ctx.routeListName, L"b");
    // Only the routes of "b" are there, none of "a" with its 1.0.0.0. Gateway and index are the
    // fake's defaults, as this test sets neither.
    EXPECT_EQ(fakes.tunnel->blockRoutes(),
              (std::multiset<std::string>{"2.0.0.0/255.255.255.0 via 10.0.0.1 if 2"}));
}

}  // namespace
