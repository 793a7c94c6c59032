#pragma once
// Reliable streams over the channel datagrams of one session:
//  - TCP streams (channel 34): the local side describes TCP connections by
//    their 4-tuple in signal packets (open 242, data 241, close 243); each
//    becomes a KcpConnection with its own conv, announced to the server by
//    an open signal on the fixed signal connection (conv 0);
//  - one data stream (channel 33) on a fixed data connection.
// The manager sends nothing itself: every operation returns the datagrams
// to send and the packets for the tunnel side.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "transport/base/clock.h"
#include "transport/base/primitives.h"
#include "transport/kcp/kcp_connection.h"

namespace qor::kcp {

inline constexpr uint16_t SIGNAL_DATA = 241;
inline constexpr uint16_t SIGNAL_OPEN = 242;
inline constexpr uint16_t SIGNAL_CLOSE = 243;
inline constexpr size_t SIGNAL_HEADER_SIZE = 14;

// The unit exchanged with the local TCP side (big-endian header).
struct SignalPacket {
    uint32_t localIp = 0;
    uint32_t remoteIp = 0;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uint16_t cmd = 0;
    std::string payload;
};

std::string encodeSignalPacket(const SignalPacket& p);
// False for fewer than 14 bytes.
bool decodeSignalPacket(const std::string& bytes, SignalPacket& p);

struct StreamKey {
    uint32_t localIp = 0;
    uint16_t localPort = 0;
    uint32_t remoteIp = 0;
    uint16_t remotePort = 0;
    bool operator<(const StreamKey& o) const {
        return std::tie(localIp, localPort, remoteIp, remotePort) <
               std::tie(o.localIp, o.localPort, o.remoteIp, o.remotePort);
    }
};

class KcpSessionMgr {
public:
    using LogCallback = KcpLog::Callback;

    explicit KcpSessionMgr(uint64_t sessionId, const qor::IClock* clock = nullptr);
    ~KcpSessionMgr();
    KcpSessionMgr(const KcpSessionMgr&) = delete;
    KcpSessionMgr& operator=(const KcpSessionMgr&) = delete;

    // One event of the local TCP side; out: datagrams for channel 34.
    // 65,535 for open/close, the stream's send result for data, 0 when
    // dropped.
    int32_t clientTcpInput(const std::string& signalPacket, std::vector<std::string>& out);
    // One datagram of channel 34: signal packets for the local side and
    // datagrams to send back. -1 when dropped.
    int32_t serverTcpInput(const std::string& datagram, std::vector<std::string>& toTunnel,
                           std::vector<std::string>& out);
    // Channel 33.
    int32_t sendOnDataConnection(const std::string& bytes, std::vector<std::string>& out);
    int32_t inputDataConnection(const std::string& datagram, std::vector<std::string>& messages,
                                std::vector<std::string>& out);
    // The periodic tick: out34 for channel 34, out33 for channel 33.
    void update(std::vector<std::string>& out34, std::vector<std::string>& out33);
    // Switches delivery of a stream on or off; the ready messages come back.
    void pollOutput(const StreamKey& key, bool enable, std::vector<std::string>& messages);

    void setLogCallback(LogCallback cb);
    // Receive window of streams opened from now on (at most 65,535).
    void setStreamWindow(uint32_t window);
    // The session's network-type hint, copied into new streams.
    void setNetTypeHint(bool flag, int32_t value);
    // The session holds it across serverTcpInput (lock order: session,
    // manager, connection).
    qor::Mutex& mutex() { return mutex_; }

    // Inspection (diagnostics and tests).
    uint64_t sessionId() const { return sessionId_; }
    size_t streamCount();
    size_t closedCount();
    uint32_t streamWindow();
    std::shared_ptr<KcpConnection> stream(uint32_t channelId);
    std::shared_ptr<KcpConnection> signalConnection() { return signal_; }
    std::shared_ptr<KcpConnection> dataConnection() { return data_; }

private:
    struct Stream {
        StreamKey key;
        std::shared_ptr<KcpConnection> conn;
    };

    void printMessage(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void rememberClosed(uint32_t id, std::vector<std::string>& out);
    void eraseStream(uint32_t id);

    uint64_t sessionId_;
    const qor::IClock* clock_;
    std::shared_ptr<KcpConnection> signal_;
    std::map<uint32_t, Stream> streams_;
    std::map<StreamKey, uint32_t> streamIds_;
    qor::Mutex mutex_;
    uint32_t nextChannelId_ = 1;
    KcpLog log_;
    std::shared_ptr<KcpConnection> data_;
    uint32_t pieceSize_ = 1400;
    uint32_t streamBudget_ = 0x40000;
    uint32_t streamWindow_ = 256;
    bool netTypeFlag_ = false;
    int32_t netTypeValue_ = 0;
    // Recently closed ids, oldest first (monotonic ms), so a late datagram
    // gets one close signal.
    std::deque<std::pair<uint32_t, uint64_t>> closedOrder_;
    std::set<uint32_t> closed_;
};

}  // namespace qor::kcp
