/*
 * Turns messages into bytes and back, holds requests to one table of ops, and moves the bytes over
 * a socket with a descriptor beside them where one is needed. A message is a list of fields whose
 * first names the op, the kind of reply or the ending notice. encodeMessage and decodeMessage
 * convert between that list and the bytes that sendMessage and receiveMessage carry. makeRequest
 * runs the same checkRequest that a receiver can run on what it decoded, so one table settles the
 * shape for both ends.
 */
#include "platform/privhelper/protocol.h"

#include "platform/textform/textform.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qor::platform::privhelper {

// Joins the fields with newlines. A newline inside a field would read back as two fields, so it is
// refused rather than escaped; NUL is refused because decodeMessage takes none. The first field
// must not be empty, but later ones may be.
std::optional<std::string> encodeMessage(const Fields& fields) {
    if (fields.empty() || fields.front().empty()) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        if (field.find('\n') != std::string::npos || field.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        if (i > 0) {
            out += '\n';
        }
        out += field;
        if (out.size() > kMaxMessage) {
            return std::nullopt;
        }
    }
    return out;
}

// The reverse of encodeMessage, under the same limits. Empty fields after the first are kept, even
// at the end: "resolver-apply" followed by two newlines gives three fields, which is how an empty
// list and an empty domain arrive.
std::optional<Fields> decodeMessage(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxMessage || bytes.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    Fields fields;
    size_t start = 0;
    for (;;) {
        const size_t end = bytes.find('\n', start);
        fields.emplace_back(
            bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (fields.front().empty()) {
        return std::nullopt;
    }
    return fields;
}

Fields okReply(Fields fields) {
    fields.insert(fields.begin(), "ok");
    return fields;
}

Fields refusedReply(std::string why) {
    return {"refused", std::move(why)};
}

// An empty text is left out, not sent as an empty field, so the reply has two or three fields;
// parseReply takes both.
Fields failedReply(long status, std::string text) {
    Fields fields{"failed", std::to_string(status)};
    if (!text.empty()) {
        fields.push_back(std::move(text));
    }
    return fields;
}

Fields endingNotice() {
    return {"ending"};
}

// parseReply returns nullopt for this notice, so a reader that may meet it must ask here first.
bool isEndingNotice(const Fields& message) {
    return message.size() == 1 && message[0] == "ending";
}

// The word that names the kind is dropped from Reply::fields, so a failed reply has its status at
// index 0 and its text, if any, at index 1. An ok reply may carry any number of fields, as their
// meaning depends on the op.
std::optional<Reply> parseReply(const Fields& message) {
    if (message.empty()) {
        return std::nullopt;
    }
    Reply reply;
    reply.fields.assign(message.begin() + 1, message.end());
    if (message[0] == "ok") {
        reply.kind = ReplyKind::Ok;
    } else if (message[0] == "refused") {
        if (reply.fields.size() != 1) {
            return std::nullopt;
        }
        reply.kind = ReplyKind::Refused;
    } else if (message[0] == "failed") {
        if (reply.fields.empty() || reply.fields.size() > 2 || !parseSigned(reply.fields[0])) {
            return std::nullopt;
        }
        reply.kind = ReplyKind::Failed;
    } else {
        return std::nullopt;
    }
    return reply;
}

// Takes decimal digits alone: no sign, space or prefix. Twenty digits is the length of
// 18446744073709551615; a larger number of that length passes the first test and is refused by
// from_chars as out of range. Leading zeros are accepted, so "007" gives 7.
std::optional<unsigned long long> parseUnsigned(std::string_view text, unsigned long long max) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<long long> parseSigned(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    // The negative side reaches one further than the positive. A second minus sign fails in
    // parseUnsigned, and "-0" gives 0.
    const auto magnitude = parseUnsigned(negative ? text.substr(1) : text,
                                         negative ? 9223372036854775808ULL : 9223372036854775807ULL);
    if (!magnitude) {
        return std::nullopt;
    }
    // 9223372036854775808 does not fit a long long, so it can't be cast and negated like the
    // others and is returned as INT64_MIN directly.
    if (negative) {
        return *magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<long long>(*magnitude);
    }
    return static_cast<long long>(*magnitude);
}

// An empty field means no items, not one empty item. Elsewhere empty items are kept: "a,,b" gives
// three and "a," gives two, so a caller that wants none must check each item.
std::vector<std::string> splitList(std::string_view field) {
    std::vector<std::string> items;
    if (field.empty()) {
        return items;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = field.find(',', start);
        items.emplace_back(
            field.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return items;
        }
        start = end + 1;
    }
}

// Nothing is escaped: an item that holds a comma comes back from splitList as two.
std::string joinList(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += items[i];
    }
    return out;
}

// The descriptor held before is closed and the other object is left at -1, so each descriptor has
// one owner to close it.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

// From here on closing the descriptor is up to the caller.
int OwnedFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void OwnedFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Returns 0 or an errno value. The descriptor stays the caller's to close: SCM_RIGHTS gives the
// peer a duplicate of its own. A negative fd sends none.
int sendMessage(int sock, std::string_view bytes, int fd) {
    if (bytes.size() > kMaxMessage) {
        return EMSGSIZE;
    }
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL makes a peer that has gone show as EPIPE; without it SIGPIPE would by
        // default end the process.
        const ssize_t sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<size_t>(sent) == bytes.size() ? 0 : EMSGSIZE;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Takes one message. The first descriptor that came with it is owned by the result and further
// ones are closed; on any status but Message the result holds no descriptor.
Received receiveMessage(int sock) {
    Received out;
    // One byte more than a message may hold, so that MSG_TRUNC is the only
    // way an oversized one shows.
    std::string buffer(kMaxMessage + 1, '\0');
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for a few descriptors, so that extra ones a peer sends are
    // received and closed rather than left to MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        // Close-on-exec is set as the descriptor arrives, so a program started meanwhile by
        // another thread can't inherit it.
        got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        out.error = errno;
        out.status = errno == ECONNRESET ? ReceiveStatus::Closed : ReceiveStatus::Error;
        return out;
    }
    // Descriptors are collected before the message is judged: they are already open in this
    // process and would leak if a return below came first.
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The length covers the header as well; with two descriptors it is CMSG_LEN(0) + 8, which
        // gives 2 where an int has 4 bytes.
        const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            if (!out.fd) {
                out.fd.reset(fd);
            } else {
                ::close(fd);
            }
        }
    }
    if (got == 0 && !(msg.msg_flags & MSG_TRUNC)) {
        // A SOCK_SEQPACKET peer that ended reads as 0 bytes; an empty message
        // is not one this protocol sends.
        out.fd.reset();
        out.status = ReceiveStatus::Closed;
        return out;
    }
    // A message of exactly kMaxMessage + 1 bytes fits the buffer and raises no MSG_TRUNC, so the
    // size is compared too. Lost control data is also reported as Oversized.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<size_t>(got) > kMaxMessage) {
        out.fd.reset();
        out.status = ReceiveStatus::Oversized;
        return out;
    }
    buffer.resize(static_cast<size_t>(got));
    out.bytes = std::move(buffer);
    out.status = ReceiveStatus::Message;
    return out;
}

}  // namespace qor::platform::privhelper

