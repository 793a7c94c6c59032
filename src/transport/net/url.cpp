#include "transport/net/url.h"

#include <cstdlib>

namespace qor {

namespace {

// atoi without its undefined behaviour on overflow: blanks, an optional
// sign, then digits; the value saturates instead of wrapping.
int32_t decimalPrefix(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Capped at 2147483648 on each digit, so the next multiplication cannot overflow. The one
        // extra above INT32_MAX lets "-2147483648" come out exactly, while the clamp below turns
        // the positive value into 2147483647.
        if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

void UrlParts::parseUrl(const std::string& text) {
    url = text;
    std::string rest = text;
    if (size_t p = rest.find("://"); p != std::string::npos) {
        scheme = rest.substr(0, p);
        rest = rest.substr(p + 3);
    }
    if (size_t p = rest.find('/'); p != std::string::npos) rest.resize(p);
    host = rest;
    if (size_t p = host.find(':'); p != std::string::npos) {
        // "443abc" gives 443, and text without leading digits gives 0.
        port = decimalPrefix(host.substr(p + 1));
        host.resize(p);
    }
}

std::string urlHostPart(const std::string& url) {
    std::string prefix;
    std::string hostPort;
    if (size_t p = url.find("://"); p != std::string::npos) {
        prefix = url.substr(0, p + 3);
        hostPort = url.substr(p + 3);
    } else {
        hostPort = url;
    }
    if (size_t p = hostPort.find('/'); p != std::string::npos) hostPort.resize(p);
    if (size_t p = hostPort.find(':'); p != std::string::npos) hostPort.resize(p);
    return prefix + hostPort;
}

}  // namespace qor
