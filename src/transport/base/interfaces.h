#pragma once
// What the transport calls back into the application with. The application
// implements these; the transport holds them by shared pointer.
//
// They have no virtual destructor: an implementation is destroyed through
// the shared pointer that created it, never through a base pointer (the
// protected destructor makes the compiler hold to that).

#include <string>
#include <vector>

namespace qor {

// OnLoginFail's codes of the client's own (a login reply's code is the
// server's): the server kept closing the session, so the client gave up
// logging in again; the login reply could not be read.
inline constexpr int kLoginSessionClosedCode = -1;
inline constexpr int kLoginReplyUnreadableCode = -2;

// The access client's notify interface.
class IUdpAccessClientProtocol {
public:
    // A server notification of a session the client started (event thread).
    virtual void OnNotify(const std::string& method, const std::string& body) = 0;
    // Login outcomes come one at a time, in order, on the client's threads,
    // without the client's lock (a handler may call back into the client), and
    // none after logout() has returned.
    //
    // A login reply whose code is not 0, one that cannot be read
    // (kLoginReplyUnreadableCode), or a session the server kept closing
    // (kLoginSessionClosedCode).
    virtual void OnLoginFail(int code, const std::string& msg, const std::string& wanIp,
                             const std::string& ipCountry, const std::string& ext) = 0;
    // A login reply with code 0; servers without a leading "udp://". Calls
    // queued while logged out go out after it returns.
    virtual void OnLoginSuccess(const std::string& wanIp, const std::vector<std::string>& servers,
                                const std::string& ipCountry, const std::string& ext) = 0;
    // At the start of every attempt on one server and port (connect thread,
    // without the client's lock).
    virtual void OnLogining() = 0;
    // A server answered the login with a call failure (its text): it refuses
    // the login. The client goes on trying, as after a login not answered
    // (connect thread, without the client's lock).
    virtual void OnLoginRefused(const std::string& reason) = 0;
    // A login that OnLoginSuccess reported is gone (the server closed its
    // session, or the session stopped answering); the client logs in again
    // by itself: OnLogining for each attempt, then OnLoginSuccess, or
    // OnLoginFail when it cannot, until logout().
    virtual void OnLoginLost() = 0;

protected:
    ~IUdpAccessClientProtocol() = default;
};

// Receives the data-channel packets of the logged-in session, on the
// session's receive thread; must return quickly.
class IAccessDataChannelProtocol {
public:
    virtual void onData(int channelId, const std::string& packet) = 0;

protected:
    ~IAccessDataChannelProtocol() = default;
};

// The application's completion of one RPC (over the session or HTTPS);
// called at most once per call.
class AsyncRpcCallbackBase {
public:
    // The serialised inner reply.
    virtual void onSuccess(const std::string& body) = 0;
    // The reply's code when not 0; -1 for a failure of the session or the
    // call; -4 when a call queued while disconnected expired.
    virtual void onFailure(int code) = 0;

protected:
    ~AsyncRpcCallbackBase() = default;
};

}  // namespace qor
