#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The packages under a real systemd as PID 1: a fresh Debian root (tests/debian_root.sh), booted
# with systemd-nspawn. Installed on the running system, the .deb sets itself up; the channel is made
# at boot and the first write starts the drain; restarts, kills, a rotation of the log and a drain
# that keeps failing lose nothing and never take the channel down, nor do restarts under a drop-in
# that refuses the drain splice and tee; the journal variant gets a burst
# whole; whatever stands at the path gives way; an upgrade from a lower version, under a stream,
# loses nothing and keeps the socket; removal leaves nothing running. Then the .rpm, with Debian's
# rpm, on another fresh root: it sets itself up alike, upgrades alike and leaves nothing running.
#   systemd_test.sh BUILD_DIR SOURCE_DIR [STEP...]
# With STEPs (say `boot filtered`), only those run on the .deb after its install, and the .rpm is
# left out: a shorter run while one step is being worked on.
# Exit status 77, with the reason: no such system can be booted here.
#
# The same file runs inside the booted system (`systemd_test.sh --inside STEP deb|rpm`), one step
# at a time.
set -euo pipefail

source "$(dirname "$0")/booted_system.sh"

if [ "${1:-}" = --inside ]; then
  fifo=/tmp/1_to_1_fifo
  log=/var/log/pipedrain.log
  unit=pipedrain.service
  kind=$3
  prop() { systemctl show -P "$1" "${2:-$unit}"; }
  # What each package manager is told to do; the lower version is the same source, numbered lower.
  # Debian's rpm knows none of the .rpm's dependencies, which are Fedora's names.
  package() {
    local command
    case $kind:$1 in
    deb:install | deb:upgrade) command=(dpkg -i /root/pipedrain.deb) ;;
    deb:lower) command=(dpkg -i /root/pipedrain-lower.deb) ;;
    deb:remove) command=(dpkg -r pipedrain) ;;
    rpm:install) command=(rpm -i --nodeps /root/pipedrain.rpm) ;;
    rpm:upgrade) command=(rpm -U --nodeps /root/pipedrain.rpm) ;;
    rpm:lower) command=(rpm -U --nodeps --oldpackage /root/pipedrain-lower.rpm) ;;
    rpm:remove) command=(rpm -e --nodeps pipedrain) ;;
    esac
    timeout 120 "${command[@]}" > "/root/$kind.log" 2>&1 || fail "${command[*]} failed: $(tail -n 3 "/root/$kind.log")"
  }

  # Starts WRITERS writers as the user `writer`, each writing LINES lines "TAGn 000001"... one
  # write per line, CHUNK lines at a time with PAUSE seconds between; their process ids in `writers`.
  start_writers() {
    local tag=$1 count=$2 lines=$3 chunk=$4 pause=$5 w
    writers=()
    for w in $(seq "$count"); do
      timeout 180 runuser -u writer -- sh -c "
        for first in \$(seq 1 $chunk $lines); do
          stdbuf -oL seq -f '$tag$w %06g' \$first \$((first + $chunk - 1)); sleep $pause
        done > $fifo" &
      writers+=($!)
    done
  }
  # Every writer wrote all it had: no EPIPE, no ENOENT, no hang.
  writers_done() {
    local pid
    for pid in "${writers[@]}"; do wait "$pid" || fail "a writer failed with status $?"; done
  }
  # Of the lines on standard input, those that carry TAG are WRITERS writers' LINES lines each,
  # none lost, reordered or torn, and none repeated unless REPEATS is "repeats": a drain killed
  # with SIGKILL between writing a piece and taking it from the channel leaves that piece to be
  # written again, and nothing can hold off SIGKILL. Repeats are counted on standard output.
  check_lines() {
    awk -v tag="$1" -v writers="$2" -v lines="$3" -v repeats="${5:-}" '
      index($0, tag) {
        if ($0 !~ ("^" tag "[0-9] [0-9][0-9][0-9][0-9][0-9][0-9]$")) { if (bad++ < 3) print "torn: " $0; next }
        w = substr($1, length(tag) + 1); n = $2 + 0
        if (n == last[w] + 1) last[w] = n
        else if (repeats == "repeats" && n <= last[w]) repeated++
        else if (bad++ < 3) print "writer " w ": line " n " after line " last[w] + 0
      }
      END {
        for (w = 1; w <= writers; w++) if (last[w] + 0 != lines) { print "writer " w ": last line " last[w] + 0 ", not " lines; bad++ }
        if (repeats == "repeats") print repeated + 0 " lines repeated"
        exit bad > 0
      }' || fail "$4: lines lost, repeated, reordered or torn"
  }
  # At least COUNT lines tagged TAG on standard input, or in FILE.
  has_lines() { [ "$(grep -c "^$1" "${3:--}" || true)" -ge "$2" ]; }
  failure_shows() { [ "$(prop SubState)" = auto-restart ] && [ "$(prop Result)" = exit-code ]; }
  # Also what systemd logs for the unit from a process that may be gone before journald can tell
  # its unit (a start that fails before the drain runs): those carry UNIT= instead.
  in_journal() { journalctl -b "_SYSTEMD_UNIT=$unit" + "UNIT=$unit" | grep -q "$1"; }
  restarted() { [ "$(prop NRestarts)" -ge "$1" ]; }
  logs() { zcat -f "$log".3.gz "$log".2.gz "$log".1.gz "$log" 2>/dev/null || true; }

  case $2 in
  install)
    # On a running system, with no further command: the user and group exist, the socket listens
    # on the channel it made, and a member of the group reaches the log.
    package install
    getent passwd pipedrain >/dev/null && getent group pipedrain >/dev/null || fail "after install no user or group pipedrain"
    [ "$(prop ActiveState pipedrain.socket)" = active ] || fail "after install the socket is $(prop ActiveState pipedrain.socket)"
    [ -p "$fifo" ] || fail "after install there is no channel"
    useradd -G pipedrain writer
    useradd outsider
    runuser -u writer -- sh -c "echo installed > $fifo"
    wait_for 10 "the first line in the log" grep -sqx installed "$log"
    [ "$(stat -c '%a %U %G' "$log")" = "640 root root" ] || fail "log: $(stat -c '%a %U %G' "$log")"
    said=$(runuser -u outsider -- sh -c "echo outside > $fifo" 2>&1) && fail "a non-member wrote into the channel"
    grep -q "Permission denied" <<<"$said" || fail "a non-member was told: $said"
    score=$(systemd-analyze security "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "systemd-analyze security: $score"
    awk -v score="$score" 'BEGIN { exit !(score != "" && score <= 2.0) }' || fail "exposure $score, above 2.0"
    ;;
  boot)
    # After a reboot: the channel is there, the drain is not until the first write.
    [ -p "$fifo" ] || fail "no channel at boot"
    # Root's, with the group pipedrain; its ACL lets the drain's user read (so the mode's group
    # bits show the ACL's mask): the access that each user gets is what counts.
    [ "$(stat -c '%U %G' "$fifo")" = "root pipedrain" ] || fail "channel: $(stat -c '%U %G' "$fifo")"
    access() { runuser -u "$1" -- test -r "$fifo" && echo -n r; runuser -u "$1" -- test -w "$fifo" && echo -n w; echo; }
    for who in "pipedrain rw" "writer w" "outsider "; do
      set -- $who
      [ "$(access "$1")" = "${2:-}" ] || fail "the user $1 has access \"$(access "$1")\" to the channel, not \"${2:-}\""
    done
    [ "$(prop ActiveState)" = inactive ] || fail "at boot the service is $(prop ActiveState)"
    runuser -u writer -- sh -c "echo booted > $fifo"
    wait_for 10 "the first write to start the drain" grep -sqx booted "$log"
    ;;
  load)
    # 4 writers while the service is restarted and systemd reloaded and re-executed, then 4 more
    # while the drain is killed twice: 200000 lines in all.
    inode=$(stat -c %i "$fifo")
    replaced() { local now; now=$(prop MainPID); [ "$now" != "$1" ] && [ "$now" != 0 ]; }
    start_writers L 4 25000 1250 0.2
    for _ in 1 2 3 4 5; do sleep 0.4; systemctl restart "$unit"; done
    systemctl daemon-reload; systemctl daemon-reexec; systemctl daemon-reload; systemctl daemon-reexec
    systemctl daemon-reload
    writers_done
    wait_for 30 "100000 lines in the log" has_lines L 100000 "$log"
    check_lines L 4 25000 "restarts and reloads" < "$log"
    start_writers K 4 25000 1250 0.2
    for _ in 1 2; do
      sleep 0.5
      pid=$(prop MainPID)
      # The drain alone: under load, systemd 252 may fail the kill of a unit's other processes with EIO.
      systemctl kill --kill-who=main -s KILL "$unit"
      wait_for 30 "the killed drain to be restarted" replaced "$pid"
    done
    writers_done
    wait_for 30 "the last lines in the log" has_lines 'K[1-4] 025000$' 4 "$log"
    said=$(check_lines K 4 25000 "kills" repeats < "$log") || fail "$said"
    echo "kills: $said"
    [ "$(stat -c %i "$fifo")" = "$inode" ] || fail "the channel was made anew"
    echo "restarts, reloads and kills: 200000 lines, none lost"
    ;;
  filtered)
    # An operator's drop-in that hardens the service further, refusing splice and tee with EPERM:
    # the drain goes on without them, with never a failed try, while the service is restarted
    # under 2 writers; every line once, and no line from the drain.
    mkdir -p /run/systemd/system/$unit.d
    printf '[Service]\nSystemCallFilter=~splice tee\nSystemCallErrorNumber=EPERM\n' \
      > /run/systemd/system/$unit.d/filtered.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    ! prop SystemCallFilter | grep -Eqw 'splice|tee' || fail "the drop-in left splice or tee allowed"
    # The drain's own lines in the journal; systemd's setup of the unit logs there too.
    drain_said() { journalctl -b "_SYSTEMD_UNIT=$unit" -o cat | grep '^pipedrain:' || true; }
    said=$(drain_said | wc -l) restarts=$(prop NRestarts)
    start_writers S 2 20000 1000 0.2
    for _ in 1 2 3; do sleep 0.8; systemctl restart "$unit"; done
    # A drain that fails under the filter is tried again 5 s later: the first such try fails the step.
    all_out() {
      ! restarted $((restarts + 1)) ||
        fail "the drain failed under the filter: $(drain_said | tail -n 1)"
      has_lines 'S[12] 020000$' 2 "$log"
    }
    wait_for 60 "the last lines in the log" all_out
    writers_done
    check_lines S 2 20000 "restarts with splice and tee refused" < "$log"
    [ "$(drain_said | wc -l)" = "$said" ] || fail "the drain said: $(drain_said | tail -n 1)"
    rm /run/systemd/system/$unit.d/filtered.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    echo "splice and tee refused: 3 restarts, 40000 lines whole"
    ;;
  rotate)
    # The shipped logrotate snippet, forced three times while 2 writers write.
    start_writers R 2 50000 2500 0.2
    for _ in 1 2 3; do sleep 1; logrotate -f /etc/logrotate.d/pipedrain || fail "logrotate failed"; done
    writers_done
    [ -e "$log".3.gz ] || fail "three rotations left no $log.3.gz"
    all_rotated() { logs | has_lines R 100000; }
    wait_for 30 "100000 lines in the logs" all_rotated
    logs | check_lines R 2 50000 "rotation"
    [ "$(stat -c '%a %U %G' "$log")" = "640 root root" ] || fail "new log: $(stat -c '%a %U %G' "$log")"
    ;;
  failing)
    # A drain that keeps failing, first on a full file system, then for want of its log's
    # directory: the service retries, the socket holds the channel and writers wait, and once the
    # cause is gone the drain resumes with nothing lost.
    mkdir -p /mnt/small /run/systemd/system/$unit.d
    mount -t tmpfs -o size=64k tmpfs /mnt/small
    for cause in full missing; do
      case $cause in
      full) out=/mnt/small/pipedrain.log lines=200000 tries=3 error="No space left on device" ;;
      missing) out=/var/log/pipedrain-missing/pipedrain.log lines=500 tries=2 error="Failed to set up standard output" ;;
      esac
      printf '[Service]\nStandardOutput=append:%s\n' "$out" > /run/systemd/system/$unit.d/failing.conf
      systemctl daemon-reload
      systemctl restart "$unit" || true
      restarts=$(prop NRestarts)
      start_writers F 1 "$lines" "$lines" 0
      wait_for 60 "$tries failed tries ($cause)" restarted $((restarts + tries))
      [ "$(prop ActiveState pipedrain.socket)" = active ] && [ -p "$fifo" ] ||
        fail "$cause: the socket is $(prop ActiveState pipedrain.socket)"
      wait_for 10 "the failure to show ($cause)" failure_shows
      shown=$(systemctl status "$unit" || true)
      grep -q 'activating (auto-restart) (Result: exit-code)' <<<"$shown" ||
        fail "$cause: systemctl status does not show the failure: $(sed -n 4p <<<"$shown")"
      if ! (wait_for 30 "\"$error\" in the journal ($cause)" in_journal "$error"); then
        echo "the unit's journal ends:"
        journalctl -b "_SYSTEMD_UNIT=$unit" + "UNIT=$unit" -o short-precise | tail -n 20
        exit 1
      fi
      [ "$cause" = missing ] || kill -0 "${writers[0]}" 2>/dev/null || fail "$cause: the writer did not wait"
      case $cause in
      full) mount -o remount,size=16m /mnt/small ;;
      missing) mkdir /var/log/pipedrain-missing ;;
      esac
      writers_done
      wait_for 30 "the drain to resume ($cause)" grep -sq "^F1 $(printf %06d "$lines")\$" "$out"
      check_lines F 1 "$lines" "$cause" < "$out"
      echo "$cause: $(prop NRestarts) restarts in all, socket $(prop SubState pipedrain.socket), $lines lines whole"
    done
    rm /run/systemd/system/$unit.d/failing.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    ;;
  journal)
    # The journal variant as the manual installs it, and a burst of 200000 lines at once.
    install -D -m 0644 /usr/share/pipedrain/pipedrain-journal.conf /etc/systemd/system/$unit.d/journal.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    timeout 120 runuser -u writer -- sh -c "seq -f 'J1 %06g' 200000 > $fifo" || fail "the burst's writer failed"
    journal_has() { journalctl -b -u "$unit" -o cat | has_lines J1 200000 || { sleep 1; false; }; }
    wait_for 120 "200000 lines in the journal" journal_has
    journalctl -b -u "$unit" -o cat | check_lines J 1 200000 "journal"
    rm /etc/systemd/system/$unit.d/journal.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    ;;
  planted)
    # What a user leaves at the path while the socket is down gives way when it starts, and only
    # that name goes: not what a link points to.
    mkdir -p /home/writer/kept && echo kept > /home/writer/kept/file && chown -R writer /home/writer
    for what in directory link file; do
      systemctl stop pipedrain.socket
      case $what in
      directory) runuser -u writer -- sh -c "mkdir $fifo && echo x > $fifo/inside" ;;
      link) runuser -u writer -- ln -s /home/writer/kept "$fifo" ;;
      file) runuser -u writer -- sh -c "echo x > $fifo" ;;
      esac
      systemctl start pipedrain.socket || fail "a $what at the path keeps the socket down"
      [ -p "$fifo" ] && [ "$(stat -c '%U %G' "$fifo")" = "root pipedrain" ] || fail "after a $what: $(stat -c '%F %U %G' "$fifo")"
      [ "$(cat /home/writer/kept/file)" = kept ] || fail "a $what at the path cost what it pointed to"
    done
    runuser -u writer -- sh -c "echo planted > $fifo"
    wait_for 10 "a line after the planting" grep -qx planted "$log"
    ;;
  upgrade)
    # From the lower version (over the current one, a downgrade) to the current one, while a member
    # of the group streams lines, 1000 at a time, until the upgrade is over and 100000 are out: each
    # reaches the log once, in order and whole; the socket, which holds the channel, stays as it
    # was; the service is restarted and runs the upgraded program.
    package lower
    rm -f /tmp/upgraded /tmp/upgrade-lines
    timeout 180 runuser -u writer -- sh -c "
      n=0
      until [ -e /tmp/upgraded ] && [ \$n -ge 100000 ]; do
        stdbuf -oL seq -f 'U1 %06g' \$((n + 1)) \$((n + 1000)) || exit 1
        n=\$((n + 1000)); sleep 0.05
      done > $fifo
      echo \$n > /tmp/upgrade-lines" &
    writers=($!)
    wait_for 60 "the stream to reach the log" has_lines U1 5000 "$log"
    socket=$(prop InvocationID pipedrain.socket) drain=$(prop MainPID)
    package upgrade
    touch /tmp/upgraded
    writers_done
    lines=$(cat /tmp/upgrade-lines)
    # What is missing, if the last line never comes.
    (wait_for 60 "$lines lines in the log" grep -sq "^U1 $(printf %06d "$lines")\$" "$log") ||
      { check_lines U 1 "$lines" "upgrade" < "$log"; exit 1; }
    check_lines U 1 "$lines" "upgrade" < "$log"
    [ "$(prop InvocationID pipedrain.socket)" = "$socket" ] || fail "the upgrade restarted the socket"
    now=$(prop MainPID)
    [ "$now" != 0 ] && [ "$now" != "$drain" ] || fail "the upgrade left the drain $drain running"
    # The upgrade replaced the program's file: a drain still on the old one runs a deleted file.
    [ /proc/"$now"/exe -ef /usr/bin/pipedrain ] || fail "the service runs $(readlink /proc/"$now"/exe)"
    echo "upgrade: $lines lines whole, socket $socket kept"
    ;;
  remove)
    # Removal stops the units and keeps the logs, with the applications' log directory, which the
    # package owns; a purge of the .deb leaves no enablement, no log and no log directory.
    echo kept > /var/log/pipedrain/app.log
    package remove
    [ "$(cat /var/log/pipedrain/app.log 2>&1)" = kept ] || fail "after removal no /var/log/pipedrain/app.log"
    for u in pipedrain.socket "$unit"; do
      [ "$(systemctl is-active "$u")" != active ] || fail "after removal $u is active"
    done
    grep -lx pipedrain /proc/[0-9]*/comm 2>/dev/null && fail "after removal a drain runs"
    [ ! -e "$fifo" ] || fail "after removal the channel is there"
    [ "$kind" = deb ] || exit 0
    dpkg --purge pipedrain > /root/dpkg.log 2>&1 || fail "dpkg --purge failed: $(tail -n 3 /root/dpkg.log)"
    [ ! -e /etc/systemd/system/sockets.target.wants/pipedrain.socket ] || fail "after purge the socket is enabled"
    [ ! -e "$log" ] || fail "after purge the log is there"
    [ ! -e /var/log/pipedrain ] || fail "after purge /var/log/pipedrain is there"
    ;;
  *) fail "unknown step $2" ;;
  esac
  exit 0
