/*
 * Downloads one URL into a file, or just through the progress and status hooks when no file name
 * is set. download() wraps transfer(), which opens the target, fills request_ and performs it
 * until an attempt succeeds or fails for good; a Sink checks each response and passes its body to
 * writeData. A download from offset 0 is gathered in an unnamed or temporary file and takes the
 * target name by rename only when complete, while a resumed one writes into the named file itself.
 * The aborted_ flag is polled between attempts, during pauses and as data arrives.
 */
#include "app/download/http_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qor::app {
namespace {

namespace http = platform::http;

constexpr int kMaxAttempts = 5;  // requests per download (credentials, retries)

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 can have.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool fileExists(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

std::string errnoText(int e) {
    return std::strerror(e);
}

}  // namespace

std::string CHTTPDownloader::messageText(int id) {
    switch (id) {
        case 108:
            return "Getting file information";
        case 110:
            return "An error occurred while attempting to download the file, Error:%1";
        case 111:
            return "An error occurred connecting to the server, Error:%1";
        case 112:
            return "Failed to receive a valid response from the server, Error:%1";
        case 113:
            return "Failed to receive a valid HTTP response from the server, Response Code:%1";
        case 114:
            return "An error occurred while downloading the file, Error:%1";
        case 116:
            return "Retrieving the file";
        case 131:
            return "An error occured while opening the file to be downloaded, Error:%1";
        case 132:
            return "Aborting transfer";
        case 133:
            return "An error occurred while seeking to the end of the file to be downloaded, Error:%1";
        default:
            return "";
    }
}

std::string CHTTPDownloader::formatMessage(int id, const std::string& arg) {
    std::string text = messageText(id);
    // Only the first %1 is replaced, and the inserted text is not searched again, so an error text
    // that itself contains %1 does no harm. Messages without the mark come back unchanged.
    size_t at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, arg);
    return text;
}

uint64_t CHTTPDownloader::rateLimitDelayMs(double bytesPerMs, uint64_t count, uint64_t elapsedMs) {
    if (bytesPerMs <= 0) return 0;
    // No time passed yet counts as over the limit (and divides by nothing).
    if (elapsedMs != 0 && static_cast<double>(count) / static_cast<double>(elapsedMs) <= bytesPerMs) return 0;
    // The time the bytes should have taken, less the time they did take. At 2 bytes per ms, 5000
    // bytes are due after 2500 ms; if 1000 ms have passed, the pause is 1500 ms.
    double due = static_cast<double>(count) / bytesPerMs;
    return due > static_cast<double>(elapsedMs) ? static_cast<uint64_t>(due - static_cast<double>(elapsedMs))
                                                : 0;
}

// Receives one response. onResponse decides from the status whether the body is wanted and sets
// inData_; until that is set, onData drops what arrives. failed_ marks a failure found on this
// side, which transfer() must not take for a server error or retry.
class CHTTPDownloader::Sink final : public http::ResponseSink {
public:
    explicit Sink(CHTTPDownloader& d) : d_(d) {}

    bool onResponse(long status, std::optional<uint64_t> length) override {
        status_ = status;
        if (status == 401 || status == 407) return true;  // body read and dropped
        // Refuses the body of any other status. status_ is already stored, so transfer() can still
        // report the code.
        if (status != 200 && status != 206) return false;
        if (status == 200 && d_.settings.startOffset != 0) {
            // The server ignored the range: the whole file comes again.
            offset_ = 0;
            // openTarget placed the file position at startOffset. Without cutting and rewinding,
            // the whole file would be written behind the old beginning.
            if (d_.fd_ >= 0 && (::ftruncate(d_.fd_, 0) != 0 || ::lseek(d_.fd_, 0, SEEK_SET) != 0)) {
                d_.reportError(kSeekFileError, errnoText(errno));
                failed_ = true;
                return false;
            }
        } else {
            offset_ = d_.settings.startOffset;
        }
        // The limit applies to the bytes of this response; on a resumed download the part already
        // in the file does not count.
        if (length && *length > d_.settings.maxBytes) {
            d_.reportError(kDownloadError, "announced " + std::to_string(*length) + " bytes, more than " +
                                               std::to_string(d_.settings.maxBytes) + " allowed");
            failed_ = true;
            return false;
        }
        inData_ = true;
        d_.showStatusId(kGettingFileInformation);
        length_ = length;
        if (length) d_.onContentLength(*length);
        d_.showStatusId(kRetrievingFile);
        start_ = d_.clockMs();
        return true;
    }

