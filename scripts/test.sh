#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the plain build, all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer, all tests;
#   3. ThreadSanitizer, the loopback end-to-end tables (label "e2e");
#   4. clang + libFuzzer, each fuzz target for a bounded time.
# Set QOR_QUICK=1 to run only step 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

out=${QOR_BUILD_ROOT:-$root/build}
jobs=${QOR_JOBS:-$(nproc)}
ctest_args=(--output-on-failure -j "$jobs" --timeout 600)

step() { echo; echo "=== $* ==="; }

step "plain build"
bash scripts/build.sh "$out/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "plain tests"
(cd "$out/plain" && ctest "${ctest_args[@]}")

if [[ ${QOR_QUICK:-0} == 1 ]]; then exit 0; fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step "address + undefined sanitizer build"
bash scripts/build.sh "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=asan -DQOR_BENCH=OFF
step "address + undefined sanitizer tests"
(cd "$out/asan" && ctest "${ctest_args[@]}")

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
step "thread sanitizer build"
bash scripts/build.sh "$out/tsan" -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=tsan -DQOR_BENCH=OFF
step "thread sanitizer tests (e2e)"
(cd "$out/tsan" && ctest "${ctest_args[@]}" -L 'e2e|tsan' --no-tests=ignore)

step "fuzz build (clang)"
CC=clang CXX=clang++ QOR_TARGET=qor_fuzzers bash scripts/build.sh "$out/fuzz" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON -DQOR_BENCH=OFF
step "fuzz runs"
(cd "$out/fuzz" && ctest "${ctest_args[@]}" -L fuzz --no-tests=ignore)

echo
echo "all test stages passed"
