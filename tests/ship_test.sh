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
  # The group is made at boot; the channel is left to the socket unit, and the cleaner, even one
  # told to clean all of /tmp, never ages it away.
  mkdir -p "$work/etc" "$work/tmp"
  systemd-sysusers --root="$work" - < "$source/dist/pipedrain.sysusers"
  grep -q '^pipedrain:' "$work/etc/group" || { echo "no group pipedrain"; exit 1; }
  systemd-tmpfiles --create --root="$work" - < "$source/dist/pipedrain.tmpfiles"
  [ ! -e "$work/tmp/1_to_1_fifo" ] || { echo "tmpfiles made the channel"; exit 1; }
  mkfifo -m 0620 "$work/tmp/1_to_1_fifo"
  touch "$work/tmp/stale"
  touch -h -d '2 days ago' "$work/tmp/1_to_1_fifo" "$work/tmp/stale"
  printf 'd /tmp 1777 root root m:1d\n' | cat - "$source/dist/pipedrain.tmpfiles" |
    systemd-tmpfiles --clean --root="$work" -
  [ ! -e "$work/tmp/stale" ] || { echo "the cleaner did not run"; exit 1; }
  [ -p "$work/tmp/1_to_1_fifo" ] || { echo "the cleaner aged the channel away"; exit 1; }
  ;;
unit)
  # Verified against the program as built here, since the installed path may not exist yet.
  sed "s|^ExecStart=.*|ExecStart=$build/pipedrain|" "$build/pipedrain.service" > "$work/pipedrain.service"
  cp "$source/dist/pipedrain.socket" "$work/"
  # The manual they name is checked on its own, before it is installed.
  out=$(cd "$work" && systemd-analyze verify --man=no pipedrain.socket pipedrain.service 2>&1) ||
    { echo "$out"; exit 1; }
  [ -z "$out" ] || { echo "$out"; exit 1; }
  grep -qx 'ListenFIFO=/tmp/1_to_1_fifo' "$work/pipedrain.socket"
  ;;
package)
  cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
  deb=$(ls "$work"/out/*.deb)
  contents=$(dpkg-deb -c "$deb")
  for file in bin/pipedrain share/man/man1/pipedrain.1.gz lib/tmpfiles.d/pipedrain.conf \
      lib/sysusers.d/pipedrain.conf lib/systemd/system/pipedrain.service lib/systemd/system/pipedrain.socket; do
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
