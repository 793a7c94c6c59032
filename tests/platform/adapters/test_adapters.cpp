// Adapter inventory and the resolver recorder.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/adapters/adapters.h"
#include "platform/resolvconf/resolvconf.h"

namespace ad = qor::platform::adapters;
namespace rc = qor::platform::resolvconf;

namespace {

TEST(Adapters, DevicePathRoundTripAndRejects) {
    EXPECT_EQ(ad::devicePath("{G}"), "\\\\.\\Global\\{G}.tap");
    EXPECT_EQ(ad::guidFromDevicePath(ad::devicePath("{G}")), "{G}");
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

TEST(ResolvConf, RecordsPerInterfaceAndFlushes) {
    rc::reset();
    rc::setInterfaceDns({"t1", {inet_addr("8.8.8.8")}, ""});
    rc::setInterfaceDns({"t2", {}, "example.test"});
    rc::setInterfaceDns({"t1", {inet_addr("1.1.1.1"), inet_addr("9.9.9.9")}, ""});
    ASSERT_EQ(rc::all().size(), 2u);
    EXPECT_EQ(rc::interfaceDns("t1")->servers.size(), 2u);
    rc::clearInterface("t1");
    EXPECT_FALSE(rc::interfaceDns("t1"));
    EXPECT_EQ(rc::interfaceDns("t2")->domain, "example.test");
    EXPECT_TRUE(rc::flushCache());
    EXPECT_TRUE(rc::flushCache());
    EXPECT_EQ(rc::flushCount(), 2u);
}

}  // namespace
