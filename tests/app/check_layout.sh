#!/usr/bin/env bash
# Fails on an include that runs against the arrows between the top layers:
# the application core (src/app) includes nothing of the window layer
# (src/ui) or of the program (src/program), the window layer nothing of the
# program, and besides src/ui itself only src/program, which wires the core
# to the windows, includes window headers.
set -euo pipefail
root=${1:?usage: check_layout.sh PROJECT_ROOT}
cd "$root/src"
status=0

# Quoted or angled, with or without leading ../ parts.
includes_of() {
  local folder=$1 target=$2
  grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](\.\./)*${target}/" "$folder" \
    --include='*.h' --include='*.cpp' --include='*.inc' --include='*.hpp' --include='*.cc' || true
}

report() {
  local what=$1 hits=$2
  if [[ -n $hits ]]; then
    echo "$what:" >&2
    echo "$hits" >&2
    status=1
  fi
}

report "app/ includes ui/" "$(includes_of app ui)"
report "app/ includes program/" "$(includes_of app program)"
report "ui/ includes program/" "$(includes_of ui program)"
for folder in */; do
  folder=${folder%/}
  case $folder in ui | program | app) continue ;; esac
  report "$folder/ includes ui/" "$(includes_of "$folder" ui)"
done
exit $status
