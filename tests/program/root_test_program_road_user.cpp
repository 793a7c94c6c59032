// The road with the window run as a user who is not root (nobody, uid
// 65534, its folders and HOME in a folder of the test's own) and what needs
// root done by the helper (qorhelper, root, in the client namespace, serving
// that user alone over its socket): signed in, connected, a page fetched
// through the tunnel, disconnected and connected again (three connects in the
// window), closed, and nothing of the tunnel left.
// Then the kill rows: the helper, or both, killed while connected with
// lookups running through the kill and /etc on a disk; no lookup for the
// tunnel's DNS server leaves on the physical link, and the next start of the
// helper leaves the machine as it was. The installed rows run the client
// from an install's layout: its files in the user's folders (two accounts
// at once), and its installed helper started through the real pkexec.
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <resolv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/program_road_user_fixture.h"
#include "testing/topology/lookup_loop.h"

namespace {

using namespace qor_program_road;
namespace df = qor::platform::dnsfilter;

// The uid a process runs as (its real uid); -1 when it is gone.
long uidOf(pid_t pid) {
    const std::string status = support::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nUid:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 5, nullptr, 10);
}

// Paths under dir (itself included) that are root's.
std::vector<std::string> rootsUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0 && st.st_uid == 0) out.push_back(dir);
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) out.push_back(it->path());
    return out;
}

TEST_F(ProgramRoadAsUser, TheWindowRunsAsTheUserAndItsHelperDoesWhatNeedsRoot) {
    topo_->resetPhysicalLinkCounts();
    Program& p = start("install");
    EXPECT_EQ(uidOf(p.pid()), static_cast<long>(kUser));
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p)) << helperLog();
    EXPECT_EQ(uidOf(p.pid()), static_cast<long>(kUser));
    ASSERT_TRUE(ns::linkExists(kTunName));

    // The page through the tunnel, whole.
    topo_->resetPhysicalLinkCounts();
    EXPECT_EQ(topo::probe::resolve(topo::kWebName), std::vector<std::string>{topo::kWebHost});
    const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    EXPECT_TRUE(sawTo(topo_->gateway().packetsToTun(), IPPROTO_TCP, topo::kWebHost));
    EXPECT_TRUE(sawTo(topo_->gateway().packetsToTun(), IPPROTO_UDP, topo::kDnsHost));
    const topo::LinkCounts link = topo_->physicalLinkCounts();
    EXPECT_EQ(link.otherOut, 0u) << link.otherOutDestinations;
    EXPECT_GT(link.sessionOut, 0u);
    ASSERT_NO_FATAL_FAILURE(connectAgain(p, 2)) << helperLog();

    // Disconnected from the window: the helper gave everything back.
    ASSERT_TRUE(p.window().click(kConnected));
    EXPECT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump();
    shot(p, "06_disconnected");
    expectNoTunnel();
    EXPECT_FALSE(ns::hasRoute(topo::kAccessAddr, 32, topo::kRouterAddr));

    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    const auto status = p.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();
    // Its channel to the helper ended with it, not in static destruction.
    EXPECT_EQ(p.output().find("threads left"), std::string::npos) << p.output();
    expectNoTunnel();
    // Nothing of root's in the user's home or runtime folder.
    EXPECT_EQ(rootsUnder(user_ + "/home"), std::vector<std::string>{});
    EXPECT_EQ(rootsUnder(user_ + "/xdg"), std::vector<std::string>{});
}

