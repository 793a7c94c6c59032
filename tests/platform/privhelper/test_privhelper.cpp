// The helper's messages on the wire, and the client's channel over a
// socketpair with a stand-in helper.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/privhelper/channel.h"
#include "platform/privhelper/logbudget.h"
#include "platform/privhelper/protocol.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace ph = qor::platform::privhelper;
using qor::testing::support::eventually;
using qor::testing::support::scaled;

namespace {

// Wire bytes as the shared design fixes them: fields joined by '\n', the
// op or reply kind first, lists one comma-separated field.
TEST(HelperProtocol, MessagesOnTheWire) {
    struct Row {
        const char* name;
        ph::Fields fields;
        std::string wire;
    };
    const Row rows[] = {
        {"hello", {"hello", "1", "qortap0"}, "hello\n1\nqortap0"},
        {"list", {"servers", "203.0.113.7,198.51.100.9"}, "servers\n203.0.113.7,198.51.100.9"},
        {"empty list", {"servers", ""}, "servers\n"},
        {"no fields", {"tun-open"}, "tun-open"},
        {"route",
         {"route-add", "203.0.113.7", "255.255.255.255", "192.0.2.1", "2", "4", "3", "5"},
         "route-add\n203.0.113.7\n255.255.255.255\n192.0.2.1\n2\n4\n3\n5"},
        {"ok", ph::okReply({"4242"}), "ok\n4242"},
        {"ok bare", ph::okReply(), "ok"},
        {"refused", ph::refusedReply("unknown op"), "refused\nunknown op"},
        {"failed", ph::failedReply(5010), "failed\n5010"},
        {"failed with text", ph::failedReply(2, "No such file"), "failed\n2\nNo such file"},
        {"ending", ph::endingNotice(), "ending"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ph::encodeMessage(r.fields), r.wire);
        EXPECT_EQ(ph::decodeMessage(r.wire), r.fields);
    }
}

// One table of ops for both ends: each request is checked whole, field by
// field, before any of it is acted on; the client cannot build what the
// helper would refuse for its shape.
TEST(HelperProtocol, RequestsAreCheckedAgainstTheOpTable) {
    struct Row {
        const char* name;
        ph::Fields request;
        bool withFd;
        bool taken;
    };
    const Row rows[] = {
        {"hello", {"hello", "2", "qortap0"}, false, true},
        {"an older version", {"hello", "1", "qortap0"}, false, false},
        {"another device's name", {"hello", "2", "eth0"}, false, false},
        {"a device name with a suffix", {"hello", "2", "qortap0x"}, false, false},
        {"an unknown op", {"nft", "add table inet mine"}, false, false},
        {"a field too many", {"tun-open", "x"}, false, false},
        {"a field too few", {"link-up", "7"}, false, false},
        {"index 0", {"link-up", "0", "1"}, false, false},
        {"a flag that is neither 0 nor 1", {"link-up", "7", "2"}, false, false},
        {"a dotted quad with a leading zero", {"servers", "203.0.113.07"}, false, false},
        {"a name in an address list", {"servers", "203.0.113.7,example.com"}, false, false},
        {"65 servers",
         {"servers",
          [] {
              std::string l;
              for (int i = 1; i <= 65; ++i)
                  l += (i > 1 ? "," : "") + std::string("198.18.0.") + std::to_string(i);
              return l;
          }()},
         false,
         false},
        {"a route through the device",
         {"route-add", "0.0.0.0", "128.0.0.0", "10.128.225.117", "4", "25"},
         false,
         true},
        {"a route naming its device",
         {"route-add", "0.0.0.0", "128.0.0.0", "10.128.225.117", "7", "4", "3", "25"},
         false,
         false},
        {"a pin", {"pin-add", "203.0.113.7"}, false, true},
        {"a pin naming its way", {"pin-add", "203.0.113.7", "192.0.2.1", "2", "4", "0"}, false, false},
        {"a resolver entry naming a device",
         {"resolver-apply", "qortap0", "198.51.100.53", ""},
         false,
         false},
        {"a resolver entry", {"resolver-apply", "198.51.100.53,198.51.100.54", "example.test"}, false, true},
        {"a domain with a slash", {"resolver-apply", "198.51.100.53", "/etc/x"}, false, false},
        {"a filter session", {"filter-open", "1"}, false, false},
        {"a filter", {"filter-add", "1", std::string(32, '0'), "v4", "4097", "-", "port:53"}, false, false},
        {"a DNS guard", {"dnsguard-put"}, false, true},
        {"a DNS guard naming a port", {"dnsguard-put", "53"}, false, false},
        {"a leak guard with fields", {"leakguard-put", "qortap0", "203.0.113.7", "0.0.0.0/1"}, false, false},
        {"a leak guard", {"leakguard-put"}, false, true},
        {"own-socket without its socket", {"own-socket"}, false, false},
        {"own-socket", {"own-socket"}, true, true},
        {"a descriptor with an op that takes none", {"tun-open"}, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ph::Checked c = ph::checkRequest(r.request, r.withFd);
        EXPECT_EQ(c.spec != nullptr, r.taken) << c.why;
        EXPECT_EQ(c.why.empty(), r.taken);
        if (const ph::OpSpec* op = ph::findOp(r.request[0]); op && op->takesFd == r.withFd) {
            EXPECT_EQ(ph::makeRequest(op->op, ph::Fields(r.request.begin() + 1, r.request.end())).has_value(),
                      r.taken);
        }
    }
}

// Each op takes its own fields and no more: one more field, whatever it
// holds (a flag, a version, a device, an address, a condition, a copy of
// the last one), is refused, so no op carries a field the helper would not
// check.
TEST(HelperProtocol, EveryOpRefusesAFieldTooMany) {
    struct Row {
        ph::Fields request;  // the most the op takes
        bool withFd = false;
    };
    const Row rows[] = {
        {{"hello", "2", "qortap0"}},
        {{"servers", "203.0.113.7"}},
        {{"tun-open"}},
        {{"link-up", "7", "1"}},
        {{"link-mtu", "7", "1400"}},
        {{"addr4-add", "7", "10.128.225.118", "32", "10.128.225.117"}},
        {{"addr4-del", "7", "10.128.225.118", "32", "10.128.225.117"}},
        {{"route-add", "0.0.0.0", "128.0.0.0", "10.128.225.117", "4", "25"}},
        {{"route-del", "0.0.0.0", "128.0.0.0", "10.128.225.117", "4", "25"}},
        {{"pin-add", "203.0.113.7"}},
        {{"pin-del", "203.0.113.7"}},
        {{"resolver-apply", "198.51.100.53", "example.test"}},
        {{"resolver-revert"}},
        {{"resolver-flush"}},
        {{"exempt"}},
        {{"own-socket"}, true},
        {{"dnsguard-put"}},
        {{"dnsguard-remove"}},
        {{"leakguard-put"}},
        {{"leakguard-remove"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.request[0]);
        const ph::Checked whole = ph::checkRequest(r.request, r.withFd);
        ASSERT_NE(whole.spec, nullptr) << whole.why;
        for (const std::string& extra :
             {std::string("0"), std::string("1"), std::string("2"), std::string("qortap0"),
              std::string("203.0.113.7"), std::string("port:53"), r.request.back()}) {
            SCOPED_TRACE(extra);
            ph::Fields more = r.request;
            more.push_back(extra);
            const ph::Checked c = ph::checkRequest(more, r.withFd);
            EXPECT_EQ(c.spec, nullptr);
            EXPECT_FALSE(c.why.empty());
            EXPECT_FALSE(
                ph::makeRequest(whole.spec->op, ph::Fields(more.begin() + 1, more.end())).has_value());
        }
    }
}

// The device the helper makes is the program's: "qortap" and up to three
// digits. Any other name, the machine's own devices' among them, is refused.
TEST(HelperProtocol, OnlyTheProgramsDeviceNamesAreTaken) {
    struct Row {
        const char* name;
        bool taken;
    };
    const Row rows[] = {
        {"qortap0", true},     {"qortap12", true},  {"qortap999", true}, {"eth0", false},
        {"docker0", false},    {"enp0s3", false},   {"virbr0", false},   {"wlan000", false},
        {"qortun0", false},    {"Qortap0", false},  {"xqortap0", false}, {"qortap0x", false},
        {"qortap1234", false}, {"qortap-1", false}, {"qortap 1", false}, {"", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ph::fieldFits(ph::FieldKind::Device, r.name), r.taken);
        EXPECT_EQ(ph::checkRequest({"hello", "2", r.name}, false).spec != nullptr, r.taken);
    }
}

TEST(HelperProtocol, OutOfShapeMessagesAreRefusedWhole) {
    const std::string full(16384, 'a');
    struct Row {
        const char* name;
        ph::Fields fields;
    };
    const Row unencodable[] = {
        {"nothing", {}},
        {"empty op", {"", "x"}},
        {"newline in a value", {"resolver-apply", "qortap0\n/etc/shadow"}},
        {"NUL in a value", {"hello", std::string("1\0x", 3)}},
        {"one byte over", {full + "b"}},
        {"over with fields", {std::string(16000, 'a'), std::string(384, 'b')}},
    };
    for (const Row& r : unencodable) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(ph::encodeMessage(r.fields));
    }
    EXPECT_EQ(ph::encodeMessage({full}), full);  // the limit itself is a message

    const std::string undecodable[] = {"", "\nhello", std::string("hello\0", 6), full + "b"};
    for (const std::string& bytes : undecodable)
        EXPECT_FALSE(ph::decodeMessage(bytes)) << bytes.size();

    struct ReplyRow {
        ph::Fields message;
        bool valid;
        ph::ReplyKind kind;
    };
    const ReplyRow replies[] = {
        {{"ok", "7"}, true, ph::ReplyKind::Ok},
        {{"refused", "why"}, true, ph::ReplyKind::Refused},
        {{"refused"}, false, {}},
        {{"refused", "a", "b"}, false, {}},
        {{"failed", "-5"}, true, ph::ReplyKind::Failed},
        {{"failed", "x"}, false, {}},
        {{"failed"}, false, {}},
        {{"maybe"}, false, {}},
        // The helper's notice that it ends is no reply to any call.
        {{"ending"}, false, {}},
    };
    for (const ReplyRow& r : replies) {
        const auto reply = ph::parseReply(r.message);
        ASSERT_EQ(reply.has_value(), r.valid) << r.message[0];
        if (reply) {
            EXPECT_EQ(reply->kind, r.kind);
        }
    }

    struct NoticeRow {
        ph::Fields message;
        bool notice;
    };
    const NoticeRow notices[] = {
        {{"ending"}, true},  {{"ending", ""}, false}, {{"ending", "now"}, false},
        {{"Ending"}, false}, {{"ok"}, false},
    };
    for (const NoticeRow& r : notices)
        EXPECT_EQ(ph::isEndingNotice(r.message), r.notice) << ::testing::PrintToString(r.message);

    // Numbers: digits only, in range.
    EXPECT_EQ(ph::parseUnsigned("65535", 65535), 65535u);
    for (const char* bad : {"", "+1", " 1", "1 ", "0x10", "65536", "-1", "99999999999999999999999"})
        EXPECT_FALSE(ph::parseUnsigned(bad, 65535)) << bad;
}

struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
    ~Pair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int fds[2] = {-1, -1};
};

TEST(HelperProtocol, DatagramsCarryDescriptorsAndOversizedOnesAreDroppedWhole) {
    Pair p;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ph::OwnedFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    // One over the limit, with a descriptor: dropped, the descriptor closed,
    // and the next message still arrives.
    ASSERT_EQ(::send(p.fds[0], std::string(16385, 'x').data(), 16385, 0), 16385);
    ASSERT_EQ(ph::sendMessage(p.fds[0], "ok\n3", writeEnd.get()), 0);
    ph::Received big = ph::receiveMessage(p.fds[1]);
    EXPECT_EQ(big.status, ph::ReceiveStatus::Oversized);
    EXPECT_FALSE(big.fd);

    ph::Received got = ph::receiveMessage(p.fds[1]);
    ASSERT_EQ(got.status, ph::ReceiveStatus::Message);
    EXPECT_EQ(got.bytes, "ok\n3");
    ASSERT_TRUE(got.fd);
    // The received descriptor is the pipe's write end.
    writeEnd.reset();
    ASSERT_EQ(::write(got.fd.get(), "z", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(readEnd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'z');

    ::close(p.fds[0]);
    p.fds[0] = -1;
    EXPECT_EQ(ph::receiveMessage(p.fds[1]).status, ph::ReceiveStatus::Closed);
}

// A stand-in helper that answers each request with `reply`, until told to
// end (then it closes its end) or it has answered `answers` requests.
class FakeHelper {
public:
    FakeHelper(int fd, ph::Fields reply, int answers) : fd_(fd) {
        thread_ = std::thread([this, reply, answers] {
            for (int i = 0; i < answers; ++i) {
                ph::Received got = ph::receiveMessage(fd_);
                if (got.status != ph::ReceiveStatus::Message) return;
                requests_.fetch_add(1);
                ph::sendMessage(fd_, *ph::encodeMessage(reply));
            }
        });
    }
    ~FakeHelper() { thread_.join(); }
    int requests() const { return requests_.load(); }

private:
    int fd_;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(HelperChannel, RepliesInOrderAndTellsOnceWhenTheHelperEnds) {
    Pair p;
    std::atomic<int> lost{0};
    auto channel = ph::HelperChannel::adopt(ph::OwnedFd(p.fds[0]));
    p.fds[0] = -1;
    channel->setLostCallback([&] { lost.fetch_add(1); });
    {
        FakeHelper helper(p.fds[1], ph::okReply({"4242"}), 1);
        const ph::CallResult r = channel->call("hello", {"1", "qortap0"});
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.reply.fields, ph::Fields{"4242"});
    }
    EXPECT_EQ(lost.load(), 0);
    ::close(p.fds[1]);  // the helper ends
    p.fds[1] = -1;
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
    const ph::CallResult after = channel->call("tun-open");
    EXPECT_EQ(after.reply.kind, ph::ReplyKind::Failed);
    EXPECT_TRUE(channel->lost());
    EXPECT_EQ(lost.load(), 1);
}

TEST(HelperChannel, AReplyThatNeverComesLosesTheChannel) {
    Pair p;
    std::atomic<int> lost{0};
    auto channel = ph::HelperChannel::adopt(ph::OwnedFd(p.fds[0]));
    p.fds[0] = -1;
    channel->setLostCallback([&] { lost.fetch_add(1); });
    const ph::CallResult r = channel->call("tun-open", {}, -1, std::chrono::milliseconds(50));
    EXPECT_EQ(r.reply.kind, ph::ReplyKind::Failed);
    ASSERT_FALSE(r.reply.fields.empty());
    EXPECT_EQ(r.reply.fields[0], std::to_string(ETIMEDOUT));
    EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
    // The helper sees the request, then the end of the connection: it gives
    // back what the client held.
    ph::Received request = ph::receiveMessage(p.fds[1]);
    EXPECT_EQ(request.bytes, "tun-open");
    EXPECT_EQ(ph::receiveMessage(p.fds[1]).status, ph::ReceiveStatus::Closed);
}

TEST(HelperChannel, OneCallAtATime) {
    Pair p;
    auto channel = ph::HelperChannel::adopt(ph::OwnedFd(p.fds[0]));
    p.fds[0] = -1;
    constexpr int kThreads = 4, kCalls = 25;
    FakeHelper helper(p.fds[1], ph::okReply(), kThreads * kCalls);
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i)
                if (channel->call("resolver-flush").ok()) ok.fetch_add(1);
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(ok.load(), kThreads * kCalls);
    EXPECT_EQ(helper.requests(), kThreads * kCalls);
}

// Closed while another holder keeps it (an adapter the tunnel's engine
// kept past the window's end): the helper sees the end at once, the
// watcher thread is gone (the program's census of threads at exit saw one
// left), the lost-callback is not run and later calls fail.
TEST(HelperChannel, CloseEndsTheConnectionWhileOthersStillHoldIt) {
    Pair p;
    std::atomic<int> lost{0};
    std::shared_ptr<ph::HelperChannel> channel = ph::HelperChannel::adopt(ph::OwnedFd(p.fds[0]));
    p.fds[0] = -1;
    channel->setLostCallback([&] { lost.fetch_add(1); });
    std::shared_ptr<ph::HelperChannel> keptElsewhere = channel;
    const auto threadCount = [] {
        const std::string st = qor::testing::support::readFile("/proc/self/status");
        const size_t at = st.find("\nThreads:");
        return at == std::string::npos ? -1 : std::atoi(st.c_str() + at + 9);
    };
    const int before = threadCount();
    channel->close();
    // A joined thread may be listed for a moment after the join.
    EXPECT_TRUE(eventually([&] { return threadCount() == before - 1; }));
    EXPECT_EQ(ph::receiveMessage(p.fds[1]).status, ph::ReceiveStatus::Closed);
    const ph::CallResult after = keptElsewhere->call("tun-open");
    EXPECT_EQ(after.reply.kind, ph::ReplyKind::Failed);
    EXPECT_TRUE(keptElsewhere->lost());
    channel->close();  // a second close, and the destructor's, change nothing
    channel.reset();
    keptElsewhere.reset();
    EXPECT_EQ(lost.load(), 0);
}

// The log's budget: each key its lines per window, whatever the others
// do; what is left out is counted, and the count comes with the key's
// first line of a later window, or at the end.
TEST(HelperLogBudget, EachKeyHasItsLinesPerWindowAndWhatIsLeftOutIsCounted) {
    using std::chrono::seconds;
    ph::LogBudget budget(3, std::chrono::minutes(1));
    const auto t0 = ph::LogBudget::Clock::now();
    uint64_t dropped = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(budget.admit(1000, t0 + seconds(i), dropped)) << i;
        EXPECT_EQ(dropped, 0u);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(budget.admit(1000, t0 + seconds(30), dropped)) << i;
    // Another account has its own.
    EXPECT_TRUE(budget.admit(0, t0 + seconds(30), dropped));
    EXPECT_EQ(dropped, 0u);
    // A minute on: the count comes with the first line, once.
    EXPECT_TRUE(budget.admit(1000, t0 + seconds(61), dropped));
    EXPECT_EQ(dropped, 5u);
    EXPECT_TRUE(budget.admit(1000, t0 + seconds(62), dropped));
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(budget.admit(1000, t0 + seconds(62), dropped));
    EXPECT_FALSE(budget.admit(1000, t0 + seconds(63), dropped));
    EXPECT_FALSE(budget.admit(1000, t0 + seconds(63), dropped));
    // Left out and not said yet: taken at the end, once.
    using Counts = std::vector<std::pair<uint32_t, uint64_t>>;
    EXPECT_EQ(budget.takeDropped(), (Counts{{1000, 2}}));
    EXPECT_EQ(budget.takeDropped(), Counts{});
}

// Either callback may hold the last owner of the channel (a session an
// owner let go of meanwhile): the channel then ends on its own watcher
// thread, which must neither join itself (std::terminate) nor touch the
// channel once the callback returns (the ASan build tells).
TEST(HelperChannel, TheLastOwnerLetGoInACallbackEndsTheChannelQuietly) {
    enum class Callback { Lost, Ending };
    for (const Callback which : {Callback::Lost, Callback::Ending}) {
        SCOPED_TRACE(which == Callback::Lost ? "lost-callback" : "ending-callback");
        Pair p;
        std::shared_ptr<ph::HelperChannel> channel = ph::HelperChannel::adopt(ph::OwnedFd(p.fds[0]));
        p.fds[0] = -1;
        std::atomic<bool> gone{false};
        struct Marker {
            std::atomic<bool>& gone;
            ~Marker() { gone = true; }
        };
        // The callback owns the channel, as a session does, and lets go of it.
        auto owner = std::make_shared<std::shared_ptr<ph::HelperChannel>>(channel);
        auto marker = std::make_shared<Marker>(gone);
        auto letGo = [owner, marker] { owner->reset(); };
        if (which == Callback::Lost) {
            channel->setLostCallback(std::move(letGo));
        } else {
            channel->setEndingCallback(std::move(letGo));
        }
        channel.reset();
        owner.reset();
        marker.reset();
        if (which == Callback::Lost) {
            ::close(p.fds[1]);  // the helper ends
            p.fds[1] = -1;
        } else {
            ASSERT_EQ(ph::sendMessage(p.fds[1], *ph::encodeMessage(ph::endingNotice())), 0);
        }
        EXPECT_TRUE(eventually([&] { return gone.load(); })) << "the channel was never let go";
        if (which == Callback::Ending) {
            // The channel that went closed its end: the helper hears it.
            pollfd hup{p.fds[1], POLLIN, 0};
            EXPECT_EQ(::poll(&hup, 1, static_cast<int>(scaled(std::chrono::seconds(10)).count())), 1);
            char byte;
            EXPECT_EQ(::recv(p.fds[1], &byte, 1, MSG_DONTWAIT), 0);
        }
    }
}

}  // namespace

namespace {

// pkexec's prompt: the action names this build's helper by its absolute
// path, started only as "--stdin", with the words the user is asked in.
TEST(HelperPolicy, TheActionNamesThisBuildsHelper) {
    const std::string policy = qor::testing::support::readFile(QOR_POLICY_FILE);
    ASSERT_FALSE(policy.empty());
    for (const std::string& part : {
             std::string("<annotate key=\"org.freedesktop.policykit.exec.path\">") + QOR_HELPER_EXE +
                 "</annotate>",
             std::string("<annotate key=\"org.freedesktop.policykit.exec.argv1\">--stdin</annotate>"),
             std::string("<message>Connecting needs the administrator's permission</message>"),
             std::string("<message xml:lang=\"zh_CN\">连接加速需要管理员权限</message>"),
             std::string("<allow_active>auth_admin</allow_active>"),
         })
        EXPECT_NE(policy.find(part), std::string::npos) << part;
    EXPECT_EQ(std::string(QOR_HELPER_EXE).front(), '/');
}

}  // namespace

namespace {

// The start through pkexec, with a stand-in for pkexec that writes down what
// it was given: the helper's path and "--stdin" as its arguments, its end
// of the connection as standard input, no other descriptor of ours (one left
// without close-on-exec on purpose), every signal unblocked; when it ends
// the channel is lost.
// A helper that served and then ended (told to end, say) is reaped once
// its end closes, while the window still holds the channel: it is not left
// a zombie child of the window until the window closes.
TEST(HelperChannel, AHelperThatEndedIsReapedWhileTheChannelIsStillHeld) {
    using qor::testing::support::eventually;
    Pair p;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Answers one request, then ends as a helper does.
        ::close(p.fds[0]);
        ph::Received got = ph::receiveMessage(p.fds[1]);
        if (got.status != ph::ReceiveStatus::Message) _exit(1);
        ph::sendMessage(p.fds[1], *ph::encodeMessage(ph::okReply({"1"})));
        _exit(0);
    }
    ::close(p.fds[1]);
    p.fds[1] = -1;
    std::atomic<int> lost{0};
    std::shared_ptr<ph::HelperChannel> channel = ph::HelperChannel::adopt(ph::OwnedFd(p.fds[0]), child);
    p.fds[0] = -1;
    ASSERT_TRUE(channel);
    channel->setLostCallback([&] { lost.fetch_add(1); });
    ASSERT_TRUE(channel->call("hello", {"2", "qortap0"}).ok());
    ASSERT_TRUE(eventually([&] { return lost.load() == 1; }));
    // Reaped: the pid names no process, not even a zombie.
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }))
        << "pid " << child
        << " is still there: " << qor::testing::support::readFile("/proc/" + std::to_string(child) + "/stat");
    const auto status = channel->childStatus(std::chrono::milliseconds(0));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(HelperChannel, ThePkexecStartGivesTheHelperItsEndAsStandardInputAndNothingElse) {
    using qor::testing::support::eventually;
    qor::testing::support::TempDir dir;
    const int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(stray, 0);
    const std::string seen = dir.path() + "/seen";
    const std::string stand = dir.path() + "/pkexec";
    qor::testing::support::writeFile(stand,
                                     "#!/bin/sh\n"
                                     "if [ -S /proc/$$/fd/0 ]; then in=socket; else in=other; fi\n"
                                     "if [ -e /proc/$$/fd/" +
                                         std::to_string(stray) +
                                         " ]; then stray=open; else stray=closed; fi\n"
                                         "blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\n"
                                         "echo \"$*|$in|$stray|$blocked\" > " +
                                         seen +
                                         ".part\n"
                                         "mv " +
                                         seen + ".part " + seen + "\n");
    ASSERT_EQ(::chmod(stand.c_str(), 0700), 0);
    sigset_t block, was;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &was), 0);  // not to be inherited
    std::string why;
    auto channel = ph::HelperChannel::startWithPkexec(stand, "/usr/libexec/qorhelper", &why);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::close(stray);
    ASSERT_TRUE(channel) << why;
    ASSERT_TRUE(eventually([&] { return !qor::testing::support::readFile(seen).empty(); }));
    EXPECT_EQ(qor::testing::support::readFile(seen),
              "/usr/libexec/qorhelper --stdin|socket|closed|0000000000000000\n");
    EXPECT_TRUE(eventually([&] { return channel->lost(); }))
        << "the stand-in ended, the channel did not see it";
    channel->close();
}

}  // namespace
