// Adapter queries against the kernel's links, addresses and routes, in a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/adapters/adapters.h"
#include "platform/netlink/address.h"
#include "platform/netlink/link.h"
#include "platform/netlink/route.h"
#include "platform/resolvconf/resolvconf.h"
#include "platform/tun/tun.h"
#include "support_logdir.h"
#include "testing/netns/ipv4.h"
#include "testing/netns/netns.h"
#include "testing/netns/require.h"
#include "testing/platformfakes/resolver.h"

using namespace tunproxy;
namespace nl = qor::platform::netlink;
namespace ad = qor::platform::adapters;

namespace {

using qor::testing::netns::ipv4;

class AdapterInfoRoot : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = qor::testing::netns::enterPrivateNetns();
        QOR_REQUIRE_PREREQ(why.empty(), why);
        ad::resetList();
        // Two links: one with a gateway behind it.
        ASSERT_EQ(qor::testing::netns::addVeth("qe0", "qe1", {"192.0.2.10/24", "198.51.100.1/16"}), "");
        ASSERT_EQ(nl::linkByName("qe0", link_), 0);
        ASSERT_EQ(qor::testing::netns::addDefaultRoute("192.0.2.1", link_.index), nl::kRouteOk);
    }
    nl::LinkInfo link_;
    tunproxy::testing::LogDir log;
};

TEST_F(AdapterInfoRoot, ListsAdaptersWithAddressesGatewayAndDhcpState) {
    gc_scope gc;
    const adapter_info* list = adapters_info_list(gc.get());
    const adapter_info* ai = adapter_by_index(list, static_cast<uint32_t>(link_.index));
    ASSERT_TRUE(ai);
    EXPECT_STREQ(ai->name, "qe0");
    EXPECT_EQ(ai->mac_len, 6u);
    EXPECT_EQ(adapter_address_count(ai), 2);
    EXPECT_STREQ(ai->address_list.address, "192.0.2.10");
    EXPECT_STREQ(ai->address_list.mask, "255.255.255.0");
    EXPECT_STREQ(ai->gateway_list.address, "192.0.2.1");
    EXPECT_FALSE(ai->dhcp_enabled);
    for (const adapter_info* a = list; a; a = a->next)
        EXPECT_STRNE(a->name, "lo");

    int count = 0;
    uint32_t mask = 0;
    EXPECT_EQ(adapter_index_for_address(list, 0xC000020A, &count, &mask), static_cast<uint32_t>(link_.index));
    EXPECT_EQ(mask, 0xFFFFFF00u);
    EXPECT_EQ(adapter_dhcp_status(static_cast<uint32_t>(link_.index)), DHCP_STATUS_DISABLED);
    EXPECT_EQ(adapter_dhcp_status(99999), DHCP_STATUS_UNDEF);
    EXPECT_EQ(adapter_index_by_name("qe0"), static_cast<uint32_t>(link_.index));
    EXPECT_TRUE(interface_by_index(static_cast<uint32_t>(link_.index), gc.get()));
    EXPECT_EQ(interface_by_index(99999, gc.get()), nullptr);

    adapter_list_print(1);
    std::string text = log.read();
    EXPECT_NE(text.find("SYSTEM ADAPTER LIST"), std::string::npos);
    EXPECT_NE(text.find("  IP = 192.0.2.10/255.255.255.0 198.51.100.1/255.255.0.0 "), std::string::npos);
    EXPECT_NE(text.find("  GATEWAY = 192.0.2.1/255.255.255.255 "), std::string::npos);

    adapter_delete_addresses(static_cast<uint32_t>(link_.index));
    EXPECT_NE(
        log.read().find("Successfully deleted previously set dynamic IP/netmask: 198.51.100.1/255.255.0.0"),
        std::string::npos);
    std::vector<nl::Ipv4Address> left;
    ASSERT_EQ(nl::dumpIpv4Addresses(left, link_.index), 0);
    EXPECT_TRUE(left.empty());
}

TEST_F(AdapterInfoRoot, TapAdapterIsFoundByGuidAndNameAndHasDhcp) {
    std::unique_ptr<qor::platform::tun::Device> dev;
    ASSERT_EQ(qor::platform::tun::Device::open(ad::devicePath(ad::defaultAdapter().guid), dev), 0u);
    uint32_t idx = static_cast<uint32_t>(dev->interfaceIndex());
    EXPECT_EQ(adapter_index_for_guid(ad::defaultAdapter().guid.c_str()), idx);
    EXPECT_EQ(adapter_index_for_name_or_guid("qortap0"), idx);  // the connection name
    EXPECT_EQ(adapter_index_for_name_or_guid("nothing"), ADAPTER_INDEX_UNKNOWN);
    EXPECT_EQ(adapter_dhcp_status(idx), DHCP_STATUS_ENABLED);
    gc_scope gc;
    const adapter_info* ai = adapter_info_by_index(idx, gc.get());
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->name, ad::defaultAdapter().guid);

    qor::platform::resolvconf::setBackend(std::make_shared<qor::testing::RecordingResolver>());
    qor::platform::resolvconf::setInterfaceDns({"qortap0", {ipv4("8.8.8.8"), ipv4("1.1.1.1")}, ""});
    const per_adapter_info* pi = per_adapter_record(idx, gc.get());
    ASSERT_TRUE(pi);
    EXPECT_STREQ(pi->dns_server_list.address, "8.8.8.8");
    ASSERT_TRUE(pi->dns_server_list.next);
    EXPECT_STREQ(pi->dns_server_list.next->address, "1.1.1.1");
    EXPECT_EQ(per_adapter_record(ADAPTER_INDEX_UNKNOWN, gc.get()), nullptr);

    // No DHCP client runs on any adapter here: release and renew say so and
    // report no success, on the layer's own interface as on any other.
    tunproxy::testing::LogDir log;
    EXPECT_FALSE(dhcp_release_by_index(idx));
    EXPECT_FALSE(dhcp_renew_by_index(idx));
    const std::string text = log.read();
    EXPECT_NE(
        text.find(
            "Release of DHCP-assigned IP address lease on TAP-Windows adapter failed: The request is not "
            "supported."),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "Failed to renew DHCP IP address lease on TAP-Windows adapter: The request is not supported."),
        std::string::npos)
        << text;
    EXPECT_FALSE(dhcp_release_by_index(static_cast<uint32_t>(link_.index)));
    EXPECT_FALSE(dhcp_renew_by_index(99999));
    EXPECT_EQ(flush_neighbour_table(idx), 0u);
    EXPECT_NE(flush_neighbour_table(99999), 0u);
}

}  // namespace
