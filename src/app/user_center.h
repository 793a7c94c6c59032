#pragma once
// The session state shared by the windows and the connect road (UserCenter),
// the main window's handle (MainDialogMessageNotify), and the application's
// side of the access client: its notify and data-channel receivers and the
// callback that carries adapter packets into it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/connection_state.h"
#include "app/services.h"
#include "transport/base/interfaces.h"
#include "app/port/window_port.h"
#include "userdata.pb.h"

namespace qor::app {

class UserCenter {
public:
    static std::shared_ptr<UserCenter> instance();

    // Written by the UI thread and the access client's connect thread.
    std::atomic<bool> signedIn{false};
    std::atomic<bool> accessLoggedIn{false};
    std::atomic<bool> suspendedWhileConnected{false};
    std::atomic<bool> resumed{false};
    std::atomic<bool> tunRoutesReady{false};
    // UI thread only.
    // Where the user's connection stands (a lost login being re-established
    // included): the one record of it.
    ConnectionState connection;
    int32_t countryCode = 86;
    int64_t phoneNumber = 0;
    ::app::UserProfileStatusPB status;
};

class MainDialogMessageNotify {
public:
    static std::shared_ptr<MainDialogMessageNotify>& instance();

    void setWindow(app::WindowHandle window) { window_.store(window); }
    app::WindowHandle window() const { return window_.load(); }
    // Posts to the main window; dropped while there is none.
    bool post(unsigned message, uintptr_t wParam, intptr_t lParam) const;

private:
    std::atomic<app::WindowHandle> window_{nullptr};
};

// Writes the packets of the logged-in session into the adapter.
class IAccessDataChannelProtocolImpl final : public IAccessDataChannelProtocol {
public:
    explicit IAccessDataChannelProtocolImpl(std::shared_ptr<TunnelPort> tunnel)
        : tunnel_(std::move(tunnel)) {}
    void onData(int channelId, const std::string& packet) override;

private:
    std::shared_ptr<TunnelPort> tunnel_;
};

// The access client's reports: flags, traces and the connection-state post.
class IUdpAccessClientProtocoImpl final : public IUdpAccessClientProtocol {
public:
    IUdpAccessClientProtocoImpl(std::shared_ptr<AccessPort> access,
                                std::shared_ptr<IAccessDataChannelProtocol> dataChannel)
        : access_(std::move(access)), dataChannel_(std::move(dataChannel)) {}

    void OnNotify(const std::string& method, const std::string& body) override;
    void OnLoginFail(int code, const std::string& msg, const std::string& wanIp, const std::string& ipCountry,
                     const std::string& ext) override;
    void OnLoginSuccess(const std::string& wanIp, const std::vector<std::string>& servers,
                        const std::string& ipCountry, const std::string& ext) override;
    void OnLogining() override;
    void OnLoginRefused(const std::string& reason) override;
    void OnLoginLost() override;

private:
    std::shared_ptr<AccessPort> access_;
    std::shared_ptr<IAccessDataChannelProtocol> dataChannel_;
};

// The process-wide receivers, made from appServices() on first use.
std::shared_ptr<IAccessDataChannelProtocolImpl> dataChannelReceiver();
std::shared_ptr<IUdpAccessClientProtocoImpl> accessNotifyReceiver();

// The adapter read thread's packet callback: IPv4 packets with a 20-byte
// header (first byte 0x45) go to channel 1; others are dropped.
void forwardTunPacket(const std::string& packet);

}  // namespace qor::app
