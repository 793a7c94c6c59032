#!/usr/bin/env bash
# Our tunnel beside wireguard-go in the gateway topology, in one run: builds
# the driver, runs it as root, prints its table and the ratios (each figure
# the median of --runs runs of its path, three by default) with the load
# average. A benchmark run by hand, not a test.
#
#   bash bench/road/compare.sh [--log-cases [--rounds N]] [--seconds N] [--udp-rate 200M] [--pings N] [--runs 3]
#
# --log-cases then measures our tunnel again, right after, in three more
# cases of the engine's log (app.log in the current folder of the driver):
#   off     the engine's verbosity 0 (no per-packet lines);
#   full    app.log on a file system that is full (a 1 MiB tmpfs filled up,
#           mounted in a mount namespace of the run's own);
#   fifo    app.log a FIFO whose reader holds it open and never reads;
# and prints one table of all of them, each beside the normal run and
# wireguard-go.
#
# --rounds N (with --log-cases) measures the cases side by side instead: N
# rounds, each one run of our tunnel with the log normal, then off, full and
# fifo, then one of wireguard-go, so that a change of the machine's load
# during the run falls on all of them alike; the table gives the medians of
# the rounds (the bare path is left out). AGAINST=path adds a second driver
# binary (an older build, say) to each round, its four cases run right
# before ours, so that two builds are compared side by side too.
#
# --rounds N with AGAINST=path (without --log-cases): N rounds, each one
# run of the other build's tunnel, then ours, then wireguard-go; every run's
# figures, the ones during the uploads too, printed by case.
#
# BUILD_DIR (default build/plain) is the build folder to use; DRIVER, when
# set, is a driver binary to run as it is (an older build, say). The driver
# makes its own namespaces, held by it alone; this script kills the
# driver's whole process group when it ends, so nothing outlives the run,
# even on Ctrl-C or an error.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/plain}

logCases=0
rounds=0
args=()
while (($#)); do
  case $1 in
    --log-cases) logCases=1 ;;
    --rounds)
      rounds=${2:-}
      [[ $rounds =~ ^[1-9][0-9]?$ ]] || { echo "compare.sh: --rounds takes a number from 1 to 99" >&2; exit 2; }
      shift
      ;;
    *) args+=("$1") ;;
  esac
  shift
done
if ((rounds && !logCases)) && [[ -z ${AGAINST:-} ]]; then
  echo "compare.sh: --rounds goes with --log-cases or AGAINST" >&2
  exit 2
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "compare.sh: needs root (namespaces, TUN devices)" >&2
  exit 2
fi
for tool in iperf3 ping wireguard-go wg ip nft unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "compare.sh: $tool is missing; run scripts/install-deps.sh" >&2
    exit 2
  fi
done

if [[ -n ${DRIVER:-} ]]; then
  driver_bin=$(realpath "$DRIVER")
else
  if [[ ! -f $BUILD_DIR/build.ninja ]]; then
    if command -v ccache >/dev/null; then export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}; fi
    bash scripts/build.sh "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target qor_road_bench >/dev/null
  driver_bin=$(realpath "$BUILD_DIR/bench/road/qor_road_bench")
fi

