// The standalone qor_access_server: flags, key file, login table, the
// public key it prints, a real client logging in, and a clean exit on
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "protos/proto_io.h"
#include "testing/process/process.h"
#include "testing/support/ci.h"
#include "transport/base/qor_exception.h"
#include "transport/base/client_info.h"
#include "transport/session/session.h"
#include "transport/session/session_mgr.h"
#include "transport/session/session_rpc.h"
#include "udplogin.pb.h"

namespace {

namespace uc = qor::udpcomm;
namespace pr = qor::testing::process;
using namespace std::chrono_literals;

// The server; with a launcher (e.g. unshare) the server's path goes after
// the launcher's own arguments. Its output comes through a pipe, standard
// error too withErrors.
std::unique_ptr<pr::Process> server(const std::vector<std::string>& args,
                                    const std::vector<std::string>& launcher = {}, bool withErrors = false) {
    pr::ProcessSetup s;
    s.argv = launcher;
    s.argv.push_back(QOR_ACCESS_SERVER_EXE);
    s.argv.insert(s.argv.end(), args.begin() + 1, args.end());
    s.pipeOutput = true;
    s.errorsToPipe = withErrors;
    return std::make_unique<pr::Process>(s);
}

// One line of its output, waiting at most 5 s.
std::optional<std::string> line(pr::Process& p) {
    return p.readLine(5s);
}

// Its exit status (128 + the signal when a signal ended it), waiting at most
// `limit`; -1 when it did not end.
int exitStatus(pr::Process& p, std::chrono::milliseconds limit = 10s) {
    const auto status = p.waitExit(limit);
    return status ? pr::exitCode(*status) : -1;
}

// Its exit status after SIGTERM, waiting at most 5 s; -1 when it hangs.
int terminate(pr::Process& p) {
    p.signal(SIGTERM);
    return exitStatus(p, 5s);
}

class ServerExe : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/qor-srv-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(ServerExe, BadArgumentsAreRefused) {
    // The exact status of each refusal: 2 for a usage error, 1 for an address
    // the server will not serve. A crash (128 + signal) is no refusal.
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"qor_access_server"}, 2},                                        // no port
        {{"qor_access_server", "--port", "0"}, 2},                         // no key file
        {{"qor_access_server", "--port", "70000", "--key-file", "k"}, 2},  // port range
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--address", "10.0.0.1"},
         1},  // not loopback
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--bogus"}, 2},
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--gateway"}, 2},         // no device
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--gateway", "a/b"}, 2},  // no name
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--gateway", "q", "--echo"}, 2},
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--gateway", "q", "--address", "10.0.0.1"},
         1},  // a gateway on a real network's address
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour"}, 2},  // no value
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour", "closed"}, 2},
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour", "refuse"}, 2},    // no code
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour", "refuse="}, 2},   // no code
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour", "refuse=0"}, 2},  // a success
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour", "refuse=-5"}, 2},
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour", "refuse=5x"}, 2},
        {{"qor_access_server", "--port", "0", "--key-file", "k", "--behaviour", "refuse=99999999999"}, 2},
    };
    for (const auto& c0 : cases) {
        auto a = c0.args;
        for (auto& s : a)
            if (s == "k") s = dir_ + "/k";
        const auto c = server(a);
        ASSERT_TRUE(c->started()) << c->failure();
        EXPECT_EQ(exitStatus(*c), c0.status) << a.back();
    }
    std::ofstream(dir_ + "/logins") << "1 tok 0\nnot a line\n";
    const auto c = server(
        {"qor_access_server", "--port", "0", "--key-file", dir_ + "/k", "--login-table", dir_ + "/logins"});
    ASSERT_TRUE(c->started()) << c->failure();
    EXPECT_EQ(exitStatus(*c), 2) << "a malformed login table is refused";
}

