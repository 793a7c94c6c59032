#!/usr/bin/env bash
# Fails on an include that the layer table of src/README.md does not allow.
# Each row names a folder (first column, in backticks) and, in its last
# column, what it may include: folders or single headers (each in backticks;
# "everything" for the composition root). A folder may include itself and
# the folders below it that have rows of their own (`app` its `app/port`);
# such a row's own rule holds inside it. A row whose last column says "the
# C++ standard library" may include no outside header but the standard
# library's (angled, a bare name: <string>). The generated protocol headers
# (NAME.pb.h) count as `protos`. A source file in a folder without a row
# fails too: a new folder is put on the map first.
#
# An include is judged by the file it names: relative to the including
# file's folder when that file exists there (as the compiler finds it),
# otherwise from src/, with "." and ".." parts resolved either way
# ("platform/../ui/main_dlg.h" is ui/main_dlg.h).
#   check_layout.sh PROJECT_ROOT [SRC_DIR]   (SRC_DIR: another copy of src/)
set -euo pipefail
root=${1:?usage: check_layout.sh PROJECT_ROOT [SRC_DIR]}
src=${2:-$root/src}
table=$src/README.md
[[ -f $table ]] || {
  echo "no layer table: $table" >&2
  exit 2
}

# One line per row: the folder, "std" or "any" (which outside headers it
# may include), then what it may include ("*": anything).
rules=$(grep -E '^\|[[:space:]]*`' "$table" | awk -F'|' '
  {
    folder = $2; gsub(/[[:space:]`]/, "", folder)
    if (folder !~ /^[a-z\/]+$/) next
    uses = $(NF - 1)
    outside = uses ~ /standard library/ ? "std" : "any"
    line = folder " " outside
    trimmed = uses; gsub(/^[[:space:]]+|[[:space:]]+$/, "", trimmed)
    if (trimmed == "everything") { print folder " any *"; next }
    while (match(uses, /`[a-z_\/.]+`/)) {
      line = line " " substr(uses, RSTART + 1, RLENGTH - 2)
      uses = substr(uses, RSTART + RLENGTH)
    }
    print line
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
  # PATH with "." and ".." parts resolved; escaped is set when a ".." would
  # leave the top (that part is dropped).
  function normalized(path,    n, parts, kept, k, i, out) {
    escaped = 0
    n = split(path, parts, "/"); k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") {
        if (k == 0) escaped = 1; else k--
        continue
      }
      kept[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") kept[i]
    return out
  }
  BEGIN {
    n = split(rules, lines, "\n")
    for (i = 1; i <= n; i++) {
      k = split(lines[i], w, " ")
      allowed[w[1]] = ""
      outside[w[1]] = w[2]
      for (j = 3; j <= k; j++) allowed[w[1]] = allowed[w[1]] " " w[j]
    }
    status = 0
  }
  /\t$/ {
    file = substr($0, 3, length($0) - 3)
    exists[file] = 1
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
    angled = text ~ /^[[:space:]]*#[[:space:]]*include[[:space:]]*</
    sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]/, "", text)
    sub(/[">].*$/, "", text)
    # The file it names: beside the including file when it is there, else
    # from src/.
    dir = file; sub(/\/[^\/]*$/, "", dir)
    target = normalized(dir "/" text)
    if (escaped || !(target in exists)) target = normalized(text)
    if (target ~ /^[A-Za-z0-9_]+\.pb\.h$/) to = "protos"
    else to = row_of(target)
    if (to == "") {
      # An outside header (a library'\''s).
      if (outside[row] == "std" && !(angled && text ~ /^[a-z_0-9]+$/)) {
        print file ":" line ": " row " includes " text ", which is not of the C++ standard library" > "/dev/stderr"
        status = 1
      }
      next
    }
    ok = (to == row || index(to, row "/") == 1)
    k = split(allowed[row], names, " ")
    for (j = 1; j <= k; j++)
      if (to == names[j] || target == names[j] || index(target, names[j] "/") == 1) ok = 1
    if (!ok) {
      print file ":" line ": " row " includes " text ", which its row does not name" > "/dev/stderr"
      status = 1
    }
  }
  END { exit status }'
