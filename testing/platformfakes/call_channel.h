#pragma once
// A scripted stand-in for the channel to the root helper: every request is
// recorded (with whether a descriptor went with it) and answered by the
// script, or "ok" with no fields when there is none.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/privhelper/remote.h"

namespace qor::platformfakes {

class ScriptedChannel : public platform::privhelper::ICallChannel {
public:
    using Script = std::function<platform::privhelper::Answer(const platform::privhelper::Fields& request)>;
    struct Sent {
        platform::privhelper::Fields request;
        bool withFd = false;
    };

    void setScript(Script script);
    platform::privhelper::Answer call(const platform::privhelper::Fields& request, int fd = -1) override;
    std::vector<Sent> sent() const;
    void clear();

    // Answers for scripts.
    static platform::privhelper::Answer ok(platform::privhelper::Fields fields = {}, int fd = -1);
    static platform::privhelper::Answer refused(const std::string& why);
    static platform::privhelper::Answer failed(const std::string& status);
    static platform::privhelper::Answer lost();

private:
    mutable std::mutex m_;
    Script script_;
    std::vector<Sent> sent_;
};

}  // namespace qor::platformfakes
