#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Holds a drain's log to what the application of the pod and compose tests (tests/pod_writer.cpp)
# said it wrote: no write failed, and every line each writer was told it wrote is in the log,
# once, whole and in its order, and nothing else.
#   writer_lines.sh POD_WRITER WRITERS SAID LOG
# SAID is the application's standard error. What is wrong, it says in one line, with status 1.
set -euo pipefail
pod_writer=$1 writers=$2 said=$3 log=$4
written=$(mktemp)
trap 'rm -f "$written"' EXIT

grep -qx 'pod_writer: all written' "$said" ||
  { echo "a write of the application failed; it said: $(paste -sd ' ' "$said")"; exit 1; }
most=$(sed -n 's/^pod_writer: writer [0-9]* wrote \([0-9]*\) lines$/\1/p' "$said" | sort -n | tail -n 1)
"$pod_writer" "$writers" "${most:-0}" - > "$written"
total=0
for writer in $(seq "$writers"); do
  lines=$(sed -n "s/^pod_writer: writer $writer wrote \\([0-9]*\\) lines\$/\\1/p" "$said")
  [ -n "$lines" ] || { echo "writer $writer said nothing of its lines"; exit 1; }
  cmp -s <(grep "^writer $writer " "$log") <(grep "^writer $writer " "$written" | head -n "$lines") ||
    { echo "writer $writer: $(grep -c "^writer $writer " "$log") lines in the log, not the $lines it wrote, each once, whole and in order"; exit 1; }
  total=$((total + lines))
done
[ "$(wc -l < "$log")" = "$total" ] || { echo "the log has $(wc -l < "$log") lines, not the $total written"; exit 1; }
