/*
 * Turns session packets into bytes and back: command types, outer frame, packet header, sealed
 * bodies, acks, fragments, channel data and key exchange. Outgoing content is enciphered with the
 * session key first and then put into the outer frame, which has a checksum, random filler and a
 * cipher of its own; incoming datagrams take the same steps backwards. Numbers are big-endian and
 * strings carry a u32 length, so encoder and decoder must name their fields in the same order.
 * Apart from FragmentReassembler, the shared state is IV blocks made once, the random generators
 * and the libsodium start-up.
 */
#include "transport/session/codec.h"

#include <sodium.h>
#include <zlib.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "transport/session/wire.h"

namespace qor::udpcomm {

bool isLastFragmentType(uint8_t c) {
    return c == CMD_RPC_REQ_FRAG_LAST || c == CMD_RPC_NTF_FRAG_LAST || c == CMD_RPC_RSP_FRAG_LAST ||
           c == CMD_FRAG_LAST || c == CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST;
}

bool isFragmentType(uint8_t c) {
    // The range test relies on the request, notification and response fragment commands having
    // consecutive values; a command numbered in between would count as a fragment.
    return (c >= CMD_RPC_REQ_FRAG && c <= CMD_RPC_RSP_FRAG_LAST) || c == CMD_FRAG || c == CMD_FRAG_LAST ||
           c == CMD_RPC_RSP_SESSION_FAIL_FRAG || c == CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST;
}

bool isClearBodyType(uint8_t c) {
    return c == CMD_SESSION_INIT_REQ || c == CMD_SESSION_FAIL || c == CMD_SERVER_PUBKEY_CHANGED ||
           c == CMD_NAT_IP_CHANGED;
}

uint8_t joinedTypeOf(uint8_t c) {
    switch (c) {
        case CMD_RPC_REQ_FRAG:
        case CMD_RPC_REQ_FRAG_LAST:
            return CMD_RPC_REQ;
        case CMD_RPC_NTF_FRAG:
        case CMD_RPC_NTF_FRAG_LAST:
            return CMD_RPC_NTF;
        case CMD_RPC_RSP_FRAG:
        case CMD_RPC_RSP_FRAG_LAST:
            return CMD_RPC_RSP;
        case CMD_RPC_RSP_SESSION_FAIL_FRAG:
        case CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST:
            return CMD_RPC_RSP_SESSION_FAIL;
        case CMD_FRAG:
        // Not an exact way back from fragmentTypesFor: there every type without a pair of its own
        // is cut into CMD_FRAG pieces, and here those always join to CMD_RPC_FAIL_RSP.
        case CMD_FRAG_LAST:
            return CMD_RPC_FAIL_RSP;
        default:
            return c;
    }
}

bool isServerClearBodyType(uint8_t c) {
    return isClearBodyType(c) && c != CMD_SESSION_INIT_REQ;
}

bool bypassesRecvWindow(uint8_t c) {
    return c == CMD_SESSION_FAIL || c == CMD_NAT_IP_CHANGED;
}

bool isAckedOnReceipt(uint8_t c) {
    // Acks are left out, since acknowledging an ack would call for another one in turn.
    return !isServerClearBodyType(c) && c != CMD_SESSION_INIT_RSP && c != CMD_RPC_ACK;
}

bool isServerFragmentType(uint8_t c) {
    return isFragmentType(c) && c != CMD_RPC_REQ_FRAG && c != CMD_RPC_REQ_FRAG_LAST;
}

std::pair<uint8_t, uint8_t> fragmentTypesFor(uint8_t cmdtype) {
    switch (cmdtype) {
        case CMD_RPC_REQ:
            return {CMD_RPC_REQ_FRAG, CMD_RPC_REQ_FRAG_LAST};
        case CMD_RPC_NTF:
            return {CMD_RPC_NTF_FRAG, CMD_RPC_NTF_FRAG_LAST};
        case CMD_RPC_RSP:
            return {CMD_RPC_RSP_FRAG, CMD_RPC_RSP_FRAG_LAST};
        case CMD_RPC_RSP_SESSION_FAIL:
            return {CMD_RPC_RSP_SESSION_FAIL_FRAG, CMD_RPC_RSP_SESSION_FAIL_FRAG_LAST};
        default:
            return {CMD_FRAG, CMD_FRAG_LAST};
    }
}

// ---- helpers ----------------------------------------------------------------

std::string beU32(uint32_t v) {
    // Highest byte first: 0x01020304 gives the bytes 01 02 03 04.
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

std::string beU64(uint64_t v) {
    return beU32(uint32_t(v >> 32)) + beU32(uint32_t(v));
}

std::string stringField(const std::string& s) {
    return beU32(uint32_t(s.size())) + s;
}

// ---- outer frame --------------------------------------------------------------

RandFn defaultRand() {
    return [] {
        // Each thread has its own generator, seeded at its first draw, so the returned function
        // can be used from several threads without a lock. Draws lie between 0 and 32767.
        thread_local std::minstd_rand gen([] {
            ensureSodium();
            return randombytes_random() | 1u;
        }());
        return uint32_t(gen() & 0x7FFF);
    };
}

uint32_t crc32Value(const std::string& data) {
    return uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

namespace {

constexpr size_t kFrameHead = 12;  // random word, tag, content length

// Never destroyed: receive threads may still open datagrams while the
// process runs its exit handlers.
const std::string& datagramIv() {
    static const std::string* iv = new std::string(qor::ivBlockFromText(DATAGRAM_IV_TEXT));
    return *iv;
}

const std::string& channelIv() {
    static const std::string* iv = new std::string(qor::ivBlockFromText(CHANNEL_IV_TEXT));
    return *iv;
}

void putBe32(char* p, uint32_t v) {
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

uint32_t getBe32(const char* p) {
    // The bytes are read as unsigned; a signed char of 0x80 or more would extend its sign over the
    // higher bits.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint64_t getBe64(const char* p) {
    return (uint64_t(getBe32(p)) << 32) | getBe32(p + 4);
}

void appendBe64(std::string& s, uint64_t v) {
    for (int i = 7; i >= 0; --i)
        s.push_back(char(v >> (8 * i)));
}

// buf holds kFrameHead reserved bytes and then the content. Fills the head,
// appends CRC and filler, enciphers the frame in place and appends the tail.
// The random source is drawn in the order of the frame's bytes: head word,
// filler, tail length, tail.
void closeFrame(std::string& buf, const qor::AesCbcKey& key, const RandFn& rnd, uint32_t tag) {
    const size_t n = buf.size() - kFrameHead;
    putBe32(&buf[0], rnd());
    putBe32(&buf[4], tag);
    putBe32(&buf[8], uint32_t(n));
    uint32_t crc = 0;
    // An unchecked frame still has the four checksum bytes, set to zero, so both kinds have the
    // same layout and length.
    if (tag == FORMAT_TAG_CHECKED)
        crc = uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(buf.data() + kFrameHead), uInt(n)));
    char c[4];
    putBe32(c, crc);
    buf.append(c, 4);
    // Head, content, checksum and filler together must fill whole blocks. For 20 bytes of content
    // p is 12, and 12 + 20 + 4 + 12 makes 48. For 32 bytes p is 16, not 0, so there is always some
    // filler.
    const size_t p = 16 - (n % 16);
    for (size_t i = 0; i < p; ++i)
        buf.push_back(char(rnd() % 200));
    // A key of a wrong size enciphers nothing: only the tail goes out.
    if (!key.encrypt(buf.data(), buf.size(), buf.data(), datagramIv().data())) buf.clear();
    // The tail stays outside the cipher and below 16 bytes, so the receiver finds the enciphered
    // part by rounding the datagram's size down to a multiple of 16. When the key failed, the tail
    // alone is too short for unframe to accept.
    const size_t t = rnd() % 16;
    for (size_t i = 0; i < t; ++i)
        buf.push_back(char(rnd() % 200));
}

// Closes the channel body that begins at `at` in buf (four bytes kept for
// its length, then its content): fills the length, adds the zero filler to
// a whole block and enciphers it in place. A key of a wrong size enciphers
// nothing: the body is taken off again.
void sealChannelBody(std::string& buf, size_t at, const qor::AesCbcKey& key) {
    // The length covers what follows its own four bytes, without the zero filler. A client body
    // with 20 compressed bytes stores 1 + 8 + 20 = 29; the 33 bytes including the length are then
    // filled up to 48.
    putBe32(&buf[at], uint32_t(buf.size() - at - 4));
    if (size_t r = (buf.size() - at) % 16; r != 0) buf.append(16 - r, '\0');
    if (!key.encrypt(buf.data() + at, buf.size() - at, buf.data() + at, channelIv().data())) buf.resize(at);
}

// Appends sessionKey's cipher of (u32 length, flag 0, sessionId, compressed
// packet, zero filler) to buf.
void appendClientChannelCipher(std::string& buf, uint64_t sessionId, std::string_view packet,
                               const qor::AesCbcKey& key) {
    // buf may already hold clear bytes in front; only what is appended from here on is enciphered.
    // The position must be a number, not a pointer, because the appends can move the buffer.
    const size_t at = buf.size();
    buf.append(4, '\0');
    buf.push_back('\0');
    appendBe64(buf, sessionId);
    qor::appendCompressedBody(packet, buf);
    sealChannelBody(buf, at, key);
}

std::string frameWith(std::string_view content, const qor::AesCbcKey& key, const RandFn& rnd, uint32_t tag) {
    std::string buf;
    // Room for the largest filler and tail, so that closeFrame's appends do not reallocate.
    buf.reserve(kFrameHead + content.size() + 4 + 16 + 16);
    buf.resize(kFrameHead);
    buf.append(content);
    closeFrame(buf, key, rnd, tag);
    return buf;
}

enum class FrameResult { Ok, Invalid, Cut };

// Invalid means that the datagram does not look like a frame under this key, Cut that its length
// field runs past the deciphered bytes. offset and length are set only once the content is known
// to fit, and plain may be overwritten even on failure.
FrameResult unframe(const std::string& datagram, const qor::AesCbcKey& key, std::string& plain,
                    size_t& offset, size_t& length) {
    const size_t m = datagram.size();
    if (m < 16) return FrameResult::Invalid;
    // Drops the random tail: a datagram of 55 bytes has 48 enciphered ones and 7 of tail.
    const size_t whole = m - (m % 16);
    plain.resize(whole);
    if (!key.decrypt(datagram.data(), whole, plain.data(), datagramIv().data())) return FrameResult::Invalid;
    const uint32_t tag = getBe32(plain.data() + 4);
    if (tag != FORMAT_TAG_CHECKED && tag != FORMAT_TAG_UNCHECKED) return FrameResult::Invalid;
    // Kept in 64 bits so that adding the head and checksum sizes to a length near 2^32 cannot wrap
    // and slip past the bounds tests.
    const uint64_t n = getBe32(plain.data() + 8);
    if (kFrameHead + n > whole) return FrameResult::Cut;
    offset = kFrameHead;
    length = size_t(n);
    if (tag == FORMAT_TAG_UNCHECKED) return FrameResult::Ok;
    if (kFrameHead + n + 4 > whole) return FrameResult::Cut;
    const uint32_t crc = getBe32(plain.data() + kFrameHead + n);
    const auto actual =
        uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(plain.data() + kFrameHead), uInt(n)));
    return crc == actual ? FrameResult::Ok : FrameResult::Invalid;
}

}  // namespace

