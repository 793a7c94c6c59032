/*
 * Turns each resolver request into one line of text and answers with a result the test can set for
 * apply and flush. The requests all go through add, which logs first, so a request scripted to
 * fail is in the log too. Tests compare the lines or count them by prefix.
 */
#pragma once
// A resolver backend that records what the layer asks of it instead of
// changing the machine's resolver configuration.

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "platform/resolvconf/resolvconf.h"
#include "testing/fakes/call_log.h"

namespace qor::testing {

class RecordingResolver : public platform::resolvconf::IResolverBackend {
public:
    std::string name() const override { return "recording"; }
    bool apply(const platform::resolvconf::InterfaceDns& dns) override {
        std::string line = "apply " + dns.interfaceName;
        for (uint32_t a : dns.servers) {
            char b[INET_ADDRSTRLEN] = {};
            // The address must be in network byte order, which inet_ntop expects.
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

    std::vector<std::string> calls() const { return calls_.calls(); }
    // A plain prefix match: "apply eth1" also counts a line for eth10, and an empty prefix counts
    // all lines.
    unsigned count(const std::string& prefix) const {
        unsigned n = 0;
        for (auto& c : calls_.calls())
            n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    bool applyResult = true;
    bool flushResult = true;

private:
    bool add(const std::string& line, bool result) {
        calls_.add(line);
        return result;
    }
    CallLog<std::string> calls_;
};

}  // namespace qor::testing
