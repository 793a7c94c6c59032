// Untrusted bytes into both paths of the DNS diversion: as the tunnel side's
// IPv4 packet, as the DNS message inside a query to port 53, and as the DNS
// server's reply to a query in flight (its id set to the upstream id so the
// reply reaches the rebuild). A name that loops is a time-out here.

#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "transport/dnsdivert/dns_diversion.h"

namespace {

std::string queryPacket(const std::string& message) {
    Tins::IP ip = Tins::IP("8.8.4.4", "10.128.225.118") / Tins::UDP(53, 40000) /
                  Tins::RawPDU(std::vector<uint8_t>(message.begin(), message.end()));
    auto v = ip.serialize();
    return std::string(v.begin(), v.end());
}

void checkReply(const std::optional<std::string>& r) {
    if (!r) return;
    // What reaches the tunnel side is one IPv4 packet whose length says so.
    if (r->size() > 65535 || r->size() < 28) __builtin_trap();
    if ((uint8_t((*r)[2]) << 8 | uint8_t((*r)[3])) != int(r->size())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qor::udpcomm;
    const std::string input(reinterpret_cast<const char*>(data), size);
    qor::testing::ManualClock clock;
    DnsDiversion d(&clock);
    uint32_t counter = 0x2545F491;
    DnsDivertConfig c;
    c.divertConfig = "on";
    c.serverIp = "127.0.0.53";
    c.matchSuffix = "";  // every name is diverted
    c.random = [&counter] { return counter = counter * 1103515245u + 12345u; };
    std::vector<uint16_t> ids;
    d.configure(c, [&ids](const DnsUpstreamQuery& q) {
        ids.push_back(q.id);
        return true;
    });

    d.divert(input);               // the whole input as an IPv4 packet
    d.divert(queryPacket(input));  // as the DNS message of a query
    checkReply(d.handleDnsReply(input));
    // As the reply to a sound query in flight.
    const std::string sound(
        "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03www\x07"
        "example\x03"
        "com\x00\x00\x01\x00\x01",
        33);
    ids.clear();
    if (d.divert(queryPacket(sound)) && !ids.empty() && size >= 2) {
        std::string reply = input;
        reply[0] = char(ids.back() >> 8);
        reply[1] = char(ids.back());
        checkReply(d.handleDnsReply(reply, ids.back()));
    }
    return 0;
}
