// Pure codec tables: outer frame, header, IV texts, fragments, reassembly,
// acks, channel datagrams, handshake bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "transport/base/compress.h"
#include "transport/base/pack.h"
#include "transport/base/settings.h"
#include "transport/net/string_cipher.h"
#include "testing/support/support.h"
#include "transport/session/codec.h"

using namespace qor::udpcomm;
using qor::testing::support::fromHex;
using qor::testing::support::toHex;

namespace {

RandFn zeroRand() {
    return [] { return 0u; };
}

const std::string kKey = "q7Lm!x2Rz#Vb9Tn4";

}  // namespace

TEST(SessionCodec, SeqIdIvTextExamples) {
    struct Case {
        uint32_t seq;
        const char* text;
    } cases[] = {
        {5, "5555555555555555"},           {123, "1231231231231231"},         {1234567, "1234567123456712"},
        {0x80000000u, "-2147483648-2147"}, {0xFFFFFFFFu, "-1-1-1-1-1-1-1-1"}, {0, "0000000000000000"},
        {2147483647u, "2147483647214748"},
    };
    for (auto& c : cases)
        EXPECT_EQ(seqIdIvText(c.seq), c.text) << c.seq;
}

TEST(SessionCodec, FrameLengthsAndTails) {
    // With a source that always gives 0 there is no tail: the datagram is
    // exactly the enciphered frame of 16 + n + p bytes.
    struct Case {
        size_t n;
        size_t datagram;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {1345, 1376}};
    for (auto& c : cases) {
        std::string content(c.n, 'x');
        std::string dg = shufPacket(content, kKey, zeroRand());
        EXPECT_EQ(dg.size(), c.datagram) << c.n;
        EXPECT_EQ(deShufPacket(dg, kKey), content) << c.n;
    }
    // Tails of up to 15 random bytes are ignored by the receiver.
    uint32_t v = 0;
    RandFn counting = [&v] { return v++; };
    for (int i = 0; i < 40; ++i) {
        std::string content = "content-" + std::to_string(i);
        std::string dg = shufPacket(content, kKey, counting);
        EXPECT_LT(dg.size() % 16, 16u);
        EXPECT_EQ(deShufPacket(dg, kKey), content);
    }
}

TEST(SessionCodec, FrameLayoutUnderTheKey) {
    std::string dg = shufPacket("\x01\x02\x03", kKey, zeroRand());
    std::string plain;
    qor::aesCbcDecryptString(plain, kKey, dg, DATAGRAM_IV_TEXT);
    ASSERT_EQ(plain.size(), 32u);
    // randomWord 0, tag, length 3, payload, CRC-32 of the payload, 13 padding bytes of 0.
    EXPECT_EQ(toHex(plain.substr(0, 15)), "0000000031c7f07b00000003010203");
    uint32_t crc = crc32Value("\x01\x02\x03");
    EXPECT_EQ(plain.substr(15, 4), beU32(crc));
    EXPECT_EQ(plain.substr(19), std::string(13, '\0'));
    EXPECT_EQ(crc32Value("123456789"), 0xCBF43926u);
}

TEST(SessionCodec, CorruptUnknownAndShortDatagrams) {
    std::string content = "\x00hello control";
    std::string good = shufPacket(content, kKey, zeroRand());

    // Shorter than one block.
    EXPECT_EQ(deShufPacket(good.substr(0, 15), kKey), "");
    // Another key: the tag is noise.
    EXPECT_EQ(deShufPacket(shufPacket(content, "0123456789abcdef", zeroRand()), kKey), "");
    // A flipped payload bit fails the CRC (the last block holds the payload end).
    {
        std::string plain;
        qor::aesCbcDecryptString(plain, kKey, good, DATAGRAM_IV_TEXT);
        plain[13] ^= 1;
        std::string bad;
        qor::aesCbcEncryptString(bad, kKey, plain, DATAGRAM_IV_TEXT);
        EXPECT_EQ(deShufPacket(bad, kKey), "");
    }
    // The unchecked tag is accepted whatever follows the payload.
    {
        std::string dg = shufPacketUnchecked(content, kKey, zeroRand());
        EXPECT_EQ(deShufPacket(dg, kKey), content);
    }
    // A length field that runs past the frame throws the short-buffer code.
    {
        std::string frame = beU32(7) + beU32(FORMAT_TAG_CHECKED) + beU32(1000) + std::string(20, 'a');
        std::string dg;
        qor::aesCbcEncryptString(dg, kKey, frame, DATAGRAM_IV_TEXT);
        EXPECT_THROW(deShufPacket(dg, kKey), qor::PACKRETCODE);
    }
    // A checked frame that stops right after its payload has no CRC: throws.
    {
        std::string frame = beU32(7) + beU32(FORMAT_TAG_CHECKED) + beU32(20) + std::string(20, 'a');
        std::string dg;
        qor::aesCbcEncryptString(dg, kKey, frame, DATAGRAM_IV_TEXT);
        EXPECT_THROW(deShufPacket(dg, kKey), qor::PACKRETCODE);
    }
}

