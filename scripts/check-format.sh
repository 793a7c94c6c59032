#!/usr/bin/env bash
# Fails when a C++ file under version control differs from what the root
# .clang-format makes of it. Fix with: bash scripts/check-format.sh --fix
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp' '*.c')
if [[ ${#files[@]} -eq 0 ]]; then
  echo "check-format: no C++ files found (not a git checkout?)" >&2
  exit 1
fi
if [[ ${1:-} == --fix ]]; then
  clang-format -i -- "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror -- "${files[@]}"; then
  echo "check-format: the files above are not formatted; run: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