    bool onData(const char* data, size_t size) override {
        if (!inData_) return true;
        // Checked before writing, so no byte beyond the limit reaches the file. This also covers
        // replies that announce no length or send more than they announced.
        if (count_ + size > d_.settings.maxBytes) {
            d_.reportError(kDownloadError, "more than " + std::to_string(d_.settings.maxBytes) + " bytes");
            failed_ = true;
            return false;
        }
        if (!d_.writeData(data, size)) {
            failed_ = true;
            return false;
        }
        count_ += size;
        uint64_t pause = rateLimitDelayMs(d_.settings.rateLimit, count_, d_.clockMs() - start_);
        if (pause > 0) d_.sleepMs(pause);
        // Progress covers the whole file, with the resumed part included. With a start offset of
        // 100, an announced length of 300 and 50 bytes received, it reports 150 of 400, which is
        // 37.5 percent.
        d_.onProgress(offset_ + count_, length_.has_value(), length_.value_or(0) + offset_);
        return !d_.isAborted();
    }

    bool shouldStop() override { return d_.isAborted(); }

    long status() const { return status_; }
    bool failed() const { return failed_; }

private:
    CHTTPDownloader& d_;
    long status_ = 0;
    bool inData_ = false;
    bool failed_ = false;
    std::optional<uint64_t> length_;
    uint64_t offset_ = 0;
    uint64_t count_ = 0;
    uint64_t start_ = 0;
};

CHTTPDownloader::CHTTPDownloader(std::shared_ptr<http::HttpClient> client) : client_(std::move(client)) {
    if (!client_) client_ = http::makeCurlClient();
    // A steady clock keeps changes of the system time out of the rate calculation.
    clockMs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    // The function holds this, so the downloader must stay at the address where it was built.
    sleepMs = [this](uint64_t ms) {
        // In slices, so an abort does not wait out a long pause.
        for (uint64_t left = ms; left > 0 && !isAborted();) {
            uint64_t step = left < 50 ? left : 50;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            left -= step;
        }
    };
}

CHTTPDownloader::~CHTTPDownloader() {
    // Closing also discards an unnamed file that was never published.
    closeTarget();
}

void CHTTPDownloader::abort() {
    // Only sets the flag; the transfer notices it at its next check. download() clears the flag
    // when it starts, so an abort given before that has no effect.
    aborted_.store(1);
}

void CHTTPDownloader::setClientCertificate(const std::string& certFile, const std::string& keyFile) {
    clientCertFile_ = certFile;
    clientKeyFile_ = keyFile;
}

bool CHTTPDownloader::deleteTargetFile() {
    return !settings.fileName.empty() && ::unlink(settings.fileName.c_str()) == 0;
}

void CHTTPDownloader::reportError(int messageId, const std::string& error) {
    (void)formatMessage(messageId, error);  // goes nowhere unless overridden
}

void CHTTPDownloader::reportErrorCode(int messageId, unsigned code) {
    (void)formatMessage(messageId, std::to_string(code));
}

void CHTTPDownloader::showStatusFormat(int messageId, const std::string& arg) {
    showStatus(formatMessage(messageId, arg));
}

void CHTTPDownloader::showStatusId(int messageId) {
    showStatus(messageText(messageId));
}

std::string CHTTPDownloader::extraHeaders() {
    if (settings.startOffset == 0) return "";
    return "Range: bytes=" + std::to_string(settings.startOffset) + "-";
}

void CHTTPDownloader::onProgress(uint64_t bytesSoFar, bool totalKnown, uint64_t total) {
    (void)totalKnown;
    if (!settings.progress) return;
    // A total of 0 is reported as 0 percent instead of dividing by it.
    settings.progress(total == 0 ? 0.0
                                 : static_cast<double>(bytesSoFar) * 100.0 / static_cast<double>(total));
}

