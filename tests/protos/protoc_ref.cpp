#include "tests/protos/protoc_ref.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qor::proto::testing {
namespace {

std::string makeTemp(const std::string& content) {
  char path[] = "/tmp/qor-protoc-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write failed");
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ProtocRun runProtoc(const std::vector<std::string>& args, const std::string& input) {
  // Files instead of pipes: nothing can block on a full pipe.
  const std::string inPath = makeTemp(input);
  const std::string outPath = makeTemp("");
  const std::string errPath = makeTemp("");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);

  std::vector<std::string> argv{QOR_PROTOC};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  ProtocRun run;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, QOR_PROTOC, &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    run.out = slurp(outPath);
    run.err = slurp(errPath);
  } else {
    run.err = "posix_spawn failed";
  }
  std::remove(inPath.c_str());
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return run;
}

std::string schemaFileOf(const std::string& type) {
  static const std::map<std::string, std::string> files = {
      {"AllotedCluster", "allot"},          {"AllotedAddress", "allot"},
      {"AllotItem", "allot"},               {"AllotRequest", "allot"},
      {"AllotResponse", "allot"},           {"SectionRegion", "allot"},
      {"GetClusterRegionsRequest", "allot"}, {"GetClusterRegionsResponse", "allot"},
      {"ClientInfo", "imcommdata"},         {"VPNClientDevInfo", "imcommdata"},
      {"VelmarRpcProxyRequest", "httpproxyrpc"}, {"VelmarRpcProxyResponse", "httpproxyrpc"},
      {"RpcProxyRequest", "rpcproxy"},      {"RpcProxyResponse", "rpcproxy"},
      {"DevUserLoginRequest", "udplogin"},  {"DevUserLoginResponse", "udplogin"},
      {"UserProfileStatusPB", "userdata"},
      {"SignupSendSmsCodeRequest", "signup"}, {"SignupSendSmsCodeResponse", "signup"},
      {"SignupBySmsCodeRequest", "signup"}, {"SignupBySmsCodeResponse", "signup"},
      {"GetUserStatusRequest", "account"},  {"GetUserStatusResponse", "account"},
      {"GetAccessServerRequest", "account"}, {"GetAccessServerResponse", "account"},
      {"LogoutDeviceResponse", "account"},
      {"AppConfigMetaPB", "appconfig"},     {"GetAppConfigRequest", "appconfig"},
      {"GetAppConfigResponse", "appconfig"},
      {"CreateOrderRequest", "charge"},     {"CreateOrderResponse", "charge"},
      {"GetPayOrderHistoryResponse", "charge"}, {"VipProductPB", "charge"},
  };
  const std::string shortName = type.substr(type.rfind('.') + 1);
  auto it = files.find(shortName);
  if (it == files.end()) throw std::runtime_error("no schema file known for " + type);
  return it->second + ".proto";
}

ProtocRun protocEncode(const std::string& type, const std::string& text) {
  return runProtoc({"-I", QOR_PROTO_SOURCE_DIR, "--encode=" + type, schemaFileOf(type)}, text);
}

ProtocRun protocDecode(const std::string& type, const std::string& bytes) {
  return runProtoc({"-I", QOR_PROTO_SOURCE_DIR, "--decode=" + type, schemaFileOf(type)}, bytes);
}

ParseResult protocVerdict(const std::string& type, const std::string& bytes) {
  ProtocRun r = protocDecode(type, bytes);
  if (r.exitCode != 0) return ParseResult::Malformed;
  if (r.err.find("missing required fields") != std::string::npos) {
    return ParseResult::MissingRequired;
  }
  return ParseResult::Ok;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string unhex(const std::string& text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace qor::proto::testing
