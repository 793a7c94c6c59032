#pragma once
// Downloads one URL (http or https) into a local file: resume at an offset,
// rate limit, proxy, server and proxy authentication, client certificate,
// progress. Behaviour is customised by overriding the virtual operations.
//
// A download from offset 0 goes to a temporary file beside the target that
// replaces it only on success (a file without a name while it is written,
// so not even a killed download leaves a part behind); a failed download
// leaves an existing target as it was and removes a target it created.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/http_client.h"

namespace qor::app {

class CHTTPDownloader {
public:
    // Message ids of the status and error texts.
    enum Message {
        kGettingFileInformation = 108,
        kDownloadError = 110,
        kConnectError = 111,
        kNoValidResponse = 112,
        kBadResponseCode = 113,
        kReadWriteError = 114,
        kRetrievingFile = 116,
        kOpenFileError = 131,
        kAborting = 132,
        kSeekFileError = 133,
    };
    // The text of a message id ("" for unknown ids).
    static std::string messageText(int id);
    // Replaces "%1" in the text of id with arg.
    static std::string formatMessage(int id, const std::string& arg);

    // Milliseconds of the pause the rate limit asks for after `count` bytes
    // in `elapsedMs` (0 when within the limit or unlimited).
    static uint64_t rateLimitDelayMs(double bytesPerMs, uint64_t count, uint64_t elapsedMs);

    struct Settings {
        std::string url;       // without a scheme, "http://" is put in front
        std::string fileName;  // empty: the data only goes to writeData
        std::string proxy, proxyUser, proxyPassword;
        std::string user, password;
        std::string agent;        // empty = "Krimbo"
        std::string referrer;     // none when empty
        std::string verb;         // empty = GET
        std::string httpVersion;  // "HTTP/1.0", "HTTP/1.1" or empty
        int accessType = 0;       // 0 preconfigured, 1 direct, 2 named proxy
        bool handle407 = true;    // hand a 407 to onUnhandledResponse
        bool handle401 = true;    // hand a 401 to onUnhandledResponse
        bool useClientCertificateOverride = true;
        double rateLimit = 0;  // bytes per millisecond; 0 = unlimited
        uint64_t startOffset = 0;
        bool noAutoRedirect = false;
        int bufferSize = 1024;
        bool sendProxyCredentialsFirst = true;
        bool sendServerCredentialsFirst = true;
        std::string acceptTypes = "*/*";  // separated by "," or ";"
        // Certificate-check switches; off unless code sets them, never from
        // outside input.
        bool ignoreRevocation = false;
        bool ignoreUnknownCa = false;
        bool ignoreWrongUsage = false;
        bool ignoreInvalidCommonName = false;
        bool ignoreInvalidDate = false;
        bool ignoreRedirectToHttp = false;
        bool ignoreRedirectToHttps = false;
        std::string caFile;  // extra trust anchors; empty = system store
        // Most bytes taken (from the start offset on) and the longest the
        // whole download may take; past either it fails.
        uint64_t maxBytes = 256ull * 1024 * 1024;
        std::chrono::milliseconds timeLimit{std::chrono::minutes(30)};
        std::function<void(double percent)> progress;
    };

    explicit CHTTPDownloader(std::shared_ptr<platform::http::HttpClient> client = {});
    virtual ~CHTTPDownloader();
    CHTTPDownloader(const CHTTPDownloader&) = delete;
    CHTTPDownloader& operator=(const CHTTPDownloader&) = delete;

    Settings settings;

    // The whole transfer; true on success. One download at a time.
    bool download();
    // Stops a running download from any thread; it then fails.
    void abort();
    // PEM files of the client certificate and its key; empty clears it.
    void setClientCertificate(const std::string& certFile, const std::string& keyFile);
    // Deletes the target file.
    bool deleteTargetFile();

    // Monotonic milliseconds and a sleep, replaceable for tests.
    std::function<uint64_t()> clockMs;
    std::function<void(uint64_t ms)> sleepMs;

protected:
    virtual bool openSession();
    virtual bool connect();
    virtual bool openRequest();
    virtual bool setServerCredentials();
    virtual bool setProxyCredentials();
    virtual bool setClientCertificate();
    virtual void onStatus(const std::string& status) { (void)status; }
    virtual void reportError(int messageId, const std::string& error);
    virtual void reportErrorCode(int messageId, unsigned code);
    virtual std::string extraHeaders();
    // For a 401 or 407 whose flag is set: true sends the request again; false
    // with *error set reports it, false without fails silently.
    virtual bool onUnhandledResponse(std::optional<unsigned>* error) {
        (void)error;
        return false;
    }
    virtual void showStatus(const std::string& text) { (void)text; }
    virtual void showStatusFormat(int messageId, const std::string& arg);
    virtual void showStatusId(int messageId);
    virtual bool isAborted() const { return aborted_.load() != 0; }
    virtual void onContentLength(uint64_t length) { (void)length; }
    virtual void onProgress(uint64_t bytesSoFar, bool totalKnown, uint64_t total);
    virtual bool writeData(const char* data, size_t size);

    platform::http::Request request_;  // built by openSession/connect/openRequest

private:
    class Sink;
    bool transfer();
    bool openTarget();
    void closeTarget();
    bool publishTarget();

    std::shared_ptr<platform::http::HttpClient> client_;
    std::atomic<int> aborted_{0};
    int fd_ = -1;
    std::string tempName_;
    bool unnamed_ = false;  // fd_ is an O_TMPFILE file, named only on success
    std::string clientCertFile_, clientKeyFile_;
    bool serverCredentialsSent_ = false;
    bool proxyCredentialsSent_ = false;
};

}  // namespace qor::app