std::string shufPacket(std::string_view content, const qor::AesCbcKey& key, const RandFn& rnd) {
    return frameWith(content, key, rnd, FORMAT_TAG_CHECKED);
}

std::string shufPacket(const std::string& content, const std::string& key, const RandFn& rnd) {
    return frameWith(content, qor::AesCbcKey(key), rnd, FORMAT_TAG_CHECKED);
}

std::string shufPacketUnchecked(const std::string& content, const std::string& key, const RandFn& rnd) {
    return frameWith(content, qor::AesCbcKey(key), rnd, FORMAT_TAG_UNCHECKED);
}

// Folds both kinds of failure into false, where deShufPacket tells them apart. The content is not
// copied out; on success it is the length bytes at offset in plain.
bool openFrame(const std::string& datagram, const qor::AesCbcKey& key, std::string& plain, size_t& offset,
               size_t& length) {
    return unframe(datagram, key, plain, offset, length) == FrameResult::Ok;
}

std::string deShufPacket(const std::string& datagram, const std::string& key) {
    return deShufPacket(datagram, qor::AesCbcKey(key));
}

std::string deShufPacket(const std::string& datagram, const qor::AesCbcKey& key) {
    // A key of a wrong size is reported apart from a bad datagram; unframe alone would call both
    // Invalid, which gives the empty string below.
    if (!key.valid()) throw std::exception();
    std::string plain;
    size_t offset = 0, length = 0;
    switch (unframe(datagram, key, plain, offset, length)) {
        case FrameResult::Ok:
            return plain.substr(offset, length);
        case FrameResult::Cut:
            wire::throwShort();
        default:
            return {};
    }
}

