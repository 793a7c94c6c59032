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

#include "common/tunproxy/base/compat.h"
#include "common/tunproxy/base/console.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/socket_addr.h"

namespace tunproxy {

// The proxy clients' readiness wait (poll result for one descriptor within
// timeout_ms) and the link layer's pause; a source of pending signals.
using socks_wait_fn = int (*)(int sd, int timeout_ms);
using link_sleep_fn = void (*)(unsigned ms);
using pending_signal_fn = int (*)();
using socks_signal_fn = pending_signal_fn;
using link_signal_fn = pending_signal_fn;

// Address methods of the TAP layer that a module may install. The netsh
// address method gets (actual name, local, netmask (host order), flags) and
// is what --ip-win32 netsh runs; without one that method sets no address
// (the adaptive method's netsh round sends its commands through
// netsh_set_address_and_servers to the network shell, which carries them out
// over netlink). The IPv6 method adds (add = true) or removes the record's
// IPv6 address and on-link route; without one, tap_ipv6_address does that
// itself over rtnetlink.
struct tuntap_t;
using tap_netsh_address_fn = void (*)(const char* actual_name, uint32_t local, uint32_t netmask,
                                      unsigned flags);
using tap_ipv6_address_fn = void (*)(tuntap_t* tt, bool add);

// Delivers a window message for the tunnel object's window handle.
using TunWindowNotify = void (*)(void* window, unsigned message, uintptr_t wparam, intptr_t lparam);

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

    // Proxy clients: the SOCKS readiness wait and the sources of pending
    // signals that end a SOCKS or HTTP proxy exchange (the process latch
    // when null).
    socks_wait_fn socks_wait = nullptr;
    socks_signal_fn socks_pending_signal = nullptr;
    pending_signal_fn http_proxy_pending_signal = nullptr;

    // Link sockets: the pause between polls and connect retries (a real
    // sleep when null) and the source of pending signals (the process latch,
    // then the static signal record, when null).
    link_sleep_fn link_sleep = nullptr;
    link_signal_fn link_pending_signal = nullptr;

    // Tunnel instances: the restart pause (a real sleep, ended early by a
    // signal, when null).
    void (*instance_sleep)(int seconds) = nullptr;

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
