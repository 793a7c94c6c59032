// The nftables backend for real, inside a private network namespace.
#include "platform/dnsfilter/dnsfilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace qor::platform::dnsfilter;

namespace {

std::string nftTables() {
    std::string out;
    FILE* p = popen("nft list tables 2>/dev/null", "r");
    if (!p) return out;
    std::array<char, 256> buf;
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
    return out;
}

// Sends one UDP datagram to addr:53 from a child running as `uid`;
// returns the errno of sendto (0 on success).
int sendDnsAs(uid_t uid, const char* addr) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int err = 0;
        if (setuid(uid) != 0) err = 9999;
        else {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(53);
            inet_pton(AF_INET, addr, &to.sin_addr);
            if (sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) err = errno;
        }
        if (write(pipefd[1], &err, sizeof err) != sizeof err) _exit(2);
        _exit(0);
    }
    close(pipefd[1]);
    int err = -1;
    if (read(pipefd[0], &err, sizeof err) != sizeof err) err = -1;
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    return err;
}

Filter filter(Action a, std::optional<uint8_t> w, std::vector<Condition> extra) {
    Filter f;
    f.action = a;
    f.weight = w;
    f.conditions.push_back({Condition::Field::RemotePort, 53, {}, 0});
    for (auto& c : extra) f.conditions.push_back(c);
    return f;
}

}  // namespace

class NftBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_EQ(std::system("ip link set lo up && ip link add qv0 type veth peer name qv1 && "
                              "ip addr add 10.9.0.1/24 dev qv0 && ip link set qv0 up && ip link set qv1 up"),
                  0);
        setExemptUid(0);
    }
    void TearDown() override { setExemptUid(std::nullopt); }
};

TEST_F(NftBackend, BlocksForeignDnsExceptThroughTheTunnelInterface) {
    NftFilterEngine engine;
    EngineHandle h = 0;
    ASSERT_EQ(engine.engineOpen(true, &h), kOk);
    std::string table = engine.tableName(h);
    EXPECT_NE(nftTables().find(table), std::string::npos);

    std::vector<uint8_t> app;
    ASSERT_EQ(engine.appIdFromFileName(L"/proc/self/exe", &app), kOk);
    uint64_t luid = 0;
    ASSERT_EQ(engine.convertInterfaceIndexToLuid(if_nametoindex("qv0"), &luid), kOk);
    EXPECT_EQ(engine.convertInterfaceIndexToLuid(0xFFFFFF, &luid), kNotFound);
    uint64_t id = 0;
    ASSERT_EQ(engine.filterAdd(h, filter(Action::Permit, 15, {{Condition::Field::AppId, 0, app, 0}}), &id), kOk);
    ASSERT_EQ(engine.filterAdd(h, filter(Action::Block, std::nullopt, {}), &id), kOk);
    ASSERT_EQ(engine.filterAdd(h, filter(Action::Permit, 14, {{Condition::Field::LocalInterface, 0, {}, luid}}), &id),
              kOk);

    EXPECT_EQ(sendDnsAs(65534, "127.0.0.1"), EPERM);  // foreign process, not through qv0
    EXPECT_EQ(sendDnsAs(0, "127.0.0.1"), 0);          // this program's uid
    EXPECT_EQ(sendDnsAs(65534, "10.9.0.2"), 0);       // leaves through qv0

    ASSERT_EQ(engine.engineClose(h), kOk);
    EXPECT_EQ(nftTables().find(table), std::string::npos);
    EXPECT_EQ(sendDnsAs(65534, "127.0.0.1"), 0);
}

TEST_F(NftBackend, TableVanishesWhenTheOwnerIsKilled) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        NftFilterEngine engine;
        EngineHandle h = 0;
        char ok = engine.engineOpen(true, &h) == kOk ? 1 : 0;
        if (write(pipefd[1], &ok, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    EXPECT_NE(nftTables().find("qor_dnsguard_" + std::to_string(pid)), std::string::npos);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {  // the kernel drops it asynchronously
        gone = nftTables().find("qor_dnsguard_" + std::to_string(pid)) == std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}
