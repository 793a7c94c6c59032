/*
 * Answers a client's HTTP requests in tests and records what was wrong with their form. The server
 * passes each request to route, which picks the RPC endpoint, the catalogue or the file area. An
 * RPC request is unwrapped from form body to base64 to protobuf envelope, checked, recorded, and
 * then answered by the handler registered for its method. Tests change replies through the setters
 * and read recorded requests back as copies. Both sides share state under mutex_, which is not
 * recursive, so no method may call another locking one while it holds it.
 */
#include "testing/backend/backend.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "account.pb.h"
#include "protos/proto_io.h"
#include "appconfig.pb.h"
#include "charge.pb.h"
#include "signup.pb.h"

namespace qor::testing {
namespace {

namespace rp = com::qor::rpcproxy::proto;

// The ending rpc demands of a User-Agent as long as expectUserAgent has set no exact one.
constexpr const char* kAgentSuffix = " 1.0.0(PC; WIN 6.2 )";

HttpReply text(int status, std::string body, const std::string& type = "text/plain") {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", type}};
    r.body = std::move(body);
    return r;
}

// Returns -1 for a byte that is no accepted digit, which percentDecode tests before it does the
// arithmetic. 'B' gives 11, 'b' gives -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case escapes are not what the client sends
}

// Undoes the client's percent-encoding, checking its exact alphabet: letters,
// digits and "-_.~" as they are, everything else "%" + two upper-case digits.
bool percentDecode(const std::string& in, std::string& out, std::string& why) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, which is '+'. A cut-off or lower-case escape does not
            // get here: it falls to the last branch and is reported as a stray '%'.
            char v = static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            // Each byte has one accepted spelling, so an escape that was not needed fails too:
            // "%41" is refused because 'A' must be sent as it is.
            if (std::isalnum(static_cast<unsigned char>(v)) || v == '-' || v == '_' || v == '.' || v == '~') {
                why = "unreserved byte percent-encoded";
                return false;
            }
            out.push_back(v);
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else {
            why = std::string("byte outside the body alphabet: ") + static_cast<char>(c);
            return false;
        }
    }
    return true;
}

uint64_t nowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The one test account every sign-in lands in.
constexpr uint64_t kSignInUid = 10001;

// Token and expiry are worked out afresh on each call: uid 10001 always has "token-10001", and the
// expiry is always 2592000 seconds (30 days) ahead of now.
void fillProfile(app::UserProfileStatusPB* p, uint64_t uid, const Backend::Phone& phone) {
    p->set_uid(uid);
    p->set_token("token-" + std::to_string(uid));
    p->set_i32_4(1);
    p->set_expire_time(nowSeconds() + 30 * 86400);
    p->set_country_code(phone.countryCode);
    p->set_phone(phone.number);
    p->set_member_level(1);
}

// The 0 here is the envelope's code. The message has a code of its own inside the bytes, so a
// refused sign-in still travels in an outcome made here.
RpcOutcome ok(const google::protobuf::MessageLite& m) {
    return {0, qor::proto::serializeMessage(m)};
}

std::string catalogueJson() {
    return R"({"vip":[{"pid":"vip.month","description":"VIP 1 month","saleType":"¥","duration":1,"sale":30.0,"total":30.0,"population":true},)"
           R"({"pid":"vip.year","description":"VIP 12 months","saleType":"¥","duration":12,"sale":240.0,"total":360.0}],)"
           R"("svip":[{"pid":"svip.month","description":"SVIP 1 month","saleType":"¥","duration":1,"sale":50.0,"total":50.0}]})";
}

}  // namespace

