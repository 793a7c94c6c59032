#!/usr/bin/env bash
# Connect cycles in one window through the helper: a benchmark run by hand
# as root, not a test. The road as scripts/run.sh lays it out through sudo
# (its own --inside part, under the topology driver): the window runs as a
# user who is not root (nobody, uid 65534, unless QOR_CYCLES_USER names
# another), the helper (qorhelper, root) serves it over its socket, and the
# walk (qor_road_walk) signs in, then makes N connects (default 200), each
# with the test page fetched through the tunnel and its SHA-256 checked,
# the account and buy pages visited and back, then a disconnect. It prints
# the window's and the helper's resident memory, open descriptors and
# threads after connects 1, 10, 100 and N, the time from the connect press
# to the connected page (p50, p90) and the load average before and after.
# Any failed step ends the walk: a run that reaches the figures of connect
# N failed none.
#
#   bash bench/road/cycles.sh [N]
#
# BUILD_DIR (default build/plain). The run folder (settings, logs, the
# walk's output, screenshots of the first three connects and the last) is a
# new folder under /tmp, kept and named at the end; the namespaces go with
# the topology driver, Ctrl-C included.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cycles=${1:-200}
if [[ $(id -u) -ne 0 ]]; then
  echo "cycles.sh: needs root (namespaces, TUN device, the helper)" >&2
  exit 2
fi
user=${QOR_CYCLES_USER:-nobody}
BUILD_DIR=${BUILD_DIR:-build/plain}
cmake --build "$BUILD_DIR" --target qorclient qor-resolvguard qorhelper qor_topology qor_https_backend \
  qor_road_walk > /dev/null
bin=$(realpath "$BUILD_DIR")
# As scripts/run.sh runs through sudo: the run's user, its folder and
# the client's copy its own.
export QOR_RUN_USER=$user QOR_RUN_UID QOR_RUN_GID QOR_RUN_HOME
QOR_RUN_UID=$(id -u "$user")
QOR_RUN_GID=$(id -g "$user")
run=$(mktemp -d /tmp/qor-cycles.XXXXXX)
QOR_RUN_HOME=$run/home
mkdir -p "$QOR_RUN_HOME"
cp "$bin/src/program/qorclient" "$bin/src/program/qor-resolvguard" "$run/"
chown -R "$QOR_RUN_UID:$QOR_RUN_GID" "$run"
chmod 0755 "$run"
export QOR_RUN_CONNECTS=$cycles QOR_RUN_FIGURES=yes QOR_RUN_AS_ROOT=""
unset DISPLAY WAYLAND_DISPLAY
echo "cycles.sh: $cycles connects in one window as $user, helper on a socket; run folder $run"
echo "load before: $(uptime)"
start=$SECONDS
"$bin/testing/topology/qor_topology" --login "10001:token-10001" \
  -- bash "$root/scripts/run.sh" --inside "$bin" "$run" > "$run/walk.out" 2>&1 &
topo=$!
trap 'kill -TERM "$topo" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$topo" 2>/dev/null; do
  wait "$topo" || status=$?
done
trap - INT TERM
echo "load after:  $(uptime)"
failed=$(grep -c "FAILED$" "$run/walk.out" || true)
echo "status $status after $((SECONDS - start)) s; failed steps: $failed; connects made: $(grep -c "^ *[0-9]*\. connected (connect .* ok$" "$run/walk.out" || true)"
grep -E "^figures after|^click to connected|after the close" "$run/walk.out" || true
[[ $status -eq 0 ]] || tail -30 "$run/walk.out"
echo "the walk's output and logs: $run"
exit "$status"
