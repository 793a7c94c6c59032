/*
 * Normalises server-list texts: strips the scheme, splits host from port, compares and joins
 * lists, and swaps a configured text for the addresses the resolver returns. The functions keep no
 * state of their own.
 */
#include "rpc/serverlist.h"

#include <cstdlib>

#include "rpc/allotresolver.h"

namespace qor {

std::string stripUdpScheme(const std::string& entry) {
    return entry.rfind("udp://", 0) == 0 ? entry.substr(6) : entry;
}

void parseServerUrl(const std::string& entry, std::string& host, int& port) {
    std::string rest = stripUdpScheme(entry);
    size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        host = rest;
        return;
    }
    host = rest.substr(0, colon);
    port = std::atoi(rest.c_str() + colon + 1);
}

bool sameServerList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& x : a) {
        std::string sx = stripUdpScheme(x);
        bool found = false;
        for (const auto& y : b)
            if (stripUdpScheme(y) == sx) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

std::string joinServerList(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& e : list) {
        if (e.empty()) continue;
        if (!out.empty()) out += ',';
        out += e;
    }
    return out;
}

std::string mappedServerListText(const std::string& configured) {
    std::string text = configured.rfind("udp://", 0) == 0 ? configured : "udp://" + configured;
    std::string joined = joinServerList(AllotDnsResolver::instance().mapServerList(text));
    return joined.empty() ? configured : joined;
}

}  // namespace qor
