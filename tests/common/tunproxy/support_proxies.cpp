#include "tests/common/tunproxy/support_proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

extern char** environ;

namespace tunproxy::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int boundSocket(int type, int* port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Waits for the child, at most timeout_ms; true when it was reaped.
bool reap(pid_t pid, int timeout_ms, int* status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return true;  // not ours any more
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(10000);
    }
}

pid_t spawn(const std::vector<std::string>& argv, int in_fd, const std::string& out_file) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const char* out = out_file.empty() ? "/dev/null" : out_file.c_str();
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

}  // namespace

TempFolder::TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-proxy-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
    // The daemons may drop to an unprivileged user; they must still reach
    // their configuration.
    if (!path_.empty()) ::chmod(path_.c_str(), 0755);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    std::ofstream f(p, std::ios::trunc);
    f << text;
    f.close();
    ::chmod(p.c_str(), 0644);
    return p;
}

int freeLoopbackPort(int type) {
    int port = 0;
    const int fd = boundSocket(type, &port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool waitForTcpPort(int port, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        ::usleep(20000);
    }
    return false;
}

bool executableExists(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

Daemon::~Daemon() {
    stop();
}

bool Daemon::start(const std::vector<std::string>& argv, const std::string& output_file) {
    stop();
    pid_ = spawn(argv, -1, output_file);
    return pid_ > 0;
}

bool Daemon::startWithFilesOver(const std::vector<std::string>& argv, const std::string& output_file,
                                const std::vector<std::pair<std::string, std::string>>& over) {
    stop();
    // Everything the child needs is made before the fork: after it, only
    // system calls (the test may run other threads).
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(output_file.empty() ? "/dev/null" : output_file.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(126);
        // Private propagation first, so no mount below reaches the host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(126);
        for (const auto& [file, target] : over)
            if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    pid_ = pid;
    return pid_ > 0;
}

bool Daemon::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Daemon::stop() {
    if (pid_ <= 0) return;
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, 3000, &status)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, 3000, &status);
    }
    pid_ = -1;
}

EchoServer::EchoServer() {
    tcp_fd_ = boundSocket(SOCK_STREAM, &tcp_port_);
    udp_fd_ = boundSocket(SOCK_DGRAM, &udp_port_);
    if (tcp_fd_ >= 0) ::listen(tcp_fd_, 16);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

EchoServer::~EchoServer() {
    if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {tcp_fd_, udp_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) ::close(fd);
}

void EchoServer::run() {
    std::vector<int> clients;
    // Ends with the stop pipe; every wait is bounded.
    for (;;) {
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 200) < 0) continue;
        if (fds[0].revents) break;
        int accepted = -1;
        if (fds[1].revents & POLLIN) accepted = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fds[2].revents & POLLIN) {
            uint8_t buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                ++udp_count_;
                ::sendto(udp_fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        std::vector<int> keep;
        for (size_t i = 3; i < fds.size(); ++i) {
            const int c = fds[i].fd;
            if (!fds[i].revents) {
                keep.push_back(c);
                continue;
            }
            uint8_t buf[16384];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                continue;
            }
            ssize_t off = 0;
            while (off < n) {
                const ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) break;
                off += w;
            }
            keep.push_back(c);
        }
        if (accepted >= 0) keep.push_back(accepted);
        clients.swap(keep);
    }
    for (int c : clients)
        ::close(c);
}

int runProgram(const std::vector<std::string>& argv, const std::string& stdin_text, int timeout_ms) {
    int in[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    const pid_t pid = spawn(argv, in[0], "");
    ::close(in[0]);
    if (pid <= 0) {
        ::close(in[1]);
        return -1;
    }
    if (!stdin_text.empty()) (void)!::write(in[1], stdin_text.data(), stdin_text.size());
    ::close(in[1]);
    int status = 0;
    if (!reap(pid, timeout_ms, &status)) {
        ::kill(pid, SIGKILL);
        reap(pid, 3000, &status);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tunproxy::testing
