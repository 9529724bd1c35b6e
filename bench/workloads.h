// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The workloads the benchmark measures: streaming throughput, round trips, and processor time idle.

#include <string>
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

// net.core.wmem_max: the most that a socket's send buffer may be set to, for the whole machine (a
// network namespace other than the first cannot change it). The stock limit, as the kernel sets it.
constexpr long stock_wmem_max = 212992;

// The limit in effect, or -1 where it cannot be read.
long wmem_max();

// Sets the limit: "" once it is, otherwise why not.
std::string set_wmem_max(long bytes);

// How the sockets are measured: `socket` with the stock limit, set for its runs alone and `machine`
// put back after them where `set_stock` says so; `socket_machine` with this machine's.
struct SendLimit {
    long machine;
    bool set_stock;
};

// Streams `gib` GiB through each drain to each of `which` outputs it serves, in `rounds` rounds.
Streaming stream_rounds(const Setup& setup, const Lineup& lineup, const std::vector<Output>& which, int rounds,
                        double gib, const SendLimit& limit);

// Round trips of a 64-byte message: into the channel, out of the drain's standard output, `count`
// of them for each drain that runs as a process, in `rounds` rounds that each run every drain in
// turn. [drain][round], each round's times in the order they came.
std::vector<std::vector<std::vector<double>>> round_trips_us(const Setup& setup, const Lineup& lineup, int rounds,
                                                             int count);

// What a drain uses while it waits for a writer: processor time in ms, and wake-ups.
struct Idle {
    double cpu_ms;
    long wake_ups;
};

// Each build of the drain and cat, all at once, each with its own channel in a directory under
// `dir`, once started up and waiting: what it uses over `seconds`. [drain] for the builds and cat.
std::vector<Idle> idle(const std::string& dir, const Lineup& lineup, int seconds);

}  // namespace bench