bool CHTTPDownloader::writeData(const char* data, size_t size) {
    // Without a target file the data is dropped and still counts as written. A write may take only
    // part of the block, so the loop goes on with the rest, and a call interrupted by a signal is
    // repeated.
    if (fd_ >= 0) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                reportError(kReadWriteError, errnoText(errno));
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    return !isAborted();
}

bool CHTTPDownloader::openSession() {
    // Starts from an empty request, so headers and credentials of an earlier download on this
    // object are not sent again. It therefore has to run before connect() and openRequest(), which
    // add to it.
    request_ = http::Request();
    switch (settings.accessType) {
        case 0:
            request_.systemProxy = true;
            break;
        case 1:
            break;
        case 2:
            request_.proxy = settings.proxy;
            break;
        default:
            reportError(kDownloadError, "unknown access type");
            return false;
    }
    request_.headers.push_back("User-Agent: " +
                               (settings.agent.empty() ? std::string("Krimbo") : settings.agent));
    return true;
}

// Opens no connection; it only fills request_. Marking the credentials as sent makes a later 401
// count as a refusal of them, so they are not tried a second time.
bool CHTTPDownloader::connect() {
    // Server credentials go with the connection when they are to be sent first.
    if (!settings.user.empty() && settings.sendServerCredentialsFirst) {
        request_.user = settings.user;
        request_.password = settings.password;
        serverCredentialsSent_ = true;
    }
    return true;
}

bool CHTTPDownloader::openRequest() {
    request_.method = settings.verb.empty() ? "GET" : settings.verb;
    if (settings.httpVersion == "HTTP/1.0") request_.httpVersion = "1.0";
    if (settings.httpVersion == "HTTP/1.1") request_.httpVersion = "1.1";
    std::string accept;
    // Commas and semicolons both separate types, and blanks and empty parts are dropped:
    // "text/html; image/png," becomes "text/html, image/png". The last step sets pos to size + 1,
    // which ends the loop.
    for (size_t pos = 0; pos <= settings.acceptTypes.size();) {
        size_t end = settings.acceptTypes.find_first_of(",;", pos);
        if (end == std::string::npos) end = settings.acceptTypes.size();
        std::string type = settings.acceptTypes.substr(pos, end - pos);
        while (!type.empty() && type.front() == ' ')
            type.erase(0, 1);
        while (!type.empty() && type.back() == ' ')
            type.pop_back();
        if (!type.empty()) accept += (accept.empty() ? "" : ", ") + type;
        pos = end + 1;
    }
    if (!accept.empty()) request_.headers.push_back("Accept: " + accept);
    if (!settings.referrer.empty()) request_.headers.push_back("Referer: " + settings.referrer);
    // Always from the server, never from a cache on the way.
    request_.headers.push_back("Pragma: no-cache");
    request_.headers.push_back("Cache-Control: no-cache");
    request_.followRedirects = !settings.noAutoRedirect;
    // Smaller, zero or negative sizes are raised to 1024 bytes.
    request_.bufferSize = settings.bufferSize > 1024 ? static_cast<size_t>(settings.bufferSize) : 1024;
    request_.caFile = settings.caFile;
    request_.relax.unknownCa = settings.ignoreUnknownCa;
    request_.relax.invalidCommonName = settings.ignoreInvalidCommonName;
    request_.relax.invalidDate = settings.ignoreInvalidDate;
    request_.relax.wrongUsage = settings.ignoreWrongUsage;
    // No revocation lists are consulted and http/https redirects are followed
    // either way, so the other three switches change nothing here.
    request_.connectTimeout = std::chrono::seconds(30);
    request_.stallTimeout = std::chrono::seconds(60);
    // A server that never stops sending is cut off here at the latest.
    request_.totalTimeout = settings.timeLimit;
    return true;
}

bool CHTTPDownloader::setServerCredentials() {
    if (settings.user.empty()) return true;
    request_.user = settings.user;
    request_.password = settings.password;
    return true;
}

bool CHTTPDownloader::setProxyCredentials() {
    if (settings.proxyUser.empty()) return true;
    request_.proxyUser = settings.proxyUser;
    request_.proxyPassword = settings.proxyPassword;
    return true;
}

