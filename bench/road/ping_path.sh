#!/usr/bin/env bash
# Where a ping waits on our tunnel while an upload runs: runs the road
# bench's driver on our path alone (its pings during one TCP stream, during
# four, then idle), captures the pings at the client's and the gateway's
# TUN devices and their sealed datagrams at both veths, both ways, with the
# kernel's time stamps, and prints each phase's time per stage (the way out
# and the way back, each split between the client and the test gateway, and
# the client's own share of both), a phase beside an
# upload cut to the upload's own start and end (the driver prints them).
# Run as root; a measurement by hand, not a test.
#
#   sudo bash bench/road/ping_path.sh [--driver PATH] [--seconds N] [--gateway fair|fifo]
#
# The capture sockets filter in the kernel (ICMP only on the TUN devices,
# datagrams of a sealed ping's size on the veths), so they add little to
# what they measure; an upload's own packets are not copied to them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver="$here/../../build/plain/bench/road/qor_road_bench"
seconds=12
gateway=fair
while [ $# -gt 0 ]; do
    case "$1" in
        --driver) driver=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --gateway) gateway=$2; shift 2 ;;
        *) echo "usage: $0 [--driver PATH] [--seconds N] [--gateway fair|fifo]" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "run it as root (namespaces, packet sockets)" >&2; exit 1; }
[ -x "$driver" ] || { echo "no driver at $driver: build with bash scripts/build.sh build/plain" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$driver" --only ours --runs 1 --seconds "$seconds" --pings 200 --gateway "$gateway" --ping-bytes 400 >"$work/driver.txt" 2>&1 &
driverPid=$!
pids+=("$driverPid")

# The client's namespace is the driver's own; the gateway's is one it holds open.
clientNs=/proc/$driverPid/ns/net gatewayNs=
for i in $(seq 600); do
    if nsenter --net="$clientNs" ip link show qortap0 >/dev/null 2>&1; then
        for fd in /proc/$driverPid/fd/*; do
            case "$(readlink "$fd" 2>/dev/null)" in net:*)
                if nsenter --net="$fd" ip link show qgw0 >/dev/null 2>&1; then gatewayNs=$fd; break; fi ;;
            esac
        done
        [ -n "$gatewayNs" ] && break
    fi
    kill -0 "$driverPid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$gatewayNs" ] || { cat "$work/driver.txt" >&2; echo "the tunnel did not come up" >&2; exit 1; }

span=$((seconds * 2 + 30))
cap() { nsenter --net="$1" python3 "$here/ping_path.py" capture "$2" "$span" "$work/$3" "$4" "${@:5}" & pids+=($!); }
cap "$clientNs" qortap0 client-tun icmp
cap "$gatewayNs" qgw0 gateway-tun icmp
# The pings carry 400 bytes of data (428 in all; sealed, compressed, some
# 250 to 450): larger than the uploads' acknowledgements (about 150) and a
# game's datagrams (about 200) sealed, smaller than their segments (1,350
# and more); only that band is captured on the veths (tens of thousands of
# acknowledgements a second would overrun the capture).
cap "$clientNs" qc-phys client-wire udp-out 230 1300
cap "$gatewayNs" qs-down gateway-wire udp-in 230 1300
cap "$gatewayNs" qs-down gateway-wire-out udp-out 230 1300
cap "$clientNs" qc-phys client-wire-in udp-in 230 1300
wait "$driverPid" || { cat "$work/driver.txt" >&2; exit 1; }
for p in "${pids[@]:1}"; do wait "$p"; done
pids=()

echo "phases: ping process 1 during one TCP stream, 2 during four, 3 idle"
grep -E 'ours run|during TCP|upload window' "$work/driver.txt" || true
echo
python3 "$here/ping_path.py" report "$work" "$work/driver.txt"
# KEEP=folder keeps the captures and the driver's output for a later report.
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$work"/* "$KEEP"/; fi
