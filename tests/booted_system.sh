# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the tests that boot a Debian root with systemd as PID 1 (systemd-nspawn -b): booting
# it, running commands in it, powering it off. The sourcing test sets `root` (the root's directory)
# and `here` (its own directory, for the boot's log) first.

fail() { echo "$*"; exit 1; }

# Polls COMMAND every tenth of a second for at most SECONDS; fails with WHAT when time runs out.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

nspawn=
leader=
stop_container() {
  [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
  [ -n "$nspawn" ] && wait "$nspawn" 2>/dev/null
  nspawn= leader=
}

# Whether process PID has ended (a child that has ended but not been waited for is a zombie).
ended() { ! kill -0 "$1" 2>/dev/null || [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = Z ]; }
started_container() { pgrep -P "$nspawn" > /dev/null || ended "$nspawn"; }
# Boots the root and waits until the system is running, at most SECONDS (60). The FUSE control
# file system is masked: where the host has loaded fuse, its mount fails in a container inside a
# container (as under make fresh) and leaves the system degraded, and no test here needs it.
boot() {
  ln -sf /dev/null "$root/etc/systemd/system/sys-fs-fuse-connections.mount"
  systemd-nspawn -q -D "$root" -b --register=no --keep-unit --console=pipe > "$here/boot.log" 2>&1 < /dev/null &
  nspawn=$!
  wait_for 30 "systemd-nspawn to start the container" started_container
  leader=$(pgrep -P "$nspawn") || { tail -n 5 "$here/boot.log"; fail "the container did not start"; }
  local state
  wait_for 30 "the container's systemd to answer" inside test -S /run/systemd/private
  state=$(timeout "${1:-60}" nsenter -t "$leader" -a systemctl is-system-running --wait) || true
  [ "$state" = running ] || {
    inside systemctl --failed --no-pager || true
    inside systemctl list-jobs --no-pager || true
    fail "the booted system is ${state:-not up within ${1:-60}s}"
  }
}
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
poweroff() {
  # systemd's own signal to power off, which needs no bus.
  kill -s RTMIN+4 "$leader"
  wait_for 60 "the system to power off" ended "$nspawn"
  wait "$nspawn" || true
  nspawn= leader=
}
