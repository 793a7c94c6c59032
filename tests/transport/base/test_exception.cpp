/*
 * Pins down the exact text QorException renders and how causes are linked. One test builds
 * exceptions from code and message pairs and compares the rendered text with the accessors; the
 * other chains three exceptions, follows them to the root cause and shows that the text is cached
 * once built. Expected strings are put together from the two constants below.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transport/base/qor_exception.h"

namespace qor::udpcomm {
namespace {

// No separator ends the head: a code follows it directly, as in "QorExceptionErrcode:258", while a
// message brings its own leading space.
const std::string kHead = "<unknown throw location>: QorException";
const std::string kStack = "\nStack trace:\n<No stack trace>\n";

TEST(QorException, RendersCodeAndMessage) {
    struct Case {
        int code;
        const char* message;
        std::string text;
    };
    // Code 0 and an empty message each drop their part, and the semicolon appears only when both
    // are present.
    const Case cases[] = {
        {0, "", kHead + kStack},
        {0, "abc", kHead + " Message: abc" + kStack},
        {-1, "abc", kHead + "Errcode:-1; Message: abc" + kStack},
        {258, "", kHead + "Errcode:258" + kStack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QorException e(c.message, c.code);
        EXPECT_EQ(std::string(e.what()), c.text);
        EXPECT_EQ(e.toString(), c.text);
        EXPECT_EQ(e.errorCode(), c.code);
        EXPECT_EQ(e.getMessage(), c.message);
    }
    QorException located("m", 1);
    located.setThrowLocation("session.cpp", "sendRpc", 42);
    EXPECT_EQ(located.toString(), "session.cpp(42): QorExceptionErrcode:1; Message: m" + kStack);
}

TEST(QorException, CauseChainAndCachedText) {
    auto c = std::make_shared<QorException>("inner", 3);
    auto b = std::make_shared<QorException>("", 258);
    b->setCause(c);
    QorException a("outer", -1);
    a.setCause(*b);  // by reference: a clone, sharing c

    EXPECT_EQ(std::string(a.what()), kHead + "Errcode:-1; Message: outer" + kStack + "Caused by:\n" + kHead +
                                         "Errcode:258" + kStack + "Caused by:\n" + kHead +
                                         "Errcode:3; Message: inner" + kStack);
    ASSERT_TRUE(a.getCause());
    EXPECT_NE(a.getCause().get(), b.get());
    EXPECT_EQ(a.getRootCause().get(), c.get());
    EXPECT_EQ(b->getRootCause().get(), c.get());
    // The end of the chain has no root cause: the result is null, not the exception itself.
    EXPECT_EQ(c->getRootCause(), nullptr);

    // The text is built once: a cause set later does not show, nor in a clone.
    QorException lone("x", 0);
    // This call builds the text, so it has to come before setCause.
    std::string first = lone.what();
    lone.setCause(c);
    EXPECT_EQ(std::string(lone.what()), first);
    EXPECT_EQ(lone.clone()->toString(), first);
    EXPECT_EQ(lone.typeName(), "QorException");

    // Thrown and caught as the standard exception.
    try {
        throw QorException("", 258);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), kHead + "Errcode:258" + kStack);
    }
}

}  // namespace
}  // namespace qor::udpcomm
