#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client (qorclient) on the
# whole road: as root, in a client network namespace of its own (private
# /run, /var/lib and /etc) joined to the test access server in gateway mode
# and to an "internet" namespace behind it (HTTP, DNS for road.example, ping
# and UDP echo hosts); the test back end (HTTPS) runs on the namespace's
# loopback. Nothing touches the machine's own interfaces, routes or files.
# With a display the window opens there for you to click through; without
# one it runs on an Xvfb display of its own and walks the road by itself
# (sign in; then connect, fetch a page through the tunnel, visit the account
# and buy pages and back, disconnect, three times in the one window), printing
# each step and the folder of page screenshots. The namespaces go when it
# ends, Ctrl-C included.
#
# Through sudo the window is the invoking user's: the build, the client and
# every file of the run are that user's, and only the helper (qorhelper,
# which makes the TUN device, routes, filters and resolver for that client
# alone), the namespaces and the checks run as root. From a root shell (no
# SUDO_USER) the client runs as root, alone, as it may.
#
# Not root: the client starts against the services on the machine's
# loopback (pages only; connecting needs root and says so).
#
#   sudo -E bash scripts/run.sh    # the window as you (-E keeps DISPLAY)
#   bash scripts/run.sh            # QOR_RUN_SECONDS=N: the Xvfb run without root (default 5)
#
# QOR_ACCESS_BEHAVIOUR=close|refuse=CODE|fail: the access server closes each
# session right after its login, answers the login with CODE, or answers it
# with a call failure (to see what the window says then).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The test account: any phone number, SMS code 123456 signs in as user
# 10001 with the token the access server accepts.
uid=10001
token=token-$uid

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

