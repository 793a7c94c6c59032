#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: does nothing (quickly) when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  protobuf-compiler libprotobuf-dev
  liblz4-dev libssl-dev openssl zlib1g-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  clang-format  # the format check of the test command
  iproute2 nftables libnftables-dev
  # the services database (/etc/services) that named-service lookups read
  netbase
  # llvm-symbolizer: readable stacks in the fuzz stage's reports
  llvm
  # HTTPS client, JSON replies, time zones and the QR reference encoder and scanner for tests
  libcurl4-openssl-dev libjsoncpp-dev libqrencode-dev libzbar-dev tzdata
  libtins-dev python3-dnspython  # DNS diversion packets; outside DNS decoder for its tests
  # window toolkit: XML layouts
  libpugixml-dev
  # window toolkit drawing and windows: cairo/pango, images (SVG too), GTK 3, a CJK font, Xvfb for window tests
  libcairo2-dev libpango1.0-dev libgdk-pixbuf-2.0-dev librsvg2-dev libgtk-3-dev fonts-wqy-microhei xvfb
  # window tests: real pointer clicks on the tray icon (XTEST)
  libxtst-dev
  # a private session bus for the tests of the tray's StatusNotifierItem (served over sd-bus)
  dbus-daemon
  # real SOCKS 5 and HTTP CONNECT proxies the link endpoint's tests start on loopback
  microsocks dante-server tinyproxy
  # the gateway topology's internet namespace: an iperf3 server for throughput runs
  iperf3
  # bench/road/compare.sh: the reference userspace tunnel, ping for latency, the profilers
  wireguard-go wireguard-tools iputils-ping linux-perf valgrind
  # desktop platform: suspend/resume from logind over sd-bus; a private bus for its tests;
  # links open through xdg-open (a run-time dependency); readelf checks crash records' build ids
  libsystemd-dev dbus-daemon xdg-utils binutils
  libcrypt-dev  # the password hash of the dante test's private account
)

# One query for the whole list (a query per package costs seconds on a busy
# machine): what is installed, by name.
declare -A installed=()
while read -r name status; do
  [[ $status == ii ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
