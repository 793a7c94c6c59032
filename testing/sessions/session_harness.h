#pragma once
// Socket-free harness for the client session: a settable clock, a fixed
// random source, a datagram sink that records what the session sends, and a
// minimal server side built from the shared codecs to answer it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "testing/support/support.h"
#include "transport/base/clock.h"
#include "transport/base/compress.h"
#include "transport/base/settings.h"
#include "transport/net/string_cipher.h"
#include "transport/session/codec.h"
#include "transport/session/session.h"

namespace qor::udpcomm::testing {

class FakeClock : public qor::IClock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    int64_t wallMicros() const override { return 1700000000000000LL + int64_t(ms_.load()) * 1000; }
    void set(uint64_t ms) { ms_ = ms; }
    void advance(uint64_t ms) { ms_ += ms; }
    uint64_t ms() const { return ms_.load(); }

private:
    std::atomic<uint64_t> ms_{1000000};
};

inline sockaddr_in ipv4Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// One packet the session sent, taken apart.
struct Sent {
    uint8_t channel = 0;
    SessionPacketHeader header;
    std::string body;  // raw (enciphered) control body, or channel bytes
};

class SessionHarness {
public:
    static constexpr uint16_t kServerPort = 4000;

    explicit SessionHarness(uint8_t netType = 3) : server_(generateEccKeyPair()) {
        UdpSessionOptions o;
        o.deviceId = "device-1";
        o.netType = netType;
        o.clock = &clock;
        uint32_t seed = 12345;
        o.rand = [seed]() mutable {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7FFF;
        };
        o.datagramSink = [this](const std::string& d) {
            if (onSend) onSend(d);
            std::lock_guard<std::mutex> l(m_);
            datagrams_.push_back(d);
            return sinkOk.load();
        };
        o.resolver = [this](const std::string&, uint16_t port) {
            if (onResolve) onResolve();
            sockaddr_in a = ipv4Addr("127.0.0.1", port);
            return std::vector<std::string>{std::string(reinterpret_cast<const char*>(&a), sizeof a)};
        };
        session = std::make_shared<UdpClientSession>(server_.pub, "127.0.0.1", kServerPort, o);
        queue = std::make_shared<SessionEventQueue>();
    }
    ~SessionHarness() { session->destroy(); }

    // Called with each datagram as the session sends it, before it is
    // recorded (a test's slow socket, say); set it before the session sends
    // from other threads.
    std::function<void(const std::string&)> onSend;

