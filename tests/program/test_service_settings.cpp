// The service's hosts and the access server's key: from the section
// "service" of "app.ini" over the service's defaults, applied to every layer
// that uses them.
#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "program/service_settings.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "app/user_center.h"
#include "testing/support/support.h"
#include "transport/base/settings.h"

namespace qor::program {
namespace {

using testing::support::TempDir;
using testing::support::writeFile;

// 32 bytes of base64 (a key the test access server could have).
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class ServiceSettingsTest : public ::testing::Test {
protected:
    ServiceSettings load(const std::string& ini) {
        writeFile(dir.path() + "/app.ini", ini);
        app::CIniAppSettings s(app::Utf8ToWide(dir.path() + "/app.ini"));
        return loadServiceSettings(s);
    }
    TempDir dir;
};

// The service's own values: the access server's port (443) and public key
// and the tunnel's DNS server (8.8.8.8) as the service gives them, a ping
// every 10 s and the server out of reach after 30 s (as README says); hosts of
// the reserved ".invalid" domain (RFC 2606) until an app.ini names real ones,
// so a build without them reaches no one.
TEST_F(ServiceSettingsTest, MissingSectionGivesTheServicesDefaults) {
    const ServiceSettings s = load("[user]\nuid=5\n");
    EXPECT_EQ(s.apiHost, "api.qorvpn.invalid");
    EXPECT_EQ(s.serviceHost, "svc.invalid");
    EXPECT_EQ(s.accessServer, "access.invalid:443");
    EXPECT_EQ(s.accessKey, "Qm9ZtX2bRk7LwP4nVc8HsJ3yGd6FaE1uNq5oTz0rWiA=");
    EXPECT_EQ(s.caFile, "");
    EXPECT_EQ(s.tunnelDns, "8.8.8.8");
    EXPECT_EQ(s.pingSeconds, 10);
    EXPECT_EQ(s.unreachableSeconds, 30);
}

TEST_F(ServiceSettingsTest, TheSectionPointsEveryLayerAtTheLocalServices) {
    const ServiceSettings s = load(std::string("[service]\napiHost=127.0.0.1:8443\nserviceHost=svc.test\n"
                                               "accessServer=127.0.0.1:4430\naccessKey=") +
                                   kKey +
                                   "\ncaFile=/tmp/ca.pem\ntunnelDnsServer=203.0.113.53\npingSeconds=2\n"
                                   "unreachableSeconds=7\n");
    EXPECT_EQ(s.apiHost, "127.0.0.1:8443");
    EXPECT_EQ(s.serviceHost, "svc.test");
    EXPECT_EQ(s.accessServer, "127.0.0.1:4430");
    EXPECT_EQ(s.accessKey, kKey);
    EXPECT_EQ(s.caFile, "/tmp/ca.pem");
    EXPECT_EQ(s.tunnelDns, "203.0.113.53");
    EXPECT_EQ(s.pingSeconds, 2);
    EXPECT_EQ(s.unreachableSeconds, 7);

    const TransportSettings savedTransport = transportSettings();
    auto& connection = app::UserCenter::instance()->connection;
    const auto savedBound = connection.reachBound();
    const app::BuildSettings savedBuild = app::buildSettings();
    applyServiceSettings(s);
    EXPECT_EQ(app::RpcHttpProxy::instance()->serviceUrl(), L"https://127.0.0.1:8443/rpcproxy");
    EXPECT_EQ(app::buildSettings().serviceHost, "svc.test");
    EXPECT_EQ(accessServerUrl(), "udp://127.0.0.1:4430");
    std::string key;
    EXPECT_TRUE(serverPublicKey(key));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(key[31]), 0x1f);
    EXPECT_EQ(transportSettings().tunnelDnsServer, "203.0.113.53");
    EXPECT_EQ(transportSettings().sessionPingIntervalSec, 2);
    EXPECT_EQ(connection.reachBound(), std::chrono::seconds(7));
    connection.setReachBound(savedBound);
    transportSettings() = savedTransport;
    app::buildSettings() = savedBuild;
    app::RpcHttpProxy::instance()->configure({});
}

TEST_F(ServiceSettingsTest, UnusableValuesKeepTheDefaults) {
    const ServiceSettings d = defaultServiceSettings();
    for (const char* access :
         {"127.0.0.1", "127.0.0.1:", ":4430", "127.0.0.1:0", "127.0.0.1:65536", "h:12x"}) {
        const ServiceSettings s = load(std::string("[service]\naccessServer=") + access + "\n");
        EXPECT_EQ(s.accessServer, d.accessServer) << access;
    }
    // Not base64, and base64 of 31 bytes.
    for (const char* key : {"not base64!", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}) {
        const ServiceSettings s = load(std::string("[service]\naccessKey=") + key + "\n");
        EXPECT_EQ(s.accessKey, d.accessKey) << key;
    }
    // A name would need a lookup outside the tunnel; IPv6 is not routed into it.
    for (const char* dns : {"dns.example", "203.0.113", "2001:db8::53"}) {
        const ServiceSettings s = load(std::string("[service]\ntunnelDnsServer=") + dns + "\n");
        EXPECT_EQ(s.tunnelDns, d.tunnelDns) << dns;
    }
    // Times: whole seconds from one to an hour.
    for (const char* t : {"0", "-5", "3601", "10s", "x", "99999999999999999999"}) {
        const ServiceSettings s =
            load(std::string("[service]\npingSeconds=") + t + "\nunreachableSeconds=" + t + "\n");
        EXPECT_EQ(s.pingSeconds, d.pingSeconds) << t;
        EXPECT_EQ(s.unreachableSeconds, d.unreachableSeconds) << t;
        EXPECT_EQ(s.notes.size(), 2u) << t;
    }
}

}  // namespace
}  // namespace qor::program