# Sets the keys of the section "service" that the run owns (where the
# services are; a key another mode of the run writes is dropped when this
# one does not write it); the user's own keys there (pingSeconds,
# unreachableSeconds, ...) and the rest of "app.ini" are kept between runs.
write_service() {
  local ini=$1 lines kept
  shift
  lines=$(printf '%s\n' "$@")
  [[ -f $ini ]] || : > "$ini"
  kept=$(QOR_SERVICE_LINES=$lines awk '
    BEGIN {
      n = split("apiHost serviceHost accessServer accessKey caFile tunnelDnsServer", keys, " ")
      for (k = 1; k <= n; k++) owned[keys[k]] = 1
    }
    /^[[:space:]]*\[/ {
      inside = $0 ~ /^[[:space:]]*\[service\][[:space:]]*$/
      if (inside) {
        if (!written) printf "[service]\n%s\n", ENVIRON["QOR_SERVICE_LINES"]
        written = 1
        next
      }
    }
    inside {
      key = $0
      sub(/^[[:space:]]*/, "", key)
      sub(/[[:space:]]*=.*/, "", key)
      if (key in owned) next
    }
    { print }
    END { if (!written) printf "[service]\n%s\n", ENVIRON["QOR_SERVICE_LINES"] }
  ' "$ini")
  # Written in place: the file keeps its owner and mode (it holds the
  # login token).
  printf '%s\n' "$kept" > "$ini"
}

# The run's user: the one who ran sudo (QOR_RUN_UID, set below), with that
# user's groups and HOME; nobody else when there is none. A command is run
# as that user by this prefix (a simple command, so that a start in the
# background keeps the pid of the program it starts: each step execs).
set_run_user() {
  as_user_cmd=()
  if [[ -n ${QOR_RUN_UID:-} ]]; then
    as_user_cmd=(setpriv --reuid "$QOR_RUN_UID" --regid "$QOR_RUN_GID" --init-groups
      env HOME="$QOR_RUN_HOME" USER="$QOR_RUN_USER" LOGNAME="$QOR_RUN_USER")
  fi
}
set_run_user
as_user() { "${as_user_cmd[@]}" "$@"; }
# Its standard output and error to the file named first, opened (and so
# owned) by that user.
to_file=(bash -c 'file=$1; shift; exec "$@" > "$file" 2>&1' _)

has_display() { [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; }

pids=()
# Last started first: the client closes while its display and services
# are still there.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ -n ${pids[i]} ]] || continue
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}

# Inside the client namespace (started by qor_topology, which put the
# topology's addresses in QOR_TOPO_*).
if [[ ${1:-} == --inside ]]; then
  bin=$2 run=$3
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  echo "starting the test back end (HTTPS) in the client namespace"
  # Emptied here, not by the background start's own redirection: that runs
  # in the forked child, and the wait below could read an earlier run's lines.
  as_user "${to_file[@]}" "$run/backend.log" true
  "${as_user_cmd[@]}" "${to_file[@]}" "$run/backend.log" "$bin/testing/backend/qor_https_backend" --access-server "$QOR_TOPO_ACCESS" \
    --accounts "$run/accounts.txt" &
  pids+=($!)
  wait_for_line "$run/backend.log" "^ca "
  port=$(sed -n 's/^port //p' "$run/backend.log")
  ca=$(sed -n 's/^ca //p' "$run/backend.log")
  # Written by the user whose file it is (root opens none of the user's
  # files for writing).
  as_user bash -c "$(declare -f write_service)"'; write_service "$@"' _ "$run/app.ini" \
    "apiHost=127.0.0.1:$port" "serviceHost=localhost" \
    "accessServer=$QOR_TOPO_ACCESS" "accessKey=$QOR_TOPO_ACCESS_KEY" "caFile=$ca" \
    "tunnelDnsServer=$QOR_TOPO_DNS"
  # The client's runtime files (its instance lock goes to the namespace's
  # own /run; the machine's is not seen in here).
  export XDG_RUNTIME_DIR=$run/xdg
  as_user mkdir -p "$XDG_RUNTIME_DIR"
  as_user chmod 0700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  # Through sudo: the helper, root in this namespace, serves the user's
  # client alone over a socket only that user may open, in a folder of
  # root's in the namespace's own /run (the helper binds in no folder another
  # account can write); its log is a file of root's beside it, copied into
  # the run's folder by the user when the run ends.
  client_env=()
  if [[ -n ${QOR_RUN_UID:-} ]]; then
    helper_dir=/run/qorhelper
    mkdir -p -m 0711 "$helper_dir"
    sock=$helper_dir/helper.sock
    helper_log=$helper_dir/helper.log
    echo "starting the helper (qorhelper, root) for the client of user $QOR_RUN_USER"
    "$bin/src/program/qorhelper" --socket "$sock" --allow-uid "$QOR_RUN_UID" --log-file "$helper_log" \
      > /dev/null 2>&1 &
    helper=$!
    pids+=("$helper")
    trap 'cleanup; [[ -f $helper_log ]] && as_user "${to_file[@]}" "$run/helper.log" cat < "$helper_log"' EXIT
    for _ in $(seq 100); do
      [[ -S $sock ]] && break
      kill -0 "$helper" 2> /dev/null || break
      sleep 0.1
    done
    if [[ ! -S $sock ]]; then
      echo "run: the helper did not open $sock:" >&2
      cat "$helper_log" >&2 2> /dev/null || true
      exit 1
    fi
    client_env+=(QOR_HELPER_SOCKET="$sock")
    echo "helper:           $sock (its log: $run/helper.log); the client runs as $QOR_RUN_USER"
  fi
  echo "client namespace: 192.0.2.2 on qc-phys, default via 192.0.2.1"
  echo "back end:         https://127.0.0.1:$port (in the client namespace)"
  echo "access server:    udp://$QOR_TOPO_ACCESS (gateway mode, NAT to the internet namespace)"
  echo "behind the tunnel: http://$QOR_TOPO_WEB_NAME$QOR_TOPO_WEB_PATH, ping/UDP echo $QOR_TOPO_ECHO, DNS $QOR_TOPO_DNS"
  echo "settings:         $run/app.ini"
  echo "test account:     any phone number (e.g. 13800138000), SMS code 123456; the number you"
  echo "                  sign in with is the account's (user $uid)"

  if [[ -n ${DISPLAY:-} ]]; then
    echo "starting the client on your display; close its window (or Ctrl-C) to end"
    "${as_user_cmd[@]}" env "${client_env[@]}" "$run/qorclient" &
    client=$!
    pids+=("$client")
    echo "a shell in the client namespace (its network, /etc and /run), from another terminal:"
    echo "  ${QOR_RUN_AS_ROOT}nsenter -t $client -n -m"
    status=0
    wait "$client" || status=$?
    pids=("${pids[@]/$client/}")
    echo "the client ended (exit status $status); the namespace shell above went with it"
    exit "$status"
  fi

  # A session of its own: Ctrl-C reaches the client, which closes on its
  # display; the X server goes after it.
  echo "starting Xvfb (no display)"
  exec 3< <(exec setsid Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  pids+=($!)
  read -r -t 10 display <&3 || { echo "run: Xvfb did not start" >&2; exit 1; }
  shots=$run/screenshots
  as_user rm -rf "$shots"
  as_user mkdir -p "$shots"
  echo "no display: the client on Xvfb :$display walks the road by itself"
  "${as_user_cmd[@]}" "${to_file[@]}" "$run/client.out" env "${client_env[@]}" DISPLAY=":$display" QOR_UI_DUMP="$run/ui-dump.txt" \
    "$run/qorclient" &
  client=$!
  pids+=("$client")
  echo "a shell in the client namespace while it runs: ${QOR_RUN_AS_ROOT}nsenter -t $client -n -m"
  walked=0
  # QOR_RUN_CONNECTS: how many connects the walk makes in the window
  # (default 3); QOR_RUN_FIGURES=yes: with the window's and the helper's
  # memory, descriptors and threads, read as root (bench/road/cycles.sh).
  walk=("$bin/testing/xdrive/qor_road_walk" --pid "$client" --dump "$run/ui-dump.txt" --display ":$display"
    --shots "$shots" --web-name "$QOR_TOPO_WEB_NAME" --web-path "$QOR_TOPO_WEB_PATH"
    --web-sha256 "$QOR_TOPO_WEB_SHA256" --connects "${QOR_RUN_CONNECTS:-3}")
  if [[ ${QOR_RUN_FIGURES:-} == yes ]]; then
    "${walk[@]}" --figures yes ${helper:+--helper-pid "$helper"} || walked=$?
    # The screenshots root took are the run's user's, as every file here.
    [[ -z ${QOR_RUN_UID:-} ]] || chown -R "$QOR_RUN_UID:$QOR_RUN_GID" "$shots"
  else
    as_user "${walk[@]}" || walked=$?
  fi
  kill -TERM "$client"
  status=0
  wait "$client" || status=$?
  pids=("${pids[@]/$client/}")
  echo "client closed (SIGTERM), exit status $status"
  # The helper gives back what it made for the client once the client's
  # connection to it ends: a moment after the exit.
  for _ in $(seq 50); do
    left=""
    ip link show qortap0 > /dev/null 2>&1 && left+=" TUN device"
    nft list tables 2>/dev/null | grep -q qor_dnsguard_ && left+=" DNS filter"
    ip route show | grep -q qortap0 && left+=" routes"
    [[ -z $left ]] && break
    sleep 0.1
  done
  echo "after the close:${left:- nothing of the tunnel left}; resolver: $(tr '\n' ' ' < /etc/resolv.conf)"
  if [[ $walked -ne 0 || $status -ne 0 || -n $left ]]; then exit 1; fi
  exit 0
fi

out=${QOR_BUILD_ROOT:-$root/build}
bin=$out/plain
# The client's install folder: the executable with its settings, logs and
# crash records beside it.
run=$out/run

# Through sudo (from an account other than root's) the run is that
# user's: the build and the client run as the user, only the helper, the
# namespaces and the package check as root.
if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && ${SUDO_UID:-0} -ne 0 ]]; then
  export QOR_RUN_USER=$SUDO_USER QOR_RUN_UID=$SUDO_UID
  export QOR_RUN_GID=${SUDO_GID:-$(id -g "$SUDO_USER")}
  export QOR_RUN_HOME
  QOR_RUN_HOME=$(getent passwd "$SUDO_USER" | cut -d: -f6)
else
  unset QOR_RUN_USER QOR_RUN_UID QOR_RUN_GID QOR_RUN_HOME
fi
set_run_user

# Whose build this is. A root run in a user's clone (or a run through sudo
# before) left root's files in it, and the user's next run failed half-way
# (ninja could not write its build log, rm could not clear the screenshots),
# not here: each run stops at once on a build that is not all its user's,
# and says the two ways on, neither of them the command that just stopped.
me=${QOR_RUN_USER:-$(id -un 2> /dev/null || id -u)}
me_uid=${QOR_RUN_UID:-$(id -u)}
# From a root shell the client runs as root and writes root's files: never
# into a build another account owns.
if [[ $(id -u) -eq 0 && -z ${QOR_RUN_UID:-} ]]; then
  for path in "$out" "$bin" "$run"; do
    [[ -e $path && $(stat -c %u "$path") -ne 0 ]] || continue
    owner=$(stat -c %U "$path")
    echo "run: $path belongs to $owner: a run from a root shell would leave root's files in it." >&2
    echo "run: either run it as $owner, from $owner's own shell: sudo -E bash scripts/run.sh" >&2
    echo "run: or give the build to root first, then run again here: chown -R root: $out" >&2
    exit 1
  done
fi
# The user's: the build's folders and logs written, and every file of the
# client's folder this user's own (a root run leaves logs, screenshots and
# runtime files there).
stray=""
for path in "$bin" "$bin/.ninja_log" "$bin/.ninja_deps" "$run"; do
  [[ -e $path ]] || continue
  if ! as_user test -w "$path" || ! as_user test -r "$path"; then
    stray=$path
    break
  fi
done
if [[ -z $stray && -d $run ]]; then
  stray=$(find "$run" ! -user "$me_uid" -print -quit 2> /dev/null) || true
fi
if [[ -n $stray ]]; then
  owner=$(stat -c %U "$stray")
  echo "run: $me cannot write $stray: it belongs to $owner (a run as another user left it in this build)." >&2
  echo "run: either give the build to $me, then run again: sudo chown -R $me: $out" >&2
  if [[ $(stat -c %U "$bin" 2> /dev/null) == "$owner" && $(stat -c %U "$run" 2> /dev/null) == "$owner" ]]; then
    if [[ $owner == root ]]; then
      echo "run: or run it as root alone, from a root shell (sudo -i): bash scripts/run.sh" >&2
    else
      echo "run: or run it as $owner, from $owner's own shell" >&2
    fi
  fi
  exit 1
fi
# A client started from this folder still runs: its executable cannot be
# replaced, and a second one would share its settings and log.
# Another user's client (one started as root) hides its executable's link
# from this user; the kernel still refuses to open a running executable for
# writing ("Text file busy"), and its name is readable.
running=""
for proc in /proc/[0-9]*; do
  [[ $proc/exe -ef $run/qorclient ]] && running=${proc#/proc/} && break
done
if [[ -z $running && -f $run/qorclient ]] &&
  [[ $(LC_ALL=C bash -c ': >> "$1"' _ "$run/qorclient" 2>&1) == *"Text file busy"* ]]; then
  for proc in /proc/[0-9]*; do
    comm=""
    read -r comm 2> /dev/null < "$proc/comm" || continue
    [[ $comm == qorclient && ! -r $proc/exe ]] && running+="${running:+, }${proc#/proc/}"
  done
  running=${running:-"not readable, another user's"}
fi
if [[ -n $running ]]; then
  echo "run: a client of this folder is still running (pid $running): close its window (or end" \
    "that run) first, then run again." >&2
  exit 1
fi

echo "checking the packages the run needs (scripts/install-deps.sh run)"
bash scripts/install-deps.sh run
# Configured once (the build itself redoes it when a CMakeLists changes);
# only the programs of the run are built, not the tests and benchmarks, and
# a fresh configure leaves them out (their libraries are not among the
# run's packages). A build the test command configured is kept as it is;
# scripts/build.sh brings the tests back into one configured here.
if [[ ! -f $bin/build.ninja ]]; then
  echo "configuring $bin (once; about half a minute)"
  as_user cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_TESTS=OFF -DQOR_BENCH=OFF > /dev/null
fi
run_targets=(qorclient qor-resolvguard qorhelper qor_topology qor_https_backend qor_road_walk qor_access_server qor_xshot)
echo "building the run's programs (${run_targets[*]}; the first time takes minutes, later only what changed)"
as_user cmake --build "$bin" -j "${QOR_JOBS:-$(nproc)}" --target "${run_targets[@]}"

# How another terminal of the user's gets the root the namespace shell
# needs: through sudo when the run came through it, else as it is (a root
# shell; a machine without sudo).
if [[ -n ${SUDO_USER:-} ]] && command -v sudo > /dev/null; then
  export QOR_RUN_AS_ROOT="sudo "
elif [[ -n ${PKEXEC_UID:-} ]]; then
  export QOR_RUN_AS_ROOT="pkexec "
else
  export QOR_RUN_AS_ROOT=""
fi

as_user mkdir -p "$run"
as_user cp "$bin/src/program/qorclient" "$run/qorclient"
# A root client starts the resolver guard's program from its own folder,
# and only one no other account may write: this copy is the run's user's,
# root's in a root run.
as_user cp "$bin/src/program/qor-resolvguard" "$run/qor-resolvguard"

behaviour=${QOR_ACCESS_BEHAVIOUR:-}
[[ -z $behaviour ]] || echo "the access server's logins: $behaviour (QOR_ACCESS_BEHAVIOUR)"

if [[ $(id -u) -eq 0 ]]; then
  echo "building the namespaces (client, access server, internet)"
  # Started in the background so that the trap below can end it: it passes
  # the end on to the client and takes the namespaces down.
  "$bin/testing/topology/qor_topology" --login "$uid:$token" ${behaviour:+--access-behaviour "$behaviour"} \
    -- bash "$0" --inside "$bin" "$run" &
  topo=$!
  trap 'kill -TERM "$topo" 2>/dev/null || true' INT TERM
  status=0
  while kill -0 "$topo" 2>/dev/null; do
    wait "$topo" || status=$?
  done
  trap - INT TERM
  echo "namespaces removed; run status $status"
  exit "$status"
fi

echo "not root: the road needs namespaces, a TUN device, routes and the DNS filter."
if command -v sudo > /dev/null; then
  echo "  sudo -E bash scripts/run.sh   (-E keeps DISPLAY; the window runs as you, only the helper as root)"
else
  echo "  as root: bash scripts/run.sh"
fi
echo "meanwhile: the client against the services on this machine's loopback (pages only)"

trap cleanup EXIT
echo "starting the test access server and back end on this machine's loopback"
echo "$uid $token 0" > "$run/logins.txt"
# Emptied before the background starts (see --inside).
: > "$run/access-server.log"
: > "$run/backend.log"
"$bin/testing/accessserver/qor_access_server" --address 127.0.0.1 --port 0 \
  --key-file "$run/access-server.key" --login-table "$run/logins.txt" --echo ${behaviour:+--behaviour "$behaviour"} \
  > "$run/access-server.log" 2>&1 &
pids+=($!)
wait_for_line "$run/access-server.log" "^listening "
read -r access key < <(sed -n 's/^listening \([^ ]*\) public-key \([^ ]*\).*/\1 \2/p' "$run/access-server.log")

"$bin/testing/backend/qor_https_backend" --access-server "$access" --accounts "$run/accounts.txt" \
  > "$run/backend.log" 2>&1 &
pids+=($!)
wait_for_line "$run/backend.log" "^ca "
port=$(sed -n 's/^port //p' "$run/backend.log")
ca=$(sed -n 's/^ca //p' "$run/backend.log")
write_service "$run/app.ini" "apiHost=127.0.0.1:$port" "serviceHost=localhost" "accessServer=$access" \
  "accessKey=$key" "caFile=$ca"

echo "back end:      https://127.0.0.1:$port (CA $ca)"
echo "access server: udp://$access"
echo "settings:      $run/app.ini"
echo "test account:  any phone number (e.g. 13800138000), SMS code 123456; the number you sign in"
echo "               with is the account's (user $uid)"

if has_display; then
  echo "starting the client on your display; close its window to end"
  status=0
  "$run/qorclient" || status=$?
  echo "the client ended (exit status $status)"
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
echo "the client ended (SIGTERM), exit status $status"
exit "$status"
