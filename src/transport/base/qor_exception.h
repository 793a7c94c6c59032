#pragma once
// The session transport's exception: an error code, a message, a throw
// location and an optional cause, rendered with the whole cause chain by
// what(). The text is built on first use and cached.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace qor::udpcomm {

// What the exception being handled says: what() of a std::exception (a
// QorException included), the code of a pack reader's PACKRETCODE, or
// "unknown exception". Call only inside a catch block; for the catch-alls
// of thread entry points and callbacks, which log this and go on.
std::string caughtExceptionText();

class QorException : public std::exception {
public:
    QorException(std::string message, int32_t errorCode);
    QorException(const QorException&) = default;
    QorException& operator=(const QorException&) = default;
    ~QorException() override = default;

    const char* what() const noexcept override;
    virtual std::shared_ptr<QorException> clone() const;
    virtual void setCause(std::shared_ptr<QorException> cause);
    virtual void setCause(const QorException& cause);
    virtual std::shared_ptr<QorException> getCause() const;
    virtual std::shared_ptr<QorException> getRootCause() const;
    virtual std::string typeName() const;
    virtual std::string getMessage() const;

    int32_t errorCode() const { return errorCode_; }
    // `where` is accepted for callers that have it; the text does not use it.
    void setThrowLocation(const char* file, const char* where, int line);
    const std::string& toString() const;
    std::string stackTraceText() const;

private:
    std::shared_ptr<QorException> cause_;
    std::string message_;
    int32_t errorCode_;
    const char* throwFile_ = nullptr;
    int32_t throwLine_ = -1;
    int32_t stackDepth_ = 0;
    mutable std::string text_;
};

}  // namespace qor::udpcomm
