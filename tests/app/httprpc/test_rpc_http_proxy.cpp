// RpcHttpProxy against the loopback HTTPS back end: every reply shape the
// server can give, the exact request it must see, certificate failures,
// parallel calls, shutdown, and the codecs against RFC vectors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/httprpc/rpc_http_proxy.h"
#include "httpproxyrpc.pb.h"
#include "imcommdata.pb.h"
#include "testing/backend/backend.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace qor::app {
namespace {

using namespace std::chrono_literals;
using qor::testing::support::scaled;
using testing::Backend;
using testing::HttpReply;
namespace rp = com::qor::rpcproxy::proto;

// Drives the proxy returned by RpcHttpProxy::instance() against in-process Backend servers and
// checks both what the callback hears and what the server saw. Recorder stores reports under a
// mutex and turns the first one into a single string, so tests compare plain text such as
// "failure:403". The fixture gives each test a fresh Backend, clears the user and points the proxy
// at that server, then shuts the proxy down afterwards. Tests using callOnce read the outcome
// directly after the call, while those using asyncCall mostly wait on the Recorder first. The
// codec and time zone tests need no server.
class Recorder final : public AsyncRpcCallbackBase {
public:
    void onSuccess(const std::string& body) override { record(true, body, 0); }
    void onFailure(int code) override { record(false, "", code); }

    // Waits (bounded, scaled) for the first report.
    bool wait(std::chrono::milliseconds limit = 15s) {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate covers a report that arrived before the wait began as well as spurious
        // wake-ups. The result is false only if the limit passes with no report.
        return cv_.wait_for(lock, scaled(limit), [this] { return reports_ > 0; });
    }
    // Gives "none" before any report. A success with an empty body gives "success:", which stays
    // distinct from every failure.
    std::string outcome() {
        std::lock_guard<std::mutex> lock(m_);
        if (reports_ == 0) return "none";
        return success_ ? "success:" + body_ : "failure:" + std::to_string(code_);
    }
    int reports() {
        std::lock_guard<std::mutex> lock(m_);
        return reports_;
    }

private:
    // Only the first report sets the outcome. Later ones just raise the count, so a callback fired
    // twice shows up in reports() without changing outcome().
    void record(bool success, const std::string& body, int code) {
        std::lock_guard<std::mutex> lock(m_);
        if (reports_++ == 0) {
            success_ = success;
            body_ = body;
            code_ = code;
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    int reports_ = 0;
    bool success_ = false;
    std::string body_;
    int code_ = 0;
};

// The content type stays JSON even for rows whose body is not JSON, so such a row tests the body
// alone.
HttpReply jsonReply(const std::string& body, int status = 200) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
}

// nullopt leaves the body field unset, while an empty string sets it to an empty value. The table
// expects "failure:0" for the first and "success:" for the second.
rp::VelmarRpcProxyResponse envelope(int code, std::optional<std::string> body) {
    rp::VelmarRpcProxyResponse e;
    e.set_code(code);
    if (body) e.set_body(*body);
    return e;
}

class RpcHttpProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy = RpcHttpProxy::instance();
        // Drops any identity left by an earlier test; ServerSeesTheExactRequest relies on its
        // first call carrying neither uid nor token.
        proxy->setUser(0, "");
        proxy->configure(optionsFor(backend));
    }
    // Runs before the fixture's members are destroyed, so the proxy has finished its calls while
    // the backend still exists.
    void TearDown() override { EXPECT_TRUE(proxy->shutdown(scaled(10s))); }

    // Takes the server as a parameter so that a test can aim the proxy at a second Backend. The CA
    // file is that server's own, so certificate checks pass unless a test overrides it.
    static RpcHttpProxy::Options optionsFor(const Backend& b) {
        RpcHttpProxy::Options o;
        o.apiHost = b.host();
        o.caFile = b.caFile();
        // Only a hang bound for the calls that do not test the time limits.
        o.totalTimeout = scaled(20s);
        return o;
    }

