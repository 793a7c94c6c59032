// Adapter inventory and the resolver recorder.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/adapters/adapters.h"

namespace ad = qor::platform::adapters;

namespace {

// Checks that a device path and its GUID convert both ways, that malformed paths give no GUID, and
// that the adapter list can be swapped. The list outlives a call, so the test changing it resets
// it first and last.
TEST(Adapters, DevicePathRoundTripAndRejects) {
    EXPECT_EQ(ad::devicePath("{G}"), "\\\\.\\Global\\{G}.tap");
    EXPECT_EQ(ad::guidFromDevicePath(ad::devicePath("{G}")), "{G}");
    // Each entry breaks one part: nothing at all, no GUID, no suffix, no prefix, a backslash
    // inside the GUID, a lower-case "global".
    for (const char* bad : {"", "\\\\.\\Global\\.tap", "\\\\.\\Global\\{G}", "{G}.tap",
                            "\\\\.\\Global\\a\\b.tap", "\\\\.\\global\\{G}.tap"}) {
        EXPECT_FALSE(ad::guidFromDevicePath(bad)) << bad;
    }
}

TEST(Adapters, DefaultIsOneTapAdapterAndListsCanBeReplaced) {
    ad::resetList();
    auto l = ad::list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].componentId, "tap0901");
    EXPECT_EQ(l[0].interfaceName, "qortap0");
    EXPECT_EQ(ad::byGuid(l[0].guid)->interfaceName, "qortap0");

    ad::setList({{"{1}", "t1", "One", "tap0901"}, {"{2}", "t2", "", "TAP0901"}});
    EXPECT_EQ(ad::list().size(), 2u);
    EXPECT_EQ(ad::byInterfaceName("t2")->guid, "{2}");
    EXPECT_FALSE(ad::byGuid(l[0].guid));
    ad::resetList();
    EXPECT_EQ(ad::list().size(), 1u);
}

}  // namespace
