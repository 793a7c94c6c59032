// Throughput of the session's data and call paths:
//  - channel-1 packets one way (compress + encipher + frame, through the
//    session's send entry) and back (the receive entry: unframe, decipher,
//    decompress, deliver), 1,350-byte IPv4 packets with incompressible payload;
//  - the bare codec forms of the same two directions;
//  - raw AES-256-CBC over the same bytes through OpenSSL's EVP interface, the
//    reference the ratios in bench/README.md are taken against;
//  - RPC round trips over loopback sockets against the test access server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <mutex>
#include <random>

#include "protos/proto_io.h"
#include "testing/accessserver/access_server.h"
#include "testing/accessserver/server_core.h"
#include "transport/base/compress.h"
#include "transport/base/settings.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

namespace uc = qor::udpcomm;
namespace ts = qor::testsrv;

namespace {

constexpr std::size_t kPacket = 1350;

std::string ipv4Packet(unsigned seed) {
    std::mt19937 g(seed);
    std::string p(kPacket, '\0');
    for (auto& c : p)
        c = static_cast<char>(g());
    p[0] = 0x45;
    return p;
}

class CountingChannel : public uc::QorDataChannelBase {
public:
    std::uint8_t channelId() const override { return 1; }
    void onChannelNetPacket(std::uint8_t, const std::string& p) override { bytes += p.size(); }
    std::size_t bytes = 0;
};

// A session connected to an in-process server core, datagrams handed over
// in memory (no sockets).
struct MemoryRig {
    std::vector<std::string> up, down;
    std::unique_ptr<ts::AccessServerCore> core;
    std::shared_ptr<uc::UdpClientSession> session;
    sockaddr_in server{};
    sockaddr_in6 none6{};
    std::shared_ptr<CountingChannel> channel = std::make_shared<CountingChannel>();

