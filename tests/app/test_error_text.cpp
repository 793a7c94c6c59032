// The text of every result code the service defines, and of codes it does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/error_text.h"

using qor::app::errorCodeToText;
using qor::app::loginFailureText;

namespace {

TEST(ErrorText, EveryCode) {
    const std::wstring unknown = L"\u672A\u77E5\u9519\u8BEF";                      // 未知错误
    const std::wstring undefined = L"\u672A\u660E\u786E\u5176\u4ED6\u9519\u8BEF";  // 未明确其他错误
    struct Row {
        int code;
        std::wstring text;
    };
    const std::vector<Row> table = {
        {1, L"\u670D\u52A1\u5668\u9519\u8BEF"},  // 服务器错误
        {2, L"\u6570\u636E\u5E93\u9519\u8BEF"},  // 数据库错误
        {3, L"Request includes incorrect parameters"},
        {4, L"Lack of operate permission"},
        {5, L"Account does not exist"},
        {6, L"Account existed"},
        {101, L"Invalid device type"},
        {102, L"Invalid version"},
        {204, L"\u4F1A\u5458\u5DF2\u7ECF\u8FC7\u671F"},  // 会员已经过期
        {205, L"Operation too frequent"},
        {206, L"Incorrect verification code"},
        {207, L"\u8BBE\u5907\u6FC0\u6D3B\u8FBE\u5230\u4E0A\u9650"},  // 设备激活达到上限
        {208, L"Incorrect login token"},
        {209, L"Expired verification code"},
        {210, L"Traffic Exceed"},
        {301, L"This device already registered several account."},
        {305, L"Unsupported Region"},
        {410, L"\u9A8C\u8BC1\u7801\u9519\u8BEF\u6216\u5DF2\u5931\u6548"},  // 验证码错误或已失效
        {4002, L""},
        {5001, L""},
        {6001, L""},
        {6002, L""},
        {6004, L""},
        {19001, L""},
        {19002, L""},
        {19003, L""},
        {0, unknown},
        {201, unknown},
        {202, unknown},
        {203, unknown},
        {302, unknown},
        {303, unknown},
        {304, unknown},
        {2001, unknown},
        {4005, unknown},
        {6003, unknown},
        {6005, unknown},
        {7, undefined},
        {211, undefined},
        {-1, undefined},
        {100, undefined},
        {306, undefined},
        {19004, undefined},
        {2147483647, undefined},
    };
    for (const auto& r : table)
        EXPECT_EQ(errorCodeToText(r.code), r.text) << r.code;
}

// A failed access login says what happened: the server ended the session
// (the client's -1), or refused the login with its code. Once every such
// failure read as the catch-all "未明确其他错误".
TEST(ErrorText, AFailedLoginSaysWhatTheServerDid) {
    struct Row {
        int code;
        std::wstring text;
    };
    const std::vector<Row> table = {
        {-1, L"加速服务器断开了连接"},
        {500, L"加速服务器拒绝登录（错误码 500）"},
        {7, L"加速服务器拒绝登录（错误码 7）"},
        {203, L"加速服务器拒绝登录（错误码 203）"},    // a defined code without a text
        {6002, L"加速服务器拒绝登录（错误码 6002）"},  // a defined code with an empty text
        {1, L"服务器错误"},
        {204, L"会员已经过期"},
        {208, L"Incorrect login token"},
        {210, L"Traffic Exceed"},
        {-2, L"未明确其他错误"},  // a reply the client could not read
    };
    for (const auto& r : table)
        EXPECT_EQ(loginFailureText(r.code), r.text) << r.code;
}

}  // namespace
