/*
 * Answers help and version requests, and in most cases ends the process afterwards. The help text
 * is a printf template filled from a freshly defaulted options record plus two constants kept
 * here, so most of the numbers it shows follow the record's defaults. That text goes straight to
 * the log's message file, while the shorter answers are sent line by line through TUN_MSG. The
 * version answer is put together from the title, two helpers that return normally, and a few
 * closing lines. The functions that end the process do it through fatal_exit, so anything they
 * hold has to be released before that call.
 */
#include "common/tunproxy/options/usage.h"

#include <cstdio>

#include "common/tunproxy/base/error.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/base/win32.h"

namespace tunproxy {

namespace {

// The TAP extra MTU the text names as the default for TAP devices.
constexpr int kTapMtuExtraDefault = 32;
// Fills the fifth conversion of the text, so --tun-mtu reads "default=1500". Like the TAP constant
// above, it is not taken from the options record that usage() builds, so it does not follow a
// change to the defaults made there and has to be kept in step by hand.
constexpr int kTunMtuDefault = 1500;

// Seven conversions: the title, then the defaults in the order they appear.
const char kUsageMessage[] =
    "%s\n"
    "\n"
    "General Options:\n"
    "--config file   : Read configuration options from file.\n"
    "--help          : Show options.\n"
    "--version       : Show copyright and version information.\n"
    "\n"
    "Tunnel Options:\n"
    "--local host    : Local host name or ip address. Implies --bind.\n"
    "--remote host [port] : Remote host name or ip address.\n"
    "--remote-random : If multiple --remote options specified, choose one randomly.\n"
    "--remote-random-hostname : Add a random string to remote DNS name.\n"
    "--mode m        : Major mode, m = 'p2p' (default, point-to-point).\n"
    "--proto p       : Use protocol p for communicating with peer.\n"
    "                  p = udp (default), tcp-server, or tcp-client\n"
    "--proto-force p : Only consider protocol p in list of connection profiles.\n"
    "                  p = udp6, tcp6-server, or tcp6-client (ipv6)\n"
    "--connect-retry n : For client, number of seconds to wait between\n"
    "                  connection retries (default=%d).\n"
    "--connect-timeout n : For client, connection timeout (in seconds).\n"
    "--connect-retry-max n : Maximum connection attempt retries, default infinite.\n"
    "--http-proxy s p [up] [auth] : Connect to remote host\n"
    "                  through an HTTP proxy at address s and port p.\n"
    "                  If proxy authentication is required,\n"
    "                  up is a file containing username/password on 2 lines.\n"
    "                  auth is the authentication method: 'none' (default), 'basic'.\n"
    "--http-proxy s p 'auto[-nct]' : Like the above directive, but automatically\n"
    "                  determine auth method and query for username/password\n"
    "                  if needed.  auto-nct disables weak proxy auth methods.\n"
    "--http-proxy-retry : Retry indefinitely on HTTP proxy errors.\n"
    "--http-proxy-timeout n : Proxy timeout in seconds, default=5.\n"
    "--http-proxy-option type [parm] : Set extended HTTP proxy options.\n"
    "                  Repeat to set multiple options.\n"
    "                  VERSION version (default=1.0)\n"
    "                  AGENT user-agent\n"
    "--socks-proxy s [p] [up] : Connect to remote host through a Socks5 proxy at\n"
    "                  address s and port p (default port = 1080).\n"
    "                  If proxy authentication is required,\n"
    "                  up is a file containing username/password on 2 lines, or\n"
    "                  'stdin' to prompt for console.\n"
    "--socks-proxy-retry : Retry indefinitely on Socks proxy errors.\n"
    "--resolv-retry n : If hostname resolve fails for --remote, retry\n"
    "                  resolve for n seconds before failing (disabled by default).\n"
    "                  Set n=\"infinite\" to retry indefinitely.\n"
    "--float         : Allow remote to change its IP address/port, such as through\n"
    "                  DHCP (this is the default if --remote is not used).\n"
    "--ipchange cmd  : Run command cmd on remote ip address initial\n"
    "                  setting or change -- execute as: cmd ip-address port#\n"
    "--port port     : TCP/UDP port # for both local and remote.\n"
    "--lport port    : TCP/UDP port # for local (default=%d). Implies --bind.\n"
    "--rport port    : TCP/UDP port # for remote (default=%d).\n"
    "--bind          : Bind to local address and port. (This is the default unless\n"
    "                  --proto tcp-client or --http-proxy or --socks-proxy is used).\n"
    "--nobind        : Do not bind to local address and port.\n"
    "--dev tunX|tapX : tun/tap device (X can be omitted for dynamic device.\n"
    "--dev-type dt   : Which device type are we using? (dt = tun or tap) Use\n"
    "                  this option only if the tun/tap device used with --dev\n"
    "                  does not begin with \"tun\" or \"tap\".\n"
    "--dev-node node : Explicitly set the device node rather than using\n"
    "                  /dev/net/tun, /dev/tun, /dev/tap, etc.\n"
    "--lladdr hw     : Set the link layer address of the tap device.\n"
    "--topology t    : Set --dev tun topology: 'net30', 'p2p', or 'subnet'.\n"
    "--tun-ipv6      : Build tun link capable of forwarding IPv6 traffic.\n"
    "--ifconfig l rn : TUN: configure device to use IP address l as a local\n"
    "                  endpoint and rn as a remote endpoint.  l & rn should be\n"
    "                  swapped on the other peer.  l & rn must be private\n"
    "                  addresses outside of the subnets used by either peer.\n"
    "                  TAP: configure device to use IP address l as a local\n"
    "                  endpoint and rn as a subnet mask.\n"
    "--ifconfig-ipv6 l r : configure device to use IPv6 address l as local\n"
    "                  endpoint (as a /64) and r as remote endpoint\n"
    "--ifconfig-noexec : Don't actually execute ifconfig/netsh command, instead\n"
    "                  pass --ifconfig parms by environment to scripts.\n"
    "--ifconfig-nowarn : Don't warn if the --ifconfig option on this side of the\n"
    "                  connection doesn't match the remote side.\n"
    "--route network [netmask] [gateway] [metric] : Add route to\n"
    "                  routing table after connection is established.\n"
    "                  Multiple routes can be specified.\n"
    "                  netmask default: 255.255.255.255\n"
    "                  gateway default: taken from --route-gateway or --ifconfig\n"
    "                  Specify default by leaving blank or setting to \"nil\".\n"
    "--route-ipv6 network/bits [gateway] [metric] : Add IPv6 route\n"
    "                  to routing table after connection is established.\n"
    "                  Multiple routes can be specified.\n"
    "                  gateway default: taken from --route-ipv6-gateway or --ifconfig\n"
    "--max-routes n  : Specify the maximum number of routes that may be defined\n"
    "                  or pulled from a server.\n"
    "--route-gateway gw|'dhcp' : Specify a default gateway for use with --route.\n"
    "--route-metric m : Specify a default metric for use with --route.\n"
    "--route-delay n [w] : Delay n seconds after connection initiation before\n"
    "                  adding routes (may be 0).  If not specified, routes will\n"
    "                  be added immediately after tun/tap open.  Wait\n"
    "                  up to w seconds for the TUN/TAP adapter to come up.\n"
    "--route-up cmd  : Run command cmd after routes are added.\n"
    "--route-pre-down cmd : Run command cmd before routes are removed.\n"
    "--route-noexec  : Don't add routes automatically.  Instead pass routes to\n"
    "                  --route-up script using environmental variables.\n"
    "--route-nopull  : When used with --client or --pull, accept options pushed\n"
    "                  by server EXCEPT for routes and dhcp options.\n"
    "--allow-pull-fqdn : Allow client to pull DNS names from server for\n"
    "                  --ifconfig, --route, and --route-gateway.\n"
    "--redirect-gateway [flags] : Automatically execute routing\n"
    "                  commands to redirect all outgoing IP traffic through the\n"
    "                  VPN.  Add 'local' flag if both peers are directly\n"
    "                  connected via a common subnet, such as with WiFi.\n"
    "                  Add 'def1' flag to set default route using 0.0.0.0/1\n"
    "                  and 128.0.0.0/1 rather than 0.0.0.0/0.  Add 'bypass-dhcp'\n"
    "                  flag to add a direct route to DHCP server, bypassing tunnel.\n"
    "                  Add 'bypass-dns' flag to similarly bypass tunnel for DNS.\n"
    "--redirect-private [flags] : Like --redirect-gateway, but omit actually changing\n"
    "                  the default gateway.  Useful when pushing private subnets.\n"
    "--client-nat snat|dnat network netmask alias : on client add\n"
    "                  1-to-1 NAT rule.\n"
    "--setenv name value : Set a custom environmental variable to pass to script.\n"
    "--setenv FORWARD_COMPATIBLE 1 : Relax config file syntax checking to allow\n"
    "                  directives for future versions to be ignored.\n"
    "--ignore-unkown-option opt1 opt2 ... : Relax config file syntax.\n"
    "                  Allow these options to be ignored when unknown\n"
    "--script-security level : Where level can be:\n"
    "                  0 -- strictly no calling of external programs\n"
    "                  1 -- (default) only call built-ins such as ifconfig\n"
    "                  2 -- allow calling of built-ins and scripts\n"
    "                  3 -- allow password to be passed to scripts via env\n"
    "--shaper n      : Restrict output to peer to n bytes per second.\n"
    "--keepalive n m : Helper option for setting timeouts in server mode.  Send\n"
    "                  ping once every n seconds, restart if ping not received\n"
    "                  for m seconds.\n"
    "--inactive n [bytes] : Exit after n seconds of activity on tun/tap device\n"
    "                  produces a combined in/out byte count < bytes.\n"
    "--ping-exit n   : Exit if n seconds pass without reception of remote ping.\n"
    "--ping-restart n : Restart if n seconds pass without reception of\n"
    "                  remote ping.\n"
    "--ping-timer-rem : Run the --ping-exit/--ping-restart timer only if we have a\n"
    "                  remote address.\n"
    "--ping n        : Ping remote once every n seconds over TCP/UDP port.\n"
    "--fast-io       : (experimental) Optimize TUN/TAP/UDP writes.\n"
    "--remap-usr1 s  : On SIGUSR1 signals, remap signal (s='SIGHUP' or 'SIGTERM').\n"
    "--persist-tun   : Keep tun/tap device open across SIGUSR1 or --ping-restart.\n"
    "--persist-remote-ip : Keep remote IP address across SIGUSR1 or --ping-restart.\n"
    "--persist-local-ip : Keep local IP address across SIGUSR1 or --ping-restart.\n"
    "--persist-key   : Don't re-read key file across SIGUSR1 or --ping-restart.\n"
    "--passtos       : TOS passthrough (applies to IPv4 only).\n"
    "--tun-mtu n     : Take the tun/tap device MTU to be n and derive the\n"
    "                  TCP/UDP MTU from it (default=%d).\n"
    "--tun-mtu-extra n : Assume that tun/tap device might return as many\n"
    "                  as n bytes more than the tun-mtu size on read\n"
    "                  (default TUN=0 TAP=%d).\n"
    "--link-mtu n    : Take the TCP/UDP device MTU to be n and derive the tun MTU\n"
    "                  from it.\n"
    "--mtu-disc type : Should we do Path MTU discovery on TCP/UDP channel?\n"
    "       : 'no'    -- Never send DF (Don't Fragment) frames\n"
    "       : 'maybe' -- Use per-route hints\n"
    "       : 'yes'   -- Always DF (Don't Fragment)\n"
    "--mtu-test      : Empirically measure and report MTU.\n"
    "--fragment max  : Enable internal datagram fragmentation so that no UDP\n"
    "                  datagrams are sent which are larger than max bytes.\n"
    "                  Adds 4 bytes of overhead per datagram.\n"
    "--mssfix [n]    : Set upper bound on TCP MSS, default = tun-mtu size\n"
    "                  or --fragment max value, whichever is lower.\n"
    "--sndbuf size   : Set the TCP/UDP send buffer size.\n"
    "--rcvbuf size   : Set the TCP/UDP receive buffer size.\n"
    "--txqueuelen n  : Set the tun/tap TX queue length to n.\n"
    "--mlock         : Disable Paging -- ensures key material and tunnel\n"
    "                  data will never be written to disk.\n"
    "--up cmd        : Run command cmd after successful tun device open.\n"
    "                  Execute as: cmd tun/tap-dev tun-mtu link-mtu \\\n"
    "                              ifconfig-local-ip ifconfig-remote-ip\n"
    "                  (pre --user or --group UID/GID change)\n"
    "--up-delay      : Delay tun/tap open and possible --up script execution\n"
    "                  until after TCP/UDP connection establishment with peer.\n"
    "--down cmd      : Run command cmd after tun device close.\n"
    "                  (post --user/--group UID/GID change and/or --chroot)\n"
    "                  (command parameters are same as --up option)\n"
    "--down-pre      : Run --down command before TUN/TAP close.\n"
    "--up-restart    : Run up/down commands for all restarts including those\n"
    "                  caused by --ping-restart or SIGUSR1\n"
    "--user user     : Set UID to user after initialization.\n"
    "--group group   : Set GID to group after initialization.\n"
    "--chroot dir    : Chroot to this directory after initialization.\n"
    "--cd dir        : Change to this directory before initialization.\n"
    "--daemon [name] : Become a daemon after initialization.\n"
    "                  The optional 'name' parameter will be passed\n"
    "                  as the program name to the system logger.\n"
    "--syslog [name] : Output to syslog, but do not become a daemon.\n"
    "                  See --daemon above for a description of the 'name' parm.\n"
    "--inetd [name] ['wait'|'nowait'] : Run as an inetd or xinetd\n"
    "                  server.  See --daemon above for a description of the\n"
    "                  'name' parm.\n"
    "--log file      : Output log to file which is created/truncated on open.\n"
    "--log-append file : Append log to file, or create file if nonexistent.\n"
    "--suppress-timestamps : Don't log timestamps to stdout/stderr.\n"
    "--writepid file : Write main process ID to file.\n"
    "--nice n        : Change process priority (>0 = lower, <0 = higher).\n"
    "--echo [parms ...] : Echo parameters to log output.\n"
    "--verb n        : Set output verbosity to n (default=%d):\n"
    "                  (Level 3 is recommended if you want a good summary\n"
    "                  of what's happening without being swamped by output).\n"
    "       : 0 -- no output except fatal errors\n"
    "       : 1 -- startup info + connection initiated messages +\n"
    "                                non-fatal encryption & net errors\n"
    "       : 2,3 -- show TLS negotiations & route info\n"
    "       : 4 -- show parameters\n"
    "       : 5 -- show 'RrWw' chars on console for each packet sent\n"
    "                                and received from TCP/UDP (caps) or tun/tap (lc)\n"
    "       : 6 to 11 -- debug messages of increasing verbosity\n"
    "--mute n        : Log at most n consecutive messages in the same category.\n"
    "--status file n : Write operational status to file every n seconds.\n"
    "--status-version [n] : Choose the status file format version number.\n"
    "                  Currently, n can be 1, 2, or 3 (default=1).\n"
    "--disable-occ   : Disable options consistency check between peers.\n"
    "--gremlin mask  : Special stress testing mode (for debugging only).\n"
    "\n"
    "General Standalone Options:\n"
    "--show-gateway  : Show info about default gateway.\n";

}  // namespace

// Works in a fixed order: build a default record, print from it, free it, end the process. The
// record holds defaults only, so the numbers in the text are those that apply when nothing is
// configured, not values a caller has already parsed from a command line or a file. Callers need
// no cleanup path after this call, because control does not come back to them.
void usage() {
    // A record of its own, so the options a caller may be half way through filling are neither
    // read nor changed by asking for help.
    options o;
    // Has to run before the print, which reads connect_retry_seconds, both ports and verbosity
    // from this record.
    options_set_defaults(&o);
    // A null message file skips only the print and the flush. The record is still freed and the
    // process still ends, so a run without that file stops here with no help text written.
    if (FILE* fp = log_file_get()) {
        // The arguments are matched to the conversions purely by position: title, --connect-retry,
        // --lport, --rport, --tun-mtu, the TAP value of --tun-mtu-extra, --verb. An option with a
        // new %d in the middle of the text needs its argument at the same place in this list. Two
        // swapped integers would still compile and print, but under the wrong options: exchanging
        // the two constants would show an MTU of 32 and a TAP extra of 1500. A literal percent
        // sign in the text has to be written as %%.
        std::fprintf(fp, kUsageMessage, TUNNEL_TITLE, o.ce.connect_retry_seconds, o.ce.local_port,
                     o.ce.remote_port, kTunMtuDefault, kTapMtuExtraDefault, o.verbosity);
        // Pushes the text out of the stdio buffer at once, so that its appearance does not depend
        // on how the process is shut down a few steps later.
        std::fflush(fp);
    }
    // Stands after the print, which still reads the record, and before fatal_exit, since no
    // statement after that call is reached.
    options_gc_free(&o);
    // The function is declared [[noreturn]], so this call must not come back: running off the end
    // of such a function is undefined behaviour. The value 1 is the same one usage_small and
    // usage_version pass, so it does not tell the three answers apart.
    fatal_exit(1);
}

// The short counterpart of usage(): it builds no options record and opens no arena, so there is
// nothing to free before the process ends. It also does not need the message file itself, because
// the line goes through TUN_MSG.
void usage_small() {
    // Severity and layout flag travel in one argument, so they are joined with a bitwise or. This
    // hint is logged as a warning, whereas the version lines below use level 1.
    TUN_MSG(LOG_WARNING | LOG_PLAIN_LINE, "Use --help for more information.");
    // Needed even though the hint is already logged: callers rely on the [[noreturn]] declaration
    // and may have no code of their own to stop after a bad option.
    fatal_exit(1);
}

// Logs one line and returns, which usage_version relies on to carry on with the lines that follow.
// It takes no state from the caller, so it can also be called on its own.
void library_versions_show() {
    // The three strings are joined with nothing between them, so any text passed here has to bring
    // its own separator. For example "A" and "B" would come out as "AB", while "A" and ", B" would
    // read "A, B".
    TUN_MSG(1u | LOG_PLAIN_LINE, "library versions: %s%s%s", "", "", "");
}

// Keeps the memory for the version text to itself: the arena is created here and passed to
// windows_version_text, so the caller neither supplies one nor frees a result. Like
// library_versions_show it returns normally and can be used apart from usage_version.
void windows_version_show() {
    // Declared as a named local ahead of the log call so that the arena outlives the text passed
    // to %s. The pointer must not be kept or returned beyond this function.
    gc_scope gc;
    // The text is built while the arguments are evaluated and used up within the same statement,
    // so no copy is needed.
    TUN_MSG(1u | LOG_PLAIN_LINE, "Windows version %s", windows_version_text(gc.get()));
}

// The lines come out in call order: title, library versions, system version, then the closing
// lines. Each is a separate log message rather than one block, so a line added here should carry
// the same level and LOG_PLAIN_LINE flag, or it may be filtered or laid out differently from its
// neighbours.
void usage_version() {
    // The title is passed as an argument and not as the format itself, so a percent sign in it
    // would be printed as it stands. The help text starts with the same constant, which keeps the
    // two answers in agreement.
    TUN_MSG(1u | LOG_PLAIN_LINE, "%s", TUNNEL_TITLE);
    // Both helpers have to return for the closing lines to appear, so neither may take over ending
    // the process.
    library_versions_show();
    windows_version_show();
    // This string and the next are formats without arguments, so a percent sign added to either
    // would be taken as the start of a conversion and would need doubling.
    TUN_MSG(1u | LOG_PLAIN_LINE, "Written by the qorclient developers.");
    TUN_MSG(1u | LOG_PLAIN_LINE, "Part of the qorclient tunnel engine.");
    TUN_MSG(1u | LOG_PLAIN_LINE, "Compile time defines: %s", "N/A");
    // Comes last because nothing after it runs; a line to be added to the version output belongs
    // above it.
    fatal_exit(1);
}

}  // namespace tunproxy
