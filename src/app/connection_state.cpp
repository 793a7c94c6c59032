/*
 * Keeps one phase and two flags that say how a login stands, and moves them only by permitted
 * steps. The way up is begin, askForServers, startLogin, loggedIn; after that lost and loggedIn
 * alternate until end. No timer runs here: the caller reads the bound and reports its passing
 * through boundPassed.
 */
#include "app/connection_state.h"

namespace qor::app {

void ConnectionState::setReachBound(std::chrono::milliseconds bound) {
    bound_ = bound < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : bound;
}

bool ConnectionState::begin() {
    if (phase_ != ConnectionPhase::kIdle) return false;
    phase_ = ConnectionPhase::kUserStatus;
    return true;
}

bool ConnectionState::askForServers() {
    if (phase_ != ConnectionPhase::kUserStatus) return false;
    phase_ = ConnectionPhase::kAccessServer;
    return true;
}

bool ConnectionState::startLogin() {
    if (phase_ != ConnectionPhase::kAccessServer) return false;
    phase_ = ConnectionPhase::kLoggingIn;
    return true;
}

bool ConnectionState::loggedIn() {
    if (phase_ != ConnectionPhase::kLoggingIn && phase_ != ConnectionPhase::kReconnecting) return false;
    phase_ = ConnectionPhase::kConnected;
    outOfReach_ = false;
    refused_ = false;
    return true;
}

bool ConnectionState::lost() {
    if (phase_ != ConnectionPhase::kConnected) return false;
    phase_ = ConnectionPhase::kReconnecting;
    outOfReach_ = false;
    refused_ = false;
    return true;
}

// The phase stays, so a loggedIn that follows still succeeds; the mark holds until loggedIn or end
// clears it.
bool ConnectionState::loginRefused() {
    if (phase_ != ConnectionPhase::kLoggingIn && phase_ != ConnectionPhase::kReconnecting) return false;
    refused_ = true;
    return true;
}

OutOfReach ConnectionState::boundPassed() {
    if (phase_ == ConnectionPhase::kLoggingIn) {
        end();
        return OutOfReach::kGiveUp;
    }
    // Told once per lost connection: a second passing finds the flag set and yields kNothing.
    if (phase_ == ConnectionPhase::kReconnecting && !outOfReach_) {
        outOfReach_ = true;
        return OutOfReach::kKeepTrying;
    }
    return OutOfReach::kNothing;
}

void ConnectionState::end() {
    phase_ = ConnectionPhase::kIdle;
    outOfReach_ = false;
    refused_ = false;
}

}  // namespace qor::app