TEST(SessionCodec, HeaderRoundTripAndReservedBytes) {
    SessionPacketHeader h;
    h.seqId = 0xA1B2C3D4;
    h.netTag = 3;
    h.cmdtype = CMD_RPC_ACK;
    h.sessionId = 0x0102030405060708ull;
    std::string b = encodePacketHeader(h);
    EXPECT_EQ(toHex(b), "a1b2c3d403000d000102030405060708");
    b[5] = 9;
    b[7] = 9;
    auto r = decodePacketHeader(b);
    EXPECT_EQ(r.seqId, h.seqId);
    EXPECT_EQ(r.cmdtype, h.cmdtype);
    EXPECT_EQ(r.sessionId, h.sessionId);
    EXPECT_EQ(SessionPacketHeader{}.netTag, 6);
    EXPECT_THROW(decodePacketHeader(std::string(15, '\0')), qor::PACKRETCODE);
}

TEST(SessionCodec, ControlBodyRule) {
    std::string key(32, 'k');
    std::string sealed = sealControlBody(key, 77, "fields");
    EXPECT_EQ(sealed.size(), 16u);
    std::string plain;
    qor::aesCbcDecryptString(plain, key, sealed, seqIdIvText(77));
    EXPECT_EQ(plain.substr(0, 10), beU32(77) + "fields");
    auto opened = openControlBody(key, 77, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->substr(0, 6), "fields");
    // Read under another seqId, the leading u32 does not match.
    EXPECT_FALSE(openControlBody(key, 78, sealed));
}

TEST(SessionCodec, FragmentSizes) {
    struct Case {
        size_t size;
        std::vector<uint8_t> cmdtypes;
        std::vector<size_t> lengths;
    } cases[] = {
        {0, {CMD_RPC_REQ}, {0}},
        {1299, {CMD_RPC_REQ}, {1299}},
        {1300, {CMD_RPC_REQ_FRAG, CMD_RPC_REQ_FRAG_LAST}, {1300, 0}},
        {2600, {CMD_RPC_REQ_FRAG, CMD_RPC_REQ_FRAG, CMD_RPC_REQ_FRAG_LAST}, {1300, 1300, 0}},
        {2601, {CMD_RPC_REQ_FRAG, CMD_RPC_REQ_FRAG, CMD_RPC_REQ_FRAG_LAST}, {1300, 1300, 1}},
    };
    for (auto& c : cases) {
        std::string data(c.size, 'd');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7);
        uint32_t next = 100;
        auto frags = cutMessage(data, 42, CMD_RPC_REQ, [&] { return next++; });
        ASSERT_EQ(frags.size(), c.cmdtypes.size()) << c.size;
        std::string joined;
        for (size_t i = 0; i < frags.size(); ++i) {
            EXPECT_EQ(frags[i].cmdtype, c.cmdtypes[i]);
            auto ff = isFragmentType(frags[i].cmdtype)
                          ? decodeFragmentFields(frags[i].cmdtype, frags[i].fields)
                          : FragmentFields{};
            if (frags.size() == 1) {
                EXPECT_EQ(frags[i].seqId, 42u);  // whole message: seqId = reqId
                auto m = decodeMessageFields(frags[i].fields);
                EXPECT_EQ(m.reqId, 42u);
                joined += m.data;
            } else {
                EXPECT_EQ(frags[i].seqId, 100 + i);
                EXPECT_EQ(ff.reqId, 42u);
                EXPECT_EQ(ff.fragment.size(), c.lengths[i]);
                EXPECT_EQ(ff.firstSeqId, i + 1 == frags.size() ? 100u : 0u);
                EXPECT_TRUE(frags[i].isFragment);
                joined += ff.fragment;
            }
        }
        EXPECT_EQ(joined, data) << c.size;
        EXPECT_EQ(next, 100 + c.cmdtypes.size());  // one seqId drawn per packet
    }
    EXPECT_EQ(fragmentTypesFor(CMD_RPC_NTF),
              std::make_pair(uint8_t(CMD_RPC_NTF_FRAG), uint8_t(CMD_RPC_NTF_FRAG_LAST)));
    EXPECT_EQ(fragmentTypesFor(CMD_RPC_RSP),
              std::make_pair(uint8_t(CMD_RPC_RSP_FRAG), uint8_t(CMD_RPC_RSP_FRAG_LAST)));
    EXPECT_EQ(fragmentTypesFor(99), std::make_pair(uint8_t(CMD_FRAG), uint8_t(CMD_FRAG_LAST)));
}

