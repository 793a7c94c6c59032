/*
 * Runs real proxy programs for tests and gives them something to talk to. A test writes
 * configuration into a TempFolder, picks a port with freeLoopbackPort, starts a Daemon on it and
 * calls waitForTcpPort before sending traffic. EchoServer stands at the far end and sends back
 * what arrives, from one thread that polls its sockets. Its destructor wakes that thread through a
 * pipe and joins it before closing the shared descriptors.
 */
#include "tests/common/tunproxy/support_proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/support/timing.h"

namespace tunproxy::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Port 0 lets the kernel choose a free port, which getsockname then reads back. On failure *port
// is left untouched, so a caller that set it to 0 still sees 0.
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

}  // namespace

TempFolder::TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-proxy-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a zero byte. If
    // it fails, path_ stays empty and the destructor removes nothing.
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
    // Closing flushes the text, so a daemon started after the return reads the whole file.
    f.close();
    ::chmod(p.c_str(), 0644);
    return p;
}

int freeLoopbackPort(int type) {
    int port = 0;
    const int fd = boundSocket(type, &port);
    // The socket is closed so that a daemon can bind the port; nothing reserves it from here on.
    if (fd >= 0) ::close(fd);
    return port;
}

bool waitForTcpPort(int port, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() +
                     qor::testing::support::scaled(std::chrono::milliseconds(timeout_ms));
    while (std::chrono::steady_clock::now() < end) {
        // Each attempt uses a fresh socket, since one whose connect failed can't be portably
        // reused.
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
    return startWithFilesOver(argv, output_file, {});
}

bool Daemon::startWithFilesOver(const std::vector<std::string>& argv, const std::string& output_file,
                                const std::vector<std::pair<std::string, std::string>>& over) {
    // One object holds at most one process, so starting again ends the former one first.
    stop();
    qor::testing::process::ProcessSetup setup;
    setup.argv = argv;
    setup.output = output_file;
    setup.appendOutput = true;
    setup.quiet = true;
    setup.isolation.bindOver = over;
    process_ = std::make_unique<qor::testing::process::Process>(setup);
    // True means the process started, not that its port is open yet.
    return process_->started();
}

bool Daemon::running() {
    return process_ && process_->running();
}

void Daemon::stop() {
    if (process_) process_->stop(std::chrono::seconds(3));
    // With the pointer cleared, a second stop does nothing and pid() gives -1.
    process_.reset();
}

EchoServer::EchoServer() {
    tcp_fd_ = boundSocket(SOCK_STREAM, &tcp_port_);
    udp_fd_ = boundSocket(SOCK_DGRAM, &udp_port_);
    if (tcp_fd_ >= 0) ::listen(tcp_fd_, 16);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    // The thread starts last because run() reads the descriptors without a lock.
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
        // Slots 0 to 2 are fixed and clients follow in order: two clients sit at 3 and 4.
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 200) < 0) continue;
        if (fds[0].revents) break;
        // A new connection has no slot in this round's fds, so it joins the list at the end and is
        // polled next round.
        int accepted = -1;
        if (fds[1].revents & POLLIN) accepted = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fds[2].revents & POLLIN) {
            uint8_t buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                // Counted before the reply goes out, so a test holding its echo already sees it in
                // udpDatagrams().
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
                // send may take only part: of 1000 bytes, 600 taken leaves off at 600 and 400 to
                // go. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
                // would end the test process.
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

}  // namespace tunproxy::testing
