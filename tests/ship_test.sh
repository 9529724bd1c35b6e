#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks what ships beside the program with the real tools that will read it.
#   ship_test.sh BUILD_DIR SOURCE_DIR manual|tmpfiles|unit|package|static|image|image_seccomp|image_arm64|pod|run|deps
# Exit status 77: the check cannot run on this machine, and says why.
set -euo pipefail
build=$1 source=$2 check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

skip() { echo "skipped: $*"; exit 77; }
# Each command a check reads its subject with; one that is missing skips the check.
need() { for command; do command -v "$command" >/dev/null || skip "$command is not installed"; done; }
# A refused unshare (not root, a container) skips the check.
need_mount_namespace() {
  local refusal
  refusal=$(unshare --mount true 2>&1) || skip "no private mount namespace here: $refusal"
}

# Writes TEXT into the FIFO once a drain has it open, and waits until OUT holds as much.
feed_and_wait() {
  local fifo=$1 out=$2 text=$3
  timeout 60 sh -c "printf '%s' '$text' > '$fifo'"
  for _ in $(seq 200); do [ "$(wc -c < "$out")" -ge ${#text} ] && break; sleep 0.05; done
}

# podman with storage of the test's own, logs kept in it, no default rlimits, no session keyring
# (which a container manager may refuse), and the host's network, which the drain never uses;
# skips where it cannot run.
podman_setup() {
  printf '[containers]\ndefault_ulimits = []\nkeyring = false\nlog_driver = "k8s-file"\n' > "$work/containers.conf"
  export CONTAINERS_CONF=$work/containers.conf
  podman=(podman --root "$work/storage" --runroot "$work/run" --storage-driver=vfs --cgroup-manager=cgroupfs)
  trap '"${podman[@]}" pod rm -af >/dev/null 2>&1 || true; "${podman[@]}" rm -af >/dev/null 2>&1 || true
        "${podman[@]}" rmi -af >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  out=$("${podman[@]}" info 2>&1) || skip "podman cannot run here: $(tail -n 1 <<<"$out")"
}

# The image as make image builds it, tagged NAME, with PROGRAM as its drain.
podman_build() {
  mkdir "$work/context"
  cp "$2" "$work/context/pipedrain"
  "${podman[@]}" build -q -t "$1" -f "$build/Containerfile" "$work/context" >/dev/null
}

# The first runtime that runs a container of IMAGE here, in `run` and `way`: runc, as on a machine
# of its own; crun without cgroups of the container's own, as inside another container. The drain
# in it finds no channel, which it says in `out`.
find_runtime() {
  for way in "runc|" "crun|--cgroups=disabled" ""; do
    [ -n "$way" ] || skip "podman cannot run a container here: $(tail -n 1 <<<"$out")"
    # shellcheck disable=SC2206 # the options, if any, split
    run=("${podman[@]}" --runtime "${way%|*}" run --rm --network=host ${way#*|})
    out=$("${run[@]}" "$1" 2>&1) || true
    case $out in pipedrain:*) return ;; esac
  done
}

# The channel's directory, shared as the containers' /tmp; a holder of the channel (descriptor 5)
# keeps what a drain leaves in it.
share_channel() {
  mkdir -m 1777 "$work/shared"
  mkfifo -m 0620 "$work/shared/1_to_1_fifo"
  exec 5<>"$work/shared/1_to_1_fifo"
}
# Runs the drain's container in the background, with the podman run options given, its output in
# $work/out.
start_drain() {
  "${run[@]}" --log-driver=passthrough --name pipedrain-check -v "$work/shared:/tmp" "$@" pipedrain-check \
    > "$work/out" 2> "$work/err" &
  drain=$!
}
# ends_at_once STATUS PODMAN-ARGS...: the podman command ends the container with STATUS, well
# within the stop timeout after which it would send SIGKILL.
ends_at_once() {
  local want=$1 started status=0 took
  shift
  started=$(date +%s%N)
  "${podman[@]}" "$@" pipedrain-check >/dev/null
  wait "$drain" || status=$?
  took=$((($(date +%s%N) - started) / 1000000))
  echo "podman $*: status $status after $took ms"
  [ "$status" = "$want" ] && [ "$took" -lt 5000 ] ||
    { echo "podman $*: not status $want at once; said: $(cat "$work/err")"; exit 1; }
}
# stop_while_streaming [RUN-OPTIONS...]: podman stop while a writer streams: SIGTERM ends the
# drain, the first process of its container, at once; output and channel hold every line once. The
# drain's seccomp mode while it streams (2: under a filter) is left in `seccomp`.
stop_while_streaming() {
  local writer delivered status=0 pid
  seq 1000000 > "$work/written"
  start_drain "$@"
  timeout 60 sh -c "cat '$work/written' > '$work/shared/1_to_1_fifo'" &
  writer=$!
  for _ in $(seq 600); do
    [ "$(wc -c < "$work/out")" -ge 100000 ] && break
    kill -0 "$drain" 2>/dev/null || break
    sleep 0.05
  done
  pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' pipedrain-check 2>/dev/null) || true
  seccomp=$(awk '$1 == "Seccomp:" { print $2 }' "/proc/${pid:-0}/status" 2>/dev/null) || true
  if ! kill -0 "$drain" 2>/dev/null; then
    wait "$drain" || status=$?
    kill "$writer" 2>/dev/null || true
    echo "the drain ended with status $status before its stop, after $(wc -c < "$work/out") bytes; said: $(cat "$work/err")"
    exit 1
  fi
  ends_at_once 143 stop --time 30
  delivered=$(wc -c < "$work/out")
  timeout 60 head -c $(($(wc -c < "$work/written") - delivered)) <&5 > "$work/left"
  wait $writer
  cat "$work/out" "$work/left" | cmp -s - "$work/written" ||
    { echo "delivered $delivered bytes and left $(wc -c < "$work/left"): not each line once"; exit 1; }
}

case $check in
manual)
  need man
  # Any warning from the formatter is a fault in the page.
  warnings=$(MANWIDTH=80 man --warnings -l "$build/pipedrain.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS SIGNALS FILES EXAMPLES SECURITY; do
    grep -q "^\.SH $section\$" "$build/pipedrain.1" || { echo "no section $section"; exit 1; }
  done
  # Each file that FILES names under the build's prefix or /etc (not the channel, the logs or an
  # application's) is where the build's install puts it: an install of its files alone into the test's directory, whose list of what it put in
  # place goes to install_manifest_Unspecified.txt, never the install_manifest.txt of make install.
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  DESTDIR=$work/root cmake -DCMAKE_INSTALL_COMPONENT=Unspecified -P "$build/cmake_install.cmake" > "$work/install.out" 2>&1 ||
    { echo "the install failed: $(tail -n 3 "$work/install.out")"; exit 1; }
  listed=0
  while read -r path; do
    listed=$((listed + 1))
    [ -e "$work/root$path" ] || { echo "the manual, for the prefix $prefix, names $path, where no install puts a file"; exit 1; }
  done < <(awk -v prefix="$prefix/" '/^\.SH/ { files = $0 == ".SH FILES" }
                                     files && tagged && $1 ~ /^\.IR?$/ && (index($2, prefix) == 1 || index($2, "/etc/") == 1) { print $2 }
                                     { tagged = $0 == ".TP" }' "$build/pipedrain.1")
  [ "$listed" -ge 8 ] || { echo "the manual's FILES names only $listed installed files"; exit 1; }
  echo "the manual names $listed installed files, each where an install for $prefix puts it"
  ;;
tmpfiles)
  need systemd-sysusers systemd-tmpfiles
  # The group is made at boot; the channel is left to the socket unit, and the cleaner, even one
  # told to clean all of /tmp, never ages it away.
  mkdir -p "$work/etc" "$work/tmp"
  systemd-sysusers --root="$work" - < "$source/dist/pipedrain.sysusers"
  grep -q '^pipedrain:' "$work/etc/group" || { echo "no group pipedrain"; exit 1; }
  # The applications' log directory is root's: only root may make it so.
  if [ "$(id -u)" = 0 ]; then
    systemd-tmpfiles --create --root="$work" - < "$source/dist/pipedrain.tmpfiles"
    [ "$(stat -c '%a %U' "$work/var/log/pipedrain")" = "750 root" ] ||
      { echo "log directory: $(stat -c '%a %U' "$work/var/log/pipedrain")"; exit 1; }
  else
    systemd-tmpfiles --create --root="$work" --exclude-prefix=/var/log - < "$source/dist/pipedrain.tmpfiles"
  fi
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
  need systemd-analyze
  # Verified against the program as built here, since the installed path may not exist yet.
  for unit in pipedrain.service pipedrain@.service pipedrain-channel@.service; do
    sed "s|^ExecStart=.*/pipedrain\$|ExecStart=$build/pipedrain|" "$build/$unit" > "$work/$unit"
  done
  cp "$source/dist/pipedrain.socket" "$work/"
  # An application with a drain of its own, by the shipped drop-in.
  printf '[Service]\nExecStart=/bin/true\n' > "$work/app.service"
  mkdir "$work/app.service.d"
  cp "$build/pipedrain-private-tmp.conf" "$work/app.service.d/"
  # The manual they name is checked on its own, before it is installed.
  out=$(cd "$work" && systemd-analyze verify --man=no pipedrain.socket pipedrain.service pipedrain@app.service \
    pipedrain-channel@app.service app.service 2>&1) ||
    { echo "$out"; exit 1; }
  [ -z "$out" ] || { echo "$out"; exit 1; }
  grep -qx 'ListenFIFO=/tmp/1_to_1_fifo' "$work/pipedrain.socket"
  ;;
package)
  need dpkg-deb dpkg-shlibdeps file rpm rpmbuild rpm2archive readelf
  cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
  deb=$(ls "$work"/out/*.deb)
  rpm=$(ls "$work"/out/*.rpm)
  cmake --build "$build" --target tarball >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  tarball=$build/pipedrain-$version-linux-$(uname -m).tar.gz
  files="bin/pipedrain share/man/man1/pipedrain.1.gz lib/tmpfiles.d/pipedrain.conf lib/sysusers.d/pipedrain.conf
      lib/systemd/system/pipedrain.service lib/systemd/system/pipedrain.socket lib/systemd/system/pipedrain@.service
      lib/systemd/system/pipedrain-channel@.service share/pipedrain/private-channel.conf
      share/pipedrain/pipedrain-private-tmp.conf share/pipedrain/pipedrain-writer.conf"
  mkdir "$work/deb" "$work/rpm" "$work/tar"
  dpkg-deb -x "$deb" "$work/deb"
  (cd "$work/rpm" && rpm2archive - < "$rpm" | tar -xz)
  tar -xzf "$tarball" -C "$work/tar"
  for kind in deb rpm tar; do
    case $kind in
    # Each with the license and the changelog where its kind of system looks for them.
    deb) contents=$(dpkg-deb -c "$deb") docs="share/doc/pipedrain/copyright share/doc/pipedrain/changelog.gz" ;;
    rpm) contents=$(rpm -qlp "$rpm") docs="share/licenses/pipedrain/LICENSE share/doc/pipedrain/NEWS.md" ;;
    # The tarball, which goes under /usr, with the logrotate snippet for /etc beside the drop-ins.
    tar) contents=$(tar -tzf "$tarball") docs="share/doc/pipedrain/LICENSE share/doc/pipedrain/NEWS.md share/pipedrain/pipedrain.logrotate" ;;
    esac
    for file in $files $docs; do
      grep -q "/$file\$" <<<"$contents" || { echo "$kind lacks $file"; exit 1; }
    done
    # With standard output closed the packaged program fails at once, before it opens the channel.
    program=$(find "$work/$kind" -path '*/bin/pipedrain')
    status=0
    message=$("$program" 2>&1 >&-) || status=$?
    [ "$status" = 1 ] && [ "$message" = "pipedrain: standard output: is closed; give the drain one: pipedrain > FILE, or | PROGRAM" ] ||
      { echo "$kind: packaged program: status $status, said: $message"; exit 1; }
  done
  rpm -qp --licensefiles "$rpm" | grep -q '/share/licenses/pipedrain/LICENSE$' || { echo "rpm: no license"; exit 1; }
  # The applications' log directory, which the logrotate snippet names, is each package's own: 0750
  # and root's, so that only root reads the logs.
  dpkg-deb -c "$deb" | grep -Eq '^drwxr-x--- root/root .* \./var/log/pipedrain/$' ||
    { echo "deb: no /var/log/pipedrain/ of mode 0750, root's: $(dpkg-deb -c "$deb" | grep /var/log/ || true)"; exit 1; }
  rpm -qlvp "$rpm" | grep -Eq '^drwxr-x--- +[0-9]+ root +root .* /var/log/pipedrain$' ||
    { echo "rpm: no /var/log/pipedrain of mode 0750, root's: $(rpm -qlvp "$rpm" | grep /var/log/ || true)"; exit 1; }
  # One version, the project's, in every package and in what they carry.
  while read -r what said; do
    [ "$said" = "$version" ] || { echo "$what says version '$said', the project $version"; exit 1; }
  done <<VERSIONS
deb $(dpkg-deb -f "$deb" Version)
rpm $(rpm -qp --qf '%{VERSION}' "$rpm")
changelog $(find "$work/deb" -path '*/doc/pipedrain/changelog.gz' -exec zcat {} + | sed -n '1s/^pipedrain (\([^)]*\)).*/\1/p')
manual $(find "$work/deb" -name pipedrain.1.gz -exec zcat {} + | sed -n 's/^\.TH .* "pipedrain \([^"]*\)".*/\1/p')
VERSIONS
  # The tarball's program needs no C library of the system's.
  if readelf -l "$work"/tar/*/bin/pipedrain | grep -q 'interpreter'; then echo "tarball program is not static"; exit 1; fi
  ;;
static)
  # From a root holding nothing but the program and /tmp.
  need_mount_namespace
  root=$work/root
  mkdir -p "$root/tmp"
  chmod 1777 "$root/tmp"
  cp "$build/pipedrain-static" "$root/pipedrain"
  status=0
  message=$(unshare --mount --root="$root" /pipedrain 2>&1) || status=$?
  [ "$status" = 1 ] && [ "$message" = "pipedrain: /tmp/1_to_1_fifo: No such file or directory; make it with: mkfifo -m 0600 /tmp/1_to_1_fifo (for you alone; -m 0620 and chgrp for a group's writers)" ] ||
    { echo "with no channel: status $status, said: $message"; exit 1; }
  mkfifo -m 0620 "$root/tmp/1_to_1_fifo"
  # A file as output, and no /dev/null: the drain takes what it wrote by reading it again.
  unshare --mount --root="$root" /pipedrain > "$work/out" &
  drain=$!
  feed_and_wait "$root/tmp/1_to_1_fifo" "$work/out" 'through an empty root'
  status=0
  kill -0 $drain 2>/dev/null && kill $drain
  wait $drain || status=$?
  [ "$status" = 143 ] || { echo "the drain ended with status $status before it was stopped"; exit 1; }
  [ "$(cat "$work/out")" = "through an empty root" ] || { echo "drained: $(cat "$work/out")"; exit 1; }
  ;;
image | pod)
  need podman
  podman_setup
  podman_build pipedrain-check "$build/pipedrain-static"
  find_runtime pipedrain-check
  if [ "$check" = image ]; then
    [ "$out" = "pipedrain: /tmp/1_to_1_fifo: No such file or directory; make it with: mkfifo -m 0600 /tmp/1_to_1_fifo (for you alone; -m 0620 and chgrp for a group's writers)" ] || { echo "with no channel, said: $out"; exit 1; }
    # The labels come from the project, the version its one version.
    labels=$("${podman[@]}" image inspect --format \
      '{{index .Labels "org.opencontainers.image.title"}}|{{index .Labels "org.opencontainers.image.version"}}|{{index .Labels "org.opencontainers.image.licenses"}}' \
      pipedrain-check)
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    [ "$labels" = "pipedrain|$version|BSD-2-Clause" ] || { echo "labels: $labels"; exit 1; }
    share_channel
    stop_while_streaming
    # Ctrl-C, as in podman run -it.
    start_drain
    feed_and_wait "$work/shared/1_to_1_fifo" "$work/out" 'through the container'
    ends_at_once 130 kill --signal INT
    [ "$(cat "$work/out")" = "through the container" ] || { echo "drained: $(cat "$work/out")"; exit 1; }
    # With nothing else holding the channel: lines written while the container was frozen, each
    # acknowledged, are in its log after podman stop, which still ends it at once.
    exec 5<&-
    "${podman[@]}" --runtime "${way%|*}" run -d --network=host ${way#*|} --name pipedrain-backlog \
      -v "$work/shared:/tmp" pipedrain-check >/dev/null
    pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' pipedrain-backlog)
    timeout 60 sh -c ": > '$work/shared/1_to_1_fifo'"  # once the drain has the channel open
    kill -STOP "$pid"
    for _ in $(seq 200); do [ "$(cut -d ' ' -f 3 "/proc/$pid/stat")" = T ] && break; sleep 0.01; done
    seq 1000 > "$work/written"
    timeout 60 sh -c "cat '$work/written' > '$work/shared/1_to_1_fifo'"
    started=$(date +%s%N)
    "${podman[@]}" stop --time 30 pipedrain-backlog >/dev/null &
    stopping=$!
    # The stop waits on the frozen drain; only then does it go on.
    for _ in $(seq 200); do
      ((16#$(sed -n 's/^ShdPnd:\s*//p' "/proc/$pid/status") & 1 << (15 - 1))) && break  # SIGTERM
      sleep 0.01
    done
    kill -CONT "$pid"
    wait $stopping
    took=$((($(date +%s%N) - started) / 1000000))
    status=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' pipedrain-backlog)
    echo "podman stop with a backlog: status $status after $took ms"
    [ "$status" = 143 ] && [ "$took" -lt 2000 ] || { echo "podman stop: not status 143 within 2 s"; exit 1; }
    "${podman[@]}" logs pipedrain-backlog > "$work/log" 2>&1
    cmp -s "$work/log" "$work/written" || { echo "of 1000 acknowledged lines, $(wc -l < "$work/log") in the log"; exit 1; }
  else
    # The pod of dist/, run as shipped, with an application of the test's own: three writers that
    # stream numbered, checksummed lines until the pod stops, and then write on for 100 ms, in an
    # image that also has sh and mkfifo for the channel. A pod's stop sends SIGTERM to its
    # containers together; podman pod stop does so from a task for each, which on a loaded machine
    # may reach the application a second and more after the drain has ended. So the test sends
    # SIGTERM to both at once itself, as the pod's stop means to, and podman pod stop then finds
    # them ending. 100 ms leave the application 400 ms of the drain's bound for the pauses that a
    # loaded machine puts in its writing. The manifest as shipped, but for restartPolicy Never:
    # podman would otherwise restart a container that the test's own signal ended.
    sed '0,/^  securityContext:$/s//  restartPolicy: Never\n  securityContext:/' "$source/dist/pipedrain-pod.yaml" \
      > "$work/pod.yaml"
    grep -q '^  restartPolicy: Never$' "$work/pod.yaml" ||
      { echo "dist/pipedrain-pod.yaml: no pod-wide securityContext to put restartPolicy beside"; exit 1; }
    [ -x /bin/busybox ] || skip "busybox-static is not installed"
    need catatonit
    [ -z "${way#*|}" ] || skip "kube play cannot run pods without cgroups here"
    "${podman[@]}" tag pipedrain-check localhost/pipedrain
    mkdir -p "$work/app/bin"
    cp /bin/busybox "$build/pod_writer" "$work/app/bin/"
    for applet in sh mkfifo [; do ln -s busybox "$work/app/bin/$applet"; done
    printf 'FROM scratch\nCOPY bin /bin\nENTRYPOINT ["/bin/pod_writer"]\nCMD ["3", "100"]\n' > "$work/app/Containerfile"
    "${podman[@]}" build -q -t localhost/app "$work/app" >/dev/null
    kube=("${podman[@]}" --runtime "${way%|*}")
    # From an empty directory: podman 4.3 builds an image anew from a directory of the same name
    # in the current one, even when told not to.
    mkdir "$work/play"
    drain=app-with-pipedrain-pipedrain app=app-with-pipedrain-app
    # podman stops the pod's containers in parallel, in no fixed order: a few rounds.
    for round in 1 2 3; do
      (cd "$work/play" && "${kube[@]}" kube play --build=false --network=host "$work/pod.yaml" >/dev/null)
      # Until the application streams: its log holds a few MB. The file, as podman logs would
      # never catch up with it.
      log=$("${podman[@]}" container inspect --format '{{.HostConfig.LogConfig.Path}}' "$drain")
      for _ in $(seq 600); do
        [ "$(stat -c %s "$log")" -ge 4000000 ] && break
        sleep 0.1
      done
      drain_pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$drain")
      app_pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$app")
      started=$(date +%s%N)
      kill -TERM "$drain_pid" "$app_pid"
      # The drain's own end, not podman's: until its process is gone, or a zombie.
      while [ "$(($(date +%s%N) - started))" -lt 5000000000 ]; do
        case $(awk '{ print $3 }' "/proc/$drain_pid/stat" 2>/dev/null) in "" | Z) break ;; esac
        sleep 0.01
      done
      took=$((($(date +%s%N) - started) / 1000000))
      "${kube[@]}" pod stop app-with-pipedrain >/dev/null
      status=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$drain")
      "${podman[@]}" logs "$app" > "$work/said" 2>&1
      "${podman[@]}" logs "$drain" > "$work/log" 2>&1
      "${kube[@]}" kube down "$work/pod.yaml" >/dev/null
      echo "round $round: the drain's status $status, ended $took ms after its SIGTERM;" \
        "$(wc -l < "$work/log") lines in its log; the application said: $(paste -sd ' ' "$work/said")"
      [ "$status" = 143 ] || { echo "the drain ended with $status, not 143, when the pod stopped"; exit 1; }
      [ "$took" -lt 5000 ] || { echo "the drain was still running 5 s after its SIGTERM"; exit 1; }
      bash "$source/tests/writer_lines.sh" "$build/pod_writer" 3 "$work/said" "$work/log" || exit 1
    done
  fi
  ;;
image_seccomp)
  # The image on a host whose seccomp profile refuses splice and tee, as a hardened one may: podman's
  # own default profile less those two, which podman then answers with the profile's default errno.
  # The drain goes on without them and stops as ever: podman stop while a writer streams.
  need podman jq
  podman_setup
  read -r enabled default < <("${podman[@]}" info --format json |
    jq -r '.host.security | "\(.seccompEnabled) \(.seccompProfilePath)"')
  [ "$enabled" = true ] && [ -r "$default" ] || skip "podman applies no seccomp profile here"
  jq '.syscalls |= map(.names -= ["splice", "tee"])' "$default" > "$work/seccomp.json"
  # Gone from every rule, so that no rule of the profile lets them through.
  jq -e '[.syscalls[].names[] | select(. == "splice" or . == "tee")] == []' "$work/seccomp.json" >/dev/null ||
    { echo "splice or tee is still named in the profile made from $default"; exit 1; }
  podman_build pipedrain-check "$build/pipedrain-static"
  find_runtime pipedrain-check
  share_channel
  stop_while_streaming --security-opt "seccomp=$work/seccomp.json"
  [ "$seccomp" = 2 ] || { echo "the drain ran in seccomp mode ${seccomp:-unknown}, under no filter"; exit 1; }
  echo "splice and tee refused with $(jq -r '.defaultErrno // .defaultErrnoRet' "$work/seccomp.json"):" \
    "every line once through podman stop"
  ;;
image_arm64)
  # The image as make image builds it, a manifest list of linux/amd64 and linux/arm64: the arm64
  # program taken out of its image drains exactly under qemu-user, started as a command, from a
  # root that holds nothing but the emulator, the program and /tmp. No emulator is registered with
  # the kernel, so nothing else here could run it.
  need podman qemu-aarch64-static
  [ -x "$build/arm64/pipedrain-static" ] || skip "aarch64-linux-gnu-g++ is not installed"
  need_mount_namespace
  podman_setup
  for arch in amd64 arm64; do
    mkdir "$work/$arch"
    cp "$build/$([ $arch = amd64 ] || echo arm64/)pipedrain-static" "$work/$arch/pipedrain"
    "${podman[@]}" build -q --layers=false --platform linux/$arch --manifest pipedrain-check \
      -f "$build/Containerfile" "$work/$arch" >/dev/null
  done
  # Each platform once, each an image of that platform; by default, this machine's.
  listed=$("${podman[@]}" manifest inspect pipedrain-check |
    awk -F'"' '$2 == "digest" { digest = $4 } $2 == "architecture" { arch = $4 } $2 == "os" { print $4 "/" arch, digest }')
  [ "$(cut -d ' ' -f 1 <<<"$listed" | paste -sd ' ')" = "linux/amd64 linux/arm64" ] ||
    { echo "the manifest list holds: $listed"; exit 1; }
  while read -r platform digest; do
    image=$("${podman[@]}" image inspect --format '{{.Os}}/{{.Architecture}}' "pipedrain-check@$digest")
    [ "$image" = "$platform" ] || { echo "the manifest list's $platform is an image for $image"; exit 1; }
  done <<<"$listed"
  default=$("${podman[@]}" image inspect --format '{{.Architecture}}' pipedrain-check)
  here=$("${podman[@]}" info --format '{{.Host.Arch}}')
  [ "$default" = "$here" ] || { echo "pipedrain-check is the $default image on this $here machine"; exit 1; }
  root=$work/root
  mkdir -p "$root/tmp"
  chmod 1777 "$root/tmp"
  # podman warns that the image is not for this machine.
  container=$("${podman[@]}" create "pipedrain-check@$(sed -n 's|^linux/arm64 ||p' <<<"$listed")" 2>/dev/null)
  "${podman[@]}" cp "$container:/pipedrain" "$root/pipedrain"
  "${podman[@]}" rm "$container" >/dev/null
  readelf -h "$root/pipedrain" | grep -q 'Machine: *AArch64' || { echo "not an arm64 program"; exit 1; }
  cp "$(command -v qemu-aarch64-static)" "$root/qemu-aarch64-static"
  mkfifo -m 0620 "$root/tmp/1_to_1_fifo"
  exec 5<>"$root/tmp/1_to_1_fifo"
  seq 100000 > "$work/written"
  unshare --mount --root="$root" /qemu-aarch64-static /pipedrain > "$work/out" 2> "$work/err" &
  drain=$!
  timeout 60 sh -c "cat '$work/written' > '$root/tmp/1_to_1_fifo'"
  for _ in $(seq 600); do [ "$(wc -c < "$work/out")" -ge "$(wc -c < "$work/written")" ] && break; sleep 0.05; done
  status=0
  kill -0 $drain 2>/dev/null && kill $drain
  wait $drain || status=$?
  [ "$status" = 143 ] || { echo "the drain ended with status $status, said: $(cat "$work/err")"; exit 1; }
  cmp -s "$work/out" "$work/written" ||
    { echo "drained $(wc -l < "$work/out") lines of $(wc -l < "$work/written"), not each once and in order"; exit 1; }
  echo "the arm64 program of the image under qemu-aarch64-static: 100000 lines exactly, then status 143 on SIGTERM"
  ;;
run)
  # `make run > log`: the log gets the drain's bytes and nothing of the build; standard error ends
  # with what is drained and how to stop it, and Ctrl-C ends it all with nothing more said. In a
  # private mount namespace with a /tmp of its own, so that the machine's channel is never touched.
  # The tree may itself lie in /tmp: it is mounted again into the new one.
  need_mount_namespace
  cat > "$work/run.sh" <<SCRIPT