    // Reads the report count without waiting, so it depends on call() having reported exactly once
    // before it returns.
    std::string callOnce(const std::string& method, const std::string& body) {
        auto rec = std::make_shared<Recorder>();
        proxy->call(method, body, rec);
        EXPECT_EQ(rec->reports(), 1);
        return rec->outcome();
    }

    Backend backend;
    std::shared_ptr<RpcHttpProxy> proxy;
};

TEST_F(RpcHttpProxyTest, ServerBehaviourTable) {
    std::string envelopeWithBody = testing::rpcJson(200, envelope(0, std::string("inner-reply")));
    HttpReply stalled;
    stalled.stall = true;
    HttpReply delayed = jsonReply(envelopeWithBody);
    delayed.delay = 50ms;
    HttpReply truncated = jsonReply(envelopeWithBody);
    // Promises ten bytes more than are sent, so the body ends early although the JSON that did
    // arrive is complete.
    truncated.announcedLength = envelopeWithBody.size() + 10;
    HttpReply redirect = jsonReply("");
    redirect.status = 302;
    redirect.headers.emplace_back("Location", "/rpcproxy");

    // The envelope's base64 wrapped as MIME (76, LF) and PEM (64, CR LF)
    // writers wrap it; the JSON string carries the breaks as escapes.
    const std::string flat =
        testing::referenceBase64Encode(envelope(0, std::string(120, 'w')).SerializeAsString());
    // The 120-byte body alone needs 160 base64 characters, so both widths give at least three
    // lines, and a break follows the last one too. Callers pass brk as a backslash escape, which
    // becomes a real line break only when the JSON is parsed.
    auto wrapped = [&flat](size_t width, const std::string& brk) {
        std::string out;
        for (size_t i = 0; i < flat.size(); i += width)
            out += flat.substr(i, width) + brk;
        return R"({"code":200,"result":")" + out + "\"}";
    };
    // Only "code" and "result" are read, as the JSON library reads them: the
    // later of two members of a name, a name written with escapes, and
    // whatever else the reply holds.
    const std::string laterWins = R"({"code":403,"result":"AA==",)" + envelopeWithBody.substr(1);
    std::string escapedNames = envelopeWithBody;
    escapedNames.replace(escapedNames.find("\"code\""), 6, "\"\\u0063ode\"");
    escapedNames.replace(escapedNames.find("\"result\""), 8, "\"r\\u0065sult\"");
    std::string pad = R"({"pad":[0)";
    for (int i = 1; i < 100000; ++i)
        pad += ",0";
    // substr(1) drops the envelope's opening brace so its members continue the object begun in
    // pad. The array of 100,000 zeros comes first and has to be passed over to reach them.
    const std::string padded = pad + "]," + envelopeWithBody.substr(1);
    const std::string nested = std::string(2048, '[') + std::string(2048, ']');
    // Excess depth is expected to spoil the whole reply and give 0, unlike a shallow result of the
    // wrong kind, which gives -1.
    const std::string nestedInResult = R"({"code":200,"result":)" + nested + "}";

    // The expected codes follow the layer that failed: 0 when the HTTP exchange, the JSON or its
    // code cannot be used, the reply's own code when it is not 200, -1 when the code is 200 but
    // result is unusable, and otherwise the envelope's code. An envelope with code 0 but no body
    // therefore reports "failure:0".
    const struct {
        const char* name;
        HttpReply reply;
        std::string expected;
    } rows[] = {
        {"2048 nested arrays", jsonReply(nested), "failure:0"},
        {"2048 nested arrays inside the reply", jsonReply(nestedInResult), "failure:0"},
        {"result wrapped every 76 characters", jsonReply(wrapped(76, "\\n")),
         "success:" + std::string(120, 'w')},
        {"result wrapped every 64 characters", jsonReply(wrapped(64, "\\r\\n")),
         "success:" + std::string(120, 'w')},
        {"HTTP 500 with a good body", jsonReply(envelopeWithBody, 500), "failure:0"},
        {"HTTP 200 with an empty body", jsonReply(""), "failure:0"},
        {"not JSON", jsonReply("<html>busy</html>"), "failure:0"},
        {"JSON array", jsonReply("[200]"), "failure:0"},
        {"empty object", jsonReply("{}"), "failure:0"},
        {"code 403", jsonReply(R"({"code":403,"result":"abc"})"), "failure:403"},
        {"code 200, empty result", jsonReply(R"({"code":200,"result":""})"), "failure:-1"},
        {"code 200, no result", jsonReply(R"({"code":200})"), "failure:-1"},
        {"result not base64", jsonReply(R"({"code":200,"result":"@@not base64@@"})"), "failure:-1"},
        {"result an object", jsonReply(R"({"code":200,"result":{"a":1}})"), "failure:-1"},
        {"code a string", jsonReply(R"({"code":"200","result":""})"), "failure:0"},
        {"code a fraction", jsonReply(R"({"code":200.5})"), "failure:0"},
        {"envelope without body", jsonReply(testing::rpcJson(200, envelope(0, std::nullopt))), "failure:0"},
        {"envelope with empty body", jsonReply(testing::rpcJson(200, envelope(0, std::string()))),
         "success:"},
        {"envelope code 210", jsonReply(testing::rpcJson(200, envelope(210, std::string("x")))),
         "failure:210"},
        {"envelope with body", jsonReply(envelopeWithBody), "success:inner-reply"},
        {"comments allowed", jsonReply("// note\n" + envelopeWithBody), "success:inner-reply"},
        {"the later of two codes and results", jsonReply(laterWins), "success:inner-reply"},
        {"names written with escapes", jsonReply(escapedNames), "success:inner-reply"},
        {"100,000 values beside the two", jsonReply(padded), "success:inner-reply"},
        {"reply delayed 50 ms", delayed, "success:inner-reply"},
        {"body shorter than announced", truncated, "failure:0"},
        {"redirect", redirect, "failure:0"},
        {"stalled server", stalled, "failure:0"},
    };
    auto o = optionsFor(backend);
    // Short enough to end the stalled row quickly, yet far above the 50 ms of the delayed row,
    // which must still succeed.
    o.stallTimeout = 1s;
    o.totalTimeout = 8s;
    proxy->configure(o);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend.setRawRpcReply(row.reply);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(callOnce("account.GetUserStatus", "q"), row.expected);
        // The stall bound is 1 s without progress; the overall cap is 8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
    EXPECT_EQ(backend.violations(), std::vector<std::string>{});
}