// The helper told to end while connected: the window hears it first and
// takes the tunnel down through the helper (so it shows the end before any
// of the tunnel goes), and the helper, finding nothing left of the tunnel
// with the client, gives back the rest and ends.
TEST_F(ProgramRoadAsUser, AHelperToldToEndLetsTheWindowTakeTheTunnelDownFirst) {
    Program& p = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p)) << helperLog();
    ASSERT_TRUE(ns::linkExists(kTunName));

    ASSERT_EQ(kill(helper_->pid(), SIGTERM), 0);
    const auto ended = helper_->waitExit(15s);
    ASSERT_TRUE(ended.has_value()) << helperLog();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    const std::string log = helperLog();
    EXPECT_NE(log.find("takes its tunnel down first"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not take its tunnel down in time"), std::string::npos) << log;
    // The routes were the client's own to delete: none was left to the
    // helper's give-back.
    EXPECT_NE(log.find("gave back 0 routes"), std::string::npos) << log;
    EXPECT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump();
    // The window's end names the helper stopping (its log beside the
    // program, which the user may write).
    const std::string appLog = user_ + "/install/app.log";
    EXPECT_TRUE(support::eventually(
        [&] { return support::readFile(appLog).find("(reason 5)") != std::string::npos; }, 10s))
        << support::readFile(appLog);
    expectNoTunnel();

    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    const auto status = p.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();
    expectNoTunnel();
}

// The window installed as a package lays it out (<prefix>/bin/qorclient,
// <prefix>/libexec/qorclient/qorhelper, both root's in folders the user
// cannot write), run as the user with its helper started as the run command
// starts it: the road works with its settings read from the user's XDG
// config folder, its log and crash folder in the state folder under HOME,
// and nothing written beside the executable. The copy's folder holds a decoy
// "app.ini" naming a closed port: a client that read it could not sign in.
class ProgramRoadInstalled : public ProgramRoadAsUser {
protected:
    void startAs(xd::ProgramSetup& s) override {
        ProgramRoadAsUser::startAs(s);
        const std::string prefix = prefix_.empty() ? own_->path() + "/usr" : prefix_;
        s.install = prefix + "/bin";
        s.userOwnsInstall = false;
        s.dump = user_ + "/ui-dump.txt";
        s.configHome = user_ + "/home/.config";
        // Unset: their places under HOME.
        s.env.push_back("XDG_STATE_HOME=");
        s.env.push_back("XDG_CACHE_HOME=");
        bin_ = s.install;
        if (!fs::exists(s.install + "/qorclient")) {
            fs::create_directories(s.install);
            fs::create_directories(prefix + "/libexec/qorclient");
            fs::copy_file(s.exe, s.install + "/qorclient");
            fs::copy_file(QOR_HELPER_EXE, prefix + "/libexec/qorclient/qorhelper");
            fs::copy_file(fs::path(QOR_HELPER_EXE).parent_path() / "qor-resolvguard",
                          prefix + "/libexec/qorclient/qor-resolvguard");
        }
        if (!fs::exists(s.install + "/app.ini")) std::ofstream(s.install + "/app.ini") << kDecoy;
        // The settings a user who points the client at other hosts writes.
        const std::string config = user_ + "/home/.config/qorclient";
        if (fs::exists(config)) return;
        for (const std::string& d : {user_ + "/home/.config", config}) {
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
            ASSERT_EQ(chown(d.c_str(), as_, as_), 0) << d;
        }
        std::ofstream(config + "/app.ini") << settings_;
        ASSERT_EQ(chown((config + "/app.ini").c_str(), as_, as_), 0);
    }

    static constexpr const char* kDecoy = "[service]\napiHost=127.0.0.1:1\n";

    // Path, mode and owner of everything under dir, sorted.
    static std::vector<std::string> listing(const std::string& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (lstat(it->path().c_str(), &st) != 0) continue;
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
            out.push_back(it->path().string().substr(dir.size()) + " " + mode + " " +
                          std::to_string(st.st_uid));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string bin_;
    std::string prefix_;  // "": a folder of the test's own
};

TEST_F(ProgramRoadInstalled, TheInstalledWindowKeepsTheUsersFilesInTheUsersFolders) {
    Program& p = start("install");
    const std::string settings = support::readFile(user_ + "/home/.config/qorclient/app.ini");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p)) << helperLog();
    const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    ASSERT_NO_FATAL_FAILURE(connectAgain(p, 2)) << helperLog();
    ASSERT_TRUE(p.window().click(kConnected));
    EXPECT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump();
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    const auto status = p.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();

    // Beside the executable: the copy, the decoy (the fixture hands it to
    // the user) and the test's own output file, as they were.
    const std::string user = std::to_string(kUser);
    EXPECT_EQ(listing(bin_),
              (std::vector<std::string>{"/app.ini 644 " + user, "/output.txt 600 0", "/qorclient 755 0"}))
        << p.output();
    EXPECT_EQ(support::readFile(bin_ + "/app.ini"), kDecoy);
    // The user's: settings (saved again at the close), log, crash folder.
    const std::string home = user_ + "/home";
    EXPECT_NE(support::readFile(home + "/.config/qorclient/app.ini"), settings);
    EXPECT_NE(support::readFile(home + "/.local/state/qorclient/app.log"), "");
    const std::vector<std::string> state = listing(home + "/.local");
    for (const char* folder : {"/state 700 ", "/state/qorclient 700 ", "/state/qorclient/dumps 700 "})
        EXPECT_NE(std::find(state.begin(), state.end(), std::string(folder) + user), state.end()) << folder;
    EXPECT_EQ(rootsUnder(home), std::vector<std::string>{});
}

