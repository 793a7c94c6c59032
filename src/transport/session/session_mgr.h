#pragma once
// The process-wide registry of live sessions and the threads that serve
// them: one resend thread, one receive thread per session socket, the
// packet workers and the channel-data loop. Implemented in session_mgr.cpp.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/blocking_queue.h"
#include "transport/base/primitives.h"
#include "transport/session/session.h"
#include "transport/session/udp_socket.h"

namespace qor::udpcomm {

// ---- registry and threads ------------------------------------------------------------------

// One received datagram.
struct SRawRcvPacket {
    sockaddr_in addr4{};
    sockaddr_in6 addr6{};
    bool isIPv4 = true;
    uint64_t recvMs = 0;
    UdpSocketPtr socket;
    std::string data;
    std::shared_ptr<UdpClientSession> session;
};

void dispatchReceivedPacket(const std::shared_ptr<SRawRcvPacket>& packet);

// An entry of the registry's channel-data queue: payload for the channel-34
// input of the session named connUuid.
struct ChannelDataItem {
    std::string connUuid;
    std::string payload;
};

// Four workers that hand queued datagrams to their sessions. The receive
// threads handle datagrams inline, so nothing queues here on the normal
// road; the workers start with the first push.
class PacketWorkerPool {
public:
    static PacketWorkerPool& getInstance();
    void start();  // marks the pool usable; threads start lazily
    bool push(std::shared_ptr<SRawRcvPacket> packet);
    void stop();

private:
    PacketWorkerPool() = default;
    void workerLoop(size_t index);

    std::mutex mutex_;
    bool started_ = false;
    bool threadsUp_ = false;
    bool stopped_ = false;
    size_t nextWorker_ = 0;
    std::vector<std::unique_ptr<qor::BlockingQueue<std::shared_ptr<SRawRcvPacket>>>> queues_;
    std::vector<std::thread> threads_;
};

// Process-wide registry of live sessions: one resend thread (30 ms tick) for
// all of them and one receive thread per open session socket. Lives for the
// whole process; its threads are stopped and joined at exit.
class ResendPacketSessionMgr {
public:
    static ResendPacketSessionMgr& getInstance();

    void Start();
    void RegistConnect(const std::shared_ptr<UdpClientSession>& s);
    void UnRegistConnect(const std::string& connUuid);
    void UnRegistSession(const std::shared_ptr<UdpClientSession>& s);
    std::shared_ptr<UdpClientSession> findSession(const std::string& connUuid);
    void startConnectReadLoop(const std::string& connUuid, const UdpSocketPtr& socket, bool isIPv4);
    void setLogCallback(UdpClientSession::LogCallback cb);
    void setResendRate(int64_t rate);
    int64_t resendBudget() const { return resendBudget_.load(); }
    size_t registeredCount();
    // Queues channel data for a session's channel-34 input; the loop that
    // drains the queue starts with the first push.
    bool pushChannelData(const ChannelDataItem& item);
    // Stops the resend thread, wakes and joins every receive thread.
    void stop();

private:
    ResendPacketSessionMgr() = default;
    void doResendPackLoop();
    void connectReadLoop(UdpSocketPtr socket, bool isIPv4, std::shared_ptr<UdpClientSession> session);
    void reapReaders();
    void handleChannelDataLoop();

    struct Reader;
    qor::RawMutex mutex_;
    std::map<std::string, std::shared_ptr<UdpClientSession>> registry_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> resendRate_{1048576};
    std::atomic<int64_t> resendBudget_{104857};
    UdpClientSession::LogCallback logCallback_;
    std::mutex threadsMutex_;
    std::condition_variable tickCv_;
    std::mutex tickMutex_;
    std::thread resendThread_;
    std::vector<std::unique_ptr<Reader>> readers_;
    qor::BlockingQueue<ChannelDataItem> channelDataQueue_;
    std::thread channelDataThread_;
};

}  // namespace qor::udpcomm
