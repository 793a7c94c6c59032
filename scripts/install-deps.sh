#!/usr/bin/env bash
# Installs the Debian packages a command needs:
#   install-deps.sh run    what scripts/run.sh needs: the build of its programs
#                          (every library their configure asks for, without the
#                          tests') and what the client and its road need at run
#                          time;
#   install-deps.sh test   that and what scripts/test.sh and the benchmarks add
#                          (the default): the fuzz compiler, the format check,
#                          the proxies and tools the tests start, the profilers.
# Idempotent: does nothing (quickly) when everything is already there. The
# SOCKS and HTTP proxies of the tests (dante-server, tinyproxy) are started
# by the tests on loopback themselves: their system services stay disabled
# and stopped.
set -euo pipefail

what=${1:-test}
case $what in
  run | test) ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

RUN_PACKAGES=(
  build-essential cmake pkg-config ninja-build
  protobuf-compiler libprotobuf-dev
  liblz4-dev libssl-dev openssl zlib1g-dev libsodium-dev
  iproute2 nftables libnftables-dev
  # the services database (/etc/services) that named-service lookups read
  netbase
  # HTTPS client, JSON replies, time zones
  libcurl4-openssl-dev libjsoncpp-dev tzdata
  libtins-dev  # DNS diversion packets
  # window toolkit: XML layouts
  libpugixml-dev
  # window toolkit drawing and windows: cairo/pango, images (SVG too), GTK 3, a CJK font, Xvfb
  # for the run without a display
  libcairo2-dev libpango1.0-dev libgdk-pixbuf-2.0-dev librsvg2-dev libgtk-3-dev fonts-wqy-microhei xvfb
  # the road walk's clicks (XTEST)
  libxtst-dev
  # desktop platform: suspend/resume from logind over sd-bus; links open through xdg-open (a
  # run-time dependency)
  libsystemd-dev xdg-utils
)

TEST_PACKAGES=(
  # the tests and benchmarks (the run's configure leaves them out: QOR_TESTS,
  # QOR_BENCH); qrencode: the reference QR encoder, zbar: the QR reader
  libgtest-dev libgmock-dev libbenchmark-dev libqrencode-dev libzbar-dev
  clang libclang-rt-14-dev  # the fuzz stage
  clang-format              # the format check of the test command
  # llvm-symbolizer: readable stacks in the fuzz stage's reports
  llvm
  python3-dnspython  # outside DNS decoder for the DNS diversion tests
  # a private session bus for the tests of the tray's StatusNotifierItem (served over sd-bus)
  dbus-daemon
  # real SOCKS 5 and HTTP CONNECT proxies the link endpoint's tests start on loopback
  microsocks dante-server tinyproxy
  # the gateway topology's internet namespace: an iperf3 server for throughput runs
  iperf3
  # bench/road/compare.sh: the reference userspace tunnel, ping for latency, the profilers
  wireguard-go wireguard-tools iputils-ping linux-perf valgrind
  binutils      # readelf checks crash records' build ids (and the package's libraries)
  # the package test: the menu entry's validator, dpkg-shlibdeps for cpack's dependencies,
  # Debian's package checks and the metainfo's validator
  desktop-file-utils dpkg-dev lintian appstream
  # the installed client's helper started through the real pkexec (it brings polkitd), with a
  # system bus of the test's own
  pkexec
  libcrypt-dev  # the password hash of the dante test's private account
)

# The test proxies' packages and their system services.
PROXY_PACKAGES=(dante-server tinyproxy)
PROXY_SERVICES=(danted tinyproxy)

PACKAGES=("${RUN_PACKAGES[@]}")
[[ $what == test ]] && PACKAGES+=("${TEST_PACKAGES[@]}")

# One query for the whole list (a query per package costs seconds on a busy
# machine): what is installed, by name.
declare -A installed=()
while read -r name status; do
  [[ $status == ii ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
proxies=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] && continue
  if [[ " ${PROXY_PACKAGES[*]} " == *" $p "* ]]; then proxies+=("$p"); else missing+=("$p"); fi
done

if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

if ((${#missing[@]} + ${#proxies[@]})); then
  echo "installing $((${#missing[@]} + ${#proxies[@]})) packages for the $what command (apt-get; a first install takes minutes):"
  echo "  ${missing[*]} ${proxies[*]}"
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ((${#proxies[@]})); then
  # Debian's invoke-rc.d asks policy-rc.d before it starts a service: one
  # that forbids every start (status 101) keeps the proxies from starting
  # while their packages install (one already there is kept as it is).
  policy=/usr/sbin/policy-rc.d
  ours=""
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts while the test proxies install\nexit 101\n' |
      $SUDO tee "$policy" > /dev/null
    $SUDO chmod 0755 "$policy"
    ours=1
  fi
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends "${proxies[@]}" || status=$?
  [[ -n $ours ]] && $SUDO rm -f "$policy"
  ((status == 0)) || exit "$status"
fi

# The test proxies are no system services: disabled at boot and stopped.
# systemctl disables the unit and its SysV links, with or without a running
# systemd (a container has none).
if [[ $what == test ]]; then
  for unit in "${PROXY_SERVICES[@]}"; do
    changed=""
    if command -v systemctl > /dev/null; then
      if systemctl --quiet is-enabled "$unit.service" 2> /dev/null; then
        $SUDO systemctl --quiet disable "$unit.service" 2> /dev/null
        changed=1
      fi
      if [[ -d /run/systemd/system ]] && systemctl --quiet is-active "$unit.service"; then
        $SUDO systemctl --quiet stop "$unit.service"
        changed=1
      fi
    elif compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$unit" > /dev/null; then
      $SUDO update-rc.d "$unit" disable > /dev/null 2>&1
      changed=1
    fi
    if [[ ! -d /run/systemd/system ]]; then
      # A daemon its init script started, by its pid file (a test's own
      # copy is left alone).
      case $unit in
        danted) pidfile=/run/danted.pid ;;
        tinyproxy) pidfile=/run/tinyproxy/tinyproxy.pid ;;
      esac
      if [[ -r $pidfile ]] && [[ $(cat "/proc/$(cat "$pidfile")/comm" 2> /dev/null) == "$unit" ]]; then
        $SUDO start-stop-daemon --stop --quiet --oknodo --pidfile "$pidfile" --name "$unit"
        changed=1
      fi
    fi
    if [[ -n $changed ]]; then echo "the tests start $unit themselves: its system service is disabled and stopped"; fi
  done
fi
exit 0