// A second account's window on the same machine at the same time: each
// account's settings, log and crash folder land in its own XDG folders,
// owned by it, and the other account cannot read them.
TEST_F(ProgramRoadInstalled, ASecondAccountsWindowKeepsItsOwnFiles) {
    constexpr uid_t kOther = 65533;
    ASSERT_NO_FATAL_FAILURE(addAccount(kOther, "other"));
    const std::string first = user_, second = own_->path() + "/other";
    // Each signs in; the second window opens over the first, which stays
    // open, so the input goes to the second.
    auto signedIn = [&](Program& p) {
        ASSERT_TRUE(p.window().click("privacy_accept_btn", kStartLimit))
            << p.window().lastDump() << p.output();
        ASSERT_NO_FATAL_FAILURE(signIn(p));
        EXPECT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump() << p.output();
    };
    Program& a = start("install");
    ASSERT_NO_FATAL_FAILURE(signedIn(a));
    as_ = kOther;
    user_ = second;
    Program& b = start("install");
    ASSERT_NO_FATAL_FAILURE(signedIn(b));
    EXPECT_TRUE(a.running());
    for (Program* p : {&a, &b}) {
        ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
        const auto status = p->waitExit(15s);
        ASSERT_TRUE(status.has_value()) << p->output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p->output();
    }
    EXPECT_EQ(support::readFile(bin_ + "/app.ini"), kDecoy);
    // The folders the test made are open to be passed through: what keeps
    // the other account out is the program's own modes.
    for (const std::string& dir : {first, second})
        for (const char* d : {"/home", "/home/.config", "/home/.config/qorclient"})
            ASSERT_EQ(chmod((dir + d).c_str(), 0711), 0) << dir + d;
    const struct {
        uid_t uid, other;
        std::string dir;
    } accounts[] = {{kUser, kOther, first}, {kOther, kUser, second}};
    for (const auto& acc : accounts) {
        const std::string home = acc.dir + "/home", uid = std::to_string(acc.uid);
        const std::vector<std::string> files = listing(home);
        for (const std::string& f : files)
            EXPECT_EQ(f.substr(f.rfind(' ') + 1), uid) << home << f;
        for (const char* folder : {"/.config/qorclient/app.ini 600 ", "/.local/state/qorclient 700 "})
            EXPECT_NE(std::find(files.begin(), files.end(), std::string(folder) + uid), files.end())
                << folder << uid;
        // Its log is its own.
        EXPECT_NE(support::readFile(home + "/.local/state/qorclient/app.log"), "") << uid;
        // The other account reads none of it.
        for (const std::string& file :
             {home + "/.config/qorclient/app.ini", home + "/.local/state/qorclient/app.log"}) {
            xd::ProcessSetup cat;
            cat.argv = {"/bin/cat", file};
            cat.env = xd::environmentWith();
            cat.output = own_->path() + "/cat.out";
            cat.isolation.uid = acc.other;
            xd::Process reader(cat);
            const auto st = reader.waitExit(10s);
            ASSERT_TRUE(st.has_value());
            EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0) << file << " read by " << acc.other;
        }
    }
}