TEST_F(RpcHttpProxyTest, ServerSeesTheExactRequest) {
    // The agent is the bare program name plus the fixed text.
    backend.expectUserAgent(std::string(program_invocation_short_name) + " 1.0.0(PC; WIN 6.2 )");
    // The explicit lengths matter: the expected reply ends in a NUL byte, which a plain C string
    // conversion would drop.
    EXPECT_EQ(callOnce("signup.SignupSendSmsCode", std::string("\x08\x56\x10\x01", 4)),
              "success:" + std::string("\x08\x00", 2));
    // The uid does not fit in 32 bits, and the token holds "/", "+" and "=", which change meaning
    // if an encoding step is missed or doubled.
    proxy->setUser(4200000000123LL, "tok/en+=");
    // Stepping by 7 modulo 256 reaches every byte value within the first 256 positions; index 37,
    // for example, gives 259, stored as 3. The request must carry all of them unchanged.
    std::string body(300, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    // Only the prefix is compared, since this call is about the request and not the reply's
    // content.
    EXPECT_EQ(callOnce("account.GetUserStatus", body).rfind("success:", 0), 0u);

    auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(backend.violations(), std::vector<std::string>{});
    EXPECT_EQ(calls[0].method, "signup.SignupSendSmsCode");
    // A user of 0 with an empty token must leave both fields out, not send them as zero and empty.
    EXPECT_FALSE(calls[0].envelope.has_uid());
    EXPECT_FALSE(calls[0].envelope.has_token());
    EXPECT_EQ(calls[0].envelope.body(), std::string("\x08\x56\x10\x01", 4));
    EXPECT_EQ(calls[1].envelope.uid(), 4200000000123ULL);
    EXPECT_EQ(calls[1].envelope.token(), "tok/en+=");
    EXPECT_EQ(calls[1].envelope.body(), body);
    EXPECT_EQ(calls[1].request.target, "/rpcproxy");
    // With an Expect header a client may hold back the body until the server answers, so the
    // request must go out without one.
    EXPECT_EQ(calls[1].request.headerCount("Expect"), 0u);
    const auto& dev = calls[1].envelope.dev_info();
    EXPECT_EQ(dev.os_version(), "10.0");  // the configured default version
    EXPECT_EQ(dev.app_id(), 22);
    EXPECT_EQ(dev.platform(), 3);
}

TEST(UrlEncodeTest, KeepsUnreservedAndEscapesTheRestUpperCase) {
    // A space becomes %20, not "+", and a literal "+" or "%" is escaped, so decoding gives back
    // the same text.
    EXPECT_EQ(UrlEncode("+/=-_.~aZ09 %"), "%2B%2F%3D-_.~aZ09%20%25");
    // The explicit length keeps the NUL in the input. 0xff must be handled as an unsigned byte to
    // come out as exactly two hex digits.
    EXPECT_EQ(UrlEncode(std::string("\x00\xff", 2)), "%00%FF");
    EXPECT_EQ(UrlEncode(""), "");
}

TEST(Base64Test, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, coded] : vectors) {
        EXPECT_EQ(RpcHttpProxy::base64Encode(plain), coded);
        EXPECT_EQ(RpcHttpProxy::base64Decode(coded), plain);
    }
    // These 24 bits split into the values 62, 63, 62, 63, which covers the two alphabet characters
    // that the URL-safe variant replaces.
    EXPECT_EQ(RpcHttpProxy::base64Encode("\xfb\xff\xbf"), "+/+/");
    // One bad character voids the whole text, including the valid "Zm9v" before it. The empty
    // result looks the same as that of decoding an empty string.
    EXPECT_EQ(RpcHttpProxy::base64Decode("Zm9v!"), "");
    EXPECT_EQ(RpcHttpProxy::base64Decode("Zg="), "");
    // Line breaks and blanks as the system decoder allows them.
    EXPECT_EQ(RpcHttpProxy::base64Decode("Zm9v\r\nYmFy\r\n"), "foobar");
    EXPECT_EQ(RpcHttpProxy::base64Decode("Zm9v\nYmE=\n"), "fooba");
    EXPECT_EQ(RpcHttpProxy::base64Decode(" Zm9v\tYg== "), "foob");
    EXPECT_EQ(RpcHttpProxy::base64Decode("Zm9v\r\n!!!!"), "");
}

