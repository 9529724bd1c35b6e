#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Holds a drain's log to what the application of the pod and compose tests (tests/pod_writer.cpp)
# said it wrote: no write failed, and every line each writer was told it wrote is in the log,
# once, whole and in its order, and nothing else.
#   writer_lines.sh POD_WRITER WRITERS SAID LOG
# SAID is the application's standard error. What is wrong, it says in one line, with status 1.
set -euo pipefail
pod_writer=$1 writers=$2 said=$3 log=$4
# What each writer wrote is made anew for each comparison, never stored: millions of lines would
# fill a small /tmp, such as a container's.
expected() { "$pod_writer" "$writers" "$2" - | grep "^writer $1 " || true; }
"$pod_writer" "$writers" 1 - > /dev/null || { echo "$pod_writer cannot write the lines expected"; exit 1; }

grep -qx 'pod_writer: all written' "$said" ||
  { echo "a write of the application failed; it said: $(paste -sd ' ' "$said")"; exit 1; }
total=0
for writer in $(seq "$writers"); do
  lines=$(sed -n "s/^pod_writer: writer $writer wrote \\([0-9]*\\) lines\$/\\1/p" "$said")
  [ -n "$lines" ] || { echo "writer $writer said nothing of its lines"; exit 1; }
  cmp -s <(grep "^writer $writer " "$log") <(expected "$writer" "$lines") ||
    { echo "writer $writer: $(grep -c "^writer $writer " "$log") lines in the log, not the $lines it wrote, each once, whole and in order"; exit 1; }
  total=$((total + lines))
done
[ "$(wc -l < "$log")" = "$total" ] || { echo "the log has $(wc -l < "$log") lines, not the $total written"; exit 1; }
