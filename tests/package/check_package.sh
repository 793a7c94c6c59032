#!/usr/bin/env bash
# check_package.sh BUILD_DIR: builds the .deb of BUILD_DIR (cpack, into a
# folder of its own), unpacks it and checks what a user's machine gets:
#   - exactly the files of the install layout, the helper root's and not setuid;
#   - the polkit action's exec.path is the helper's installed path, and the
#     action carries vendor, vendor_url and icon_name;
#   - the menu entry passes desktop-file-validate and names the icon the
#     package installs;
#   - every library a binary of the package needs (its NEEDED entries, found
#     where the loader finds them) belongs to a package in Depends;
#   - pkexec is recommended, and a CJK font the window asks for is a
#     dependency;
#   - lintian finds no error or warning;
#   - the binaries are hardened: full RELRO, bind-now, and (FORTIFY given:
#     an optimised build without sanitizers) fortified libc calls;
#   - the metainfo passes appstreamcli and launches the menu entry;
#   - the package's version is the project's, and the About page's text
#     "V<version>" is in the window's binary.
set -euo pipefail
build=${1:?usage: check_package.sh BUILD_DIR [FORTIFY|NOFORTIFY]}
fortify=${2:-FORTIFY}
for tool in cpack dpkg-deb dpkg-query desktop-file-validate readelf ldd lintian appstreamcli; do
  command -v "$tool" > /dev/null || {
    echo "missing tool: $tool (scripts/install-deps.sh test)" >&2
    exit 1
  }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
bad() {
  echo "FAIL: $*" >&2
  fail=1
}

