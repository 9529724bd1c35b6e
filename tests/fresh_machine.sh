#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The README's two commands, tried as a new user would: in a fresh Debian root (minbase, plus git,
# make and sudo) with the project cloned in,
#   - as root, `make test` passes with no skip that an install would have avoided, and `make run`
#     drains a line and ends quietly on Ctrl-C;
#   - in another such root, a user with sudo runs `make test`, which passes, skipping only for
#     privileges.
# It shows each run's time, ctest's summary and every skip with its reason; the whole output of
# each run is kept in BUILD_DIR/fresh-machine.
#   fresh_machine.sh BUILD_DIR SOURCE_DIR
# The clone is of SOURCE_DIR's last commit. Exit status 77, with the reason: no root can be run here.
set -euo pipefail
# shellcheck source=tests/own_cgroup.sh
source "$(dirname "$0")/own_cgroup.sh"
build=$1 source=$2
work=$build/fresh-machine
command -v systemd-nspawn >/dev/null || { echo "skipped: systemd-nspawn is not installed"; exit 77; }
mkdir -p "$work/apt-archives"
# What make test installs, so that no test may skip for the want of it.
installed=" $(awk '!/^#/ && ($1 == "build" || $1 == "test") { printf "%s ", $2 }' "$source/needs.txt")"
failed=0
# A container's cgroup goes with the script, however it ends.
trap 'own_cgroup_kill || true; own_cgroup_remove || true' EXIT

# In the fresh root, as root, with the clone at /pipedrain. Its output ends with "status N".
as_root='
cd /pipedrain
start=$SECONDS; status=0
make test > /make-test.log 2>&1 || status=$?
echo "make test: $((SECONDS - start)) s"
# make run as at a terminal: a job of its own, which Ctrl-C reaches as a whole.
set -m
make run > /tmp/run.out 2> /tmp/run.err &
run=$!
# Written once make run says that it drains, which it says once the drain holds the channel.
timeout 120 sh -c "until grep -qs Ctrl-C /tmp/run.err; do sleep 0.1; done; echo a line through make run > /tmp/1_to_1_fifo"
for _ in $(seq 100); do [ -s /tmp/run.out ] && break; sleep 0.1; done
kill -INT -- -$run
for _ in $(seq 50); do kill -0 $run 2>/dev/null || break; sleep 0.1; done
kill -KILL -- -$run 2>/dev/null && echo "make run went on after Ctrl-C"
wait $run
echo "make run drained: $(cat /tmp/run.out)"
echo "make run said last: $(tail -n 1 /tmp/run.err)"
echo "status $status"
'

# In the fresh root, as root: a user who may use sudo without a password runs make test.
as_user='
useradd --create-home --shell /bin/bash builder
echo "builder ALL=(ALL:ALL) NOPASSWD: ALL" > /etc/sudoers.d/builder
mv /pipedrain /home/builder/ && chown -R builder:builder /home/builder/pipedrain
start=$SECONDS; status=0
runuser -l builder -c "cd pipedrain && make test" > /make-test.log 2>&1 || status=$?
echo "make test: $((SECONDS - start)) s"
echo "status $status"
'

# fresh WHO SCRIPT: runs SCRIPT in a fresh root, then shows how make test went there.
fresh() {
  local who=$1 script=$2 root=$work/$1 start=$SECONDS status
  bash "$source/tests/debian_root.sh" "$build/roots" fresh "$root" git make sudo
  git clone --quiet "$source" "$root/pipedrain"
  # Not booted: the root's shell is the container's first process, in a cgroup of its own, so that
  # the systems its tests boot inside it share no cgroup with any other container here. The
  # downloaded packages are kept between runs.
  own_cgroup_make "pipedrain-fresh-$$-$who" || { echo "skipped: no cgroup of its own for the container"; exit 77; }
  (own_cgroup_enter && exec timeout --kill-after=30 2400 systemd-nspawn --quiet --register=no --keep-unit \
    --console=pipe -D "$root" --bind="$work/apt-archives:/var/cache/apt/archives" bash -c "$script") \
    > "$work/$who.log" 2>&1 || true
  if ! { own_cgroup_kill && own_cgroup_remove; }; then echo "FAILED: the container's cgroup stayed"; failed=1; fi
  cp "$root/make-test.log" "$work/$who-make-test.log" 2>/dev/null || true
  status=$(sed -n 's/^status //p' "$work/$who.log")
  echo "fresh machine, as $who: $((SECONDS - start)) s in all; $(grep '^make test: ' "$work/$who.log")"
  grep '^make run ' "$work/$who.log" || true
  sed -n '/tests passed/,$p' "$work/$who-make-test.log" 2>/dev/null | grep -v '^$' || true
  if [ "$status" != 0 ]; then
    echo "FAILED: make test as $who (status ${status:-unknown}); the end of its output:"
    tail -n 40 "$work/$who-make-test.log" 2>/dev/null || tail -n 40 "$work/$who.log"
    failed=1
  fi
  local missing
  for missing in $(sed -n '/^Skipped, and why:/,$s/.*: \([^ ]*\) is not installed$/\1/p' "$work/$who-make-test.log" 2>/dev/null); do
    case $installed in *" $missing "*)
      echo "FAILED: as $who, a test skipped for want of $missing, which make test installs"
      failed=1 ;;
    esac
  done
  echo "(all of it: $work/$who.log, $work/$who-make-test.log)"
  rm -rf "$root"
}

fresh root "$as_root"
if ! grep -qx 'make run drained: a line through make run' "$work/root.log" ||
  ! grep -q '^make run said last: .*Ctrl-C' "$work/root.log"; then
  echo "FAILED: make run, as root"
  failed=1
fi
fresh user "$as_user"
exit $failed