# The program under test writes its log ("app.log", rotated at 64 MB) in the
# current directory: a scratch folder, removed at the end.
scratch=$(mktemp -d)
driver=
holder=
cleanup() {
  trap - EXIT INT TERM
  if [[ -n $driver ]]; then
    kill -TERM -- "-$driver" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 -- "-$driver" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL -- "-$driver" 2>/dev/null || true
  fi
  if [[ -n $holder ]]; then kill -KILL "$holder" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# run NAME SETUP [driver args...]: the driver in its own folder and process
# group, in a mount namespace of its own after SETUP (a shell text run
# there, in the folder) made the log's case; its output kept as NAME.txt.
# The folder is named by the case: NAME up to its first dot, without the
# "against-" of the second driver (the rounds' runs of a case share it).
run() {
  local name=$1 setup=$2
  shift 2
  local base=${name%%.*}
  local dir=$scratch/${base#against-}
  mkdir -p "$dir"
  # The driver leads a process group of its own (setsid does not fork here:
  # a background job of a script is no group leader); everything it starts
  # (iperf3, ping, wireguard-go) is in that group.
  (cd "$dir" && exec setsid unshare -m --propagation private bash -c "$setup"'
     exec "$0" "$@"' "${bin:-$driver_bin}" "$@") > >(tee "$scratch/$name.txt") &
  driver=$!
  local status=0
  wait "$driver" || status=$?
  driver=
  return "$status"
}

status=0
fullSetup='mount -t tmpfs -o size=1m,mode=0700 tmpfs . && cd "$PWD" || exit 2
     head -c 2097152 /dev/zero > filler 2>/dev/null
     [[ $(df --output=avail -B1 . | tail -1) -lt 8192 ]] || { echo "the tmpfs did not fill" >&2; exit 2; }'
startHolder() {
  mkdir -p "$scratch/fifo"
  [[ -p $scratch/fifo/app.log ]] || mkfifo "$scratch/fifo/app.log"
  # Holds the FIFO open for reading (read and write, so the open does not
  # wait for a writer) and reads nothing.
  bash -c 'exec 3<>"$1"; exec sleep 100000' _ "$scratch/fifo/app.log" &
  holder=$!
}
stopHolder() {
  { kill -KILL "$holder" && wait "$holder"; } 2>/dev/null || true
  holder=
}

if ((rounds && !logCases)); then
  # Two builds side by side: N rounds, each one run of AGAINST's tunnel,
  # then ours, then wireguard-go, so that a change of the machine's load
  # falls on all of them alike. Each run's lines are printed by case.
  against=$(realpath "$AGAINST")
  for ((r = 1; r <= rounds; r++)); do
    echo
    echo "round $r of $rounds"
    bin=$against
    run "against.r$r" "" --only ours --runs 1 "${args[@]}" || status=$?
    bin=
    run "ours.r$r" "" --only ours --runs 1 "${args[@]}" || status=$?
    run "wg.r$r" "" --only wg --runs 1 "${args[@]}" || status=$?
  done
  echo
  for c in against ours wg; do
    echo "== $c (${c/against/AGAINST}), one run per round:"
    cat "$scratch/$c".r*.txt | grep -E '^  [a-z-]+ run 1:|^    during TCP' || true
  done
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  cleanup
  exit "$status"
fi

if ((rounds)); then
  against=
  if [[ -n ${AGAINST:-} ]]; then against=$(realpath "$AGAINST"); fi
  # The four cases of the log with the driver `bin`, their files named
  # PREFIX<case>.r<round>.
  logCasesOnce() {
    local prefix=$1 r=$2
    run "${prefix}normal.r$r" "" --only ours --runs 1 "${args[@]}" || status=$?
    run "${prefix}off.r$r" "" --only ours --runs 1 --engine-verbosity 0 "${args[@]}" || status=$?
    run "${prefix}full.r$r" "$fullSetup" --only ours --runs 1 "${args[@]}" || status=$?
    run "${prefix}fifo.r$r" "" --only ours --runs 1 "${args[@]}" || status=$?
  }
  startHolder
  for ((r = 1; r <= rounds; r++)); do
    echo
    echo "round $r of $rounds"
    if [[ -n $against ]]; then
      bin=$against
      logCasesOnce against- "$r"
      bin=
    fi
    logCasesOnce "" "$r"
    run "wg.r$r" "" --only wg --runs 1 "${args[@]}" || status=$?
  done
  stopHolder
  # FIELD of the runs of CASE (each round's one "run 1" line), their median.
  # Fields: 1 TCP one stream, 2 TCP four streams, 3 UDP loss.
  medianOf() {
    cat "$scratch/$1".r*.txt | sed -nE 's/^  [a-z-]+ run 1: TCP ([0-9.]+) \/ ([0-9.]+) Mbit\/s, UDP [0-9.]+ Mbit\/s received \(([0-9.]+) % lost\).*/\1 \2 \3/p' |
      awk -v f="$2" '{ print $f }' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
  echo
  echo "medians of $rounds rounds, each case once per round:"
  echo "| case | TCP 1 stream (Mbit/s) | TCP 4 streams (Mbit/s) | UDP loss (%) | TCP 1 / 4 against normal | TCP 1 / 4 against log off | TCP 1 / 4 against wireguard-go |"
  echo "|---|---|---|---|---|---|---|"
  w1=$(medianOf wg 1) w4=$(medianOf wg 2)
  for who in ${against:+against-} ""; do
    n1=$(medianOf "${who}normal" 1) n4=$(medianOf "${who}normal" 2)
    o1=$(medianOf "${who}off" 1) o4=$(medianOf "${who}off" 2)
    for c in normal off full fifo; do
      t1=$(medianOf "$who$c" 1) t4=$(medianOf "$who$c" 2) l=$(medianOf "$who$c" 3)
      echo "| ${who:+AGAINST, }ours, log $c | $t1 | $t4 | $l | $(ratio "$t1" "$n1") / $(ratio "$t4" "$n4") | $(ratio "$t1" "$o1") / $(ratio "$t4" "$o4") | $(ratio "$t1" "$w1") / $(ratio "$t4" "$w4") |"
    done
  done
  echo "| wireguard-go | $w1 | $w4 | $(medianOf wg 3) | | | |"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  cleanup
  exit "$status"
fi

run normal "" "${args[@]}" || status=$?

if ((logCases)); then
  echo
  echo "log case off: the engine's verbosity 0"
  run off "" --only ours --engine-verbosity 0 "${args[@]}" || status=$?

  echo
  echo "log case full: app.log on a full file system"
  run full "$fullSetup" --only ours "${args[@]}" || status=$?

  echo
  echo "log case fifo: app.log a FIFO whose reader never reads"
  startHolder
  run fifo "" --only ours "${args[@]}" || status=$?
  stopHolder

  # One table: each figure of our tunnel in each case, beside the normal run
  # and wireguard-go (from the normal run's table).
  figure() { # FILE ROW FIELD: a cell of the driver's table (field 4: ours, 5: wireguard-go)
    awk -F'|' -v row="$2" -v col="$3" 'index($0, "| " row " |") == 1 { gsub(/ /, "", $col); print $col; exit }' "$1"
  }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
  echo
  echo "| case | TCP 1 stream (Mbit/s) | TCP 4 streams (Mbit/s) | UDP loss (%) | TCP 1 / 4 against normal | TCP 1 / 4 against wireguard-go |"
  echo "|---|---|---|---|---|---|"
  n1=$(figure "$scratch/normal.txt" "TCP 1 stream (Mbit/s)" 4)
  n4=$(figure "$scratch/normal.txt" "TCP 4 streams (Mbit/s)" 4)
  w1=$(figure "$scratch/normal.txt" "TCP 1 stream (Mbit/s)" 5)
  w4=$(figure "$scratch/normal.txt" "TCP 4 streams (Mbit/s)" 5)
  wl=$(figure "$scratch/normal.txt" "UDP loss (%)" 5)
  for c in normal off full fifo; do
    t1=$(figure "$scratch/$c.txt" "TCP 1 stream (Mbit/s)" 4)
    t4=$(figure "$scratch/$c.txt" "TCP 4 streams (Mbit/s)" 4)
    l=$(figure "$scratch/$c.txt" "UDP loss (%)" 4)
    echo "| ours, log $c | $t1 | $t4 | $l | $(ratio "$t1" "$n1") / $(ratio "$t4" "$n4") | $(ratio "$t1" "$w1") / $(ratio "$t4" "$w4") |"
  done
  echo "| wireguard-go | $w1 | $w4 | $wl | | |"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
cleanup
exit "$status"
