#!/usr/bin/env bash
# Our tunnel beside wireguard-go in the gateway topology, in one run: builds
# the driver, runs it as root, prints its table and the ratios (each figure
# the median of --runs runs of its path, three by default) with the load
# average. A benchmark run by hand, not a test.
#
#   bash bench/road/compare.sh [--seconds N] [--udp-rate 200M] [--pings N] [--runs 3]
#
# BUILD_DIR (default build/plain) is the build folder to use. The driver
# makes its own namespaces, held by it alone; this script kills the driver's
# whole process group when it ends, so nothing outlives the run, even on
# Ctrl-C or an error.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/plain}

if [[ $(id -u) -ne 0 ]]; then
  echo "compare.sh: needs root (namespaces, TUN devices)" >&2
  exit 2
fi
for tool in iperf3 ping wireguard-go wg ip nft; do
  if ! command -v "$tool" >/dev/null; then
    echo "compare.sh: $tool is missing; run scripts/install-deps.sh" >&2
    exit 2
  fi
done

if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  if command -v ccache >/dev/null; then export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}; fi
  bash scripts/build.sh "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target qor_road_bench >/dev/null

# The program under test writes its log ("app.log", rotated at 64 MB) in the
# current directory: a scratch folder, removed at the end.
scratch=$(mktemp -d)
driver_bin=$(realpath "$BUILD_DIR/bench/road/qor_road_bench")

# The driver leads a process group of its own (setsid does not fork here:
# a background job of a script is no group leader); everything it starts
# (iperf3, ping, wireguard-go) is in that group.
(cd "$scratch" && exec setsid "$driver_bin" "$@") &
driver=$!
cleanup() {
  trap - EXIT INT TERM
  kill -TERM -- "-$driver" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 -- "-$driver" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL -- "-$driver" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM
status=0
wait "$driver" || status=$?
cleanup
exit "$status"