TEST_F(ServerExe, HelpPrintsTheUsageAloneAndEndsWithZero) {
    for (const char* flag : {"--help", "-h"}) {
        const auto c = server({"qor_access_server", flag}, {}, true);
        ASSERT_TRUE(c->started()) << c->failure();
        std::string all;
        while (auto l = line(*c))
            all += *l + "\n";
        EXPECT_EQ(exitStatus(*c), 0) << flag;
        EXPECT_EQ(all.rfind("usage: qor_access_server --address 127.0.0.x --port N --key-file PATH ", 0), 0u)
            << flag << ": " << all;
        EXPECT_EQ(all.find("error"), std::string::npos) << flag << ": " << all;
    }
}

TEST_F(ServerExe, ServesLoginsWithItsKeyAndStopsOnSigterm) {
    qor::proto::initSchema();
    std::ofstream(dir_ + "/logins") << "# uid token code\n7 secret 0\n8 used-up 210\n\n";
    const std::string keyFile = dir_ + "/server.key";
    std::string firstKey;
    for (int run = 0; run < 2; ++run) {  // the second run reuses the key file
        const auto c = server({"qor_access_server", "--address", "127.0.0.1", "--port", "0", "--key-file",
                               keyFile, "--login-table", dir_ + "/logins"});
        ASSERT_TRUE(c->started()) << c->failure();
        auto first = line(*c);
        ASSERT_TRUE(first);
        // "listening 127.0.0.1:PORT public-key BASE64 logins 2"
        std::istringstream words(*first);
        std::string w0, where, w2, b64, w4, count;
        words >> w0 >> where >> w2 >> b64 >> w4 >> count;
        ASSERT_EQ(w0 + " " + w2 + " " + w4 + " " + count, "listening public-key logins 2") << *first;
        ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << *first;
        const int port = std::stoi(where.substr(10));
        std::string pub(32, '\0');
        std::size_t len = 0;
        ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(pub.data()), pub.size(), b64.c_str(),
                                    b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        ASSERT_EQ(len, 32u);
        if (run == 0) {
            firstKey = pub;
            struct stat st {};
            ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key file is the owner's only";
            EXPECT_EQ(st.st_size, 32);
        } else {
            EXPECT_EQ(pub, firstKey);
        }

        uc::UdpSessionOptions opts;
        opts.localAddress = [] { return std::optional<uc::LocalBind>(uc::LocalBind{"127.0.0.1", ""}); };
        auto s = uc::UdpClientSession::create("udp://127.0.0.1:" + std::to_string(port), pub, opts);
        uc::ResendPacketSessionMgr::getInstance().RegistConnect(s);
        ASSERT_TRUE(s->startSession(std::make_shared<uc::SessionEventQueue>()));
        com::qor::im::proto::DevUserLoginRequest req;
        req.set_uid(run == 0 ? 7 : 8);
        req.set_token(run == 0 ? "secret" : "used-up");
        qor::fillClientInfo(*req.mutable_client_info());
        req.set_login_seq(99);
        com::qor::im::proto::DevUserLoginResponse rsp;
        ASSERT_EQ(qor::proto::parseMessage(s->sendRpc("qauth", qor::proto::serializeMessage(req), 5000), rsp),
                  qor::proto::ParseResult::Ok);
        EXPECT_EQ(rsp.code(), run == 0 ? 0 : 210);
        s->sendSessionClose();
        s->destroy();
        uc::ResendPacketSessionMgr::getInstance().UnRegistSession(s);

        bool sawLogin = false;
        for (int i = 0; i < 20 && !sawLogin; ++i) {
            auto l = line(*c);
            if (!l) break;
            sawLogin =
                l->find("login uid=") != std::string::npos && l->find("login_seq=99") != std::string::npos;
        }
        EXPECT_TRUE(sawLogin);
        EXPECT_EQ(terminate(*c), 0);
    }
}

