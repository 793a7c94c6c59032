#pragma once
// The replies of a probe (ping, a game's flow) that ran beside an upload, cut
// to the upload's own start and end: a probe started a little late, or whose
// sending slipped on a busy machine, outlives the upload, and its replies
// after the end are not "during" it.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qor::testing::topology {

// One probe: when it was sent (seconds, on the window's clock) and its round
// trip (ms), negative when no reply came.
struct Probe {
    double sentAt = 0;
    double rttMs = -1;
};

struct ProbeCut {
    std::vector<double> rttMs;  // of the replies inside, in the order sent
    int sent = 0;               // probes inside: answered inside, or sent inside and never answered
    int outside = 0;            // the rest: sent before the start, or answered after the end
};

// A probe is inside when it was sent at or after `start` and its reply came
// by `end`; one never answered is inside (lost) when sent within the window.
inline ProbeCut cutToWindow(const std::vector<Probe>& probes, double start, double end) {
    ProbeCut c;
    for (const Probe& p : probes) {
        const bool answered = p.rttMs >= 0;
        const double last = answered ? p.sentAt + p.rttMs / 1000 : p.sentAt;
        if (p.sentAt < start || last > end) {
            ++c.outside;
            continue;
        }
        ++c.sent;
        if (answered) c.rttMs.push_back(p.rttMs);
    }
    return c;
}

// The probes of `ping -D -n` output: each reply's send time is its printed
// arrival (the wall clock, in seconds) less its round trip; a sequence number
// without a reply, up to the count the summary says was transmitted, is
// placed between its answered neighbours (ping's interval slips on a busy
// machine, so no fixed spacing is assumed).
inline std::vector<Probe> pingProbes(const std::string& output) {
    std::map<long, Probe> bySeq;  // icmp_seq -> probe
    long transmitted = 0;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t seqAt = line.find("icmp_seq="), timeAt = line.find("time=");
        if (line.size() > 1 && line[0] == '[' && seqAt != std::string::npos && timeAt != std::string::npos) {
            const double arrived = std::atof(line.c_str() + 1);
            const double rtt = std::atof(line.c_str() + timeAt + 5);
            bySeq.emplace(std::atol(line.c_str() + seqAt + 9), Probe{arrived - rtt / 1000, rtt});
        }
        if (const size_t t = line.find(" packets transmitted"); t != std::string::npos)
            transmitted = std::atol(line.c_str());
    }
    std::vector<Probe> out;
    if (bySeq.empty()) return out;
    // Sequence numbers start at 1 (ping's own).
    const long first = 1, last = std::max(transmitted, bySeq.rbegin()->first);
    for (long seq = first; seq <= last; ++seq) {
        if (auto it = bySeq.find(seq); it != bySeq.end()) {
            out.push_back(it->second);
            continue;
        }
        auto after = bySeq.upper_bound(seq);
        double at;
        if (after == bySeq.begin()) {
            at = after->second.sentAt;
        } else if (after == bySeq.end()) {
            at = std::prev(after)->second.sentAt;
        } else {
            const auto before = std::prev(after);
            const double f = double(seq - before->first) / double(after->first - before->first);
            at = before->second.sentAt + f * (after->second.sentAt - before->second.sentAt);
        }
        out.push_back(Probe{at, -1});
    }
    return out;
}

}  // namespace qor::testing::topology
