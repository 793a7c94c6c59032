#pragma once
// Real proxies for the link endpoint's tests: a private folder for their
// configuration and logs, a daemon kept in the foreground and always ended
// (SIGTERM, then SIGKILL, each wait bounded), a loopback TCP/UDP echo server,
// and files mounted over system files in a daemon's own mount namespace for
// password methods that check the system's
// accounts (files of the test's own, seen by the daemon alone). Every path and
// port is unique to the process: ctest runs the cases side by side.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/process/process.h"

namespace tunproxy::testing {

// A fresh folder under the temporary directory, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file in the folder (mode 0600) and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// A loopback port free at the time of the call (SOCK_STREAM or SOCK_DGRAM).
int freeLoopbackPort(int type);

// True once a TCP connection to 127.0.0.1:port succeeds, within timeout_ms (scaled).
bool waitForTcpPort(int port, int timeout_ms);

// Whether an executable exists at path.
bool executableExists(const std::string& path);

// A program run in the foreground with its output added to a file (none:
// dropped); ended by the destructor.
class Daemon {
public:
    Daemon() = default;
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    bool start(const std::vector<std::string>& argv, const std::string& output_file);
    // As start, in a mount namespace of the daemon's own (root only) where
    // each file of `over` is bind-mounted over its target: only the daemon
    // sees them, and they go with it, however the test ends.
    bool startWithFilesOver(const std::vector<std::string>& argv, const std::string& output_file,
                            const std::vector<std::pair<std::string, std::string>>& over);
    bool running();
    // SIGTERM, then SIGKILL after 3 s; reaped.
    void stop();
    pid_t pid() const { return process_ ? process_->pid() : -1; }

private:
    std::unique_ptr<qor::testing::process::Process> process_;
};

// Echoes every TCP stream and every UDP datagram it gets on 127.0.0.1.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    int tcpPort() const { return tcp_port_; }
    int udpPort() const { return udp_port_; }
    int udpDatagrams() const { return udp_count_.load(); }

private:
    void run();
    int tcp_fd_ = -1;
    int udp_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int tcp_port_ = 0;
    int udp_port_ = 0;
    std::atomic<int> udp_count_{0};
    std::thread thread_;
};

}  // namespace tunproxy::testing
