#pragma once
// The session mutex as the session's own files take it (session.cpp,
// session_dns.cpp).

#include <functional>
#include <vector>

#include "transport/session/session.h"

namespace qor::udpcomm {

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
            for (auto& f : run) {
                try {
                    f();
                } catch (...) {}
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