// ---- header ---------------------------------------------------------------------

std::string encodePacketHeader(const SessionPacketHeader& h) {
    // The sixteen header bytes in wire order: four of seqId, four single bytes, eight of
    // sessionId. decodePacketHeader reads them in the same order.
    std::string s = beU32(h.seqId);
    s.push_back(char(h.netTag));
    s.push_back(char(h.reserved1));
    s.push_back(char(h.cmdtype));
    s.push_back(char(h.reserved2));
    s += beU64(h.sessionId);
    return s;
}

SessionPacketHeader decodePacketHeader(const std::string& bytes) {
    if (bytes.size() < SESSION_HEADER_SIZE) wire::throwShort();
    wire::Reader r(bytes);
    SessionPacketHeader h;
    h.seqId = r.u32();
    h.netTag = r.u8();
    h.reserved1 = r.u8();
    h.cmdtype = r.u8();
    h.reserved2 = r.u8();
    h.sessionId = r.u64();
    return h;
}

std::string seqIdIvText(uint32_t seqId) {
    char buf[16];
    // Printed as signed, so ids from 0x80000000 up give a minus sign. The longest text,
    // "-2147483648", fits in buf with its final zero.
    std::snprintf(buf, sizeof buf, "%d", int32_t(seqId));
    std::string t = buf;
    for (int i = 0; i < 17; ++i) {
        // Doubling repeats the number until 16 characters are there: 123 grows to 6, 12 and 24
        // characters and is cut to "1231231231231231", and 0xFFFFFFFF gives "-1" eight times. A
        // single digit needs four rounds.
        t += t;
        if (t.size() >= 16) break;
    }
    return t.substr(0, 16);
}

