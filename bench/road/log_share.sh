#!/usr/bin/env bash
# How much of each busy thread of our tunnel the engine's log takes: one
# `--only ours --runs 1` run of the road driver under `perf record` (the
# software clock, whole call chains), then, per thread, its samples and the
# share of them whose call chain is inside the log's writer
# (`log_message_va`: formatting, time text, escaping, queueing or, in older
# builds, writing the line). A benchmark run by hand, as root.
#
#   bash bench/road/log_share.sh [--seconds 3] [driver args...]
#
# DRIVER, when set, is the driver binary to run (an older build, say);
# otherwise BUILD_DIR's (default build/plain) is built and run.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/plain}
if [[ $(id -u) -ne 0 ]]; then
  echo "log_share.sh: needs root" >&2
  exit 2
fi
command -v perf >/dev/null || {
  echo "log_share.sh: perf is missing (linux-perf)" >&2
  exit 2
}
if [[ -n ${DRIVER:-} ]]; then
  driver_bin=$(realpath "$DRIVER")
else
  cmake --build "$BUILD_DIR" --target qor_road_bench >/dev/null
  driver_bin=$(realpath "$BUILD_DIR/bench/road/qor_road_bench")
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && perf record -q -o perf.data -e cpu-clock -F 250 --call-graph dwarf,16384 -- \
  "$driver_bin" --only ours --runs 1 --seconds 3 "$@" > driver.txt 2>&1) || true
grep -E "ours run" "$scratch/driver.txt" || true
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# perf script: a header line per sample (thread name, pid/tid, ...), its
# frames one per line, a blank line after each.
# The log's own thread is listed whatever its share (it does the work the
# others hand it); then, for the busiest thread, the functions its log
# samples were in (the innermost frame).
perf script -i "$scratch/perf.data" -F comm,tid,ip,sym 2>/dev/null | awk '
  /^[^ \t]/ { name = $1; for (i = 2; i < NF && $i !~ /^[0-9]+$/; i++) name = name " " $i; tid = $i; inlog = 0; leaf = ""; next }
  /log_message_va/ { inlog = 1 }
  /^[ \t]/ { if (leaf == "") { leaf = substr($0, index($0, $2)); sub(/\([^()]*\)( const)?$/, "", leaf) } next }
  /^$/ { if (tid != "") { n[tid]++; who[tid] = name; if (inlog) { l[tid]++; in_leaf[tid, leaf]++ } total++ }; tid = ""; next }
  END {
    printf "| thread | samples | in the log | share |\n|---|---|---|---|\n"
    for (t in n) {
      if (n[t] >= total / 50 || who[t] == "qor-log") printf "| %s (%s) | %d | %d | %.1f %% |\n", who[t], t, n[t], l[t], 100 * l[t] / n[t]
      if (n[t] > most) { most = n[t]; busiest = t }
    }
    printf "\nthe log samples of the busiest thread (%s), by innermost function:\n", busiest
    for (k in in_leaf) { split(k, part, SUBSEP); if (part[1] == busiest) printf "  %5d %s\n", in_leaf[k], part[2] | "sort -rn | head -12" }
  }'
