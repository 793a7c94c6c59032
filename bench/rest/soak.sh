#!/usr/bin/env bash
# Memory over connects: a benchmark run by hand as root, not a test. Starts
# the real qorclient under Xvfb in the topology's client namespace (as
# bench/rest/at_rest.sh does), signs in and connects it from outside
# (qor_road_walk), then runs N cycles of
#   traffic through the tunnel (TCP: the test page fetched M times; UDP: a
#   burst of datagrams to the echo host), disconnect, a settle, one sample,
#   connect again;
# and prints, after each disconnect, the program's resident memory (VmRSS),
# its anonymous part (RssAnon) and its heap (the [heap] mapping's Rss).
# The anonymous memory after the last cycle must not be above the first
# cycle's (a few hundred kB of allocator noise aside). The program's
# mappings after each cycle are kept as smaps-N in the run folder.
#
#   bash bench/rest/soak.sh [--cycles N] [--fetches M] [--client PATH]
#
# N default 20, M default 20. BUILD_DIR (default build/plain).
# QOR_SOAK_MALLOC_STATS=1 adds the allocator's count per arena after each
# cycle (gdb calls malloc_stats in the program; its output goes to
# client.out in the run folder). Everything
# started is ended when the script ends, Ctrl-C or error included; the
# namespaces go with the topology driver.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

uid=10001
token=token-$uid

pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ -n ${pids[i]} ]] || continue
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}

wait_for_line() {
  local file=$1 pattern=$2
  for _ in $(seq 100); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "soak: no \"$pattern\" in $file" >&2
  return 1
}

kb() { awk -v k="$2" '$1 == k":" {print $2}' /proc/"$1"/status; }
heap_kb() {
  awk '/\[heap\]/ {h = 1; next} h && /^Rss:/ {print $2; exit} /^[0-9a-f]+-/ {h = 0}' /proc/"$1"/smaps
}

if [[ ${1:-} == --inside ]]; then
  bin=$2 run=$3 cycles=$4 fetches=$5
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  "$bin/testing/backend/qor_https_backend" --access-server "$QOR_TOPO_ACCESS" > "$run/backend.log" 2>&1 &
  pids+=($!)
  wait_for_line "$run/backend.log" "^ca "
  port=$(sed -n 's/^port //p' "$run/backend.log")
  ca=$(sed -n 's/^ca //p' "$run/backend.log")
  {
    echo "[service]"
    echo "apiHost=127.0.0.1:$port"
    echo "serviceHost=localhost"
    echo "accessServer=$QOR_TOPO_ACCESS"
    echo "accessKey=$QOR_TOPO_ACCESS_KEY"
    echo "caFile=$ca"
    echo "tunnelDnsServer=$QOR_TOPO_DNS"
  } > "$run/app.ini"
  export XDG_RUNTIME_DIR=$run/xdg
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS DISPLAY

  exec 3< <(exec setsid Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  pids+=($!)
  read -r -t 10 display <&3 || { echo "soak: Xvfb did not start" >&2; exit 1; }
  mkdir -p "$run/screenshots"
  DISPLAY=:$display QOR_UI_DUMP=$run/ui-dump.txt "$run/qorclient" > "$run/client.out" 2>&1 &
  client=$!
  pids+=("$client")
  "$bin/testing/xdrive/qor_road_walk" --pid "$client" --dump "$run/ui-dump.txt" --display ":$display" \
    --shots "$run/screenshots" --until connected > "$run/walk.out"
  click() { "$bin/bench/rest/qor_rest_click" --pid "$client" --dump "$run/ui-dump.txt" --display ":$display" "$@"; }
  url="http://$QOR_TOPO_WEB_NAME$QOR_TOPO_WEB_PATH"
  echo "cycle  RSS MB  anon MB  heap MB   (after the disconnect and a 3 s settle)"
  first_anon=""
  for ((c = 1; c <= cycles; c++)); do
    if ((c > 1)); then click --click velmar_before_btn --until velmar_connected_btn; fi
    # TCP: the page M times; UDP: 200 datagrams of 1 kB to the echo host.
    for ((f = 0; f < fetches; f++)); do
      curl -s -o /dev/null --max-time 20 "$url" || echo "soak: fetch $f of cycle $c failed" >&2
    done
    payload=$(head -c 1000 /dev/zero | tr '\0' x)
    exec 4<> "/dev/udp/$QOR_TOPO_ECHO/7"
    for ((d = 0; d < 200; d++)); do printf '%s' "$payload" >&4; done
    exec 4>&-
    click --click velmar_connected_btn --until velmar_before_btn
    sleep 3
    rss=$(kb "$client" VmRSS) anon=$(kb "$client" RssAnon) heap=$(heap_kb "$client")
    # Where the memory is, for comparing cycles: smaps-N in the run folder.
    cp /proc/"$client"/smaps "$run/smaps-$c"
    # QOR_SOAK_MALLOC_STATS=1: the allocator's own count per arena (system
    # bytes, bytes in use), written by the program to run/client.out.
    if [[ ${QOR_SOAK_MALLOC_STATS:-} == 1 ]]; then
      gdb -p "$client" -batch -ex "call (void)malloc_stats()" > /dev/null 2>&1 || echo "soak: no malloc_stats" >&2
    fi
    [[ -n $first_anon ]] || first_anon=$anon
    awk -v c="$c" -v r="$rss" -v a="$anon" -v h="${heap:-0}" \
      'BEGIN {printf "%5d  %6.1f  %7.1f  %7.1f\n", c, r / 1024, a / 1024, h / 1024}'
  done
  awk -v a="$first_anon" -v b="$anon" 'BEGIN {printf "anonymous memory: %.1f MB after the first cycle, %.1f MB after the last (%+.1f MB)\n", a / 1024, b / 1024, (b - a) / 1024}'
  exit 0
fi

cycles=20
fetches=20
client=
while (($#)); do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --fetches) fetches=$2; shift 2 ;;
    --client) client=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--cycles N] [--fetches M] [--client PATH]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "soak.sh: needs root (namespaces, TUN device)" >&2
  exit 2
fi
BUILD_DIR=${BUILD_DIR:-build/plain}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  if command -v ccache >/dev/null; then export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}; fi
  bash scripts/build.sh "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$BUILD_DIR" --target qorclient qor_road_walk qor_rest_click qor_topology qor_https_backend > /dev/null
bin=$(realpath "$BUILD_DIR")
run=$bin/soak-run
rm -rf "$run"
mkdir -p "$run"
client=${client:-$bin/src/program/qorclient}
cp "$client" "$run/qorclient"
echo "soak: $client, $cycles cycles of $fetches page fetches and 200 UDP datagrams; run folder $run"
"$bin/testing/topology/qor_topology" --login "$uid:$token" -- bash "$0" --inside "$bin" "$run" "$cycles" "$fetches" &
topo=$!
trap 'kill -TERM "$topo" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$topo" 2>/dev/null; do
  wait "$topo" || status=$?
done
trap - INT TERM
echo "namespaces removed; status $status; logs in $run"
exit "$status"