// The bias seen by a fresh process with TZ set, read through the device
// description the proxy sends.
int biasInChild(const char* zone) {
    int fds[2];
    if (pipe(fds) != 0) return 99999;
    // TZ is changed only in the child, so the zone of the test process and of later tests stays as
    // it was.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TZ", zone, 1);
        com::qor::im::proto::VPNClientDevInfo info;
        RpcHttpProxy::instance()->fillDeviceInfo(info);
        int bias = info.timezone_bias();
        ssize_t w = write(fds[1], &bias, sizeof bias);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed a second time.
        _exit(w == sizeof bias ? 0 : 1);
    }
    // The parent must close its own write end first; otherwise read would block forever if the
    // child died without writing.
    close(fds[1]);
    int bias = 99999;
    ssize_t r = read(fds[0], &bias, sizeof bias);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // 99999 marks failure because no zone has such a bias. A value counts only if the whole int
    // arrived and the child exited with 0.
    return r == sizeof bias && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bias : 99999;
}

TEST(TimezoneBiasTest, StandardBiasOfTheZone) {
    // The bias is the number of minutes to add to local time to reach UTC, so zones east of
    // Greenwich are negative: UTC+8 gives -480, and New York's UTC-5 gives 300.
    EXPECT_EQ(biasInChild("Asia/Shanghai"), -480);
    EXPECT_EQ(biasInChild("UTC"), 0);
    // Zones with summer time report their standard bias all year.
    EXPECT_EQ(biasInChild("Europe/Berlin"), -60);
    EXPECT_EQ(biasInChild("America/New_York"), 300);
}

