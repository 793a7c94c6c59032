#pragma once
// The road fixture with the window run as a user who is not root (nobody,
// uid 65534, its folders and HOME in a folder of the test's own) and what
// needs root done by the helper (qorhelper, root, in the client namespace,
// serving that user alone over its socket).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/program/program_road_fixture.h"

namespace qor_program_road {

constexpr uid_t kUser = 65534;

// Removes a test's cgroup and the groups made inside it, deepest first (a
// cgroup goes only once empty, its processes gone).
inline void removeCgroupTree(const std::string& top) {
    std::vector<std::string> dirs;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory()) dirs.push_back(it->path());
    std::sort(dirs.rbegin(), dirs.rend());
    for (const auto& d : dirs)
        rmdir(d.c_str());
    rmdir(top.c_str());
}

class ProgramRoadAsUser : public ProgramRoad {
protected:
    void SetUp() override {
        ProgramRoad::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The user's folders: HOME, XDG_RUNTIME_DIR and the helper's socket,
        // in a folder others may pass through but not read.
        own_ = std::make_unique<support::TempDir>("qor-road-user");
        ASSERT_EQ(chmod(own_->path().c_str(), 0711), 0);
        ASSERT_NO_FATAL_FAILURE(addAccount(kUser, "nobody"));
        user_ = own_->path() + "/nobody";
        // The back end's certificate where the user can read it.
        const auto ca = support::lineStartingWith(dir_ + "/backend.log", "ca ");
        ASSERT_TRUE(ca.has_value());
        const std::string userCa = own_->path() + "/ca.pem";
        fs::copy_file(*ca, userCa);
        ASSERT_EQ(chmod(userCa.c_str(), 0644), 0);
        settings_.replace(settings_.find("caFile=" + *ca), 7 + ca->size(), "caFile=" + userCa);
        // The helper's socket in a folder of root's alone, as the helper
        // takes no other.
        ASSERT_EQ(mkdir((own_->path() + "/helper").c_str(), 0711), 0);
        sock_ = own_->path() + "/helper/helper.sock";
        ASSERT_TRUE(fs::exists(QOR_HELPER_EXE)) << "no helper (qorhelper) built beside the program";
        if (socketHelper_) {
            ASSERT_TRUE(startHelper());
        }
    }

    // An account's folders (its HOME and XDG_RUNTIME_DIR) under the test's
    // own folder, its alone.
    void addAccount(uid_t uid, const std::string& name) {
        const std::string dir = own_->path() + "/" + name;
        for (const std::string& d : {dir, dir + "/home", dir + "/xdg"}) {
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
            ASSERT_EQ(chown(d.c_str(), uid, uid), 0) << d;
        }
    }

    void TearDown() override {
        // The clients end before their helper, the helper before the rest.
        clients_.clear();
        if (helper_) helper_->stop(10s);
        helper_.reset();
        ProgramRoad::TearDown();
        own_.reset();
    }

    // The helper as run.sh starts it through sudo: root, its socket in a
    // folder of root's, only that user (and root) served, its log a file of
    // root's. True once it listens.
    bool startHelper() {
        xd::ProcessSetup h;
        h.argv = {QOR_HELPER_EXE,        "--socket",   sock_,          "--allow-uid",
                  std::to_string(kUser), "--log-file", helperLogPath()};
        h.env = xd::environmentWith();
        h.output = own_->path() + "/helper.out";
        h.appendOutput = true;
        helper_ = std::make_unique<xd::Process>(h);
        const bool listening = support::eventually(
            [&] {
                struct stat st {};
                return lstat(sock_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            },
            10s);
        EXPECT_TRUE(listening) << helperLog();
        return listening;
    }
    std::string helperLogPath() const { return own_->path() + "/helper.log"; }
    std::string helperLog() const {
        return support::readFile(helperLogPath()) + support::readFile(own_->path() + "/helper.out");
    }

    void startAs(xd::ProgramSetup& s) override {
        s.isolation.uid = as_;
        s.install = user_ + "/" + fs::path(s.install).filename().string();
        s.runtime = user_ + "/xdg";
        s.configHome = "";
        s.env.push_back("HOME=" + user_ + "/home");
        if (socketHelper_) s.env.push_back("QOR_HELPER_SOCKET=" + sock_);
        // Its sign-in key goes under its HOME, not the install folder.
        s.env.push_back("XDG_CONFIG_HOME=" + user_ + "/home/.config");
    }

    // Nothing of the program's in the client namespace: no device, no
    // table of the program's (the DNS guard, the leak guard, the fail-closed
    // table), no route of the tunnel, the resolver file the machine's own.
    void expectNoTunnel() {
        expectTunnelGone();
        EXPECT_TRUE(support::eventually(
            [] {
                const std::string t = ns::nftTables();
                return t.find("qor_dnsguard_") == std::string::npos &&
                       t.find("qor_leakguard_") == std::string::npos &&
                       t.find("qor_dnsclosed_") == std::string::npos;
            },
            5s))
            << ns::nftTables();
    }

    std::unique_ptr<support::TempDir> own_;
    std::unique_ptr<xd::Process> helper_;
    // The account the next start runs as, and its folder.
    uid_t as_ = kUser;
    std::string user_, sock_;
    // The helper started as the run command starts it (false: through
    // pkexec by the client itself).
    bool socketHelper_ = true;
};

}  // namespace qor_program_road
