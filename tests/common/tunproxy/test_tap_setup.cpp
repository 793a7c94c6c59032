// Record set-up, DHCP option bytes, driver addresses and the checks around
// them; no device needed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/road/tap.h"
#include "support_logdir.h"
#include "testing/support/support.h"

using namespace tunproxy;

namespace {

// Checks how a tunnel record is set up, configured and closed, and how DHCP option bytes and the
// DHCP server address are worked out. Most tests walk a table of inputs with the expected value or
// log text, and hexOf makes option bytes comparable as text. Records come from init_tun, pass
// through do_ifconfig or tuntap_post_init where a test needs it, and go back through close_tun.
// Inputs that must be refused are expected to end the process, so they are checked by exit status
// or logged message.
std::string hexOf(const buffer& b) {
    return qor::testing::support::toHex(std::string(reinterpret_cast<const char*>(buffer_ptr(&b)), BLEN(&b)));
}

TEST(TapDhcpOptions, BytesForEachOption) {
    struct Case {
        const char* what;
        // The setters capture nothing, so they convert to plain function pointers and the table
        // needs no heavier type.
        void (*set)(tap_options&);
        const char* hex;
    };
    // Each option is a code byte, a length byte and the value: 06 04 08080808 is code 6 with four
    // bytes. The row for NetBIOS nests a second option: in 2b 06 01 04 00000002 the outer length 6
    // covers the inner code, its length and four value bytes.
    const Case cases[] = {
        {"one DNS server",
         [](tap_options& o) {
             o.dns[0] = 0x08080808;
             o.dns_len = 1;
         },
         "060408080808"},
        {"two DNS servers",
         [](tap_options& o) {
             // Two servers share one option whose length grows to 08. The values are in host order
             // and are written high byte first, so 0x01020304 becomes 01 02 03 04.
             o.dns[0] = 0x01020304;
             o.dns[1] = 0x05060708;
             o.dns_len = 2;
         },
         "06080102030405060708"},
        {"domain and scope",
         [](tap_options& o) {
             // Texts are stored without a terminator: "ab" has length 02 and bytes 61 62. The
             // scope follows as its own option.
             o.domain = "ab";
             o.netbios_scope = "c";
         },
         "0f0261622f0163"},
        {"node type", [](tap_options& o) { o.netbios_node_type = 8; }, "2e0108"},
        {"wins ntp nbdd",
         [](tap_options& o) {
             // Small numbers make each list easy to spot: 1, 2 and 3 appear as the last byte of
             // the wins, ntp and nbdd options, in that order of output.
             o.wins[0] = 1;
             o.wins_len = 1;
             o.ntp[0] = 2;
             o.ntp_len = 1;
             o.nbdd[0] = 3;
             o.nbdd_len = 1;
         },
         "2c04000000012a04000000022d0400000003"},
        {"netbios over tcp off", [](tap_options& o) { o.disable_nbt = true; }, "2b06010400000002"},
        {"nothing", [](tap_options&) {}, ""},
    };
    for (const auto& c : cases) {
        // Fresh options for each row keep one setter's values out of the next row's bytes.
        tap_options o;
        c.set(o);
        gc_scope gc;
        buffer b = buffer_alloc_gc(256, gc.get());
        EXPECT_TRUE(build_dhcp_options_string(&b, &o)) << c.what;
        EXPECT_EQ(hexOf(b), c.hex) << c.what;
    }
}

TEST(TapDhcpOptions, OversizedInputSetsTheErrorWithItsWarning) {
    tunproxy::testing::LogDir log;
    // The setters point into this string at different offsets. Each tail runs to the same
    // terminator, so t + 56 is a text of 200 characters. The string must outlive the options that
    // point at it.
    std::string longText(256, 'x');
    struct Case {
        const char* what;
        void (*set)(tap_options&, const char*);
        const char* warning;
    };
    const Case cases[] = {
        {"empty domain", [](tap_options& o, const char*) { o.domain = ""; },
         "must be > 0 bytes and <= 255 bytes"},
        {"256-byte domain", [](tap_options& o, const char* t) { o.domain = t; },
         "must be > 0 bytes and <= 255 bytes"},
        {"options past 256 bytes",
         [](tap_options& o, const char* t) {
             o.domain = t + 56;          // 200 bytes + 2
             o.netbios_scope = t + 204;  // 52 bytes + 2: the buffer is full
             // The two texts take 202 + 54 = 256 bytes, exactly the buffer size, so this small
             // option is the first to overflow. The case thus reaches the limit without any single
             // text being too long.
             o.netbios_node_type = 1;    // does not fit any more
         },
         "write_dhcp_u8: buffer overflow building DHCP options"},
    };
    for (const auto& c : cases) {
        tap_options o;
        c.set(o, longText.c_str());
        gc_scope gc;
        buffer b = buffer_alloc_gc(256, gc.get());
        // The function reports these failures by its return value and a logged warning; the
        // process goes on, so all rows can run in one test.
        EXPECT_FALSE(build_dhcp_options_string(&b, &o)) << c.what;
        EXPECT_NE(log.read().find(c.warning), std::string::npos) << c.what;
    }
}

TEST(TapDhcpServer, AddressFromOffsetAndClashes) {
    struct Case {
        uint32_t local, mask;
        int offset;
        uint32_t server;
    };
    const Case cases[] = {
        {0x0A000001, 0xFFFFFF00, -1, 0x0A0000FE},  // counted down from the broadcast
        {0x0A000001, 0xFFFFFF00, 0, 0x0A000000},
        {0x0A000005, 0xFFFFFF00, 2, 0x0A000002},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dhcp_masq_server_address(c.local, c.mask, c.offset), htonl(c.server));
    EXPECT_FATAL_LOGGED(
        dhcp_masq_server_address(0x0A0000FE, 0xFFFFFF00, -1),
        "There is a clash between the --ifconfig local address and the internal DHCP server address");
    EXPECT_FATAL_LOGGED(dhcp_masq_server_address(0x0A000001, 0xFFFFFF00, 300),
                        "ERROR: --ip-win32 dynamic [offset] : offset is outside of --ifconfig subnet");
}

TEST(TapDeviceType, MatchingAndNames) {
    struct Case {
        const char* dev;
        const char* type;
        dev_kind expected;
    };
    // Without a type, the start of the device name decides, so "tun0" is a tun. A given type takes
    // precedence and must match exactly: "mydev" with "tap" is a tap, while "tapx" gives undef
    // although the name "tun" alone would match.
    const Case cases[] = {
        {"tun", nullptr, dev_kind::tun},    {"tun0", nullptr, dev_kind::tun},
        {"tap3", nullptr, dev_kind::tap},   {"null", nullptr, dev_kind::null},
        {"eth0", nullptr, dev_kind::undef}, {nullptr, nullptr, dev_kind::undef},
        {"mydev", "tap", dev_kind::tap},    {"tun", "tapx", dev_kind::undef},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tuntap_device_type(c.dev, c.type), c.expected) << (c.dev ? c.dev : "null");
    EXPECT_STREQ(device_type_name(dev_kind::tun), "tun");
    // A value outside the enumeration gets a placeholder text, so a corrupt or future kind can
    // still be logged.
    EXPECT_STREQ(device_type_name(static_cast<dev_kind>(7)), "[unknown-dev-type]");
    EXPECT_STREQ(ip_win32_type_name(IP_WIN32_DYNAMIC), "dynamic");
    EXPECT_STREQ(ip_win32_type_name(9), "[unknown --ip-win32 type]");
}

TEST(TapPairCheck, GoodAndBadEndpointPairs) {
    // A good pair simply returns; a refusal would end the process. Here .1 and .2 are the two
    // middle addresses of the block .0 to .3. The next pair, .118 and .117, sits in .116 to .119
    // and shows that either end may be the higher one.
    verify_ifconfig_pair(0x0A080001, 0x0A080002);
    verify_ifconfig_pair(0x0A80E176, 0x0A80E175);  // the tunnel's own pair
    EXPECT_FATAL_LOGGED(verify_ifconfig_pair(0x0A080000, 0x0A080001), "cannot use the first or last address");
    // The block size is 4, so .2 belongs to .0 to .3 and .5 to .4 to .7, although both are usable
    // addresses in their own blocks.
    EXPECT_FATAL_LOGGED(verify_ifconfig_pair(0x0A080002, 0x0A080005),
                        "must exist within the same 255.255.255.252 subnet");
    EXPECT_FATAL_LOGGED(verify_ifconfig_pair(0x0A080001, 0x0A080001), "must be different");
}

TEST(TapPairCheck, FailureTextsNameTheRule) {
    tunproxy::testing::LogDir log;
    struct Case {
        uint32_t l, r;
        const char* text;
    };
    const Case cases[] = {
        {0x0A080000, 0x0A080001,
         "cannot use the first or last address within a given 255.255.255.252 subnet"},
        {0x0A080002, 0x0A080005, "must exist within the same 255.255.255.252 subnet"},
        {0x0A080001, 0x0A080001, "The local and remote VPN endpoints must be different."},
    };
    for (const auto& c : cases) {
        // The child process exits with status 1 and leaves its message in the log file, which the
        // parent reads next to see that the right rule was named.
        EXPECT_EXIT(verify_ifconfig_pair(c.l, c.r), ::testing::ExitedWithCode(1), "");
        EXPECT_NE(log.read().find(c.text), std::string::npos) << c.text;
    }
}

TEST(TapInit, TunnelRecordAndItsExports) {
    env_set* es = env_set_new();
    tuntap_t* tt = init_tun("tun", nullptr, TOP_NET30, "10.128.225.118", "10.128.225.117", nullptr, 0,
                            nullptr, 0, 0, false, es);
    ASSERT_TRUE(tt);
    EXPECT_EQ(tt->type, dev_kind::tun);
    EXPECT_TRUE(tt->did_ifconfig_setup);
    EXPECT_FALSE(tt->did_ifconfig_ipv6_setup);
    EXPECT_EQ(tt->local, 0x0A80E176u);
    EXPECT_EQ(tt->remote_netmask, 0x0A80E175u);
    EXPECT_EQ(tt->broadcast, 0u);
    EXPECT_EQ(tt->device, nullptr);
    std::vector<std::string> names;
    for (env_item* e = es->list; e; e = e->next)
        names.push_back(e->string);
    // Sorting makes the check independent of the order in which the list is built. Comparing the
    // whole list also catches exports that should not be there.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"ifconfig_local=10.128.225.118", "ifconfig_remote=10.128.225.117"}));
    close_tun(tt);
    // The environment belongs to the test: close_tun does not free it, so it is freed separately.
    env_set_free(es);
}

TEST(TapInit, TapSubnetRecordExportsNetmaskAndBroadcast) {
    env_set* es = env_set_new();
    tuntap_t* tt = init_tun("tap", nullptr, TOP_SUBNET, "10.1.2.3", "255.255.255.0", "2001:db8::1", 64,
                            "2001:db8::2", 0, 0, false, es);
    EXPECT_EQ(tt->broadcast, 0x0A0102FFu);
    EXPECT_TRUE(tt->did_ifconfig_ipv6_setup);
    EXPECT_EQ(tt->ipv6_prefix_length, 64);
    std::vector<std::string> names;
    for (env_item* e = es->list; e; e = e->next)
        names.push_back(e->string);
    std::sort(names.begin(), names.end());
    // For a tap the second address is exported as ifconfig_netmask and a broadcast is added, where
    // the tun record above exported ifconfig_remote.
    EXPECT_EQ(names,
              (std::vector<std::string>{"ifconfig_broadcast=10.1.2.255", "ifconfig_ipv6_local=2001:db8::1",
                                        "ifconfig_ipv6_netbits=64", "ifconfig_ipv6_remote=2001:db8::2",
                                        "ifconfig_local=10.1.2.3", "ifconfig_netmask=255.255.255.0"}));
    close_tun(tt);
    env_set_free(es);
}

TEST(TapInit, StrictWarningsAndFatalInputs) {
    tunproxy::testing::LogDir log;
    tuntap_t* tt = init_tun("tap", nullptr, TOP_SUBNET, "10.1.2.3", "0.255.255.0", nullptr, 0, nullptr,
                            0x0A010209, 0, true, nullptr);
    std::string text = log.read();
    EXPECT_NE(text.find("the second argument to --ifconfig must be a netmask"), std::string::npos);
    EXPECT_NE(text.find("--local address [10.1.2.9] conflicts with --ifconfig subnet"), std::string::npos);
    EXPECT_NE(text.find("(silence this warning with --ifconfig-nowarn)"), std::string::npos);
    close_tun(tt);

    tt = init_tun("tun", nullptr, TOP_NET30, "10.8.0.1", "255.255.255.252", nullptr, 0, nullptr, 0,
                  0x0A080063, true, nullptr);
    text = log.read();
    EXPECT_NE(text.find("looks more like a netmask"), std::string::npos);
    EXPECT_NE(text.find("potential conflict between --remote address [10.8.0.99]"), std::string::npos);
    close_tun(tt);

    // "eth" matches neither tun nor tap, so there is no way to tell what the second address means.
    EXPECT_FATAL_LOGGED(init_tun("eth", nullptr, TOP_NET30, "10.8.0.1", "10.8.0.2", nullptr, 0, nullptr, 0, 0,
                                 false, nullptr),
                        "Error: problem with tun vs. tap setting");
    // One bad IPv6 address is enough to stop the set-up, even though the IPv4 pair and the other
    // IPv6 address are good. The message names both.
    EXPECT_FATAL_LOGGED(
        init_tun("tun", nullptr, TOP_NET30, "10.8.0.1", "10.8.0.2", "2001:db8::1", 64, "nonsense", 0, 0,
                 false, nullptr),
        "init_tun: problem converting IPv6 ifconfig addresses 2001:db8::1 and nonsense to binary");
}

TEST(TapConfig, IfconfigAndCloseEdges) {
    tunproxy::testing::LogDir log;
    // Without addresses do_ifconfig changes and logs nothing.
    tuntap_t* tt =
        init_tun("tun", nullptr, TOP_NET30, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, false, nullptr);
    // The snapshot lets the test prove that the log did not change, whatever init_tun may have
    // written before.
    std::string before = log.read();
    do_ifconfig(tt, "qortap0", 1500, nullptr);
    EXPECT_FALSE(tt->did_ifconfig);
    EXPECT_EQ(log.read(), before);
    close_tun(tt);
    // Closing a null record is allowed, so clean-up paths need not test for it.
    close_tun(nullptr);

    // The road's pair: the adapter netmask becomes the /30 one; manual method asks the user.
    tt = init_tun("tun", nullptr, TOP_NET30, "10.128.225.118", "10.128.225.117", nullptr, 0, nullptr, 0, 0,
                  false, nullptr);
    do_ifconfig(tt, "qortap0", 1500, nullptr);
    EXPECT_TRUE(tt->did_ifconfig);
    // The two ends of the pair share a block of four addresses, so the mask has its lowest two
    // bits clear: 255.255.255.252.
    EXPECT_EQ(tt->adapter_netmask, 0xFFFFFFFCu);
    EXPECT_NE(
        log.read().find("Please manually set the IP/netmask of 'qortap0' to 10.128.225.118/255.255.255.252"),
        std::string::npos);

    // A record whose every open failed still closes its overlapped records.
    frame f;
    f.tun_io_size = 64000;
    tap_options o;
    tuntap_post_init(tt, &o, &f);
    tt->device_invalid = true;
    // The initial read buffer is 65535 bytes long although the frame asks for 64000, so its length
    // is not simply the frame's I/O size.
    EXPECT_EQ(BLEN(&tt->reads.buf_init), 65535);
    close_tun(tt);  // ASan reports anything left behind
}

}  // namespace