namespace qor::platform::privhelper {
namespace {

using K = FieldKind;

constexpr OpSpec spec(Op op, std::string_view name, std::initializer_list<FieldKind> fields,
                      size_t repeated = 0, bool takesFd = false) {
    OpSpec s{op, name, {}, 0, repeated, takesFd};
    for (FieldKind f : fields)
        s.fields[s.count++] = f;
    // A repeated kind sits after the fixed ones in the same array.
    if (repeated > 0) --s.count;
    return s;
}

// The kinds stand in the order of the arguments on the wire. A new Op needs its row here, since
// opSpec answers with the first row, hello, for one it can't find. Only own-socket takes a
// descriptor.
const OpSpec kOps[] = {
    spec(Op::Hello, "hello", {K::Version, K::Device}),
    spec(Op::Servers, "servers", {K::Ipv4List}),
    spec(Op::TunOpen, "tun-open", {}),
    spec(Op::LinkUp, "link-up", {K::Index, K::Bool}),
    spec(Op::LinkMtu, "link-mtu", {K::Index, K::Number}),
    spec(Op::Addr4Add, "addr4-add", {K::Index, K::Ipv4, K::Number, K::Ipv4}),
    spec(Op::Addr4Del, "addr4-del", {K::Index, K::Ipv4, K::Number, K::Ipv4}),
    spec(Op::RouteAdd, "route-add", {K::Ipv4, K::Ipv4, K::Ipv4, K::Number, K::Number}),
    spec(Op::RouteDel, "route-del", {K::Ipv4, K::Ipv4, K::Ipv4, K::Number, K::Number}),
    spec(Op::PinAdd, "pin-add", {K::Ipv4}),
    spec(Op::PinDel, "pin-del", {K::Ipv4}),
    spec(Op::ResolverApply, "resolver-apply", {K::Ipv4List, K::Domain}),
    spec(Op::ResolverRevert, "resolver-revert", {}),
    spec(Op::ResolverFlush, "resolver-flush", {}),
    spec(Op::Exempt, "exempt", {}),
    spec(Op::OwnSocket, "own-socket", {}, 0, true),
    spec(Op::LeakGuardPut, "leakguard-put", {}),
    spec(Op::LeakGuardRemove, "leakguard-remove", {}),
    spec(Op::DnsGuardPut, "dnsguard-put", {}),
    spec(Op::DnsGuardRemove, "dnsguard-remove", {}),
};

bool allOf(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool domainChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

bool dottedQuad(std::string_view s) {
    if (s.empty() || s.size() > 15) return false;
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find('.', start);
        const std::string_view part = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
        // No leading zeros: one spelling for each address.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
            !parseUnsigned(part, 255))
            return false;
        ++parts;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts == 4;
}

}  // namespace

const OpSpec& opSpec(Op op) {
    for (const OpSpec& s : kOps)
        if (s.op == op) return s;
    return kOps[0];  // every Op is in the table
}

// The name may come from the peer, so an unknown one gives nullptr. The row pointed to lasts as
// long as the program.
const OpSpec* findOp(std::string_view name) {
    for (const OpSpec& s : kOps)
        if (s.name == name) return &s;
    return nullptr;
}

// Judges the text of a field alone. That an interface exists or an address is fitting is not
// settled by a true result.
bool fieldFits(FieldKind kind, std::string_view f) {
    switch (kind) {
        case K::Version:
            return f == kProtocolVersion;
        case K::Device:
            // The prefix with up to three digits: "qortap" and "qortap12" pass, "qortap1234" is
            // too long.
            return f.size() >= 6 && f.size() <= 9 && f.substr(0, 6) == "qortap" &&
                   allOf(f.substr(6), [](char c) { return c >= '0' && c <= '9'; });
        case K::Index: {
            // Zero is refused, and the upper limit lets the index fit a signed 32-bit int.
            const auto v = parseUnsigned(f, 0x7fffffff);
            return v && *v > 0;
        }
        case K::Bool:
            return f == "0" || f == "1";
        case K::Number:
            // The same range holds for each op, so code that needs a narrower one has to test it
            // itself.
            return parseUnsigned(f, UINT32_MAX).has_value();
        case K::Ipv4:
            return dottedQuad(f);
        case K::Ipv4List: {
            const auto items = splitList(f);
            if (items.size() > kMaxListItems) return false;
            for (const std::string& item : items)
                if (!dottedQuad(item)) return false;
            return true;
        }
        case K::Domain:
            // An empty domain passes, as allOf is true for no characters.
            return f.size() <= 253 && allOf(f, domainChar);
    }
    return false;
}

// On success spec points to the op's row; on refusal why gives the reason and spec is left unset,
// which is what makeRequest tests. withFd says whether a descriptor came with the request.
Checked checkRequest(const Fields& request, bool withFd) {
    Checked out;
    if (request.empty()) {
        out.why = "empty request";
        return out;
    }
    const OpSpec* s = findOp(request.front());
    if (!s) {
        out.why = "unknown op";
        return out;
    }
    const size_t args = request.size() - 1;
    if (args < s->count || args > s->count + s->repeated) {
        out.why = "wrong number of fields";
        return out;
    }
    for (size_t i = 0; i < args; ++i) {
        // Arguments past the fixed ones all use the kind at index count, where spec() leaves the
        // repeated one.
        const FieldKind kind = s->fields[std::min(i, s->count)];
        if (!fieldFits(kind, request[i + 1])) {
            // Numbered from 1 after the op's name: "link-up" with "0" and "1" reports field 1, as
            // an index can't be 0.
            out.why = "field " + std::to_string(i + 1) + " out of shape";
            return out;
        }
    }
    if (withFd != s->takesFd) {
        out.why = withFd ? "a descriptor this op does not take" : "no descriptor";
        return out;
    }
    out.spec = s;
    return out;
}

// The descriptor test is met by passing takesFd itself, so for an op that takes one the caller
// must still hand it to the send. nullopt means that the arguments don't fit the op.
std::optional<Fields> makeRequest(Op op, Fields args) {
    const OpSpec& s = opSpec(op);
    args.insert(args.begin(), std::string(s.name));
    const Checked c = checkRequest(args, s.takesFd);
    if (!c.spec) return std::nullopt;
    return args;
}

}  // namespace qor::platform::privhelper
