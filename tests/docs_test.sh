#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks that the documents (README.md, CONTRIBUTING.md, NEWS.md, docs/) do not rot.
#   docs_test.sh BUILD_DIR SOURCE_DIR links|marks|figures|quickstart
#     links       every relative link resolves, to a file and, after a #, to a heading of it
#     marks       every shell block is marked as run by a check, <!-- test: NAME --> with a NAME
#                 that a check runs, or as not, <!-- not tested: REASON -->
#     figures     a paragraph that links to bench/results.md quotes only figures that it holds,
#                 and each spread, "MEDIAN (Q1–Q3)", as it stands there
#     quickstart  the README's commands, and the guide's by hand, run as written: each drain in a
#                 first shell, the README's writer in a second, then Ctrl-C; the drain's output
#                 must be what the writer wrote, and nothing of make's (its "Entering directory"
#                 under -C), after what an earlier drain wrote into a log. In a private mount namespace with a /tmp and a
#                 /var/log of its own, so that the machine's channel and logs are never touched.
# The Docker and Compose recipes of docs/containers.md run under tests/docker_test.sh.
# Exit status 77: the check cannot run on this machine, and says why.
set -euo pipefail
build=$1 source=$2 check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/doc_blocks.sh
. "$source/tests/doc_blocks.sh"

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "$*"; exit 1; }