// ---- body rule --------------------------------------------------------------------

std::string sealControlBody(const std::string& sessionKey, uint32_t seqId, const std::string& fields) {
    // The seqId goes in twice, as the source of the IV and as the first four plaintext bytes.
    // openControlBody compares the latter with the id it was given.
    return wire::aesEnc(sessionKey, beU32(seqId) + fields, seqIdIvText(seqId));
}

std::optional<std::string> openControlBody(const std::string& sessionKey, uint32_t seqId,
                                           const std::string& body) {
    std::string plain = wire::aesDec(sessionKey, body, seqIdIvText(seqId));
    if (plain.size() < 4) return std::nullopt;
    wire::Reader r(plain);
    // A body sealed under another id or another key is turned down here, as its first four bytes
    // will hardly match.
    if (r.u32() != seqId) return std::nullopt;
    return plain.substr(4);
}

std::string buildSealedPacket(const SessionPacketHeader& h, const std::string& sessionKey,
                              const std::string& fields) {
    return encodePacketHeader(h) + sealControlBody(sessionKey, h.seqId, fields);
}

// ---- acks -------------------------------------------------------------------------

std::string encodeAckFields(const std::vector<AckPair>& pairs) {
    // One count byte, then eight bytes for each pair: three pairs take 25 bytes.
    std::string s(1, char(uint8_t(pairs.size() % 256)));
    for (auto& p : pairs)
        s += beU32(p.first) + beU32(p.second);
    return s;
}

std::vector<AckPair> decodeAckFields(const std::string& fields) {
    wire::Reader r(fields);
    unsigned count = r.u8();
    std::vector<AckPair> out;
    // The count comes from a single byte, so at most 255 entries are reserved, whatever the input
    // says.
    out.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        uint32_t b = r.u32();
        uint32_t e = r.u32();
        out.emplace_back(b, e);
    }
    return out;
}

// ---- RPC data -------------------------------------------------------------------------

std::string encodeMessageFields(uint32_t reqId, const std::string& data) {
    return beU32(reqId) + stringField(data);
}

MessageFields decodeMessageFields(const std::string& fields) {
    wire::Reader r(fields);
    MessageFields m;
    m.reqId = r.u32();
    m.data = r.str();
    return m;
}

std::string encodeCallData(const std::string& method, const std::string& body) {
    // The body is compressed before it gets its length, so the length field holds the compressed
    // size; the method name stays uncompressed.
    return stringField(method) + stringField(wire::compress(body));
}

CallData decodeCallData(const std::string& data) {
    wire::Reader r(data);
    CallData c;
    c.method = r.str();
    c.body = wire::decompress(r.str());
    return c;
}

