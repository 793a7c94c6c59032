/*
 * Links the access client to the rest of the application. Login reports become messages posted to
 * the main window and set or clear the shared accessLoggedIn flag, and packets travel both ways
 * between the tunnel adapter and the client. The shared objects are function-local statics built
 * on first use. The two receivers keep the ports that appServices() holds at that moment, so the
 * services must be in place before either is first asked for.
 */
#include "app/user_center.h"

#include "common/tunproxy/road/tun_operation.h"

namespace qor::app {

std::shared_ptr<UserCenter> UserCenter::instance() {
    static const std::shared_ptr<UserCenter> self = std::make_shared<UserCenter>();
    return self;
}

std::shared_ptr<MainDialogMessageNotify>& MainDialogMessageNotify::instance() {
    static std::shared_ptr<MainDialogMessageNotify> self = std::make_shared<MainDialogMessageNotify>();
    return self;
}

bool MainDialogMessageNotify::post(unsigned message, uintptr_t wParam, intptr_t lParam) const {
    return app::postWindowMessage(window(), message, wParam, lParam);
}

namespace {
bool postConnectionState(uintptr_t wParam, intptr_t lParam) {
    // instance() hands out the shared pointer itself by reference, so a caller can empty it; the
    // report is then dropped.
    const auto& holder = MainDialogMessageNotify::instance();
    return holder && holder->post(app::kWmConnectionState, wParam, lParam);
}
}  // namespace

// The channel number is ignored: packets from any channel go to the one adapter.
void IAccessDataChannelProtocolImpl::onData(int, const std::string& packet) {
    if (tunnel_) tunnel_->writePacket(packet);
}

// The access client's reports go to the program's log, not to the terminal
// the user started it from.
void IUdpAccessClientProtocoImpl::OnNotify(const std::string& method, const std::string&) {
    tunproxy::msgInfo("OnNotify,method=%s", method.c_str());
}

void IUdpAccessClientProtocoImpl::OnLoginFail(int code, const std::string&, const std::string&,
                                              const std::string&, const std::string&) {
    tunproxy::msgInfo("OnLoginFail ,ret=%d", code);
    // State 2 carries the failure code in lParam, where success posts state 1 with 0.
    postConnectionState(2, code);
    UserCenter::instance()->accessLoggedIn = false;
}

void IUdpAccessClientProtocoImpl::OnLoginSuccess(const std::string& wanIp,
                                                 const std::vector<std::string>& servers,
                                                 const std::string& ipCountry, const std::string&) {
    tunproxy::msgInfo("OnLoginSuccess, wanIp=%s,ipcountry=%s,server=%s", wanIp.c_str(), ipCountry.c_str(),
                      servers.empty() ? "" : servers.front().c_str());
    // The receiver is in place before the window learns of the connection.
    if (access_) access_->createLoginChannel(dataChannel_);
    postConnectionState(1, 0);
    UserCenter::instance()->accessLoggedIn = true;
}

void IUdpAccessClientProtocoImpl::OnLogining() {
    tunproxy::msgInfo("OnLogining.....");
}

// Only tells the window; accessLoggedIn keeps its value here.
void IUdpAccessClientProtocoImpl::OnLoginRefused(const std::string&) {
    tunproxy::msgInfo("OnLoginRefused");
    postConnectionState(app::kConnectionRefused, 0);
}

void IUdpAccessClientProtocoImpl::OnLoginLost() {
    tunproxy::msgInfo("OnLoginLost");
    // Cleared before the post, so a window handling the message already reads false.
    UserCenter::instance()->accessLoggedIn = false;
    postConnectionState(app::kConnectionLost, 0);
}

std::shared_ptr<IAccessDataChannelProtocolImpl> dataChannelReceiver() {
    static const auto self = std::make_shared<IAccessDataChannelProtocolImpl>(appServices()->tunnel);
    return self;
}

std::shared_ptr<IUdpAccessClientProtocoImpl> accessNotifyReceiver() {
    static const auto self =
        std::make_shared<IUdpAccessClientProtocoImpl>(appServices()->access, dataChannelReceiver());
    return self;
}

void forwardTunPacket(const std::string& packet) {
    // 0x45 is IP version 4 and a header of 5 four-byte words, 5 * 4 = 20 bytes. IPv4 with options
    // (0x46 and up) and IPv6 (0x6_) stop here.
    if (!packet.empty() && static_cast<unsigned char>(packet[0]) != 0x45) return;
    const auto services = appServices();
    if (services->access) services->access->sendChannelPacket(1, packet);
}

}  // namespace qor::app
