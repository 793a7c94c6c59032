// A helper of the timing tests, run with the QOR_TIME_FACTOR they choose:
//   qor_timing_probe factor         prints the factor the bounds are scaled by
//   qor_timing_probe wait KIT MS    waits with KIT for something that never
//                                   comes, MS as the bound given, and prints
//                                   how long the wait took, in ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "testing/fakes/call_log.h"
#include "testing/sessions/channel_recorder.h"
#include "testing/support/support.h"
#include "testing/support/timing.h"

namespace {

using std::chrono::milliseconds;

const std::map<std::string, std::function<bool(milliseconds)>>& kits() {
    static const qor::testing::CallLog<int> log;
    static const qor::testing::ChannelRecorder recorder;
    static const std::map<std::string, std::function<bool(milliseconds)>> all = {
        {"eventually",
         [](milliseconds b) { return qor::testing::support::eventually([] { return false; }, b); }},
        {"call-log-count", [](milliseconds b) { return log.waitForCount(1, b); }},
        {"call-log-until",
         [](milliseconds b) { return log.waitUntil([](const auto&) { return false; }, b); }},
        {"channel-recorder-count", [](milliseconds b) { return recorder.waitFor(1, b); }},
        {"channel-recorder-until",
         [](milliseconds b) { return recorder.waitUntil([](auto&) { return false; }, b); }},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "factor" && argc == 2) {
        std::printf("%d\n", qor::testing::support::timeFactor());
        return 0;
    }
    if (what == "wait" && argc == 4 && kits().count(argv[2])) {
        const milliseconds bound(std::atoi(argv[3]));
        const auto start = std::chrono::steady_clock::now();
        const bool came = kits().at(argv[2])(bound);
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%lld\n", static_cast<long long>(took.count()));
        return came ? 1 : 0;
    }
    std::fprintf(stderr, "usage: qor_timing_probe factor | wait KIT MS\n");
    return 2;
}
