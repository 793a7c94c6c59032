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
bash scripts/install-deps.sh

out=${QOR_BUILD_ROOT:-$root/build}
jobs=${QOR_JOBS:-$(nproc)}
ctest_args=(--output-on-failure -j "$jobs" --timeout 600 --no-tests=error)

step() { echo; echo "=== $* ==="; }

# Under CI a root test may not skip: the tests fail themselves when a
# prerequisite is missing (testing/netns/require.h), and a stage whose ctest
# still reports a skipped root test fails here.
if [[ ${CI:-} == true || ${QOR_STRICT_ROOT_TESTS:-0} == 1 ]]; then
  export QOR_STRICT_ROOT_TESTS=1
fi

# run_ctest BUILD_DIR [ctest args...]
run_ctest() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  local rc=0
  (cd "$dir" && ctest "${ctest_args[@]}" "$@") 2>&1 | tee "$log" || rc=$?
  if [[ $rc -eq 0 && ${QOR_STRICT_ROOT_TESTS:-0} == 1 ]]; then
    local root_tests skipped
    root_tests=$(cd "$dir" && ctest -N -L root "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
    skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
    if [[ -n $skipped ]]; then
      while read -r t; do
        if grep -qxF -- "$t" <<<"$root_tests"; then
          echo "root test skipped under CI: $t"
          rc=1
        fi
      done <<<"$skipped"
    fi
  fi
  rm -f "$log"
  return "$rc"
}

step "format check"
bash scripts/check-format.sh

step "plain build"
bash scripts/build.sh "$out/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "plain tests"
run_ctest "$out/plain"

if [[ ${QOR_QUICK:-0} == 1 ]]; then exit 0; fi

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

echo
echo "all test stages passed"
