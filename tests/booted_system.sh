# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash disable=SC2154 # root and here: set by the sourcing test
# Sourced by the tests that boot a Debian root with systemd as PID 1 (systemd-nspawn -b): booting
# it, each boot in a cgroup of its own (tests/own_cgroup.sh), running commands in it, powering it
# off. The sourcing test sets `root` (the root's directory) and `here` (its own directory, for the
# boot's log) first. Every failure ends the test at once, its container stopped by its EXIT trap
# (stop_container); none waits for more than a bounded time.

# shellcheck source=tests/own_cgroup.sh
source "$(dirname "${BASH_SOURCE[0]}")/own_cgroup.sh"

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

# journald of Debian 12 (systemd 252) repeats an entry when the file it appends it to fills and is
# rotated: the last entry of the old file comes again as the first of the new one (systemd issue
# 29016). The tests count every line a drain put into the journal, so the root's journal takes
# the whole of a test's lines in one file, never rotating under them.
journal_in_one_file() {
  mkdir -p "$root/etc/systemd/journald.conf.d"
  printf '[Journal]\nSystemMaxFileSize=4G\nSystemMaxUse=8G\nRuntimeMaxFileSize=4G\nRuntimeMaxUse=8G\n' \
    > "$root/etc/systemd/journald.conf.d/pipedrain-tests.conf"
}

nspawn=
leader=
# Whether process PID has ended (a child that has ended but not been waited for is a zombie).
ended() { ! kill -0 "$1" 2>/dev/null || [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = Z ]; }
# Ends the container and systemd-nspawn with it, whatever state they are in, and removes its
# cgroups: everything in them is killed, so nothing here can wait for long.
stop_container() {
  own_cgroup_kill || true
  [ -z "$nspawn" ] || ended "$nspawn" || kill -KILL "$nspawn" 2>/dev/null || true
  [ -z "$nspawn" ] || wait "$nspawn" 2>/dev/null || true
  own_cgroup_remove || true
  nspawn='' leader=''
}

# The container's first process: the child of systemd-nspawn that is process 1 of a PID namespace
# of its own (the last of its ids in NSpid). Its other children come and go, also in that namespace.
container_leader() {
  local pid
  for pid in $(pgrep -P "$nspawn"); do
    awk '/^NSpid:/ { exit !(NF > 2 && $NF == 1) }' "/proc/$pid/status" 2>/dev/null && { echo "$pid"; return 0; }
  done
  return 1
}
started_container() { leader=$(container_leader) || ended "$nspawn"; }
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# The units that failed, one a line, each with the journal's last words on it: its own processes'
# and systemd's lines about it (journalctl -u), and also the lines of the processes that systemd
# starts for a unit before it runs it, such as (sd-chown), which carry the unit's name only in
# their message.
failed_units() {
  local unit
  for unit in $(timeout 10 nsenter -t "$leader" -a systemctl list-units --failed --plain --no-legend | awk '{ print $1 }'); do
    echo "$unit failed: $({ timeout 10 nsenter -t "$leader" -a journalctl -b -u "$unit" -o short --no-pager
      timeout 10 nsenter -t "$leader" -a journalctl -b -o short --no-pager | grep -F "$unit" | grep -v ' systemd\[1\]: '
    } | sort -s -k1,3 | grep -v -e ': Starting ' -e 'Failed with result' -e ': Failed to start ' | tail -n 3 |
      sed 's/^[^ ]* [^ ]* [^ ]* [^ ]* //' | paste -sd '|' | sed 's/|/; /g')"
  done
}
# Boots the root, in a cgroup of its own, and waits until the system is running, at most SECONDS
# (60). The FUSE control file system is masked: where the host has loaded fuse, its mount fails in a
# container inside a container (as under make fresh) and leaves the system degraded, and no test
# here needs it.
boot() {
  ln -sf /dev/null "$root/etc/systemd/system/sys-fs-fuse-connections.mount"
  local name="pipedrain-booted-$$-$SECONDS-$RANDOM" where
  # Where no cgroup can be made, neither can systemd-nspawn boot a system: a missing privilege.
  own_cgroup_make "$name" > "$here/cgroup.log" ||
    { echo "skipped: no cgroup of its own for the booted system: $(cat "$here/cgroup.log")"; exit 77; }
  (own_cgroup_enter && exec systemd-nspawn -q -D "$root" -b --register=no --keep-unit --console=pipe) \
    > "$here/boot.log" 2>&1 < /dev/null &
  nspawn=$!
  wait_for 30 "systemd-nspawn to start the container" started_container
  [ -n "$leader" ] || fail "the container did not start: $(tail -n 5 "$here/boot.log")"
  # Its cgroups are inside the ones made for it, shared with no other container.
  where=$(own_cgroup_holds "$leader") || fail "the container runs in the cgroup ${where:-/}, not in one of its own"
  local state
  wait_for 30 "the container's systemd to answer" inside test -S /run/systemd/private 2>/dev/null
  state=$(timeout "${1:-60}" nsenter -t "$leader" -a systemctl is-system-running --wait) || true
  [ "$state" = running ] || {
    timeout 10 nsenter -t "$leader" -a systemctl list-jobs --no-pager || true
    fail "the booted system is ${state:-not up within ${1:-60}s}: $(failed_units)"
  }
}
poweroff() {
  # systemd's own signal to power off, which needs no bus.
  kill -s RTMIN+4 "$leader"
  wait_for 60 "the system to power off" ended "$nspawn"
  wait "$nspawn" || true
  nspawn='' leader=''
  own_cgroup_remove || fail "the container's cgroups stayed after its power-off"
}
