// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The report: what a run measured, summed up in the tables and lines that the README shows.

#include <string>
#include <vector>

#include "drains.h"
#include "workloads.h"

namespace bench {

// What one run measured, and how.
struct Results {
    int rounds;
    double gib;            // streamed through each drain to each output, a round
    std::string files_on;  // the directory under which the channel and the output file were
    Streaming streaming;
    int messages;
    std::vector<std::vector<double>> round_trips_us;  // sorted, for each drain that runs as a process
    int idle_seconds;
    double idle_cpu_ms;  // pipedrain's
};

// The results as Markdown: the machine, the streaming tables, the round trips, memory and idle time.
std::string report(const Lineup& lineup, const Results& results);

// The rates of a report's first table: each drain's median MB/s on each output, as the table shows
// them; a rate below 0 where the drain refused that output.
struct Rates {
    std::vector<std::string> drains;
    std::vector<std::string> outputs;
    std::vector<std::vector<double>> mb_per_s;  // [output][drain]
};
Rates rates_of(const std::string& report);

// The rates as an SVG chart: for each output, a bar for each drain, pipedrain's marked out.
std::string chart(const Rates& rates);

}  // namespace bench