// Returns nullopt for input that cannot be base64, and an empty string for empty input, so callers
// must test the optional and not the text.
std::optional<std::string> referenceBase64Decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock tolerates white space around its input, so the alphabet is checked first to
    // have such text refused.
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            return std::nullopt;
    if (text.empty()) return std::string();
    // Four characters make three bytes. "TQ==" decodes to n = 3 with two of them padding, so the
    // final resize leaves the single byte 'M'.
    std::string out(text.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : (text.back() == '=' ? 1 : 0);
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string referenceBase64Encode(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9, and the resize to the returned 8
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The code argument goes into the outer JSON, apart from the code inside the envelope. The result
// needs no JSON escaping, as base64 has neither quotes nor backslashes.
std::string rpcJson(int code, const rp::VelmarRpcProxyResponse& envelope) {
    return "{\"code\":" + std::to_string(code) + ",\"result\":\"" +
           referenceBase64Encode(envelope.SerializePartialAsString()) + "\"}";
}

// Fills in the default handlers, which setRpcHandler can replace by method name. They run without
// mutex_ held, so a handler that needs shared state takes the lock itself.
Backend::Backend(ServerOptions options)
    : server_([this](const HttpRequest& r) { return route(r); }, options) {
    handlers_["signup.SignupSendSmsCode"] = [](const rp::VelmarRpcProxyRequest&) {
        app::SignupSendSmsCodeResponse r;
        r.set_code(0);
        return ok(r);
    };
    handlers_["signup.SignupBySmsCode"] = [this](const rp::VelmarRpcProxyRequest& env) {
        app::SignupBySmsCodeRequest q;
        app::SignupBySmsCodeResponse r;
        // A body that does not parse is answered with code -1 in the envelope and no body, unlike
        // a wrong SMS code, which gives a normal response carrying 206.
        if (!q.ParseFromString(env.body())) return RpcOutcome{-1, std::nullopt};
        r.set_code(q.sms_code() == "123456" ? 0 : 206);
        if (r.code() == 0) {
            // The account is the number signed in with.
            const Phone phone{q.country_code(), q.phone()};
            // Stored so that a later account.GetUserStatus shows the same number. A new sign-in
            // replaces the number of the one before, since both use the same uid.
            rememberPhone(kSignInUid, phone);
            fillProfile(r.mutable_profile(), kSignInUid, phone);
        }
        return ok(r);
    };
    handlers_["account.GetUserStatus"] = [this](const rp::VelmarRpcProxyRequest& env) {
        // The refusal is in the envelope's code, with no body. An envelope that has the fields but
        // with uid 0 or an empty token does not get this far, because rpc answers it with 400.
        if (!env.has_uid() || !env.has_token()) return RpcOutcome{208, std::nullopt};
        app::GetUserStatusResponse r;
        r.set_code(0);
        fillProfile(r.mutable_profile(), env.uid(), phoneOf(env.uid()));
        return ok(r);
    };
    handlers_["account.GetAccessServer"] = [this](const rp::VelmarRpcProxyRequest& env) {
        if (!env.has_uid() || !env.has_token()) return RpcOutcome{208, std::nullopt};
        app::GetAccessServerResponse r;
        r.set_code(0);
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& s : accessServers_)
            r.add_servers(s);
        return ok(r);
    };
    handlers_["account.LogoutDevice"] = [](const rp::VelmarRpcProxyRequest&) {
        app::LogoutDeviceResponse r;
        r.set_code(0);
        return ok(r);
    };
    handlers_["charge.createOrder"] = [](const rp::VelmarRpcProxyRequest& env) {
        app::CreateOrderRequest q;
        if (!q.ParseFromString(env.body())) return RpcOutcome{-1, std::nullopt};
        app::CreateOrderResponse r;
        r.set_code(0);
        std::string orderId = "T" + std::to_string(nowSeconds());
        r.set_order_id(orderId);
        auto* wx = r.mutable_wx_prepay();
        wx->set_string_1("x");
        wx->set_string_2("x");
        wx->set_string_3("x");
        wx->set_string_4("x");
        wx->set_string_5("x");
        wx->set_string_6("x");
        wx->set_string_7("x");
        // Order id and product id end the URL, so a test can see which product was ordered: order
        // T1000 for vip.month ends in "T1000vip.month".
        wx->set_code_url("weixin://wxpay/bizpayurl?pr=" + orderId + q.pid());
        // The .invalid domain is reserved and never resolves, so submitting the form reaches no
        // real host.
        r.set_alipay_form("<form action=\"https://pay.invalid/\" method=\"post\"></form>");
        return ok(r);
    };
    handlers_["config.GetAppConfig"] = [](const rp::VelmarRpcProxyRequest&) {
        app::GetAppConfigResponse r;
        r.set_code(0);
        r.set_string_5("");
        return ok(r);
    };
}

// Takes mutex_ itself, so the caller must not hold it. An unknown uid gives a default Phone and is
// not an error.
Backend::Phone Backend::phoneOf(uint64_t uid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = phones_.find(uid);
    return it == phones_.end() ? Phone{} : it->second;
}

void Backend::rememberPhone(uint64_t uid, const Phone& phone) {
    // Held through the file work as well, so two sign-ins cannot write the same temporary file at
    // once.
    std::lock_guard<std::mutex> lock(mutex_);
    phones_[uid] = phone;
    if (accountsFile_.empty()) return;
    // Rewritten whole through a new file: a reader never sees half of it.
    const std::string tmp = accountsFile_ + ".new";
    {
        // One line per account, "uid country number", in the order keepAccountsIn reads them back.
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [id, p] : phones_)
            out << id << ' ' << p.countryCode << ' ' << p.number << '\n';
        if (!out) return;
    }
    std::rename(tmp.c_str(), accountsFile_.c_str());
}

