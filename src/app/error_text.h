#pragma once
// The text shown for a server result code.

#include <cstdint>
#include <string>

namespace qor::app {

// "未明确其他错误" for a code the service does not define, "未知错误" for a
// defined code without a text of its own, else the code's text (maybe empty).
std::wstring errorCodeToText(int32_t code);

}  // namespace qor::app
