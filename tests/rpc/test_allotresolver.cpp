/*
 * Exercises the allotment resolver with scripted replies, a clock moved by hand and cache files in
 * temporary folders. Cache tests pack maps by hand and run the openssl program, so the resolver's
 * file format is checked against an independent writer and reader. Allotment tests follow a
 * request envelope out through the fake transport and its reply back into the current and previous
 * maps. Mapping tests then look up server URLs across the fixed, current and previous maps.
 * Addresses, folder, transport and clock are set before the load, allotment or start that uses
 * them.
 */
#include "rpc/allotresolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "allot.pb.h"
#include "protos/proto_io.h"
#include "rpcproxy.pb.h"
#include "testing/support/support.h"

namespace fs = std::filesystem;
using Map = qor::AllotDnsResolver::StringMap;

namespace {

using qor::testing::support::readFile;
using qor::testing::support::writeFile;

// A private folder for one test.
struct TempDir : qor::testing::support::TempDir {
    TempDir() : qor::testing::support::TempDir("allot") {}
};

// Shifting puts the high byte first whatever the host's byte order: 5 becomes 00 00 00 05.
std::string u32be(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string u16be(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A packed map written by hand, byte by byte.
std::string handPackedMap(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Three fixed bytes come first, then a 16-bit entry count, then each key and value behind its
    // own 32-bit length. Entries keep the order given, so a byte comparison with a saved file
    // needs them listed in the order the resolver writes.
    std::string out = "\x0a\x40\x40";
    out += u16be(static_cast<uint16_t>(entries.size()));
    for (const auto& [k, v] : entries)
        out += u32be(static_cast<uint32_t>(k.size())) + k + u32be(static_cast<uint32_t>(v.size())) + v;
    return out;
}

// Runs `openssl enc` on `input`; the cache layer is AES-256-CBC over a
// big-endian length and the text, zero-padded, under the built-in cache key
// text every existing cache file was written with (written out here, not
// taken from the code under test).
std::string opensslAes256(bool encrypt, const std::string& input) {
    using qor::testing::support::toHex;
    // With -nopad openssl neither adds nor strips padding: text to encrypt must already fill whole
    // 16-byte blocks, and decrypted text keeps its zero tail. -K and -iv take hex digits, hence
    // toHex.
    auto run = qor::testing::support::runProgram(
        {"openssl", "enc", encrypt ? "-e" : "-d", "-aes-256-cbc", "-nopad", "-K",
         toHex("Pw3k!Zt8Mq@Lr5Vn#Yc2Bd7Gh$Jf4Ks9"), "-iv", toHex("4827160395284716")},
        input);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. The
    // helper goes on and returns whatever output there was.
    EXPECT_EQ(run.exitCode, 0) << "openssl enc failed";
    return run.out;
}

// Works on its own copy; used where a lookup can give several addresses whose order the tests do
// not fix.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Scripted allotment transport: records every envelope, answers in turn.
class FakeTransport : public qor::IAllotTransport {
public:
    bool call(const qor::AllotTarget& target, const std::string& serverKey, const std::string& envelope,
              std::string& reply) override {
        // The resolver's worker calls in from another thread after start(), so the recording and
        // the script are changed under the lock.
        std::lock_guard lock(mutex);
        targets.push_back(target.parts.host + ":" + std::to_string(target.parts.port));
        keys.push_back(serverKey);
        envelopes.push_back(envelope);
        ++calls;
        if (replies.empty()) return false;
        auto r = replies.front();
        // The last entry is never removed, so it answers every later call: {A, B} gives A, B, B,
        // and a lone nullopt fails each time. An empty script fails too.
        if (replies.size() > 1) replies.erase(replies.begin());
        if (!r) return false;
        reply = *r;
        return true;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> replies;
    std::vector<std::string> targets, keys, envelopes;
    std::atomic<int> calls{0};
};

// Rows sharing an endpoint go into one item with one cluster. The two codes sit in different
// layers, so a test can make the envelope or the allotment inside it fail on its own.
std::string allotReply(int proxyCode, int allotCode,
                       const std::vector<std::tuple<std::string, std::string, int, int>>& addresses) {
    app::AllotResponse allot;
    allot.set_code(allotCode);
    std::map<std::string, app::AllotItem*> items;
    for (const auto& [endpoint, host, port, udpPort] : addresses) {
        // A new map entry starts as nullptr, which marks an endpoint's first row. The reference
        // writes the new item back into the map, and the pointer stays valid as more items are
        // added because protobuf allocates repeated messages separately.
        auto*& item = items[endpoint];
        if (!item) {
            item = allot.add_items();
            item->set_endpoint(endpoint);
            auto* c = item->add_clusters();
            c->set_cluster_name("c");
            c->set_string_3("");
            c->set_region("r");
        }
        auto* a = item->mutable_clusters(0)->add_addresses();
        a->set_host(host);
        // Zero leaves the field unset instead of sending port 0, so a row with two zeros produces
        // an address with no port at all.
        if (port) a->set_port(port);
        if (udpPort) a->set_udp_port(udpPort);
    }
    com::qor::rpcproxy::proto::RpcProxyResponse env;
    env.set_code(proxyCode);
    env.set_body(qor::proto::serializeMessage(allot));
    return qor::proto::serializeMessage(env);
}

// Clock the test moves by hand.
struct ManualClock {
    // Atomic because the worker may read the time while the test moves it. The function handed out
    // captures this object, so the clock must outlive the resolver; tests declare it first.
    std::atomic<int64_t> t{100000};
    std::function<int64_t()> fn() {
        return [this] { return t.load(); };
    }
};

TEST(AllotResolverCache, FileBuiltOutsideLoadsAndMaps) {
    TempDir dir;
    // The byte 0x12 separates two addresses within one value. The explicit length covers 18 + 1 +
    // 17 = 36 characters.
    std::string packed = handPackedMap({
        {"tcp://acc.example", "tcp://10.0.0.9:80"},
        {"udp://acc.example", std::string("udp://10.0.0.1:443\x12udp://10.0.0.2:53", 36)},
    });
    std::string plain = u32be(static_cast<uint32_t>(packed.size())) + packed;
    // The outer % 16 turns a fill of 16 into 0. Here 108 packed bytes plus the 4-byte length make
    // 112, already seven full blocks, so nothing is added.
    plain.append((16 - plain.size() % 16) % 16, '\0');
    writeFile(dir.path() + "/dns.cfg", opensslAes256(true, plain));

    qor::AllotDnsResolver r;
    r.setCacheDir(dir.path());
    r.loadCache();
    EXPECT_EQ(sorted(r.mapServerList("udp://acc.example:443/path")),
              (std::vector<std::string>{"udp://10.0.0.1:443", "udp://10.0.0.2:53"}));
    EXPECT_EQ(r.mapServerList("tcp://acc.example"), (std::vector<std::string>{"tcp://10.0.0.9:80"}));
    EXPECT_EQ(r.queuedRequests(), 0u) << "a cache with content asks for nothing";
}

TEST(AllotResolverCache, SavedFileDecipheresOutsideAndReloads) {
    TempDir dir;
    auto transport = std::make_shared<FakeTransport>();
    transport->replies = {
        allotReply(0, 0, {{"acc.example", "10.0.0.1", 0, 443}, {"acc.example", "10.0.0.2", 443, 0}})};
    ManualClock clock;
    qor::AllotDnsResolver a;
    a.setTransport(transport);
    a.setClock(clock.fn());
    a.setCacheDir(dir.path());
    a.setAddresses("udp://acc.example:443", {"udp://127.0.0.1:9"});
    // Called directly on the test's thread with no worker started, so the cache file can be
    // checked as soon as this returns.
    ASSERT_TRUE(a.allot(qor::AllotTarget{}));
    ASSERT_TRUE(fs::exists(dir.path() + "/dns.cfg"));
    EXPECT_FALSE(fs::exists(dir.path() + "/dns.cfg.tmp"));

    // The file is what an outside tool makes of it.
    std::string plain = opensslAes256(false, readFile(dir.path() + "/dns.cfg"));
    // Nine bytes are the 4-byte length plus the smallest packed map, three fixed bytes and a
    // two-byte count. The check also guards the indexing below.
    ASSERT_GE(plain.size(), 9u);
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the higher bits.
    uint32_t len =
        (uint8_t(plain[0]) << 24) | (uint8_t(plain[1]) << 16) | (uint8_t(plain[2]) << 8) | uint8_t(plain[3]);
    // Cutting at the stored length drops the zero fill. The comparison is byte for byte, so it
    // also pins the entry order, tcp before udp.
    EXPECT_EQ(plain.substr(4, len), handPackedMap({{"tcp://acc.example", "tcp://10.0.0.2:443"},
                                                   {"udp://acc.example", "udp://10.0.0.1:443"}}));

    qor::AllotDnsResolver b;
    b.setCacheDir(dir.path());
    b.loadCache();
    EXPECT_EQ(b.currentMap(), a.currentMap());
    EXPECT_EQ(b.mapServerList("udp://acc.example:443"), (std::vector<std::string>{"udp://10.0.0.1:443"}));
}

TEST(AllotResolverCache, LoadOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> dnsCfg;  // nullopt: no file
        bool expectDeleted;
        size_t expectQueued;
    };
    // The third row is 12 bytes, not a whole number of cipher blocks. The last is 4 + 5 + 7 = 16
    // bytes of text, one full block, so it deciphers and fails only when read as a map.
    const Case cases[] = {
        {"no files: one forced request", std::nullopt, false, 1},
        {"empty file counts as empty map", std::string(), false, 1},
        {"not a cipher text: deleted, nothing queued", std::string("not a cipher"), true, 0},
        {"deciphers to no map: deleted",
         opensslAes256(true, u32be(5) + std::string("hello") + std::string(7, '\0')), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.dnsCfg) writeFile(dir.path() + "/dns.cfg", *c.dnsCfg);
        qor::AllotDnsResolver r;
        r.setCacheDir(dir.path());
        r.setAddresses("udp://h:443", {"udp://1.1.1.1:443"});
        r.loadCache();
        // A file is expected afterwards only if the row wrote one and does not want it deleted;
        // the row without a file must not gain one.
        EXPECT_EQ(fs::exists(dir.path() + "/dns.cfg"), c.dnsCfg.has_value() && !c.expectDeleted);
        EXPECT_EQ(r.queuedRequests(), c.expectQueued);
        EXPECT_EQ(r.mapServerList("udp://h"), (std::vector<std::string>{"udp://1.1.1.1:443"}))
            << "maps untouched";
    }

    // Without a cache folder nothing is read from or written to "/".
    qor::AllotDnsResolver noDir;
    // Unlike the row with a folder but no files, which queues one request, a resolver with no
    // folder queues none.
    noDir.loadCache();
    EXPECT_EQ(noDir.queuedRequests(), 0u);
}

TEST(AllotResolverMapping, PrecedenceTable) {
    // previous map from lastdns.cfg, current from setAddresses.
    TempDir dir;
    std::string packed = handPackedMap({{"udp://old", "udp://9.9.9.9:1"}, {"udp://both", "udp://8.8.8.8:1"}});
    std::string plain = u32be(static_cast<uint32_t>(packed.size())) + packed;
    plain.append((16 - plain.size() % 16) % 16, '\0');
    writeFile(dir.path() + "/lastdns.cfg", opensslAes256(true, plain));

    qor::AllotDnsResolver r;
    // The seed is pinned and results are compared sorted, so no row depends on the order addresses
    // come back in.
    r.setRandomSeed(1);
    r.setAddresses("udp://h:443", {"udp://1.1.1.1:443", "udp://2.2.2.2:53"});
    r.setAddresses("udp://both:1", {"udp://3.3.3.3:1"});
    r.setAddresses("udp://named", {"udp://n:443"});
    r.setAddresses("udp://empty", {});
    r.setFixedAddresses("udp://h", {"udp://7.7.7.7:7"});
    r.setFixedAddresses("udp://fixedonly", {"udp://6.6.6.6:6"});
    r.setCacheDir(dir.path());
    r.loadCache();

    struct Case {
        const char* url;
        std::vector<std::string> expect;  // sorted
    };
    const Case cases[] = {
        {"udp://h:9/x", {"udp://7.7.7.7:7"}},  // the fixed map comes first
        {"udp://fixedonly", {"udp://6.6.6.6:6"}},
        {"udp://both:5", {"udp://3.3.3.3:1"}},  // current before previous
        {"udp://old:5", {"udp://9.9.9.9:1"}},   // previous when current lacks the key
        {"udp://named", {"udp://n:443"}},       // a name that resolves to nothing stays
        {"udp://empty", {}},
        {"udp://unknown", {}},
        {"h:443/x", {}},  // no scheme: key "h", not filed
        {"tcp://h", {}},  // the scheme is part of the key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(sorted(r.mapServerList(c.url)), c.expect);
    }
    // Only hosts given to setAddresses are listed: "old" from the previous map and "fixedonly" are
    // absent, while "empty" counts despite its empty list.
    EXPECT_EQ(r.hostNames(), (std::set<std::string>{"both", "empty", "h", "named"}));
}

TEST(AllotResolverMapping, EmptyCurrentMapIndexesNothing) {
    // An allotment that returns no addresses empties the current map; the
    // previous map's literal entries are then not indexed and map to nothing.
    auto transport = std::make_shared<FakeTransport>();
    // Both codes are 0, so this is a success with nothing in it and replaces the current map,
    // unlike a failed call, which leaves it alone.
    transport->replies = {allotReply(0, 0, {})};
    qor::AllotDnsResolver r;
    r.setTransport(transport);
    r.setAddresses("udp://h", {"udp://1.1.1.1:443"});
    ASSERT_TRUE(r.allot(qor::AllotTarget{}));
    EXPECT_TRUE(r.currentMap().empty());
    EXPECT_EQ(r.previousMap().count("udp://h"), 1u);
    EXPECT_TRUE(r.mapServerList("udp://h").empty());
}

TEST(AllotResolverMapping, CyclesTerminate) {
    qor::AllotDnsResolver r;
    r.setAddresses("udp://self:1", {"udp://self"});
    r.setAddresses("udp://a:1", {"udp://b"});
    r.setAddresses("udp://b:1", {"udp://a", "udp://4.4.4.4:4"});
    EXPECT_EQ(r.mapServerList("udp://self"), (std::vector<std::string>{"udp://self"}));
    EXPECT_EQ(sorted(r.mapServerList("udp://a")), (std::vector<std::string>{"udp://4.4.4.4:4", "udp://a"}));

    // A long chain stops at the depth bound instead of recursing on.
    qor::AllotDnsResolver chain;
    // Links n0 through to n50, which has no entry of its own. Only the size of the result is
    // checked, so the exact depth bound can change without breaking this.
    for (int i = 0; i < 50; ++i)
        chain.setAddresses("udp://n" + std::to_string(i), {"udp://n" + std::to_string(i + 1)});
    EXPECT_EQ(chain.mapServerList("udp://n0").size(), 1u);
}

TEST(AllotResolverAllot, RequestAndReplyMapping) {
    auto transport = std::make_shared<FakeTransport>();
    transport->replies = {allotReply(0, 0,
                                     {{"acc.example", "10.0.0.1", 443, 0},
                                      {"acc.example", "10.0.0.2", 0, 8443},
                                      {"acc.example", "10.0.0.3", 0, 0},
                                      {"other", "10.1.0.1", 80, 53}})};
    qor::AllotDnsResolver r;
    r.setTransport(transport);
    r.setUid(5);
    r.setToken("tok");
    // Empty lists are enough here: filing the URL is what puts its host among the requested
    // endpoints.
    r.setAddresses("udp://acc.example:443", {});
    r.setAddresses("udp://other", {});
    ASSERT_TRUE(r.allot(qor::AllotTarget{}));

    ASSERT_EQ(transport->envelopes.size(), 1u);
    com::qor::rpcproxy::proto::RpcProxyRequest env;
    ASSERT_EQ(qor::proto::parseMessage(transport->envelopes[0], env), qor::proto::ParseResult::Ok);
    EXPECT_EQ(env.method(), "allot.Allot");
    EXPECT_EQ(env.uid(), 5u);
    EXPECT_FALSE(env.has_token()) << "the allotment envelope carries no token";
    EXPECT_TRUE(env.has_client_info());
    app::AllotRequest req;
    ASSERT_NE(qor::proto::parseMessage(env.body(), req), qor::proto::ParseResult::Malformed);
    EXPECT_EQ(std::vector<std::string>(req.endpoints().begin(), req.endpoints().end()),
              (std::vector<std::string>{"acc.example", "other"}));
    EXPECT_EQ(req.uid(), 5);
    EXPECT_EQ(req.string_1(), "tok");

    Map expect = {{"tcp://acc.example", {"tcp://10.0.0.1:443"}},
                  {"udp://acc.example", {"udp://10.0.0.2:8443"}},
                  {"tcp://other", {"tcp://10.1.0.1:80"}},
                  {"udp://other", {"udp://10.1.0.1:53"}}};
    EXPECT_EQ(r.currentMap(), expect);
}

TEST(AllotResolverAllot, FailuresLeaveMapsAlone) {
    // Carries a body but never sets the code, so a missing code is tested apart from an explicit
    // 0, which would mean success.
    com::qor::rpcproxy::proto::RpcProxyResponse noCode;
    noCode.set_body("x");
    struct Case {
        const char* name;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        {"no reply", std::nullopt},
        {"empty reply", std::string()},
        {"envelope code 7", allotReply(7, 0, {{"h", "1.2.3.4", 0, 1}})},
        {"allot code 9", allotReply(0, 9, {{"h", "1.2.3.4", 0, 1}})},
        {"garbled envelope", std::string("\xff\xff\xff", 3)},
        {"envelope without code", qor::proto::serializeMessage(noCode)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<FakeTransport>();
        transport->replies = {c.reply};
        qor::AllotDnsResolver r;
        r.setTransport(transport);
        r.setAddresses("udp://h", {"udp://1.1.1.1:1"});
        EXPECT_FALSE(r.allot(qor::AllotTarget{}));
        EXPECT_EQ(r.currentMap(), (Map{{"udp://h", {"udp://1.1.1.1:1"}}}));
        // The current map moves to the previous one only on success; a failure that moved it too
        // early would show up here.
        EXPECT_TRUE(r.previousMap().empty());
    }
}

TEST(AllotResolverAllot, RateLimitAndBusy) {
    auto transport = std::make_shared<FakeTransport>();
    transport->replies = {std::nullopt};  // every attempt fails
    ManualClock clock;
    qor::AllotDnsResolver r;
    r.setTransport(transport);
    r.setClock(clock.fn());
    r.setAddresses("udp://acc", {"udp://127.0.0.1:7"});
    // Starting triggers the first attempt on the worker thread, at clock time 100000. It fails,
    // yet it still counts for the rate limit below.
    r.start("udp://acc:443", "", "", "", "key");
    qor::testing::support::eventually([&] { return transport->calls >= 1; }, std::chrono::seconds(5));
    r.stop();
    // The result of the wait above is not used, so this is where a missing first attempt shows, or
    // a second one made too early.
    ASSERT_EQ(transport->calls, 1);
    EXPECT_EQ(transport->targets.back(), "127.0.0.1:7");
    EXPECT_EQ(transport->keys.back(), "key");
    EXPECT_FALSE(r.busy()) << "a failed attempt does not block later ones";

    // Queues a request without sending it; handleSync, called here on the test's own thread,
    // decides whether it goes out.
    r.requestSync();
    EXPECT_EQ(r.queuedRequests(), 1u);
    clock.t += 60;
    r.handleSync();
    EXPECT_EQ(transport->calls, 1) << "within 120 s nothing is asked";
    // 60 + 61 puts the clock 121 seconds past the first attempt, just over the limit.
    clock.t += 61;
    r.handleSync();
    EXPECT_EQ(transport->calls, 2);
}

TEST(AllotResolverAllot, WorkerAsksOnStart) {
    auto transport = std::make_shared<FakeTransport>();
    transport->replies = {allotReply(0, 0, {{"acc", "10.0.0.1", 0, 443}})};
    qor::AllotDnsResolver r;
    r.setTransport(transport);
    r.setAddresses("udp://acc:443", {"udp://127.0.0.1:7"});
    r.start("udp://acc:443", "", "", "", "key");
    const std::vector<std::string> allotted{"udp://10.0.0.1:443"};
    // Waits for the mapping and not for the call count, because the fake counts a call before the
    // resolver has seen the reply.
    qor::testing::support::eventually([&] { return r.mapServerList("udp://acc") == allotted; },
                                      std::chrono::seconds(5));
    r.stop();
    EXPECT_EQ(r.mapServerList("udp://acc"), (std::vector<std::string>{"udp://10.0.0.1:443"}));
    EXPECT_GE(transport->calls, 1);
}

}  // namespace

namespace {

TEST(AllotResolverMapping, ResolveUrlReplacesTheHostPart) {
    qor::AllotDnsResolver r;
    r.setAddresses("udp://acc:443", {"udp://10.0.0.1:8443"});
    // The port is replaced along with the host, 443 becoming 8443, while hostName keeps the name
    // that was asked for.
    qor::AllotTarget t = r.resolveUrl("udp://acc:443/path");
    EXPECT_EQ(t.parts.host, "10.0.0.1");
    EXPECT_EQ(t.parts.port, 8443);
    EXPECT_EQ(t.hostName, "acc");
    EXPECT_EQ(r.queuedRequests(), 0u);

    // An unknown host passes through unchanged, and its empty hostName tells the caller that
    // nothing was mapped.
    qor::AllotTarget unknown = r.resolveUrl("udp://other:53");
    EXPECT_EQ(unknown.parts.host, "other");
    EXPECT_EQ(unknown.parts.port, 53);
    EXPECT_EQ(unknown.hostName, "");
    EXPECT_EQ(r.queuedRequests(), 1u) << "nothing known: an allotment is asked for";
}

}  // namespace