// The installed client starts its installed helper as a desktop does:
// through the real pkexec, with a system bus and polkitd of the test's own.
// All of it lives in the client namespace's mounts: the bus in its own /run,
// a polkit rules file in its /etc overlay granting the helper's action to
// the user (so no password is asked), the install's action folder bound
// over polkitd's own. The install is this build's install rules under a
// prefix in the namespace's own /var/lib, root's alone as the client
// requires of a helper it runs through pkexec. An action naming another
// path would leave pkexec with its generic action, which the rule does not
// grant: the connect would fail.
class ProgramRoadThroughPkexec : public ProgramRoadInstalled {
protected:
    static constexpr const char* kPkexec = "/usr/bin/pkexec";
    static constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
    static constexpr const char* kRules = "/etc/polkit-1/rules.d/50-qorclient-road-test.rules";
    static constexpr const char* kBus = "/run/dbus";
    static constexpr const char* kStaged = "/var/lib/qorclient-road-test";

    ProgramRoadThroughPkexec() { socketHelper_ = false; }

    void SetUp() override {
        ProgramRoadInstalled::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        struct stat st {};
        QOR_REQUIRE_PREREQ(stat(kPkexec, &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID) != 0,
                           "no setuid pkexec (the package pkexec)");
        QOR_REQUIRE_PREREQ(access(kPolkitd, X_OK) == 0, "no polkitd");
        const passwd* polkitd = getpwnam("polkitd");
        const passwd* user = getpwuid(kUser);
        QOR_REQUIRE_PREREQ(polkitd && user, "no polkitd account or none for uid 65534");
        polkitdUid_ = polkitd->pw_uid;
        // /var/lib and /run are the namespace's own (empty) folders.
        ASSERT_FALSE(fs::exists(kStaged));
        ASSERT_FALSE(fs::exists(kBus));
        ASSERT_EQ(mkdir(kStaged, 0755), 0);
        prefix_ = std::string(kStaged) + "/usr";
        const auto install =
            support::runProgram({QOR_CMAKE, "--install", QOR_BUILD_DIR, "--prefix", prefix_}, {}, 120s);
        ASSERT_EQ(install.exitCode, 0) << install.err;

        support::writeFile(
            kRules, std::string("polkit.addRule(function(action, subject) {\n"
                                "    if (action.id == \"org.qorclient.helper\" && subject.user == \"") +
                        user->pw_name + "\")\n        return polkit.Result.YES;\n});\n");
        ASSERT_EQ(chmod(kRules, 0644), 0);

        ASSERT_EQ(mkdir(kBus, 0755), 0);
        const std::string conf = own_->path() + "/system-bus.conf";
        support::writeFile(conf,
                           R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
        xd::ProcessSetup bus;
        bus.argv = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"};
        bus.env = xd::environmentWith();
        bus.output = own_->path() + "/bus.out";
        bus_ = std::make_unique<xd::Process>(bus);
        ASSERT_TRUE(support::eventually(
            [] {
                struct stat s {};
                return lstat("/run/dbus/system_bus_socket", &s) == 0 && S_ISSOCK(s.st_mode);
            },
            10s))
            << support::readFile(bus.output);

        // polkitd started by root changes to its own account itself.
        xd::ProcessSetup pk;
        pk.argv = {kPolkitd, "--no-debug"};
        pk.env = xd::environmentWith();
        pk.output = polkitdLog();
        pk.isolation.bindOver = {{prefix_ + "/share/polkit-1/actions", "/usr/share/polkit-1/actions"}};
        polkitd_ = std::make_unique<xd::Process>(pk);
        // Up once it answers on the bus with the install's action and the
        // helper path it names.
        support::ProgramRun action;
        const bool answered = support::eventually(
            [&] {
                action =
                    support::runProgram({"pkaction", "--verbose", "--action-id", "org.qorclient.helper"});
                return action.exitCode == 0 || !polkitd_->running();
            },
            20s);
        ASSERT_TRUE(answered && action.exitCode == 0) << action.err << support::readFile(polkitdLog());
        EXPECT_NE(action.out.find("org.freedesktop.policykit.exec.path -> " + prefix_ +
                                  "/libexec/qorclient/qorhelper\n"),
                  std::string::npos)
            << action.out;
        EXPECT_EQ(uidOf(polkitd_->pid()), static_cast<long>(polkitdUid_));
    }

    void TearDown() override {
        clients_.clear();
        if (polkitd_) polkitd_->stop(10s);
        polkitd_.reset();
        if (bus_) bus_->stop(10s);
        bus_.reset();
        std::error_code ec;
        fs::remove(kRules, ec);
        fs::remove_all(kBus, ec);
        fs::remove_all(kStaged, ec);
        ProgramRoadInstalled::TearDown();
    }

    std::string polkitdLog() const { return own_->path() + "/polkitd.out"; }

    // The helper the client started: its child named qorhelper (pkexec
    // replaces itself with the program it runs).
    static pid_t helperOf(pid_t client) {
        for (int c : support::childrenOf(client))
            if (support::readFile("/proc/" + std::to_string(c) + "/comm") == "qorhelper\n") return c;
        return -1;
    }

    uid_t polkitdUid_ = 0;
    std::unique_ptr<xd::Process> bus_, polkitd_;
};

TEST_F(ProgramRoadThroughPkexec, TheInstalledWindowStartsItsInstalledHelperThroughPkexec) {
    Program& p = start("install");
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p)) << p.output() << support::readFile(polkitdLog());
    EXPECT_EQ(uidOf(p.pid()), static_cast<long>(kUser));
    // The helper: root, the installed one, run by pkexec for this user.
    const pid_t helper = helperOf(p.pid());
    ASSERT_GT(helper, 0) << p.output();
    const std::string proc = "/proc/" + std::to_string(helper);
    EXPECT_EQ(uidOf(helper), 0);
    EXPECT_EQ(fs::read_symlink(proc + "/exe").string(), prefix_ + "/libexec/qorclient/qorhelper");
    const std::string environ = support::readFile(proc + "/environ");
    EXPECT_NE(environ.find(std::string("PKEXEC_UID=") + std::to_string(kUser) + '\0'), std::string::npos);

    const auto page = topo::probe::httpGet(topo::kWebName, topo::kWebPath);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(topo::probe::sha256Hex(*page), topo::probe::sha256Hex(topo_->webContent()));
    EXPECT_TRUE(sawTo(topo_->gateway().packetsToTun(), IPPROTO_TCP, topo::kWebHost));
    ASSERT_NO_FATAL_FAILURE(connectAgain(p, 2)) << p.output();

    ASSERT_TRUE(p.window().click(kConnected));
    EXPECT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump();
    expectNoTunnel();
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    const auto status = p.waitExit(15s);
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();
    // The helper ended with its client's connection.
    EXPECT_TRUE(support::eventually([&] { return uidOf(helper) != 0; }, 10s));
    expectNoTunnel();
    EXPECT_EQ(rootsUnder(user_ + "/home"), std::vector<std::string>{});
    EXPECT_EQ(listing(bin_), (std::vector<std::string>{"/app.ini 644 " + std::to_string(kUser),
                                                       "/output.txt 600 0", "/qorclient 755 0"}));
}

