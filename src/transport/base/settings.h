#pragma once
// Process-wide values the transport needs from the application. Set once at
// start-up, before any session exists, and only read afterwards (tests may
// replace them between cases). The keys are secrets: never log them.

#include <cstdint>
#include <mutex>
#include <string>

namespace qor {

struct TransportSettings {
    // AES-128 key of the outer datagram layer, both directions (16 bytes).
    std::string datagramKeyText = "q7Lm!x2Rz#Vb9Tn4";
    // The access server's public key, base64 of 32 bytes.
    std::string serverPublicKeyBase64 = "Qm9ZtX2bRk7LwP4nVc8HsJ3yGd6FaE1uNq5oTz0rWiA=";
    // Reported as the OS version in the client description.
    std::string windowsVersion = "6.2";
    // The built-in access server; the application sets the real host.
    std::string accessHost = "access.invalid";
    uint16_t accessPort = 443;
    // The DNS server the tunnel side is given; a DNS diversion to this very
    // server would change nothing, so none is made.
    std::string tunnelDnsServer = "8.8.8.8";
    // A session that carries tunnel data pings the server (".ping") once per
    // this many seconds from its resend pass; a server that no longer
    // answers ends the session when the ping is given up, some 5 s of
    // resends later. So a path that went silent is noticed within about
    // this plus 5 s (a send that fails, at once).
    int32_t sessionPingIntervalSec = 10;
};

// The process-wide instance.
TransportSettings& transportSettings();

// The key text of the outer datagram layer.
const std::string& datagramKeyText();

// The built-in access server as the client takes it: "udp://host:port".
std::string accessServerUrl(const TransportSettings& s = transportSettings());

// The server public key decoded; false (out untouched) when the setting is
// not valid base64 of exactly 32 bytes.
bool serverPublicKey(std::string& out, const TransportSettings& s = transportSettings());

// Strict base64 (standard alphabet, '=' padding required to a multiple of 4,
// no whitespace). False, out untouched, on anything else.
bool base64Decode(const std::string& text, std::string& out);
std::string base64Encode(const std::string& bytes);

// One-time set-up of the FEC codec's field tables. Use with std::call_once.
std::once_flag& fecTablesOnceFlag();

}  // namespace qor
