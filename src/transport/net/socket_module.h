#pragma once
// A small module of IPv4 TCP and UDP helpers in the manner of a BSD socket
// library. Sockets are plain descriptors; functions return -1 on failure
// unless said otherwise and close any socket they created before failing
// (connect_timeout leaves the socket to its caller). Diagnostics are one
// line each on standard output.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <functional>

namespace qor {

// Fills addr (family AF_INET) from host and service. An empty or null
// host is 0.0.0.0; a dotted text is taken as it is, anything else is
// resolved (IPv4 only). A service made only of digits is the port; any
// other text is looked up in the service database under protocol ("tcp"
// or "udp"). False when host or service cannot be resolved.
bool set_address(const char* host, const char* service, sockaddr_in* addr, const char* protocol);

int tcp_server(const char* host, const char* service);
int tcp_client(const char* host, const char* service);
int tcp_client_ip(const char* ip, int port);
int tcp_client_buffered(const char* host, const char* service);
int tcp_client_timeout(const char* host, const char* service, int timeoutMs);

// Connects with a bound wait of timeoutMs (0: a plain blocking connect).
// 0 when connected, -1 otherwise with errno set (ETIMEDOUT when the wait
// ran out). The socket is back in blocking mode on return.
int connect_timeout(int fd, const sockaddr_in* addr, int timeoutMs);

int udp_server(const char* host, const char* service);
int udp_client(const char* host, const char* service, sockaddr_in* addr);
int udp_send(int fd, const void* data, size_t len, const sockaddr_in* addr);

// Largest datagram udp_recv takes in one call.
inline constexpr size_t kUdpRecvMax = 0x20000;

// Clears and receives into the first min(size, kUdpRecvMax) bytes of buf;
// repeats on EINTR. The received length or -1.
int udp_recv(void* buf, size_t size, int fd, sockaddr_in* addr, socklen_t* addrLen);

// The length once all bytes went out, else the failing send's result.
int tcp_send_all(int fd, const void* data, int len);
int tcp_send(int fd, const void* data, int len);
int tcp_recv(int fd, void* buf, int size);

// > 0 bytes received, 0 the peer closed, -1 timeout, -2 waiting failed,
// -3 receiving failed.
int tcp_recv_timeout(int fd, void* buf, int size, int timeoutMs);

// Sends with up to maxRetries pauses of 1 ms when the socket takes nothing
// or only part; the bytes sent (maybe fewer than len) or -1 on a hard error.
int tcp_send_retry(int fd, const void* data, int len, int maxRetries);

int set_nonblocking(int fd);
int set_blocking(int fd);

// The pause between bind attempts on a busy address; tests replace it to
// count the attempts without waiting. An empty function restores sleeping.
void setSocketModuleSleep(std::function<void(int ms)> sleeper);

}  // namespace qor