// Loads the accounts an earlier run left and makes rememberPhone save to the same path from now
// on. A file that does not exist yet loads nothing; a loaded uid replaces one already in memory.
void Backend::keepAccountsIn(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    accountsFile_ = path;
    std::ifstream in(path);
    uint64_t uid = 0, number = 0;
    int32_t country = 0;
    while (in >> uid >> country >> number)
        phones_[uid] = Phone{country, number};
}

void Backend::setRpcHandler(const std::string& method, RpcHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[method] = std::move(handler);
}

// While set, this answers every RPC call, even one with violations. The call is still checked and
// recorded; nullopt brings the handlers back.
void Backend::setRawRpcReply(std::optional<HttpReply> reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    rawReply_ = std::move(reply);
}

// An empty agent goes back to the looser rule based on the suffix.
void Backend::expectUserAgent(const std::string& agent) {
    std::lock_guard<std::mutex> lock(mutex_);
    agent_ = agent;
}

void Backend::setAccessServers(std::vector<std::string> servers) {
    std::lock_guard<std::mutex> lock(mutex_);
    accessServers_ = std::move(servers);
}

std::vector<RecordedCall> Backend::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Takes no lock here because calls() does. A request whose envelope did not parse has no method
// name, so its entries start with ": ".
std::vector<std::string> Backend::violations() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
        for (const auto& v : c.violations)
            out.push_back(c.method + ": " + v);
    return out;
}

// Replaces the built-in catalogue until nullopt is set; requests are counted either way.
void Backend::setCatalogueReply(std::optional<HttpReply> reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    catalogueReply_ = std::move(reply);
}

int Backend::catalogueRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return catalogueRequests_;
}

// The name is what follows the kind in the path, so one added file is served under /files/,
// /auth/, /slow/ and the other kinds alike.
void Backend::addFile(const std::string& name, std::string content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = std::move(content);
}

std::vector<HttpRequest> Backend::fileRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileRequests_;
}

// Targets are compared whole, so "/rpcproxy?x" is not an RPC call. The verb is not looked at for
// RPC, which lets rpc record a wrong one as a violation.
HttpReply Backend::route(const HttpRequest& req) {
    if (req.target == "/rpcproxy") return rpc(req);
    if (req.method == "GET" && req.target == "/premium-new/windata.json") {
        std::lock_guard<std::mutex> lock(mutex_);
        ++catalogueRequests_;
        if (catalogueReply_) return *catalogueReply_;
        return text(200, catalogueJson(), "application/json");
    }
    return file(req);
}