// ---- fragments --------------------------------------------------------------------------

std::vector<OutFragment> cutMessage(const std::string& data, uint32_t reqId, uint8_t cmdtype,
                                    const std::function<uint32_t()>& nextSeqId) {
    // The + 1 gives an exact multiple of FRAGMENT_SIZE an empty last fragment: twice that size
    // makes three pieces, the third of length 0. Data shorter than FRAGMENT_SIZE stays whole.
    size_t count = data.size() / FRAGMENT_SIZE + 1;
    std::vector<uint32_t> ids;
    ids.reserve(count);
    for (size_t i = 0; i < count; ++i)
        ids.push_back(nextSeqId());
    std::vector<OutFragment> out;
    out.reserve(count);
    if (count == 1) {
        OutFragment f;
        // An unsplit message travels under reqId itself and has no fragment fields.
        f.seqId = reqId;
        f.cmdtype = cmdtype;
        f.fields = encodeMessageFields(reqId, data);
        out.push_back(std::move(f));
        return out;
    }
    auto [mid, last] = fragmentTypesFor(cmdtype);
    for (size_t i = 0; i < count; ++i) {
        size_t off = i * FRAGMENT_SIZE;
        size_t len = std::min(FRAGMENT_SIZE, data.size() - off);
        OutFragment f;
        f.seqId = ids[i];
        f.isFragment = true;
        bool isLast = i + 1 == count;
        f.cmdtype = isLast ? last : mid;
        f.fields = beU32(reqId);
        // Only the last fragment tells where the message starts. Together with its own seqId this
        // gives the receiver the whole range.
        if (isLast) f.fields += beU32(ids[0]);
        f.fields += beU32(uint32_t(len));
        f.fields.append(data, off, len);
        out.push_back(std::move(f));
    }
    return out;
}

FragmentFields decodeFragmentFields(uint8_t cmdtype, const std::string& fields) {
    wire::Reader r(fields);
    FragmentFields f;
    f.reqId = r.u32();
    // The extra field is present only in the last fragment; reading it for another type would take
    // the data length for an id. In the others firstSeqId keeps its default value.
    if (isLastFragmentType(cmdtype)) f.firstSeqId = r.u32();
    f.fragment = r.str();
    return f;
}

FragmentReassembler::FragmentReassembler(uint64_t maxAgeMs, size_t maxBytes)
    : maxAgeMs_(maxAgeMs), maxBytes_(maxBytes) {}

void FragmentReassembler::dropGroup(std::map<uint32_t, Group>::iterator it) {
    // bytes_ is the sum over all groups, so the group's share must come off before the erase
    // destroys it.
    bytes_ -= it->second.bytes;
    groups_.erase(it);
}

void FragmentReassembler::enforceCap(uint32_t keepReqId) {
    // Oldest groups go first; the group being filled goes last.
    while (bytes_ > maxBytes_ && !groups_.empty()) {
        // Searches for the oldest group other than the one being filled. If there is none, the
        // filled group itself has outgrown maxBytes_ and is dropped, which add notices afterwards.
        auto victim = groups_.end();
        for (auto it = groups_.begin(); it != groups_.end(); ++it) {
            if (it->first == keepReqId) continue;
            if (victim == groups_.end() || it->second.createdMs < victim->second.createdMs) victim = it;
        }
        if (victim == groups_.end()) victim = groups_.find(keepReqId);
        if (victim == groups_.end()) break;
        dropGroup(victim);
    }
}

std::optional<std::string> FragmentReassembler::add(uint32_t reqId, uint32_t seqId, uint32_t firstSeqId,
                                                    const std::string& fragment, uint64_t nowMs) {
    auto it = groups_.find(reqId);
    if (it == groups_.end()) {
        Group g;
        // The age counts from the first fragment to arrive; later ones do not renew it, so a
        // message that trickles in slowly can still expire.
        g.createdMs = nowMs;
        it = groups_.emplace(reqId, std::move(g)).first;
    }
    Group& g = it->second;
    // A firstSeqId of 0 means "not the last fragment". Fragments may come in any order, as the
    // range is noted whenever the last one turns up.
    if (firstSeqId != 0) {
        g.firstSeqId = firstSeqId;
        g.lastSeqId = seqId;
        g.haveLast = true;
    }
    // A repeated fragment replaces the earlier copy. The old size is taken off before the new one
    // is added, so a resend of 100 bytes leaves the totals unchanged; for a new slot the old size
    // is 0.
    auto& slot = g.fragments[seqId];
    g.bytes -= slot.size();
    bytes_ -= slot.size();
    slot = fragment;
    g.bytes += fragment.size();
    bytes_ += fragment.size();
    enforceCap(reqId);
    // enforceCap may have dropped this very group, which leaves g and it dangling, so the group is
    // looked up again.
    it = groups_.find(reqId);
    if (it == groups_.end()) return std::nullopt;
    return tryComplete(reqId, it->second);
}

