/*
 * Holds the recorder's per-channel queries and the loopback fixture's session handling. The
 * recorder filters or regroups what its call log holds. In the fixture, startServer comes first,
 * because sessions take their port and default key from the running server. Sessions made through
 * the fixture are kept in sessions_, and TearDown closes them before it drops the server.
 */
#include <random>

#include "protos/proto_io.h"
#include "transport/session/session_mgr.h"
#include "testing/sessions/channel_recorder.h"
#include "testing/sessions/loopback_sessions.h"

namespace qor::testing {

std::vector<std::string> ChannelRecorder::got(uint8_t id) const {
    std::vector<std::string> out;
    for (const Packet& p : log_.calls())
        if (p.first == id) out.push_back(p.second);
    return out;
}

bool ChannelRecorder::waitUntil(const std::function<bool(ByChannel&)>& done,
                                std::chrono::milliseconds limit) const {
    // The map is built anew for each check, so done may index a channel that has no packets yet,
    // which inserts an empty list, without touching the record. The limit goes on unscaled because
    // the log scales it.
    return log_.waitUntil(
        [&](const std::vector<Packet>& packets) {
            ByChannel byChannel;
            for (const Packet& p : packets)
                byChannel[p.first].push_back(p.second);
            return done(byChannel);
        },
        limit);
}

}  // namespace qor::testing

namespace qor::testsrv {

namespace uc = qor::udpcomm;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g());
    return s;
}

std::shared_ptr<uc::UdpClientSession> loopbackSession(AccessServer& server, uc::UdpSessionOptions opts,
                                                      const std::string& serverKey) {
    // Replaces any localAddress the caller put in opts.
    opts.localAddress = [] { return std::optional<uc::LocalBind>(uc::LocalBind{"127.0.0.1", ""}); };
    auto s = uc::UdpClientSession::create("udp://127.0.0.1:" + std::to_string(server.local().port),
                                          serverKey.empty() ? server.core().publicKey() : serverKey, opts);
    // A session that could not be created is not registered, and the caller gets the null pointer.
    if (s) uc::ResendPacketSessionMgr::getInstance().RegistConnect(s);
    return s;
}

void closeSession(const std::shared_ptr<uc::UdpClientSession>& s) {
    // The goodbye goes out while the session is still usable, so it precedes destroy. The pointer
    // must not be null.
    s->sendSessionClose();
    s->destroy();
    uc::ResendPacketSessionMgr::getInstance().UnRegistSession(s);
}

void LoopbackSessionTest::SetUp() {
    qor::proto::initSchema();
}

void LoopbackSessionTest::TearDown() {
    // Sessions go first so that the server still exists when their goodbyes are sent.
    for (auto& s : sessions_)
        closeSession(s);
    sessions_.clear();
    server_.reset();
}

void LoopbackSessionTest::startServer(const ServerConfig& cfg, const std::string& altAddress) {
    server_ = std::make_unique<AccessServer>(cfg);
    // A failed assertion returns from this function only; the calling test runs on unless it
    // checks for the fatal failure.
    ASSERT_TRUE(server_->start("127.0.0.1", 0, altAddress)) << server_->error();
}

std::shared_ptr<uc::UdpClientSession> LoopbackSessionTest::newSession(uc::UdpSessionOptions opts,
                                                                      const std::string& serverKey) {
    auto s = loopbackSession(*server_, std::move(opts), serverKey);
    if (s) sessions_.push_back(s);
    return s;
}

std::shared_ptr<uc::UdpClientSession> LoopbackSessionTest::startedSession(
    uc::UdpSessionOptions opts, std::shared_ptr<uc::SessionEventQueue> queue) {
    if (!queue) queue = std::make_shared<uc::SessionEventQueue>();
    auto s = newSession(std::move(opts));
    // A session that fails to start is already in sessions_, so TearDown still closes it although
    // the caller gets nullptr.
    if (!s || !s->startSession(queue)) return nullptr;
    return s;
}

}  // namespace qor::testsrv
