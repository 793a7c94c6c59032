/*
 * Answers DNS queries from a fixed table over a UDP socket. answer() is a pure function from query
 * bytes to reply bytes; Responder's thread feeds it datagrams and sends back what it returns,
 * staying silent on nullopt. The thread shares only the stop flag and the answer counter with its
 * owner.
 */
#include "testing/dnsserver/dnsserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace qor::testing::dnsserver {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

// Big-endian read; the caller must have checked that at + 1 is inside m. Without the unsigned
// casts a byte such as 0x84 could turn negative and spoil the high bits.
uint16_t u16(const std::string& m, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) | static_cast<uint8_t>(m[at + 1]));
}

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::optional<std::string> answer(const std::string& q, const Zone& zone) {
    if (q.size() < 12) return std::nullopt;
    const uint16_t flags = u16(q, 2);
    // Rejects replies (top bit), opcodes other than 0 and question counts other than 1.
    if ((flags & 0x8000) || ((flags >> 11) & 0xF) != 0 || u16(q, 4) != 1)
        return std::nullopt;  // a standard query
    // The question's name: labels without compression (a query has none).
    std::string name;
    size_t at = 12;
    for (;;) {
        if (at >= q.size()) return std::nullopt;
        const uint8_t len = static_cast<uint8_t>(q[at]);
        if (len == 0) break;
        // The limit of 63 also turns away compression pointers, whose first byte is at least 0xC0
        // (192).
        if (len > 63 || at + 1 + len > q.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < len; ++i)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + 1 + i])));
        at += 1u + len;
    }
    ++at;
    if (at + 4 > q.size()) return std::nullopt;
    const uint16_t type = u16(q, at);
    const uint16_t cls = u16(q, at + 2);
    const size_t questionEnd = at + 4;

    auto it = zone.find(name);
    const bool known = it != zone.end();
    const bool withAddress = known && type == kTypeA && cls == kClassIn;
    std::string r;
    put16(r, u16(q, 0));                                                           // id
    // With RD set in the query, a known name gives 0x8500 and an unknown one 0x8503 (NXDOMAIN).
    put16(r, static_cast<uint16_t>(0x8400 | (flags & 0x0100) | (known ? 0 : 3)));  // QR AA RD, rcode
    put16(r, 1);                                                                   // one question
    put16(r, withAddress ? 1 : 0);                                                 // answers
    put16(r, 0);
    put16(r, 0);
    r.append(q, 12, questionEnd - 12);
    if (withAddress) {
        // A compression pointer: the two top bits mark it, the rest is offset 12, where the copied
        // question starts.
        put16(r, 0xC00C);  // the question's name
        put16(r, kTypeA);
        put16(r, kClassIn);
        // The TTL is 32 bits wide, sent as two halves.
        put16(r, 0);
        put16(r, 60);  // TTL
        put16(r, 4);
        r.append(reinterpret_cast<const char*>(&it->second), 4);
    }
    return r;
}

Responder::Responder(int fd, Zone zone) : fd_(fd), zone_(std::move(zone)) {
    thread_ = std::thread([this] { run(); });
}

Responder::~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void Responder::run() {
    char buf[1500];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Wakes every 50 ms so that the destructor's join() is not held up by a quiet socket.
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        auto r = answer(std::string(buf, static_cast<size_t>(n)), zone_);
        if (!r) continue;
        ::sendto(fd_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        ++answered_;
    }
}

}  // namespace qor::testing::dnsserver
