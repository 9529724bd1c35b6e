#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Applications beside the drain under a real systemd as PID 1: a fresh Debian root with the .deb,
# booted with systemd-nspawn, in rounds. In each round an application streams numbered lines as
# fast as it can, one write each (tests/pod_writer.cpp); stopped, it writes on for 2 s, four times
# the drain's bound, then says how many lines it was told it wrote. The machine powers off while it
# streams, and once it is down, its log must hold every one of those lines, once, whole and in
# order, and none of its writes may have failed:
#   plain     an ordinary service that knows nothing of the drain, into the host's channel;
#   early     a service with DefaultDependencies=no and the shipped drop-in pipedrain-writer.conf;
#   journal   the ordinary service again, and an application with a drain of its own (below), each
#             drain through the journal drop-in: the lines of each in the journal, under its unit;
#   private   two services with the drop-in pipedrain-private-tmp.conf, each with a drain of its
#             own in its private /tmp and a log of its own: neither may open the other's channel,
#             nor may a third user, and no channel of theirs stands in the host's /tmp; one drain
#             is restarted three times while both stream, then both logs are rotated;
#   boot      a writer ordered before basic.target writes more than the channel holds: the machine
#             still comes up, and every line is in the log.
# Last, the package's removal stops an application's drain and channel.
#   systemd_apps_test.sh BUILD_DIR SOURCE_DIR [ROUND...]
# Exit status 77, with the reason: no such system can be booted here.
#
# The same file runs inside the booted system (`systemd_apps_test.sh --inside STEP`).
set -euo pipefail
source "$(dirname "$0")/booted_system.sh"

if [ "${1:-}" = --inside ]; then
  case $2 in
  install)
    dpkg -i /root/pipedrain.deb > /root/dpkg.log 2>&1 || fail "dpkg -i failed: $(tail -n 3 /root/dpkg.log)"
    useradd -G pipedrain writer
    for user in app1 app2 outsider; do useradd "$user"; done
    for app in app1 app2; do
      install -D -m 0644 /usr/share/pipedrain/pipedrain-private-tmp.conf /etc/systemd/system/$app.service.d/pipedrain.conf
    done
    install -D -m 0644 /usr/share/pipedrain/pipedrain-writer.conf /etc/systemd/system/early.service.d/pipedrain.conf
    mkdir -p /var/log/journal /root/said
    systemctl daemon-reload
    # A drain of an application's own is sandboxed no less than the host's.
    score() { systemd-analyze security "$1" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
    host=$(score pipedrain.service) own=$(score pipedrain@app1.service)
    echo "systemd-analyze security: pipedrain.service $host, pipedrain@app1.service $own"
    awk -v host="$host" -v own="$own" 'BEGIN { exit !(host != "" && own != "" && own <= host && host <= 2.0) }' ||
      fail "exposure: pipedrain@app1.service $own, pipedrain.service $host"
    ;;
  private)
    # While both stream: each channel is its application's alone, and a restart of one drain
    # loses nothing.
    declare -A channel
    for app in app1 app2; do
      pid=$(systemctl show -P MainPID $app.service)
      [ "$pid" != 0 ] || fail "$app is not running"
      channel[$app]=/proc/$pid/root/tmp/1_to_1_fifo
      [ -p "${channel[$app]}" ] || fail "$app has no channel in its /tmp"
      [ ! "${channel[$app]}" -ef /tmp/1_to_1_fifo ] || fail "the channel of $app is the host's"
      [ "$(systemctl show -P ActiveState "pipedrain@$app.service")" = active ] || fail "pipedrain@$app is not active"
    done
    [ ! "${channel[app1]}" -ef "${channel[app2]}" ] || fail "app1 and app2 share a channel"
    # Every way to a channel: through the applications' processes, and through the private
    # directories that systemd keeps under the host's /tmp.
    shopt -s nullglob
    ways=("${channel[app1]}" "${channel[app2]}" /tmp/systemd-private-*/tmp/1_to_1_fifo)
    [ "${#ways[@]}" -ge 4 ] || fail "no private directory of the two under /tmp: ${ways[*]}"
    for user in app1 app2 outsider; do
      for way in "${ways[@]}"; do
        [ "$user" = outsider ] || [ ! "$way" -ef "${channel[$user]}" ] || continue
        for open in '>' '<'; do
          ! timeout 5 runuser -u "$user" -- sh -c ": $open $way" 2>/dev/null ||
            fail "$user opened $way with $open"
        done
      done
    done
    for _ in 1 2 3; do
      systemctl restart pipedrain@app1.service
      sleep 0.5
    done
    # The shipped rotation, which restarts both drains onto new logs.
    logrotate -f /etc/logrotate.d/pipedrain || fail "logrotate failed"
    for app in app1 app2; do
      [ -s /var/log/pipedrain/$app.log.1.gz ] || fail "logrotate left no /var/log/pipedrain/$app.log.1.gz"
    done
    sleep 0.5
    echo "private: ${#ways[@]} ways to the two channels, each refused to all but its application;" \
      "pipedrain@app1 restarted 3 times, both logs rotated"
    ;;
  remove)
    # Removal stops an application's drain and its channel with the rest.
    dpkg -r pipedrain > /root/dpkg.log 2>&1 || fail "dpkg -r failed: $(tail -n 3 /root/dpkg.log)"
    for unit in pipedrain@app1.service pipedrain-channel@app1.service; do
      [ "$(systemctl is-active "$unit")" != active ] || fail "after removal $unit is active"
    done
    grep -lx pipedrain /proc/[0-9]*/comm 2>/dev/null && fail "after removal a drain runs"
    echo "remove: the application's drain and channel stopped"
    ;;
  *) fail "unknown step $2" ;;
  esac
  exit 0
