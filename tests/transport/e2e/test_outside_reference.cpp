// Pins the shared session codecs to references from outside this code base:
// the CRC-32 check value, RFC 7748 X25519 vectors, the `openssl enc` command
// for every AES layer, and the literal examples of the protocol. The test
// server uses the same codecs as the client, so a mistake made the same way
// on both sides would pass every end-to-end test; these would not.
#include <gtest/gtest.h>

#include "testing/netns/require.h"
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/base/compress.h"
#include "transport/base/settings.h"
#include "transport/session/codec.h"
#include "testing/support/support.h"

namespace qor::udpcomm {
namespace {

using qor::testing::support::fromHex;
using qor::testing::support::toHex;

// Runs `openssl enc` with fixed arguments over the input.
class OpensslEnc {
public:
    static bool available() { return ::access("/usr/bin/openssl", X_OK) == 0; }

    // cipher like "aes-128-cbc"; decrypt selects -d. No padding either way.
    std::optional<std::string> run(const std::string& cipher, bool decrypt, const std::string& key,
                                   const std::string& iv, const std::string& input) {
        std::vector<std::string> args = {"/usr/bin/openssl", "enc", "-" + cipher, "-K",
                                         toHex(key),         "-iv", toHex(iv),    "-nopad"};
        if (decrypt) args.insert(args.begin() + 2, "-d");
        auto run = qor::testing::support::runProgram(args, input);
        if (run.exitCode != 0) return std::nullopt;
        return run.out;
    }
};

#define REQUIRE_OPENSSL() QOR_REQUIRE_PREREQ(OpensslEnc::available(), "the openssl command is not installed")

std::string be32(std::uint32_t v) {
    return beU32(v);
}

// The protocol's own texts and numbers, written out here rather than taken
// from the code under test, so a wrong constant there cannot pass.
const std::string kDatagramKeyText = "q7Lm!x2Rz#Vb9Tn4";
const std::string kDatagramIvText = "Jw5%Tq8!Kd2@Pz6#";
const std::string kChannelIvText = "5813926474159362";
constexpr std::uint32_t kTagChecked = 0x31C7F07Bu;
constexpr std::uint32_t kTagUnchecked = 0xE4A79F2Du;

TEST(OutsideReference, Crc32CheckValue) {
    EXPECT_EQ(crc32Value("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32Value(""), 0u);
}

struct X25519Case {
    const char* name;
    const char* scalar;
    const char* u;
    const char* out;
};

TEST(OutsideReference, X25519Rfc7748Vectors) {
    const X25519Case cases[] = {
        {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"6.1 alice public", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"6.1 bob public", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"6.1 shared (alice)", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"6.1 shared (bob)", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(x25519(fromHex(c.scalar), fromHex(c.u))), c.out) << c.name;
    // A low-order point gives an all-zero secret, which must be refused.
    EXPECT_TRUE(x25519(fromHex(cases[0].scalar), std::string(32, '\0')).empty());
}

TEST(OutsideReference, SeqIdIvTextExamples) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {5, "5555555555555555"},           {123, "1231231231231231"},
        {1234567, "1234567123456712"},     {0x80000000u, "-2147483648-2147"},
        {0xFFFFFFFFu, "-1-1-1-1-1-1-1-1"}, {1234567890, "1234567890123456"},
    };
    for (const auto& [seq, text] : cases)
        EXPECT_EQ(seqIdIvText(seq), text) << seq;
}

// A frame assembled by hand and enciphered by the openssl command decodes.
TEST(OutsideReference, HandMadeFrameFromOpensslDecodes) {
    REQUIRE_OPENSSL();
    OpensslEnc ossl;
    const std::string key = kDatagramKeyText;
    ASSERT_EQ(qor::datagramKeyText(), kDatagramKeyText);
    const std::string content = std::string("\0", 1) + "hello, frame";  // 13 bytes
    std::string frame = be32(1234) + be32(kTagChecked) + be32(13) + content + be32(crc32Value(content));
    frame += std::string(16 - (13 % 16), '\x07');  // 3 padding bytes
    ASSERT_EQ(frame.size() % 16, 0u);
    auto cipher = ossl.run("aes-128-cbc", false, key, kDatagramIvText, frame);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(deShufPacket(*cipher, key), content);
    EXPECT_EQ(deShufPacket(*cipher + "tail", key), content) << "tail bytes are ignored";
    // One flipped payload bit under the checked tag: the CRC refuses it.
    std::string bad = frame;
    bad[12] ^= 1;
    EXPECT_EQ(deShufPacket(*ossl.run("aes-128-cbc", false, key, kDatagramIvText, bad), key), "");
    // The unchecked tag skips the CRC whatever follows the payload.
    std::string unchecked =
        be32(7) + be32(kTagUnchecked) + be32(13) + content + std::string(7, 'x');  // 12 + 13 + 7 = 32
    EXPECT_EQ(deShufPacket(*ossl.run("aes-128-cbc", false, key, kDatagramIvText, unchecked), key), content);
}

// Frames of several lengths made by the codec decipher with the openssl
// command into the documented layout.
TEST(OutsideReference, CodecFrameDeciphersWithOpenssl) {
    REQUIRE_OPENSSL();
    OpensslEnc ossl;
    const std::string key = kDatagramKeyText;
    ASSERT_EQ(qor::datagramKeyText(), kDatagramKeyText);
    std::uint32_t r = 0;
    RandFn rnd = [&] { return (r = r * 1103515245u + 12345u) % 32768u; };
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1345u}) {
        std::string content(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            content[i] = static_cast<char>(i * 7);
        std::string dgram = shufPacket(content, key, rnd);
        const std::size_t p = 16 - (n % 16);
        const std::size_t whole = 16 + n + p;
        ASSERT_GE(dgram.size(), whole) << n;
        ASSERT_LT(dgram.size(), whole + 16) << n;
        auto plain = ossl.run("aes-128-cbc", true, key, kDatagramIvText, dgram.substr(0, whole));
        ASSERT_TRUE(plain) << n;
        ASSERT_EQ(plain->size(), whole);
        EXPECT_LT(std::stoul(toHex(plain->substr(0, 4)), nullptr, 16), 32768u);
        EXPECT_EQ(plain->substr(4, 4), be32(kTagChecked));
        EXPECT_EQ(plain->substr(8, 4), be32(static_cast<std::uint32_t>(n)));
        EXPECT_EQ(plain->substr(12, n), content);
        EXPECT_EQ(plain->substr(12 + n, 4), be32(crc32Value(content)));
        for (std::size_t i = 16 + n; i < whole; ++i)
            EXPECT_LT(static_cast<unsigned char>((*plain)[i]), 200) << n;
        for (std::size_t i = whole; i < dgram.size(); ++i)
            EXPECT_LT(static_cast<unsigned char>(dgram[i]), 200) << n;
    }
}

// The body rule: AES-256-CBC under the session key with seqIdIvText.
TEST(OutsideReference, ControlBodyMatchesOpenssl) {
    REQUIRE_OPENSSL();
    OpensslEnc ossl;
    const std::string sessionKey = "0123456789ABCDEF0123456789abcdef";
    const std::uint32_t seq = 0x80000001u;
    const std::string fields = encodeAckFields({{5, 9}, {0xFFFFFFFFu, 1}});
    std::string plain = be32(seq) + fields;
    plain += std::string((16 - plain.size() % 16) % 16, '\0');
    auto cipher = ossl.run("aes-256-cbc", false, sessionKey, seqIdIvText(seq), plain);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(toHex(sealControlBody(sessionKey, seq, fields)), toHex(*cipher));
    auto opened = openControlBody(sessionKey, seq, *cipher);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->substr(0, fields.size()), fields);
    EXPECT_FALSE(openControlBody(sessionKey, seq + 1, *cipher)) << "a foreign seqId must not open";
}

// The handshake's sealed fields decipher with openssl under the raw X25519
// output as the AES-256 key.
TEST(OutsideReference, HandshakeSealUsesRawSharedSecret) {
    REQUIRE_OPENSSL();
    OpensslEnc ossl;
    const std::string alicePriv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string bobPub = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    HandshakeFields f{bobPub, std::string(32, 'K'), "device-1", "", "", ""};
    const std::string text = encodeHandshakeFieldsText(f);
    const std::string sealed = sharedKeyEncrypt(text, alicePriv, bobPub, seqIdIvText(77));
    auto plain = ossl.run("aes-256-cbc", true, shared, seqIdIvText(77), sealed);
    ASSERT_TRUE(plain);
    ASSERT_GE(plain->size(), 4 + text.size());
    EXPECT_EQ(plain->substr(0, 4), be32(static_cast<std::uint32_t>(text.size())));
    EXPECT_EQ(plain->substr(4, text.size()), text);
    // The fields text itself: two zero words, then six length-prefixed strings.
    EXPECT_EQ(text.substr(0, 8), std::string(8, '\0'));
    EXPECT_EQ(text.substr(8, 36), stringField(bobPub));
    EXPECT_EQ(decodeHandshakeFieldsText(text).deviceId, "device-1");
}

// The 10-byte channel-1 datagram example, deciphered by openssl.
TEST(OutsideReference, ChannelDatagramExample) {
    REQUIRE_OPENSSL();
    OpensslEnc ossl;
    const std::string key = "abcdefghijklmnopqrstuvwxyz012345";
    const std::string packet = "0123456789";
    std::string bytes = encodeClientChannelData(key, 0x1122334455667788ull, packet);
    ASSERT_EQ(bytes.size(), 8u + 32u);
    EXPECT_EQ(toHex(bytes.substr(0, 8)), "1122334455667788");
    auto plain = ossl.run("aes-256-cbc", true, key, kChannelIvText, bytes.substr(8));
    ASSERT_TRUE(plain);
    EXPECT_EQ(toHex(*plain),
              "00000014"
              "00"
              "1122334455667788"
              "00" +
                  toHex(packet) + "0000000000000000");

    // Server to client: plaintext 00 00 00 03, 00, 45 00 gives the two bytes 45 00.
    std::string serverPlain = fromHex("00000003004500") + std::string(9, '\0');
    auto cipher = ossl.run("aes-256-cbc", false, key, kChannelIvText, serverPlain);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(toHex(decodeServerChannelData(key, *cipher)), "4500");
}

// The whole channel datagram as the session builds it with its prepared
// keys, taken apart by the openssl command: outer AES-128-CBC frame, then
// AES-256-CBC under the session key inside.
TEST(OutsideReference, PreparedKeyChannelDatagramDeciphersWithOpenssl) {
    REQUIRE_OPENSSL();
    OpensslEnc ossl;
    const std::string outerKey = qor::datagramKeyText();
    const std::string sessionKey = "abcdefghijklmnopqrstuvwxyz012345";
    const qor::AesCbcKey outer(outerKey), inner(sessionKey);
    std::uint32_t r = 7;
    RandFn rnd = [&] { return (r = r * 1103515245u + 12345u) % 32768u; };
    for (std::size_t size : {1u, 10u, 255u, 256u, 1350u}) {
        std::string packet(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            packet[i] = static_cast<char>((i * 31) ^ (i >> 3));
        const std::string dgram =
            sealClientChannelDatagram(1, 0x1122334455667788ull, packet, inner, outer, rnd);
        // Outer frame: 12-byte head, content, CRC, filler to whole blocks.
        std::size_t whole = dgram.size() - dgram.size() % 16;
        auto frame = ossl.run("aes-128-cbc", true, outerKey, DATAGRAM_IV_TEXT, dgram.substr(0, whole));
        ASSERT_TRUE(frame) << size;
        const std::size_t n = std::stoul(toHex(frame->substr(8, 4)), nullptr, 16);
        EXPECT_EQ(frame->substr(4, 4), be32(FORMAT_TAG_CHECKED));
        const std::string content = frame->substr(12, n);
        EXPECT_EQ(frame->substr(12 + n, 4), be32(crc32Value(content))) << size;
        EXPECT_EQ(whole, 16 + n + (16 - n % 16)) << size;
        // Content: channel byte, sessionId in clear, then the inner cipher.
        EXPECT_EQ(toHex(content.substr(0, 9)), "011122334455667788");
        auto plain = ossl.run("aes-256-cbc", true, sessionKey, CHANNEL_IV_TEXT, content.substr(9));
        ASSERT_TRUE(plain) << size;
        const std::size_t len = std::stoul(toHex(plain->substr(0, 4)), nullptr, 16);
        EXPECT_EQ(toHex(plain->substr(4, 9)), "001122334455667788");
        EXPECT_EQ(decompressBody(plain->substr(13, len - 9)), packet) << size;
        EXPECT_EQ(plain->size() % 16, 0u);
        EXPECT_EQ(plain->substr(4 + len), std::string(plain->size() - 4 - len, '\0')) << "zero filler";
        // Below the compression threshold the body is stored: flag 0 and the bytes.
        if (size < 256) {
            EXPECT_EQ(plain->substr(13, len - 9), std::string(1, '\0') + packet);
        }

        // And the server direction with the prepared key, enciphered by openssl.
        std::string serverPlain = be32(static_cast<std::uint32_t>(size + 1)) + std::string(1, '\0') + packet;
        serverPlain += std::string((16 - serverPlain.size() % 16) % 16, '\0');
        auto cipher = ossl.run("aes-256-cbc", false, sessionKey, CHANNEL_IV_TEXT, serverPlain);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(decodeServerChannelData(inner, *cipher), packet) << size;
        // A frame made by openssl opens with the prepared outer key.
        std::string plainBuf;
        std::size_t at = 0, length = 0;
        ASSERT_TRUE(openFrame(dgram, outer, plainBuf, at, length));
        EXPECT_EQ(plainBuf.substr(at, length), content);
    }
}

}  // namespace
}  // namespace qor::udpcomm