TEST_F(RpcHttpProxyTest, CertificateFailures) {
    // A server whose certificate comes from another CA.
    Backend stranger;
    auto o = optionsFor(stranger);
    // The address is the stranger's but the trusted CA is the fixture's, so the chain cannot be
    // verified.
    o.caFile = backend.caFile();
    proxy->configure(o);
    EXPECT_EQ(callOnce("account.GetUserStatus", "q"), "failure:0");
    // The failure has to come before any call reaches the server, not merely be reported after the
    // request was delivered.
    EXPECT_TRUE(stranger.calls().empty());

    // A trusted CA but a certificate for another host name.
    testing::ServerOptions elsewhere;
    elsewhere.names = {"other.invalid"};
    Backend wrongName(elsewhere);
    // Uses this server's own CA, leaving the host name as the only mismatch.
    proxy->configure(optionsFor(wrongName));
    EXPECT_EQ(callOnce("account.GetUserStatus", "q"), "failure:0");
    EXPECT_TRUE(wrongName.calls().empty());

    // No CA file: the system store does not know the test CA.
    o = optionsFor(backend);
    o.caFile.clear();
    proxy->configure(o);
    EXPECT_EQ(callOnce("account.GetUserStatus", "q"), "failure:0");
    EXPECT_TRUE(backend.calls().empty());
}

// Trust anchors that are not a regular file fail the call at once: a FIFO
// once held the call (and the exit waiting for it) in open() for good.
TEST_F(RpcHttpProxyTest, TrustAnchorsThatAreNotARegularFileFailAtOnce) {
    qor::testing::support::TempDir dir;
    const std::string fifo = dir.path() + "/ca-fifo.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.path() + "/ca-link.pem";
    ASSERT_EQ(symlink(backend.caFile().c_str(), link.c_str()), 0);
    // Each bad path can trap a naive reader differently: opening a FIFO waits for a writer, a
    // directory cannot be read as a file, and /dev/zero never ends.
    const struct {
        std::string caFile;
        const char* outcome;
    } rows[] = {
        {fifo, "failure:0"},
        {dir.path(), "failure:0"},
        {"/dev/zero", "failure:0"},
        {link, "success:ok"},  // a link to the real file is still that file
    };
    backend.setRpcHandler("test.Echo", [](const rp::VelmarRpcProxyRequest&) {
        return testing::RpcOutcome{0, "ok"};
    });
    for (const auto& r : rows) {
        SCOPED_TRACE(r.caFile);
        auto o = optionsFor(backend);
        o.caFile = r.caFile;
        proxy->configure(o);
        auto rec = std::make_shared<Recorder>();
        // Made asynchronously so that a hanging call leaves this thread free to notice it and
        // release it.
        proxy->asyncCall("test.Echo", "q", rec);
        const bool ended = rec->wait(10s);
        if (!ended) {
            // Let the stuck call go so the test can end.
            const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) close(w);
            ASSERT_TRUE(rec->wait(10s));
        }
        EXPECT_TRUE(ended) << "the call hangs";
        EXPECT_EQ(rec->outcome(), r.outcome);
    }
    // Of the four rows only the link may reach the server.
    EXPECT_EQ(backend.calls().size(), 1u);
}

