#pragma once
// The lines of the engine's log while a LogLines lives: every line written
// through the log (the file still gets them), in order, from any thread.
// One at a time: it takes the log's output callback for itself.

#include <mutex>
#include <string>

#include "common/tunproxy/base/error.h"

namespace qor::testing {

class LogLines {
public:
    LogLines() {
        cb_.arg = this;
        cb_.func = [](void* arg, unsigned, const char* text) {
            auto* self = static_cast<LogLines*>(arg);
            std::lock_guard lock(self->mutex_);
            self->text_.append(text).append("\n");
        };
        tunproxy::log_output_callback_set(&cb_);
    }
    ~LogLines() { tunproxy::log_output_callback_set(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    bool has(const std::string& part) const {
        std::lock_guard lock(mutex_);
        return text_.find(part) != std::string::npos;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    tunproxy::log_output_callback cb_;
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace qor::testing
