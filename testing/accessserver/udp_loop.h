#pragma once
// A UDP socket on a loopback address with a thread of its own. The thread
// waits in poll() on the socket(s) and an eventfd; stop() sets a flag, wakes
// it through the eventfd and joins it before the descriptors are closed, so
// no read ever races a close and no fd number is reused under a reader.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qor::testsrv {

// An IPv4 endpoint in host byte order, easy to compare and print.
struct Endpoint {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    auto operator<=>(const Endpoint&) const = default;
    std::string text() const;  // "127.0.0.1:4000"
    sockaddr_in sockaddr() const;
    static Endpoint from(const sockaddr_in& sa);
    // Parses a dotted IPv4 text; false when it is not one.
    static bool parse(const std::string& dotted, std::uint16_t port, Endpoint& out);
};

bool isLoopback(const Endpoint& e);

class UdpLoop {
public:
    using OnDatagram = std::function<void(std::string bytes, const Endpoint& from)>;
    using OnTick = std::function<void()>;

    UdpLoop() = default;
    ~UdpLoop();
    UdpLoop(const UdpLoop&) = delete;
    UdpLoop& operator=(const UdpLoop&) = delete;

    // Binds address:port (port 0: an ephemeral one) and, when altAddress is not
    // empty, a second socket on altAddress (ephemeral port) from which send()
    // can send instead. Only 127.0.0.0/8 is accepted. On failure returns false
    // and error() says why; nothing stays open.
    bool open(const std::string& address, std::uint16_t port, const std::string& altAddress = "");
    // Takes a UDP socket the caller bound itself (in a network namespace of
    // its own, where the server's address is not loopback) and owns it from
    // here on, closed on failure too.
    bool adopt(int boundFd);
    // Starts the thread: onDatagram for every datagram read, onTick about every
    // tick (and after each batch of datagrams).
    bool start(OnDatagram onDatagram, OnTick onTick,
               std::chrono::milliseconds tick = std::chrono::milliseconds(10));
    // Stops and joins the thread, then closes the sockets. Idempotent. Must not
    // be called from the loop's own thread.
    void stop();

    Endpoint local() const { return local_; }
    Endpoint altLocal() const { return altLocal_; }
    const std::string& error() const { return error_; }

    // Sends one datagram; fromAlt picks the second socket when there is one.
    bool send(const std::string& bytes, const Endpoint& to, bool fromAlt = false);

private:
    void run(std::chrono::milliseconds tick);
    void closeAll();
    // The eventfd that wakes the thread; on failure everything is closed.
    bool openWake();

    int fd_ = -1;
    int altFd_ = -1;
    int wakeFd_ = -1;
    Endpoint local_;
    Endpoint altLocal_;
    std::string error_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    OnDatagram onDatagram_;
    OnTick onTick_;
};

}  // namespace qor::testsrv
