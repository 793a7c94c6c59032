#pragma once
// What the session's own files share (session*.cpp): the session mutex as
// they take it, and the header of the packets the client sends.

#include <exception>
#include <functional>
#include <vector>

#include "transport/session/session.h"

namespace qor::udpcomm {

// The header of a control packet the client sends on its own (handshake,
// NAT change, close); the net tag is the low nibble of the network type.
inline SessionPacketHeader clientHeader(uint32_t seqId, uint8_t netType, uint8_t cmdtype,
                                        uint64_t sessionId) {
    SessionPacketHeader h;
    h.seqId = seqId;
    h.netTag = netType & 0x0F;
    h.cmdtype = cmdtype;
    h.sessionId = sessionId;
    return h;
}

// Holds the session mutex. Completions queued with defer() while it is held
// run on the same thread, in order, once the outermost holder releases it.
class UdpClientSession::Lock {
public:
    explicit Lock(const UdpClientSession& s) : s_(s) {
        s_.mutex_.lock();
        ++s_.lockDepth_;
    }
    ~Lock() {
        if (--s_.lockDepth_ == 0 && !s_.deferred_.empty()) {
            std::vector<std::function<void()>> run;
            run.swap(s_.deferred_);
            s_.mutex_.unlock();
            // A completion that throws must not keep the others from running.
            for (auto& f : run) {
                try {
                    f();
                } catch (const std::exception& e) {
                    s_.printMessage("completion threw, dropped: %s", e.what());
                } catch (...) {
                    s_.printMessage("completion threw an unknown exception, dropped");
                }
            }
            return;
        }
        s_.mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    const UdpClientSession& s_;
};

}  // namespace qor::udpcomm
