// Any input, read as any of the replies the client parses: no crash, and
// whatever parses encodes to bytes that parse again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "protos/account.pb.h"
#include "protos/allot.pb.h"
#include "protos/appconfig.pb.h"
#include "protos/charge.pb.h"
#include "protos/httpproxyrpc.pb.h"
#include "protos/proto_io.h"
#include "protos/rpcproxy.pb.h"
#include "protos/signup.pb.h"
#include "protos/udplogin.pb.h"
#include "platform/log/logsink.h"

namespace {

using google::protobuf::MessageLite;

// Equal selector bytes give the same type, which the round trip below relies on when it calls this
// twice with data[0]. The remainder maps all 256 byte values onto the nine replies: byte 10 gives
// 1, and byte 17 gives 8, which lands in the default. A further type needs a larger modulus as
// well as its own case.
std::unique_ptr<MessageLite> make(uint8_t which) {
    switch (which % 9) {
        case 0:
            return std::make_unique<com::qor::rpcproxy::proto::RpcProxyResponse>();
        case 1:
            return std::make_unique<com::qor::rpcproxy::proto::VelmarRpcProxyResponse>();
        case 2:
            return std::make_unique<com::qor::im::proto::DevUserLoginResponse>();
        case 3:
            return std::make_unique<app::AllotResponse>();
        case 4:
            return std::make_unique<app::GetClusterRegionsResponse>();
        case 5:
            return std::make_unique<app::GetAppConfigResponse>();
        case 6:
            return std::make_unique<app::GetUserStatusResponse>();
        case 7:
            return std::make_unique<app::SignupBySmsCodeResponse>();
        default:
            return std::make_unique<app::CreateOrderResponse>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs on the first input only, so the set-up is not repeated for each
    // one. The empty sink drops the lines that rejected inputs would log.
    static const bool quiet = [] {
        qor::proto::initSchema();
        qor::platform::setLogSink([](qor::platform::LogLevel, std::string_view) {});
        return true;
    }();
    (void)quiet;
    // With no selector byte there is no type to choose, and size - 1 below would wrap round.
    if (size == 0) return 0;
    auto msg = make(data[0]);
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    // MissingRequired goes on to the round trip, since serializeMessage also encodes incomplete
    // messages.
    if (qor::proto::parseMessage(bytes, *msg) == qor::proto::ParseResult::Malformed) return 0;
    const std::string once = qor::proto::serializeMessage(*msg);
    auto again = make(data[0]);
    if (qor::proto::parseMessage(once, *again) == qor::proto::ParseResult::Malformed) std::abort();
    // The comparison is with the first encoding, not the input, which may be valid yet hold its
    // fields in another order.
    if (qor::proto::serializeMessage(*again) != once) std::abort();
    return 0;
}
