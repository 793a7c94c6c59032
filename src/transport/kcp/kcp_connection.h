#pragma once
// One reliable, ordered message stream over unreliable channel datagrams.
// The ARQ follows the well-known KCP protocol with our own wire header (18
// bytes, no timestamp, 2-byte length, little-endian), one segment per
// datagram, acknowledgements sent at once from input, message mode only
// and a per-second byte budget.
//
// A connection never touches a socket: every operation that produces
// datagrams appends them, one string per datagram, to the caller's vector.
//
//   auto c = std::make_shared<KcpConnection>(sessionId, channelId);
//   std::vector<std::string> out, messages;
//   c->send(data, len, out);                         // queue one message, flush
//   bool fin = false;
//   c->input(dg.data(), dg.size(), messages, out, fin);   // a received datagram
//   c->update(out);                                  // every tick (>= 2 ms apart)

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transport/base/clock.h"
#include "transport/base/primitives.h"
#include "transport/kcp/kcp_log.h"

namespace qor::kcp {

inline constexpr uint8_t KCP_CMD_OPEN = 0;
inline constexpr uint8_t KCP_CMD_DATA = 1;
inline constexpr uint8_t KCP_CMD_ACK = 2;
inline constexpr uint8_t KCP_CMD_WASK = 3;
inline constexpr uint8_t KCP_CMD_WINS = 4;
inline constexpr uint8_t KCP_CMD_FIN = 5;

inline constexpr size_t KCP_HEADER_SIZE = 18;
inline constexpr size_t KCP_OPEN_PAYLOAD_SIZE = 16;

// The segment header as it travels.
struct KcpHeader {
    uint32_t conv = 0;
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    uint16_t len = 0;
};

// Appends the 18 header bytes.
void encodeKcpHeader(const KcpHeader& h, std::string& out);
// Reads a header at data[0..17]; false when fewer than 18 bytes remain.
bool decodeKcpHeader(const uint8_t* data, size_t size, KcpHeader& h);

// The 34-byte open signal of a stream (header + 4-tuple + channel id) and
// its 18-byte close signal.
std::string makeOpenSignal(uint32_t channelId, uint32_t localIp, uint32_t remoteIp, uint16_t localPort,
                           uint16_t remotePort);
std::string makeCloseSignal(uint32_t channelId);

// Time source in milliseconds (monotonic); tests inject their own.
class KcpConnection {
public:
    using LogCallback = KcpLog::Callback;
    // Used only by the operations that are given no output vector.
    using OutputCallback =
        std::function<void(uint64_t sessionId, uint32_t channelId, const char* bytes, size_t len)>;

    KcpConnection(uint64_t sessionId, uint32_t channelId, const qor::IClock* clock = nullptr);
    ~KcpConnection();
    KcpConnection(const KcpConnection&) = delete;
    KcpConnection& operator=(const KcpConnection&) = delete;

    // Queues one message and flushes. Free send window (or the byte budget
    // when window reporting is off), 0 on a closed connection or an empty
    // message, -1 for a negative length or a dead connection, -2 for a
    // message of 256 pieces or more.
    int32_t send(const char* data, int32_t length, std::vector<std::string>& out);
    int32_t sendFin(std::vector<std::string>& out);
    // One complete message: its length; -1 none queued or receiving off;
    // -2 first message incomplete.
    int32_t recv(std::string& message);
    int32_t peekSize();
    // 0, -1 bad data / other conversation, -3 bad command. fin is set once
    // the peer closed and both buffers are empty.
    int32_t input(const char* data, int32_t size, std::vector<std::string>& messages,
                  std::vector<std::string>& out, bool& fin);
    void update(std::vector<std::string>& out);
    void update();  // to the output callback
    void setRecvEnabled(bool enable, std::vector<std::string>& messages);

    // Stream set-up and tuning.
    bool acceptOpenSignal(const char* payload, int32_t size, std::vector<std::string>& messages);
    bool isSendFull();
    void setMtu(int32_t mtu);
    void setInterval(int32_t ms);
    void setFastResend(int32_t n);
    void setWndSize(int32_t snd, int32_t rcv);
    void setNodelay(bool nodelay);
    void setNodelayAll(bool nodelay, int32_t interval, int32_t resend);
    void setRtoMax100();
    void setLogCallback(LogCallback cb);
    void setOutputCallback(OutputCallback cb);
    // Set by the manager right after construction.
    void setTuple(uint32_t localIp, uint32_t remoteIp, uint16_t localPort, uint16_t remotePort);
    void setOpened(bool opened);
    void setWindowReport(bool on);
    void setPeriodBudget(int32_t bytes);
    void setNetTypeHint(bool flag, int32_t value);