set -m  # make runs as a job of its own, as at a terminal, where Ctrl-C reaches the whole job
exec 3< '$source' 4< '$build'
mount -t tmpfs none /tmp || exit 77
for tree in '3 $source' '4 $build'; do
  set -- \$tree
  case \$2 in /tmp/*) mkdir -p "\$2" && mount --no-canonicalize --bind /proc/self/fd/\$1 "\$2" || exit 1 ;; esac
done
# With no list of needs, make installs nothing: the machine's package manager is never reached.
cd '$source' && make run BUILD='$build' NEEDS_FILE=/dev/null > /tmp/out 2> /tmp/err &
make=\$!
# It says that it drains once the drain holds the channel, which is then there and locked.
for _ in \$(seq 1200); do grep -qs Ctrl-C /tmp/err && break; sleep 0.05; done
grep -q "FLOCK.*:\$(stat -c %i /tmp/1_to_1_fifo) " /proc/locks || echo "said it drains, with no drain on the channel"
timeout 60 sh -c "printf 'only the bytes' > /tmp/1_to_1_fifo"
for _ in \$(seq 200); do [ "\$(wc -c < /tmp/out)" -ge 14 ] && break; sleep 0.05; done
kill -INT -- -\$make
for _ in \$(seq 100); do kill -0 \$make 2>/dev/null || break; sleep 0.05; done
kill -0 \$make 2>/dev/null && { echo "make run went on after Ctrl-C"; kill -KILL -- -\$make; }
wait \$make
echo "make run ended with status \$?, wrote: \$(cat /tmp/out)"
tail -n 1 /tmp/err | grep -q '/tmp/1_to_1_fifo.*Ctrl-C' || { echo "standard error:"; cat /tmp/err; }
# It says that it made the channel, for whom, and that the channel outlives the drain; root once.
who="\$(id -un) and root write"
[ "\$(id -u)" != 0 ] || who="root writes"
grep -qx "pipedrain: made /tmp/1_to_1_fifo, mode 0600: only \$who into it; it stays once the drain ends" /tmp/err ||
  { echo "no word of the channel it made:"; cat /tmp/err; }
# The channel that make run left, root's and 0600, met by another user: the drain's refusal is all
# that is said, besides the build's lines and make's own, and the target fails. Where nobody cannot
# read the trees (a clone in root's home, mode 0700), in a copy of the source that nobody may read,
# built there, in this namespace's own /tmp, its build tree nobody's, whose make may write it as in
# a build of their own; the trees themselves are left as they are.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
tree='$source' tree_build='$build' copy=
if ! "\${nobody[@]}" test -r "\$tree/Makefile" -a -r "\$tree_build/CMakeCache.txt"; then
  umask 022
  copy=\$(mktemp -d /tmp/tree.XXXXXX) && chmod 755 "\$copy" &&
    tar -C "\$tree" --exclude='./build*' --exclude=./.git -cf - . | tar -C "\$copy" -xf - && chmod -R a+rX "\$copy" &&
    { cmake -S "\$copy" -B "\$copy/build" -DBUILD_TESTING=OFF && cmake --build "\$copy/build" -j "\$(nproc)" --target pipedrain; } \
      > /tmp/copy.log 2>&1 && chown -R 65534:65534 "\$copy/build" ||
    { echo "the copy for nobody did not build:"; tail -n 5 /tmp/copy.log; }
  tree=\$copy tree_build=\$copy/build
fi
(cd "\$tree" && "\${nobody[@]}" make run BUILD="\$tree_build" NEEDS_FILE=/dev/null > /tmp/out 2> /tmp/err)
echo "as nobody: status \$?, said: \$(grep -Ev '^(\\[.*\\] )?Built target |^make(\\[[0-9]+\\])?: \\*\\*\\*' /tmp/err | paste -sd ';'), wrote: \$(cat /tmp/out)"
[ -z "\$copy" ] || rm -rf "\$copy"
# A regular file left at the path (a writer's > once the channel was gone): make run says so first,
# and the drain copies the file and ends with 0, as it always has.
rm /tmp/1_to_1_fifo && printf 'a file' > /tmp/1_to_1_fifo
(cd '$source' && timeout 60 make run BUILD='$build' NEEDS_FILE=/dev/null > /tmp/out 2> /tmp/err)
echo "at a file: status \$?, said: \$(grep -Ev '^(\\[.*\\] )?Built target ' /tmp/err | paste -sd ';'), wrote: \$(cat /tmp/out)"
SCRIPT
  status=0
  out=$(timeout 280 unshare --mount bash "$work/run.sh") || status=$?
  [ "$status" != 77 ] || skip "no tmpfs for /tmp in a private mount namespace here"
  refused="pipedrain: /tmp/1_to_1_fifo: Permission denied (owned by root, mode 0600): drain it as root, or have root remove it and make your own"
  at_a_file="pipedrain: /tmp/1_to_1_fifo is a regular file, not a channel: the drain copies it and ends; for a channel, rm /tmp/1_to_1_fifo first"
  # Killed by SIGINT, as the drain was; as another user, refused with one line and status 2; at a
  # file, told so, and the file copied.
  case $out in
  "make run ended with status 130, wrote: only the bytes"$'\n'"as nobody: status 2, said: $refused, wrote: "$'\n'"at a file: status 0, said: $at_a_file, wrote: a file") ;;
  *) echo "$out"; exit 1 ;;
  esac
  ;;
deps)
  # What make installs and how, with stand-ins for apt-get and sudo that note what they are asked:
  # whoever runs this check, nothing reaches the machine's package manager. The install notes what
  # the policy-rc.d that make is told of answers a start, or that there is none: make's own is
  # there only while it installs, and never one of the machine's.
  chmod 755 "$work"
  cp "$source/Makefile" "$work/"
  cat > "$work/apt-get" <<'STANDIN'
#!/bin/sh
case $1 in
install) policy=$(if [ -e "$POLICY_RC" ]; then "$POLICY_RC" docker start; echo "policy-rc.d $?"; else echo "no policy-rc.d"; fi)
         echo "$*, $policy" >> "$ASKED" ;;
*) echo "$*" >> "$ASKED" ;;
esac
case "$*" in *broken-package*) echo "E: Unable to locate package broken-package"; exit 100 ;; esac
echo "apt-get $1: done"
STANDIN
  printf '#!/bin/sh\necho sudo >> "$ASKED"\nexec "$@"\n' > "$work/sudo"
  chmod 755 "$work/apt-get" "$work/sudo"
  printf '# TARGET COMMAND-OR-FILE PACKAGE\nbuild make make\nbuild no-such-compiler some-compiler\n%s\n%s\n%s\n' \
    "test $work/no-such-header some-dev" "test no-such-compiler some-compiler" "image no-such-tool some-tool" \
    > "$work/needs.txt"
  printf 'build make make\ntest sh dash\n' > "$work/present.txt"
  printf 'build no-such-tool broken-package\n' > "$work/broken.txt"
  # deps_case AS NEEDS NEEDED_FOR SUDO STATUS SAID ASKED [POLICY]: `make deps` as AS (self, or a
  # user without root: nobody, when this runs as root), its exit status, what it said (a pattern)
  # and what apt-get and sudo were asked, lines joined with ";". Running as a user with sudo, self
  # goes through it, which is left out of ASKED. With POLICY "kept", a policy-rc.d of the machine's
  # own (one that lets every service start) is there before, and must be there, unchanged, after;
  # otherwise none may be left.
  deps_case() {
    local as=$1 needs=$2 for=$3 sudo=$4 want_status=$5 want_said=$6 want_asked=$7 policy=${8:-} dir status=0 said asked
    local runner=()
    [ "$as" = user ] && [ "$(id -u)" = 0 ] && runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    dir=$(mktemp -d "$work/case.XXXX")
    chmod 777 "$dir"
    [ "$policy" != kept ] || printf '#!/bin/sh\nexit 0\n' | install -m 755 /dev/stdin "$dir/policy-rc.d"
    ASKED=$dir/asked POLICY_RC=$dir/policy-rc.d "${runner[@]}" make -s -f "$work/Makefile" -C "$dir" deps \
      NEEDS_FILE="$work/$needs" NEEDED_FOR="$for" APT="$work/apt-get" SUDO="$sudo" BUILD="$dir/build" \
      POLICY_RC="$dir/policy-rc.d" > "$dir/said" 2>&1 || status=$?
    # Without the line make adds when a recipe fails.
    said=$({ grep -Ev '^make(\[[0-9]+\])?: \*\*\*' "$dir/said" || true; } | paste -sd ';')
    # Self, through sudo where not root, may go through it for the install and for the policy-rc.d
    # around it: sudo is left out.
    if [ "$as" = user ]; then asked=$(paste -sd ';' "$dir/asked" 2>/dev/null || true)
    else asked=$( (grep -vx sudo "$dir/asked" 2>/dev/null || true) | paste -sd ';'); fi
    # shellcheck disable=SC2053 # SAID is a pattern
    [ "$status" = "$want_status" ] && [[ $said == $want_said ]] && [ "$asked" = "$want_asked" ] ||
      { echo "make deps as $as, $needs, for '$for', sudo '$sudo': status $status, said: $said; asked: $asked"; exit 1; }
    if [ "$policy" = kept ]; then
      [ "$(cat "$dir/policy-rc.d")" = "$(printf '#!/bin/sh\nexit 0')" ] ||
        { echo "make deps as $as, $needs: the machine's policy-rc.d was changed or removed"; exit 1; }
    elif [ -e "$dir/policy-rc.d" ]; then
      echo "make deps as $as, $needs, for '$for': left a policy-rc.d behind"
      exit 1
    fi
  }
  install='install -y --no-install-recommends'
  deps_case self needs.txt test "$work/sudo" 0 "pipedrain: installing some-compiler some-dev with apt-get" \
    "update;$install some-compiler some-dev, policy-rc.d 101"
  deps_case self needs.txt '' "$work/sudo" 0 "pipedrain: installing some-compiler with apt-get" \
    "update;$install some-compiler, policy-rc.d 0" kept
  deps_case self present.txt test "$work/sudo" 0 "" ""
  deps_case self broken.txt '' "$work/sudo" 2 \
    "pipedrain: installing broken-package with apt-get;apt-get update: done;E: Unable to locate package broken-package;pipedrain: apt-get failed; all it said is in */build/apt-get.log" \
    "update;$install broken-package, policy-rc.d 101"
  # sudo puts the policy in place (tee, chmod), updates, installs, and takes the policy away.
  deps_case user needs.txt test "$work/sudo" 0 "pipedrain: installing some-compiler some-dev with apt-get" \
    "sudo;sudo;sudo;update;sudo;$install some-compiler some-dev, policy-rc.d 101;sudo"
  deps_case user needs.txt test "$work/no-such-sudo" 2 \
    "pipedrain: missing some-compiler some-dev; as root, run: apt-get install some-compiler some-dev" ""
  ;;
*)
  echo "unknown check: $check"
  exit 2
  ;;
esac
echo "$check: ok"
