#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Each test that ctest skipped, with its reason, one line each, from ctest's JUnit report. A
# script gives its reason in a line "skipped: REASON"; GoogleTest, in the line after "Skipped".
#   skip_reasons.sh JUNIT_XML
[ -f "$1" ] || exit 0
awk '
function text(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
    gsub(/&amp;/, "\\&", s)
    return s
}
/<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skipped = /status="notrun"/; found = 0; reason = ""; reason_next = 0
    next
}
skipped && !found {
    line = $0; sub(/.*<system-out>/, "", line)
    if (reason_next) { reason = line; found = 1 }
    else if (line ~ /^skipped: /) { reason = substr(line, 10); found = 1 }
    else if (line ~ /: Skipped$/) reason_next = 1
}
/<\/testcase>/ && skipped {
    if (!count++) print "Skipped, and why:"
    print "\t" text(name) ": " (reason == "" ? "(no reason given)" : text(reason))
    skipped = 0
}
' "$1"
