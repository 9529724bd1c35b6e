// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The report: what a run measured, summed up in the tables and lines that the README quotes.

#include <string>
#include <vector>

#include "drains.h"
#include "stats.h"
#include "workloads.h"

namespace bench {

// One file system that the output files were on, and what streaming measured there; or why it
// was not measured.
struct FileSystem {
    std::string heading;  // "On tmpfs (/dev/shm)"
    std::string skipped;  // the reason, where it was not measured
    Streaming streaming;
};

// What one run measured, and how.
struct Results {
    int rounds;
    double gib;  // streamed through each drain to each output, a round
    std::string load;
    std::vector<std::string> about;  // what the builds of the drain other than pipedrain are, as "NAME: TEXT"
    std::vector<std::string> notes;  // of how it ran: a line each
    std::vector<FileSystem> file_systems;
    int messages;
    std::vector<std::vector<std::vector<double>>>
        round_trips_us;  // [drain][round], for each drain that runs as a process
    int idle_seconds;
    std::vector<Idle> idle;  // [drain], for the builds and cat
};

// The results as Markdown: the machine and the drains; for each file system, the rates, the ratios
// to cat and of pipedrain to the other builds, the processor times and memory; then the round trips
// and idle time.
std::string report(const Lineup& lineup, const Results& results);

// What the chart shows, read back from a report: each drain's MB/s on each output of each file
// system, and pipedrain's ratio to cat there, as the tables show them; and the report's lines that
// say what the drains are.
struct Rates {
    std::vector<std::string> drains;
    std::vector<std::string> outputs;           // "a regular file, on ext4 (...)"
    std::vector<std::vector<Spread>> mb_per_s;  // [output][drain]; a median below 0 where the drain refused
    std::vector<std::string> against_cat;       // [output]: pipedrain / cat, "1.06 (0.88–1.27)"
    // [output]: pipedrain's MB/s against the other builds', "0.6.0 1.02 (0.97–1.05)", where the report has them
    std::vector<std::vector<std::string>> against_builds;
    std::vector<std::string> legend;
};
Rates rates_of(const std::string& report);

// The rates as an SVG chart: for each output, a bar for each drain at its median with a line
// across its interquartile range, pipedrain's marked out; and what the drains are.
std::string chart(const Rates& rates);

}  // namespace bench
