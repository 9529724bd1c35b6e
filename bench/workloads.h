// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The workloads the benchmark measures: streaming throughput, round trips, and processor time idle.

#include <vector>

#include "drains.h"

namespace bench {

// What streaming measured, indexed [output][drain][round] as in the lineup: every drain that serves
// an output ran once in each round, so that entry i of two drains are a pair measured under the same
// load. An output not measured, or a drain that refuses it, has no entries.
struct Streaming {
    std::vector<std::vector<std::vector<double>>> mb_per_s;
    std::vector<std::vector<std::vector<double>>> cpu_ms_per_gib;  // the drain's, user and system
    std::vector<long> peak_rss_kib;                                // each drain's highest over all of them
};

// Streams `gib` GiB through each drain to each of `which` outputs it serves, in `rounds` rounds.
Streaming stream_rounds(const Setup& setup, const Lineup& lineup, const std::vector<Output>& which, int rounds,
                        double gib);

// Round trips of a 64-byte message: into the channel, out of the drain's standard output, `count`
// of them for each drain that runs as a process, in `rounds` rounds that each run every drain in
// turn. [drain], sorted.
std::vector<std::vector<double>> round_trips_us(const Setup& setup, const Lineup& lineup, int rounds, int count);

// The processor time the drain uses over `seconds` of waiting for a writer.
double idle_cpu_ms(const Setup& setup, const Drain& pipedrain, int seconds);

}  // namespace bench