TEST(SessionCodec, ReassemblyOrders) {
    // Fragments of one message: seqIds first..first+n-1, the last names the first.
    struct Frag {
        uint32_t seq;
        uint32_t first;  // non-zero on the last fragment
        std::string bytes;
    };
    // senderUsesZero: the sender's counter gives out 0 after 0xFFFFFFFF
    // (else it goes on with 1, as the client's own counter does).
    auto makeFrags = [](uint32_t first, int n, bool senderUsesZero) {
        std::vector<Frag> v;
        uint32_t id = first;
        for (int i = 0; i < n; ++i, ++id) {
            if (id == 0 && !senderUsesZero) ++id;
            v.push_back({id, i == n - 1 ? first : 0u, std::string(1, char('a' + i))});
        }
        return v;
    };
    struct Case {
        const char* name;
        uint32_t first;
        int n;
        std::vector<int> order;  // indexes into the fragments, repeats allowed
        int completesAt;         // index into order where the message completes; -1 never
        bool senderUsesZero = false;
    } cases[] = {
        {"in order", 10, 3, {0, 1, 2}, 2},
        {"reverse", 10, 3, {2, 1, 0}, 2},
        {"last first then shuffled", 10, 4, {3, 1, 0, 2}, 3},
        {"duplicate middle", 10, 3, {0, 1, 1, 2}, 3},
        {"repeated first fragment before last", 10, 3, {0, 0, 2}, -1},
        {"repeated first then the missing middle", 10, 3, {0, 0, 2, 1}, 3},
        {"last missing", 10, 3, {0, 1}, -1},
        {"wraps past zero", 0xFFFFFFFEu, 4, {0, 1, 2, 3}, 3},
        {"wraps, reverse", 0xFFFFFFFEu, 4, {3, 2, 1, 0}, 3},
        {"wraps, middle missing", 0xFFFFFFFEu, 4, {0, 2, 3}, -1},
        {"wraps, middle arrives last", 0xFFFFFFFEu, 4, {3, 0, 2, 1}, 3},
        // seqIds FFFFFFFE FFFFFFFF 0 1 2: the fragment with seqId 0 is part of the message.
        {"wraps through a held zero", 0xFFFFFFFEu, 5, {0, 1, 2, 3, 4}, 4, true},
        {"wraps through zero, zero before the last", 0xFFFFFFFEu, 5, {2, 0, 1, 3, 4}, 4, true},
        {"wraps through zero, other middle missing", 0xFFFFFFFEu, 5, {0, 2, 3, 4}, -1, true},
        {"middle missing", 10, 5, {0, 1, 3, 4}, -1},
    };
    for (auto& c : cases) {
        auto frags = makeFrags(c.first, c.n, c.senderUsesZero);
        std::string expect;
        for (auto& f : frags)
            expect += f.bytes;
        FragmentReassembler r;
        int doneAt = -1;
        for (size_t i = 0; i < c.order.size(); ++i) {
            auto& f = frags[size_t(c.order[i])];
            auto out = r.add(7, f.seq, f.first, f.bytes, 1000);
            if (out) {
                EXPECT_EQ(doneAt, -1) << c.name << ": completed twice";
                EXPECT_EQ(*out, expect) << c.name;
                doneAt = int(i);
            }
        }
        EXPECT_EQ(doneAt, c.completesAt) << c.name;
        if (doneAt >= 0 && doneAt == int(c.order.size()) - 1) {
            EXPECT_EQ(r.groupCount(), 0u) << c.name;
        }
    }
}

TEST(SessionCodec, ReassemblyNeedsEveryMiddleFragmentNotJustTheCount) {
    // Three fragments held for the range 10..12, but one of them (99) lies
    // outside it and 11 is missing: nothing may be delivered.
    FragmentReassembler r;
    EXPECT_FALSE(r.add(7, 10, 0, "a", 1000));
    EXPECT_FALSE(r.add(7, 99, 0, "z", 1000));
    EXPECT_FALSE(r.add(7, 12, 10, "c", 1000));
    auto out = r.add(7, 11, 0, "b", 1000);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "abc");
}