std::optional<std::string> FragmentReassembler::tryComplete(uint32_t reqId, Group& g) {
    if (!g.haveLast) return std::nullopt;
    // Unsigned subtraction also holds across the wrap: from 0xFFFFFFFE to 1 the span is 3, for the
    // ids 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1. That needs four fragments, or three when 0 was skipped.
    const uint32_t span = g.lastSeqId - g.firstSeqId;
    // Across the wrap, a sender whose counter skips 0 sends no fragment 0;
    // one that uses 0 does, and then it is part of the message.
    const bool wraps = g.lastSeqId < g.firstSeqId;
    const bool zeroHeld = g.fragments.count(0) != 0;
    uint64_t needed = uint64_t(span) + 1;
    if (wraps && !zeroHeld) needed -= 1;
    // A cheap first test that also bounds the loop below: a last fragment naming a far-off first
    // id cannot cause billions of look-ups, as that many fragments would have to be held.
    if (needed > g.fragments.size()) return std::nullopt;
    std::string whole;
    uint32_t id = g.firstSeqId;
    // i has 64 bits so that the loop ends even for a span of 0xFFFFFFFF; id has 32 bits so that it
    // wraps along with the sender's counter.
    for (uint64_t i = 0; i <= span; ++i, ++id) {
        auto f = g.fragments.find(id);
        if (f == g.fragments.end()) {
            if (id == 0) continue;
            return std::nullopt;  // a fragment between the first and the last is missing
        }
        whole += f->second;
    }
    // Destroys the group that g refers to, so nothing may touch g after this. A late duplicate of
    // one of its fragments starts a new group, which stays until it expires or is pushed out.
    dropGroup(groups_.find(reqId));
    return whole;
}

void FragmentReassembler::expire(uint64_t nowMs) {
    for (auto it = groups_.begin(); it != groups_.end();) {
        // Taken before the possible erase, which invalidates only the erased map iterator.
        auto next = std::next(it);
        // The first test guards the unsigned subtraction: with a clock behind createdMs the
        // difference would wrap to a huge age.
        if (nowMs >= it->second.createdMs && nowMs - it->second.createdMs >= maxAgeMs_) dropGroup(it);
        it = next;
    }
}

void FragmentReassembler::clear() {
    groups_.clear();
    bytes_ = 0;
}

// ---- channel data ----------------------------------------------------------------------------

namespace {

// Deciphers a channel body (u32 length, content, zero filler) and hands the
// content to use; throws like the text-key forms: std::exception for a key
// of a wrong size, PACKRETCODE when the length runs past the body.
template <class Use>
void withChannelPlain(const qor::AesCbcKey& key, std::string_view bytes, Use&& use) {
    if (!key.valid()) throw std::exception();
    const size_t whole = bytes.size() - bytes.size() % 16;
    // Deciphered on the stack for datagram sizes; a heap buffer beyond.
    char local[2048];
    std::string big;
    char* plain = local;
    if (whole > sizeof local) {
        big.resize(whole);
        plain = big.data();
    }
    // Input and output are different buffers, so decrypt needs no copy of the cipher text. A body
    // without a whole block deciphers to nothing and is caught by the test on whole.
    if (!key.decrypt(bytes.data(), whole, plain, channelIv().data()) || whole < 4) wire::throwShort();
    const uint64_t n = getBe32(plain);
    if (4 + n > whole) wire::throwShort();
    // The view points into local or big and is valid only during this call; use must copy whatever
    // it wants to keep.
    use(std::string_view(plain + 4, size_t(n)));
}

}  // namespace

std::string encodeClientChannelData(const std::string& sessionKey, uint64_t sessionId,
                                    const std::string& packet) {
    std::string out;
    // The session id goes in clear in front of the cipher, and appendClientChannelCipher puts it
    // inside once more. decodeClientChannelData hands back both.
    appendBe64(out, sessionId);
    appendClientChannelCipher(out, sessionId, packet, qor::AesCbcKey(sessionKey));
    return out;
}