enum class Kill {
    Helper,                 // kill -9 of the helper; the window lives on
    Client,                 // kill -9 of the window; the helper lives on
    BothByName,             // kill -9 of every qorclient and qorhelper of the namespace
    EveryPidOfTheirCgroup,  // SIGKILL to each process of the cgroup both were started in
    ClientThenHelper,       // one after the other, within milliseconds
    HelperThenClient,
};

void PrintTo(Kill k, std::ostream* os) {
    *os << "row " << static_cast<int>(k);
}

class ProgramRoadAsUserKilled : public ProgramRoadAsUser, public ::testing::WithParamInterface<Kill> {
protected:
    ProgramRoadAsUserKilled() { etcOnDisk_ = true; }
    void TearDown() override {
        ProgramRoadAsUser::TearDown();
        // The test's cgroup: what the helper made for the client inside it
        // first (the processes are gone), then its own.
        if (!pair_.empty()) removeCgroupTree(pair_);
        cgroup_.reset();
    }

    // Moves pid into the cgroup both are started in.
    void join(pid_t pid) {
        const std::string p = std::to_string(pid);
        support::writeFile(pair_ + "/cgroup.procs", p);
        EXPECT_NE(support::readFile(pair_ + "/cgroup.procs").find(p), std::string::npos) << pair_;
    }