cd "$source"
documents=(README.md CONTRIBUTING.md NEWS.md docs/*.md)
# What the checks run, by the name that marks a block: tests/docs_test.sh and tests/docker_test.sh.
known_marks=("make run" "first shell" "second shell" "run" "docker" "compose")
for document in "${documents[@]}"; do [ -f "$document" ] || fail "no document $document"; done

# The anchors of a Markdown document's headings, as GitHub makes them: lower case, without
# punctuation, spaces as hyphens; a repeated heading gets -1, -2, ...
anchors() {
  awk '/^```/ { fence = !fence; next }
       !fence && /^#+ / {
         h = $0; sub(/^#+ +/, "", h); h = tolower(h); gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h)
         n = seen[h]++; print (n ? h "-" n : h)
       }' "$1"
}

case $check in
links)
  # LINE TARGET for each link outside code.
  failures=()
  for document in "${documents[@]}"; do
    while read -r line target; do
      case $target in *:*) continue ;; esac  # https:, mailto:: not followed here
      path=${target%%#*} anchor=
      [ "$path" = "$target" ] || anchor=${target#*#}
      resolved=$document
      [ -z "$path" ] || resolved=$(dirname "$document")/$path
      if [ ! -e "$resolved" ]; then
        failures+=("$document:$line: $target: no such file")
      elif [ -n "$anchor" ] && ! anchors "$resolved" | grep -qxF -- "$anchor"; then
        failures+=("$document:$line: $target: no heading #$anchor in $resolved")
      fi
    done < <(awk '/^```/ { fence = !fence; next }
                  !fence {
                    line = $0; gsub(/`[^`]*`/, "", line)
                    while (match(line, /\]\([^) ]+\)/)) {
                      print NR, substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, RSTART + RLENGTH)
                    }
                  }' "$document")
  done
  [ ${#failures[@]} = 0 ] || fail "$(printf '%s\n' "${failures[@]}")"
  ;;
marks)
  # LINE|MARK|KIND: the line before each shell block's fence (KIND block), and each mark that no
  # shell block follows (KIND none).
  failures=()
  for document in "${documents[@]}"; do
    while IFS='|' read -r line mark kind; do
      name=
      case $mark in "<!-- test: "*" -->") name=${mark#<!-- test: } name=${name% -->} ;; esac
      if [ "$kind" = none ]; then
        failures+=("$document:$line: marked test: $name, but no shell block follows")
      elif [ -n "$name" ]; then
        found=
        for known in "${known_marks[@]}"; do [ "$name" != "$known" ] || found=yes; done
        [ -n "$found" ] || failures+=("$document:$line: marked test: $name, which no check runs")
      else
        case $mark in
        "<!-- not tested: "?*" -->") ;;
        *) failures+=("$document:$((line + 1)): a shell block marked neither <!-- test: NAME --> nor <!-- not tested: REASON -->") ;;
        esac
      fi
    done < <(awk '!fence && /^```/ {
                    if ($0 == "```sh") print NR - 1 "|" previous "|block"
                    else if (previous ~ /^<!-- test: /) print NR - 1 "|" previous "|none"
                    fence = 1; previous = $0; next
                  }
                  fence && /^```/ { fence = 0; previous = $0; next }
                  !fence && previous ~ /^<!-- test: / { print NR - 1 "|" previous "|none" }
                  { previous = $0 }' "$document")
  done
  [ ${#failures[@]} = 0 ] || fail "$(printf '%s\n' "${failures[@]}")"
  ;;
figures)
  # Every figure (a number with a decimal point, or of three digits and more) of each paragraph,
  # list item or table row outside code that links to bench/results.md, and the figures that file
  # holds.
  # A spread ties its three figures together: the median of a row with the quartiles of another
  # would pass figure by figure.
  figures() { grep -oE '[0-9]+\.[0-9]+|[0-9]{3,}' || true; }
  spreads() { grep -oE '[0-9.]+ \([0-9.]+–[0-9.]+\)' || true; }
  held=" $(figures < bench/results.md | sort -u | xargs) "
  held_spreads=$(spreads < bench/results.md)
  failures=() quoted=0
  for document in "${documents[@]}"; do
    while IFS= read -r -d '' paragraph; do
      for figure in $(figures <<<"$paragraph"); do
        quoted=$((quoted + 1))
        case $held in *" $figure "*) ;; *) failures+=("$document quotes $figure beside bench/results.md, which does not hold it") ;; esac
      done
      while IFS= read -r spread; do
        [ -z "$spread" ] || grep -qxF -- "$spread" <<<"$held_spreads" ||
          failures+=("$document quotes $spread beside bench/results.md, which holds no such spread")
      done < <(tr '\n' ' ' <<<"$paragraph" | spreads)
    done < <(awk 'function flush() {
                    if (text ~ /bench\/results\.md\)/) { gsub(/\]\([^)]*\)/, "]", text); printf "%s%c", text, 0 }
                    text = ""
                  }
                  /^```/ { flush(); fence = !fence; next }
                  fence { next }
                  /^[[:space:]]*$/ || /^(- |\* |\|)/ { flush() }
                  { text = text $0 "\n" }
                  END { flush() }' "$document")
  done
  [ ${#failures[@]} = 0 ] || fail "$(printf '%s\n' "${failures[@]}")"
  echo "$quoted figures quoted, each from bench/results.md"
  ;;
quickstart)
  refusal=$(unshare --mount true 2>&1) || skip "no private mount namespace here: $refusal"
  command -v man >/dev/null || skip "man is not installed"
  # Each drain as a first shell runs it: the make run lines of the block marked "make run" (not
  # make test, which runs this check; make fresh runs both on a fresh machine), and each block
  # marked "first shell". DOCUMENT|COMMANDS.
  drains=()
  for document in README.md docs/how-it-works.md; do
    doc_blocks "$document" "make run"
    for block in "${blocks[@]}"; do
      while IFS= read -r line; do
        case $line in "make run"*) drains+=("$document|$line") ;; esac
      done <<<"$block"
    done
    doc_blocks "$document" "first shell"
    for block in "${blocks[@]}"; do drains+=("$document|$block"); done
  done
  doc_blocks README.md "second shell"
  second=$(printf '%s' "${blocks[@]}")
  doc_blocks README.md run
  runs=$(printf '%s' "${blocks[@]}")
  [ -n "$second" ] && [ -n "$runs" ] && [ ${#drains[@]} -ge 3 ] ||
    fail "README.md: no block marked make run, first shell, second shell or run; or docs/how-it-works.md: no first shell"
  # What the README's second shell writes.
  wrote=hello
  # The commands run from a directory that looks like the source tree, a clone named pipedrain,
  # where build is the test's build tree; one that names the tree with -C pipedrain, from the
  # directory that holds it. A log they write stays there. With no list of needs, make installs
  # nothing.
  scratch=$work/pipedrain
  doc_tree "$scratch" "$source" "$build"
  mkdir "$work/bin"
  ln -s "$build/pipedrain" "$work/bin/pipedrain"
  export NEEDS_FILE=/dev/null PATH=$work/bin:$PATH
  # The manual, built before any install.
  (cd "$scratch" && MANPAGER=cat MANWIDTH=80 bash -e -c "$runs" > "$work/run.out" 2>&1) ||
    fail "README.md: the block marked run failed: $(tail -n 3 "$work/run.out")"
  grep -q 'pipedrain' "$work/run.out" || fail "README.md: the block marked run showed no manual: $(head -n 3 "$work/run.out")"
  # In the namespace: the drain as a job of its own, as at a terminal, where Ctrl-C reaches the
  # whole job. The trees may lie in /tmp or /var/log: each is mounted again into the new one.
  cat > "$work/case.sh" <<'CASE'
set -m
work=$1 source=$2 build=$3 drain=$4 second=$5 wrote=$6
exec 3< "$work" 4< "$source" 5< "$build"
mount -t tmpfs none /tmp && mount -t tmpfs none /var/log || exit 77
for tree in "3 $work" "4 $source" "5 $build"; do
  set -- $tree
  case $2 in /tmp/* | /var/log/*) mkdir -p "$2" && mount --no-canonicalize --bind "/proc/self/fd/$1" "$2" || exit 1 ;; esac
done
case $drain in *"-C pipedrain "*) cd "$work" ;; *) cd "$work/pipedrain" ;; esac
# The drain's output: the file that its last command redirects standard output to, if any.
output=$(printf '%s\n' "$drain" | sed '/^[[:space:]]*$/d' | tail -n 1 | sed 's/ *#.*//; s/[0-9]>&*[^ ]*//g' |
  sed -n 's/.*>>* *\([^ ]*\).*/\1/p')