    // Everything sent since the last call, decoded.
    std::vector<Sent> take() {
        std::vector<std::string> d;
        {
            std::lock_guard<std::mutex> l(m_);
            d.swap(datagrams_);
        }
        std::vector<Sent> out;
        for (auto& dg : d) {
            std::string content = deShufPacket(dg, qor::datagramKeyText());
            EXPECT_FALSE(content.empty());
            if (content.empty()) continue;
            Sent s;
            s.channel = uint8_t(content[0]);
            if (s.channel == 0) {
                s.header = decodePacketHeader(content.substr(1));
                s.body = content.substr(1 + SESSION_HEADER_SIZE);
            } else {
                s.body = content.substr(1);
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    static std::vector<Sent> only(const std::vector<Sent>& v, uint8_t cmdtype) {
        std::vector<Sent> r;
        for (auto& s : v)
            if (s.channel == 0 && s.header.cmdtype == cmdtype) r.push_back(s);
        return r;
    }

    // Plain fields of a sealed control body (after the seqId).
    std::string open(const Sent& s) {
        auto p = openControlBody(sessionKey, s.header.seqId, s.body);
        EXPECT_TRUE(p.has_value());
        return p.value_or("");
    }

    // Reads the session key out of a handshake request.
    Sent learnHandshake(const Sent& req) {
        auto q = decodeHandshakeRequest(req.body);
        clientPub = q.clientKey;
        std::string text =
            sharedKeyDecrypt(q.sealed, server_.priv, q.clientKey, seqIdIvText(req.header.seqId));
        auto f = decodeHandshakeFieldsText(text);
        sessionKey = f.sessionKey;
        lastDeviceId = f.deviceId;
        return req;
    }

    // Starts the handshake without waiting and returns its request.
    Sent startHandshake() {
        session->asyncStartSession();
        auto reqs = only(take(), CMD_SESSION_INIT_REQ);
        EXPECT_EQ(reqs.size(), 1u);
        if (reqs.empty()) return {};
        return learnHandshake(reqs[0]);
    }

    void deliver(const std::string& content, const sockaddr_in& from) {
        std::string dg = shufPacket(content, qor::datagramKeyText(), defaultRand());
        session->handleRcvedUdpPacket(dg, from, sockaddr_in6{}, true, nullptr);
    }
    void deliver(const std::string& content) { deliver(content, ipv4Addr("127.0.0.1", kServerPort)); }

    // A sealed control packet from the server.
    void sendControl(uint8_t cmdtype, uint32_t seqId, const std::string& fields, uint64_t sid) {
        SessionPacketHeader h;
        h.seqId = seqId;
        h.cmdtype = cmdtype;
        h.sessionId = sid;
        deliver(std::string(1, '\0') + buildSealedPacket(h, sessionKey, fields));
    }
    void sendControl(uint8_t cmdtype, uint32_t seqId, const std::string& fields) {
        sendControl(cmdtype, seqId, fields, sid);
    }
    void sendClear(uint8_t cmdtype, uint32_t seqId, const std::string& body, uint64_t sessionId) {
        SessionPacketHeader h;
        h.seqId = seqId;
        h.cmdtype = cmdtype;
        h.sessionId = sessionId;
        deliver(std::string(1, '\0') + encodePacketHeader(h) + body);
    }

    void replyHandshake(const Sent& req, uint64_t sessionId, uint32_t seqId = 900000) {
        HandshakeReply r;
        r.clientKeyEcho = clientPub;
        r.sessionId = sessionId;
        r.requestSeqId = req.header.seqId;
        sendControl(CMD_SESSION_INIT_RSP, seqId, encodeHandshakeReply(r), sessionId);
    }

    // Full start through startSession (the owner's road): connected with id `sid`.
    void connect() {
        auto fut = std::async(std::launch::async, [this] { return session->startSession(queue); });
        Sent req;
        const bool seen = qor::testing::support::eventually(
            [&] {
                auto reqs = only(take(), CMD_SESSION_INIT_REQ);
                if (reqs.empty()) return false;
                req = learnHandshake(reqs[0]);
                return true;
            },
            std::chrono::seconds(5));
        ASSERT_TRUE(seen);
        clock.advance(100);  // a 100 ms handshake round trip
        replyHandshake(req, sid);
        ASSERT_TRUE(fut.get());
        ASSERT_EQ(session->sessionId(), sid);
        take();
    }

    // Server reply to call reqId, whole.
    void replyCall(uint32_t reqId, const std::string& body, uint8_t cmdtype = CMD_RPC_RSP) {
        sendControl(cmdtype, nextServerSeq++, encodeMessageFields(reqId, qor::compressBody(body)));
    }

    FakeClock clock;
    std::atomic<bool> sinkOk{true};
    // Runs inside each resolution of the server's name.
    std::function<void()> onResolve;
    std::shared_ptr<UdpClientSession> session;
    std::shared_ptr<SessionEventQueue> queue;
    std::string sessionKey;
    std::string clientPub;
    std::string lastDeviceId;
    uint64_t sid = 0x1122334455667788ull;
    uint32_t nextServerSeq = 500;
    EccKeyPair server_;

private:
    std::mutex m_;
    std::vector<std::string> datagrams_;
};

// Records completions; thread-safe.
class RecordingCallback : public RpcCallback {
public:
    void onResult(const std::string& body) override {
        std::lock_guard<std::mutex> l(m_);
        results.push_back(body);
    }
    void onError(int32_t code, const std::string& reason) override {
        std::lock_guard<std::mutex> l(m_);
        errors.emplace_back(code, reason);
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m_);
        return results.size() + errors.size();
    }
    std::vector<std::string> results;
    std::vector<std::pair<int32_t, std::string>> errors;

private:
    std::mutex m_;
};

}  // namespace qor::udpcomm::testing
