#pragma once
// What the process plugs into the tunnel engine: the clocks, resolver,
// console and adapter methods its modules call out to, and the describers
// and notifications they report through. One set-up call installs them all;
// a member left null keeps the engine's own behaviour (the system's clock,
// getaddrinfo, real sleeps, no window, nothing to describe the device).
//
// Hooks are installed at start-up or in a test's set-up, before the threads
// that use them run; a reader always sees one complete set.

#include <cstdint>

#include "common/tunproxy/compat.h"
#include "common/tunproxy/console.h"
#include "common/tunproxy/error.h"
#include "common/tunproxy/socket_addr.h"
#include "common/tunproxy/tap.h"
#include "common/tunproxy/tun_operation.h"

namespace tunproxy {

struct engine_hooks {
    // Message log: the text that describes the TAP device in system-call
    // reports, and what a fatal exit does with the device and the profile.
    tap_driver_info_hook tap_driver_info = nullptr;
    fatal_exit_hooks fatal_exit;

    // Clocks: the event-rate limiter's seconds, and the tick and wall clock
    // of the time-of-day helpers.
    now_seconds_fn limiter_clock = nullptr;
    time_of_day_source time_of_day;

    // Name resolution: the lookup, the pause between retries and the test
    // for a pending signal that ends the retries.
    resolver_lookup_fn resolver_lookup = nullptr;
    resolver_sleep_fn resolver_sleep = nullptr;
    resolver_signal_fn resolver_pending_signal = nullptr;

    // Adapter set-up: the netsh address method, the IPv6 address method
    // and the pauses around netsh runs.
    tap_netsh_address_fn netsh_address = nullptr;
    tap_ipv6_address_fn ipv6_address = nullptr;
    void (*netsh_sleep)(uint32_t ms) = nullptr;

    // Console prompts: the input routine, and the signal source a prompt
    // gives up on.
    console_input_fn console_input = nullptr;
    win32_signal* console_signal_source = nullptr;

    // Tunnel object: delivers the window message for setWindow's handle.
    TunWindowNotify window_notify = nullptr;
};

// Installs a complete set (what is not given is null, the built-in way).
void engine_hooks_set(const engine_hooks& hooks);
// The set in force; it stays valid for the life of the process.
const engine_hooks& engine_hooks_get();

// Changes some members and keeps the others:
//     engine_hooks_update([](engine_hooks& h) { h.resolver_lookup = lookup; });
template <class Edit>
void engine_hooks_update(Edit edit) {
    engine_hooks h = engine_hooks_get();
    edit(h);
    engine_hooks_set(h);
}

}  // namespace tunproxy
