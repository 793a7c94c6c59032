/*
 * Maps a server result code to the text the user sees. loginFailureText handles the login client's
 * special codes, asks errorCodeToText for the rest, and falls back to a message with the number
 * when that text says nothing specific.
 */
#include "app/error_text.h"

#include "errorcode.pb.h"
#include "transport/base/interfaces.h"

namespace qor::app {

std::wstring errorCodeToText(int32_t code) {
    if (!::app::ErrorCode_IsValid(code)) return L"未明确其他错误";
    switch (code) {
        case 1:
            return L"服务器错误";
        case 2:
            return L"数据库错误";
        case 3:
            return L"Request includes incorrect parameters";
        case 4:
            return L"Lack of operate permission";
        case 5:
            return L"Account does not exist";
        case 6:
            return L"Account existed";
        case 101:
            return L"Invalid device type";
        case 102:
            return L"Invalid version";
        case 204:
            return L"会员已经过期";
        case 205:
            return L"Operation too frequent";
        case 206:
            return L"Incorrect verification code";
        case 207:
            return L"设备激活达到上限";
        case 208:
            return L"Incorrect login token";
        case 209:
            return L"Expired verification code";
        case 210:
            return L"Traffic Exceed";
        case 301:
            return L"This device already registered several account.";
        case 305:
            return L"Unsupported Region";
        case 410:
            return L"验证码错误或已失效";
        // These codes give an empty text, which loginFailureText treats as having no text of their
        // own.
        case 4002:
        case 5001:
        case 6001:
        case 6002:
        case 6004:
        case 19001:
        case 19002:
        case 19003:
            return L"";
        default:
            return L"未知错误";
    }
}

std::wstring loginFailureText(int32_t code) {
    if (code == kLoginSessionClosedCode) return L"加速服务器断开了连接";
    const std::wstring text = errorCodeToText(code);
    if (code == kLoginReplyUnreadableCode) return text;
    // The literal must stay equal to the default text in errorCodeToText, or defined codes without
    // a text would lose their number. For 4002 the text is empty, so the line below shows the
    // refusal with 4002 in it.
    if (::app::ErrorCode_IsValid(code) && !text.empty() && text != L"未知错误") return text;
    return L"加速服务器拒绝登录（错误码 " + std::to_wstring(code) + L"）";
}

}  // namespace qor::app