    MemoryRig() {
        core = std::make_unique<ts::AccessServerCore>(
            ts::ServerConfig{},
            [this](const ts::Endpoint&, const std::string& d, bool) { down.push_back(d); });
        uc::UdpSessionOptions opts;
        opts.datagramSink = [this](const std::string& d) {
            up.push_back(d);
            return true;
        };
        session = std::make_shared<uc::UdpClientSession>(core->publicKey(), "127.0.0.1", 4430, opts);
        // As the owners do: a callback that discards the diagnostic texts,
        // so any text the paths format is paid for here too.
        session->setLogCallback([](const std::string&) {});
        server.sin_family = AF_INET;
        server.sin_port = htons(4430);
        server.sin_addr.s_addr = htonl(0x7F000001);
        session->asyncStartSession();
        for (int i = 0; i < 4; ++i) {
            auto u = std::move(up);
            up.clear();
            for (auto& d : u)
                core->onDatagram(d, ts::Endpoint{0x7F000001, 5000}, std::chrono::steady_clock::now());
            auto dn = std::move(down);
            down.clear();
            for (auto& d : dn)
                session->handleRcvedUdpPacket(d, server, none6, true, nullptr);
        }
        session->setChannelHandler(channel);
    }
    ~MemoryRig() { session->destroy(); }
};

void BM_Channel1Send(benchmark::State& state) {
    MemoryRig rig;
    if (!rig.session->isConnected()) {
        state.SkipWithError("session did not connect");
        return;
    }
    const std::string packet = ipv4Packet(1);
    std::vector<std::string> out;
    for (auto _ : state) {
        rig.session->sendChannelNetPacket(uc::CHANNEL_IP_PACKET, packet, out);
        rig.up.clear();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_Channel1Send);

void BM_Channel1Receive(benchmark::State& state) {
    MemoryRig rig;
    if (!rig.session->isConnected()) {
        state.SkipWithError("session did not connect");
        return;
    }
    rig.core->sendChannelData(rig.session->sessionId(), 1, ipv4Packet(2), std::chrono::steady_clock::now());
    const std::string datagram = rig.down.back();
    for (auto _ : state)
        rig.session->handleRcvedUdpPacket(datagram, rig.server, rig.none6, true, nullptr);
    if (rig.channel->bytes != state.iterations() * kPacket) state.SkipWithError("packets were not delivered");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_Channel1Receive);

void BM_Channel1CodecEncode(benchmark::State& state) {
    const std::string key = uc::newUuidText();
    const std::string packet = ipv4Packet(3);
    std::uint32_t r = 1;
    uc::RandFn rnd = [&] { return (r = r * 1103515245u + 12345u) >> 17; };
    for (auto _ : state) {
        std::string d = uc::shufPacket(
            std::string(1, '\x01') + uc::encodeClientChannelData(key, 0x1122334455667788ull, packet),
            qor::datagramKeyText(), rnd);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_Channel1CodecEncode);

void BM_Channel1CodecDecode(benchmark::State& state) {
    const std::string key = uc::newUuidText();
    std::uint32_t r = 1;
    uc::RandFn rnd = [&] { return (r = r * 1103515245u + 12345u) >> 17; };
    const std::string d =
        uc::shufPacket(std::string(1, '\x01') + uc::encodeServerChannelData(key, ipv4Packet(4)),
                       qor::datagramKeyText(), rnd);
    for (auto _ : state) {
        std::string content = uc::deShufPacket(d, qor::datagramKeyText());
        std::string p = uc::decodeServerChannelData(key, content.substr(1));
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPacket));
}
BENCHMARK(BM_Channel1CodecDecode);

// The reference: one AES-256-CBC pass over a 1,360-byte buffer (the packet
// rounded up to whole blocks), context reused, as `openssl speed` does.
void BM_RawAes256Cbc(benchmark::State& state) {
    unsigned char key[32] = {1}, iv[16] = {2};
    std::string in(1360, 'x'), out(1360 + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 1360);
}
BENCHMARK(BM_RawAes256Cbc);

// ---- the primitives of one channel-1 packet, each on its own -------------
// The lengths are those the session's datagrams have for the same 1,350-byte
// packet; each cipher runs on a context whose key schedule is made once, as
// `openssl speed` does. The send path's cost per packet is set against the
// sum of its four rows, the receive path's against its four.

struct PacketSizes {
    std::size_t compressed = 0;   // flag byte + LZ4 block
    std::size_t sendBody = 0;     // AES-256 input: length, flag, sessionId, body, zero filler
    std::size_t sendContent = 0;  // CRC-32 input: channel byte, sessionId, cipher
    std::size_t sendFrame = 0;    // AES-128 input: head, content, CRC, filler
    std::size_t recvBody = 0;     // AES-256 input: length, body, zero filler
    std::size_t recvContent = 0;
    std::size_t recvFrame = 0;
};

std::size_t roundUp16(std::size_t n) {
    return (n + 15) / 16 * 16;
}
std::size_t frameOf(std::size_t content) {
    return 16 + content + (16 - content % 16);
}

PacketSizes sizesFor(const std::string& packet) {
    PacketSizes z;
    z.compressed = qor::compressBody(packet).size();
    z.sendBody = roundUp16(4 + 1 + 8 + z.compressed);
    z.sendContent = 1 + 8 + z.sendBody;
    z.sendFrame = frameOf(z.sendContent);
    z.recvBody = roundUp16(4 + z.compressed);
    z.recvContent = 1 + z.recvBody;
    z.recvFrame = frameOf(z.recvContent);
    return z;
}

void cbcCase(benchmark::State& state, const EVP_CIPHER* cipher, bool encrypt, std::size_t n) {
    unsigned char key[32] = {3}, iv[16] = {4};
    std::string in(n, 'x'), out(n + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n));
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(n);
}

void BM_PrimSendAes256Body(benchmark::State& state) {
    cbcCase(state, EVP_aes_256_cbc(), true, sizesFor(ipv4Packet(1)).sendBody);
}
BENCHMARK(BM_PrimSendAes256Body);

void BM_PrimSendAes128Frame(benchmark::State& state) {
    cbcCase(state, EVP_aes_128_cbc(), true, sizesFor(ipv4Packet(1)).sendFrame);
}
BENCHMARK(BM_PrimSendAes128Frame);

void BM_PrimSendLz4Attempt(benchmark::State& state) {
    const std::string packet = ipv4Packet(1);
    const int bound = LZ4_compressBound(static_cast<int>(packet.size()));
    std::string out(static_cast<std::size_t>(bound), '\0');
    for (auto _ : state) {
        int n = LZ4_compress_default(packet.data(), out.data(), static_cast<int>(packet.size()), bound);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrimSendLz4Attempt);

void crcCase(benchmark::State& state, std::size_t n) {
    const std::string in(n, 'c');
    for (auto _ : state) {
        uLong c = ::crc32(0L, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(n);
}

void BM_PrimSendCrc32(benchmark::State& state) {
    crcCase(state, sizesFor(ipv4Packet(1)).sendContent);
}
BENCHMARK(BM_PrimSendCrc32);

void BM_PrimRecvAes256Body(benchmark::State& state) {
    cbcCase(state, EVP_aes_256_cbc(), false, sizesFor(ipv4Packet(2)).recvBody);
}
BENCHMARK(BM_PrimRecvAes256Body);

void BM_PrimRecvAes128Frame(benchmark::State& state) {
    cbcCase(state, EVP_aes_128_cbc(), false, sizesFor(ipv4Packet(2)).recvFrame);
}
BENCHMARK(BM_PrimRecvAes128Frame);

// The receive side undoes the LZ4 block the server made.
void BM_PrimRecvLz4Decompress(benchmark::State& state) {
    const std::string packet = ipv4Packet(2);
    const std::string body = qor::compressBody(packet);
    std::string out(packet.size(), '\0');
    if (body.empty() || body[0] != '\1') {
        state.SkipWithError("packet was stored, not compressed");
        return;
    }
    for (auto _ : state) {
        int n = LZ4_decompress_safe(body.data() + 1, out.data(), static_cast<int>(body.size() - 1),
                                    static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrimRecvLz4Decompress);

void BM_PrimRecvCrc32(benchmark::State& state) {
    crcCase(state, sizesFor(ipv4Packet(2)).recvContent);
}
BENCHMARK(BM_PrimRecvCrc32);

void BM_RpcRoundTripLoopback(benchmark::State& state) {
    qor::proto::initSchema();
    ts::AccessServer server(ts::ServerConfig{});
    if (!server.start("127.0.0.1", 0)) {
        state.SkipWithError("server did not start");
        return;
    }
    server.core().setHandler("echo", [](const std::string& body, ts::RpcContext&) {
        return ts::RpcOutcome{ts::RpcOutcome::Kind::Reply, body, false};
    });
    uc::UdpSessionOptions opts;
    opts.localAddress = [] { return std::optional<uc::LocalBind>(uc::LocalBind{"127.0.0.1", ""}); };
    auto s = uc::UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server.local().port),
                                          server.core().publicKey(), opts);
    uc::ResendPacketSessionMgr::getInstance().RegistConnect(s);
    if (!s->startSession(std::make_shared<uc::SessionEventQueue>())) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
    for (auto _ : state) {
        std::string reply = s->sendRpc("echo", body, 5000);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    s->sendSessionClose();
    s->destroy();
    uc::ResendPacketSessionMgr::getInstance().UnRegistSession(s);
}
BENCHMARK(BM_RpcRoundTripLoopback)->Arg(64)->Arg(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
