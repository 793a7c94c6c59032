/*
 * Turns a message type and its text or bytes into a protoc command line, runs it and hands back
 * the exit code and both output streams. Encoding and decoding both look up the schema file for
 * the type first, then go through the same runner with the payload on stdin. The verdict is built
 * on a decode, so it needs the exit code and stderr but not the decoded text. Nothing is kept
 * between calls except a constant table of schema files.
 */
#include "tests/protos/protoc_ref.h"

#include <chrono>
#include <map>
#include <stdexcept>

#include "testing/support/support.h"

namespace qor::proto::testing {

ProtocRun runProtoc(const std::vector<std::string>& args, const std::string& input) {
    // The program path comes first, and each argument stays a separate element, so spaces or
    // quotes in it need no escaping.
    std::vector<std::string> argv{QOR_PROTOC};
    argv.insert(argv.end(), args.begin(), args.end());
    // The run gets a limit of 60 seconds, and its output strings are then moved rather than
    // copied.
    auto done = qor::testing::support::runProgram(argv, input, std::chrono::seconds(60));
    ProtocRun run;
    run.exitCode = done.exitCode;
    run.out = std::move(done.out);
    run.err = std::move(done.err);
    return run;
}

std::string schemaFileOf(const std::string& type) {
    static const std::map<std::string, std::string> files = {
        {"AllotedCluster", "allot"},
        {"AllotedAddress", "allot"},
        {"AllotItem", "allot"},
        {"AllotRequest", "allot"},
        {"AllotResponse", "allot"},
        {"SectionRegion", "allot"},
        {"GetClusterRegionsRequest", "allot"},
        {"GetClusterRegionsResponse", "allot"},
        {"ClientInfo", "imcommdata"},
        {"VPNClientDevInfo", "imcommdata"},
        {"VelmarRpcProxyRequest", "httpproxyrpc"},
        {"VelmarRpcProxyResponse", "httpproxyrpc"},
        {"RpcProxyRequest", "rpcproxy"},
        {"RpcProxyResponse", "rpcproxy"},
        {"DevUserLoginRequest", "udplogin"},
        {"DevUserLoginResponse", "udplogin"},
        {"UserProfileStatusPB", "userdata"},
        {"SignupSendSmsCodeRequest", "signup"},
        {"SignupSendSmsCodeResponse", "signup"},
        {"SignupBySmsCodeRequest", "signup"},
        {"SignupBySmsCodeResponse", "signup"},
        {"GetUserStatusRequest", "account"},
        {"GetUserStatusResponse", "account"},
        {"GetAccessServerRequest", "account"},
        {"GetAccessServerResponse", "account"},
        {"LogoutDeviceResponse", "account"},
        {"AppConfigMetaPB", "appconfig"},
        {"GetAppConfigRequest", "appconfig"},
        {"GetAppConfigResponse", "appconfig"},
        {"CreateOrderRequest", "charge"},
        {"CreateOrderResponse", "charge"},
        {"GetPayOrderHistoryResponse", "charge"},
        {"VipProductPB", "charge"},
    };
    // The table is keyed without packages: "com.qor.im.proto.ClientInfo" becomes "ClientInfo".
    // With no dot, rfind gives npos, npos + 1 wraps to 0 and the whole name is kept. Two types
    // with the same last part could not have different files here.
    const std::string shortName = type.substr(type.rfind('.') + 1);
    auto it = files.find(shortName);
    // A type that a test starts to use must be added to the table, or the lookup throws before
    // protoc is run.
    if (it == files.end()) throw std::runtime_error("no schema file known for " + type);
    return it->second + ".proto";
}

ProtocRun protocEncode(const std::string& type, const std::string& text) {
    // The include directory lets the schema be named by its bare file name, whatever directory the
    // test runs in.
    return runProtoc({"-I", QOR_PROTO_SOURCE_DIR, "--encode=" + type, schemaFileOf(type)}, text);
}

ProtocRun protocDecode(const std::string& type, const std::string& bytes) {
    return runProtoc({"-I", QOR_PROTO_SOURCE_DIR, "--decode=" + type, schemaFileOf(type)}, bytes);
}

ParseResult protocVerdict(const std::string& type, const std::string& bytes) {
    ProtocRun r = protocDecode(type, bytes);
    if (r.exitCode != 0) return ParseResult::Malformed;
    // A decode that lacks required fields still exits with 0, so the warning text on stderr is the
    // only thing that tells it from Ok. The exit code has to be tested first.
    if (r.err.find("missing required fields") != std::string::npos) {
        return ParseResult::MissingRequired;
    }
    return ParseResult::Ok;
}

}  // namespace qor::proto::testing
