#pragma once
// A resolver backend that records what the layer asks of it instead of
// changing the machine's resolver configuration.

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/resolvconf/resolvconf.h"

namespace qor::testing {

class RecordingResolver : public platform::resolvconf::IResolverBackend {
public:
    std::string name() const override { return "recording"; }
    bool apply(const platform::resolvconf::InterfaceDns& dns) override {
        std::string line = "apply " + dns.interfaceName;
        for (uint32_t a : dns.servers) {
            char b[INET_ADDRSTRLEN] = {};
            in_addr in{a};
            inet_ntop(AF_INET, &in, b, sizeof b);
            line += std::string(" ") + b;
        }
        if (!dns.domain.empty()) line += " domain " + dns.domain;
        return add(line, applyResult);
    }
    bool revert(const std::string& interfaceName) override { return add("revert " + interfaceName, true); }
    bool flushCaches() override { return add("flush", flushResult); }
    void recover() override { add("recover", true); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    unsigned count(const std::string& prefix) const {
        std::lock_guard lock(m_);
        unsigned n = 0;
        for (auto& c : calls_) n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    bool applyResult = true;
    bool flushResult = true;

private:
    bool add(const std::string& line, bool result) {
        std::lock_guard lock(m_);
        calls_.push_back(line);
        return result;
    }
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

}  // namespace qor::testing
