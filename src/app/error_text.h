#pragma once
// The text shown for a server result code.

#include <cstdint>
#include <string>

namespace qor::app {

// "未明确其他错误" for a code the service does not define, "未知错误" for a
// defined code without a text of its own, else the code's text (maybe empty).
std::wstring errorCodeToText(int32_t code);

// The text for a login the access client reports failed: the server ended
// the session, or refused the login (a code's own text when it has one,
// else the code itself).
std::wstring loginFailureText(int32_t code);

}  // namespace qor::app
