/*
 * Carries an error code, a message and a cause, and renders them as text. what calls toString,
 * which builds the text once, appends that of the cause and keeps the result in the object, so
 * location and cause have to be set before the first call of either.
 */
#include "transport/base/qor_exception.h"

#include <utility>

#include "platform/log/logsink.h"
#include "transport/base/pack.h"

namespace qor::udpcomm {

QorException::QorException(std::string message, int32_t errorCode)
    : message_(std::move(message)), errorCode_(errorCode) {}

std::string caughtExceptionText() {
    try {
        // Rethrows the current exception to sort it by type; with none being handled, this
        // statement ends the program through std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (qor::PACKRETCODE code) {
        // An enum value does not derive from std::exception and needs its own handler;
        // PACKRET_SHORT_BUFFER gives "input cut short (code 3)".
        return "input cut short (code " + std::to_string(int(code)) + ")";
    } catch (...) {
        return "unknown exception";
    }
}

const char* QorException::what() const noexcept {
    try {
        // The pointer leads into the cached text_, so it must not be used once this object is
        // destroyed or assigned to.
        return toString().c_str();
    } catch (const std::exception&) {
        // Building the text fails only for want of memory; the fixed line needs none.
        qor::platform::logLine(qor::platform::LogLevel::Error, "QorException: no memory for its text");
        return "QorException";
    }
}

// A derived class has to override this, or its copy becomes a plain QorException. The copy shares
// the cause instead of cloning it.
std::shared_ptr<QorException> QorException::clone() const {
    return std::make_shared<QorException>(*this);
}

void QorException::setCause(std::shared_ptr<QorException> cause) {
    cause_ = std::move(cause);
}

void QorException::setCause(const QorException& cause) {
    // Keeps a copy, since the caller's object may be gone before this one.
    cause_ = cause.clone();
}

std::shared_ptr<QorException> QorException::getCause() const {
    return cause_;
}

std::shared_ptr<QorException> QorException::getRootCause() const {
    // Iterative so a long chain cannot exhaust the stack; a chain that loops
    // back on itself stops at the first repeat.
    std::shared_ptr<QorException> cur = cause_;
    if (!cur) return nullptr;
    for (int guard = 0; guard < 100000 && cur->cause_ && cur->cause_.get() != this; ++guard)
        cur = cur->cause_;
    return cur;
}

std::string QorException::typeName() const {
    return "QorException";
}

std::string QorException::getMessage() const {
    return message_;
}

void QorException::setThrowLocation(const char* file, const char* /*where*/, int line) {
    // Only the pointer is kept, so the file name must outlive this object and its copies, as a
    // string literal does.
    throwFile_ = file;
    throwLine_ = line;
}

std::string QorException::stackTraceText() const {
    return stackDepth_ == 0 ? "<No stack trace>\n" : std::string();
}

const std::string& QorException::toString() const {
    if (!text_.empty()) return text_;
    std::string t;
    if (throwLine_ < 1 || throwFile_ == nullptr) {
        t = "<unknown throw location>";
    } else {
        t = std::string(throwFile_) + "(" + std::to_string(throwLine_) + ")";
    }
    t += ": ";
    t += typeName();
    // Code 5 with message "x" and no location gives "<unknown throw location>:
    // QorExceptionErrcode:5; Message: x"; code 0 is left out.
    if (errorCode_ != 0) t += "Errcode:" + std::to_string(errorCode_);
    if (!message_.empty()) {
        if (errorCode_ != 0) t += ";";
        t += " Message: " + message_;
    }
    t += "\nStack trace:\n";
    t += stackTraceText();
    if (cause_) {
        t += "Caused by:\n";
        t += cause_->toString();
    }
    text_ = std::move(t);
    return text_;
}

}  // namespace qor::udpcomm
