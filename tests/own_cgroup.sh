# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# Sourced by the tests that start a container: a cgroup of the container's own, made beside the
# test's own cgroup in each hierarchy that tracks processes (the unified one, and on a hybrid host
# systemd's named one too), and removed after it. systemd-nspawn --keep-unit runs the container in
# the cgroup it was started in, and a booted systemd takes that cgroup as the root of its tree and
# removes what it finds empty there: two containers started from one cgroup would remove each
# other's cgroups, and a unit of the one whose cgroup went fails to start (status 219/CGROUP).
#   own_cgroup_make NAME   makes them (their directories in `own_cgroups`); fails, saying why,
#                          where it cannot
#   own_cgroup_enter       moves the calling (sub)shell into them, before it execs the container
#   own_cgroup_holds PID   whether process PID runs inside them, in each hierarchy they were made
#                          in; else says where it runs
#   own_cgroup_kill        kills every process left in them, at most 10 s
#   own_cgroup_remove      removes them, with every cgroup made inside them

own_cgroups=()
own_cgroup_name=''
own_cgroup_lines=()  # the start of each one's line in /proc/PID/cgroup: "ID:CONTROLLERS:"

# The mount of a hierarchy, "cgroup2" or a v1 option such as "name=systemd": the part of the tree it
# shows and where, "ROOT MOUNTPOINT", or nothing where it is not mounted.
cgroup_mount() {
  awk -v kind="$1" '{
    split($0, half, " - "); split(half[2], fs, " ")
    if ((kind == "cgroup2" && fs[1] == "cgroup2") || (fs[1] == "cgroup" && ("," fs[3] ",") ~ ("," kind ","))) {
      print $4, $5; exit
    }
  }' /proc/self/mountinfo
}

own_cgroup_make() {
  local name=$1 id controllers path kind mount root dir
  own_cgroups=() own_cgroup_lines=() own_cgroup_name=$name
  while IFS=: read -r id controllers path; do
    case $controllers in
    "") kind=cgroup2 ;;
    name=systemd) kind=name=systemd ;;
    *) continue ;;
    esac
    read -r root mount <<<"$(cgroup_mount "$kind")"
    [ -n "${mount:-}" ] || continue
    # Our cgroup as a path under the mount, which shows the tree from ROOT down.
    [ "$root" = / ] || path=${path#"$root"}
    dir=${mount%/}${path%/}/$name
    mkdir "$dir" 2>/dev/null || { echo "cannot make the cgroup $dir"; own_cgroup_remove; return 1; }
    own_cgroups+=("$dir")
    own_cgroup_lines+=("$id:$controllers:")
  done < /proc/self/cgroup
  [ "${#own_cgroups[@]}" -gt 0 ] || { echo "no cgroup hierarchy that tracks processes is mounted"; return 1; }
}

own_cgroup_enter() {
  local dir
  for dir in "${own_cgroups[@]}"; do echo "$BASHPID" > "$dir/cgroup.procs"; done
}

# Only where they were made: a container (make fresh's) may mount one hierarchy alone.
own_cgroup_holds() {
  local start line
  for start in "${own_cgroup_lines[@]}"; do
    line=$(awk -v start="$start" 'index($0, start) == 1 { print; exit }' "/proc/$1/cgroup")
    case ${line#"$start"} in */"$own_cgroup_name" | */"$own_cgroup_name"/*) ;; *) echo "${line#"$start"}"; return 1 ;; esac
  done
}

# The processes in them, but for zombies, which only their parent's wait ends.
cgroup_processes() {
  local pid
  for pid in $(find "${own_cgroups[@]}" -name cgroup.procs -exec cat {} + 2>/dev/null | sort -u); do
    [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)" = Z ] || echo "$pid"
  done
}

own_cgroup_kill() {
  local left end=$((SECONDS + 10))
  [ "${#own_cgroups[@]}" -gt 0 ] || return 0
  while left=$(cgroup_processes) && [ -n "$left" ]; do
    [ "$SECONDS" -lt "$end" ] || { echo "processes left in ${own_cgroups[*]}: $left"; return 1; }
    # shellcheck disable=SC2086 # one process id a word
    kill -KILL $left 2>/dev/null || true
    sleep 0.1
  done
}

own_cgroup_remove() {
  local dir end=$((SECONDS + 10))
  for dir in "${own_cgroups[@]}"; do
    # Innermost first; a cgroup that has just lost its last process may still be busy a moment.
    until [ ! -d "$dir" ] || find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null; do
      [ "$SECONDS" -lt "$end" ] || { echo "cannot remove the cgroup $dir"; return 1; }
      sleep 0.1
    done
  done
  own_cgroups=()
}