// Collects every violation it can find instead of stopping at the first, records the call, and
// only then chooses the reply.
HttpReply Backend::rpc(const HttpRequest& req) {
    RecordedCall call;
    call.request = req;
    auto& v = call.violations;

    if (req.method != "POST") v.push_back("verb " + req.method);
    // Exactly these lines, the client's four in this order, nothing else.
    const std::vector<std::string> order = {"Host",   "Cache-Control", "User-Agent",
                                            "Accept", "Content-Type",  "Content-Length"};
    // Host and Content-Length are left out, so they may stand anywhere. The later comparison is
    // case-sensitive, unlike the known-name test: "user-agent" is a known header but still fails
    // there.
    std::vector<std::string> ours;
    for (const auto& [k, val] : req.headers) {
        bool known = false;
        for (const auto& name : order)
            known = known || strcasecmp(k.c_str(), name.c_str()) == 0;
        if (!known) v.push_back("unexpected header " + k);
        if (strcasecmp(k.c_str(), "Host") != 0 && strcasecmp(k.c_str(), "Content-Length") != 0)
            ours.push_back(k);
    }
    if (ours != std::vector<std::string>{"Cache-Control", "User-Agent", "Accept", "Content-Type"})
        v.push_back("header lines missing, repeated or out of order");
    for (const auto& name : order)
        if (req.headerCount(name) != 1) v.push_back("header " + name + " not exactly once");
    if (req.header("Cache-Control") != "no-transform")
        v.push_back("Cache-Control " + req.header("Cache-Control"));
    if (req.header("Accept") != "application/json-rpc, application/json, text/json")
        v.push_back("Accept " + req.header("Accept"));
    if (req.header("Content-Type") != "application/x-www-form-urlencoded;charset=UTF-8")
        v.push_back("Content-Type " + req.header("Content-Type"));
    std::string agent = req.header("User-Agent");
    {
        // The scope ends before the lock further down, which would otherwise block on itself. In
        // the suffix rule the length test comes first: it refuses a bare suffix and keeps the
        // subtraction from wrapping.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!agent_.empty() ? agent != agent_
                            : (agent.size() <= std::string(kAgentSuffix).size() ||
                               agent.compare(agent.size() - std::string(kAgentSuffix).size(),
                                             std::string::npos, kAgentSuffix) != 0 ||
                               agent.find('/') != std::string::npos))
            v.push_back("User-Agent " + agent);
    }
    if (req.header("Content-Length") != std::to_string(req.body.size()))
        v.push_back("Content-Length mismatch");

    std::string why, b64;
    bool parsed = false;
    // Each step runs only if the one before it succeeded, so at most one violation comes from
    // here. "rpcbody=TQ%3D%3D" loses its 8-character prefix, becomes "TQ==", then one byte, which
    // is parsed as the envelope.
    if (req.body.rfind("rpcbody=", 0) != 0) {
        v.push_back("body does not start with rpcbody=");
    } else if (!percentDecode(req.body.substr(8), b64, why)) {
        v.push_back(why);
    } else if (auto raw = referenceBase64Decode(b64); !raw) {
        v.push_back("body is not base64");
    } else if (!call.envelope.ParseFromString(*raw)) {
        v.push_back("envelope does not parse");
    } else {
        parsed = true;
    }
    // Skipped for an unparsed envelope, whose default values would add misleading violations to
    // the real one.
    if (parsed) {
        const auto& e = call.envelope;
        call.method = e.method();
        const auto& d = e.dev_info();
        if (e.app_name() != "velmar") v.push_back("app_name " + e.app_name());
        // A client without an account must leave the field out; sending it as zero counts as
        // wrong.
        if (e.has_uid() && e.uid() == 0) v.push_back("uid 0 sent");
        if (e.has_token() && e.token().empty()) v.push_back("empty token sent");
        if (d.app_version() != "1.0.0") v.push_back("app_version " + d.app_version());
        if (d.app_id() != 22) v.push_back("app_id");
        if (d.platform() != 3) v.push_back("platform");
        if (d.language() != "cn") v.push_back("language");
        if (d.device_model() != "PC") v.push_back("device_model");
        if (d.os_name() != "WIN") v.push_back("os_name");
        if (d.os_version().empty()) v.push_back("os_version empty");
        if (!d.has_timezone_bias()) v.push_back("no timezone_bias");
        if (d.has_string_6() || d.has_string_7() || d.has_string_8() || d.has_string_11() ||
            d.has_string_12())
            v.push_back("unused device field set");
    }

    std::optional<HttpReply> raw;
    RpcHandler handler;
    {
        // The call is recorded and the reply settings copied under one lock, which is released
        // before the handler runs. Calling the handler inside would deadlock, since several
        // defaults lock mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        raw = rawReply_;
        auto it = handlers_.find(call.method);
        if (it != handlers_.end()) handler = it->second;
    }
    // The order matters: a raw reply wins over the 400, so a test can force an answer whatever the
    // request looked like.
    if (raw) return *raw;
    if (!call.violations.empty()) return text(400, "bad request");
    rp::VelmarRpcProxyResponse out;
    if (!handler) {
        // An unknown method is still HTTP 200 with code 200 in the JSON; only the envelope inside
        // says 404.
        out.set_code(404);
    } else {
        RpcOutcome o = handler(call.envelope);
        out.set_code(o.code);
        if (o.body) out.set_body(*o.body);
    }
    return text(200, rpcJson(200, out), "application/json");
}

