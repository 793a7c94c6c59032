#include "app/user_center.h"

#include <cstdio>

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
    const auto& holder = MainDialogMessageNotify::instance();
    return holder && holder->post(app::kWmConnectionState, wParam, lParam);
}
}  // namespace

void IAccessDataChannelProtocolImpl::onData(int, const std::string& packet) {
    if (tunnel_) tunnel_->writePacket(packet);
}

void IUdpAccessClientProtocoImpl::OnNotify(const std::string& method, const std::string&) {
    std::printf("OnNotify,method=%s\n", method.c_str());
    std::fflush(stdout);
}

void IUdpAccessClientProtocoImpl::OnLoginFail(int code, const std::string&, const std::string&,
                                              const std::string&, const std::string&) {
    std::printf("OnLoginFail ,ret=%d\n", code);
    std::fflush(stdout);
    postConnectionState(2, code);
    UserCenter::instance()->accessLoggedIn = false;
}

void IUdpAccessClientProtocoImpl::OnLoginSuccess(const std::string& wanIp,
                                                 const std::vector<std::string>& servers,
                                                 const std::string& ipCountry, const std::string&) {
    std::printf("OnLoginSuccess, wanIp=%s,ipcountry=%s,server=%s\n", wanIp.c_str(), ipCountry.c_str(),
                servers.empty() ? "" : servers.front().c_str());
    std::fflush(stdout);
    // The receiver is in place before the window learns of the connection.
    if (access_) access_->createLoginChannel(dataChannel_);
    postConnectionState(1, 0);
    UserCenter::instance()->accessLoggedIn = true;
}

void IUdpAccessClientProtocoImpl::OnLogining() {
    std::printf("OnLogining.....\n");
    std::fflush(stdout);
}

void IUdpAccessClientProtocoImpl::OnLoginRefused(const std::string&) {
    std::printf("OnLoginRefused\n");
    std::fflush(stdout);
    postConnectionState(app::kConnectionRefused, 0);
}

void IUdpAccessClientProtocoImpl::OnLoginLost() {
    std::printf("OnLoginLost\n");
    std::fflush(stdout);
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
    if (!packet.empty() && static_cast<unsigned char>(packet[0]) != 0x45) return;
    const auto services = appServices();
    if (services->access) services->access->sendChannelPacket(1, packet);
}

}  // namespace qor::app
