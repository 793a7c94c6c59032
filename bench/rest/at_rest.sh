#!/usr/bin/env bash
# The program at rest: a benchmark run by hand as root, not a test. Starts
# the real qorclient under Xvfb in the topology's client namespace (the
# gateway-mode access server and the test back end as in scripts/run.sh),
# signs in and connects it from outside (qor_road_walk), then samples it
# from /proc over three bounded phases:
#   1. connected, window shown (the connection clock running);
#   2. connected, window iconified (its own minimise button);
#   3. disconnected (disconnect pressed), at rest.
# Per phase: CPU (utime+stime over wall time, % of one core), resident
# memory (VmRSS every few seconds: first, max, last), threads, descriptors,
# wake-ups (voluntary+involuntary context switches per second, all threads)
# and the threads that woke most. The program's own child processes (the
# resolver guard while connected) count with it: their threads are in the
# CPU, wake-up, thread and descriptor figures, and each is listed.
#
#   bash bench/rest/at_rest.sh [--seconds N] [--client PATH]
#
# N per phase, default 60. --client measures another qorclient binary (an
# older build, to compare) with this build's helpers. The start-up is
# bench/rest/start.sh, shared with soak.sh. BUILD_DIR (default
# build/plain). Everything started is ended when the script ends, Ctrl-C or
# error included; the namespaces go with the topology driver.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

bench=at_rest
rest_folder=rest-run
script=$root/bench/rest/at_rest.sh
# shellcheck source=bench/rest/start.sh
source "$root/bench/rest/start.sh"

# PID and its descendants, one a line (the program's child processes).
process_tree() {
  local pid=$1 kid
  echo "$pid"
  for kid in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    process_tree "$kid"
  done
}

# One line per thread of PID and of its child processes: tid, CPU ticks
# (utime+stime), context switches (voluntary+involuntary), name.
threads_snapshot() {
  local pid=$1 p t ticks sw name wchan
  for t in $(for p in $(process_tree "$pid"); do echo /proc/"$p"/task/*; done); do
    ticks=$(sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}') || continue
    sw=$(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null) || continue
    name=$(tr ' ' '_' < "$t/comm" 2>/dev/null) || continue
    # Where it sleeps (kernel function): tells the poll loop from a timer
    # wait or a lock.
    wchan=$(cat "$t/wchan" 2>/dev/null) || wchan=-
    [[ -n $ticks ]] && echo "${t##*/} $ticks $sw $name ${wchan:--}"
  done
}

rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

# Samples PID for SECONDS and prints the phase's row and its busiest threads.
sample_phase() {
  local pid=$1 seconds=$2 label=$3 hz before after t0 t1 rss first max last n
  hz=$(getconf CLK_TCK)
  before=$(threads_snapshot "$pid")
  t0=$(date +%s.%N)
  first=$(rss_kb "$pid")
  max=$first
  n=0
  while ((n < seconds)); do
    sleep 5
    n=$((n + 5))
    rss=$(rss_kb "$pid")
    ((rss > max)) && max=$rss
  done
  last=$(rss_kb "$pid")
  after=$(threads_snapshot "$pid")
  t1=$(date +%s.%N)
  local fds=0 nthreads=0 anon p kids=""
  anon=$(awk '/^RssAnon/ {print $2}' /proc/"$pid"/status)
  # Threads and descriptors of the program and of its child processes.
  for p in $(process_tree "$pid"); do
    fds=$((fds + $(ls /proc/"$p"/fd 2>/dev/null | wc -l)))
    nthreads=$((nthreads + $(awk '/^Threads/ {print $2}' /proc/"$p"/status 2>/dev/null || echo 0)))
    [[ $p == "$pid" ]] && continue
    kids+="      child ${p} $(tr ' ' '_' < /proc/"$p"/comm 2>/dev/null): $(awk '/^Threads/ {print $2}' /proc/"$p"/status 2>/dev/null) threads, $(ls /proc/"$p"/fd 2>/dev/null | wc -l) fds"$'\n'
  done
  # Threads present at both ends are compared; one that came or went in
  # between counts from zero (a new one) or not at all (a gone one).
  awk -v hz="$hz" -v dt="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" -v label="$label" -v first="$first" -v max="$max" \
    -v last="$last" -v fds="$fds" -v anon="$anon" -v nthreads="$nthreads" '
    FNR == NR { bt[$1] = $2; bs[$1] = $3; next }
    {
      dtk = $2 - bt[$1]; dsw = $3 - bs[$1]
      ticks += dtk; sw += dsw
      row[$1] = sprintf("      thread %-8s %-16s %7.2f wake-ups/s  %6.3f%% CPU  sleeps in %s", $1, $4, dsw / dt,
        100 * dtk / hz / dt, $5)
      key[$1] = dsw
    }
    END {
      printf "%-28s %6.3f%% CPU  RSS %5.1f/%5.1f/%5.1f MB (anon %5.1f)  %3d threads  %3d fds  %7.2f wake-ups/s  (%.0f s)\n",
        label, 100 * ticks / hz / dt, first / 1024, max / 1024, last / 1024, anon / 1024, nthreads, fds, sw / dt, dt
      for (shown = 0; shown < 4; shown++) {
        best = ""; for (t in key) if (best == "" || key[t] > key[best]) best = t
        if (best == "" || key[best] == 0) break
        print row[best]; delete key[best]
      }
    }' <(echo "$before") <(echo "$after")
  printf '%s' "$kids"
}

if [[ ${1:-} == --inside ]]; then
  bin=$2 run=$3 seconds=$4
  rest_start_client

  echo
  echo "phase                        CPU (1 core)  RSS first/max/last (anonymous, last)   threads  fds  wake-ups"
  # The walk's last screenshot and dump are a few ms old: a short settle.
  sleep 5
  sample_phase "$client" "$seconds" "connected, window shown"
  click --click btn_min
  sleep 5
  sample_phase "$client" "$seconds" "connected, window iconified"
  click --click velmar_connected_btn --until velmar_before_btn
  # The close of the tunnel (routes, DNS filter, adapter) is over well
  # within this settle.
  sleep 10
  sample_phase "$client" "$seconds" "disconnected, at rest"
  exit 0
fi

seconds=60
client=
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --client) client=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--client PATH]" >&2; exit 2 ;;
  esac
done
if [[ -n $client && ! -x $client ]]; then
  echo "at_rest: no program at $client" >&2
  exit 2
fi
((seconds >= 5)) || { echo "at_rest: --seconds is at least 5" >&2; exit 2; }
headline="$seconds s per phase"
rest_run "$seconds"
