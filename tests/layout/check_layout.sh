#!/usr/bin/env bash
# Fails on an include that the layer table of src/README.md does not allow.
# Each row names a folder (first column, in backticks) and, in its last
# column, the folders it may include (each in backticks; "everything" for
# the composition root). A folder may include itself; the generated
# protocol headers (NAME.pb.h) count as `protos`. A source file in a folder
# without a row fails too: a new folder is put on the map first.
#   check_layout.sh PROJECT_ROOT [SRC_DIR]   (SRC_DIR: another copy of src/)
set -euo pipefail
root=${1:?usage: check_layout.sh PROJECT_ROOT [SRC_DIR]}
src=${2:-$root/src}
table=$src/README.md
[[ -f $table ]] || {
  echo "no layer table: $table" >&2
  exit 2
}

# One line per row: the folder, then what it may include ("*": anything).
rules=$(grep -E '^\|[[:space:]]*`' "$table" | awk -F'|' '
  {
    folder = $2; gsub(/[[:space:]`]/, "", folder)
    if (folder !~ /^[a-z\/]+$/) next
    uses = $(NF - 1); line = folder
    trimmed = uses; gsub(/^[[:space:]]+|[[:space:]]+$/, "", trimmed)
    if (trimmed == "everything") { print folder " *"; next }
    while (match(uses, /`[a-z\/]+`/)) {
      line = line " " substr(uses, RSTART + 1, RLENGTH - 2)
      uses = substr(uses, RSTART + RLENGTH)
    }
    print folder " " line
  }')
if [[ -z $rules ]]; then
  echo "no rows in the layer table of $table" >&2
  exit 2
fi

cd "$src"
sources=(--include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.inc')
{
  # "FILE" for each source file, "FILE:LINE:TEXT" for each include in it.
  find . -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) |
    sed 's/$/\t/'
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' . "${sources[@]}" || true
} | awk -v rules="$rules" '
  function row_of(path,    f, best) {
    best = ""
    for (f in allowed)
      if (index(path, f "/") == 1 && length(f) > length(best)) best = f
    return best
  }
  BEGIN {
    n = split(rules, lines, "\n")
    for (i = 1; i <= n; i++) {
      k = split(lines[i], w, " ")
      allowed[w[1]] = ""
      for (j = 2; j <= k; j++) allowed[w[1]] = allowed[w[1]] " " w[j]
    }
    status = 0
  }
  /\t$/ {
    file = substr($0, 3, length($0) - 3)
    if (row_of(file) == "") {
      print file ": its folder has no row in the layer table" > "/dev/stderr"
      status = 1
    }
    next
  }
  {
    # ./FILE:LINE:TEXT
    first = index($0, ":"); file = substr($0, 3, first - 3)
    rest = substr($0, first + 1); second = index(rest, ":")
    line = substr(rest, 1, second - 1); text = substr(rest, second + 1)
    row = row_of(file)
    if (row == "" || allowed[row] ~ /(^| )\*( |$)/) next
    # Quoted or angled, with or without leading ../ parts.
    sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]/, "", text)
    sub(/[">].*$/, "", text)
    while (substr(text, 1, 3) == "../") text = substr(text, 4)
    if (text ~ /^[A-Za-z0-9_]+\.pb\.h$/) to = "protos"
    else to = row_of(text)
    if (to == "") next  # the folder'\''s own relative include, or a library'\''s header
    ok = (to == row)
    k = split(allowed[row], names, " ")
    for (j = 1; j <= k; j++)
      if (to == names[j] || index(text, names[j] "/") == 1) ok = 1
    if (!ok) {
      print file ":" line ": " row " includes " text ", which its row does not name" > "/dev/stderr"
      status = 1
    }
  }
  END { exit status }'
