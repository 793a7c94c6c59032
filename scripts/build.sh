#!/usr/bin/env bash
# build.sh DIR [cmake args...]: configure (once) and build into DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=${QOR_JOBS:-$(nproc)}
# Everything unless told otherwise: a folder the run command configured
# without its tests and benchmarks gets them back.
defaults=()
[[ " $* " == *" -DQOR_TESTS="* ]] || defaults+=(-DQOR_TESTS=ON)
[[ " $* " == *" -DQOR_BENCH="* ]] || defaults+=(-DQOR_BENCH=ON)
cmake -S "$root" -B "$dir" -G Ninja "${defaults[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs" ${QOR_TARGET:+--target $QOR_TARGET}
