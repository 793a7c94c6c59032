/*
 * Builds IPv4 packets with known addresses, runs them through the client NAT rewrite and compares
 * the results with checksums computed from scratch. The ClientNat fixture replaces the resolver
 * hooks before it adds one dnat and one snat entry, because adding an entry parses its address
 * texts; the tests then share that list. Malformed packets must come back byte for byte unchanged.
 * Further tests cover keepalive expansion, shaper rates and wakeup times, base64, and the refusal
 * to set link-layer addresses, reading the log where a message is the expected outcome.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/options/cnat.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/socket_addr.h"
#include "testing/packets/packets.h"
#include "tests/common/tunproxy/support_logdir.h"

namespace tunproxy {
namespace {

// Numeric texts only: a name never leaves the machine.
int numericLookup(const char* host, const addrinfo* hints, addrinfo** res) {
    // The hints are const, so a copy gets the extra flag. AI_NUMERICHOST makes getaddrinfo reject
    // text such as "10.0.0.x" at once instead of querying a name server.
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo(host, nullptr, &h, res);
}

// --- packets and checksums computed from scratch (RFC 1071) ---
using qor::testing::packets::get16;
using qor::testing::packets::ipv4Address;
using qor::testing::packets::ipv4HeaderChecksum;
using qor::testing::packets::put16;
using qor::testing::packets::transportChecksum;

// Protocol 6 gives a TCP segment, other values a UDP one. The payload is a fixed pattern (3, 10,
// 17, ...), so runs are repeatable, and options adds that many bytes between the 20-byte header
// and the segment. The transport checksum is filled in last, once addresses and payload are in
// place.
std::vector<uint8_t> packet(uint8_t proto, const char* src, const char* dst, size_t payload,
                            size_t options = 0) {
    namespace pk = qor::testing::packets;
    pk::Bytes data(payload);
    for (size_t i = 0; i < payload; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    const pk::Bytes segment =
        proto == 6 ? pk::tcpSegment({.srcPort = 40000, .dstPort = 80, .window = 0, .payload = data})
                   : pk::udpSegment(40000, 80, data);
    pk::Bytes p = pk::ipv4Packet(
        {.proto = proto, .src = src, .dst = dst, .options = pk::Bytes(options, 1)},  // NOP options
        segment);
    pk::setTransportChecksum(p);
    return p;
}

// Bytes 12 to 15 of an IPv4 header hold the source address, already in the network order that
// inet_ntoa expects. Returning a std::string copies the text out of inet_ntoa's static buffer,
// which the next call overwrites.
std::string src(const std::vector<uint8_t>& p) {
    return inet_ntoa(in_addr{*(const uint32_t*)&p[12]});
}
std::string dst(const std::vector<uint8_t>& p) {
    return inet_ntoa(in_addr{*(const uint32_t*)&p[16]});
}

// The buffer points at the vector's own bytes, so the rewrite shows up in p. A len of 0 means the
// whole packet; a smaller one simulates a buffer that ends early.
void rewrite(const client_nat_list* l, std::vector<uint8_t>& p, int direction, size_t len = 0) {
    buffer b;
    buffer_set_read(&b, p.data(), p.size());
    b.len = static_cast<int>(len ? len : p.size());
    client_nat_rewrite(l, &b, direction);
}

// In one's complement arithmetic 0x0000 and 0xFFFF both stand for zero, so an incremental update
// and a full computation may differ in just that.
bool sameChecksum(uint16_t a, uint16_t b) {
    return a == b || ((a == 0 || a == 0xFFFF) && (b == 0 || b == 0xFFFF));
}

// Entries live in the arena gc_, so list_ is a plain pointer that must not be used after the
// fixture is gone.
class ClientNat : public ::testing::Test {
protected:
    void SetUp() override {
        debug_level_set(6);
        // Must come before the client_nat_add calls, which turn their address texts into numbers
        // through this lookup.
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = numericLookup;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        list_ = client_nat_list_new(gc_.get());
        client_nat_add(list_, "dnat", "10.0.0.0", "255.255.255.0", "192.168.1.0", LOG_WARNING);
        client_nat_add(list_, "snat", "172.16.0.0", "255.255.0.0", "100.64.0.0", LOG_WARNING);
        ASSERT_EQ(list_->n, 2);
    }
    void TearDown() override {
        // The hooks outlive the fixture, so they are put back to null to keep later tests from
        // running with this lookup.
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
    }
    testing::LogDir dir_;
    gc_scope gc_;
    client_nat_list* list_ = nullptr;
};

TEST_F(ClientNat, RewriteTableKeepsChecksumsValid) {
    struct Row {
        const char* name;
        uint8_t proto;
        const char* src;
        const char* dst;
        int direction;
        size_t options;
        const char* want_src;
        const char* want_dst;
    } rows[] = {
        {"dnat out, tcp", 6, "192.0.2.9", "10.0.0.5", CN_OUTGOING, 0, "192.0.2.9", "192.168.1.5"},
        {"dnat in, udp", 17, "192.168.1.5", "192.0.2.9", CN_INCOMING, 0, "10.0.0.5", "192.0.2.9"},
        {"snat out, udp", 17, "172.16.3.4", "192.0.2.1", CN_OUTGOING, 0, "100.64.3.4", "192.0.2.1"},
        {"snat and dnat out, tcp", 6, "172.16.3.4", "10.0.0.77", CN_OUTGOING, 0, "100.64.3.4",
         "192.168.1.77"},
        {"snat in: destination", 6, "192.0.2.1", "100.64.9.9", CN_INCOMING, 0, "192.0.2.1", "172.16.9.9"},
        {"header with options", 6, "192.0.2.9", "10.0.0.5", CN_OUTGOING, 8, "192.0.2.9", "192.168.1.5"},
        {"no match", 17, "192.0.2.9", "198.51.100.1", CN_OUTGOING, 0, "192.0.2.9", "198.51.100.1"},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> p = packet(r.proto, r.src, r.dst, 13, r.options);
        rewrite(list_, p, r.direction);
        EXPECT_EQ(src(p), r.want_src) << r.name;
        EXPECT_EQ(dst(p), r.want_dst) << r.name;
        EXPECT_EQ(get16(p, 10), ipv4HeaderChecksum(p)) << r.name;
        // The transport header follows the IP header and its options; the checksum is 16 bytes
        // into TCP and 6 into UDP. With 8 option bytes a TCP checksum sits at 20 + 8 + 16 = 44.
        const size_t at = 20 + r.options + (r.proto == 6 ? 16 : 6);
        EXPECT_TRUE(sameChecksum(get16(p, at), transportChecksum(p))) << r.name;
    }
    EXPECT_NE(dir_.read().find("** CNAT OUT AFTER 192.0.2.9 -> 192.168.1.5"), std::string::npos)
        << dir_.read();
}

TEST_F(ClientNat, UdpChecksumRules) {
    // A UDP checksum of 0 means none and stays 0.
    std::vector<uint8_t> p = packet(17, "192.0.2.9", "10.0.0.5", 4);
    put16(p, 26, 0);
    rewrite(list_, p, CN_OUTGOING);
    EXPECT_EQ(dst(p), "192.168.1.5");
    EXPECT_EQ(get16(p, 26), 0);
    EXPECT_EQ(get16(p, 10), ipv4HeaderChecksum(p));

    // A payload word chosen so that the rewritten packet's checksum is 0:
    // it must be sent as 0xFFFF.
    std::vector<uint8_t> q = packet(17, "192.0.2.9", "10.0.0.5", 2);
    std::vector<uint8_t> after = q;
    uint32_t d = ipv4Address("192.168.1.5");
    std::memcpy(&after[16], &d, 4);
    // Computes the rewritten packet's checksum with a zero payload word, then stores that value as
    // the payload word of q. Adding a sum's complement to the sum gives all ones, so the checksum
    // after the rewrite comes out as 0.
    put16(after, 28, 0);
    put16(q, 28, transportChecksum(after));
    put16(q, 26, transportChecksum(q));
    // A checksum of 0 before the rewrite would mean "none" and would be left alone, so the case
    // under test would not be reached.
    ASSERT_NE(get16(q, 26), 0);
    rewrite(list_, q, CN_OUTGOING);
    EXPECT_EQ(transportChecksum(q), 0);
    EXPECT_EQ(get16(q, 26), 0xFFFF);
}

TEST_F(ClientNat, OnlyWholeFirstFragmentsTouchTransport) {
    // A later fragment: addresses and IP checksum change, the bytes where a
    // transport header would be stay.
    std::vector<uint8_t> p = packet(6, "192.0.2.9", "10.0.0.5", 20);
    // 0x00B9 is 185 in units of 8 bytes, so this fragment starts 1480 bytes into the datagram and
    // has no transport header. The IP checksum is redone because the header changed.
    put16(p, 6, 0x00B9);  // offset 185 * 8
    put16(p, 10, ipv4HeaderChecksum(p));
    const std::vector<uint8_t> payload(p.begin() + 20, p.end());
    rewrite(list_, p, CN_OUTGOING);
    EXPECT_EQ(dst(p), "192.168.1.5");
    EXPECT_EQ(get16(p, 10), ipv4HeaderChecksum(p));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 20, p.end()), payload);

    // A UDP packet too short for its header keeps those bytes.
    std::vector<uint8_t> s = packet(17, "192.0.2.9", "10.0.0.5", 0);
    // 24 bytes leave 4 after the IP header, half of a UDP header. Total length and IP checksum are
    // adjusted so that the short segment is the only irregularity.
    s.resize(24);
    put16(s, 2, 24);
    put16(s, 10, ipv4HeaderChecksum(s));
    rewrite(list_, s, CN_OUTGOING);
    EXPECT_EQ(get16(s, 10), ipv4HeaderChecksum(s));
    EXPECT_EQ(dst(s), "192.168.1.5");

    // Not IPv4, a total length past the buffer, a header length under 20:
    // left exactly as they were.
    struct Bad {
        const char* name;
        void (*spoil)(std::vector<uint8_t>&);
    } bad[] = {
        {"version 6", [](std::vector<uint8_t>& v) { v[0] = 0x65; }},
        {"total too long", [](std::vector<uint8_t>& v) { put16(v, 2, static_cast<uint16_t>(v.size() + 1)); }},
        {"ihl 4", [](std::vector<uint8_t>& v) { v[0] = 0x44; }},
        {"ihl past total",
         [](std::vector<uint8_t>& v) {
             v[0] = 0x4F;
             put16(v, 2, 40);
         }},
    };
    for (const Bad& b : bad) {
        std::vector<uint8_t> v = packet(6, "192.0.2.9", "10.0.0.5", 0);
        b.spoil(v);
        const std::vector<uint8_t> before = v;
        rewrite(list_, v, CN_OUTGOING);
        EXPECT_EQ(v, before) << b.name;
    }
    // A buffer shorter than the packet's total length.
    std::vector<uint8_t> t = packet(6, "192.0.2.9", "10.0.0.5", 10);
    const std::vector<uint8_t> before = t;
    // The packet is 50 bytes long and its header says so, but the buffer offers 30.
    rewrite(list_, t, CN_OUTGOING, 30);
    EXPECT_EQ(t, before);
}

TEST_F(ClientNat, AddErrorsAndOverflow) {
    client_nat_list* l = client_nat_list_new(gc_.get());
    struct Row {
        const char *type, *net, *mask, *foreign, *msg;
    } rows[] = {
        {"xnat", "10.0.0.0", "255.0.0.0", "1.0.0.0", "client-nat: type must be 'snat' or 'dnat'"},
        {"snat", "10.0.0.x", "255.0.0.0", "1.0.0.0", "client-nat: bad network: 10.0.0.x"},
        {"snat", "10.0.0.0", "255.0.0.300", "1.0.0.0", "client-nat: bad netmask: 255.0.0.300"},
        {"dnat", "10.0.0.0", "255.0.0.0", "bad", "client-nat: bad foreign network: bad"},
    };
    // With LOG_WARNING a bad entry is logged and dropped, so n stays 0 afterwards; the same kind
    // of error at LOG_FATAL exits with code 1.
    for (const Row& r : rows) {
        client_nat_add(l, r.type, r.net, r.mask, r.foreign, LOG_WARNING);
        EXPECT_NE(dir_.read().find(r.msg), std::string::npos) << r.msg;
    }
    EXPECT_EQ(l->n, 0);
    EXPECT_EXIT(client_nat_add(l, "bad", "1.1.1.1", "1.1.1.1", "1.1.1.1", LOG_FATAL),
                ::testing::ExitedWithCode(1), "");
    for (int i = 0; i < 65; ++i)
        client_nat_add(l, "snat", "10.0.0.0", "255.0.0.0", "1.0.0.0", LOG_WARNING);
    EXPECT_EQ(l->n, 64);
    EXPECT_NE(dir_.read().find("WARNING: client-nat table overflow (max 64 entries)"), std::string::npos);

    client_nat_list* small = client_nat_list_new(gc_.get());
    client_nat_list_append(small, list_);
    EXPECT_EQ(small->n, 2);
    client_nat_list* copy = client_nat_list_clone(small, gc_.get());
    // copy starts with 2 entries, so 62 of the 64 in l fit. The existing ones keep their places,
    // and entry 0 is still the dnat one.
    client_nat_list_append(copy, l);  // stops at the first entry that no longer fits
    EXPECT_EQ(copy->n, 64);
    EXPECT_EQ(copy->entries[0].type, CN_DNAT);
    client_nat_print(list_);
    EXPECT_NE(dir_.read().find("  CNAT[1] t=0 172.16.0.0/255.255.0.0/100.64.0.0"), std::string::npos);
}

TEST(Keepalive, Expansion) {
    testing::LogDir dir;
    debug_level_set(1);
    keepalive_fields k;
    k.keepalive_ping = 10;
    k.keepalive_timeout = 15;
    // A timeout of 15 is under twice the interval of 10, which is logged, yet the ping fields are
    // still filled from the two parameters.
    expand_keepalive(&k);
    EXPECT_NE(
        dir.read().find("the second parameter to --keepalive (restart timeout=15) must be at least twice the "
                        "value of the first parameter (ping interval=10)."),
        std::string::npos)
        << dir.read();
    EXPECT_EQ(k.ping_send_timeout, 10);
    EXPECT_EQ(k.ping_rec_timeout, 15);
    EXPECT_EQ(k.ping_rec_timeout_action, PING_RESTART);

    keepalive_fields none;
    expand_keepalive(&none);
    EXPECT_EQ(none.ping_send_timeout, 0);

    keepalive_fields clash;
    clash.keepalive_ping = 10;
    clash.keepalive_timeout = 60;
    // A receive timeout that is already set counts as an explicit ping option and conflicts with
    // keepalive.
    clash.ping_rec_timeout = 5;
    expand_keepalive(&clash);
    EXPECT_NE(dir.read().find("--keepalive conflicts with --ping, --ping-exit, or --ping-restart."),
              std::string::npos);
    keepalive_fields neg;
    neg.keepalive_ping = -1;
    neg.keepalive_timeout = 60;
    expand_keepalive(&neg);
    EXPECT_NE(dir.read().find("--keepalive parameters must be > 0"), std::string::npos);
}

TEST(Shaper, RateAndSoonest) {
    shaper s;
    // A rate of 0 stays 0; other rates are brought into the range 100 to 100000000. The time per
    // byte is the inverse, so 5000 bytes per second give 200 microseconds, and it is not checked
    // for 0, where the division has no meaning.
    struct Row {
        int rate, want;
    } rows[] = {{0, 0}, {1, 100}, {100, 100}, {5000, 5000}, {200000000, 100000000}};
    for (const Row& r : rows) {
        shaper_set_rate(&s, r.rate);
        EXPECT_EQ(s.rate, r.want);
        if (r.want) {
            EXPECT_DOUBLE_EQ(s.us_per_byte, 1000000.0 / r.want);
        }
    }
    // The wakeup time is lowered to the delay when the delay is sooner, and true reports that
    // change. For example, 2500000 microseconds are 2 s and 500000 us, which replaces 5 s but not
    // 2 s and 100000 us.
    struct Soon {
        int64_t sec, usec;
        int delay;
        bool want;
        int64_t want_sec, want_usec;
    } soon[] = {
        {2, 0, 500, true, 0, 500},               // short delay beats whole seconds
        {0, 800, 500, true, 0, 500},             // lowers the microseconds
        {0, 300, 500, false, 0, 300},            // later: no change
        {5, 0, 2500000, true, 2, 500000},        // long delay, fewer seconds
        {2, 900000, 2500000, true, 2, 500000},   // equal seconds, fewer microseconds
        {2, 100000, 2500000, false, 2, 100000},  // equal seconds, later
        {1, 0, 2500000, false, 1, 0},
    };
    for (const Soon& r : soon) {
        wakeup_time w{r.sec, r.usec};
        EXPECT_EQ(shaper_soonest(&w, r.delay), r.want) << r.sec << "/" << r.usec << " " << r.delay;
        EXPECT_EQ(w.sec, r.want_sec);
        EXPECT_EQ(w.usec, r.want_usec);
    }
}

TEST(Base64, Rfc4648Vectors) {
    // RFC 4648 section 10.
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"},
                                {"abc", "YWJj"},
                                {"ab", "YWI="}};
    for (auto& v : vectors) {
        char* text = nullptr;
        // The encoder allocates the text, even for empty input, and the caller frees it. The
        // returned length leaves out the terminating NUL.
        const int n = base64_encode(v[0], std::strlen(v[0]), &text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(n, static_cast<int>(std::strlen(v[1])));
        EXPECT_STREQ(text, v[1]);
        std::free(text);
        // Zeroed in advance, so the string comparison does not depend on the decoder adding a
        // terminator.
        char out[16] = {};
        EXPECT_EQ(base64_decode(v[1], out, -1), static_cast<int>(std::strlen(v[0]))) << v[1];
        EXPECT_STREQ(out, v[0]);
    }
    // The leading zero byte shows that the length argument decides where the input ends. Four
    // bytes need two blocks of four characters.
    const uint8_t bin[] = {0x00, 0xFF, 0xFB, 0xEF};
    char* text = nullptr;
    ASSERT_EQ(base64_encode(bin, sizeof bin, &text), 8);
    EXPECT_STREQ(text, "AP/77w==");
    std::free(text);
}

TEST(Base64, DecodeErrorsAndLimits) {
    uint8_t out[8];
    // A size of -1 means no limit. A bad byte at a block boundary ends decoding with the bytes so
    // far, whereas one inside a block makes the whole call fail with -1.
    struct Row {
        const char* text;
        int size;
        int want;
    } rows[] = {
        {"YWI=", -1, 2},       {"YWI=", 2, 2}, {"YWI=", 1, -1},  // past the limit
        {"YW=j", -1, -1},                                        // letter after '='
        {"Y===", -1, -1},                                        // three '='
        {"YWJ", -1, -1},                                         // NUL inside a block
        {"YWJj!YWJj", -1, 3},                                    // stops at '!'
        {"YWJj\nYWJj", -1, 3},                                   // and at a newline
        {"YW!j", -1, -1},                                        // bad byte inside a block
    };
    for (const Row& r : rows)
        EXPECT_EQ(base64_decode(r.text, out, r.size), r.want) << r.text;
    // Starts as a non-null value that must not be freed or read, so the null check below proves
    // that a failed call clears the pointer.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(base64_encode("x", static_cast<size_t>(-1), &text), -1);  // size beyond any text
    EXPECT_EQ(text, nullptr);
}

TEST(LinkLayer, NotConfigurable) {
    testing::LogDir dir;
    debug_level_set(1);
    // Without a device name the call fails silently; with one it fails as well but logs the
    // reason.
    EXPECT_EQ(lladdr_set(nullptr, "00:11:22:33:44:55", nullptr), -1);
    EXPECT_EQ(dir.read(), "");
    EXPECT_EQ(lladdr_set("tun0", "00:11:22:33:44:55", nullptr), -1);
    EXPECT_NE(dir.read().find("Sorry, but I don't know how to configure link layer addresses"),
              std::string::npos);
}

}  // namespace
}  // namespace tunproxy