fi

build=$1 source=$2
shift 2
deb_steps=(boot load filtered rotate failing journal planted upgrade remove)
[ $# = 0 ] || deb_steps=("$@")
here=$build/systemd-test
mkdir -p "$here"
[ "$(id -u)" = 0 ] || { echo "skipped: booting a system needs root"; exit 77; }
for tool in systemd-nspawn nsenter pgrep cpack rpmbuild; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

# The packages for /usr, built beside the test's own build, and the same once more with a lower
# version, to upgrade from.
started=$SECONDS
package=$here/package
# Only this build's packages: a kept tree may hold those of an earlier version.
rm -rf "$package/lower" "$package"/*.deb "$package"/*.rpm
{ cmake -S "$source" -B "$package" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF &&
  cmake --build "$package" -j "$(nproc)" &&
  (cd "$package" && version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' CMakeCache.txt) &&
   cpack -G "DEB;RPM" && cpack -G "DEB;RPM" -R "$version~lower" -B lower); } > "$here/package.log" 2>&1 ||
  { tail -n 20 "$here/package.log"; fail "building the packages failed; see $here/package.log"; }

root=$here/root
# A fresh root with the packages and this script, with what it sources, in /root.
new_root() {
  local status=0 kind
  bash "$source/tests/debian_root.sh" "$build/roots" systemd "$root" systemd logrotate rpm || status=$?
  [ "$status" = 0 ] || exit "$status"
  for kind in deb rpm; do
    cp "$package"/*."$kind" "$root/root/pipedrain.$kind"
    cp "$package"/lower/*."$kind" "$root/root/pipedrain-lower.$kind"
  done
  cp "$0" "$source/tests/booted_system.sh" "$source/tests/own_cgroup.sh" "$root/root/"
  journal_in_one_file
}
new_root
out=$(systemd-nspawn -q -D "$root" --register=no --keep-unit /bin/true 2>&1) ||
  { echo "skipped: systemd-nspawn cannot run a container here: $(tail -n 1 <<<"$out")"; exit 77; }
echo "packages and root: $((SECONDS - started))s"

trap 'stop_container; [ -n "${KEEP_ROOT:-}" ] || rm -rf "$root"' EXIT

step() {
  local begun=$SECONDS
  inside bash /root/systemd_test.sh --inside "$1" "$2" || fail "$2 $1: failed"
  echo "$2 $1: ok ($((SECONDS - begun))s)"
}

boot
step install deb
poweroff
boot
for s in "${deb_steps[@]}"; do step "$s" deb; done
poweroff
[ $# = 0 ] || exit 0
# The .rpm on a system that never had pipedrain.
new_root
boot
for s in install upgrade remove; do step "$s" rpm; done
poweroff
echo "under systemd: $((SECONDS - started))s in all"