fi

build=$1 source=$2
shift 2
rounds=${*:-plain early journal private boot remove}
here=$build/systemd-apps-test
root=$here/root
mkdir -p "$here"
[ "$(id -u)" = 0 ] || { echo "skipped: booting a system needs root"; exit 77; }
for tool in systemd-nspawn nsenter pgrep cpack; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

started=$SECONDS
package=$here/package
{ cmake -S "$source" -B "$package" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF &&
  cmake --build "$package" -j "$(nproc)" --target pipedrain manual &&
  rm -f "$package"/*.deb && (cd "$package" && cpack -G DEB); } > "$here/package.log" 2>&1 ||
  { tail -n 20 "$here/package.log"; fail "building the package failed; see $here/package.log"; }
status=0
bash "$source/tests/debian_root.sh" "$build/roots" systemd "$root" systemd logrotate rpm || status=$?
[ "$status" = 0 ] || exit "$status"
out=$(systemd-nspawn -q -D "$root" --register=no --keep-unit /bin/true 2>&1) ||
  { echo "skipped: systemd-nspawn cannot run a container here: $(tail -n 1 <<<"$out")"; exit 77; }
cp "$package"/*.deb "$root/root/pipedrain.deb"
cp "$0" "$source/tests/booted_system.sh" "$source/tests/own_cgroup.sh" "$root/root/"
cp "$build/pod_writer" "$root/usr/local/bin/"
journal_in_one_file
trap 'stop_container; [ -n "${KEEP_ROOT:-}" ] || rm -rf "$root"' EXIT

# The applications' units, as their authors write them, none enabled. Each application's standard
# error, where it says what it wrote, goes to /root/said.
units=$root/etc/systemd/system
application() {
  local name=$1 user=$2 ordering=${3:-}
  printf '[Unit]\nDescription=An application that logs into the channel\n%b\n' "$ordering"
  printf '[Service]\nUser=%s\nExecStart=/usr/local/bin/pod_writer 2 2000\n' "$user"
  printf 'StandardError=truncate:/root/said/%s\nTimeoutStopSec=30\n' "$name"
  printf '\n[Install]\nWantedBy=multi-user.target\n'
}
application plain writer > "$units/plain.service"
application early writer 'DefaultDependencies=no\nAfter=local-fs.target\nConflicts=shutdown.target\nBefore=shutdown.target' \
  > "$units/early.service"
application app1 app1 > "$units/app1.service"
application app2 app2 > "$units/app2.service"
# A writer that basic.target, and so every ordinary service, waits for.
cat > "$units/early-writer.service" <<'UNIT'
[Unit]
DefaultDependencies=no
Wants=pipedrain.socket
After=pipedrain.socket
Before=basic.target
[Service]
Type=oneshot
User=writer
ExecStart=/bin/sh -c 'seq -f "early %%07g" 300000 > /tmp/1_to_1_fifo'
[Install]
WantedBy=basic.target
UNIT

boot
inside bash /root/systemd_apps_test.sh --inside install
poweroff
echo "package, root and install: $((SECONDS - started))s"

# The drain of application APP: the host's, or, for app1 and app2, its own beside its private /tmp.
drain_of() { case $1 in app*) echo "pipedrain@$1.service" ;; *) echo pipedrain.service ;; esac; }
# Its log, in the root.
log_of() { case $1 in app*) echo "$root/var/log/pipedrain/$1.log" ;; *) echo "$root/var/log/pipedrain.log" ;; esac; }
# What the drain of APP put out after the machine was down, in the order it did: from the journal
# in the round through the journal drop-in, or else from the log after any rotation of it.
put_out() {
  local log
  log=$(log_of "$1")
  if [ "$round" = journal ]; then
    journalctl -D "$root/var/log/journal" "_SYSTEMD_UNIT=$(drain_of "$1")" _TRANSPORT=stdout -o cat
  else
    [ ! -e "$log.1.gz" ] || zcat "$log.1.gz"
    cat "$log"
  fi
}
# Application APP's log, or its lines in the journal, hold everything APP said it wrote.
check_log() {
  local app=$1 wrong
  put_out "$app" > "$here/$app.log"
  [ -s "$here/$app.log" ] || fail "$app: nothing in its log"
  wrong=$(bash "$source/tests/writer_lines.sh" "$build/pod_writer" 2 "$root/root/said/$app" "$here/$app.log") ||
    fail "$app: $wrong"
  echo "$app: $(wc -l < "$here/$app.log") lines, every one it was told it wrote"
  rm "$here/$app.log"
}
has_lines() { [ -s "$1" ] && [ "$(wc -l < "$1")" -ge 1000 ]; }
journal_has() { inside sh -c "[ \"\$(journalctl -u $1 -o cat | head -n 1000 | wc -l)\" = 1000 ]"; }

for round in $rounds; do
  begun=$SECONDS
  rm -rf "$root"/var/log/pipedrain.log "$root"/var/log/pipedrain/* "$root"/root/said/* "$root"/var/log/journal/*
  rm -f "$root"/etc/systemd/system/pipedrain*.service.d/journal.conf
  case $round in
  plain | early) apps=$round ;;
  journal) apps="plain app1" ;;
  private) apps="app1 app2" ;;
  boot) apps=early-writer ;;
  remove) apps=app1 ;;
  *) fail "unknown round $round" ;;
  esac
  if [ "$round" = journal ]; then
    for app in $apps; do
      install -D -m 0644 "$root/usr/share/pipedrain/pipedrain-journal.conf" \
        "$root/etc/systemd/system/$(drain_of "$app").d/journal.conf"
    done
  fi
  systemctl --root="$root" enable $apps 2>/dev/null
  boot
  case $round in
  boot) ;;
  journal) for app in $apps; do wait_for 30 "the lines of $app in the journal" journal_has "$(drain_of "$app")"; done ;;
  *) for app in $apps; do wait_for 30 "the lines of $app in its log" has_lines "$(log_of "$app")"; done ;;
  esac
  case $round in
  private | remove) inside bash /root/systemd_apps_test.sh --inside "$round" || fail "$round: failed" ;;
  esac
  sleep 1
  poweroff
  systemctl --root="$root" disable $apps 2>/dev/null
  case $round in
  boot)
    cmp -s "$root/var/log/pipedrain.log" <(seq -f "early %07g" 300000) ||
      fail "boot: $(grep -c '^early' "$root/var/log/pipedrain.log" || true) lines of 300000 in the log"
    echo "boot: 300000 lines written before basic.target, every one in the log"
    ;;
  remove) ;;
  *) for app in $apps; do check_log "$app"; done ;;
  esac
  [ "$round" != private ] || [ ! -s "$root/var/log/pipedrain.log" ] || fail "private: lines in the host's log"
  echo "$round: ok ($((SECONDS - begun))s)"
done
echo "applications under systemd: $((SECONDS - started))s in all"