TEST(SessionCodec, ReassemblyExpiryAndByteCap) {
    FragmentReassembler r(30000, 4000);
    EXPECT_FALSE(r.add(1, 10, 0, std::string(1000, 'a'), 0));
    EXPECT_FALSE(r.add(2, 20, 0, std::string(1000, 'b'), 5000));
    r.expire(29999);
    EXPECT_EQ(r.groupCount(), 2u);
    r.expire(30000);  // group 1 is 30 s old
    EXPECT_EQ(r.groupCount(), 1u);
    EXPECT_EQ(r.bytesHeld(), 1000u);
    // Beyond the cap the oldest group goes first.
    EXPECT_FALSE(r.add(3, 30, 0, std::string(2500, 'c'), 6000));
    EXPECT_FALSE(r.add(4, 40, 0, std::string(1000, 'd'), 7000));
    EXPECT_LE(r.bytesHeld(), 4000u);
    EXPECT_EQ(r.groupCount(), 2u);
    // A group that alone exceeds the cap is dropped too.
    EXPECT_FALSE(r.add(5, 50, 0, std::string(5000, 'e'), 8000));
    EXPECT_LE(r.bytesHeld(), 4000u);
    EXPECT_FALSE(r.add(5, 51, 50, "x", 8000));
}

TEST(SessionCodec, AckFields) {
    std::vector<AckPair> pairs = {{1, 1}, {5, 3}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    std::string f = encodeAckFields(pairs);
    EXPECT_EQ(toHex(f),
              "03"
              "0000000100000001"
              "0000000500000003"
              "ffffffffffffffff");
    EXPECT_EQ(decodeAckFields(f), pairs);
    EXPECT_THROW(decodeAckFields(f.substr(0, f.size() - 1)), qor::PACKRETCODE);
    EXPECT_THROW(decodeAckFields(""), qor::PACKRETCODE);
    // The count byte holds the number of pairs modulo 256.
    std::vector<AckPair> many(257, {2, 2});
    EXPECT_EQ(uint8_t(encodeAckFields(many)[0]), 1);
}

TEST(SessionCodec, ChannelDatagramExamples) {
    const std::string key = "0123456789ABCDEF0123456789ABCDEF";
    const std::string packet("\x45\x00\x01\x02\x03\x04\x05\x06\x07\x08", 10);
    std::string content = encodeClientChannelData(key, 0x1122334455667788ull, packet);
    ASSERT_EQ(content.size(), 8u + 32u);
    EXPECT_EQ(toHex(content.substr(0, 8)), "1122334455667788");
    std::string plain;
    qor::aesCbcDecryptString(plain, key, content.substr(8), "5813926474159362");
    EXPECT_EQ(toHex(plain),
              "00000014"
              "00"
              "1122334455667788"
              "00" +
                  toHex(packet) + "0000000000000000");
    auto back = decodeClientChannelData(key, content);
    EXPECT_EQ(back.sessionId, 0x1122334455667788ull);
    EXPECT_EQ(back.innerSessionId, 0x1122334455667788ull);
    EXPECT_EQ(back.packet, packet);

    // Server to client: plaintext 00 00 00 03, 00, 45 00 gives the two bytes 45 00.
    std::string cipher;
    qor::aesCbcEncryptString(cipher, key, fromHex("000000030045000000000000000000"), "5813926474159362");
    EXPECT_EQ(decodeServerChannelData(key, cipher), std::string("\x45\x00", 2));
    EXPECT_EQ(decodeServerChannelData(key, encodeServerChannelData(key, std::string(3000, 'z'))),
              std::string(3000, 'z'));
}

// The gateway's forms with a prepared key: the server body's layout pinned,
// its bytes against the string cipher's length-prefixed form, and the throws
// of both key forms.
TEST(SessionCodec, ChannelDataWithAPreparedKeyAsWithTheTextKey) {
    const std::string key = "0123456789ABCDEF0123456789ABCDEF";
    const qor::AesCbcKey prepared(key);
    const std::string iv = "5813926474159362";

    // Server to client: 00 00 00 03, flag 00, 45 00, zero filler to a block.
    std::string plain;
    qor::aesCbcDecryptString(plain, key, encodeServerChannelData(prepared, std::string("\x45\x00", 2)), iv);
    EXPECT_EQ(toHex(plain), "00000003004500000000000000000000");
    for (const std::string& packet : {std::string(), std::string(1, 'a'), std::string(12, 'b'),
                                      std::string(1400, '\x45'), std::string(3000, 'z')}) {
        std::string reference;
        qor::aesCbcEncryptWithLength(reference, key, qor::compressBody(packet), iv);
        EXPECT_EQ(encodeServerChannelData(prepared, packet), reference) << packet.size();
        EXPECT_EQ(encodeServerChannelData(key, packet), reference) << packet.size();
    }

    // Client to server: the example's plaintext under the key, after the
    // session id in clear.
    const std::string id = fromHex("1122334455667788");
    const auto sealed = [&](const std::string& plainHex) {
        std::string cipher;
        qor::aesCbcEncryptString(cipher, key, fromHex(plainHex), iv);
        return id + cipher;
    };
    const std::string good = sealed(
        "00000014"
        "00"
        "1122334455667788"
        "00"
        "45000102030405060708");
    const ClientChannelData d = decodeClientChannelData(prepared, good);
    EXPECT_EQ(d.sessionId, 0x1122334455667788ull);
    EXPECT_EQ(d.innerSessionId, 0x1122334455667788ull);
    EXPECT_EQ(d.flag, 0);
    EXPECT_EQ(toHex(d.packet), "45000102030405060708");

    const struct {
        const char* what;
        std::string bytes;
    } cut[] = {
        {"shorter than the session id", id.substr(0, 7)},
        {"no body", id},
        // length 1000, flag, inner session id
        {"a length past the body", sealed("000003e8001122334455667788")},
        // length 5, flag, four bytes of the inner session id
        {"no room for the inner session id", sealed("000000050011223344")},
    };
    for (const auto& c : cut) {
        EXPECT_THROW(decodeClientChannelData(prepared, c.bytes), qor::PACKRETCODE) << c.what;
        EXPECT_THROW(decodeClientChannelData(key, c.bytes), qor::PACKRETCODE) << c.what;
    }

    // A key of a wrong size: nothing deciphered, nothing enciphered.
    const qor::AesCbcKey wrong("12345");
    EXPECT_THROW(decodeClientChannelData(wrong, good), std::exception);
    EXPECT_THROW(decodeClientChannelData(std::string("12345"), good), std::exception);
    EXPECT_EQ(encodeServerChannelData(wrong, "x"), "");
    EXPECT_EQ(encodeServerChannelData(std::string("12345"), "x"), "");
}

TEST(SessionCodec, HandshakeSealAndReplies) {
    auto server = generateEccKeyPair();
    auto client = generateEccKeyPair();
    ASSERT_EQ(server.pub.size(), 32u);
    ASSERT_NE(server.pub, client.pub);
    HandshakeFields f;
    f.serverKey = server.pub;
    f.sessionKey = newUuidText();
    f.deviceId = "dev";
    std::string iv = seqIdIvText(99);
    std::string sealed = sharedKeyEncrypt(encodeHandshakeFieldsText(f), client.priv, server.pub, iv);
    ASSERT_FALSE(sealed.empty());
    // The server computes the same shared key from its private key.
    auto g = decodeHandshakeFieldsText(sharedKeyDecrypt(sealed, server.priv, client.pub, iv));
    EXPECT_EQ(g.sessionKey, f.sessionKey);
    EXPECT_EQ(g.deviceId, "dev");
    EXPECT_EQ(g.serverKey, server.pub);
    // The raw X25519 output is the key: both sides agree.
    EXPECT_EQ(x25519(client.priv, server.pub), x25519(server.priv, client.pub));
    // An all-zero peer key makes the multiplication fail: no sealed fields.
    EXPECT_EQ(x25519(client.priv, std::string(32, '\0')), "");
    EXPECT_EQ(sharedKeyEncrypt("x", client.priv, std::string(32, '\0'), iv), "");

    HandshakeRequest q{server.pub, client.pub, sealed};
    auto q2 = decodeHandshakeRequest(encodeHandshakeRequest(q));
    EXPECT_EQ(q2.sealed, sealed);
    EXPECT_THROW(decodeHandshakeRequest(encodeHandshakeRequest(q).substr(0, 60)), qor::PACKRETCODE);

    HandshakeReply a{client.pub, 0xABCDEF0011223344ull, "t", 1234, 9};
    auto a2 = decodeHandshakeReply(encodeHandshakeReply(a));
    EXPECT_EQ(a2.sessionId, a.sessionId);
    EXPECT_EQ(a2.requestSeqId, 1234u);
    EXPECT_EQ(a2.clientKeyEcho, client.pub);

    std::string u1 = newUuidText(), u2 = newUuidText();
    EXPECT_EQ(u1.size(), 32u);
    EXPECT_NE(u1, u2);
}

TEST(SessionCodec, CallData) {
    auto c = decodeCallData(encodeCallData("qauth", std::string(600, 'q')));
    EXPECT_EQ(c.method, "qauth");
    EXPECT_EQ(c.body, std::string(600, 'q'));
    EXPECT_THROW(decodeCallData(std::string("\x00\x00\x00\x09qa", 6)), qor::PACKRETCODE);
}
