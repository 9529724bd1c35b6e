#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The closing lines of a test run, from ctest's JUnit report: each test that failed, with the first
# thing it said went wrong, and each test that ctest skipped, with its reason; one line each, so
# that a log cut short still keeps them. A GoogleTest failure is its first "FILE:LINE: Failure"
# with what follows it, joined on one line; a script's, the last line it printed. A script gives a
# skip's reason in a line "skipped: REASON"; GoogleTest, in the line after "Skipped".
#   test_summary.sh JUNIT_XML
[ -f "$1" ] || exit 0
awk '
function text(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
    gsub(/&#10;/, " ", s); gsub(/&amp;/, "\\&", s)
    return s
}
function squeeze(s) {
    gsub(/[ \t]+/, " ", s); sub(/^ /, "", s); sub(/ $/, "", s)
    return length(s) > 400 ? substr(s, 1, 397) "..." : s
}
/<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skipped = /status="notrun"/; failed = /status="fail"/
    found = 0; reason = ""; reason_next = 0; in_failure = 0; last = ""
    next
}
failed {
    line = $0; sub(/.*<system-out>/, "", line); sub(/<\/system-out>.*/, "", line)
    if (/<failure message="Timeout"/) timed_out = 1
    if (in_failure && (line ~ /: Failure$/ || line ~ /^\[  FAILED  \]/ || line ~ /^\[ +(RUN|OK) +\]/ || line == "")) {
        in_failure = 0; found = 1
    }
    if (in_failure) reason = reason " " line
    if (!found && !in_failure && line ~ /: Failure$/) { reason = line; in_failure = 1 }
    if (line !~ /^[ \t]*$/ && line !~ /<\/?(failure|system-out|testcase|properties|property)[ >\/]/) last = line
}
skipped && !found {
    line = $0; sub(/.*<system-out>/, "", line)
    if (reason_next) { reason = line; found = 1 }
    else if (line ~ /^skipped: /) { reason = substr(line, 10); found = 1 }
    else if (line ~ /: Skipped$/) reason_next = 1
}
/<\/testcase>/ && failed {
    if (reason == "") reason = (timed_out ? "timed out; last said: " : "") last
    failures[++failure_count] = "\t" text(name) ": " squeeze(text(reason))
    failed = 0; timed_out = 0
}
/<\/testcase>/ && skipped {
    skips[++skip_count] = "\t" text(name) ": " (reason == "" ? "(no reason given)" : text(reason))
    skipped = 0
}
END {
    if (failure_count) print "Failed, and why:"
    for (i = 1; i <= failure_count; i++) print failures[i]
    if (skip_count) print "Skipped, and why:"
    for (i = 1; i <= skip_count; i++) print skips[i]
}
' "$1"
