#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The image under Docker, and dist/compose.yaml under docker-compose, against a dockerd of the
# test's own, built as a Docker user builds it (make docker-image).
#   docker_test.sh BUILD_DIR SOURCE_DIR docker|compose|docs_docker|docs_compose
#     docker        docker stop, and docker kill with SIGINT and SIGHUP, of a drain frozen with a
#                   backlog
#     compose       the compose file as shipped, its application streaming through docker-compose stop
#     docs_docker   the Docker recipe of docs/containers.md, run as written
#     docs_compose  its Compose recipe, with the example application, run as written
# The daemons (containerd and dockerd, Debian's docker.io) run in a mount and network namespace of
# their own, with every file under the test's temporary directory, no bridge and no firewall rules:
# nothing of the machine's network, files or daemons is touched or used, and every process ends
# and every file goes when the test ends, however it ends. The client is docker.io's, which
# matches its daemon. Exit status 77: dockerd cannot run here, and says why.
set -euo pipefail
build=$1 source=$2 check=$3
work=$(mktemp -d)
sandbox='' namespace=''
docker=(/usr/bin/docker)

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "$*"; exit 1; }

# Ends PID, the daemon of PIDFILE: SIGTERM, and SIGKILL after 20 s.
end_daemon() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
# The containers while dockerd still runs; the daemons; then, should any be left, what lives in
# the daemons' mount namespace (containerd's shims) and their children (what ran in the
# containers); then the files.
cleanup() {
  if [ -n "$sandbox" ]; then
    local ids=() left=" " more=yes process
    mapfile -t ids < <(timeout 20 "${docker[@]}" ps -aq 2>/dev/null)
    [ ${#ids[@]} = 0 ] || timeout 60 "${docker[@]}" rm -f "${ids[@]}" >/dev/null 2>&1 || true
    end_daemon "$work/dockerd.pid"
    end_daemon "$work/containerd.pid"
    for process in /proc/[0-9]*; do
      [ -z "$namespace" ] || [ "$(readlink "$process/ns/mnt" 2>/dev/null)" != "$namespace" ] || left+="${process#/proc/} "
    done
    while [ "$left" != " " ] && [ -n "$more" ]; do
      more=
      for process in /proc/[0-9]*; do
        case $left in *" ${process#/proc/} "*) continue ;; esac
        case $left in *" $(sed -n 's/^PPid:\s*//p' "$process/status" 2>/dev/null) "*) left+="${process#/proc/} " more=yes ;; esac
      done
    done
    # shellcheck disable=SC2086 # one process id a word
    [ "$left" = " " ] || kill -KILL $left 2>/dev/null || true
    wait "$sandbox" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts containerd and dockerd in the sandbox and waits until dockerd answers; skips where they
# cannot run.
start_dockerd() {
  [ "$(id -u)" = 0 ] || skip "dockerd needs root"
  local thing refusal
  for thing in /usr/sbin/dockerd /usr/bin/docker /usr/bin/containerd "$@"; do
    [ -x "$thing" ] || command -v "$thing" >/dev/null || skip "$thing is not installed"
  done
  refusal=$(unshare --mount --net true 2>&1) || skip "no private mount and network namespace here: $refusal"
  cat > "$work/containerd.toml" <<TOML
version = 2
root = "$work/containerd/root"
state = "$work/containerd/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$work/containerd.sock"
[ttrpc]
  address = "$work/containerd.sock.ttrpc"
[debug]
  address = ""
[metrics]
  address = ""
[plugins."io.containerd.internal.v1.opt"]
  path = "$work/containerd/opt"
TOML
  # The key dockerd 20.10 would otherwise keep in /etc/docker.
  printf '{"deprecated-key-path": "%s"}\n' "$work/key.json" > "$work/daemon.json"
  # /run of its own for the shims' sockets, which containerd puts in /run/containerd/s; a mount
  # made with no note in the machine's /run/mount.
  cat > "$work/sandbox.sh" <<'SANDBOX'
work=$1
mount -n -t tmpfs -o mode=0755 sandbox /run
# A /srv of its own, for the channel's directory of the guide's recipe.
[ ! -d /srv ] || mount -n -t tmpfs -o mode=0755 sandbox /srv
ip link set lo up 2>/dev/null || true
containerd --config "$work/containerd.toml" > "$work/containerd.log" 2>&1 &
echo $! > "$work/containerd.pid"
for _ in $(seq 100); do [ -S "$work/containerd.sock" ] && break; sleep 0.1; done
dockerd --data-root "$work/data" --exec-root "$work/exec" --pidfile "$work/dockerd.run.pid" \
  -H "unix://$work/docker.sock" --containerd "$work/containerd.sock" --config-file "$work/daemon.json" \
  --bridge=none --iptables=false --ip6tables=false --ip-forward=false --storage-driver=vfs \
  > "$work/dockerd.log" 2>&1 &
echo $! > "$work/dockerd.pid"
wait
SANDBOX
  unshare --mount --net --propagation private bash "$work/sandbox.sh" "$work" 2> "$work/sandbox.log" &
  sandbox=$!
  export DOCKER_HOST=unix://$work/docker.sock DOCKER_CONFIG=$work/client
  local pid
  for _ in $(seq 300); do
    if "${docker[@]}" version >/dev/null 2>&1; then
      namespace=$(readlink "/proc/$sandbox/ns/mnt")
      return
    fi
    pid=$(cat "$work/dockerd.pid" 2>/dev/null) || pid=$sandbox
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    local reason
    reason=$(tail -q -n 1 "$work/dockerd.log" "$work/containerd.log" "$work/sandbox.log" 2>/dev/null | head -n 1)
    skip "dockerd cannot run here: ${reason:-it ended at once}"
  fi
  fail "dockerd did not answer within 30 s: $(tail -n 1 "$work/dockerd.log")"
}

# The image as a Docker user gets it: make docker-image, which installs nothing here.
make_image() {
  make -C "$source" docker-image BUILD="$build" NEEDS_FILE=/dev/null DOCKER="${docker[0]}" \
    IMAGE=localhost/pipedrain > "$work/make.log" 2>&1 || fail "make docker-image failed: $(tail -n 3 "$work/make.log")"
}

# A container of the image must run here: the drain in it, finding no channel, says so. Where runc
# cannot run one (no cgroups of its own, as under systemd-nspawn), the check is skipped.
run_probe() {
  local out
  out=$("${docker[@]}" run --rm --network none localhost/pipedrain 2>&1) || true
  case $out in pipedrain:*) ;; *) skip "dockerd cannot run a container here: $(tail -n 1 <<<"$out")" ;; esac
}