// Serves "/kind/name", where the kind chooses how the file is delivered and the name which content
// is used.
HttpReply Backend::file(const HttpRequest& req) {
    std::string target = req.target, query;
    // "/redirect/a.bin?to=/files/b.bin" splits into the path "/redirect/a.bin" and the query
    // "to=/files/b.bin".
    if (size_t q = target.find('?'); q != std::string::npos) {
        query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    // The search starts after the leading slash. In "/files/a.bin" it finds position 6, giving
    // kind "files" and name "a.bin"; later slashes stay in the name.
    size_t slash = target.find('/', 1);
    if (slash == std::string::npos) return text(404, "not found");
    std::string kind = target.substr(1, slash - 1), name = target.substr(slash + 1);
    std::string content;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the lookup, so requests for files that do not exist are seen by
        // fileRequests too.
        fileRequests_.push_back(req);
        auto it = files_.find(name);
        // A redirect needs no stored file of its own name, because its target may be given in the
        // query.
        if (kind != "redirect" && it == files_.end()) return text(404, "not found");
        if (it != files_.end()) content = it->second;
    }
    if (kind == "redirect") {
        HttpReply r = text(302, "moved");
        // The target after "to=" is used exactly as sent, with no percent-decoding. Without it the
        // redirect leads to the same name under /files/.
        r.headers.emplace_back("Location", query.rfind("to=", 0) == 0 ? query.substr(3) : "/files/" + name);
        return r;
    }
    if (kind == "auth") {
        // "fileuser:s3cret" in base64.
        if (req.header("Authorization") !=
            "Basic " + referenceBase64Encode(std::string(kUser) + ":" + kPassword)) {
            HttpReply r = text(401, "authentication required");
            r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"files\"");
            return r;
        }
        return text(200, content, "application/octet-stream");
    }
    // Announces the full length but carries half the content, so the client sees the transfer end
    // early: 10 bytes announced, 5 sent.
    if (kind == "truncated") {
        HttpReply r = text(200, content.substr(0, content.size() / 2), "application/octet-stream");
        r.announcedLength = content.size();
        return r;
    }
    if (kind == "unsized") {
        // No length: the body ends when the connection does.
        HttpReply r = text(200, content, "application/octet-stream");
        r.omitLength = true;
        r.chunkSize = 64 * 1024;
        return r;
    }
    if (kind == "slow") {
        HttpReply r = text(200, content, "application/octet-stream");
        // With 20 ms per 1024 bytes, a 100 KiB file takes about two seconds, long enough to act
        // during the download.
        r.chunkSize = 1024;
        r.chunkDelay = std::chrono::milliseconds(20);
        return r;
    }
    std::string range = req.header("Range");
    // Only the open-ended form "bytes=N-" is honoured, as a resumed download sends it.
    // "bytes=0-99" falls through and gets the whole file with 200.
    if (kind == "files" && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
        uint64_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
        // Covers a client that already has every byte. It also catches empty content, for which
        // size() - 1 below would wrap.
        if (from >= content.size()) return text(416, "");
        // For 1000 bytes and "bytes=400-" the body is the last 600 bytes and Content-Range is
        // "bytes 400-999/1000".
        HttpReply r = text(206, content.substr(from), "application/octet-stream");
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(content.size() - 1) + "/" +
                                                    std::to_string(content.size()));
        return r;
    }
    // Under norange a Range header is ignored, so a resuming client gets the file from its start
    // with 200 and not 206.
    if (kind == "files" || kind == "norange") return text(200, content, "application/octet-stream");
    return text(404, "not found");
}

}  // namespace qor::testing
