/*
 * Builds the service settings in layers and hands them to the layers that connect. Loading starts
 * from the defaults, lets usable ini values replace them and collects a note for values it turns
 * down. Applying then writes the result into shared objects: the RPC proxy, the build settings,
 * the transport settings and the user center's connection. The access server stays one host:port
 * text until then, and both steps split it with the same helper.
 */
#include "program/service_settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "app/constants.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "app/user_center.h"
#include "transport/base/settings.h"

namespace qor::program {

namespace {

constexpr const wchar_t* kSection = L"service";
// Bounds of the two times (seconds).
constexpr int kMostSeconds = 3600;

// Splits at the last colon: "gate:443" gives "gate" and 443, while "gate:", ":443" and
// "gate:70000" return false. The outputs are written only on success.
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    char* end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || p <= 0 || p > 65535) return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(p);
    return true;
}

}  // namespace

// Reads the values out of freshly constructed option structs, so a default changed in its own
// layer is followed here. caFile stays empty.
ServiceSettings defaultServiceSettings() {
    ServiceSettings s;
    s.apiHost = app::RpcHttpProxy::Options{}.apiHost;
    s.serviceHost = app::BuildSettings{}.serviceHost;
    const TransportSettings t{};
    s.accessServer = t.accessHost + ":" + std::to_string(t.accessPort);
    s.accessKey = t.serverPublicKeyBase64;
    s.tunnelDns = t.tunnelDnsServer;
    s.pingSeconds = t.sessionPingIntervalSec;
    s.unreachableSeconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(app::kServerOutOfReachAfter).count());
    return s;
}

ServiceSettings loadServiceSettings(app::IAppSettings& ini) {
    ServiceSettings s = defaultServiceSettings();
    auto get = [&](const wchar_t* key, std::string& field) {
        const std::wstring v = ini.GetStringDefault(kSection, key, L"");
        // A missing key and an empty value look the same here, and both leave the field as it was.
        if (!v.empty()) field = app::WideToUtf8(v);
    };
    get(L"apiHost", s.apiHost);
    get(L"serviceHost", s.serviceHost);
    get(L"caFile", s.caFile);
    // The HTTPS layer reads only a regular file (a FIFO would hold every
    // call in open()); anything else fails the calls rather than widening
    // the trust to the system's anchors, so say why here, once.
    struct stat st {};
    if (!s.caFile.empty() && ::stat(s.caFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        s.notes.push_back("service.caFile \"" + s.caFile + "\" is not a regular file: HTTPS calls will fail");
    // These land in scratch strings first, so that a value failing its check never overwrites the
    // default.
    std::string access, key;
    get(L"accessServer", access);
    get(L"accessKey", key);
    std::string host;
    uint16_t port = 0;
    if (!access.empty()) {
        if (splitHostPort(access, host, port))
            s.accessServer = access;
        else
            s.notes.push_back("service.accessServer \"" + access +
                              "\" is not host:port; the default is used");
    }
    if (!key.empty()) {
        std::string raw;
        // Decoding alone is not enough, since valid base64 of another length is no key. The note
        // leaves the key's text out.
        if (qor::base64Decode(key, raw) && raw.size() == 32)
            s.accessKey = key;
        else
            s.notes.push_back("service.accessKey is not 32 bytes of base64; the default is used");
    }
    std::string dns;
    get(L"tunnelDnsServer", dns);
    in_addr a{};
    if (!dns.empty()) {
        if (inet_pton(AF_INET, dns.c_str(), &a) == 1)
            s.tunnelDns = dns;
        else
            s.notes.push_back("service.tunnelDnsServer \"" + dns +
                              "\" is not an IPv4 address; the default is used");
    }
    // The whole text must be a number: "45" is taken, but "45s" stops at the "s" and is noted, as
    // are "0" and "3601". A number too big for long is clamped by strtol and fails the upper
    // bound.
    auto seconds = [&](const wchar_t* key, const char* name, int& field) {
        std::string text;
        get(key, text);
        if (text.empty()) return;
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (end && !*end && v >= 1 && v <= kMostSeconds)
            field = static_cast<int>(v);
        else
            s.notes.push_back(std::string("service.") + name + " \"" + text +
                              "\" is not 1 to 3600 seconds; the default is used");
    };
    seconds(L"pingSeconds", "pingSeconds", s.pingSeconds);
    seconds(L"unreachableSeconds", "unreachableSeconds", s.unreachableSeconds);
    return s;
}

// Only apiHost and caFile are replaced in the caller's options; the rest reach the proxy
// unchanged.
void applyServiceSettings(const ServiceSettings& s, app::RpcHttpProxy::Options o) {
    o.apiHost = s.apiHost;
    o.caFile = s.caFile;
    app::RpcHttpProxy::instance()->configure(std::move(o));
    app::buildSettings().serviceHost = s.serviceHost;
    std::string host;
    uint16_t port = 0;
    if (splitHostPort(s.accessServer, host, port)) {
        transportSettings().accessHost = host;
        transportSettings().accessPort = port;
    }
    transportSettings().serverPublicKeyBase64 = s.accessKey;
    // An empty text or a zero time, as in a ServiceSettings not filled by the loader, means "not
    // set" and leaves the current value standing.
    if (!s.tunnelDns.empty()) transportSettings().tunnelDnsServer = s.tunnelDns;
    if (s.pingSeconds > 0) transportSettings().sessionPingIntervalSec = s.pingSeconds;
    if (s.unreachableSeconds > 0)
        app::UserCenter::instance()->connection.setReachBound(std::chrono::seconds(s.unreachableSeconds));
}

}  // namespace qor::program
