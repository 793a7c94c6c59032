#pragma once
// Process-wide constant texts and build settings. Each is a function-local
// static built on first use, so no object depends on the order in which
// other translation units are initialised.

#include <string>

namespace qor::app {

// RPC method names.
const std::string& kMethodGetClusterRegions();  // "allot.GetClusterRegions"
const std::string& kMethodAllot();              // "allot.Allot"
const std::string& kMethodGetUserStatus();      // "account.GetUserStatus"
const std::string& kMethodGetAccessServer();    // "account.GetAccessServer"
const std::string& kMethodLogoutDevice();       // "account.LogoutDevice"
const std::string& kMethodSendSmsCode();        // "signup.SignupSendSmsCode"
const std::string& kMethodSignupBySmsCode();    // "signup.SignupBySmsCode"
const std::string& kMethodCreateOrder();        // "charge.createOrder"
const std::string& kMethodGetAppConfig();       // "config.GetAppConfig"
const std::string& kMethodGetChargeProductList();
const std::string& kMethodGetPayOrderHistory();
const std::string& kMethodLoginByEmail();
const std::string& kMethodResetPassword();
const std::string& kMethodForgetPassword();
const std::string& kMethodActiveByEmail();

// Build settings of the service (replaceable at start-up, before use).
struct BuildSettings {
    std::string serviceHost = "svc.invalid";  // sent as the cluster-region "domain"
    std::wstring downloadUrl = L"https://download.invalid/";
};
BuildSettings& buildSettings();

// Builds the process-wide objects of the start-up (message schema check,
// user centre, window-handle holder, access-client receivers) once; safe to
// call again.
void initStaticObjects();

// "app.ini" sections and keys.
namespace ini {
inline constexpr const wchar_t* kUser = L"user";
inline constexpr const wchar_t* kApp = L"app";
inline constexpr const wchar_t* kUpdate = L"update";
inline constexpr const wchar_t* kVpnConfig = L"vpnconfig";
inline constexpr const wchar_t* kGames = L"games";
inline constexpr const wchar_t* kGeneral = L"General";

inline constexpr const wchar_t* kDeviceId = L"deviceID";
inline constexpr const wchar_t* kLastLoggedInUser = L"lastLoggedInUser";
inline constexpr const wchar_t* kLastCountryCode = L"lastCountryCode";
inline constexpr const wchar_t* kLastCountryCodeData = L"lastCountryCodeData";
inline constexpr const wchar_t* kToken = L"token";
inline constexpr const wchar_t* kServers = L"servers";
inline constexpr const wchar_t* kUid = L"uid";
inline constexpr const wchar_t* kHidePrivacy = L"hidePrivacy";
inline constexpr const wchar_t* kUpdateTime = L"updateTime";
inline constexpr const wchar_t* kSkipTime = L"skipTime";
inline constexpr const wchar_t* kSkipVersion = L"skipVersion";
inline constexpr const wchar_t* kMinVersion = L"minVersion";
inline constexpr const wchar_t* kMaxVersion = L"maxVersion";
inline constexpr const wchar_t* kUpdateInfo = L"updateInfo";
inline constexpr const wchar_t* kDownloadUrl = L"downloadUrl";
inline constexpr const wchar_t* kIsGameAcc = L"isGameAcc";
inline constexpr const wchar_t* kGameConfigVersion = L"gameConfigVersion";
inline constexpr const wchar_t* kGameName = L"gameName";
inline constexpr const wchar_t* kGameUrl = L"gameUrl";
inline constexpr const wchar_t* kForceUpdate = L"forceUpdate";
inline constexpr const wchar_t* kProcessId = L"processId";
}  // namespace ini

}  // namespace qor::app
