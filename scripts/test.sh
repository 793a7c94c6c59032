#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs every test:
#   0. every C++ file as the root .clang-format makes it (scripts/check-format.sh);
#   1. the plain build, all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer, all tests but the soak
#      (label "soak": a minute of traffic, run in the plain stage only);
#   3. ThreadSanitizer, the loopback end-to-end tables and the multi-threaded
#      suites (labels "e2e" and "tsan");
#   4. clang + libFuzzer, each fuzz target for a bounded time.
# Set QOR_QUICK=1 to run only step 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# QOR_TIME_FACTOR, when set, is a whole number from 1 to 1000 written
# plainly, as the tests and the ctest TIMEOUTs read it
# (testing/support/timing.h); anything else is refused before any work.
time_factor_rule='^([1-9][0-9]{0,2}|1000)$'
if [[ -n ${QOR_TIME_FACTOR+set} && ! $QOR_TIME_FACTOR =~ $time_factor_rule ]]; then
  echo "QOR_TIME_FACTOR=\"$QOR_TIME_FACTOR\" refused: a whole number from 1 to 1000, or unset" >&2
  exit 2
fi
bash scripts/install-deps.sh test

out=${QOR_BUILD_ROOT:-$root/build}
jobs=${QOR_JOBS:-$(nproc)}
ctest_args=(--output-on-failure -j "$jobs" --timeout 600 --no-tests=error)

# Each stage's wall time is printed when the next one starts (and at the end).
stage=""
stage_start=$SECONDS
stage_done() {
  [[ -n $stage ]] && echo "--- $stage: $((SECONDS - stage_start)) s"
  [[ -z $stage ]] || dev_null_intact "$stage" || exit 1
  return 0
}

# /dev/null must still be the null device after every stage: a stage whose
# tests or tools (as root) put something else in its place fails, saying so.
dev_null_intact() {
  local found
  found=$(stat -c '%F %t,%T' /dev/null 2>&1) || true
  [[ $found == "character special file 1,3" ]] && return 0
  echo "/dev/null is no longer the null device after the stage \"$1\" ($found)." >&2
  echo "Restore it as root: rm -f /dev/null && mknod -m 666 /dev/null c 1 3" >&2
  return 1
}
step() {
  stage_done
  stage=$*
  stage_start=$SECONDS
  echo; echo "=== $* ==="
}

# CI=true is the one switch that says "CI" (.ci/run sets it; the tests read
# it through testing/support/ci.h). Under it a test whose prerequisite is
# missing fails instead of skipping, and a stage whose ctest still reports a
# skipped or not-run test fails here, whatever the test's label.
# QOR_STRICT_ROOT_TESTS=1 is an older name for the same switch.
if [[ ${QOR_STRICT_ROOT_TESTS:-0} == 1 ]]; then
  export CI=true
fi

# run_ctest BUILD_DIR [ctest args...]
# The tests run with a temporary folder of their own (TMPDIR), so what one
# stage leaves there is its own and nothing else on the machine is mistaken
# for it: a stage that leaves anything there fails.
run_ctest() {
  local dir=$1; shift
  local log tmp
  log=$(mktemp)
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/ctest-tmp.XXXXXX")
  chmod 1777 "$tmp"
  local rc=0
  # The factor the tests' wait bounds and ctest TIMEOUTs are scaled by:
  # the build's own times QOR_TIME_FACTOR (testing/support/timing.h).
  local build_factor env_factor=1
  build_factor=$(cat "$dir/time-factor" 2>/dev/null || echo 1)
  [[ ${QOR_TIME_FACTOR:-} =~ $time_factor_rule ]] && env_factor=$QOR_TIME_FACTOR
  echo "time factor: $((build_factor * env_factor)) (build $build_factor, QOR_TIME_FACTOR $env_factor)"
  (cd "$dir" && TMPDIR=$tmp ctest "${ctest_args[@]}" "$@") 2>&1 | tee "$log" || rc=$?
  if [[ ${CI:-} == true ]]; then
    local skipped
    skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Not Run\|Disabled\))$/\1/p' "$log")
    if [[ -n $skipped ]]; then
      while read -r t; do echo "test skipped under CI: $t"; done <<<"$skipped"
      rc=1
    fi
  fi
  local left
  left=$(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
  if [[ -n $left ]]; then
    echo "the tests left these in the temporary folder:"
    sed 's/^/  /' <<<"$left"
    rc=1
  fi
  rm -rf "$tmp"
  rm -f "$log"
  return "$rc"
}

step "format check"
bash scripts/check-format.sh

step "plain build"
bash scripts/build.sh "$out/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "plain tests"
run_ctest "$out/plain"

if [[ ${QOR_QUICK:-0} == 1 ]]; then stage_done; exit 0; fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step "address + undefined sanitizer build"
bash scripts/build.sh "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=asan -DQOR_BENCH=OFF
step "address + undefined sanitizer tests"
run_ctest "$out/asan" -LE soak

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
step "thread sanitizer build"
bash scripts/build.sh "$out/tsan" -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=tsan -DQOR_BENCH=OFF
step "thread sanitizer tests (e2e)"
run_ctest "$out/tsan" -L 'e2e|tsan'

step "fuzz build (clang)"
CC=clang CXX=clang++ QOR_TARGET=qor_fuzzers bash scripts/build.sh "$out/fuzz" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON -DQOR_BENCH=OFF
step "fuzz runs"
run_ctest "$out/fuzz" -L fuzz

stage_done
echo
echo "all test stages passed"
