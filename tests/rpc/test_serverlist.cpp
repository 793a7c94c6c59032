#include "rpc/serverlist.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerList, ParseServerUrl) {
    struct Case {
        const char* entry;
        const char* host;
        int port;  // starting from 443
    };
    const Case cases[] = {
        {"udp://10.0.0.1:8443", "10.0.0.1", 8443},
        {"10.0.0.1:53", "10.0.0.1", 53},
        {"10.0.0.1", "10.0.0.1", 443},  // no port: the default stays
        {"udp://h:x", "h", 0},          // atoi rules
        {"udp://h:12ab", "h", 12},
        {"tcp://h:1", "tcp", 0},  // only udp:// is dropped
        {"", "", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        std::string host = "unset";
        int port = 443;
        qor::parseServerUrl(c.entry, host, port);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ServerList, SameServerList) {
    using V = std::vector<std::string>;
    struct Case {
        V a, b;
        bool same;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{"udp://a:1", "b:2"}, {"b:2", "a:1"}, true},  // order and scheme do not matter
        {{"a:1"}, {"a:1", "b:2"}, false},
        {{"a:1", "a:1"}, {"a:1", "b:2"}, true},  // membership of a in b only
        {{"a:1"}, {"a:2"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qor::sameServerList(c.a, c.b), c.same);
    EXPECT_EQ(qor::joinServerList({"a", "", "b"}), "a,b");
}

}  // namespace