output=${output:-$work/out}
# What an earlier drain wrote there, which a drain started again must keep.
[ "$output" = "$work/out" ] || echo kept > "$output"
before=$(wc -c < "$output" 2>/dev/null || echo 0)
bash -c "$drain" > "$work/out" 2> "$work/err" &
job=$!
for _ in $(seq 1200); do [ ! -p /tmp/1_to_1_fifo ] && kill -0 $job 2>/dev/null || break; sleep 0.05; done
if [ ! -p /tmp/1_to_1_fifo ]; then
  kill -0 $job 2>/dev/null && { kill -KILL -- -$job; echo "no channel at /tmp/1_to_1_fifo within 60 s"; exit 1; }
  wait $job
  echo "it ended with status $? before a channel stood at /tmp/1_to_1_fifo, saying: $(tail -n 1 "$work/err")"
  exit 1
fi
mode=$(stat -c %a /tmp/1_to_1_fifo)
timeout 30 bash -e -c "$second" || { echo "the second shell failed or hung"; exit 1; }
for _ in $(seq 200); do [ "$(wc -c < "$output" 2>/dev/null || echo 0)" -ge $((before + ${#wrote} + 1)) ] && break; sleep 0.05; done
kill -INT -- -$job
for _ in $(seq 100); do kill -0 $job 2>/dev/null || break; sleep 0.05; done
kill -0 $job 2>/dev/null && { echo "it went on after Ctrl-C"; kill -KILL -- -$job; }
wait $job
status=$?
echo "status $status, channel mode $mode, output in ${output#$work/}: $(cat "$output" 2>/dev/null | paste -sd ' ')"
[ "$output" = "$work/out" ] || [ ! -s "$work/out" ] || echo "; on standard output: $(cat "$work/out")"
CASE
  failures=()
  for drain in "${drains[@]}"; do
    document=${drain%%|*} commands=${drain#*|}
    rm -f "$scratch/log" "$work/log"
    status=0
    said=$(timeout 120 unshare --mount bash "$work/case.sh" "$work" "$source" "$build" "$commands" "$second" "$wrote" \
      2> "$work/case.err") || status=$?
    [ "$status" != 77 ] || skip "no tmpfs for /tmp or /var/log in a private mount namespace here"
    [ "$status" = 0 ] || said+=" (the case ended with $status: $(tail -n 1 "$work/case.err"))"
    echo "$document: $(head -n 1 <<<"$commands" | sed 's/ *#.*//'): $said"
    # Ctrl-C ends it, by SIGINT; the output holds what the writer wrote, and nothing else, after
    # what an earlier drain left in a file.
    kept="kept "
    [[ $said != *", output in out: "* ]] || kept=
    [[ $said == "status 130, "*": $kept$wrote" ]] ||
      failures+=("$document: $(sed 's/ *#.*//' <<<"$commands" | paste -sd ';'): not ended by Ctrl-C with '$wrote' as its output: $said")
    # make run makes the channel as the README says.
    case $commands in "make run"*) [[ $said == *"channel mode 600,"* ]] || failures+=("$document: $commands: the channel was not made 0600: $said") ;; esac
  done
  [ ${#failures[@]} = 0 ] || fail "$(printf '%s\n' "${failures[@]}")"
  ;;
*)
  fail "unknown check: $check"
  ;;
esac
echo "$check: ok"