    std::unique_ptr<ns::OwnCgroup> cgroup_;
    std::string pair_;
};

// Every process of this network namespace named so.
std::vector<pid_t> namedHere(const std::vector<std::string>& names) {
    std::vector<pid_t> out;
    struct stat self {};
    if (stat("/proc/self/ns/net", &self) != 0) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = support::readFile(e.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        struct stat net {};
        if (std::find(names.begin(), names.end(), comm) == names.end() ||
            stat((e.path() / "ns/net").c_str(), &net) != 0 || net.st_ino != self.st_ino ||
            net.st_dev != self.st_dev)
            continue;
        out.push_back(std::stoi(name));
    }
    return out;
}

// Every pid in the cgroup dir and below.
std::vector<pid_t> pidsUnder(const std::string& dir) {
    std::vector<pid_t> out;
    std::vector<std::string> dirs = {dir};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory()) dirs.push_back(it->path());
    for (const auto& d : dirs) {
        const std::string procs = support::readFile(d + "/cgroup.procs");
        size_t from = 0;
        for (size_t nl; (nl = procs.find('\n', from)) != std::string::npos; from = nl + 1)
            out.push_back(std::stoi(procs.substr(from, nl - from)));
    }
    return out;
}

TEST_P(ProgramRoadAsUserKilled, NoLookupLeavesInTheClearAndTheNextHelperStartLeavesNothing) {
    const Kill how = GetParam();
    if (how == Kill::EveryPidOfTheirCgroup) {
        cgroup_ = std::make_unique<ns::OwnCgroup>();
        ASSERT_EQ(cgroup_->error(), "");
        QOR_REQUIRE_PREREQ(!cgroup_->dir().empty(), "no cgroup v2 here");
        pair_ = cgroup_->dir() + "/road";
        ASSERT_EQ(mkdir(pair_.c_str(), 0755), 0);
        join(helper_->pid());
    }
    Program& p = start("install");
    if (how == Kill::EveryPidOfTheirCgroup) join(p.pid());
    ASSERT_NO_FATAL_FAILURE(signInAndConnect(p)) << helperLog();
    ASSERT_NE(support::readFile("/etc/resolv.conf"), topo::kOriginalResolvConf);
    const pid_t client = p.pid(), helper = helper_->pid();
    // The client's exemption is its sockets' mark: the helper moved it
    // nowhere.
    EXPECT_EQ(support::readFile("/proc/" + std::to_string(client) + "/cgroup").find("/qorclient-"),
              std::string::npos);

    topo_->resetPhysicalLinkCounts();
    topo::LookupLoop lookups(90s, 600000);
    ASSERT_TRUE(lookups.start());
    ASSERT_TRUE(support::eventually([&] { return lookups.sent() >= 100; }, 10s));
    switch (how) {
        case Kill::Helper:
            ASSERT_EQ(kill(helper, SIGKILL), 0);
            break;
        case Kill::Client:
            ASSERT_EQ(kill(client, SIGKILL), 0);
            break;
        case Kill::BothByName: {
            const auto named = namedHere({"qorclient", "qorhelper"});
            ASSERT_NE(std::find(named.begin(), named.end(), client), named.end());
            ASSERT_NE(std::find(named.begin(), named.end(), helper), named.end());
            for (pid_t n : named)
                kill(n, SIGKILL);
            break;
        }
        case Kill::EveryPidOfTheirCgroup: {
            const auto all = pidsUnder(pair_);
            ASSERT_NE(std::find(all.begin(), all.end(), client), all.end()) << pair_;
            ASSERT_NE(std::find(all.begin(), all.end(), helper), all.end()) << pair_;
            for (pid_t n : all)
                kill(n, SIGKILL);
            break;
        }
        case Kill::ClientThenHelper:
            ASSERT_EQ(kill(client, SIGKILL), 0);
            ASSERT_EQ(kill(helper, SIGKILL), 0);
            break;
        case Kill::HelperThenClient:
            ASSERT_EQ(kill(helper, SIGKILL), 0);
            ASSERT_EQ(kill(client, SIGKILL), 0);
            break;
    }
    const bool helperKilled = how != Kill::Client;
    const bool clientKilled = how != Kill::Helper;
    if (helperKilled) {
        ASSERT_TRUE(helper_->waitExit(10s).has_value());
    }
    if (clientKilled) {
        ASSERT_TRUE(p.waitExit(10s).has_value());
    }
    EXPECT_TRUE(support::eventually([] { return !ns::linkExists(kTunName); }, 10s));
    if (!clientKilled) {
        // The window says the connection ended.
        EXPECT_EQ(waitForHome(p, kHome, "", 15s).page, kHome) << p.window().lastDump() << p.output();
    }
    int window = 200;
    if (const char* w = std::getenv("QOR_KILL_WINDOW_LOOKUPS")) window = std::max(1, std::atoi(w));
    const int then = lookups.sent();
    EXPECT_TRUE(support::eventually([&] { return lookups.sent() >= then + window; }, 60s));
    const topo::LinkCounts untilNextStart = topo_->physicalLinkCounts();

    // The next start of the helper (the one that lived goes on).
    if (helperKilled) {
        ASSERT_TRUE(startHelper());
    }
    EXPECT_TRUE(support::eventually(
        [] { return support::readFile("/etc/resolv.conf") == topo::kOriginalResolvConf; }, 10s))
        << support::readFile("/etc/resolv.conf") << helperLog();
    EXPECT_TRUE(support::eventually([&] { return lookups.sentToTheMachinesServer() >= 200; }, 10s));
    lookups.stop();
    const topo::LinkCounts c = topo_->physicalLinkCounts();
    std::printf(
        "%llu of %d lookups to the tunnel's server on the physical link (%llu before the next start)\n",
        static_cast<unsigned long long>(c.tunnelDnsOut), lookups.sent(),
        static_cast<unsigned long long>(untilNextStart.tunnelDnsOut));
    RecordProperty("tunnel_dns_in_the_clear", static_cast<int>(c.tunnelDnsOut));
    EXPECT_EQ(c.tunnelDnsOut, 0u) << c.otherOutDestinations;
    if (!clientKilled) {
        ASSERT_EQ(kill(client, SIGTERM), 0);
        const auto status = p.waitExit(15s);
        ASSERT_TRUE(status.has_value()) << p.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.output();
        // The helper's next start (a desktop's next pkexec) finds the
        // machine as it was.
        helper_->stop(10s);
        ASSERT_TRUE(startHelper());
    }
    expectNoTunnel();
    if (!pair_.empty()) {
        // Only the test's own cgroup is left: what the helper made for the
        // client went.
        auto left = [&] {
            std::vector<std::string> dirs;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(pair_, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_directory()) dirs.push_back(it->path());
            return dirs;
        };
        EXPECT_TRUE(support::eventually([&] { return pidsUnder(pair_).empty() && left().empty(); }, 10s));
        EXPECT_EQ(left(), std::vector<std::string>{}) << helperLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramRoadAsUserKilled,
                         ::testing::Values(Kill::Helper, Kill::Client, Kill::BothByName,
                                           Kill::EveryPidOfTheirCgroup, Kill::ClientThenHelper,
                                           Kill::HelperThenClient),
                         [](const ::testing::TestParamInfo<Kill>& i) {
                             switch (i.param) {
                                 case Kill::Helper:
                                     return std::string("HelperKilled");
                                 case Kill::Client:
                                     return std::string("ClientKilled");
                                 case Kill::BothByName:
                                     return std::string("BothKilledByName");
                                 case Kill::EveryPidOfTheirCgroup:
                                     return std::string("EveryPidOfTheirCgroupKilled");
                                 case Kill::ClientThenHelper:
                                     return std::string("ClientThenHelperKilled");
                                 case Kill::HelperThenClient:
                                     return std::string("HelperThenClientKilled");
                             }
                             return std::string("unknown");
                         });

}  // namespace
