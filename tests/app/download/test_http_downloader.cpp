// CHTTPDownloader against the loopback test back end: resume, restart,
// what happens to the target file on failure, short bodies, abort,
// authentication, schemes and the rate limit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/download/http_downloader.h"
#include "testing/backend/backend.h"
#include "testing/support/timing.h"

namespace qor::app {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// Records the texts the default operations drop.
class RecordingDownloader : public CHTTPDownloader {
public:
    std::vector<std::string> errors;
    std::vector<double> percents;
    RecordingDownloader() {
        settings.progress = [this](double p) { percents.push_back(p); };
    }

protected:
    void reportError(int id, const std::string& error) override {
        errors.push_back(std::to_string(id) + ":" + error);
    }
    void reportErrorCode(int id, unsigned code) override {
        errors.push_back(std::to_string(id) + ":" + std::to_string(code));
    }
};

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qor-dl-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + i * 7 % 26);
        backend.addFile("data.bin", content);
        dl.settings.caFile = backend.caFile();
        dl.settings.fileName = (dir / "data.bin").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Files in the folder besides the target (temporary leftovers).
    size_t strayFiles() {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir))
            n += e.path().filename() != "data.bin";
        return n;
    }

    Backend backend;
    std::string content = std::string(5000, '\0');
    fs::path dir;
    RecordingDownloader dl;
};

TEST_F(DownloaderTest, ResumeWith206Appends) {
    writeFile(dl.settings.fileName, content.substr(0, 1000) + "stale tail that is cut");
    dl.settings.startOffset = 1000;
    dl.settings.url = backend.url("/files/data.bin");
    ASSERT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);
    EXPECT_EQ(readFile(dl.settings.fileName), content);
    auto reqs = backend.fileRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(reqs[0].header("User-Agent"), "Krimbo");
    EXPECT_EQ(reqs[0].header("Accept"), "*/*");
    // Progress counts the bytes already there: it ends at 100 %.
    ASSERT_FALSE(dl.percents.empty());
    EXPECT_DOUBLE_EQ(dl.percents.back(), 100.0);
    EXPECT_GE(dl.percents.front(), 20.0);
}

TEST_F(DownloaderTest, Answer200ToARangeRewritesFromZero) {
    writeFile(dl.settings.fileName, std::string(1000, 'J'));
    dl.settings.startOffset = 1000;
    dl.settings.url = backend.url("/norange/data.bin");
    ASSERT_TRUE(dl.download());
    EXPECT_EQ(readFile(dl.settings.fileName), content);
    EXPECT_DOUBLE_EQ(dl.percents.back(), 100.0);
}

TEST_F(DownloaderTest, FromZeroReplacesAnExistingFileOnlyOnSuccess) {
    writeFile(dl.settings.fileName, "old contents");
    dl.settings.url = backend.url("/files/data.bin");
    ASSERT_TRUE(dl.download());
    EXPECT_EQ(readFile(dl.settings.fileName), content);
    EXPECT_EQ(strayFiles(), 0u);
}

