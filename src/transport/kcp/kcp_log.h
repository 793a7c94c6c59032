#pragma once
// The diagnostic texts of a KCP connection or of its manager: each one is
// formatted into at most 1,023 bytes and handed to the owner's callback;
// nothing is formatted while no callback is set. The owner's lock guards it.

#include <cstdarg>
#include <functional>
#include <string>

namespace qor::kcp {

class KcpLog {
public:
    using Callback = std::function<void(const std::string&)>;

    void setCallback(Callback cb) { callback_ = std::move(cb); }
    const Callback& callback() const { return callback_; }
    void vprint(const char* fmt, va_list ap) const __attribute__((format(printf, 2, 0)));

private:
    Callback callback_;
};

}  // namespace qor::kcp
