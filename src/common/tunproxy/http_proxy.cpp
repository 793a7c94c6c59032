/*
 * Asks an HTTP proxy, over a socket that is already connected, to open a CONNECT tunnel to the
 * remote host. establish_http_proxy_passthru drives the exchange: it sends the request with
 * send_line_crlf, reads the reply byte by byte with recv_line and, on a 407, lets
 * proxy_challenge_read find out what the proxy wants. The user name and password live in two
 * places, the process-wide record from proxy_credentials() and the copy in http_proxy_info, and
 * both are wiped once the tunnel stands. A challenge changes the http_proxy_info, so the second
 * attempt needs the same object.
 */
#include "common/tunproxy/http_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/tunproxy/cnat.h"
#include "common/tunproxy/engine_hooks.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/sig.h"

namespace tunproxy {

namespace {

constexpr unsigned PROXY_TRACE = 0x18000002;
// For a send or receive that failed; PROTOCOL_ERROR_FLAGS is for a reply that did arrive but
// cannot be accepted.
constexpr unsigned SOCKET_ERROR_FLAGS = 0x1000121;
constexpr unsigned PROTOCOL_ERROR_FLAGS = 0x1000021;

// Strips all trailing CR and LF characters, so the line that ends a header becomes an empty
// string, which is what the callers test for.
void chomp_line(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
}

// The host as it goes into the request line: IPv6 literals in brackets.
void format_host(char* out, size_t size, const char* host) {
    // "fe80::1" becomes "[fe80::1]", so its colons cannot be mistaken for the one before the port;
    // "[::1]" and "proxy.example" pass unchanged.
    if (std::strchr(host, ':') && host[0] != '[')
        std::snprintf(out, size, "[%s]", host);
    else
        std::snprintf(out, size, "%s", host);
}

}  // namespace

http_proxy_info* http_proxy_create(const http_proxy_options* o) {
    if (!o || !o->server) TUN_MSG(LOG_FATAL, "HTTP_PROXY: server not specified");
    TUN_ASSERT_TEXT("proxy", 470, o->port >= 1 && o->port <= 65535, "legal_ipv4_port (o->port)");
    // Raw memory from calloc plus placement new, so http_proxy_free has to run the destructor
    // itself and then call std::free; delete would not match.
    void* mem = std::calloc(1, sizeof(http_proxy_info));
    if (!mem) fatal_out_of_memory();
    auto* p = new (mem) http_proxy_info();
    p->options = *o;
    if (!o->auth_method_string || !std::strcmp(o->auth_method_string, "none")) {
        p->auth_method = HTTP_AUTH_NONE;
    } else if (!std::strcmp(o->auth_method_string, "basic")) {
        p->auth_method = HTTP_AUTH_BASIC;
    } else {
        TUN_MSG(LOG_FATAL, "ERROR: unknown HTTP authentication method: '%s'", o->auth_method_string);
    }
    // Forced, so the credentials are read now even when the process-wide record is already
    // defined; without a read, p->up would stay empty.
    if (p->auth_method == HTTP_AUTH_BASIC) http_proxy_credentials(p, true);
    p->defined = true;
    return p;
}

// Accepts null. The credentials are wiped before the memory goes back to the heap, where they
// could otherwise linger.
void http_proxy_free(http_proxy_info* p) {
    if (!p) return;
    std::free(p->proxy_authenticate);
    user_pass_wipe(&p->up);
    p->~http_proxy_info();
    std::free(p);
}

// Reads into the process-wide record and copies it to p->up; when that record is already defined
// and force is false, nothing happens and p->up keeps what it had. queried_creds marks that a read
// was made since the last success, so a further read tells the prompt that the previous
// credentials failed.
void http_proxy_credentials(http_proxy_info* p, bool force) {
    user_pass& global = proxy_credentials();
    if (!global.defined || force) {
        read_user_credentials(&global, p->options.auth_file, "HTTP Proxy",
                              p->queried_creds
                                  ? (GET_USER_PASS_MANAGEMENT | GET_USER_PASS_PREVIOUS_CREDS_FAILED)
                                  : GET_USER_PASS_MANAGEMENT);
        p->queried_creds = true;
        p->up = global;
    }
}

bool send_line(int sd, const char* text) {
    const size_t n = std::strlen(text);
    // A partial send counts as a failure, because the rest is not retried. MSG_NOSIGNAL turns a
    // closed connection into an error return instead of a SIGPIPE that could end the process.
    if (::send(sd, text, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
        TUN_MSG(SOCKET_ERROR_FLAGS, "send_line: TCP port write failed on send()");
        return false;
    }
    return true;
}

// Joins text and line end in one buffer so both go out in a single send.
bool send_line_crlf(int sd, const char* text) {
    const size_t n = std::strlen(text);
    char* line = static_cast<char*>(std::malloc(n + 3));
    if (!line) fatal_out_of_memory();
    std::memcpy(line, text, n);
    // The three bytes are CR, LF and the literal's closing NUL, which send_line needs for its
    // strlen: "Host: a" (7) takes 10 bytes and sends 9.
    std::memcpy(line + n, "\r\n", 3);
    const bool ok = send_line(sd, line);
    explicit_bzero(line, n + 3);  // lines may carry credentials
    std::free(line);
    return ok;
}

bool send_crlf(int sd) {
    return send_line_crlf(sd, "");
}

// Reads one line up to and including CR LF, one byte per recv, so nothing after the line is taken
// from the socket. The timeout applies to each byte, not to the whole line. Returns false on a
// signal, timeout, error or overlong line, and buf is then not terminated and must not be read as
// a string.
bool recv_line(int sd, char* buf, int len, int timeout_sec, bool verbose, buffer* lookahead,
               volatile int* signal_received) {
    buffer la;
    if (lookahead) la = *lookahead;
    int pos = 0;
    char last = 0;
    // Bounds a line at 1,048,576 bytes, so a peer that never sends CR LF cannot hold the caller
    // here for good.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        if (lookahead && buffer_valid(&la))
            TUN_ASSERT_TEXT("proxy", 120, buf_init(&la, 0), "buf_init (&la, 0)");
        pollfd pf{sd, POLLIN, 0};
        const int status = ::poll(&pf, 1, timeout_sec * 1000);
        // The signal is looked at before the poll result, so it wins even when data is ready or
        // the wait timed out.
        const pending_signal_fn pending = engine_hooks_get().http_proxy_pending_signal;
        const int sig = pending ? pending() : signal_latch_poll();
        if (signal_received) *signal_received = sig;
        if (sig) return false;
        if (status == 0) {
            if (verbose) TUN_MSG(SOCKET_ERROR_FLAGS, "recv_line: TCP port read timeout expired");
            return false;
        }
        if (status < 0) {
            if (verbose) TUN_MSG(SOCKET_ERROR_FLAGS, "recv_line: TCP port read failed on select()");
            return false;
        }
        char c;
        if (::recv(sd, &c, 1, MSG_NOSIGNAL) != 1) {
            if (verbose) TUN_MSG(SOCKET_ERROR_FLAGS, "recv_line: TCP port read failed on recv()");
            return false;
        }
        // One place is kept back for the terminator: with len 256, 255 characters are stored and
        // the NUL can go to buf[255]. Further characters are read and dropped, so a long line is
        // cut but still consumed to its end.
        if (buf && len > 1) {
            buf[pos++] = c;
            --len;
        }
        if (lookahead && buffer_valid(&la)) {
            buffer_write_u8(&la, static_cast<uint8_t>(c));
            if (!std::isprint(static_cast<unsigned char>(c)) &&
                !std::isspace(static_cast<unsigned char>(c))) {
                if (verbose)
                    TUN_MSG(SOCKET_ERROR_FLAGS, "recv_line: Non-ASCII character (%d) read on recv()", c);
                *lookahead = la;
                return false;
            }
        }
        // A lone LF does not end the line; it has to follow a CR directly.
        if (last == '\r' && c == '\n') {
            if (buf && len > 0) buf[pos] = '\0';
            return true;
        }
        last = c;
    }
    return false;
}

// Reads the rest of a 407 header and returns the method found, with the text after "Basic " in
// *challenge. The caller owns that string and must free it; *challenge must be null or heap memory
// on entry, since it is freed before being replaced. Reading goes on to the empty line after a
// match, and the first Basic line wins.
int proxy_challenge_read(int sd, int timeout_sec, char** challenge, volatile int* signal_received) {
    int method = HTTP_AUTH_NONE;
    char line[256];
    for (int lines = 0; lines < 1000; ++lines) {
        if (!recv_line(sd, line, sizeof line, timeout_sec, true, nullptr, signal_received)) {
            // A header cut short counts as no method, even if a Basic line had already been seen.
            std::free(*challenge);
            *challenge = nullptr;
            return HTTP_AUTH_NONE;
        }
        chomp_line(line);
        if (!line[0]) return method;
        static const char prefix[] = "Proxy-Authenticate: ";
        if (method == HTTP_AUTH_NONE && !std::strncmp(line, prefix, sizeof prefix - 1) &&
            !std::strncmp(line + sizeof prefix - 1, "Basic ", 6)) {
            TUN_MSG(PROXY_TRACE, "PROXY AUTH BASIC: '%s'", line);
            // The prefix is 20 characters and "Basic " 6, so the copy starts at offset 26:
            // "Proxy-Authenticate: Basic realm=x" leaves "realm=x".
            std::free(*challenge);
            *challenge = strdup(line + sizeof prefix - 1 + 6);
            method = HTTP_AUTH_BASIC;
        }
    }
    // No empty line within 1000 lines. *challenge may still be set here; the caller frees it when
    // it sees HTTP_AUTH_NONE.
    return HTTP_AUTH_NONE;
}

// Builds the base64 of "user:password", as Basic authentication wants it: "ab" and "cd" give
// "ab:cd" and then "YWI6Y2Q=". The result lives in gc and the caller should wipe it after use.
const char* basic_credentials_text(const http_proxy_info* p, gc_arena* gc) {
    TUN_ASSERT_TEXT("proxy", 230, std::strlen(p->up.username) > 0, "strlen (p->up.username) > 0");
    // The 2 is for the colon and the NUL.
    const size_t n = std::strlen(p->up.username) + std::strlen(p->up.password) + 2;
    char* str = static_cast<char*>(gc_arena_malloc(n, true, gc));
    std::snprintf(str, n, "%s:%s", p->up.username, p->up.password);
    char* b64 = nullptr;
    const int r = base64_encode(str, std::strlen(str), &b64);
    TUN_ASSERT_TEXT("proxy", 240, r >= 0, "tunnel_base64_encode ((const void *)str, src_len, &b64out) >= 0");
    char* out = gc_strdup(b64, gc);
    // Arena memory stays around until the arena is freed, so the plain text is wiped as soon as it
    // has been encoded.
    explicit_bzero(str, n);
    explicit_bzero(b64, std::strlen(b64));
    std::free(b64);
    return out;
}

// Returns true only when the proxy asked for credentials and the call should be repeated on a new
// connection with the same p. False covers both success and failure; the caller tells them apart
// by *signal_received, which is nonzero after a failure. Inside the do block a break means
// failure, and processed is set only at its end.
bool establish_http_proxy_passthru(http_proxy_info* p, int sd, const char* host, int port, buffer* lookahead,
                                   volatile int* signal_received) {
    gc_scope gc;
    char buf[512];
    char target[300];
    bool processed = false;
    bool basic_tried = false;
    int status = 0;
    format_host(target, sizeof target, host);

    // Credentials are cleared after a refusal and after a success, so a later call has to read
    // them again before it can build the header.
    if (p->auth_method == HTTP_AUTH_BASIC && !proxy_credentials().defined) http_proxy_credentials(p, false);

    do {
        std::snprintf(buf, sizeof buf, "CONNECT %s:%d HTTP/%s", target, port, p->options.http_version);
        TUN_MSG(PROXY_TRACE, "Send to HTTP proxy: '%s'", buf);
        if (!send_line_crlf(sd, buf)) break;
        std::snprintf(buf, sizeof buf, "Host: %s", target);
        if (!send_line_crlf(sd, buf)) break;
        if (p->options.user_agent) {
            std::snprintf(buf, sizeof buf, "User-Agent: %s", p->options.user_agent);
            if (!send_line_crlf(sd, buf)) break;
        }
        if (p->auth_method == HTTP_AUTH_BASIC) {
            const char* cred = basic_credentials_text(p, gc.get());
            std::snprintf(buf, sizeof buf, "Proxy-Authorization: Basic %s", cred);
            explicit_bzero(const_cast<char*>(cred), std::strlen(cred));
            TUN_MSG(PROXY_TRACE, "Attempting Basic Proxy-Authorization");
            const bool sent = send_line_crlf(sd, buf);
            // buf held the encoded password, and the function may return long before this stack
            // memory is overwritten.
            explicit_bzero(buf, sizeof buf);
            if (!sent) break;
        }
        if (!send_crlf(sd)) break;

        if (!recv_line(sd, buf, sizeof buf, p->options.timeout, true, nullptr, signal_received)) break;
        chomp_line(buf);
        TUN_MSG(PROXY_TRACE, "HTTP proxy returned: '%s'", buf);
        // Skips the first word and reads the number: "HTTP/1.1 200 OK" gives 200.
        if (std::sscanf(buf, "%*s %d", &status) != 1) {
            TUN_MSG(PROTOCOL_ERROR_FLAGS, "HTTP proxy returned bad status");
            break;
        }
        bool again = false;
        bool fail = false;
        // At most two passes: the Basic request's own 407, then the challenge.
        for (int pass = 0; pass < 2 && status == 407; ++pass) {
            TUN_MSG(PROXY_TRACE, "Proxy requires authentication");
            // The credentials just sent were refused. With retries allowed they are dropped, so
            // the next call asks for new ones; the second pass then reads the challenge.
            if (pass == 0 && p->auth_method == HTTP_AUTH_BASIC && !basic_tried) {
                basic_tried = true;
                if (p->options.auth_retry != HTTP_PROXY_AUTH_RETRY_NONE) clear_proxy_credentials();
                std::free(p->proxy_authenticate);
                p->proxy_authenticate = nullptr;
                continue;
            }
            if (p->options.auth_retry != HTTP_PROXY_AUTH_RETRY_NONE) {
                char* challenge = nullptr;
                const int method = proxy_challenge_read(sd, p->options.timeout, &challenge, signal_received);
                if (method == HTTP_AUTH_NONE) {
                    TUN_MSG(PROXY_TRACE,
                            "HTTP proxy: do not recognize the authentication method required by proxy");
                    std::free(challenge);
                    fail = true;
                    break;
                }
                if (challenge) TUN_MSG(PROXY_TRACE, "HTTP proxy authenticate '%s'", challenge);
                // This setting forbids sending a password that is merely encoded, so a Basic
                // challenge ends the attempt.
                if (p->options.auth_retry == HTTP_PROXY_AUTH_RETRY_NO_CT && method == HTTP_AUTH_BASIC) {
                    TUN_MSG(PROXY_TRACE,
                            "HTTP proxy: support for basic auth and other cleartext proxy auth methods is "
                            "disabled");
                    std::free(challenge);
                    fail = true;
                    break;
                }
                p->auth_method = method;
                std::free(p->proxy_authenticate);
                // Ownership of the challenge text moves to p; http_proxy_free or the next 407
                // releases it.
                p->proxy_authenticate = challenge;
                again = true;
                break;
            }
            if (!basic_tried) TUN_MSG(PROXY_TRACE, "HTTP proxy: no support for proxy authentication method");
            fail = true;
            break;
        }
        if (again) return true;
        if (fail) break;
        if (status != 200) {
            TUN_MSG(PROTOCOL_ERROR_FLAGS, "HTTP proxy returned bad status");
            break;
        }
        // The header ends with an empty line; read up to it and no further,
        // so the first bytes of the tunnel stay in the socket.
        bool header_done = false;
        for (int lines = 0; lines < 100; ++lines) {
            if (!recv_line(sd, buf, sizeof buf, p->options.timeout, true, nullptr, signal_received)) break;
            chomp_line(buf);
            if (!buf[0]) {
                header_done = true;
                break;
            }
        }
        if (!header_done) break;
        if (lookahead && buffer_valid(lookahead)) buf_init(lookahead, 0);
        // The credentials worked, so the next read must not be announced as following a failed
        // one.
        p->queried_creds = false;
        // The proxy took them: nothing keeps them in memory for the life of
        // the tunnel. A reconnect reads them again (from the file, or asks).
        user_pass_wipe(&p->up);
        clear_proxy_credentials();
        processed = true;
    } while (false);

    // A signal that has already arrived is kept. Otherwise the failure becomes 10 (restart) if the
    // options allow a retry, or 15 (stop).
    if (!processed && signal_received && !*signal_received) {
        *signal_received = p->options.retry ? 10 : 15;
    }
    return false;
}

}  // namespace tunproxy
