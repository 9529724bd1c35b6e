#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks what ships beside the program with the real tools that will read it.
#   ship_test.sh BUILD_DIR SOURCE_DIR manual|tmpfiles|unit|package|static|image|run|deps
# Exit status 77: the check cannot run on this machine, and says why.
set -euo pipefail
build=$1 source=$2 check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes TEXT into the FIFO once a drain has it open, and waits until OUT holds as much.
feed_and_wait() {
  local fifo=$1 out=$2 text=$3
  timeout 60 sh -c "printf '%s' '$text' > '$fifo'"
  for _ in $(seq 200); do [ "$(wc -c < "$out")" -ge ${#text} ] && break; sleep 0.05; done
}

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
  rpm=$(ls "$work"/out/*.rpm)
  cmake --build "$build" --target tarball >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  tarball=$build/pipedrain-$version-linux-$(uname -m).tar.gz
  files="bin/pipedrain share/man/man1/pipedrain.1.gz lib/tmpfiles.d/pipedrain.conf lib/sysusers.d/pipedrain.conf
      lib/systemd/system/pipedrain.service lib/systemd/system/pipedrain.socket"
  mkdir "$work/deb" "$work/rpm" "$work/tar"
  dpkg-deb -x "$deb" "$work/deb"
  (cd "$work/rpm" && rpm2archive - < "$rpm" | tar -xz)
  tar -xzf "$tarball" -C "$work/tar"
  for kind in deb rpm tar; do
    case $kind in
    # Each with the license and the changelog where its kind of system looks for them.
    deb) contents=$(dpkg-deb -c "$deb") docs="share/doc/pipedrain/copyright share/doc/pipedrain/changelog.gz" ;;
    rpm) contents=$(rpm -qlp "$rpm") docs="share/licenses/pipedrain/LICENSE share/doc/pipedrain/NEWS.md" ;;
    tar) contents=$(tar -tzf "$tarball") docs="share/doc/pipedrain/LICENSE share/doc/pipedrain/NEWS.md" ;;
    esac
    for file in $files $docs; do
      grep -q "/$file\$" <<<"$contents" || { echo "$kind lacks $file"; exit 1; }
    done
    # With standard output closed the packaged program fails at once, before it opens the channel.
    program=$(find "$work/$kind" -path '*/bin/pipedrain')
    status=0
    message=$("$program" 2>&1 >&-) || status=$?
    [ "$status" = 1 ] && [ "$message" = "pipedrain: standard output: Bad file descriptor" ] ||
      { echo "$kind: packaged program: status $status, said: $message"; exit 1; }
  done
  rpm -qp --licensefiles "$rpm" | grep -q '/share/licenses/pipedrain/LICENSE$' || { echo "rpm: no license"; exit 1; }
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
  root=$work/root
  mkdir -p "$root/tmp"
  chmod 1777 "$root/tmp"
  cp "$build/pipedrain-static" "$root/pipedrain"
  status=0
  message=$(unshare --mount --root="$root" /pipedrain 2>&1) || status=$?
  if [ "$status" != 1 ] && grep -q unshare <<<"$message"; then echo "skipped: $message"; exit 77; fi
  [ "$status" = 1 ] && [ "$message" = "pipedrain: /tmp/1_to_1_fifo: No such file or directory" ] ||
    { echo "with no channel: status $status, said: $message"; exit 1; }
  mkfifo -m 0620 "$root/tmp/1_to_1_fifo"
  unshare --mount --root="$root" /pipedrain > "$work/out" &
  feed_and_wait "$root/tmp/1_to_1_fifo" "$work/out" 'through an empty root'
  kill $! && wait $! || true
  [ "$(cat "$work/out")" = "through an empty root" ] || { echo "drained: $(cat "$work/out")"; exit 1; }
  ;;
image)
  command -v podman >/dev/null || { echo "skipped: podman is not installed"; exit 77; }
  # What lets podman run on this kind of machine: no default rlimits, runc, no systemd cgroups,
  # and storage of the test's own.
  printf '[containers]\ndefault_ulimits = []\n' > "$work/containers.conf"
  export CONTAINERS_CONF=$work/containers.conf
  podman=(podman --root "$work/storage" --runroot "$work/run" --storage-driver=vfs --runtime runc
          --cgroup-manager=cgroupfs)
  trap '"${podman[@]}" rm -af >/dev/null 2>&1; "${podman[@]}" rmi -af >/dev/null 2>&1; rm -rf "$work"' EXIT
  out=$("${podman[@]}" info 2>&1) || { echo "skipped: podman cannot run here: $(tail -n 1 <<<"$out")"; exit 77; }
  mkdir "$work/context"
  cp "$build/pipedrain-static" "$work/context/pipedrain"
  "${podman[@]}" build -q -t pipedrain-check -f "$source/dist/Containerfile" "$work/context" >/dev/null
  # The channel's directory, shared as the container's /tmp.
  mkdir -m 1777 "$work/shared"
  mkfifo -m 0620 "$work/shared/1_to_1_fifo"
  "${podman[@]}" run --rm --name pipedrain-check -v "$work/shared:/tmp" pipedrain-check > "$work/out" &
  feed_and_wait "$work/shared/1_to_1_fifo" "$work/out" 'through the container'
  "${podman[@]}" kill pipedrain-check >/dev/null
  wait $! || true
  [ "$(cat "$work/out")" = "through the container" ] || { echo "drained: $(cat "$work/out")"; exit 1; }
  ;;
run)
  # `make run > log`: the log gets the drain's bytes and nothing of the build. In a private mount
  # namespace with a /tmp of its own, so that the machine's channel is never touched.
  # The tree may itself lie in /tmp: it is mounted again into the new one.
  cat > "$work/run.sh" <<SCRIPT
exec 3< '$source' 4< '$build'
mount -t tmpfs none /tmp || exit 77
for tree in '3 $source' '4 $build'; do
  set -- \$tree
  case \$2 in /tmp/*) mkdir -p "\$2" && mount --no-canonicalize --bind /proc/self/fd/\$1 "\$2" || exit 1 ;; esac
done
cd '$source' && make run BUILD='$build' > /tmp/out 2> /tmp/err &
timeout 60 sh -c "while [ ! -p /tmp/1_to_1_fifo ]; do sleep 0.05; done; printf 'only the bytes' > /tmp/1_to_1_fifo"
for _ in \$(seq 200); do [ "\$(wc -c < /tmp/out)" -ge 14 ] && break; sleep 0.05; done
pkill -f '^$build/pipedrain\$'; wait
cat /tmp/out
SCRIPT
  status=0
  out=$(timeout 120 unshare --mount sh "$work/run.sh") || status=$?
  [ "$status" != 77 ] || { echo "skipped: no private mount namespace here"; exit 77; }
  [ "$out" = "only the bytes" ] || { echo "make run wrote: $out"; exit 1; }
  ;;
deps)
  # On a machine that lacks part of the build, make installs just that, saying so in one line;
  # apt-get is a stand-in here that notes what it was asked.
  mkdir "$work/bin"
  printf '#!/bin/sh\necho "$*" >> "%s/apt-get.log"\n' "$work" > "$work/bin/apt-get"
  chmod +x "$work/bin/apt-get"
  export PATH="$work/bin:$PATH"
  said=$(make -s -C "$source" deps NEEDS="make:make no-such-compiler:some-compiler $work/no-such-header:some-dev" 2>&1)
  [ "$said" = "pipedrain: installing some-compiler some-dev with apt-get" ] || { echo "said: $said"; exit 1; }
  grep -q 'install .* some-compiler some-dev$' "$work/apt-get.log" || { cat "$work/apt-get.log"; exit 1; }
  rm "$work/apt-get.log"
  said=$(make -s -C "$source" deps NEEDS="make:make" 2>&1)
  [ -z "$said" ] && [ ! -e "$work/apt-get.log" ] || { echo "with nothing missing, said: $said"; exit 1; }
  ;;
*)
  echo "unknown check: $check"
  exit 2
  ;;
esac
echo "$check: ok"
