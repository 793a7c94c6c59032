// Known-answer encodings, each also checked against protoc --encode of the
// same message written as text.

#include <functional>
#include <memory>
#include <ostream>

#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include "protos/account.pb.h"
#include "protos/allot.pb.h"
#include "protos/appconfig.pb.h"
#include "protos/charge.pb.h"
#include "protos/imcommdata.pb.h"
#include "protos/proto_io.h"
#include "protos/rpcproxy.pb.h"
#include "protos/signup.pb.h"
#include "protos/udplogin.pb.h"
#include "protos/userdata.pb.h"
#include "testing/support/support.h"
#include "tests/protos/protoc_ref.h"

namespace qor::proto {
namespace {

using google::protobuf::MessageLite;
using ::qor::testing::support::fromHex;
using ::qor::testing::support::toHex;
using testing::protocEncode;
namespace im = com::qor::im::proto;
namespace rp = com::qor::rpcproxy::proto;

// One message in three forms that must agree: built through the generated setters, written as text
// for protoc, and as the bytes expected on the wire. A function is stored rather than a message,
// so the message is built when its test runs and not while the table is initialised.
struct EncodingCase {
    const char* name;
    std::function<std::unique_ptr<MessageLite>()> build;
    const char* text;      // the same message as protoc's text format
    const char* expected;  // hex
};

// T has to be named by the caller, as it cannot be deduced from a lambda. The returned function
// keeps its own copy of fill and makes a fresh message on each call; the unique_ptr<T> it returns
// converts to one of MessageLite.
template <typename T>
std::function<std::unique_ptr<MessageLite>()> make(std::function<void(T&)> fill) {
    return [fill] {
        auto m = std::make_unique<T>();
        fill(*m);
        return m;
    };
}

// To read the hex, a tag is the field number times 8 plus the wire type, 0 for a varint and 2 for
// a length followed by bytes. An empty string stands for a message with no field set, which
// encodes to no bytes.
const EncodingCase kCases[] = {
    {"AllotRequestEmpty", make<app::AllotRequest>([](auto&) {}), "", ""},
    {"AllotRequestUidAndEndpoint", make<app::AllotRequest>([](auto& m) {
         // Field 2 as a varint has the tag 10 and the value 05; field 3 as a string has the tag
         // 1A, the length 03 and then "a:1".
         m.set_uid(5);
         m.add_endpoints("a:1");
     }),
     "uid: 5 endpoints: \"a:1\"", "10 05 1A 03 61 3A 31"},
    {"RegionsResponseCodeZero", make<app::GetClusterRegionsResponse>([](auto& m) { m.set_code(0); }),
     "code: 0", "08 00"},
    {"RegionsResponseNegativeCodeTenBytes",
     make<app::GetClusterRegionsResponse>([](auto& m) { m.set_code(-1); }), "code: -1",
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"SendSmsCodeRequest", make<app::SignupSendSmsCodeRequest>([](auto& m) {
         m.set_country_code(86);
         m.set_phone(100);
     }),
     "country_code: 86 phone: 100", "08 56 10 64"},
    {"SendSmsCodeRequestLargestPhone", make<app::SignupSendSmsCodeRequest>([](auto& m) {
         // A varint carries 7 bits a byte, so 64 bits take nine full bytes and a tenth holding the
         // last bit, 01.
         m.set_country_code(86);
         m.set_phone(UINT64_MAX);
     }),
     "country_code: 86 phone: 18446744073709551615", "08 56 10 FF FF FF FF FF FF FF FF FF 01"},
    {"AppConfigRequestOneMeta", make<app::GetAppConfigRequest>([](auto& m) {
         // The nested message is prefixed with its own length, 0F: 2 + 11 bytes for the name and 2
         // for the version make 15.
         auto* meta = m.add_metas();
         meta->set_name("clustername");
         meta->set_version(3);
     }),
     "metas { name: \"clustername\" version: 3 }", "0A 0F 0A 0B 63 6C 75 73 74 65 72 6E 61 6D 65 10 03"},
    {"UserStatusRequest", make<app::GetUserStatusRequest>([](auto& m) { m.set_uid(1); }), "uid: 1", "10 01"},
    // A required field never set: encoded without it, and without failing.
    {"UserStatusRequestNoUid", make<app::GetUserStatusRequest>([](auto&) {}), "", ""},
    {"AccessServerRequestFlagOnWire", make<app::GetAccessServerRequest>([](auto& m) {
         m.set_uid(1);
         m.set_flag_3(true);
     }),
     "uid: 1 flag_3: true", "10 01 18 01"},
    // Set out of order; the encoding is still in field-number order.
    {"CreateOrderRequest", make<app::CreateOrderRequest>([](auto& m) {
         m.set_pid("abc");
         m.set_pay_type(3);
         m.set_uid(1);
     }),
     "uid: 1 pay_type: 3 pid: \"abc\"", "10 01 18 03 22 03 61 62 63"},
    // Zero and empty values that were set travel; client_info (required) is
    // missing and the rest is still encoded.
    {"LoginRequestZeroUidEmptyTokenNoClientInfo", make<im::DevUserLoginRequest>([](auto& m) {
         m.set_uid(0);
         m.set_token("");
         m.set_login_seq(1);
     }),
     "uid: 0 token: \"\" login_seq: 1", "08 00 12 00 20 01"},
    {"LoginReplyTwoByteTag", make<im::DevUserLoginResponse>([](auto& m) {
         // Field 100 with wire type 2 gives the tag 802, too large for one byte: the low 7 bits go
         // out first as A2, then 06.
         m.set_code(0);
         m.set_ext("hi");
     }),
     "code: 0 ext: \"hi\"", "08 00 A2 06 02 68 69"},
    {"ProxyRequestNoIdentityEmptyBody", make<rp::RpcProxyRequest>([](auto& m) {
         // The empty body was set, so it still travels as the tag 22 and a length of 00.
         m.set_method("allot.Allot");
         m.set_body("");
     }),
     "method: \"allot.Allot\" body: \"\"", "1A 0B 61 6C 6C 6F 74 2E 41 6C 6C 6F 74 22 00"},
    {"ClientInfoAsFilled", make<im::ClientInfo>([](auto& m) {
         // The setters run in nearly the reverse of field order, while the expected bytes start
         // with field 1, the device id.
         m.set_os_name("WIN");
         m.set_device_model("PC");
         m.set_language("cn");
         m.set_platform(3);
         m.set_app_id(22);
         m.set_os_version("10.0");
         m.set_app_version("1.0.0");
         m.set_device_id("d");
     }),
     "device_id: \"d\" app_version: \"1.0.0\" os_version: \"10.0\" app_id: 22 platform: 3 "
     "language: \"cn\" device_model: \"PC\" os_name: \"WIN\"",
     "0A 01 64 12 05 31 2E 30 2E 30 1A 04 31 30 2E 30 20 16 28 03 4A 02 63 6E 52 02 50 43 6A 03 "
     "57 49 4E"},
    {"DevInfoTimezoneEastOfUtc", make<im::VPNClientDevInfo>([](auto& m) { m.set_timezone_bias(-480); }),
     "timezone_bias: -480", "70 A0 FC FF FF FF FF FF FF FF 01"},
    {"ProfileHighFieldNumbers", make<app::UserProfileStatusPB>([](auto& m) {
         // Field 18 as a varint gives the tag 144, sent as 90 01; from field 16 up a tag needs
         // more than one byte. The zero in field 4 was set, so 20 00 is present.
         m.set_uid(1);
         m.set_i32_4(0);
         m.set_expire_time(2);
         m.set_member_level(2);
     }),
     "uid: 1 i32_4: 0 expire_time: 2 member_level: 2", "08 01 20 00 28 02 90 01 02"},
};

// Keeps test names short: the case name, not a byte dump.
void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

// Our bytes are checked against the table first and then against protoc, so a failure shows
// whether the table or the reference disagrees.
TEST_P(Encoding, MatchesKnownBytesAndProtoc) {
    initSchema();
    const EncodingCase& c = GetParam();
    auto msg = c.build();
    std::string bytes;
    ASSERT_NO_THROW(bytes = serializeMessage(*msg));
    // The expected hex is decoded and printed again, so both sides have the same format and a
    // mismatch reads as hex.
    EXPECT_EQ(toHex(bytes, " "), toHex(fromHex(c.expected), " "));
    EXPECT_EQ(serializeMessage(*msg), bytes) << "a second encoding differs";

    // The type name comes from the message itself, so the table need not repeat it. A case with a
    // new type also needs an entry in schemaFileOf, whose exception would otherwise fail the test.
    auto ref = protocEncode(msg->GetTypeName(), c.text);
    // Stops here when protoc refuses the text, showing its stderr instead of a misleading
    // difference in bytes.
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    EXPECT_EQ(toHex(ref.out, " "), toHex(bytes, " ")) << "protoc encodes this message differently";
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Schema, Encoding, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Why every sender goes through serializeMessage: the runtime's checked
// serialiser aborts the sender on a message that lacks a required field.
TEST(SerializeMessage, EncodesWhatAnIncompleteMessageHas) {
    initSchema();
    app::CreateOrderRequest m;
    m.set_uid(1);
    // Only uid is set. The throw shows the checked path refusing this very message, which the next
    // step then encodes as field 2 with the value 1.
    EXPECT_THROW((void)m.SerializeAsString(), google::protobuf::FatalException);
    std::string bytes;
    ASSERT_NO_THROW(bytes = serializeMessage(m));
    EXPECT_EQ(toHex(bytes, " "), "10 01");
}

}  // namespace
}  // namespace qor::proto
