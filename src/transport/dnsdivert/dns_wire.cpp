#include "transport/dnsdivert/dns_wire.h"

namespace qor::udpcomm {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Walks the name at pos; on success pos is the first byte after it (after
// its first pointer when it has one).
bool walkName(const uint8_t* d, size_t size, size_t& pos) {
    size_t p = pos;
    size_t segmentStart = pos;  // a jump must land before this
    size_t after = 0;           // end of the name in place, once known
    size_t wire = 1;            // the closing zero
    int hops = 0;
    for (;;) {
        if (p >= size) return false;
        const uint8_t b = d[p];
        if (b == 0) {
            if (!after) after = p + 1;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= size) return false;
            const size_t target = size_t(b & 0x3F) << 8 | d[p + 1];
            if (target < kHeaderSize || target >= segmentStart || ++hops > kDnsMaxNameHops) return false;
            if (!after) after = p + 2;
            p = segmentStart = target;
            continue;
        }
        if (b & 0xC0) return false;  // the reserved label types
        wire += size_t(b) + 1;
        if (wire > kMaxNameWire || p + 1 + b > size) return false;
        p += 1 + size_t(b);
    }
    pos = after;
    return true;
}

// Names at the start of a record's data, for the types whose data the
// parser expands; addresses of their own length (the parser reads an
// address of another length as a name, and one of 0x80 labels spins it).
bool walkRecordData(const uint8_t* d, uint16_t type, size_t start, size_t end) {
    if (type == 1) return end - start == 4;    // A
    if (type == 28) return end - start == 16;  // AAAA
    size_t pos = start;
    auto name = [&](size_t skip) {
        pos += skip;
        return pos < end && walkName(d, end, pos) && pos <= end;
    };
    switch (type) {
        case 2:   // NS
        case 5:   // CNAME
        case 12:  // PTR
        case 39:  // DNAME
            return name(0);
        case 15:  // MX
            return name(2);
        case 33:  // SRV
            return name(6);
        case 6:  // SOA: two names, then five 32-bit numbers
            return name(0) && name(0) && pos + 20 <= end;
        default:
            return true;
    }
}

}  // namespace

bool dnsMessageIsSound(const uint8_t* d, size_t size) {
    if (!d || size < kHeaderSize) return false;
    const size_t questions = be16(d + 4);
    const size_t records = size_t(be16(d + 6)) + be16(d + 8) + be16(d + 10);
    size_t pos = kHeaderSize;
    for (size_t i = 0; i < questions; ++i) {
        if (!walkName(d, size, pos) || size - pos < 4) return false;
        pos += 4;
    }
    for (size_t i = 0; i < records; ++i) {
        if (!walkName(d, size, pos) || size - pos < 10) return false;
        const uint16_t type = be16(d + pos);
        const size_t length = be16(d + pos + 8);
        pos += 10;
        if (size - pos < length) return false;
        if (!walkRecordData(d, type, pos, pos + length)) return false;
        pos += length;
    }
    return true;
}

std::optional<std::vector<DnsQuestion>> dnsQuestions(const uint8_t* d, size_t size) {
    if (!dnsMessageIsSound(d, size)) return std::nullopt;
    std::vector<DnsQuestion> out;
    const size_t questions = be16(d + 4);
    size_t pos = kHeaderSize;
    for (size_t i = 0; i < questions; ++i) {
        DnsQuestion q;
        // The walk above has checked every label and pointer of this name.
        size_t p = pos;
        for (int hops = 0; d[p] != 0 && hops <= kDnsMaxNameHops;) {
            if ((d[p] & 0xC0) == 0xC0) {
                p = size_t(d[p] & 0x3F) << 8 | d[p + 1];
                ++hops;
                continue;
            }
            if (!q.name.empty()) q.name += '.';
            for (size_t k = 1; k <= d[p]; ++k) {
                const char c = char(d[p + k]);
                q.name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
            }
            p += 1 + size_t(d[p]);
        }
        if (!walkName(d, size, pos)) return std::nullopt;
        q.type = be16(d + pos);
        q.klass = be16(d + pos + 2);
        pos += 4;
        out.push_back(std::move(q));
    }
    return out;
}

}  // namespace qor::udpcomm
