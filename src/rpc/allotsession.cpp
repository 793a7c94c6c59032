// The allotment call over a session of its own: handshake, one "proxy" call,
// then the close message and the end of the session on every way out.
#include "rpc/allotsession.h"

#include <exception>

#include "rpc/sessionowner.h"
#include "transport/base/client_info.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"

namespace qor {

namespace {

class SessionAllotTransport : public IAllotTransport {
public:
    explicit SessionAllotTransport(udpcomm::UdpSessionOptions tmpl) : template_(std::move(tmpl)) {}

    bool call(const AllotTarget& target, const std::string& serverKey, const std::string& envelope,
              std::string& reply) override {
        udpcomm::UdpSessionOptions opts = template_;
        opts.deviceId = deviceId();
        opts.appId = 22;
        opts.netType = 3;
        auto session = std::make_shared<udpcomm::UdpClientSession>(serverKey, target.parts.host,
                                                                   target.parts.port, opts);
        session->setLogCallback([](const std::string&) {});
        auto& mgr = udpcomm::ResendPacketSessionMgr::getInstance();
        mgr.RegistConnect(session);
        auto events = std::make_shared<udpcomm::SessionEventQueue>();  // its events are not needed
        if (!session->startSession(events)) {
            mgr.UnRegistSession(session);
            session->destroy();
            return false;
        }
        bool ok = true;
        try {
            reply = session->sendRpc("proxy", envelope, 10000);
        } catch (const std::exception&) {
            // QorException when the call fails or times out; the session ends below either way.
            logDroppedException("allotment call");
            ok = false;
        }
        session->sendSessionClose();
        mgr.UnRegistSession(session);
        session->destroy();
        return ok && !reply.empty();
    }

private:
    udpcomm::UdpSessionOptions template_;
};

}  // namespace

std::shared_ptr<IAllotTransport> makeSessionAllotTransport() {
    return std::make_shared<SessionAllotTransport>(udpcomm::UdpSessionOptions{});
}

std::shared_ptr<IAllotTransport> makeSessionAllotTransport(
    const udpcomm::UdpSessionOptions& sessionTemplate) {
    return std::make_shared<SessionAllotTransport>(sessionTemplate);
}

}  // namespace qor
