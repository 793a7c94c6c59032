#pragma once
// Splitting of the server address texts passed around as scheme://host:port.

#include <cstdint>
#include <string>

namespace qor {

struct UrlParts {
    std::string scheme;  // text before "://"; empty when there is none
    std::string host;
    int32_t port = 0;
    std::string url;  // the whole text last given to parseUrl

    // Fills the record from url. Parts missing from url keep their values
    // (scheme, port); the path after the host is dropped.
    void parseUrl(const std::string& url);
};

// url without port and path: "udp://10.1.2.3:443/x" -> "udp://10.1.2.3".
std::string urlHostPart(const std::string& url);

}  // namespace qor
