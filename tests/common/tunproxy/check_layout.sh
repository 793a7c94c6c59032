#!/usr/bin/env bash
# Fails when a folder of the tunnel engine includes a folder after it in the
# order base < road < options < link < instance, or when a source file lies
# outside the role folders.
set -euo pipefail
root=${1:?usage: check_layout.sh PROJECT_ROOT}
cd "$root/src/common/tunproxy"
order=(base road options link instance)
status=0
loose=$(find . -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
if [[ -n $loose ]]; then
  echo "engine sources outside the role folders:" >&2
  echo "$loose" >&2
  status=1
fi
for ((i = 0; i < ${#order[@]}; i++)); do
  for ((j = i + 1; j < ${#order[@]}; j++)); do
    hits=$(grep -rnE "^\s*#\s*include\s+\"common/tunproxy/${order[j]}/" "${order[i]}" || true)
    if [[ -n $hits ]]; then
      echo "${order[i]}/ includes ${order[j]}/, which comes after it:" >&2
      echo "$hits" >&2
      status=1
    fi
  done
done
exit $status
