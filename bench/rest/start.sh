# The start-up both benchmarks of the program at rest share (at_rest.sh and
# soak.sh source it; not run by itself). Set `bench` (the name its messages
# begin with) before sourcing.
#
# Outside: rest_run ARGS... checks for root, builds what the run needs
# (BUILD_DIR, default build/plain), makes a fresh run folder
# ($BUILD_DIR/$bench-run, or $rest_folder there) with a copy of the program (`client`, or this
# build's), and runs the sourcing script again as
#   SCRIPT --inside BIN RUN ARGS...
# in the topology's client namespace; the namespaces go with the topology
# driver when it ends, Ctrl-C included.
#
# Inside: rest_start_client starts the test back end, writes app.ini, starts
# Xvfb and the program (pid in `client`), walks it to connected
# (qor_road_walk, its output in RUN/walk.out) and defines `click`.
# Everything started is ended when the script ends, Ctrl-C or error
# included.

uid=10001
token=token-$uid

pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ -n ${pids[i]} ]] || continue
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}

wait_for_line() {
  local file=$1 pattern=$2
  for _ in $(seq 100); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench: no \"$pattern\" in $file" >&2
  return 1
}

# Needs bin and run set.
rest_start_client() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  "$bin/testing/backend/qor_https_backend" --access-server "$QOR_TOPO_ACCESS" > "$run/backend.log" 2>&1 &
  pids+=($!)
  wait_for_line "$run/backend.log" "^ca "
  local port ca display
  port=$(sed -n 's/^port //p' "$run/backend.log")
  ca=$(sed -n 's/^ca //p' "$run/backend.log")
  # A fresh install folder each run: the privacy terms and sign-in are
  # walked every time.
  {
    echo "[service]"
    echo "apiHost=127.0.0.1:$port"
    echo "serviceHost=localhost"
    echo "accessServer=$QOR_TOPO_ACCESS"
    echo "accessKey=$QOR_TOPO_ACCESS_KEY"
    echo "caFile=$ca"
    echo "tunnelDnsServer=$QOR_TOPO_DNS"
  } > "$run/app.ini"
  export XDG_RUNTIME_DIR=$run/xdg
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS DISPLAY

  exec 3< <(exec setsid Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  pids+=($!)
  read -r -t 10 display <&3 || { echo "$bench: Xvfb did not start" >&2; exit 1; }
  rest_display=:$display
  mkdir -p "$run/screenshots"
  DISPLAY=$rest_display QOR_UI_DUMP=$run/ui-dump.txt "$run/qorclient" > "$run/client.out" 2>&1 &
  client=$!
  pids+=("$client")
  "$bin/testing/xdrive/qor_road_walk" --pid "$client" --dump "$run/ui-dump.txt" --display "$rest_display" \
    --shots "$run/screenshots" --until connected > "$run/walk.out"
}

click() { "$bin/bench/rest/qor_rest_click" --pid "$client" --dump "$run/ui-dump.txt" --display "$rest_display" "$@"; }

# Needs script (the sourcing script's path), client (a program to measure,
# or empty) and what the run prints first in `headline`.
rest_run() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "$bench.sh: needs root (namespaces, TUN device)" >&2
    exit 2
  fi
  BUILD_DIR=${BUILD_DIR:-build/plain}
  if [[ ! -f $BUILD_DIR/build.ninja ]]; then
    if command -v ccache >/dev/null; then export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}; fi
    bash scripts/build.sh "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  fi
  cmake --build "$BUILD_DIR" --target qorclient qor_road_walk qor_rest_click qor_topology qor_https_backend > /dev/null
  local bin run topo status
  bin=$(realpath "$BUILD_DIR")
  run=$bin/${rest_folder:-$bench-run}
  rm -rf "$run"
  mkdir -p "$run"
  client=${client:-$bin/src/program/qorclient}
  cp "$client" "$run/qorclient"
  echo "$bench: $client, $headline; run folder $run"
  "$bin/testing/topology/qor_topology" --login "$uid:$token" -- bash "$script" --inside "$bin" "$run" "$@" &
  topo=$!
  trap 'kill -TERM "$topo" 2>/dev/null || true' INT TERM
  status=0
  while kill -0 "$topo" 2>/dev/null; do
    wait "$topo" || status=$?
  done
  trap - INT TERM
  echo "namespaces removed; status $status; logs in $run"
  exit "$status"
}
