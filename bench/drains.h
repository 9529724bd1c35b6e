// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The drains and peers the benchmark runs, the writer that feeds them, and how it starts and ends them.

#include <sys/types.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

// A call the benchmark cannot go on without failed: says which, with errno, and ends the benchmark.
[[noreturn]] void die(const char* what);

// `none` is the limit: the writer writes the output file itself, or the consumer reads the channel.
enum class DrainKind { program, cat, splice_loop, none };

struct Drain {
    std::string name;
    DrainKind kind;
    std::string path;  // of a program
};

// The drains one run measures: the builds of the drain, pipedrain first, and after them the peers.
struct Lineup {
    std::vector<Drain> drains;
    size_t programs;  // how many builds of the drain lead `drains`
    [[nodiscard]] size_t cat() const { return programs; }
    [[nodiscard]] size_t splice_loop() const { return programs + 1; }
    // The drains that run as processes, all but no drain, lead `drains`: this many.
    [[nodiscard]] size_t processes() const { return splice_loop() + 1; }
};

// The builds given, followed by the peers: cat, the splice loop and no drain.
Lineup with_peers(std::vector<Drain> programs);

// What the drain's standard output is. A socket's send buffer may be set no larger than
// net.core.wmem_max: `socket` is measured with the stock limit, `socket_machine` with this machine's,
// where that differs.
enum class Output { pipe, socket, socket_machine, file, append_file };
constexpr Output outputs[] = {Output::pipe, Output::socket, Output::socket_machine, Output::file, Output::append_file};
constexpr const char* output_names[] = {"a pipe to a consumer", "a unix stream socket to a consumer",
                                        "the socket, at this machine's net.core.wmem_max", "a regular file",
                                        "a file opened to append (>>)"};
// What --outputs calls each.
constexpr const char* output_options[] = {"pipe", "socket", "socket", "file", "append"};
constexpr size_t output_kinds = std::size(outputs);

// splice(2) refuses a file opened to append, so the bare loop cannot serve one.
bool serves(DrainKind kind, Output output);

struct Setup {
    std::string dir;  // holds the channel "1_to_1_fifo" and the output file
    [[nodiscard]] std::string fifo() const { return dir + "/1_to_1_fifo"; }
    [[nodiscard]] std::string file() const { return dir + "/out"; }
};

// Starts the drain in the setup's directory, its standard output `out`.
pid_t start_drain(const Setup& setup, const Drain& drain, int out);

// Opens the channel for writing once the drain has it open; ends the benchmark if no drain has
// within 10 s.
int open_writer(const Setup& setup);

// Starts a writer that writes `total` bytes into `channel`, then ends.
pid_t start_writer(int channel, size_t total);

// The most memory the process has held resident, or -1 if it cannot be told.
long peak_rss_kib(pid_t pid);

// What a running process has used so far, over all its threads: processor time in ns
// (/proc/PID/task/TID/schedstat), and the times it went to sleep of its own accord, each a wake-up
// to come. Zeros where it cannot be told.
struct Usage {
    double cpu_ns;
    long sleeps;
};
Usage usage_of(pid_t pid);

// Ends the drain and returns the processor time it used, in ms.
double stop(pid_t pid);

}  // namespace bench
