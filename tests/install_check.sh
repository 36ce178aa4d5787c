#!/bin/sh
# install_check.sh CMAKE BUILD-DIR VERSION SPEECH HELPER DESKTOP-FILE-VALIDATE APPSTREAMCLI GROFF XMLLINT
# Installs the build as a package would (DESTDIR, prefix /usr) and checks what lands there:
# exactly the expected files (SPEECH 1: with the speech backend's model probe; HELPER 1: with
# the input helper and its systemd units, the service naming the installed helper); the agent and
# the probe run from their installed places; the menu entry, the software-centre record and the
# manual page pass their validators without a remark; the entry's Icon names the installed
# icons; the record and the manual page carry the project's version. The tools are found when
# CMake configures; one that was not found fails the check, naming its Debian package.
set -u
cmake=$1 build=$2 version=$3 speech=$4 helper=$5
shift 5
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
need() {
  [ -n "$1" ] && [ -x "$1" ] && return 0
  fail "$2 not found (Debian package $3); scripts/deps.sh installs it, then reconfigure"
  return 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
if ! DESTDIR="$dest" "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
root=$dest/usr
id=org.murmurvane.murmurvane

probe=libexec/murmurvane/murmurvane-model-probe
input_helper=libexec/murmurvane/murmurvane-input-helper
expected="bin/murmurvane
$([ "$helper" = 1 ] && printf '%s\n' lib/systemd/system/murmurvane-input.service lib/systemd/system/murmurvane-input.socket)
lib/udev/rules.d/70-murmurvane.rules
$([ "$helper" = 1 ] && echo "$input_helper")
$([ "$speech" = 1 ] && echo "$probe")
share/applications/$id.desktop
share/doc/murmurvane/dictation.md
share/doc/murmurvane/input-access.html
share/icons/hicolor/scalable/apps/$id.svg
share/icons/hicolor/symbolic/apps/$id-symbolic.svg
share/man/man1/murmurvane.1
share/metainfo/$id.metainfo.xml"
expected=$(printf '%s\n' "$expected" | sed '/^$/d')
installed=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  fail "the installed files differ from the expected ones (- expected, + installed):"
  printf '%s\n' "$expected" >"$work/expected"
  printf '%s\n' "$installed" >"$work/installed"
  diff -u "$work/expected" "$work/installed" | tail -n +3
fi
strays=$(cd "$dest" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$strays" ] || fail "installed outside the prefix: $strays"

# The installed agent itself, without a display: its version, as the build states it.
agent_version=$("$root/bin/murmurvane" --version 2>&1)
[ "$agent_version" = "murmurvane $version" ] || fail "installed agent's --version: $agent_version"
# The probe the agent runs before it loads a speech model: without arguments, its usage.
if [ "$speech" = 1 ]; then
  out=$("$root/$probe" 2>&1)
  [ $? -eq 2 ] && [ "${out#usage: murmurvane-model-probe}" != "$out" ] || fail "installed $probe: $out"
fi

# The input helper: its usage, and the service that starts it where it is.
if [ "$helper" = 1 ]; then
  out=$("$root/$input_helper" --help 2>&1)
  [ "${out#usage: murmurvane-input-helper}" != "$out" ] || fail "installed $input_helper --help: $out"
  exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/murmurvane-input.service")
  [ "$exec_start" = "/usr/$input_helper" ] || fail "the helper's service starts '$exec_start', not /usr/$input_helper"
fi

desktop=$root/share/applications/$id.desktop
if need "$1" desktop-file-validate desktop-file-utils; then
  # Hints too: the entry is to be clean.
  out=$("$1" "$desktop" 2>&1)
  [ $? -eq 0 ] && [ -z "$out" ] || fail "desktop-file-validate: $out"
fi
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ "${exec_line%% *}" = murmurvane ] || fail "the entry's Exec is '$exec_line', not the installed murmurvane"
icon=$(sed -n 's/^Icon=//p' "$desktop")
for f in "scalable/apps/$icon.svg" "symbolic/apps/$icon-symbolic.svg"; do
  [ -f "$root/share/icons/hicolor/$f" ] || fail "the entry's Icon=$icon has no icons/hicolor/$f"
done

# validate-tree reads the record and checks that its launchable names an installed entry. It
# passes with remarks (infos, pedantic ones), which the record is to be without.
if need "$2" appstreamcli appstream; then
  out=$("$2" validate-tree --no-net --pedantic "$root" 2>&1)
  status=$?
  if [ $status -ne 0 ] || printf '%s\n' "$out" | grep -q '^ *[EWIP]: '; then
    fail "appstreamcli validate-tree: $out"
  fi
fi
metainfo=$root/share/metainfo/$id.metainfo.xml
newest=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
[ "$newest" = "$version" ] || fail "the newest release in $id.metainfo.xml is '$newest', the project's version $version"

man=$root/share/man/man1/murmurvane.1
if need "$3" groff groff-base; then
  out=$("$3" -man -ww -z "$man" 2>&1)
  [ $? -eq 0 ] && [ -z "$out" ] || fail "groff: $out"
fi
grep -q "^\.TH MURMURVANE 1 [^ ]* \"Murmurvane $version\"" "$man" ||
  fail "murmurvane.1's .TH line does not name version $version: $(grep '^\.TH' "$man")"

if need "$4" xmllint libxml2-utils; then
  for svg in "$root"/share/icons/hicolor/*/apps/*.svg; do
    out=$("$4" --noout "$svg" 2>&1) || fail "xmllint $svg: $out"
  done
fi

[ "$failed" -eq 0 ] && echo "installed and checked: $(printf '%s\n' "$installed" | wc -l) files"
exit "$failed"
