#pragma once
// HTTP proxy client: CONNECT through an HTTP proxy with optional Basic
// authentication, its line sender and receiver, and the authentication
// retry logic (a true result asks the caller to reconnect and try again).

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/options/credentials.h"
#include "common/tunproxy/options/options.h"

namespace tunproxy {

constexpr int HTTP_AUTH_NONE = 0;
constexpr int HTTP_AUTH_BASIC = 1;

struct http_proxy_info {
    bool defined = false;
    int auth_method = HTTP_AUTH_NONE;
    http_proxy_options options;
    user_pass up;
    char* proxy_authenticate = nullptr;  // heap
    bool queried_creds = false;
};

http_proxy_info* http_proxy_create(const http_proxy_options* o);
void http_proxy_free(http_proxy_info* p);
void http_proxy_credentials(http_proxy_info* p, bool force);
bool establish_http_proxy_passthru(http_proxy_info* p, int sd, const char* host, int port, buffer* lookahead,
                                   volatile int* signal_received);
bool recv_line(int sd, char* buf, int len, int timeout_sec, bool verbose, buffer* lookahead,
               volatile int* signal_received);
bool send_line(int sd, const char* text);
bool send_line_crlf(int sd, const char* text);
bool send_crlf(int sd);
int proxy_challenge_read(int sd, int timeout_sec, char** challenge, volatile int* signal_received);
const char* basic_credentials_text(const http_proxy_info* p, gc_arena* gc);
// The source of pending signals is engine_hooks' http_proxy_pending_signal
// when given (the process latch otherwise).

}  // namespace tunproxy
