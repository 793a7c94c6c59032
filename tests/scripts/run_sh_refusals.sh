#!/usr/bin/env bash
# scripts/run.sh stops with a sentence that says what happened and the two
# ways on (never the command that just stopped), before it installs or
# builds anything, when
#   - an earlier run as root left the build folder and the client's settings
#     root's, and another user runs it, or runs it through sudo (ninja only
#     said it could not write its build log);
#   - a root shell runs it in a build another account owns (the client then
#     refused the user's settings, and the user's next run died on rm);
#   - any file under the client's folder is not the running user's;
#   - a client started from the run folder still runs (cp only said "Text
#     file busy"), its own or, run by another user, one started as root
#     (whose executable's link that user cannot read);
# and it sets the keys of the section "service" it owns, keeping the user's
# own keys there and the rest of the settings.
#   run_sh_refusals.sh SOURCE_DIR
set -u
src=$1
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv > /dev/null; then
  echo "needs root and setpriv (the command is run as another user)"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qor-run-sh.XXXXXX")
client=
cleanup() {
  if [[ -n $client ]]; then
    kill "$client" 2> /dev/null
    wait "$client" 2> /dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
# check WHAT STATUS OUTPUT TEXT: the run ended with STATUS and said TEXT.
check() {
  if [[ $2 -ne 1 ]] || ! grep -qF -- "$4" "$3"; then
    echo "FAILED: $1: status $2, expected 1 and \"$4\"; it said:"
    cat "$3"
    failed=1
  fi
}
# A copy of the command, so that the other user reads nothing of the tree.
mkdir -p "$tmp/src/scripts" "$tmp/build/plain" "$tmp/build/run"
cp "$src/scripts/run.sh" "$tmp/src/scripts/run.sh"
chmod 755 "$tmp" "$tmp/src" "$tmp/src/scripts"
touch "$tmp/build/plain/build.ninja" "$tmp/build/plain/.ninja_log"
printf '[user]\nuid=1\n' > "$tmp/build/run/app.ini"
chmod 600 "$tmp/build/run/app.ini"

# The folders are root's: user nobody runs the command.
status=0
setpriv --reuid 65534 --regid 65534 --clear-groups env QOR_BUILD_ROOT="$tmp/build" \
  bash "$tmp/src/scripts/run.sh" > "$tmp/out1" 2>&1 || status=$?
check "folders of root's" "$status" "$tmp/out1" \
  "run: nobody cannot write $tmp/build/plain: it belongs to root"
check "folders of root's" "$status" "$tmp/out1" "sudo chown -R nobody: $tmp/build"

# The same folders, the command run through sudo by user nobody: the run
# would build and write as nobody, who cannot.
status=0
env SUDO_USER=nobody SUDO_UID=65534 SUDO_GID=65534 QOR_BUILD_ROOT="$tmp/build" \
  bash "$tmp/src/scripts/run.sh" > "$tmp/out1s" 2>&1 || status=$?
check "folders of root's, through sudo" "$status" "$tmp/out1s" \
  "run: nobody cannot write $tmp/build/plain: it belongs to root"
check "folders of root's, through sudo" "$status" "$tmp/out1s" "from a root shell (sudo -i): bash scripts/run.sh"
# Its advice is not the command that just stopped.
if grep -qF "sudo -E bash scripts/run.sh" "$tmp/out1s"; then
  echo "FAILED: folders of root's, through sudo: the advice is the command that stopped:"
  cat "$tmp/out1s"
  failed=1
fi

# A client of the folder runs (a stand-in: a program whose executable is
# the folder's qorclient).
cp "$(command -v sleep)" "$tmp/build/run/qorclient"
"$tmp/build/run/qorclient" 600 &
client=$!
limit=$((100 * ${QOR_TIME_FACTOR:-1}))
for ((i = 0; i < limit; i++)); do
  [[ /proc/$client/exe -ef $tmp/build/run/qorclient ]] && break
  sleep 0.1
done
status=0
QOR_BUILD_ROOT="$tmp/build" bash "$tmp/src/scripts/run.sh" > "$tmp/out2" 2>&1 || status=$?
check "a client still running" "$status" "$tmp/out2" \
  "run: a client of this folder is still running (pid $client)"

# The same client (root's), the command run by user nobody, whose folders
# they now are. Other clients named so on the machine may be listed too.
chown -R 65534:65534 "$tmp/build"
status=0
setpriv --reuid 65534 --regid 65534 --clear-groups env QOR_BUILD_ROOT="$tmp/build" \
  bash "$tmp/src/scripts/run.sh" > "$tmp/out3" 2>&1 || status=$?
if [[ $status -ne 1 ]] || ! grep -qE "^run: a client of this folder is still running \(pid ([0-9]+, )*$client[,)]" \
  "$tmp/out3"; then
  echo "FAILED: root's client, another user's run: status $status, expected 1 and the refusal naming pid" \
    "$client; it said:"
  cat "$tmp/out3"
  failed=1
fi

kill "$client" 2> /dev/null
wait "$client" 2> /dev/null
client=

# The build is nobody's now. Each row: who runs the command (root: a root
# shell; nobody), a file of root's left in the client's folder first (or
# none), and what the stop says, in two lines. Neither gets as far as the
# package check.
rows=(
  "root||run: $tmp/build belongs to nobody: a run from a root shell would leave root's files in it.|run: either run it as nobody, from nobody's own shell: sudo -E bash scripts/run.sh|chown -R root: $tmp/build"
  "nobody|screenshots/page-1.png|run: nobody cannot write $tmp/build/run/screenshots: it belongs to root|sudo chown -R nobody: $tmp/build|"
  "nobody|xdg/qorclient/instance.lock|run: nobody cannot write $tmp/build/run/xdg: it belongs to root|sudo chown -R nobody: $tmp/build|"
)
n=0
for row in "${rows[@]}"; do
  IFS='|' read -r who left said1 said2 said3 <<< "$row"
  n=$((n + 1))
  rm -rf "$tmp/build/run/screenshots" "$tmp/build/run/xdg"
  if [[ -n $left ]]; then
    mkdir -p "$(dirname "$tmp/build/run/$left")"
    touch "$tmp/build/run/$left"
  fi
  status=0
  if [[ $who == root ]]; then
    env -u SUDO_USER -u SUDO_UID -u SUDO_GID QOR_BUILD_ROOT="$tmp/build" \
      bash "$tmp/src/scripts/run.sh" > "$tmp/row$n" 2>&1 || status=$?
  else
    setpriv --reuid 65534 --regid 65534 --clear-groups env QOR_BUILD_ROOT="$tmp/build" \
      bash "$tmp/src/scripts/run.sh" > "$tmp/row$n" 2>&1 || status=$?
  fi
  for said in "$said1" "$said2" "$said3"; do
    [[ -z $said ]] || check "$who, ${left:-nothing} left" "$status" "$tmp/row$n" "$said"
  done
  if grep -q "checking the packages" "$tmp/row$n"; then
    echo "FAILED: $who, ${left:-nothing} left: it went on past the checks"
    failed=1
  fi
done
rm -rf "$tmp/build/run/screenshots" "$tmp/build/run/xdg"

# The section "service": the run's keys set (one another mode of the run
# wrote dropped), the user's kept where they were, the file's mode kept.
ini=$tmp/service.ini
printf '%s\n' "[user]" "uid=1" "[service]" "apiHost=127.0.0.1:1" "pingSeconds=3" \
  "tunnelDnsServer=192.0.2.53" " unreachableSeconds = 7" "[other]" "x=1" > "$ini"
chmod 600 "$ini"
(
  eval "$(sed -n '/^write_service() {$/,/^}$/p' "$src/scripts/run.sh")"
  write_service "$ini" "apiHost=127.0.0.1:2" "serviceHost=localhost"
)
expected=$(printf '%s\n' "[user]" "uid=1" "[service]" "apiHost=127.0.0.1:2" "serviceHost=localhost" \
  "pingSeconds=3" " unreachableSeconds = 7" "[other]" "x=1")
if [[ $(< "$ini") != "$expected" || $(stat -c %a "$ini") != 600 ]]; then
  echo "FAILED: the section service: expected (mode 600)"
  echo "$expected"
  echo "it wrote (mode $(stat -c %a "$ini")):"
  cat "$ini"
  failed=1
fi
exit $failed
