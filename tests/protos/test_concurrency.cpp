// Start-up and parsing from several threads at once: the first caller of
// initSchema installs the log handler while others already parse and log.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/logsink.h"
#include "protos/account.pb.h"
#include "protos/proto_io.h"

namespace qor::proto {
namespace {

TEST(SchemaThreads, InitAndParseConcurrently) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::atomic<int> malformedLines{0};
    platform::setLogSink([&](platform::LogLevel level, std::string_view) {
        if (level == platform::LogLevel::Warning) malformedLines.fetch_add(1);
    });
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ok] {
            initSchema();
            for (int i = 0; i < kRounds; ++i) {
                app::GetUserStatusResponse m;
                m.set_code(i);
                m.mutable_profile()->set_uid(static_cast<uint64_t>(t));
                const std::string bytes = serializeMessage(m);
                app::GetUserStatusResponse back;
                // The profile lacks required fields; a cut copy is malformed. Both
                // verdicts log a line.
                if (parseMessage(bytes, back) == ParseResult::MissingRequired && back.code() == i) ++ok[t];
                app::GetUserStatusResponse cut;
                (void)parseMessage(std::string_view(bytes).substr(0, bytes.size() - 1), cut);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    platform::setLogSink({});
    EXPECT_EQ(malformedLines.load(), kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(ok[t], kRounds) << "thread " << t;
}

}  // namespace
}  // namespace qor::proto
