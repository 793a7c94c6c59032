// What a parse yields: verdict, fields kept, bytes written back. Each verdict
// is also checked against protoc --decode of the same bytes.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/logsink.h"
#include "protos/account.pb.h"
#include "protos/allot.pb.h"
#include "protos/appconfig.pb.h"
#include "protos/charge.pb.h"
#include "protos/httpproxyrpc.pb.h"
#include "protos/proto_io.h"
#include "protos/rpcproxy.pb.h"
#include "protos/signup.pb.h"
#include "protos/udplogin.pb.h"
#include "testing/support/support.h"
#include "tests/protos/protoc_ref.h"

namespace qor::proto {
namespace {

using google::protobuf::MessageLite;
using ::qor::testing::support::fromHex;
using ::qor::testing::support::toHex;
using testing::protocVerdict;
namespace im = com::qor::im::proto;
namespace rp = com::qor::rpcproxy::proto;

// Runs a table of hand-written wire inputs through parseMessage and compares the verdict, the
// fields that can be read afterwards and the bytes serializeMessage produces. Each row builds its
// own empty message through a factory, so rows share no message state and can use different
// message types. The same row's verdict is also demanded of protoc, which keeps the table from
// merely recording what parseMessage happens to do. Separate tests then cover what one parse per
// row cannot show: reuse of a filled message, the size limit and the runtime's log output.
struct ParseCase {
    const char* name;
    // A factory instead of a message: a unique_ptr member could not be copied, and the test
    // framework copies the rows it is given.
    std::function<std::unique_ptr<MessageLite>()> make;
    std::string input;  // hex
    ParseResult expected;
    // The test looks at the pointer, not the text: nullptr skips the comparison, while a non-null
    // string is compared even if it stands for no bytes.
    const char* rewritten;                          // hex of the message encoded again, nullptr: not checked
    // Runs whatever the verdict was, so a row can state what stays readable after an incomplete or
    // malformed input.
    std::function<void(const MessageLite&)> check;  // fields as read, may be empty
};

// Hides the concrete type behind MessageLite, which lets one table hold rows of unrelated
// messages.
template <typename T>
std::function<std::unique_ptr<MessageLite>()> of() {
    return [] { return std::make_unique<T>(); };
}

// Wraps a typed check for the untyped table. The static_cast is not verified at run time, so T
// must be the type the same row passes to of(); a mismatch would compile and be undefined
// behaviour.
template <typename T>
std::function<void(const MessageLite&)> expect(std::function<void(const T&)> f) {
    return [f](const MessageLite& m) { f(static_cast<const T&>(m)); };
}

// Builds the nested group inputs. 0B is 1*8+3, the start of a group in field 1, and 0C is its end,
// so 101 of each nest one level beyond the limit of 100 while 50 stay within it. The space at the
// end of the repeated piece keeps the hex pairs apart.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

const std::vector<ParseCase>& cases() {
    // To read the inputs: a tag is field number * 8 + wire type, where type 0 is a varint and 2 a
    // length followed by that many bytes. So 08 is field 1 as a varint and 12 is field 2 with a
    // length. Larger tags are varints themselves: F8 06 is 0x78 + 6*128 = 888, field 111 type 0,
    // and 9A 06 is 794, field 99 type 2. A negative int32 is sign-extended to 64 bits, which is
    // why -1 takes ten bytes.
    static const std::vector<ParseCase> kCases = {
        {"EmptyInputNoRequiredFields", of<app::AllotRequest>(), "", ParseResult::Ok, "", {}},
        {"EmptyInputWithRequiredField", of<app::GetUserStatusRequest>(), "", ParseResult::MissingRequired, "",
         expect<app::GetUserStatusRequest>([](auto& m) { EXPECT_FALSE(m.has_uid()); })},
        {"UnknownVarintMovedBehindKnown", of<app::GetUserStatusRequest>(), "F8 06 05 10 01", ParseResult::Ok,
         "10 01 F8 06 05", expect<app::GetUserStatusRequest>([](auto& m) { EXPECT_EQ(m.uid(), 1u); })},
        {"UnknownBytesKept", of<rp::RpcProxyResponse>(), "08 00 9A 06 02 68 69 12 01 61", ParseResult::Ok,
         "08 00 12 01 61 9A 06 02 68 69",
         expect<rp::RpcProxyResponse>([](auto& m) { EXPECT_EQ(m.body(), "a"); })},
        // The send-code reply read as the sign-in reply: field 2 is a varint
        // there, so it cannot be `profile`.
        {"WrongWireTypeBecomesUnknown", of<app::SignupBySmsCodeResponse>(), "08 00 10 07", ParseResult::Ok,
         "08 00 10 07", expect<app::SignupBySmsCodeResponse>([](auto& m) {
             // Presence is separate from value: 08 00 sends a zero, and the field still counts as
             // set.
             EXPECT_TRUE(m.has_code());
             EXPECT_EQ(m.code(), 0);
             EXPECT_FALSE(m.has_profile());
         })},
        {"ScalarTwiceLastWins", of<app::GetUserStatusRequest>(), "10 01 10 02", ParseResult::Ok, "10 02", {}},
        {"MessageFieldTwiceMerged", of<app::GetUserStatusResponse>(),
         "08 00 12 05 08 01 12 01 61 12 06 08 02 20 00 28 03", ParseResult::Ok,
         "08 00 12 09 08 02 12 01 61 20 00 28 03", expect<app::GetUserStatusResponse>([](auto& m) {
             // The first profile brings uid 1 and token "a", the second uid 2, field 4 and
             // expire_time 3. The later uid wins, the token survives, and the merged body has
             // 2+3+2+2 = 9 bytes. Required fields are judged on this merged result, not on each
             // occurrence.
             EXPECT_EQ(m.profile().uid(), 2u);
             EXPECT_EQ(m.profile().token(), "a");
             EXPECT_EQ(m.profile().expire_time(), 3u);
         })},
        {"RepeatedAppendsInOrder", of<app::GetAccessServerResponse>(), "08 00 12 01 61 12 01 62",
         ParseResult::Ok, "08 00 12 01 61 12 01 62", expect<app::GetAccessServerResponse>([](auto& m) {
             // ASSERT guards the indexing below. It leaves only this lambda, so the rewrite
             // comparison in the test body still runs.
             ASSERT_EQ(m.servers_size(), 2);
             EXPECT_EQ(m.servers(0), "a");
             EXPECT_EQ(m.servers(1), "b");
         })},
        {"NegativeCodeTenByteVarint", of<app::GetClusterRegionsResponse>(),
         "08 FF FF FF FF FF FF FF FF FF 01", ParseResult::Ok, "08 FF FF FF FF FF FF FF FF FF 01",
         expect<app::GetClusterRegionsResponse>([](auto& m) { EXPECT_EQ(m.code(), -1); })},
        {"EnvelopeWithFieldOfNewerSchema",
         of<rp::RpcProxyResponse>(),
         "08 00 12 01 61 30 05",
         ParseResult::Ok,
         "08 00 12 01 61 30 05",
         {}},
        // A cluster deep in the reply lacks string_3: the whole reply is
        // incomplete, but what arrived is readable.
        {"NestedClusterMissingRequired", of<app::GetClusterRegionsResponse>(),
         "08 00 12 0B 0A 01 72 12 06 0A 01 63 22 01 78", ParseResult::MissingRequired, nullptr,
         expect<app::GetClusterRegionsResponse>([](auto& m) {
             // The required-field check descends through both repeated levels: the region's 0B
             // (11) bytes are its name (3) and a cluster (2+6) that holds just "c" and "x".
             ASSERT_EQ(m.regions_size(), 1);
             ASSERT_EQ(m.regions(0).clusters_size(), 1);
             EXPECT_EQ(m.regions(0).clusters(0).cluster_name(), "c");
             EXPECT_EQ(m.regions(0).clusters(0).region(), "x");
         })},
        {"ProfileMissingRequiredField", of<app::GetUserStatusResponse>(), "08 00 12 04 08 01 28 02",
         ParseResult::MissingRequired, "08 00 12 04 08 01 28 02",
         expect<app::GetUserStatusResponse>([](auto& m) {
             // A submessage is present as soon as its tag and body arrive, even if the body is
             // incomplete.
             EXPECT_TRUE(m.has_profile());
             EXPECT_EQ(m.profile().uid(), 1u);
             EXPECT_FALSE(m.profile().has_i32_4());
         })},
        {"LoginReplyWithoutCode", of<im::DevUserLoginResponse>(), "32 03 31 2E 32",
         ParseResult::MissingRequired, nullptr, expect<im::DevUserLoginResponse>([](auto& m) {
             // The getter returns the default 0 for an absent code, the same number as a code of
             // zero that was sent. Only has_code() tells the two apart.
             EXPECT_FALSE(m.has_code());
             EXPECT_EQ(m.code(), 0);
             EXPECT_EQ(m.wan_ip(), "1.2");
         })},
        {"AllotReplyItemsWithoutCode", of<app::AllotResponse>(), "12 03 0A 01 65",
         ParseResult::MissingRequired, nullptr, expect<app::AllotResponse>([](auto& m) {
             EXPECT_EQ(m.code(), 0);
             ASSERT_EQ(m.items_size(), 1);
             EXPECT_EQ(m.items(0).endpoint(), "e");
         })},
        {"AppConfigReplyWithoutString5", of<app::GetAppConfigResponse>(),
         "08 00 12 08 08 04 12 01 6E 1A 01 63", ParseResult::MissingRequired, nullptr,
         expect<app::GetAppConfigResponse>([](auto& m) {
             ASSERT_EQ(m.datas_size(), 1);
             EXPECT_EQ(m.datas(0).version(), 4);
             EXPECT_EQ(m.datas(0).content(), "c");
         })},
        {"HttpsReplyBodyOnly",
         of<rp::VelmarRpcProxyResponse>(),
         "12 01 61",
         ParseResult::MissingRequired,
         nullptr,
         {}},
        {"ProxyRequestEmptyClientInfo",
         of<rp::RpcProxyRequest>(),
         "1A 01 6D 22 00 2A 00",
         ParseResult::MissingRequired,
         "1A 01 6D 22 00 2A 00",
         {}},
        // Undeclared fields between declared ones: written back after the
        // declared ones, in the order they arrived.
        {"UndeclaredFieldsKeepArrivalOrder",
         of<app::VipProductPB>(),
         "20 09 0A 01 61 10 01 58 01 18 02",
         ParseResult::Ok,
         "0A 01 61 10 01 18 02 20 09 58 01",
         {}},
        {"LogoutReplyWithoutCodeReadsZero", of<app::LogoutDeviceResponse>(), "10 05",
         ParseResult::MissingRequired, "10 05", expect<app::LogoutDeviceResponse>([](auto& m) {
             EXPECT_FALSE(m.has_code());
             EXPECT_EQ(m.code(), 0);
         })},
        {"OrderReplyWithoutPrepayData", of<app::CreateOrderResponse>(), "08 00 12 01 6F", ParseResult::Ok,
         "08 00 12 01 6F", expect<app::CreateOrderResponse>([](auto& m) {
             EXPECT_EQ(m.order_id(), "o");
             EXPECT_FALSE(m.has_wx_prepay());
             // Reading through an absent submessage yields the default instance, so no null check
             // is needed, and the const read does not create the field: the rewritten bytes lack
             // it.
             EXPECT_EQ(m.wx_prepay().code_url(), "");
         })},
        {"OrderReplyPrepayOnlyUrl", of<app::CreateOrderResponse>(), "08 00 22 03 42 01 75",
         ParseResult::MissingRequired, "08 00 22 03 42 01 75",
         expect<app::CreateOrderResponse>([](auto& m) { EXPECT_EQ(m.wx_prepay().code_url(), "u"); })},
        {"TruncatedVarint", of<app::GetUserStatusResponse>(), "08 96", ParseResult::Malformed, nullptr, {}},
        {"LengthBeyondInputKeepsEarlierFields", of<app::GetUserStatusResponse>(), "08 07 12 05 08 01",
         ParseResult::Malformed, nullptr, expect<app::GetUserStatusResponse>([](auto& m) {
             // 08 07 is complete and already stored when 12 05 announces five bytes with only two
             // left. Malformed therefore does not mean the message is empty.
             EXPECT_TRUE(m.has_code());
             EXPECT_EQ(m.code(), 7);
         })},
        {"TruncatedInsideNestedMessage",
         of<app::GetUserStatusResponse>(),
         "08 00 12 02 08 80",
         ParseResult::Malformed,
         nullptr,
         {}},
        {"TruncatedUnknownField",
         of<app::GetUserStatusResponse>(),
         "08 00 9A 06 05 68",
         ParseResult::Malformed,
         nullptr,
         {}},
        {"ZeroTagBeforeEnd",
         of<app::GetUserStatusResponse>(),
         "08 00 00",
         ParseResult::Malformed,
         nullptr,
         {}},
        {"EndGroupAtTopLevel",
         of<app::GetUserStatusResponse>(),
         "08 00 0C",
         ParseResult::Malformed,
         nullptr,
         {}},
        // Groups nested beyond the runtime's depth limit of 100.
        {"UnknownGroupsTooDeep",
         of<app::AllotRequest>(),
         repeat("0B ", 101) + repeat("0C ", 101),
         ParseResult::Malformed,
         nullptr,
         {}},
        {"UnknownGroupsWithinDepth",
         of<app::AllotRequest>(),
         repeat("0B ", 50) + repeat("0C ", 50),
         ParseResult::Ok,
         nullptr,
         {}},
    };
    return kCases;
}

// Keeps test names short: the case name, not a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, VerdictFieldsAndRewrite) {
    initSchema();
    const ParseCase& c = GetParam();
    const std::string bytes = fromHex(c.input);
    auto msg = c.make();
    const ParseResult got = parseMessage(bytes, *msg);
    EXPECT_STREQ(toString(got), toString(c.expected));
    // protoc finds the message by its full type name, package included. Comparing both verdicts
    // with the expected one makes a wrong table entry fail too.
    EXPECT_STREQ(toString(protocVerdict(msg->GetTypeName(), bytes)), toString(c.expected))
        << "protoc judges these bytes differently";
    // Calling an empty std::function would throw, hence the test.
    if (c.check) c.check(*msg);
    if (c.rewritten) {
        // The expected text goes through fromHex and toHex so that spacing cannot cause a
        // mismatch. Rows judged MissingRequired are compared here as well, so serializeMessage has
        // to write incomplete messages.
        EXPECT_EQ(toHex(serializeMessage(*msg), " "), toHex(fromHex(c.rewritten), " "));
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Schema, Parse, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseMessage, ClearsWhatTheMessageHeldBefore) {
    app::GetAccessServerResponse m;
    m.set_code(5);
    m.add_servers("old");
    m.set_i32_3(9);
    // The input holds a server but no code. Had the old contents been merged in, code 5 would have
    // completed the message and the list would hold "old" and "a".
    EXPECT_EQ(parseMessage(fromHex("12 01 61"), m), ParseResult::MissingRequired);
    EXPECT_FALSE(m.has_code());
    EXPECT_FALSE(m.has_i32_3());
    ASSERT_EQ(m.servers_size(), 1);
    EXPECT_EQ(m.servers(0), "a");
}

TEST(ParseMessage, SizeLimitIsInclusive) {
    // An envelope whose body makes the whole input exactly the limit parses;
    // one byte more is refused before parsing.
    rp::RpcProxyResponse big;
    big.set_code(0);
    // The overhead is 2+1+4 = 7 bytes. Four length bytes fit bodies from 2,097,152 to 268,435,455
    // bytes; with a limit outside that range the 7 changes, and the ASSERT below reports it.
    big.set_body(std::string(kMaxMessageBytes - 7, 'x'));  // 08 00, tag, 4-byte length
    std::string bytes = serializeMessage(big);
    ASSERT_EQ(bytes.size(), kMaxMessageBytes);

    rp::RpcProxyResponse out;
    EXPECT_EQ(parseMessage(bytes, out), ParseResult::Ok);
    EXPECT_EQ(out.body().size(), kMaxMessageBytes - 7);

    bytes += '\x30';  // would be a truncated field 6; refused for its size first
    EXPECT_EQ(parseMessage(bytes, out), ParseResult::Malformed);
    // The earlier successful parse left a code in this message, so the refusal has to clear the
    // message as well as skip the input.
    EXPECT_FALSE(out.has_code()) << "an over-size input must not be read at all";
}

TEST(ParseMessage, ProtobufLogLinesReachTheProgramLog) {
    initSchema();
    initSchema();  // idempotent
    std::vector<std::string> lines;
    // The text is copied because a string_view does not own its characters. The sink holds a
    // reference to the local vector, so it is replaced below before that vector goes away.
    platform::setLogSink([&](platform::LogLevel, std::string_view text) { lines.emplace_back(text); });
    // The runtime's own checked parse logs a line for the missing field.
    app::GetUserStatusRequest m;
    EXPECT_FALSE(m.ParseFromString(std::string()));
    platform::setLogSink({});
    bool found = false;
    for (const auto& l : lines) {
        // Both fragments must occur in the same line; other lines that arrive meanwhile are
        // ignored.
        if (l.find("app.GetUserStatusRequest") != std::string::npos &&
            l.find("missing required fields") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << "no protobuf line arrived in the log sink";
}

}  // namespace
}  // namespace qor::proto
