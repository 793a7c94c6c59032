#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client (qorclient)
# against the local test services: the test back end (HTTPS) and the test
# access server, both on loopback, with settings pointing at them. With a
# display the window opens there; without one it runs a few seconds on an
# Xvfb display of its own and the screenshot's path is printed.
#
#   bash scripts/run.sh            # QOR_RUN_SECONDS=N: how long the Xvfb run lasts (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
out=${QOR_BUILD_ROOT:-$root/build}
bash scripts/build.sh "$out/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin=$out/plain

# The client's install folder: the executable with its settings, logs and
# crash records beside it.
run=$out/run
mkdir -p "$run"
cp "$bin/src/app/program/qorclient" "$run/qorclient"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits (at most 10 s) until FILE holds a line matching PATTERN.
wait_for_line() {
  local file=$1 pattern=$2
  for _ in $(seq 100); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run: no \"$pattern\" in $file:" >&2
  cat "$file" >&2
  return 1
}

# The test account: any phone number, SMS code 123456 signs in as user
# 10001 with the token the access server accepts.
uid=10001
token=token-$uid
echo "$uid $token 0" > "$run/logins.txt"

"$bin/testing/accessserver/qor_access_server" --address 127.0.0.1 --port 0 \
  --key-file "$run/access-server.key" --login-table "$run/logins.txt" --echo > "$run/access-server.log" 2>&1 &
pids+=($!)
wait_for_line "$run/access-server.log" "^listening "
read -r access key < <(sed -n 's/^listening \([^ ]*\) public-key \([^ ]*\).*/\1 \2/p' "$run/access-server.log")

"$bin/testing/backend/qor_https_backend" --access-server "$access" > "$run/backend.log" 2>&1 &
pids+=($!)
wait_for_line "$run/backend.log" "^ca "
port=$(sed -n 's/^port //p' "$run/backend.log")
ca=$(sed -n 's/^ca //p' "$run/backend.log")

# Settings: the service section points at the local services; the rest of
# "app.ini" is the client's own and kept between runs.
ini=$run/app.ini
if [[ -f $ini ]]; then
  sed -i '/^\[service\]/,/^\[/{/^\[service\]/d;/^\[/!d}' "$ini"
fi
cat >> "$ini" <<INI
[service]
apiHost=127.0.0.1:$port
serviceHost=localhost
accessServer=$access
accessKey=$key
caFile=$ca
INI

echo "back end:      https://127.0.0.1:$port (CA $ca)"
echo "access server: udp://$access"
echo "settings:      $ini"
echo "test account:  any phone number (e.g. 13800138000), SMS code 123456 (user $uid)"
echo "               connecting needs root (TUN device, routes, DNS filter)"

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  echo "starting the client on your display; close its window to end"
  status=0
  "$run/qorclient" || status=$?
  exit "$status"
fi

# No display: an Xvfb of our own, a few seconds, a screenshot.
seconds=${QOR_RUN_SECONDS:-5}
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
pids+=("$xvfb_pid")
read -r -t 10 display <&3 || { echo "run: Xvfb did not start" >&2; exit 1; }
echo "no display: running the client for $seconds s on Xvfb :$display"
dump=$run/ui-dump.txt
rm -f "$dump"
DISPLAY=:$display QOR_UI_DUMP=$dump "$run/qorclient" > "$run/client.out" 2>&1 &
client=$!
pids+=("$client")
sleep "$seconds"
kill -USR1 "$client"
wait_for_line "$dump" "XML_MAINWND"
xid=$(sed -n 's/^window LAYOUT:XML_MAINWND .*xid=\(0x[0-9a-f]*\).*/\1/p' "$dump")
shot=$run/screenshot.png
DISPLAY=:$display "$bin/testing/xshot/qor_xshot" "$shot" "$xid" > /dev/null
kill -TERM "$client"
status=0
wait "$client" || status=$?
echo "the client's window after $seconds s: $shot"
echo "client exit status: $status"
exit "$status"