std::string sealClientChannelDatagram(uint8_t channelId, uint64_t sessionId, std::string_view packet,
                                      const qor::AesCbcKey& sessionKey, const qor::AesCbcKey& outerKey,
                                      const RandFn& rnd) {
    std::string buf;
    // head, channel byte, sessionId, length, flag, sessionId, LZ4 bound,
    // fillers and tail
    buf.reserve(kFrameHead + 9 + 13 + packet.size() + packet.size() / 255 + 17 + 16 + 4 + 16 + 16);
    buf.resize(kFrameHead);
    buf.push_back(char(channelId));
    appendBe64(buf, sessionId);
    appendClientChannelCipher(buf, sessionId, packet, sessionKey);
    closeFrame(buf, outerKey, rnd, FORMAT_TAG_CHECKED);
    return buf;
}

ClientChannelData decodeClientChannelData(const std::string& sessionKey, const std::string& bytes) {
    return decodeClientChannelData(qor::AesCbcKey(sessionKey), bytes);
}

std::string encodeServerChannelData(const std::string& sessionKey, const std::string& packet) {
    return encodeServerChannelData(qor::AesCbcKey(sessionKey), packet);
}

std::string encodeServerChannelData(const qor::AesCbcKey& sessionKey, std::string_view packet) {
    std::string out;
    out.reserve(4 + packet.size() + packet.size() / 255 + 17 + 16);
    // Room for the length that sealChannelBody fills in. Unlike the client's form, the server's
    // has neither a flag nor a session id, so the two are not interchangeable.
    out.append(4, '\0');
    qor::appendCompressedBody(packet, out);
    sealChannelBody(out, 0, sessionKey);
    return out;
}

std::string decodeServerChannelData(const std::string& sessionKey, const std::string& bytes) {
    return wire::decompress(wire::aesDecLen(sessionKey, bytes, CHANNEL_IV_TEXT));
}

std::string decodeServerChannelData(const qor::AesCbcKey& sessionKey, std::string_view bytes) {
    std::string out;
    decodeServerChannelDataInto(sessionKey, bytes, out);
    return out;
}

void decodeServerChannelDataInto(const qor::AesCbcKey& sessionKey, std::string_view bytes, std::string& out) {
    withChannelPlain(sessionKey, bytes, [&](std::string_view plain) { qor::decompressBodyInto(plain, out); });
}

ClientChannelData decodeClientChannelData(const qor::AesCbcKey& sessionKey, std::string_view bytes) {
    if (bytes.size() < 8) wire::throwShort();
    ClientChannelData d;
    d.sessionId = getBe64(bytes.data());
    withChannelPlain(sessionKey, bytes.substr(8), [&](std::string_view plain) {
        // Flag and inner session id take nine bytes; this test must come before they are read and
        // before substr(9), which throws std::out_of_range on a shorter view.
        if (plain.size() < 9) wire::throwShort();
        d.flag = uint8_t(plain[0]);
        d.innerSessionId = getBe64(plain.data() + 1);
        qor::decompressBodyInto(plain.substr(9), d.packet);
    });
    return d;
}

// ---- keys -------------------------------------------------------------------------------------

bool ensureSodium() {
    static std::once_flag once;
    static bool ok = false;
    // sodium_init gives 1 when the library was already set up, so only a negative result is a
    // failure. The outcome is kept and a failed start is not tried again.
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    return ok;
}

EccKeyPair generateEccKeyPair() {
    EccKeyPair k;
    // Both strings stay empty when libsodium cannot start, so the caller has to check for that.
    if (!ensureSodium()) return k;
    k.priv.assign(crypto_scalarmult_SCALARBYTES, '\0');
    k.pub.assign(crypto_scalarmult_BYTES, '\0');
    // Any 32 random bytes will do as a scalar, because libsodium clamps the needed bits itself
    // during the multiplication.
    randombytes_buf(k.priv.data(), k.priv.size());
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(k.pub.data()),
                           reinterpret_cast<const unsigned char*>(k.priv.data()));
    return k;
}

