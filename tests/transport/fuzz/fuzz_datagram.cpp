// libFuzzer target over the client session's datagram receive path: the
// outer frame, the control header and every body reader, and channel data.
// Each input gets a fresh session connected to an in-process test server
// core (no sockets), then the input is delivered in one of four forms picked
// by its first byte:
//   0: the raw datagram (outer layer parsing)
//   1: a content wrapped in a valid outer frame (channel byte, header, body)
//   2: a 16-byte header (sessionId forced to the session's) and fields
//      sealed under the session key, so body readers of every cmdtype run
//   3: channel data enciphered under the session key
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testing/accessserver/server_core.h"
#include "transport/base/settings.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

namespace uc = qor::udpcomm;
namespace ts = qor::testsrv;

namespace {

constexpr std::uint16_t kPort = 4430;

class NullChannel : public uc::QorDataChannelBase {
public:
    std::uint8_t channelId() const override { return 1; }
    void onChannelNetPacket(std::uint8_t, const std::string&) override {}
};

struct Rig {
    std::mutex m;
    std::vector<std::string> toServer;
    std::vector<std::string> toClient;
    std::unique_ptr<ts::AccessServerCore> core;
    std::shared_ptr<uc::UdpClientSession> session;
    sockaddr_in server{};
    sockaddr_in6 none6{};

    bool connect() {
        ts::ServerConfig cfg;
        core = std::make_unique<ts::AccessServerCore>(
            cfg, [this](const ts::Endpoint&, const std::string& d, bool) { toClient.push_back(d); });
        uc::UdpSessionOptions opts;
        opts.deviceId = "fuzz";
        opts.datagramSink = [this](const std::string& d) {
            std::lock_guard lk(m);
            toServer.push_back(d);
            return true;
        };
        std::uint32_t state = 1;
        opts.rand = [state]() mutable { return (state = state * 1103515245u + 12345u) >> 17; };
        session = std::make_shared<uc::UdpClientSession>(core->publicKey(), "127.0.0.1", kPort, opts);
        server.sin_family = AF_INET;
        server.sin_port = htons(kPort);
        server.sin_addr.s_addr = htonl(0x7F000001);
        session->asyncStartSession();
        pump();
        if (!session->isConnected()) return false;
        session->setChannelHandler(std::make_shared<NullChannel>());
        return true;
    }

    // Moves datagrams both ways until both sides are quiet (bounded).
    void pump() {
        const auto now = std::chrono::steady_clock::now();
        for (int round = 0; round < 8; ++round) {
            std::vector<std::string> up, down;
            {
                std::lock_guard lk(m);
                up.swap(toServer);
            }
            for (auto& d : up)
                core->onDatagram(d, ts::Endpoint{0x7F000001, 5000}, now);
            down.swap(toClient);
            for (auto& d : down)
                session->handleRcvedUdpPacket(d, server, none6, true, nullptr);
            if (up.empty() && down.empty()) break;
        }
    }

    // Through the receive threads' own entry, which drops what the handlers throw.
    void deliver(const std::string& datagram) {
        auto p = std::make_shared<uc::SRawRcvPacket>();
        p->addr4 = server;
        p->isIPv4 = true;
        p->data = datagram;
        p->session = session;
        uc::dispatchReceivedPacket(p);
        std::lock_guard lk(m);
        toServer.clear();
    }

    ~Rig() {
        if (session) session->destroy();
    }
};

std::string frame(const std::string& content) {
    std::uint32_t state = 7;
    uc::RandFn rnd = [state]() mutable { return (state = state * 1103515245u + 12345u) >> 17; };
    return uc::shufPacketUnchecked(content, qor::datagramKeyText(), rnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    Rig rig;
    if (!rig.connect()) {
        // Without a session every input would test nothing: a broken set-up
        // must stop the run, not turn it into a pass.
        std::fprintf(stderr, "datagram fuzzer: the set-up handshake with the test server failed\n");
        std::abort();
    }
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            rig.deliver(in);
            break;
        case 1:
            rig.deliver(frame(in));
            break;
        case 2: {
            if (in.size() < 16) return 0;
            uc::SessionPacketHeader h = uc::decodePacketHeader(in.substr(0, 16));
            h.sessionId = rig.session->sessionId();
            rig.deliver(frame(std::string(1, '\0') +
                              uc::buildSealedPacket(h, rig.session->sessionKeyForTests(), in.substr(16))));
            break;
        }
        case 3: {
            if (in.empty()) return 0;
            rig.deliver(frame(in.substr(0, 1) +
                              uc::encodeServerChannelData(rig.session->sessionKeyForTests(), in.substr(1))));
            break;
        }
    }
    return 0;
}