TEST_F(DownloaderTest, FailureDeletesANewFileAndKeepsAnExistingOne) {
    const struct {
        const char* name;
        const char* path;
        bool existing;
        uint64_t offset;
        std::string expectedError;
    } rows[] = {
        {"404 into a new file", "/files/missing.bin", false, 0, "113:404"},
        {"404 into an existing file", "/files/missing.bin", true, 0, "113:404"},
        {"short body into a new file", "/truncated/data.bin", false, 0, "114:"},
        {"short body into an existing file", "/truncated/data.bin", true, 0, "114:"},
        {"resume of a new file fails", "/files/missing.bin", false, 100, "113:404"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(dl.settings.fileName);
        if (row.existing) writeFile(dl.settings.fileName, "precious");
        dl.errors.clear();
        dl.settings.startOffset = row.offset;
        dl.settings.url = backend.url(row.path);
        EXPECT_FALSE(dl.download());
        ASSERT_FALSE(dl.errors.empty());
        EXPECT_EQ(dl.errors.back().rfind(row.expectedError, 0), 0u) << dl.errors.back();
        if (row.existing) {
            EXPECT_EQ(readFile(dl.settings.fileName), "precious");
        } else {
            EXPECT_FALSE(fs::exists(dl.settings.fileName));
        }
        EXPECT_EQ(strayFiles(), 0u);
    }
}

TEST_F(DownloaderTest, AbortFromAnotherThreadFails) {
    std::string big(200 * 1024, 'b');
    backend.addFile("big.bin", big);
    dl.settings.url = backend.url("/slow/big.bin");  // 1 KiB every 20 ms: about 4 s
    std::atomic<bool> sawData{false};
    dl.settings.progress = [&](double) { sawData = true; };
    std::thread aborter([&] {
        for (int i = 0; i < 1000 && !sawData; ++i)
            std::this_thread::sleep_for(5ms);
        dl.abort();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dl.download());
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(fs::exists(dl.settings.fileName));
    EXPECT_EQ(strayFiles(), 0u);
}

// A server that sends more than allowed, never stops, or takes too long:
// the download fails, and neither the target nor a part of it is left.
TEST_F(DownloaderTest, SizeAndTimeLimitsFailAndLeaveNothing) {
    const std::string big(3 * 1024 * 1024, 'B');
    backend.addFile("big.bin", big);
    std::string slow(200 * 1024, 's');
    backend.addFile("slowbig.bin", slow);
    const struct {
        const char* name;
        std::string path;
        uint64_t maxBytes;
        std::chrono::milliseconds timeLimit;
    } rows[] = {
        // The size rows' time limit is only a hang bound; the last row's is
        // the limit under test (the slow file needs about 4 s).
        {"announced past the cap", "/files/big.bin", 1024 * 1024, testing::support::scaled(60s)},
        {"no length, sends past the cap", "/unsized/big.bin", 1024 * 1024, testing::support::scaled(60s)},
        {"no length, one byte past the cap", "/unsized/big.bin", big.size() - 1,
         testing::support::scaled(60s)},
        {"takes longer than allowed", "/slow/slowbig.bin", 1024 * 1024, 300ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(dl.settings.fileName);
        dl.errors.clear();
        dl.settings.url = backend.url(row.path);
        dl.settings.maxBytes = row.maxBytes;
        dl.settings.timeLimit = row.timeLimit;
        EXPECT_FALSE(dl.download());
        EXPECT_FALSE(dl.errors.empty());
        EXPECT_FALSE(fs::exists(dl.settings.fileName));
        EXPECT_EQ(strayFiles(), 0u);
    }
    // Within the limits the same files come whole.
    dl.settings.maxBytes = big.size();
    dl.settings.timeLimit = testing::support::scaled(60s);
    dl.settings.url = backend.url("/unsized/big.bin");
    ASSERT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);
    EXPECT_EQ(readFile(dl.settings.fileName), big);
    EXPECT_EQ(strayFiles(), 0u);
}

// The cap holds at its edge: a file announced at exactly the cap comes
// whole; one announced a byte past it is refused at the announcement,
// before a byte is written.
TEST_F(DownloaderTest, AFileAnnouncedAtTheCapComesAndOneBytePastIsRefusedUpFront) {
    const std::string data(64 * 1024, 'c');
    backend.addFile("edge.bin", data);
    dl.settings.url = backend.url("/files/edge.bin");
    dl.settings.maxBytes = data.size();
    ASSERT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);
    EXPECT_EQ(readFile(dl.settings.fileName), data);

    fs::remove(dl.settings.fileName);
    dl.errors.clear();
    dl.percents.clear();
    dl.settings.maxBytes = data.size() - 1;
    EXPECT_FALSE(dl.download());
    EXPECT_EQ(dl.errors, std::vector<std::string>{"110:announced 65536 bytes, more than 65535 allowed"});
    EXPECT_TRUE(dl.percents.empty());
    EXPECT_FALSE(fs::exists(dl.settings.fileName));
    EXPECT_EQ(strayFiles(), 0u);
}

// While the data comes, no partial file has a name in the folder, so a
// download killed with the process leaves nothing behind either.
TEST_F(DownloaderTest, PartialDataNeverHasANameInTheFolder) {
    std::string slow(60 * 1024, 's');
    backend.addFile("slow.bin", slow);
    dl.settings.url = backend.url("/slow/slow.bin");
    size_t looks = 0, named = 0;
    dl.settings.progress = [&](double) {
        ++looks;
        // The folder was empty and the target is named only once whole.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
            ++named;
    };
    ASSERT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);
    EXPECT_GT(looks, 10u);
    EXPECT_EQ(named, 0u);
    EXPECT_EQ(readFile(dl.settings.fileName), slow);
    EXPECT_EQ(strayFiles(), 0u);
}

TEST_F(DownloaderTest, Status401ThenCredentials) {
    dl.settings.url = backend.url("/auth/data.bin");
    dl.settings.user = Backend::kUser;
    dl.settings.password = Backend::kPassword;
    dl.settings.sendServerCredentialsFirst = false;
    ASSERT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);
    EXPECT_EQ(readFile(dl.settings.fileName), content);
    auto reqs = backend.fileRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].headerCount("Authorization"), 0u);
    EXPECT_EQ(reqs[1].headerCount("Authorization"), 1u);

    // Without a user the 401 goes to onUnhandledResponse, which declines.
    RecordingDownloader anonymous;
    anonymous.settings.caFile = backend.caFile();
    anonymous.settings.url = backend.url("/auth/data.bin");
    EXPECT_FALSE(anonymous.download());
    // With its flag off the 401 is reported as such.
    anonymous.settings.handle401 = false;
    EXPECT_FALSE(anonymous.download());
    EXPECT_EQ(anonymous.errors, std::vector<std::string>{"113:401"});
}