std::string x25519(const std::string& scalar, const std::string& peerPub) {
    if (!ensureSodium() || scalar.size() != crypto_scalarmult_SCALARBYTES ||
        peerPub.size() != crypto_scalarmult_BYTES)
        return {};
    std::string out(crypto_scalarmult_BYTES, '\0');
    // libsodium fails here when the result would be all zeros, as for a peer key of low order. The
    // caller sees the same empty string as for a wrong size.
    if (crypto_scalarmult(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(scalar.data()),
                          reinterpret_cast<const unsigned char*>(peerPub.data())) != 0)
        return {};
    return out;
}

std::string newUuidText() {
    if (!ensureSodium()) return {};
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    char buf[40];
    // 32 hex digits without dashes. Bytes 6 and 7 are printed in lower case and the rest in upper
    // case, so the case has to be kept wherever the text is compared byte for byte.
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X%02x%02x%02X%02X%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return std::string(buf, 32);
}

std::string sharedKeyEncrypt(const std::string& plain, const std::string& priv, const std::string& peerPub,
                             const std::string& ivText) {
    std::string shared = x25519(priv, peerPub);
    // Stops before an empty string could be used as the key; the caller gets an empty result for a
    // bad key pair.
    if (shared.empty()) return {};
    return wire::aesEncLen(shared, plain, ivText);
}

std::string sharedKeyDecrypt(const std::string& cipher, const std::string& priv, const std::string& peerPub,
                             const std::string& ivText) {
    std::string shared = x25519(priv, peerPub);
    if (shared.empty()) return {};
    std::string plain = wire::aesDec(shared, cipher, ivText);
    if (plain.size() < 4) return {};
    wire::Reader r(plain);
    uint32_t len = r.u32();
    // The length is checked by hand, so a plaintext that does not fit, as after a wrong key, gives
    // an empty string. The subtraction cannot wrap because of the size test above.
    if (len > plain.size() - 4) return {};
    return plain.substr(4, len);
}

std::string encodeHandshakeFieldsText(const HandshakeFields& f) {
    // Two zero words lead the text; decodeHandshakeFieldsText reads past them without looking at
    // their values, but they must be there for the strings to line up.
    return beU32(0) + beU32(0) + stringField(f.serverKey) + stringField(f.sessionKey) +
           stringField(f.deviceId) + stringField(f.extra1) + stringField(f.extra2) + stringField(f.extra3);
}

HandshakeFields decodeHandshakeFieldsText(const std::string& text) {
    wire::Reader r(text);
    r.u32();
    r.u32();
    HandshakeFields f;
    f.serverKey = r.str();
    f.sessionKey = r.str();
    f.deviceId = r.str();
    f.extra1 = r.str();
    f.extra2 = r.str();
    f.extra3 = r.str();
    return f;
}

std::string encodeHandshakeRequest(const HandshakeRequest& q) {
    return stringField(q.serverKey) + stringField(q.clientKey) + stringField(q.sealed);
}

HandshakeRequest decodeHandshakeRequest(const std::string& body) {
    wire::Reader r(body);
    HandshakeRequest q;
    q.serverKey = r.str();
    q.clientKey = r.str();
    q.sealed = r.str();
    return q;
}

std::string encodeHandshakeReply(const HandshakeReply& a) {
    return stringField(a.clientKeyEcho) + beU64(a.sessionId) + stringField(a.text) + beU32(a.requestSeqId) +
           beU64(a.id);
}

HandshakeReply decodeHandshakeReply(const std::string& fields) {
    wire::Reader r(fields);
    HandshakeReply a;
    a.clientKeyEcho = r.str();
    a.sessionId = r.u64();
    a.text = r.str();
    a.requestSeqId = r.u32();
    a.id = r.u64();
    return a;
}

std::string encodeKeyChange(const KeyChange& k) {
    return stringField(k.newServerKey) + stringField(k.proof);
}

KeyChange decodeKeyChange(const std::string& body) {
    wire::Reader r(body);
    KeyChange k;
    k.newServerKey = r.str();
    k.proof = r.str();
    return k;
}

std::string encodeSessionKeyFields(uint64_t sessionId, const std::string& serverKey) {
    return beU64(sessionId) + stringField(serverKey);
}

std::pair<uint64_t, std::string> decodeSessionKeyFields(const std::string& fields) {
    wire::Reader r(fields);
    // Read in a statement of its own, ahead of the string, because each read moves the reader
    // forward.
    uint64_t sid = r.u64();
    return {sid, r.str()};
}

}  // namespace qor::udpcomm
