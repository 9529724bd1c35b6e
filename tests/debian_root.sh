#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Makes a fresh Debian root for the checks that need a whole system (a booted systemd, a fresh
# machine), from a tarball cached in CACHE_DIR so that a second run takes seconds.
#   debian_root.sh CACHE_DIR NAME DEST [PACKAGE...]
# DEST is made anew from the cached root NAME, built with mmdebstrap (minbase, bookworm, plus the
# packages) the first time. Exit status 77, with the reason on standard output: no root can be
# made here (not root, or mmdebstrap missing).
set -euo pipefail
cache=$1 name=$2 dest=$3
shift 3
[ "$(id -u)" = 0 ] || { echo "skipped: making a Debian root needs root"; exit 77; }
command -v mmdebstrap >/dev/null || { echo "skipped: mmdebstrap is not installed"; exit 77; }
mkdir -p "$cache"
tarball=$cache/$name.tar
# One test makes a root at a time; the next one finds it made.
exec 9> "$cache/$name.lock"
flock 9
# The package list is part of the key, so that a changed list builds a new root.
key=$(printf '%s\n' "$@" | sha256sum | cut -c1-16)
if [ ! -s "$tarball" ] || [ "$(cat "$tarball.key" 2>/dev/null)" != "$key" ]; then
  include=$(IFS=,; echo "$*")
  log=$cache/$name.log
  mmdebstrap --variant=minbase --format=tar ${include:+--include="$include"} bookworm "$tarball.part" \
    > "$log" 2>&1 || { echo "mmdebstrap failed; see $log"; tail -n 5 "$log"; exit 1; }
  mv "$tarball.part" "$tarball"
  echo "$key" > "$tarball.key"
fi
rm -rf "$dest"
mkdir -p "$dest"
tar -xf "$tarball" -C "$dest"
