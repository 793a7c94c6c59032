#pragma once
// The messages between the client and the root helper: one SOCK_SEQPACKET
// datagram is one message, its fields joined by '\n'. A request's first
// field is the op; a reply's first field is "ok", "refused" or "failed".
// The helper trusts nothing its client sends, so decoding refuses anything
// out of shape rather than mending it.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform::privhelper {

// Bytes of one message, the request or the reply; a larger datagram is
// refused whole.
inline constexpr size_t kMaxMessage = 16384;
inline constexpr std::string_view kProtocolVersion = "2";

using Fields = std::vector<std::string>;

// The refusal of a device open while another process (another account's
// helper, the root client) owns the machine's tunnel state: the client
// tells its user so instead of failing the open as its own.
inline constexpr std::string_view kTunnelOwnedElsewhere = "another account's connection is running";

// The ops, one table that both ends build and check requests by: what the
// helper is asked says the tunnel's intent (a pin names the server and the
// way the machine goes to it, a resolver entry names no device), never a
// field the helper would only pass through.
enum class Op {
    Hello,            // version, the program's device name
    Servers,          // access servers to add to the connection's list
    TunOpen,          // -> index; the device's descriptor
    LinkUp,           // index, up
    LinkMtu,          // index, MTU
    Addr4Add,         // index, local, prefix, peer
    Addr4Del,         // index, local, prefix, peer
    RouteAdd,         // through the device: destination, mask, next hop, type, metric
    RouteDel,         // a route this connection added: the same fields
    PinAdd,           // a host route to an access server, the machine's way there: server
    PinDel,           // this tunnel's pin of that server: server
    ResolverApply,    // servers, search domain
    ResolverRevert,   //
    ResolverFlush,    //
    Exempt,           // -> "mark", two empty fields, "0", the mark (the reply keeps its five fields)
    OwnSocket,        // with a socket of the client's account: marked, its buffers sized
    LeakGuardPut,     // (the helper knows the device and the servers)
    LeakGuardRemove,  //
    DnsGuardPut,      // (the helper knows the device and the client's exemption)
    DnsGuardRemove,   //
};

// What one field must look like.
enum class FieldKind {
    Version,   // the protocol's version
    Device,    // "qortap" and up to three digits
    Index,     // an interface index: decimal, 1 to 2^31-1
    Bool,      // "0" or "1"
    Number,    // decimal, 0 to 2^32-1
    Ipv4,      // a strict dotted quad
    Ipv4List,  // dotted quads joined by ',' (possibly none), at most kMaxListItems
    Domain,    // letters, digits, '.' and '-', at most 253 bytes; may be empty
};

inline constexpr size_t kMaxListItems = 64;
inline constexpr size_t kMaxOpFields = 6;

struct OpSpec {
    Op op;
    std::string_view name;
    std::array<FieldKind, kMaxOpFields> fields{};
    size_t count = 0;     // fixed fields, in the order of `fields`
    size_t repeated = 0;  // trailing fields of the kind fields[count], at most this many
    bool takesFd = false;
};

const OpSpec& opSpec(Op op);
// The op of that name, or nullptr.
const OpSpec* findOp(std::string_view name);
// Whether one field is of its kind.
bool fieldFits(FieldKind kind, std::string_view field);
// A request checked against the table: its op (nullptr with `why` when it
// is unknown or any field is out of shape, or a descriptor came with an op
// that takes none, or none with one that needs it).
struct Checked {
    const OpSpec* spec = nullptr;
    std::string why;
};
Checked checkRequest(const Fields& request, bool withFd);
// A request of `op` with `args`, or nothing when they do not fit its spec.
std::optional<Fields> makeRequest(Op op, Fields args);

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

// The one message the helper sends unasked: it was told to end. It goes on
// serving for a short while so that its client can take the tunnel down
// in its own order, then gives back what is left. It is no reply: a call
// under way still gets its own.
Fields endingNotice();
bool isEndingNotice(const Fields& message);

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
