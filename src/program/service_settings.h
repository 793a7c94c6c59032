#pragma once
// Where the service lives, in one place: the HTTPS API host, the service
// host sent with region requests, the access server and its public key,
// the DNS server used through the tunnel, and how soon a lost or
// unreachable access server is noticed and said.
// Read from the section "service" of "app.ini" (each key missing: the
// service's default) and applied to the layers that use them before any of
// them starts.

#include <string>
#include <vector>

#include "app/httprpc/rpc_http_proxy.h"

namespace qor::app {
class IAppSettings;
}

namespace qor::program {

struct ServiceSettings {
    std::string apiHost;       // host[:port] of https://<apiHost>/rpcproxy
    std::string serviceHost;   // the "domain" of region requests
    std::string accessServer;  // host:port of the access server (UDP)
    std::string accessKey;     // its public key, base64 of 32 bytes
    std::string caFile;        // extra trust anchors for the API host (a private deployment); empty: none
    std::string tunnelDns;     // the DNS server (IPv4) the machine is given while connected
    // Seconds between the pings that find a path gone silent, and after
    // which a login that does not come counts as the server out of reach
    // (a deployment, or a test, may shorten or lengthen them).
    int pingSeconds = 0;
    int unreachableSeconds = 0;
    // What the loader noticed (a value not used, a trust file that is no
    // file), one line each: read before the log has its file, they are
    // written by the caller once it has.
    std::vector<std::string> notes;
};

// The service's own values.
ServiceSettings defaultServiceSettings();
// The section "service" over the defaults; a value that cannot be used (an
// access server without a valid port, a key that is not 32 bytes of
// base64, a DNS server that is not an IPv4 address, a time outside 1 to
// 3600 s) is noted and its default kept.
ServiceSettings loadServiceSettings(app::IAppSettings& ini);
// The RPC client (its other options from rpc), the build settings and the
// transport take the values.
void applyServiceSettings(const ServiceSettings& s, app::RpcHttpProxy::Options rpc = {});

}  // namespace qor::program
