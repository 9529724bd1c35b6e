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

}  // namespace bench
