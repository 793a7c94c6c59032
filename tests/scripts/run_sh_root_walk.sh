#!/usr/bin/env bash
# scripts/run.sh from a root shell (no SUDO_USER) without a display: the
# client runs as root on the whole road, guards the resolver file with the
# guard program copied beside it, and walks several connects in its one
# window (a page fetched through the tunnel each time) with nothing of the
# tunnel left after the close. A root client once found no guard program in
# its folder and could not connect at all.
#   run_sh_root_walk.sh SOURCE_DIR BUILD_DIR
set -u
src=$1 build=$2
if [[ $(id -u) -ne 0 ]] || [[ ! -e /dev/net/tun ]]; then
  echo "needs root and /dev/net/tun (the run builds namespaces and a TUN device)"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qor-run-root.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The run's build is this one (the run builds what is missing there, which
# after the project's build is nothing); its client folder is the test's.
ln -s "$build" "$tmp/plain"
status=0
env -u SUDO_USER -u SUDO_UID -u SUDO_GID -u DISPLAY -u WAYLAND_DISPLAY -u PKEXEC_UID \
  QOR_BUILD_ROOT="$tmp" bash "$src/scripts/run.sh" < /dev/null > "$tmp/out" 2>&1 || status=$?
failed=0
fail() {
  echo "FAILED: $1"
  failed=1
}
[[ $status -eq 0 ]] || fail "the run ended with status $status"
# The default walk: three connects, each with the page and its SHA-256.
for n in 1 2 3; do
  grep -q "connected (connect $n of 3) .* ok$" "$tmp/out" || fail "connect $n of 3 not seen connected"
done
fetched=$(grep -c "fetched through the tunnel .* ok$" "$tmp/out")
[[ $fetched -eq 3 ]] || fail "$fetched pages fetched through the tunnel, expected 3"
grep -q "after the close: nothing of the tunnel left" "$tmp/out" || fail "the tunnel's parts outlived the client"
# Connected as root: the resolver file was guarded.
if grep -q "no guard" "$tmp/run/app.log" 2> /dev/null; then
  fail "the root client had no resolver guard: $(grep "no guard" "$tmp/run/app.log" | head -3)"
fi
if [[ $failed -ne 0 ]]; then
  echo "--- the run said:"
  cat "$tmp/out"
  echo "--- its app.log (the end):"
  tail -40 "$tmp/run/app.log" 2> /dev/null
  exit 1
fi
echo "the root run walked 3 connects in one window and left nothing of the tunnel"