bool CHTTPDownloader::setClientCertificate() {
    if (clientCertFile_.empty()) return false;
    request_.clientCertFile = clientCertFile_;
    request_.clientKeyFile = clientKeyFile_;
    return true;
}

// On success fd_ is open at the position of the first byte to write, or stays -1 when there is no
// file name. Whatever is opened here is closed and, on failure, cleaned up by download().
bool CHTTPDownloader::openTarget() {
    const std::string& name = settings.fileName;
    if (name.empty()) return true;
    if (settings.startOffset == 0) {
        // Unnamed until it is whole; named later through /proc, so only
        // where that is there (and the file system can do it).
        const size_t slash = name.rfind('/');
        // The file must lie in the target's own folder, because neither a hard link nor a rename
        // can cross file systems. "a.png" gives ".", "/a.png" gives "/" and "/x/a.png" gives "/x".
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : name.substr(0, slash);
        if (::access("/proc/self/fd", X_OK) == 0) {
            fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
            // The mode passed to open is reduced by the umask; the fchmod sets it to 0644
            // regardless.
            if (fd_ >= 0) {
                ::fchmod(fd_, 0644);
                unnamed_ = true;
                return true;
            }
            // These codes mean that the kernel or file system does not support unnamed files, so
            // the named temporary file below is tried. Any other error, such as a missing
            // permission, ends the download.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                reportError(kOpenFileError, errnoText(errno));
                return false;
            }
        }
        // mkostemp replaces the six X in place, so tmpl holds the real name afterwards. It creates
        // the file readable by its owner alone, hence the fchmod.
        std::string tmpl = name + ".part-XXXXXX";
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ < 0) {
            reportError(kOpenFileError, errnoText(errno));
            return false;
        }
        ::fchmod(fd_, 0644);
        tempName_ = tmpl;
        return true;
    }
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        reportError(kOpenFileError, errnoText(errno));
        return false;
    }
    // Drops everything behind the resume point, so old bytes cannot remain after the new data.
    if (::ftruncate(fd_, static_cast<off_t>(settings.startOffset)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(settings.startOffset), SEEK_SET) < 0) {
        reportError(kSeekFileError, errnoText(errno));
        return false;
    }
    return true;
}

void CHTTPDownloader::closeTarget() {
    // An unnamed file has no other reference and vanishes with this close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    unnamed_ = false;
}

// Gives the whole unnamed file a temporary name beside the target; the
// rename below then puts it in place in one step.
bool CHTTPDownloader::publishTarget() {
    // The process id keeps names of different processes apart, and the atomic counter those of
    // downloads in several threads of this one.
    static std::atomic<unsigned> serial{0};
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    std::string tmp;
    for (int i = 0; i < 16; ++i) {
        const std::string name =
            settings.fileName + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        // linkat never replaces a file that has the name already.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            tmp = name;
            break;
        }
        // A taken name is worth another try with the next serial; other errors would only repeat.
        if (errno != EEXIST) break;
    }
    if (tmp.empty()) {
        reportError(kReadWriteError, errnoText(errno));
        return false;
    }
    // From here on download() owns the name and either renames or deletes it.
    tempName_ = tmp;
    return true;
}

bool CHTTPDownloader::download() {
    // Looked up before the transfer, because a resumed download may create the file. After a
    // failure a file that was there before is kept, and only one that was not is removed.
    bool existed = !settings.fileName.empty() && fileExists(settings.fileName);
    aborted_.store(0);
    bool ok = transfer();
    // Must come before closeTarget(): the link is made from the open descriptor, and closing would
    // lose the data.
    if (ok && unnamed_) ok = publishTarget();
    closeTarget();
    if (!tempName_.empty()) {
        // rename replaces an existing target in one step, so readers see either the old file or
        // the complete new one.
        if (ok && ::rename(tempName_.c_str(), settings.fileName.c_str()) != 0) {
            reportError(kReadWriteError, errnoText(errno));
            ok = false;
        }
        if (!ok) ::unlink(tempName_.c_str());
        tempName_.clear();
    } else if (!ok && !existed && !settings.fileName.empty()) {
        ::unlink(settings.fileName.c_str());
    }
    return ok;
}

