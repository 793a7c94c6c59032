#pragma once
// The messages between the client and the root helper: one SOCK_SEQPACKET
// datagram is one message, its fields joined by '\n'. A request's first
// field is the op; a reply's first field is "ok", "refused" or "failed".
// The helper trusts nothing its client sends, so decoding refuses anything
// out of shape rather than mending it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform::privhelper {

// Bytes of one message, the request or the reply; a larger datagram is
// refused whole.
inline constexpr size_t kMaxMessage = 16384;
inline constexpr std::string_view kProtocolVersion = "1";

using Fields = std::vector<std::string>;

// The fields joined by '\n', or nothing when there are none, when the first
// is empty, when one holds '\n' or '\0', or when the result would exceed
// kMaxMessage.
std::optional<std::string> encodeMessage(const Fields& fields);
// The fields of one message, or nothing for an empty or oversized message,
// one holding '\0', or one whose first field is empty.
std::optional<Fields> decodeMessage(std::string_view bytes);

enum class ReplyKind { Ok, Refused, Failed };

// A reply as the client reads it: `fields` are those after the kind.
struct Reply {
    ReplyKind kind = ReplyKind::Failed;
    Fields fields;
};

Fields okReply(Fields fields = {});
Fields refusedReply(std::string why);
// `status` is what the real call returned (an errno or the facade's status).
Fields failedReply(long status, std::string text = {});
// Nothing for an unknown kind, a "refused" without its one reason, or a
// "failed" without a decimal status.
std::optional<Reply> parseReply(const Fields& message);

// Decimal numbers as the messages carry them: digits only (a leading '-'
// where signed), no spaces, in range.
std::optional<unsigned long long> parseUnsigned(std::string_view text, unsigned long long max);
std::optional<long long> parseSigned(std::string_view text);
// Comma-separated list; an empty field is the empty list.
std::vector<std::string> splitList(std::string_view field);
std::string joinList(const std::vector<std::string>& items);

// Owns one descriptor (closed when it goes).
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Sends one datagram, with `fd` passed as SCM_RIGHTS when it is >= 0.
// Returns 0 or the errno. MSG_NOSIGNAL: a peer gone is EPIPE, not a signal.
int sendMessage(int sock, std::string_view bytes, int fd = -1);

enum class ReceiveStatus {
    Message,    // `bytes` (and `fd` when one came) hold it
    Oversized,  // longer than kMaxMessage (MSG_TRUNC); dropped, with any descriptor
    Closed,     // the peer ended (EOF or ECONNRESET)
    Error,      // `error` holds the errno (EAGAIN for a non-blocking socket with nothing)
};

struct Received {
    ReceiveStatus status = ReceiveStatus::Error;
    std::string bytes;
    OwnedFd fd;  // the first descriptor passed; any others are closed
    int error = 0;
};

// Receives one datagram (descriptors arrive close-on-exec).
Received receiveMessage(int sock);

}  // namespace qor::platform::privhelper
