/*
 * Translates between local TCP events, which name a stream by its 4-tuple, and KCP connections,
 * which are named by a number. clientTcpInput finds or opens the stream for a 4-tuple and feeds
 * data into it; serverTcpInput goes the other way, from the conv of a datagram to signal packets
 * for the tunnel. streams_ and streamIds_ are two views of the same set and must change together
 * under mutex_. A stream leaves both when the server ends it, by a fin or by a message on the
 * signal connection. update has to run regularly, since it drives the connections and ages the
 * closed ids.
 */
#include "transport/kcp/kcp_session_mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>

#include "transport/net/server_address.h"

namespace qor::kcp {

namespace {

constexpr uint64_t kClosedKeepMs = 30000;
constexpr int kClosedExpirePerTick = 200;
// A peer naming ever new ids must not grow the closed list without end.
constexpr size_t kClosedMax = 4096;

void putU16(std::string& o, uint16_t v) {
    o.push_back(static_cast<char>(v >> 8));
    o.push_back(static_cast<char>(v));
}
void putU32(std::string& o, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        o.push_back(static_cast<char>(v >> (8 * i)));
}
uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The bytes are widened to uint32_t before the shift, because a first byte of 0x80 or more shifted
// by 24 does not fit in an int.
uint32_t getU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Both addresses come first, then both ports, then the command: offsets 0, 4, 8, 10 and 12, with
// the payload from 14. A data packet with 3 payload bytes is thus 17 bytes long, and its command
// 241 is stored as 00 F1.
std::string signalFor(const StreamKey& k, uint16_t cmd, const char* data = nullptr, size_t n = 0) {
    std::string s;
    s.reserve(SIGNAL_HEADER_SIZE + n);
    putU32(s, k.localIp);
    putU32(s, k.remoteIp);
    putU16(s, k.localPort);
    putU16(s, k.remotePort);
    putU16(s, cmd);
    if (n) s.append(data, n);
    return s;
}

}  // namespace

std::string encodeSignalPacket(const SignalPacket& p) {
    // StreamKey pairs each address with its port, unlike the wire order, so the initialisers must
    // follow the order of the struct.
    StreamKey k{p.localIp, p.localPort, p.remoteIp, p.remotePort};
    return signalFor(k, p.cmd, p.payload.data(), p.payload.size());
}

// The command is not checked here, so callers must handle unknown values. On false, p is left
// untouched; with exactly 14 bytes the payload becomes empty, even if p held one before.
bool decodeSignalPacket(const std::string& bytes, SignalPacket& p) {
    if (bytes.size() < SIGNAL_HEADER_SIZE) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    p.localIp = getU32(b);
    p.remoteIp = getU32(b + 4);
    p.localPort = getU16(b + 8);
    p.remotePort = getU16(b + 10);
    p.cmd = getU16(b + 12);
    p.payload.assign(bytes, SIGNAL_HEADER_SIZE, std::string::npos);
    return true;
}

// The clock is kept as a plain pointer and handed to the connections, so a caller's clock must
// outlive them.
KcpSessionMgr::KcpSessionMgr(uint64_t sessionId, const qor::IClock* clock)
    : sessionId_(sessionId), clock_(clock ? clock : &qor::systemClock()) {
    signal_ = std::make_shared<KcpConnection>(sessionId_, 0, clock_);
    signal_->setWndSize(1024, 1024);  // budget 1,024 x 1,024 = 0x100000
    signal_->setWindowReport(false);
    data_ = std::make_shared<KcpConnection>(sessionId_, 0, clock_);
    data_->setWndSize(1024, 1024);
    data_->setWindowReport(false);
    data_->setNodelay(true);  // minimum RTO 30 ms
    data_->setFastResend(3);
    data_->setRtoMax100();
}

KcpSessionMgr::~KcpSessionMgr() {
    qor::ScopedMutexLock lock(mutex_);
    streams_.clear();
    streamIds_.clear();
    closed_.clear();
    closedOrder_.clear();
}

// Takes no lock itself: callers already hold mutex_, which guards log_. The callback therefore
// runs with the mutex held and must not wait for a thread that needs this manager.
void KcpSessionMgr::printMessage(const char* fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    log_.vprint(fmt, ap);
    va_end(ap);
}

// Reaches the two fixed connections at once, while a stream gets its callback when it is opened.
// Streams that are already open keep the one they have.
void KcpSessionMgr::setLogCallback(LogCallback cb) {
    qor::ScopedMutexLock lock(mutex_);
    log_.setCallback(cb);
    signal_->setLogCallback(cb);
    data_->setLogCallback(cb);
}

void KcpSessionMgr::setStreamWindow(uint32_t window) {
    qor::ScopedMutexLock lock(mutex_);
    // A request for 70,000 is stored as 65,535. Open streams keep their window, as the value is
    // read when a stream is created.
    streamWindow_ = std::min<uint32_t>(window, 65535);
}

void KcpSessionMgr::setNetTypeHint(bool flag, int32_t value) {
    qor::ScopedMutexLock lock(mutex_);
    netTypeFlag_ = flag;
    netTypeValue_ = value;
}

uint32_t KcpSessionMgr::streamWindow() {
    qor::ScopedMutexLock lock(mutex_);
    return streamWindow_;
}

size_t KcpSessionMgr::streamCount() {
    qor::ScopedMutexLock lock(mutex_);
    return streams_.size();
}

size_t KcpSessionMgr::closedCount() {
    qor::ScopedMutexLock lock(mutex_);
    return closed_.size();
}

// Null for an unknown id. The returned pointer shares ownership, so the connection outlives its
// removal from the maps while a caller holds it.
std::shared_ptr<KcpConnection> KcpSessionMgr::stream(uint32_t channelId) {
    qor::ScopedMutexLock lock(mutex_);
    auto it = streams_.find(channelId);
    return it == streams_.end() ? nullptr : it->second.conn;
}

int32_t KcpSessionMgr::clientTcpInput(const std::string& signalPacket, std::vector<std::string>& out) {
    SignalPacket p;
    if (!decodeSignalPacket(signalPacket, p)) return 0;
    qor::ScopedMutexLock lock(mutex_);
    const StreamKey key{p.localIp, p.localPort, p.remoteIp, p.remotePort};
    auto known = streamIds_.find(key);
    if (known == streamIds_.end()) {
        // Only an open event may create a stream. A close for an unknown 4-tuple is dropped
        // without a log line, other commands with one.
        if (p.cmd != SIGNAL_OPEN) {
            if (p.cmd != SIGNAL_CLOSE)
                printMessage("clientTcpInput drop packet not open,local=%s:%d,remote=%s:%d,cmd=%d",
                             qor::ipv4ToString(htonl(p.localIp)).c_str(), p.localPort,
                             qor::ipv4ToString(htonl(p.remoteIp)).c_str(), p.remotePort, p.cmd);
            return 0;
        }
        // Numbering starts at 1, because conv 0 belongs to the signal connection and
        // serverTcpInput branches on it.
        const uint32_t id = nextChannelId_++;
        auto conn = std::make_shared<KcpConnection>(sessionId_, id, clock_);
        conn->setLogCallback(log_.callback());
        // Window in segments from the byte budget; the budget in whole KiB.
        conn->setWndSize(static_cast<int32_t>(streamBudget_ / 1024), static_cast<int32_t>(streamWindow_));
        // The division rounds down to whole KiB: 0x40000 (262,144) stays as it is, with 256
        // segments, while 262,143 would give 261,120 and 255 segments.
        conn->setPeriodBudget(static_cast<int32_t>(streamBudget_ / 1024 * 1024));
        conn->setWindowReport(true);
        conn->setOpened(true);
        conn->setTuple(p.localIp, p.remoteIp, p.localPort, p.remotePort);
        conn->setNetTypeHint(netTypeFlag_, netTypeValue_);
        streamIds_[key] = id;
        streams_[id] = Stream{key, conn};
        // The addresses are in host order here, but ipv4ToString reads the bytes as they lie in
        // memory, hence htonl: 0x7F000001 prints as 127.0.0.1.
        printMessage("clientTcpInput new channelId=%u, local=%s:%d,remote=%s:%d", id,
                     qor::ipv4ToString(htonl(p.localIp)).c_str(), p.localPort,
                     qor::ipv4ToString(htonl(p.remoteIp)).c_str(), p.remotePort);
        const std::string open = makeOpenSignal(id, p.localIp, p.remoteIp, p.localPort, p.remotePort);
        signal_->send(open.data(), static_cast<int32_t>(open.size()), out);
        return 65535;
    }
    const uint32_t id = known->second;
    // Indexing relies on the two maps being in step; for an id absent from streams_ it would
    // insert an entry with a null connection.
    std::shared_ptr<KcpConnection> conn = streams_[id].conn;
    switch (p.cmd) {
        case SIGNAL_CLOSE:
            // A local close just sends the fin. The stream stays in both maps, so server data
            // still reaches the tunnel until serverTcpInput removes it.
            if (conn->sendFin(out) >= 0)
                printMessage("clientTcpInput close channelId=%u, local=%s:%d,remote=%s:%d", id,
                             qor::ipv4ToString(htonl(p.localIp)).c_str(), p.localPort,
                             qor::ipv4ToString(htonl(p.remoteIp)).c_str(), p.remotePort);
            return 65535;
        case SIGNAL_DATA:
            return conn->send(p.payload.data(), static_cast<int32_t>(p.payload.size()), out);
        // A repeated open for a known 4-tuple ends here too, and changes nothing.
        default:
            return 65535;
    }
}

void KcpSessionMgr::rememberClosed(uint32_t id, std::vector<std::string>& out) {
    // An id still on the list has had its close signal, so further datagrams for it cause no more
    // traffic.
    if (closed_.count(id)) return;
    if (closed_.size() >= kClosedMax) {
        // closed_ and closedOrder_ hold the same ids, so a full set guarantees a front entry. The
        // oldest id makes room for the new one.
        closed_.erase(closedOrder_.front().first);
        closedOrder_.pop_front();
    }
    closed_.insert(id);
    closedOrder_.emplace_back(id, clock_->steadyMillis());
    const std::string close = makeCloseSignal(id);
    signal_->send(close.data(), static_cast<int32_t>(close.size()), out);
}

void KcpSessionMgr::eraseStream(uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    streamIds_.erase(it->second.key);
    streams_.erase(it);
}

int32_t KcpSessionMgr::serverTcpInput(const std::string& datagram, std::vector<std::string>& toTunnel,
                                      std::vector<std::string>& out) {
    qor::ScopedMutexLock lock(mutex_);
    KcpHeader h;
    const auto* b = reinterpret_cast<const uint8_t*>(datagram.data());
    // The order matters: the subtraction relies on decodeKcpHeader having refused datagrams
    // shorter than a header, otherwise the unsigned result would wrap and let a wrong length pass.
    if (!decodeKcpHeader(b, datagram.size(), h) || h.len > datagram.size() - KCP_HEADER_SIZE) {
        printMessage("drop invalid serverTcpInput data,size=%d\n", static_cast<int>(datagram.size()));
        return -1;
    }
    printMessage("serverTcpInput, channelId=%u,cmd=%d,dataSize=%d", h.conv, h.cmd,
                 static_cast<int>(datagram.size()));
    std::vector<std::string> messages;
    bool fin = false;
    if (h.conv == 0) {
        signal_->input(datagram.data(), static_cast<int32_t>(datagram.size()), messages, out, fin);
        // Each message on the signal connection is itself a KCP header, whose conv names the
        // stream to close. One that does not decode is skipped and the rest are still handled.
        for (const std::string& m : messages) {
            KcpHeader close;
            if (!decodeKcpHeader(reinterpret_cast<const uint8_t*>(m.data()), m.size(), close)) {
                printMessage("serverTcpInput, decode signalPacket Failed,closePacket=%d",
                             static_cast<int>(m.size()));
                continue;
            }
            printMessage("serverTcpInput, signal  closePacket,channelId=%u", close.conv);
            auto it = streams_.find(close.conv);
            if (it == streams_.end()) continue;
            // The packet must be built before eraseStream, which destroys the entry that holds the
            // key.
            toTunnel.push_back(signalFor(it->second.key, SIGNAL_CLOSE));
            eraseStream(close.conv);
        }
        return 0;
    }
    auto it = streams_.find(h.conv);
    if (it == streams_.end()) {
        // An id that was never opened here is treated like a closed one: the server is told once
        // to close it.
        rememberClosed(h.conv, out);
        return -1;
    }
    // A copy, not a reference: the key is needed and the connection must stay alive after
    // eraseStream removes the map entry.
    const Stream stream = it->second;
    stream.conn->input(datagram.data(), static_cast<int32_t>(datagram.size()), messages, out, fin);
    for (const std::string& m : messages) {
        // A message of 3,000 bytes becomes packets with 1,400, 1,400 and 200 payload bytes, each
        // with its own header. An empty message yields none.
        for (size_t off = 0; off < m.size(); off += pieceSize_) {
            const size_t n = std::min<size_t>(pieceSize_, m.size() - off);
            toTunnel.push_back(signalFor(stream.key, SIGNAL_DATA, m.data() + off, n));
        }
    }
    // Handled after the messages, so the tunnel receives the last data before the close.
    if (fin) {
        toTunnel.push_back(signalFor(stream.key, SIGNAL_CLOSE));
        eraseStream(h.conv);
        printMessage("channelId=%d LastFin, Close From Server", static_cast<int>(h.conv));
        rememberClosed(h.conv, out);
    }
    return 0;
}

int32_t KcpSessionMgr::sendOnDataConnection(const std::string& bytes, std::vector<std::string>& out) {
    return data_->send(bytes.data(), static_cast<int32_t>(bytes.size()), out);
}

int32_t KcpSessionMgr::inputDataConnection(const std::string& datagram, std::vector<std::string>& messages,
                                           std::vector<std::string>& out) {
    bool fin = false;
    data_->input(datagram.data(), static_cast<int32_t>(datagram.size()), messages, out, fin);
    return 0;
}

void KcpSessionMgr::update(std::vector<std::string>& out34, std::vector<std::string>& out33) {
    qor::ScopedMutexLock lock(mutex_);
    for (auto& [id, s] : streams_)
        s.conn->update(out34);
    data_->update(out33);
    signal_->update(out34);
    const uint64_t now = clock_->steadyMillis();
    // The oldest ids are in front, so the first one still too young ends the loop. An id stored at
    // 10,000 ms goes at 40,000 ms. The cap bounds the work of a tick: a full list of 4,096 expired
    // ids takes 21 ticks.
    for (int i = 0; i < kClosedExpirePerTick && !closedOrder_.empty(); ++i) {
        const auto [id, at] = closedOrder_.front();
        if (now < at + kClosedKeepMs) break;
        closed_.erase(id);
        closedOrder_.pop_front();
    }
}

// An unknown 4-tuple leaves messages unchanged.
void KcpSessionMgr::pollOutput(const StreamKey& key, bool enable, std::vector<std::string>& messages) {
    qor::ScopedMutexLock lock(mutex_);
    auto it = streamIds_.find(key);
    if (it == streamIds_.end()) return;
    streams_[it->second].conn->setRecvEnabled(enable, messages);
}

}  // namespace qor::kcp
