// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A scenario for the drain on the simulated system: its output and standard error, the writers'
// bytes and pace, the consumer's pace or stall, a holder or none, a stop or none. run() runs the
// whole drain (drain(), as main runs it) over it, with faults answering some of its calls, and
// check() holds the run to the drain's promise.

#include <csignal>
#include <string>
#include <vector>

#include "world.h"

namespace sim {

enum class Output {
    pipe,              // a pipe of the drain's own user, which it may open anew
    shared_pipe,       // a pipe it may not open anew (another user's, or no /proc): blocking
    file,              // a regular file
    append_file,       // a regular file opened to append
    socket,            // a stream socket, blocking
    terminal,          // a terminal of its own user
    foreign_terminal,  // another user's terminal, which it may not open anew
    pty_master,        // a pseudo-terminal's master, which opened anew would be another
    closed,            // `>&-`
};
enum class Errors { pipe, file, closed, gone };

struct Scenario {
    std::string name;
    Output output = Output::pipe;
    Errors errors = Errors::pipe;
    size_t input = 20000;  // bytes the writers write
    size_t chunk = 4096;
    long write_every_us = 1000;
    bool holder = true;
    size_t first_writer = SIZE_MAX;  // without a holder: what the first of two writers writes
    long gap_us = 0;                 // before the second opens the channel
    size_t read_chunk = 65536;
    long read_every_us = 100;
    long stall_from_us = never, stall_until_us = never;
    long gone_at_us = never;
    long stop_at_us = never;
    int stop_signal = SIGTERM;
    bool channel_missing = false;
    bool channel_foreign = false;  // another user's, mode 0660, which this user may not open
    int acl_users = 0;             // named users in its ACL, each with read and write
    size_t output_capacity = 65536;
    size_t pipe_max = 1 << 20;  // the largest pipe the user may make (fs.pipe-max-size, its pages' limit)
};

struct Outcome {
    enum class How { exited, signaled, quiet, runaway } how = How::quiet;
    int code = 0;       // the status or the signal
    std::string why;    // a runaway's
    std::string input;  // what the writers wrote into the channel
    std::string out;    // what reached the output
    std::string left;   // what the channel still holds
    std::string said;   // on standard error
    std::vector<std::string> violations;
    std::vector<Call> log;
    long end_us = 0;
    long stop_arrived_us = -1;
    bool reader_gone = false;
    bool stop_ignored = false;
};

Outcome run(const Scenario& scenario, const std::vector<Fault>& faults = {});
// What in `outcome` breaks the promise, each a line; none: kept.
std::vector<std::string> check(const Scenario& scenario, const std::vector<Fault>& faults, const Outcome& outcome);
std::string describe(const Fault& fault, const Outcome& baseline);

}  // namespace sim
