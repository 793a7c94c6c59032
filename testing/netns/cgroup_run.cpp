// Every test program runs, as root, in a cgroup v2 folder of its own
// ("<the cgroup it was started in>/qortest-run-<pid>"): the cgroups the
// program under test makes for itself, and the empty ones of killed copies
// that its start removes, are then this test program's alone, whatever other
// test programs and copies of the program on the machine do meanwhile. At the
// end the process goes back; what a test left inside (a cgroup of a copy it
// killed and never started again) is named on standard error and removed
// with the folder. The empty folder of a test program killed on a time-out
// goes at a later start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/dnsfilter/dnsfilter.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace {

bool joinCgroup(const std::string& dir) {
    const int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string pid = std::to_string(::getpid());
    const bool ok = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(fd);
    return ok;
}

class CgroupOfItsOwn : public ::testing::Environment {
public:
    void SetUp() override {
        // A death test's child runs in its parent's.
        if (::geteuid() != 0 || !GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        namespace support = qor::testing::support;
        const auto loc = qor::platform::dnsfilter::locateCgroup2(support::readFile("/proc/self/mountinfo"),
                                                                 support::readFile("/proc/self/cgroup"));
        if (!loc) return;
        parent_ = loc->mountPoint + (loc->path == "/" ? std::string() : loc->path);
        removeLeftByKilledRuns();
        const std::string dir = parent_ + "/" + kPrefix + std::to_string(::getpid());
        if (::mkdir(dir.c_str(), 0755) != 0) {
            std::fprintf(stderr, "no cgroup of the test's own: %s: %s\n", dir.c_str(), std::strerror(errno));
            return;
        }
        if (!joinCgroup(dir)) {
            std::fprintf(stderr, "no cgroup of the test's own: joining %s: %s\n", dir.c_str(),
                         std::strerror(errno));
            ::rmdir(dir.c_str());
            return;
        }
        dir_ = dir;
    }
    void TearDown() override {
        if (dir_.empty()) return;
        if (!joinCgroup(parent_))
            std::fprintf(stderr, "cannot leave %s: %s\n", dir_.c_str(), std::strerror(errno));
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
                const std::string left = dir_ + "/" + e->d_name;
                std::fprintf(stderr, "left at the end of the tests: %s\n", left.c_str());
                ::rmdir(left.c_str());
            }
            ::closedir(d);
        }
        // A thread on its way out still counts in the folder for a moment.
        const auto until =
            std::chrono::steady_clock::now() + qor::testing::support::scaled(std::chrono::seconds(5));
        while (::rmdir(dir_.c_str()) != 0) {
            if (errno != EBUSY || std::chrono::steady_clock::now() >= until) {
                std::fprintf(stderr, "cannot remove %s: %s\n", dir_.c_str(), std::strerror(errno));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    static constexpr const char* kPrefix = "qortest-run-";

    // The empty folders of test programs killed before their end (a time-out),
    // a minute old at least: no process of theirs is left to come back.
    void removeLeftByKilledRuns() const {
        DIR* d = ::opendir(parent_.c_str());
        if (!d) return;
        const size_t plen = std::strlen(kPrefix);
        const time_t now = ::time(nullptr);
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, plen, kPrefix) != 0 || name.size() == plen ||
                name.find_first_not_of("0123456789", plen) != std::string::npos)
                continue;
            const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + plen, nullptr, 10));
            struct stat st {};
            const std::string path = parent_ + "/" + name;
            if ((::kill(pid, 0) == 0 || errno != ESRCH) || ::stat(path.c_str(), &st) != 0 ||
                now - st.st_mtime < 60)
                continue;
            ::rmdir(path.c_str());  // refused while anything is inside
        }
        ::closedir(d);
    }

    std::string parent_;
    std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const gCgroup =
    ::testing::AddGlobalTestEnvironment(new CgroupOfItsOwn);

}  // namespace