TEST_F(RpcHttpProxyTest, TwentyParallelCallsEachGetTheirOwnReply) {
    backend.setRpcHandler("test.Echo", [](const rp::VelmarRpcProxyRequest& env) {
        return testing::RpcOutcome{0, "echo:" + env.body()};
    });
    std::vector<std::shared_ptr<Recorder>> recs;
    for (int i = 0; i < 20; ++i) {
        recs.push_back(std::make_shared<Recorder>());
        proxy->asyncCall("test.Echo", "call-" + std::to_string(i), recs.back());
    }
    // Calls may finish in any order; waiting in start order still works because each Recorder
    // keeps a report that came early.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(recs[static_cast<size_t>(i)]->wait()) << i;
        EXPECT_EQ(recs[static_cast<size_t>(i)]->outcome(), "success:echo:call-" + std::to_string(i));
        EXPECT_EQ(recs[static_cast<size_t>(i)]->reports(), 1);
    }
    EXPECT_EQ(backend.calls().size(), 20u);
}

TEST_F(RpcHttpProxyTest, ThreadThatCannotStartReportsFailure) {
    auto o = optionsFor(backend);
    // Refuses without running the function it is given, as when the system cannot create a thread.
    o.startThread = [](const std::string&, std::function<void()>) { return false; };
    proxy->configure(o);
    auto rec = std::make_shared<Recorder>();
    proxy->asyncCall("account.GetUserStatus", "q", rec);
    // Read without waiting: when no thread starts, the failure must be reported before asyncCall
    // returns.
    EXPECT_EQ(rec->outcome(), "failure:0");
    EXPECT_EQ(proxy->runningCalls(), 0);
    EXPECT_TRUE(backend.calls().empty());
}

TEST_F(RpcHttpProxyTest, ShutdownAbortsRunningCallsAndRefusesNewOnes) {
    HttpReply stalled;
    stalled.stall = true;
    backend.setRawRpcReply(stalled);
    auto o = optionsFor(backend);
    // The shutdown's bound stays a third of the stall bound, so ending
    // within it shows the call was aborted, not timed out.
    o.stallTimeout = scaled(30s);
    o.totalTimeout = scaled(60s);
    proxy->configure(o);
    auto rec = std::make_shared<Recorder>();
    proxy->asyncCall("account.GetUserStatus", "q", rec);
    // Shutdown must meet a call already under way, so the test first waits until the server has
    // received it.
    ASSERT_TRUE(qor::testing::support::eventually([&] { return !backend.calls().empty(); }, 5s));
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(proxy->runningCalls(), 1);

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy->shutdown(scaled(10s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(10s));
    // Also read without waiting, so the aborted call must have reported by the time shutdown
    // returns.
    EXPECT_EQ(rec->outcome(), "failure:0");
    EXPECT_EQ(proxy->runningCalls(), 0);

    auto late = std::make_shared<Recorder>();
    proxy->asyncCall("account.GetUserStatus", "q", late);
    ASSERT_TRUE(late->wait());
    EXPECT_EQ(late->outcome(), "failure:0");
    // The count is still that of the first call: the late one was refused without a request being
    // sent.
    EXPECT_EQ(backend.calls().size(), 1u);
}

TEST_F(RpcHttpProxyTest, CallWithoutCallbackIsStillSent) {
    proxy->asyncCall("account.LogoutDevice", "q", nullptr);
    // With no callback to wait on, the running count is the only sign of completion. This relies
    // on asyncCall counting the call before it returns, or the poll could see 0 too early.
    EXPECT_TRUE(qor::testing::support::eventually([&] { return proxy->runningCalls() == 0; }, 5s));
    EXPECT_EQ(backend.calls().size(), 1u);
}

TEST(RpcHttpProxyNamesTest, UrlAndAgent) {
    auto proxy = RpcHttpProxy::instance();
    RpcHttpProxy::Options o;
    o.apiHost = "api.example.test";
    proxy->configure(o);
    EXPECT_EQ(proxy->serviceUrl(), L"https://api.example.test/rpcproxy");
    std::string agent = std::string(program_invocation_short_name) + " 1.0.0(PC; WIN 6.2 )";
    // Widening character by character is correct only while the program name is plain ASCII.
    EXPECT_EQ(RpcHttpProxy::userAgent(), std::wstring(agent.begin(), agent.end()));
}

}  // namespace
}  // namespace qor::app
