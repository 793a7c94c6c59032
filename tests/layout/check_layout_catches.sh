#!/usr/bin/env bash
# The layer check fails on an include its table does not allow: each line of
# the table below injects one include into a copy of src/ (the copy passes
# first) and the check must fail, naming that file. Among them: the ports
# reaching GTK, rendering, the window kit's pages or another layer, paths
# that reach another folder through "./" and "..", and the windows reaching
# a header of the tunnel engine other than the tunnel object's.
#   check_layout_catches.sh PROJECT_ROOT
set -euo pipefail
root=${1:?usage: check_layout_catches.sh PROJECT_ROOT}
check=$(dirname "$0")/check_layout.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-layout.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$root/src" "$work/src"
if ! bash "$check" "$root" "$work/src" 2>"$work/out"; then
  echo "the unchanged copy fails the check:" >&2
  cat "$work/out" >&2
  exit 1
fi

status=0
# file in src/ | the line injected at its top
while IFS='|' read -r file line; do
  target=$work/src/$file
  mkdir -p "$(dirname "$target")"
  [[ -f $target ]] && cp "$target" "$work/saved" || : >"$work/saved"
  { echo "$line"; cat "$work/saved"; } >"$target"
  if bash "$check" "$root" "$work/src" 2>"$work/out"; then
    echo "not caught: $line in $file" >&2
    status=1
  elif ! grep -q "^$file" "$work/out"; then
    echo "caught, but $file is not named:" >&2
    cat "$work/out" >&2
    status=1
  fi
  if [[ -s $work/saved ]]; then cp "$work/saved" "$target"; else rm "$target"; fi
done <<'EOF'
transport/base/clock.h|#include "app/app_context.h"
platform/log/logsink.cpp|#include "rpc/accessclient.h"
app/text.cpp|#include "ui/main_dlg.h"
ui/main_dlg.cpp|#include "program/program.h"
rpc/rpcproxy.cpp|#include <ui/toolkit/messages.h>
common/tunproxy/road/route.cpp|#include "../../transport/session/session.h"
transport/session/session.cpp|#include "platform/tun/tun.h"
platform/kernel/kernel.cpp|#include "account.pb.h"
newlayer/thing.cpp|#include <string>
ui/port/toolkit_port.cpp|#include "ui/gtk/gtk_host.h"
ui/port/toolkit_port.cpp|#include "ui/render/painter.h"
ui/port/toolkit_port.cpp|#include <gtk/gtk.h>
ui/port/toolkit_port.h|#include "app/app_context.h"
app/port/window_port.cpp|#include "rpc/accessclient.h"
app/port/window_port.h|#include <glib.h>
app/port/window_port.cpp|#include "ui/port/toolkit_port.h"
ui/port/toolkit_port.cpp|#include "./../../app/app_context.h"
platform/log/logsink.cpp|#include "./../../app/app_context.h"
app/text.cpp|#include "platform/../ui/main_dlg.h"
ui/main_dlg.cpp|#include "common/tunproxy/base/log_file.h"
EOF
exit $status