# Compose gives the application a network of its own, a bridge in the sandbox's network namespace.
network_probe() {
  local refusal
  refusal=$("${docker[@]}" network create pipedrain-probe 2>&1) || skip "dockerd cannot make a network here: $refusal"
  "${docker[@]}" network rm pipedrain-probe >/dev/null
}

# run_recipe NAME: the shell block of docs/containers.md marked NAME, run as written, with bash -e,
# as root in dockerd's mount namespace, whose /srv is its own; from a directory that looks like the
# source tree, where build is the test's build tree; with docker.io's client first in PATH, and no
# list of needs, so that make installs nothing. Its output goes to $work/recipe.out.
run_recipe() {
  # shellcheck source=tests/doc_blocks.sh
  . "$source/tests/doc_blocks.sh"
  doc_blocks "$source/docs/containers.md" "$1"
  [ ${#blocks[@]} = 1 ] || fail "docs/containers.md: ${#blocks[@]} shell blocks marked test: $1, not one"
  printf '%s' "${blocks[0]}" > "$work/recipe.sh"
  [ "$(nsenter --mount="/proc/$sandbox/ns/mnt" findmnt -n -o SOURCE /srv 2>/dev/null)" = sandbox ] ||
    skip "no /srv here for the sandbox to mount its own on"
  doc_tree "$work/tree" "$source" "$build"
  local status=0
  # shellcheck disable=SC2016 # expanded by the shell in the namespace
  NEEDS_FILE=/dev/null PATH=/usr/bin:$PATH timeout 300 nsenter --mount="/proc/$sandbox/ns/mnt" -- \
    bash -c 'cd "$1" && exec bash -e "$2"' recipe "$work/tree" "$work/recipe.sh" > "$work/recipe.out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "docs/containers.md, the recipe marked $1: status $status; its last words: $(tail -n 5 "$work/recipe.out")"
}

# milliseconds since START (date +%s%N).
since() { echo $((($(date +%s%N) - $1) / 1000000)); }

case $check in
docker) start_dockerd ;;
compose | docs_compose) start_dockerd docker-compose /bin/busybox ;;
docs_docker) start_dockerd ;;
*) fail "unknown check: $check" ;;
esac
make_image
run_probe
case $check in
docker)
  # The drain as the README runs it, on a channel in a directory of the host's; nothing else holds
  # the channel. Frozen, while a host writer writes 1000 lines, each acknowledged; then the
  # command, which must reach the drain while it is frozen. Thawed, it must end within 2 s with
  # STATUS, and every line must be in docker logs. Each case: STATUS SIGNAL COMMAND.
  mkdir -m 1777 "$work/shared"
  seq 1000 > "$work/written"
  while read -r status signal command; do
    rm -f "$work/shared/1_to_1_fifo"
    mkfifo -m 0620 "$work/shared/1_to_1_fifo"
    "${docker[@]}" run -d --name pipedrain-check --network none --read-only --cap-drop ALL \
      --security-opt no-new-privileges -v "$work/shared:/tmp" localhost/pipedrain >/dev/null
    pid=$("${docker[@]}" inspect --format '{{.State.Pid}}' pipedrain-check)
    timeout 30 sh -c ": > '$work/shared/1_to_1_fifo'" || fail "docker $command: the drain never opened the channel"
    kill -STOP "$pid"
    for _ in $(seq 200); do [ "$(cut -d ' ' -f 3 "/proc/$pid/stat")" = T ] && break; sleep 0.01; done
    [ "$(cut -d ' ' -f 3 "/proc/$pid/stat")" = T ] || fail "docker $command: the drain did not freeze"
    timeout 30 sh -c "cat '$work/written' > '$work/shared/1_to_1_fifo'" || fail "docker $command: the writer hung"
    started=$(date +%s%N)
    # shellcheck disable=SC2086 # the command's words
    "${docker[@]}" $command pipedrain-check >/dev/null &
    sending=$!
    pending=
    for _ in $(seq 500); do
      ((16#$(sed -n 's/^ShdPnd:\s*//p' "/proc/$pid/status") & 1 << (signal - 1))) && { pending=yes; break; }
      sleep 0.01
    done
    kill -CONT "$pid"
    [ -n "$pending" ] || fail "docker $command: signal $signal never reached the frozen drain"
    ended=$(timeout 30 "${docker[@]}" wait pipedrain-check) || fail "docker $command: the drain did not end within 30 s"
    took=$(since "$started")
    wait "$sending" || fail "docker $command failed"
    "${docker[@]}" logs pipedrain-check > "$work/log" 2> "$work/err"
    "${docker[@]}" rm pipedrain-check >/dev/null
    echo "docker $command with a backlog of 1000 lines: status $ended after $took ms, $(wc -l < "$work/log") lines in docker logs"
    [ "$ended" = "$status" ] && [ "$took" -lt 2000 ] ||
      fail "docker $command: status $ended after $took ms, not $status within 2 s; the drain said: $(cat "$work/err")"
    cmp -s "$work/log" "$work/written" ||
      fail "docker $command: of 1000 acknowledged lines, $(wc -l < "$work/log") in docker logs, not each once and in order"
  done <<CASES
143 15 stop --time 30
130 2 kill --signal INT
129 1 kill --signal HUP
CASES
  ;;
compose)
  # dist/compose.yaml as shipped, with an application of the test's own: three writers that stream
  # numbered, checksummed lines, one write each, until docker-compose stop, and then write on for
  # 2 s, far past the drain's own bound, in an image that also has sh, mkfifo and a sticky /tmp.
  start=$SECONDS
  network_probe
  mkdir -p "$work/app/root/bin" "$work/app/root/tmp"
  chmod 1777 "$work/app/root/tmp"
  cp /bin/busybox "$build/pod_writer" "$work/app/root/bin/"
  for applet in sh mkfifo [; do ln -s busybox "$work/app/root/bin/$applet"; done
  printf 'FROM scratch\nCOPY root /\nENTRYPOINT ["/bin/pod_writer"]\nCMD ["3", "2000"]\n' > "$work/app/Dockerfile"
  "${docker[@]}" build -q -t localhost/app "$work/app" >/dev/null
  # The file's own defaults name the images.
  unset APP_IMAGE PIPEDRAIN_IMAGE
  compose=(docker-compose --project-name pipedrain-check --file "$source/dist/compose.yaml")
  container() {
    "${docker[@]}" ps -aq --filter label=com.docker.compose.project=pipedrain-check \
      --filter "label=com.docker.compose.service=$1"
  }
  state() { "${docker[@]}" inspect --format "{{.State.$1}}" "$2"; }
  # Compose stops the services in the order of depends_on, waiting for each: a few rounds.
  for round in 1 2 3; do
    "${compose[@]}" up -d > "$work/up.log" 2>&1 || fail "round $round: docker-compose up failed: $(tail -n 3 "$work/up.log")"
    drain=$(container pipedrain) app=$(container app) maker=$(container make-channel)
    # Until the application streams: the drain's log holds a few MB.
    log=$("${docker[@]}" inspect --format '{{.LogPath}}' "$drain")
    for _ in $(seq 600); do [ "$(stat -c %s "$log")" -ge 4000000 ] && break; sleep 0.1; done
    [ "$(stat -c %s "$log")" -ge 4000000 ] || fail "round $round: the application did not stream within 60 s"
    started=$(date +%s%N)
    timeout 60 "${compose[@]}" stop > "$work/stop.log" 2>&1 || fail "round $round: docker-compose stop failed: $(tail -n 3 "$work/stop.log")"
    took=$(since "$started")
    "${docker[@]}" logs "$drain" > "$work/log" 2> "$work/err"
    "${docker[@]}" logs "$app" > "$work/said" 2>&1
    statuses="$(state ExitCode "$maker") $(state ExitCode "$app") $(state ExitCode "$drain")"
    app_ended=$(date -d "$(state FinishedAt "$app")" +%s%N) drain_ended=$(date -d "$(state FinishedAt "$drain")" +%s%N)
    "${compose[@]}" down -v > "$work/down.log" 2>&1 || fail "round $round: docker-compose down failed: $(tail -n 3 "$work/down.log")"
    gap=$(((drain_ended - app_ended) / 1000000))
    order="the drain ended $gap ms after the application"
    [ "$gap" -ge 0 ] || order="the drain ended $((-gap)) ms before the application"
    echo "round $round: docker-compose stop took $took ms; $order, with status ${statuses##* };" \
      "$(wc -l < "$work/log") lines in its log; the application said: $(paste -sd ' ' "$work/said")"
    [ "$drain_ended" -gt "$app_ended" ] || fail "round $round: $order"
    [ "$statuses" = "0 0 143" ] ||
      fail "round $round: make-channel, app and pipedrain ended with $statuses, not 0 0 143; the drain said: $(cat "$work/err")"
    [ ! -s "$work/err" ] || fail "round $round: the drain said: $(cat "$work/err")"
    wrong=$(bash "$source/tests/writer_lines.sh" "$build/pod_writer" 3 "$work/said" "$work/log") || fail "round $round: $wrong"
  done
  echo "three rounds in $((SECONDS - start)) s"
  ;;
docs_docker)
  # The drain ends by docker stop with 143, and its log holds what the recipe wrote.
  run_recipe docker
  echo "the recipe's docker wait and docker logs: $(grep -Ex '[0-9]+|hello' "$work/recipe.out" | paste -sd ' ')"
  grep -qx 143 "$work/recipe.out" && grep -qx hello "$work/recipe.out" ||
    fail "the Docker recipe showed no exit code 143 or no hello in docker logs: $(tail -n 5 "$work/recipe.out" | paste -sd ' ')"
  ;;
docs_compose)
  # The example application's numbered lines, from the first on and each once, and its last line
  # on SIGTERM, are the drain's log; the application ends well, by its trap, and the drain by
  # docker-compose stop's SIGTERM after it.
  network_probe
  unset APP_IMAGE PIPEDRAIN_IMAGE
  run_recipe compose
  # docker-compose logs, each line after its service's name, in colour.
  sed 's/\x1b\[[0-9;]*m//g' "$work/recipe.out" | sed -n 's/^pipedrain_1 *| //p' > "$work/log"
  lines=$(($(wc -l < "$work/log") - 1))
  { seq "$lines" | sed 's/^/app: line /'; echo "app: stopping"; } > "$work/want"
  for service in make-channel:0 app:0 pipedrain:143; do
    grep -Eq "^[^ ]*_${service%:*}_1 .* Exit ${service#*:} " "$work/recipe.out" ||
      fail "docker-compose ps: ${service%:*} did not end with ${service#*:}: $(grep -E "_${service%:*}_1 " "$work/recipe.out" | tail -n 1)"
  done
  echo "the drain's log: $(paste -sd ' ' "$work/log" | cut -c 1-300)"
  [ "$lines" -ge 1 ] && cmp -s "$work/log" "$work/want" ||
    fail "the drain's log is not app: line 1 to $lines and app: stopping, each once and in order"
  ;;
esac
echo "$check: ok"
