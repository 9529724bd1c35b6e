#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The example application beside pipedrain (dist/compose.yaml, dist/pipedrain-pod.yaml): it logs
# a numbered line every second into the channel, and on SIGTERM logs its last line and ends. For
# your own application, put its work where the loop is, and keep the rest:
#   - the log goes into the channel, /tmp/1_to_1_fifo, not to standard output: the drain beside
#     it turns what it reads there into the log;
#   - the trap: as a container's first process, a shell hears SIGTERM only through a trap, and
#     without one Compose waits 10 s and then kills it, cutting its last lines.
exec 3> /tmp/1_to_1_fifo
trap 'echo "app: stopping" >&3; exit 0' TERM INT
n=0
while :; do
    n=$((n + 1))
    echo "app: line $n" >&3
    # In the background, so that a SIGTERM runs the trap at once rather than after the sleep.
    sleep 1 &
    wait $!
done