    // Inspection (diagnostics and tests).
    struct State {
        uint32_t sndUna = 0, sndNxt = 0, rcvNxt = 0;
        uint32_t rxSrtt = 0, rxRttval = 0, rto = 0, rxMinrto = 0;
        uint32_t sndWnd = 0, rcvWnd = 0, rmtWnd = 0, cwnd = 0;
        uint32_t mss = 0;
        size_t sndBuf = 0, rcvBuf = 0, rcvQueue = 0, inflight = 0;
        bool dead = false, closed = false, opened = false;
        uint64_t tsProbe = 0, probeWait = 0;
        int32_t periodBudget = 0;
        uint32_t fastResend = 0;
        bool nodelay = false, windowReport = true;
    };
    State state();
    uint64_t sessionId() const { return sessionId_; }
    uint32_t channelId() const { return channelId_; }

private:
    struct Segment {
        uint32_t conv = 0;
        uint8_t cmd = 0;
        uint8_t frg = 0;
        uint16_t wnd = 0;
        uint32_t sn = 0;
        uint32_t una = 0;
        std::string data;
        uint64_t ts = 0;
        uint64_t resendts = 0;
        uint32_t rto = 0;
        uint32_t fastack = 0;
        uint32_t xmit = 0;
    };

    uint64_t now() const { return clock_->steadyMillis(); }
    uint16_t freeWindow() const;
    void emit(const Segment& s, std::vector<std::string>* out);
    void emitControl(uint8_t cmd, uint32_t sn, std::vector<std::string>* out);
    void flush(std::vector<std::string>* out);
    void flushData(bool force, std::vector<std::string>* out);
    bool acceptData(Segment&& s);
    void ackSn(uint32_t sn);
    void updateRtt(uint32_t rtt);
    void shrinkSendBuffer(uint32_t una);
    int32_t peekSizeLocked() const;
    int32_t recvLocked(std::string& message);
    void drainMessages(std::vector<std::string>& messages);
    int32_t freeSendWindow() const;
    void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    const qor::IClock* clock_;
    uint64_t sessionId_;
    uint32_t channelId_;
    uint32_t localIp_ = 0, remoteIp_ = 0;
    uint16_t localPort_ = 0, remotePort_ = 0;
    OutputCallback outputCallback_;
    KcpLog log_;
    bool nodelay_ = false;
    uint32_t fastResend_ = 0;
    bool dead_ = false;
    bool closed_ = false;
    bool updated_ = false;
    uint64_t current_ = 0;
    uint32_t mtu_ = 1438;
    uint32_t mss_ = 1420;
    uint32_t sndWnd_ = 512;
    uint32_t rcvWnd_ = 1024;
    uint32_t rmtWnd_ = 512;
    uint32_t cwnd_ = 0, ssthresh_ = 2, incr_ = 0;
    uint32_t sndUna_ = 0;
    uint32_t sndNxt_ = 0;
    uint32_t rcvNxt_ = 0;
    uint32_t rxRttval_ = 0, rxSrtt_ = 0;
    uint32_t rto_ = 200;
    uint32_t rxMinrto_ = 50;
    uint32_t rtoMax_ = 2000;
    uint32_t interval_ = 100;
    uint32_t probe_ = 0;
    uint64_t tsProbe_ = 0, probeWait_ = 0;
    std::deque<Segment> rcvQueue_;
    std::map<uint32_t, Segment> sndBuf_;
    std::map<uint32_t, Segment> rcvBuf_;
    int32_t periodBytes_ = 0;
    int32_t periodBudget_ = 0x80000;
    std::string outBuf_;
    mutable qor::Mutex mutex_;
    bool opened_;
    bool windowReport_ = true;
    uint64_t periodStart_;
    bool recvEnabled_ = true;
    std::set<uint32_t> inflight_;
    bool netTypeFlag_ = false;  // copied from the session, not read
    int32_t netTypeValue_ = 0;  // copied from the session, not read
};

}  // namespace qor::kcp