TEST_F(DownloaderTest, Status407ThenProxyCredentials) {
    // A plain HTTP proxy that wants credentials and then serves the file itself.
    std::mutex m;
    std::vector<testing::HttpRequest> seen;
    testing::ServerOptions plain;
    plain.tls = false;
    testing::HttpServer proxy(
        [&](const testing::HttpRequest& req) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(req);
            testing::HttpReply r;
            // "puser:ppass" in base64.
            if (req.header("Proxy-Authorization") != "Basic cHVzZXI6cHBhc3M=") {
                r.status = 407;
                r.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
                r.body = "proxy authentication required";
                return r;
            }
            r.body = "through the proxy";
            return r;
        },
        plain);
    dl.settings.accessType = 2;
    dl.settings.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    dl.settings.proxyUser = "puser";
    dl.settings.proxyPassword = "ppass";
    dl.settings.sendProxyCredentialsFirst = false;
    dl.settings.url = "http://files.invalid/data.bin";
    ASSERT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);
    EXPECT_EQ(readFile(dl.settings.fileName), "through the proxy");
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "http://files.invalid/data.bin");
    EXPECT_EQ(seen[0].headerCount("Proxy-Authorization"), 0u);
}

TEST_F(DownloaderTest, UrlWithoutSchemeIsFetchedOverHttp) {
    testing::ServerOptions plain;
    plain.tls = false;
    Backend web(plain);
    web.addFile("data.bin", content);
    dl.settings.url = "127.0.0.1:" + std::to_string(web.port()) + "/files/data.bin";
    ASSERT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);
    EXPECT_EQ(readFile(dl.settings.fileName), content);
    EXPECT_EQ(web.fileRequests().size(), 1u);
}

TEST_F(DownloaderTest, OnlyHttpAndHttpsEvenAfterARedirect) {
    const std::string local = (dir / "secret.txt").string();
    writeFile(local, "local file");
    for (const std::string& url : std::vector<std::string>{"file://" + local, "ftp://127.0.0.1/x",
                                                           backend.url("/redirect/x?to=file://" + local)}) {
        SCOPED_TRACE(url);
        dl.errors.clear();
        dl.settings.url = url;
        EXPECT_FALSE(dl.download());
        EXPECT_FALSE(fs::exists(dl.settings.fileName));
        EXPECT_FALSE(dl.errors.empty());
    }
    // A redirect to http(s) is followed.
    dl.settings.url = backend.url("/redirect/data.bin");
    EXPECT_TRUE(dl.download());
    EXPECT_EQ(readFile(dl.settings.fileName), content);
}

TEST_F(DownloaderTest, CertificateChecksStayOnUnlessRelaxedInCode) {
    dl.settings.caFile.clear();  // the test CA is unknown to the system store
    dl.settings.url = backend.url("/files/data.bin");
    EXPECT_FALSE(dl.download());
    ASSERT_FALSE(dl.errors.empty());
    EXPECT_EQ(dl.errors.back().rfind("111:", 0), 0u);
    dl.settings.ignoreUnknownCa = true;
    EXPECT_TRUE(dl.download()) << ::testing::PrintToString(dl.errors);

    // A trusted CA but a certificate for another name: only the name switch helps.
    testing::ServerOptions elsewhere;
    elsewhere.names = {"other.invalid"};
    Backend misnamed(elsewhere);
    misnamed.addFile("data.bin", content);
    RecordingDownloader other;
    other.settings.caFile = misnamed.caFile();
    other.settings.fileName = dl.settings.fileName;
    other.settings.url = misnamed.url("/files/data.bin");
    other.settings.ignoreUnknownCa = true;
    EXPECT_FALSE(other.download());
    other.settings.ignoreUnknownCa = false;
    other.settings.ignoreInvalidCommonName = true;
    EXPECT_TRUE(other.download()) << ::testing::PrintToString(other.errors);
}

TEST(RateLimitTest, PauseForTheGivenRate) {
    // 1 byte/ms, 10,000 bytes after 5,000 ms: 5,000 ms more.
    EXPECT_EQ(CHTTPDownloader::rateLimitDelayMs(1.0, 10000, 5000), 5000u);
    EXPECT_EQ(CHTTPDownloader::rateLimitDelayMs(1.0, 4000, 5000), 0u);
    EXPECT_EQ(CHTTPDownloader::rateLimitDelayMs(0.0, 10000, 1), 0u);
    // Nothing elapsed yet: the whole share, no division by zero.
    EXPECT_EQ(CHTTPDownloader::rateLimitDelayMs(2.0, 1000, 0), 500u);
}

TEST_F(DownloaderTest, RateLimitSleepsThroughTheInjectedSleep) {
    uint64_t now = 0;
    std::vector<uint64_t> sleeps;
    dl.clockMs = [&] { return now; };
    dl.sleepMs = [&](uint64_t ms) {
        sleeps.push_back(ms);
        now += ms;
    };
    dl.settings.rateLimit = 1.0;
    dl.settings.url = backend.url("/files/data.bin");
    ASSERT_TRUE(dl.download());
    // With the clock moved only by the pauses, they add up to size / rate.
    uint64_t total = 0;
    for (auto s : sleeps)
        total += s;
    EXPECT_EQ(total, content.size());
}

}  // namespace
}  // namespace qor::app
