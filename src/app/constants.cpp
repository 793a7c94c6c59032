/*
 * Hands out process-wide texts and settings by reference and sets off the building of the start-up
 * objects. An accessor builds its static on the first call and returns that same object
 * afterwards.
 */
#include "app/constants.h"

#include "app/user_center.h"
#include "protos/proto_io.h"

namespace qor::app {

#define QOR_CONST_TEXT(fn, text)          \
    const std::string& fn() {             \
        static const std::string s{text}; \
        return s;                         \
    }

QOR_CONST_TEXT(kMethodGetClusterRegions, "allot.GetClusterRegions")
QOR_CONST_TEXT(kMethodAllot, "allot.Allot")
QOR_CONST_TEXT(kMethodGetUserStatus, "account.GetUserStatus")
QOR_CONST_TEXT(kMethodGetAccessServer, "account.GetAccessServer")
QOR_CONST_TEXT(kMethodLogoutDevice, "account.LogoutDevice")
QOR_CONST_TEXT(kMethodSendSmsCode, "signup.SignupSendSmsCode")
QOR_CONST_TEXT(kMethodSignupBySmsCode, "signup.SignupBySmsCode")
QOR_CONST_TEXT(kMethodCreateOrder, "charge.createOrder")
QOR_CONST_TEXT(kMethodGetAppConfig, "config.GetAppConfig")
QOR_CONST_TEXT(kMethodGetChargeProductList, "charge.getChargeProductList")
QOR_CONST_TEXT(kMethodGetPayOrderHistory, "charge.getPayOrderHistory")
QOR_CONST_TEXT(kMethodLoginByEmail, "signup.LoginByEmail")
QOR_CONST_TEXT(kMethodResetPassword, "signup.ResetPassword")
QOR_CONST_TEXT(kMethodForgetPassword, "signup.ForgetPassword")
QOR_CONST_TEXT(kMethodActiveByEmail, "signup.ActiveByEmail")

#undef QOR_CONST_TEXT

void initStaticObjects() {
    // The schema check comes ahead of the objects below. Results are dropped, since the calls are
    // made only to have the objects built.
    proto::initSchema();
    UserCenter::instance();
    MainDialogMessageNotify::instance();
    dataChannelReceiver();
    accessNotifyReceiver();
}

// The reference is writable and takes no lock, so replace settings before other threads read them.
BuildSettings& buildSettings() {
    static BuildSettings s;
    return s;
}

}  // namespace qor::app