(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
debs=("$work"/out/qorclient_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || {
  echo "no single package in $work/out" >&2
  exit 1
}
deb=${debs[0]}
root=$work/root
dpkg-deb -x "$deb" "$root"

# The layout: these files and nothing else.
expected=(
  usr/bin/qorclient
  usr/libexec/qorclient/qorhelper
  usr/libexec/qorclient/qor-resolvguard
  usr/share/applications/qorclient.desktop
  usr/share/polkit-1/actions/org.qorclient.helper.policy
  usr/share/icons/hicolor/scalable/apps/qorclient.svg
  usr/share/metainfo/org.qorclient.qorclient.metainfo.xml
  usr/share/man/man1/qorclient.1.gz
  usr/share/doc/qorclient/copyright
  usr/share/doc/qorclient/changelog.Debian.gz
  usr/share/lintian/overrides/qorclient
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/qorclient.png")
done
got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [[ $got != "$want" ]]; then
  bad "layout differs (< packaged, > expected):"
  diff <(echo "$got") <(echo "$want") >&2 || true
fi
# No empty folders (share/qorclient holds no resources today).
empty=$(cd "$root" && find . -type d -empty | sed 's|^\./||')
[[ -z $empty ]] || bad "empty folders: $empty"

# Owners and modes as dpkg will install them.
listing=$(dpkg-deb -c "$deb")
for f in usr/bin/qorclient usr/libexec/qorclient/qorhelper usr/libexec/qorclient/qor-resolvguard; do
  line=$(grep -E " \./$f\$" <<< "$listing" || true)
  [[ $line == "-rwxr-xr-x root/root "* ]] || bad "$f is not root's 0755: $line"
done
if grep -E '^[^d].{2}[sS]|^[^d].{5}[sS]' <<< "$listing"; then bad "a setuid or setgid file"; fi
if grep -E '^d.{7}w' <<< "$listing"; then bad "a folder any account can write"; fi

# The action names the installed helper.
policy=$root/usr/share/polkit-1/actions/org.qorclient.helper.policy
exec_path=$(sed -n 's|.*key="org.freedesktop.policykit.exec.path">\([^<]*\)<.*|\1|p' "$policy")
[[ $exec_path == /usr/libexec/qorclient/qorhelper ]] || bad "exec.path is \"$exec_path\""
[[ -f $root$exec_path ]] || bad "exec.path $exec_path is not in the package"
for tag in vendor vendor_url icon_name; do
  grep -q "<$tag>[^<]\+</$tag>" "$policy" || bad "the action has no $tag"
done
grep -q '<icon_name>qorclient</icon_name>' "$policy" || bad "the action's icon is not the package's"

# The menu entry.
entry=$root/usr/share/applications/qorclient.desktop
desktop-file-validate "$entry" || bad "desktop-file-validate refuses the entry"
for key in 'Name' 'Name\[zh_CN\]' 'Icon' 'Exec'; do
  grep -q "^$key=." "$entry" || bad "the entry has no $key"
done
grep -q '^Categories=Network;' "$entry" || bad "the entry is not in Network"
grep -q '^Icon=qorclient$' "$entry" || bad "the entry's icon is not qorclient"
grep -q '^Exec=qorclient$' "$entry" || bad "the entry does not start qorclient"

# Every library a binary needs is in Depends.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
declare -A depended=()
IFS=',' read -ra items <<< "$depends"
for item in "${items[@]}"; do
  for alt in ${item//|/ }; do
    [[ $alt =~ ^[a-z0-9][a-z0-9.+-]+$ ]] && depended[$alt]=1
  done
done
# What each binary needs, and where the loader finds it.
declare -A needs=() paths=()
for bin in usr/bin/qorclient usr/libexec/qorclient/qorhelper usr/libexec/qorclient/qor-resolvguard; do
  declare -A where=()
  while read -r name arrow path _; do
    if [[ $arrow == "=>" ]]; then
      [[ $path == /* ]] && where[$name]=$path
    elif [[ $name == /* ]]; then
      where[$(basename "$name")]=$name  # the loader itself
    fi
  done < <(ldd "$root/$bin")
  while read -r lib; do
    path=${where[$lib]:-}
    if [[ -z $path ]]; then
      bad "$bin needs $lib, which the loader does not find"
      continue
    fi
    needs["$bin $lib"]=$path
    # The loader's path may differ from the one dpkg knows (/lib is /usr/lib).
    for p in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do paths[$p]=1; done
  done < <(readelf -d "$root/$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  unset where
done
# One query for every path (a query costs a second on a big package database).
declare -A owners=()
while IFS= read -r line; do
  pkgs=${line%%: /*}
  owners[${line#*: }]=${pkgs%%:*}
done < <(dpkg-query -S "${!paths[@]}" 2> /dev/null || true)
for key in "${!needs[@]}"; do
  path=${needs[$key]}
  pkg=""
  for p in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    [[ -n ${owners[$p]:-} ]] && {
      pkg=${owners[$p]}
      break
    }
  done
  if [[ -z $pkg ]]; then
    bad "${key% *} needs ${key#* } ($path), which no package holds"
  elif [[ -z ${depended[$pkg]:-} ]]; then
    bad "${key% *} needs ${key#* } from $pkg, not in Depends: $depends"
  fi
done
[[ $recommends == *pkexec* ]] || bad "pkexec is not recommended: \"$recommends\""

# The window's CJK font (uiFontFamilies in src/ui/render): its first two
# families' packages.
[[ $depends == *"fonts-wqy-microhei | fonts-noto-cjk"* ]] || bad "no CJK font in Depends: $depends"

# lintian, Debian's own checks, at error and warning level. A build without
# fortify (Debug, sanitizers) is not what ships: its missing fortify and the
# pieces of words its unoptimised code holds (other than the shipped
# build's, which the overrides name) are let pass.
lintian_args=(--fail-on error,warning --tag-display-limit 0)
[[ $fortify == FORTIFY ]] ||
  lintian_args+=(--suppress-tags hardening-no-fortify-functions,spelling-error-in-binary,mismatched-override)
# Its temporary files go with ours (it leaves one behind).
if ! TMPDIR=$work lintian "${lintian_args[@]}" "$deb" > "$work/lintian.log" 2>&1; then
  bad "lintian:"
  cat "$work/lintian.log" >&2
fi

# Hardening, read from the binaries themselves.
# (Read whole first: grep -q ending early would fail the pipe.)
for bin in usr/bin/qorclient usr/libexec/qorclient/qorhelper usr/libexec/qorclient/qor-resolvguard; do
  segments=$(readelf -lW "$root/$bin")
  dynamic=$(readelf -dW "$root/$bin")
  grep -q GNU_RELRO <<< "$segments" || bad "$bin has no RELRO segment"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' <<< "$dynamic" || bad "$bin is not bound at once (BIND_NOW)"
  if [[ $fortify == FORTIFY ]]; then
    symbols=$(readelf --dyn-syms -W "$root/$bin")
    grep -Eq ' __[a-z_]+_chk(@|$)' <<< "$symbols" || bad "$bin calls no fortified function"
  fi
done

# The metainfo: valid, and launching the entry the package installs.
metainfo=$root/usr/share/metainfo/org.qorclient.qorclient.metainfo.xml
appstreamcli validate --no-net "$metainfo" > "$work/appstream.log" 2>&1 || {
  bad "appstreamcli refuses the metainfo:"
  cat "$work/appstream.log" >&2
}
launchable=$(sed -n 's|.*<launchable type="desktop-id">\([^<]*\)<.*|\1|p' "$metainfo")
[[ -f $root/usr/share/applications/$launchable ]] || bad "the metainfo launches \"$launchable\", not in the package"

# One version: the project's, the package's upstream part, the About page's.
project=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
version=$(dpkg-deb -f "$deb" Version)
[[ -n $project && $version == "$project-"* ]] || bad "package version $version is not the project's $project"
grep -aqF "V$project<" "$root/usr/bin/qorclient" || bad "the window's About text is not \"V$project\""
changelog=$(zcat "$root/usr/share/doc/qorclient/changelog.Debian.gz")
[[ ${changelog%%$'\n'*} == "qorclient ($version) "* ]] || bad "the changelog's newest entry is not $version"

if ((fail)); then
  exit 1
fi
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $depends; Recommends: $recommends"
