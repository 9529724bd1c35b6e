#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Writes NEWS.md as a Debian changelog, the form dpkg and lintian read from
# /usr/share/doc/pipedrain/changelog.gz, signed by the package's maintainer.
#   debian-changelog.sh NEWS.md VERSION 'NAME <MAIL>'
# Each "## VERSION (YYYY-MM-DD)" is a release, or "## VERSION (YYYY-MM-DD HH:MM)" (UTC) where it
# shares its day with the one before, as each entry must be newer than the last. A "- " item
# becomes a "  * " entry and every other line keeps its indentation, two columns deeper. The newest release must be VERSION, the version
# the packages carry. An "## Unreleased" heading above the releases, what the next one will say, is
# left out with its items: no package carries them yet.
set -eu
news=$1 version=$2 maintainer=$3

awk -v version="$version" -v maintainer="$maintainer" -v news="$news" '
function fail(message) { print "pipedrain: " news ":" NR ": " message > "/dev/stderr"; failed = 1; exit 1 }
function close_release() { if (date != "") printf "\n -- %s  %s\n", maintainer, date }
date == "" && /^## Unreleased$/ { next }
/^## / {
  if (!match($0, /^## [0-9][0-9A-Za-z.+~]* \([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]( [0-2][0-9]:[0-5][0-9])?\)$/))
    fail("a release heading is \"## VERSION (YYYY-MM-DD)\" or \"## VERSION (YYYY-MM-DD HH:MM)\", not: " $0)
  if (date == "" && $2 != version) fail("the newest release is " $2 ", but the version is " version)
  close_release()
  if (date != "") print ""
  day = substr($0, index($0, "(") + 1)
  sub(/\)$/, "", day)
  command = "LC_ALL=C date -u -R -d \"" day "\""
  command | getline date
  close(command)
  printf "pipedrain (%s) unstable; urgency=medium\n", $2
  blank = 1
  next
}
date == "" { next }
/^[ \t]*$/ { blank = 1; next }
{
  if (blank) print ""
  blank = 0
  gsub(/`/, "")
  if (sub(/^- /, "  * ")) print; else print "  " $0
}
END {
  if (failed) exit 1
  if (date == "") { NR = 0; fail("no release heading") }
  close_release()
}
' "$news"
