// Address resolution with an injected resolver and sleep, and the printers
// and validators.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/base/socket_addr.h"
#include "common/tunproxy/base/socket_addr_env.h"
#include "support_logdir.h"

using namespace tunproxy;

namespace {

// A resolver that knows numeric texts (through the real one) and no names.
int gLookups = 0;
// The pauses asked for, in milliseconds and in order. No time really passes, so a test can allow
// 30 seconds of retries and still finish at once.
std::vector<unsigned> gSleeps;
int gPendingSignal = 0;

// The hints are const, so a copy gets the numeric-only flag. With it getaddrinfo parses the text
// and sends no DNS query, which keeps the result independent of the network. Any failure is
// reported as EAI_NONAME, so the retry tests see one known code. On success the caller owns the
// list and frees it with freeaddrinfo.
int fakeLookup(const char* host, const addrinfo* hints, addrinfo** res) {
    ++gLookups;
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    int rc = getaddrinfo(host, nullptr, &h, res);
    return rc == 0 ? 0 : EAI_NONAME;
}
// The result pointer is left untouched, so a caller must not read it after this error.
int failHard(const char*, const addrinfo*, addrinfo**) {
    ++gLookups;
    return EAI_FAIL;
}
void fakeSleep(unsigned ms) {
    gSleeps.push_back(ms);
}
// Reading the signal does not clear it: each call gives the same number until the test changes it.
int pendingSignal() {
    return gPendingSignal;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The counters and hooks are global, so each test starts from zero and TearDown clears the hooks.
// Otherwise later tests would still call the fakes.
class Resolve : public ::testing::Test {
protected:
    void SetUp() override {
        gLookups = 0;
        gSleeps.clear();
        gPendingSignal = 0;
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = fakeLookup;
            h.resolver_sleep = fakeSleep;
            h.resolver_pending_signal = pendingSignal;
        });
    }
    void TearDown() override {
        engine_hooks_update([](engine_hooks& h) {
            h.resolver_lookup = nullptr;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
    }
    tunproxy::testing::LogDir log;
};

TEST_F(Resolve, NumericTextsNeedNoLookupAndNamesFollowTheRetryRules) {
    addrinfo* ai = nullptr;
    // Even a numeric address passes through the lookup hook once, as the count of 1 shows. What it
    // does without is the separate lookup made for names.
    EXPECT_EQ(resolve_host(RESOLVE_HOST_ORDER, "10.0.0.1", 0, nullptr, AF_INET, &ai), 0);
    ASSERT_TRUE(ai);
    freeaddrinfo(ai);
    EXPECT_EQ(gLookups, 1);

    // Without the lookup flag a name is only "cannot parse".
    EXPECT_EQ(resolve_host(RESOLVE_HOST_ORDER, "host.invalid", 0, nullptr, AF_INET, &ai), EAI_NONAME);
    EXPECT_EQ(count(log.read(), "RESOLVE: Cannot parse IP address: host.invalid"), 1);

    // No retry seconds: one lookup, the long text.
    gLookups = 0;
    // Each call below uses a host name of its own, so counting that name in the shared log
    // isolates the messages of one call.
    EXPECT_NE(resolve_host(RESOLVE_LOOKUP | RESOLVE_MENTION_RETRY, "a.invalid", 0, nullptr, AF_INET, &ai), 0);
    EXPECT_EQ(gLookups, 2);  // numeric try + one lookup
    EXPECT_EQ(count(log.read(), "a.invalid: Name or service not known (I would have retried"), 1);
    EXPECT_TRUE(gSleeps.empty());

    // Twelve retry seconds: two lookups five seconds apart, both reported.
    gLookups = 0;
    // Retries are 5 seconds apart, so 12 seconds allow 12 / 5 = 2 lookups. With the numeric try
    // before them that makes 3 calls of the hook. There is one pause between the lookups and none
    // after the last.
    EXPECT_NE(resolve_host(RESOLVE_LOOKUP | RESOLVE_MENTION_RETRY, "b.invalid", 12, nullptr, AF_INET, &ai),
              0);
    EXPECT_EQ(gLookups, 3);
    EXPECT_EQ(gSleeps, std::vector<unsigned>{5000});
    EXPECT_EQ(count(log.read(), "RESOLVE: Cannot resolve host address: b.invalid: Name or service not known"),
              2);

    // Try once with the fatal flag: reported at the resolver-error level, no stop.
    EXPECT_NE(resolve_host(RESOLVE_LOOKUP | RESOLVE_FATAL | RESOLVE_TRY_ONCE, "c.invalid", 0, nullptr,
                           AF_INET, &ai),
              0);
    // Getting here at all shows that the fatal flag did not end the process. The count of 1 shows
    // that the failure was reported once.
    EXPECT_EQ(count(log.read(), "c.invalid"), 1);
}

TEST_F(Resolve, NullHostIsTheAnyAddressAndResolveIpv4GivesBothOrders) {
    addrinfo* ai = nullptr;
    // getaddrinfo needs a host or a service, and fakeLookup passes no service, so resolve_host
    // cannot just hand the null host on. With the family left at 0 the result is an IPv6 address.
    ASSERT_EQ(resolve_host(0, nullptr, 0, nullptr, 0, &ai), 0);
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->ai_family, AF_INET6);
    freeaddrinfo(ai);

    bool ok = false;
    EXPECT_EQ(resolve_ipv4(RESOLVE_HOST_ORDER, "10.128.225.117", 0, &ok), 0x0A80E175u);
    EXPECT_TRUE(ok);
    // Without the host-order flag the same address comes back in network order, ready for a socket
    // structure.
    EXPECT_EQ(resolve_ipv4(0, "10.128.225.117", 0, &ok), htonl(0x0A80E175u));
    EXPECT_EQ(resolve_ipv4(RESOLVE_HOST_ORDER, "nope.invalid", 0, &ok), 0u);
    EXPECT_FALSE(ok);
}

TEST_F(Resolve, NonRecoverableFailureIsNotRetriedAndSignalsEndTheLookup) {
    // This replaces the lookup the fixture installed, so the numeric try itself already fails with
    // the hard error.
    engine_hooks_update([](engine_hooks& h) {
        h.resolver_lookup = failHard;
        h.resolver_sleep = fakeSleep;
        h.resolver_pending_signal = pendingSignal;
    });
    addrinfo* ai = nullptr;
    // 30 seconds of retries are allowed, yet one call is made: EAI_FAIL at the numeric try ends
    // the matter, and its code is passed back to the caller.
    EXPECT_EQ(resolve_host(RESOLVE_LOOKUP, "x.invalid", 30, nullptr, AF_INET, &ai), EAI_FAIL);
    EXPECT_EQ(gLookups, 1);
    EXPECT_EQ(count(log.read(), "RESOLVE: Cannot parse IP address: x.invalid"), 1);

    engine_hooks_update([](engine_hooks& h) {
        h.resolver_lookup = fakeLookup;
        h.resolver_sleep = fakeSleep;
        h.resolver_pending_signal = pendingSignal;
    });
    // The signal is pending before the call starts, so it is noticed after the first real lookup.
    // The two calls counted below are the numeric try and that lookup.
    gPendingSignal = 15;
    gLookups = 0;
    volatile int sig = 0;
    // The status tells the caller that the lookup was interrupted, not that the name is bad, and
    // the signal number is handed over through sig for the caller to act on.
    EXPECT_EQ(resolve_host(RESOLVE_LOOKUP | RESOLVE_WARN_ON_SIGNAL, "y.invalid", 30, &sig, AF_INET, &ai),
              RESOLVE_STATUS_TEMPORARY);
    EXPECT_EQ(sig, 15);
    EXPECT_EQ(gLookups, 2);  // no retries after the signal
    EXPECT_EQ(count(log.read(), "RESOLVE: signal received during DNS resolution attempt"), 1);

    gPendingSignal = 10;  // SIGUSR1 is ignored: the retries go on
    gLookups = 0;
    sig = 0;
    // 10 seconds allow 10 / 5 = 2 lookups, which with the numeric try makes 3 calls. The fake
    // signal stays pending, so it is ignored and logged after each lookup, twice in all, and sig
    // ends at 0.
    EXPECT_NE(resolve_host(RESOLVE_LOOKUP, "z.invalid", 10, &sig, AF_INET, &ai), 0);
    EXPECT_EQ(sig, 0);
    EXPECT_EQ(gLookups, 3);
    EXPECT_EQ(count(log.read(), "Ignored SIGUSR1"), 2);
}

TEST_F(Resolve, FatalFlagStopsTheProcessOnABadAddress) {
    // The success flag is passed as null here, since with the fatal flag a failure does not return
    // to the caller.
    EXPECT_FATAL_LOGGED(
        resolve_ipv4(RESOLVE_LOOKUP | RESOLVE_FATAL | RESOLVE_HOST_ORDER | RESOLVE_FATAL_ON_SIGNAL,
                     "bad.invalid", 0, nullptr),
        "bad.invalid");
}

TEST(AddressText, Printers) {
    gc_scope gc;
    EXPECT_STREQ(ipv4_to_text(0, ADDR_TEXT_EMPTY_IF_ZERO, gc.get()), "");
    EXPECT_STREQ(ipv4_to_text(0, 0, gc.get()), "0.0.0.0");
    EXPECT_STREQ(ipv4_to_text(0x0A80E176, 0, gc.get()), "10.128.225.118");
    // Both calls describe the same address: the flag tells the printer that the value is in
    // network order and must be swapped first.
    EXPECT_STREQ(ipv4_to_text(htonl(0x0A80E176), ADDR_TEXT_NET_ORDER, gc.get()), "10.128.225.118");
    in6_addr zero{};
    EXPECT_STREQ(ipv6_to_text(&zero, gc.get()), "::");
    // Without a gc scope the text is allocated on the heap and the caller has to free it.
    char* heap = const_cast<char*>(ipv4_to_text(0x01020304, 0, nullptr));
    EXPECT_STREQ(heap, "1.2.3.4");
    free(heap);

    socket_address a{};
    a.addr.in4.sin_family = AF_INET;
    a.addr.in4.sin_port = htons(1194);
    a.addr.in4.sin_addr.s_addr = inet_addr("10.0.0.1");
    EXPECT_STREQ(sockaddr_to_text(&a, ":", SA_TEXT_PORT, gc.get()), "[AF_INET]10.0.0.1:1194");
    // Leaving out the address keeps the family, the separator and the port.
    EXPECT_STREQ(sockaddr_to_text(&a, ":", SA_TEXT_PORT | SA_TEXT_NO_ADDRESS, gc.get()), "[AF_INET]:1194");
    // The separator may be null when no port is requested, as it is then not used.
    EXPECT_STREQ(sockaddr_to_text(&a, nullptr, 0, gc.get()), "[AF_INET]10.0.0.1");
    EXPECT_STREQ(sockaddr_to_text_port(&a, gc.get()), "[AF_INET]10.0.0.1:1194");
    EXPECT_STREQ(link_address_to_text_port(&a, gc.get()), "[AF_INET]10.0.0.1:1194");
    EXPECT_STREQ(link_address_to_text(nullptr, 0, gc.get()), "[NULL]");
    socket_address undef = a;
    // The copy still has its family and port, so the zero address alone is what makes it print as
    // undefined.
    undef.addr.in4.sin_addr.s_addr = 0;
    EXPECT_STREQ(sockaddr_to_text(&undef, ":", SA_TEXT_PORT, gc.get()), "[undef]");
    EXPECT_STREQ(sockaddr_to_text(nullptr, ":", SA_TEXT_PORT, gc.get()), "[undef]");

    socket_address six{};
    six.addr.in6.sin6_family = AF_INET6;
    six.addr.in6.sin6_port = htons(53);
    inet_pton(AF_INET6, "2001:db8::1", &six.addr.in6.sin6_addr);
    // The port is 53, so the "if defined" flag prints it. An IPv6 address gets no brackets of its
    // own, and the "#" keeps the port apart from the colons.
    EXPECT_STREQ(sockaddr_to_text(&six, "#", SA_TEXT_PORT_IF_DEFINED, gc.get()), "[AF_INET6]2001:db8::1#53");

    EXPECT_STREQ(address_family_name(AF_INET), "AF_INET");
    EXPECT_STREQ(address_family_name(AF_INET6), "AF_INET6");
    EXPECT_STREQ(address_family_name(0), "AF_UNSPEC");
    // The texts come from the platform, so it is enough here that the two errors can be told
    // apart.
    EXPECT_STRNE(resolver_error_text(EAI_NONAME), resolver_error_text(EAI_AGAIN));
}

TEST(AddressText, DottedQuadParseIsStrict) {
    struct Case {
        const char* text;
        int result;
        uint32_t addr;
    };
    const Case cases[] = {
        {"10.128.225.117", 1, 0x0A80E175},
        {"0.0.0.0", 1, 0},
        {"255.255.255.255", 1, 0xFFFFFFFF},
        {"1.2.3", -1, 0},
        {"300.1.1.1", -1, 0},
        {"1.2.3.4.5", -1, 0},
        {"1..2.3", -1, 0},
        {"1.2.3.", -1, 0},
        {"0001.2.3.4", -1, 0},
        {"", -1, 0},
        {"example.com", 0, 0},
        {"1.2.3.4x", 0, 0},
        {" 1.2.3.4", 0, 0},
        {"+1.2.3.4", 0, 0},
        {"1.2.3.-4", 0, 0},
    };
    for (const auto& c : cases) {
        // The filler is not a value any row expects, so the check below also proves that the
        // parser writes 0 when it fails.
        uint32_t a = 0xDEADBEEF;
        EXPECT_EQ(ipv4_text_parse(c.text, &a), c.result) << c.text;
        // The parser stores network order, while the table is written in host order for reading.
        EXPECT_EQ(ntohl(a), c.addr) << c.text;
    }
}

TEST(AddressText, Validators) {
    EXPECT_TRUE(ipv4_text_valid("1.2.3.4"));
    EXPECT_FALSE(ipv4_text_valid("1.2.3.4567"));
    EXPECT_FALSE(ipv4_text_valid(nullptr));
    EXPECT_FALSE(ipv4_text_valid("111.222.233.2444"));
    EXPECT_TRUE(mac_text_valid("00:1A:2b:3c:4d:5e"));
    // A group of three digits is refused, as are a seventh group and a character that is not
    // hexadecimal in the next two checks.
    EXPECT_FALSE(mac_text_valid("001:2:3"));
    EXPECT_FALSE(mac_text_valid("00:1A:2b:3c:4d:5e:6"));
    EXPECT_FALSE(mac_text_valid("0g"));
    EXPECT_TRUE(dns_name_valid("vpn-1.example.com"));
    EXPECT_FALSE(dns_name_valid(""));
    EXPECT_FALSE(dns_name_valid("a_b"));
    EXPECT_FALSE(dns_name_valid(std::string(256, 'a').c_str()));
    // The second argument says whether a name is acceptable: the same text passes with it and
    // fails when only an address will do.
    EXPECT_TRUE(host_text_valid("name.test", true));
    EXPECT_FALSE(host_text_valid("name.test", false));
    EXPECT_TRUE(ipv6_text_valid("2001:db8::1"));
    EXPECT_FALSE(ipv6_text_valid("2001:db8::g"));
    EXPECT_FALSE(ipv6_text_valid(std::string(66, '1').c_str()));
}

TEST(AddressText, Ipv6AddCarriesAcrossBytes) {
    struct Case {
        const char* base;
        uint32_t add;
        const char* result;
    };
    // The number is added to the last 32 bits and a carry moves on into higher bytes. For
    // ::ffff:ffff plus 1 the low 32 bits become 0 and the next group becomes 1, giving ::1:0:0.
    // The third row shows where the bytes land: 0x01020304 becomes 102:304, printed without
    // leading zeros.
    const Case cases[] = {
        {"::ff", 1, "::100"},
        {"::ffff:ffff", 1, "::1:0:0"},
        {"2001:db8::", 0x01020304, "2001:db8::102:304"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, "::"},  // the carry out of the top is lost
    };
    for (const auto& c : cases) {
        in6_addr a{};
        inet_pton(AF_INET6, c.base, &a);
        in6_addr r = ipv6_add(a, c.add);
        // The longest IPv6 text with its terminator takes 46 bytes, so inet_ntop cannot run out of
        // room here.
        char text[64];
        inet_ntop(AF_INET6, &r, text, sizeof text);
        EXPECT_STREQ(text, c.result) << c.base;
    }
}

TEST(AddressText, EnvironmentExports) {
    struct Case {
        const char* what;
        void (*add)(env_set*);
        std::vector<std::string> entries;  // sorted
    };
    // A plain IPv4 export uses the name as given, the trusted peer is split into "_ip" and
    // "_port", and the IPv6 export appends "_ip6". The two zero rows differ only in the flag: one
    // leaves no entry, the other writes 0.0.0.0.
    const Case cases[] = {
        {"plain IPv4",
         [](env_set* es) { env_set_add_ipv4(es, "route_gateway", 0x0A000001, 0); },
         {"route_gateway=10.0.0.1"}},
        {"zero skipped", [](env_set* es) { env_set_add_ipv4(es, "zero", 0, ENV_ADDR_SKIP_ZERO); }, {}},
        {"zero kept", [](env_set* es) { env_set_add_ipv4(es, "zero", 0, 0); }, {"zero=0.0.0.0"}},
        {"with port",
         [](env_set* es) {
             socket_address a{};
             a.addr.in4.sin_family = AF_INET;
             a.addr.in4.sin_port = htons(1194);
             a.addr.in4.sin_addr.s_addr = inet_addr("10.0.0.1");
             env_set_add_trusted(es, &a);
         },
         {"trusted_ip=10.0.0.1", "trusted_port=1194"}},
        {"IPv6",
         [](env_set* es) {
             in6_addr a{};
             inet_pton(AF_INET6, "2001:db8::5", &a);
             env_set_add_ipv6(es, "peer", &a, 0);
         },
         {"peer_ip6=2001:db8::5"}},
    };
    for (const auto& c : cases) {
        // A new environment for each row lets the whole list be compared, so the skipped zero is
        // proved by an empty list.
        env_set* es = env_set_new();
        c.add(es);
        std::vector<std::string> got;
        for (env_item* e = es->list; e; e = e->next)
            got.push_back(e->string);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.entries) << c.what;
        env_set_free(es);
    }
}

}  // namespace
