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
# client.out in the run folder). The start-up (back end, Xvfb, sign-in,
# the run folder, the namespaces) is bench/rest/start.sh, shared with
# at_rest.sh. Everything
# started is ended when the script ends, Ctrl-C or error included; the
# namespaces go with the topology driver.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

bench=soak
script=$root/bench/rest/soak.sh
# shellcheck source=bench/rest/start.sh
source "$root/bench/rest/start.sh"

kb() { awk -v k="$2" '$1 == k":" {print $2}' /proc/"$1"/status; }
heap_kb() {
  awk '/\[heap\]/ {h = 1; next} h && /^Rss:/ {print $2; exit} /^[0-9a-f]+-/ {h = 0}' /proc/"$1"/smaps
}

if [[ ${1:-} == --inside ]]; then
  bin=$2 run=$3 cycles=$4 fetches=$5
  rest_start_client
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
headline="$cycles cycles of $fetches page fetches and 200 UDP datagrams"
rest_run "$cycles" "$fetches"
