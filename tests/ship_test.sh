#!/usr/bin/env bash
# Checks what ships beside the program with the real tools that will read it.
#   ship_test.sh BUILD_DIR SOURCE_DIR manual|tmpfiles|unit|package
set -euo pipefail
build=$1 source=$2 check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $check in
manual)
  # Any warning from the formatter is a fault in the page.
  warnings=$(MANWIDTH=80 man --warnings -l "$build/pipedrain.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" SIGNALS FILES EXAMPLES SECURITY; do
    grep -q "^\.SH $section\$" "$build/pipedrain.1" || { echo "no section $section"; exit 1; }
  done
  ;;
tmpfiles)
  # At boot: the group first, then the channel with its owner, group and mode.
  mkdir -p "$work/etc" "$work/tmp"
  chmod 1777 "$work/tmp"
  systemd-sysusers --root="$work" - < "$source/dist/pipedrain.sysusers"
  systemd-tmpfiles --create --root="$work" - < "$source/dist/pipedrain.tmpfiles"
  gid=$(awk -F: '$1 == "pipedrain" { print $3 }' "$work/etc/group")
  got=$(stat -c '%F %a %u %g' "$work/tmp/1_to_1_fifo")
  [ "$got" = "fifo 620 0 $gid" ] || { echo "made: $got, group pipedrain is $gid"; exit 1; }
  # Cleaning never ages it away.
  systemd-tmpfiles --clean --root="$work" - < "$source/dist/pipedrain.tmpfiles"
  [ -p "$work/tmp/1_to_1_fifo" ]
  ;;
unit)
  # Verified against the program as built here, since the installed path may not exist yet.
  sed "s|^ExecStart=.*|ExecStart=$build/pipedrain|" "$build/pipedrain.service" > "$work/pipedrain.service"
  # The manual it names is checked on its own, before it is installed.
  out=$(systemd-analyze verify --man=no "$work/pipedrain.service" 2>&1) || { echo "$out"; exit 1; }
  [ -z "$out" ] || { echo "$out"; exit 1; }
  ;;
package)
  cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
  deb=$(ls "$work"/out/*.deb)
  contents=$(dpkg-deb -c "$deb")
  for file in bin/pipedrain share/man/man1/pipedrain.1.gz lib/tmpfiles.d/pipedrain.conf \
      lib/sysusers.d/pipedrain.conf lib/systemd/system/pipedrain.service; do
    grep -q "/$file\$" <<<"$contents" || { echo "package lacks $file"; exit 1; }
  done
  dpkg-deb -x "$deb" "$work/root"
  # With standard output closed the packaged program fails at once, before it opens the channel.
  status=0
  program=$(find "$work/root" -path '*/bin/pipedrain')
  message=$("$program" 2>&1 >&-) || status=$?
  [ "$status" = 1 ] && [ "$message" = "pipedrain: standard output: Bad file descriptor" ] ||
    { echo "packaged program: status $status, said: $message"; exit 1; }
  ;;
*)
  echo "unknown check: $check"
  exit 2
  ;;
esac
echo "$check: ok"
