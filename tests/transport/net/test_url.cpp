#include "transport/net/url.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(UrlParts, ParseUrlTable) {
    // Every case starts from a record that already holds values, so members
    // the text does not name must keep them.
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int32_t port;
    };
    const Case cases[] = {
        {"udp://10.1.2.3:443", "udp", "10.1.2.3", 443},
        {"tcp://h.example:53/path/x", "tcp", "h.example", 53},
        {"10.1.2.3", "old", "10.1.2.3", 7},  // scheme and port kept
        {"10.1.2.3:53", "old", "10.1.2.3", 53},
        {"udp://h:x", "udp", "h", 0},  // non-numeric port
        {"udp://h:", "udp", "h", 0},
        {"udp://h: 81", "udp", "h", 81},  // atoi skips blanks
        {"udp://h:-5", "udp", "h", -5},
        {"udp://h:99999999999", "udp", "h", INT32_MAX},  // saturates, no UB
        {"udp://h/a:1", "udp", "h", 7},                  // ':' after the path is not a port
        {"://h:1", "", "h", 1},
        {"udp://", "udp", "", 7},
        {"", "old", "", 7},
        {"a://b://c:9", "a", "b", 0},  // only the first "://" splits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        UrlParts p;
        p.scheme = "old";
        p.host = "oldhost";
        p.port = 7;
        p.parseUrl(c.url);
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.url, c.url);
    }
}

TEST(UrlParts, NewRecordIsEmpty) {
    UrlParts p;
    EXPECT_EQ(p.scheme, "");
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.port, 0);
    EXPECT_EQ(p.url, "");
}

TEST(UrlHostPart, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"udp://10.1.2.3:443/x", "udp://10.1.2.3"},
        {"10.1.2.3:53", "10.1.2.3"},
        {"udp://host", "udp://host"},
        {"host/p:1", "host"},
        {"udp://:443", "udp://"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(urlHostPart(in), out);
    }
}

}  // namespace
}  // namespace qor
