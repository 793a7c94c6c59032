#pragma once
// Where the user's connection stands, held in one place: the connect road
// and the access client's reports move it, the window shows it, and it
// carries the bound past which a login that does not come counts as the
// server being out of reach. UI thread only.

#include <chrono>
#include <cstdint>

namespace qor::app {

// A login that has not come this long after the tunnel came up, or after a
// connection was lost, counts as the server being out of reach. One pass
// over a server that does not answer (its port, then port 53, five seconds
// each, and a pause) takes some 11 s, so this leaves it two or three.
inline constexpr std::chrono::milliseconds kServerOutOfReachAfter{30000};

enum class ConnectionPhase {
    kIdle,          // nothing set up
    kUserStatus,    // the user's state asked for
    kAccessServer,  // the access servers asked for, their hosts looked up and pinned
    kLoggingIn,     // the tunnel up, the first login under way
    kConnected,     // logged in: the machine's traffic passes
    kReconnecting,  // the login was lost: the tunnel stays while the client logs in again
};

// What the bound passing means in the phase it passed in.
enum class OutOfReach {
    kNothing,     // no login was awaited (it came, or the connect ended)
    kGiveUp,      // a first login: the connect ends (now idle)
    kKeepTrying,  // a lost connection: it goes on trying, said to be out of reach
};

class ConnectionState {
public:
    ConnectionPhase phase() const { return phase_; }
    // The tunnel stands (or is coming up): ending means taking it down.
    bool tunnelStands() const {
        return phase_ == ConnectionPhase::kLoggingIn || phase_ == ConnectionPhase::kConnected ||
               phase_ == ConnectionPhase::kReconnecting;
    }
    // Lost, and not back within the bound.
    bool outOfReach() const { return outOfReach_; }
    // A server refused the login awaited (a call failure for an answer):
    // the login does not come for a server out of reach.
    bool refused() const { return refused_; }

    std::chrono::milliseconds reachBound() const { return bound_; }
    // Not below 1 ms.
    void setReachBound(std::chrono::milliseconds bound);

    // Each step is false, changing nothing, from a phase it does not leave.
    bool begin();          // kIdle -> kUserStatus
    bool askForServers();  // kUserStatus -> kAccessServer
    bool startLogin();     // kAccessServer -> kLoggingIn (the servers in hand)
    bool loggedIn();       // kLoggingIn, kReconnecting -> kConnected
    bool lost();           // kConnected -> kReconnecting
    // A server refused the login awaited; false (nothing noted) when none is.
    bool loginRefused();
    OutOfReach boundPassed();  // see OutOfReach
    void end();                // any -> kIdle

private:
    ConnectionPhase phase_ = ConnectionPhase::kIdle;
    bool outOfReach_ = false;
    bool refused_ = false;
    std::chrono::milliseconds bound_ = kServerOutOfReachAfter;
};

}  // namespace qor::app