bool CHTTPDownloader::transfer() {
    serverCredentialsSent_ = false;
    proxyCredentialsSent_ = false;

    std::string url = settings.url;
    size_t sep = url.find("://");
    if (sep == std::string::npos) {
        url = "http://" + url;
        // The length of "http", as if the scheme had been written out: "host/a" gives the scheme
        // "http" and the rest "host/a".
        sep = 4;
    }
    std::string scheme = lower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    // A rest that begins with a slash has no host name.
    if ((scheme != "http" && scheme != "https") || rest.empty() || rest.front() == '/') {
        reportError(kDownloadError, "unsupported or malformed URL");
        return false;
    }

    // Opened before any request is sent, so a folder that cannot be written to costs no traffic.
    if (!openTarget()) return false;
    if (!openSession() || !connect() || !openRequest()) return false;
    request_.url = url;
    std::string range = extraHeaders();
    if (!range.empty()) request_.headers.push_back(range);
    if (!settings.proxyUser.empty() && settings.sendProxyCredentialsFirst) {
        if (!setProxyCredentials()) return false;
        proxyCredentialsSent_ = true;
    }
    if (settings.useClientCertificateOverride) {
        setClientCertificate();
    } else if (!clientCertFile_.empty()) {
        request_.clientCertFile = clientCertFile_;
        request_.clientKeyFile = clientKeyFile_;
    }

    // Each pass is one request. A proxy that asks for credentials, then a server that does, then
    // the reply itself take three of the five.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (isAborted()) return false;
        // A fresh sink per attempt starts with no status and zero counts. Bodies of 401 and 407
        // replies are never written, so the file position is still right for the next attempt.
        Sink sink(*this);
        http::Result result = client_->perform(request_, sink);
        long status = sink.status();
        if (sink.failed()) return false;  // write or file failure, reported
        // Both conditions are needed: an Aborted result without the flag set did not come from
        // abort() and goes on to the status checks below.
        if (result.error == http::Error::Aborted && isAborted()) {
            showStatusId(kAborting);
            return false;
        }
        if (status == 200 || status == 206) {
            // The status was good but the body did not arrive whole. Returning false keeps
            // download() from putting a partial file in place.
            if (!result.ok()) {
                reportError(kReadWriteError, result.message);
                return false;
            }
            return true;
        }
        // The status is still 0 when onResponse was never called, so only the client's own error
        // can tell what went wrong.
        if (status == 0) {
            bool connectFault = result.error == http::Error::Connect ||
                                result.error == http::Error::Resolve || result.error == http::Error::Tls ||
                                result.error == http::Error::Timeout;
            reportError(connectFault
                            ? kConnectError
                            : (result.error == http::Error::BadUrl ? kDownloadError : kNoValidResponse),
                        result.message);
            return false;
        }
        if (status == 401 || status == 407) {
            bool proxy = status == 407;
            const std::string& who = proxy ? settings.proxyUser : settings.user;
            // A reference, so that setting it below marks the right one of the two flags.
            // Configured credentials are thus sent once for each side, and a second refusal goes
            // on to the handling below.
            bool& sent = proxy ? proxyCredentialsSent_ : serverCredentialsSent_;
            if (!who.empty() && !sent) {
                if (!(proxy ? setProxyCredentials() : setServerCredentials())) return false;
                sent = true;
                continue;
            }
            if (!(proxy ? settings.handle407 : settings.handle401)) {
                reportErrorCode(kBadResponseCode, static_cast<unsigned>(status));
                return false;
            }
            std::optional<unsigned> error;
            // A true result spends another attempt; false ends the download, with a report only if
            // an error was filled in.
            if (onUnhandledResponse(&error)) continue;
            if (error) reportErrorCode(kAborting, *error);
            return false;
        }
        reportErrorCode(kBadResponseCode, static_cast<unsigned>(status));
        return false;
    }
    // Reached only when every attempt ended in a request for credentials that led to another try.
    reportError(kDownloadError, "too many attempts");
    return false;
}

}  // namespace qor::app