// --behaviour: what a login of the table meets. A refusal's code is the
// login reply's; a failure is the call's, as the server answers it; a close
// follows the accepted login's answer.
TEST_F(ServerExe, EveryLoginMeetsTheBehaviourOfTheCommandLine) {
    qor::proto::initSchema();
    std::ofstream(dir_ + "/logins") << "7 secret 0\n";
    struct Case {
        std::vector<std::string> behaviour;
        int code;  // -1: the call failed, answered by the server
        bool closed;
    };
    const std::vector<Case> cases = {
        {{}, 0, false},
        {{"--behaviour", "close"}, 0, true},
        {{"--behaviour", "refuse=500"}, 500, false},
        {{"--behaviour", "fail"}, -1, false},
    };
    for (const auto& c : cases) {
        const std::string name = c.behaviour.empty() ? "none" : c.behaviour.back();
        SCOPED_TRACE(name);
        std::vector<std::string> args = {
            "qor_access_server", "--address", "127.0.0.1",     "--port",        "0",
            "--key-file",        dir_ + "/k", "--login-table", dir_ + "/logins"};
        args.insert(args.end(), c.behaviour.begin(), c.behaviour.end());
        const auto p = server(args);
        ASSERT_TRUE(p->started()) << p->failure();
        const auto first = line(*p);
        ASSERT_TRUE(first);
        // "listening 127.0.0.1:PORT public-key BASE64 logins 1"
        std::istringstream words(*first);
        std::string w0, where, w2, b64;
        words >> w0 >> where >> w2 >> b64;
        ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << *first;
        std::string pub(32, '\0');
        std::size_t len = 0;
        ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(pub.data()), pub.size(), b64.c_str(),
                                    b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);

        uc::UdpSessionOptions opts;
        opts.localAddress = [] { return std::optional<uc::LocalBind>(uc::LocalBind{"127.0.0.1", ""}); };
        auto s = uc::UdpClientSession::create("udp://" + where, pub, opts);
        uc::ResendPacketSessionMgr::getInstance().RegistConnect(s);
        ASSERT_TRUE(s->startSession(std::make_shared<uc::SessionEventQueue>()));
        com::qor::im::proto::DevUserLoginRequest req;
        req.set_uid(7);
        req.set_token("secret");
        qor::fillClientInfo(*req.mutable_client_info());
        int code = -2;
        try {
            com::qor::im::proto::DevUserLoginResponse rsp;
            const std::string reply = s->sendRpc("qauth", qor::proto::serializeMessage(req), 5000);
            if (qor::proto::parseMessage(reply, rsp) == qor::proto::ParseResult::Ok) code = rsp.code();
        } catch (const uc::QorException& e) {
            if (uc::failedByServer(e.errorCode(), e.getMessage()))
                code = -1;
            else
                ADD_FAILURE() << "the login call ended without the server's answer: " << e.getMessage();
        }
        EXPECT_EQ(code, c.code);
        s->destroy();
        uc::ResendPacketSessionMgr::getInstance().UnRegistSession(s);

        // Everything it printed, up to its last line.
        EXPECT_EQ(terminate(*p), 0);
        bool closed = false;
        while (auto l = line(*p))
            closed = closed || l->rfind("closed by server ", 0) == 0;
        EXPECT_EQ(closed, c.closed);
    }
}

// Gateway mode in a network namespace of its own (unshare): the TUN device is
// made there and up, the start line names it, SIGTERM ends it cleanly.
TEST_F(ServerExe, GatewayModeOpensItsTunAndStopsOnSigterm) {
    QOR_REQUIRE_PREREQ(::geteuid() == 0, "needs root (a network namespace and a TUN device)");
    QOR_REQUIRE_PREREQ(::access("/dev/net/tun", F_OK) == 0, "no /dev/net/tun");
    const auto c = server({"qor_access_server", "--address", "127.0.0.1", "--port", "4431", "--key-file",
                           dir_ + "/k", "--gateway", "qgwt0"},
                          {"unshare", "--net", "--"});
    ASSERT_TRUE(c->started()) << c->failure();
    auto first = line(*c);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("listening 127.0.0.1:4431 public-key ", 0), 0u) << *first;
    const std::string tail = " logins 0 gateway qgwt0";
    ASSERT_GE(first->size(), tail.size());
    EXPECT_EQ(first->substr(first->size() - tail.size()), tail) << *first;
    EXPECT_EQ(terminate(*c), 0);
    bool stopped = false;
    for (int i = 0; i < 5 && !stopped; ++i) {
        auto l = line(*c);
        if (!l) break;
        stopped = *l == "stopped to-tun 0 from-tun 0";
    }
    EXPECT_TRUE(stopped);
}

}  // namespace
