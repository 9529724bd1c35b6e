// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The copy engine: moves every byte from one descriptor to another, in order, holding none back,
// and ends within its bound once a stop has come. How it keeps that promise is told once, at the
// head of src/copy.cpp.

#include <csignal>
#include <cstddef>
#include <span>

#include "sys.h"

enum class CopyEnd {
    input_ended,    // the input reached its end: a regular file, or a pipe with no writer left
    input_failed,   // reading failed with `error`
    output_failed,  // writing failed with `error`; EPIPE also when the output's reader has left
    refused,        // splice(2) or tee(2) cannot serve here; the failed call moved nothing
    stopped,        // a stop signal came; in a finish, the input stayed quiet or the time ran out
};

struct CopyResult {
    CopyEnd end;
    int error = 0;
    // Read from the input and never written: a piece in hand that the output took none of for the
    // whole finish. Read from a pipe, its only copy was the drain's.
    size_t unwritten = 0;
};

// The signals that ordinarily stop the program: an interrupt, a service manager's stop, a hangup.
sigset_t stop_signals();

// Whether the reader of the pipe or socket `out` has gone, as poll(2) tells it: the only EPIPE
// that ends a copy, as a system call filter may answer EPIPE to a reader that is there.
bool reader_gone(int out);

// After a stop, the copy hands on what the input holds and what its writers still write, for at
// most this long, so that a service manager or a container runtime never waits on the drain for
// long, however busy the writers or however stalled the output. The input keeps what is not out.
constexpr long finish_bound_ms = 500;
// Writers that have paused this long are taken to be done: under the service, where the socket
// holds the channel, no end of input comes.
constexpr int quiet_ms = 100;

// The finish ends at the first of: the input ends, the input stays empty for `quiet_ms`, or
// `deadline_ms` (on sys::now_ms()'s clock) comes. No wait, on either side, outlasts them.
struct Finish {
    long deadline_ms;
    int quiet_ms;
};

// What the program does now and then while the copy runs, to keep an eye on what the copy cannot
// see, such as the channel's name: `look(context)`. With a descriptor `fd` (-1: none), such as an
// epoll(7) one, it looks once that is readable, polled beside each wait of the copy and, while the
// copy is busy, at most every `every_ms`; without one, every `every_ms`, and each wait is bounded
// so that an idle copy looks too. The look must read what made `fd` readable. The stops are let in
// meanwhile.
struct Lookout {
    int fd = -1;
    int every_ms = 0;
    void (*look)(void* context) = nullptr;
    void* context = nullptr;
};

// The ways of copying, each chosen where the one before cannot serve.
enum class Way {
    splice,      // into a pipe: splice(2) from input to output, the bytes never in the process
    peek,        // from a pipe: tee(2) a copy, write it out, then take from the input what was written
    read_write,  // through a buffer: from anything else, or where tee is refused
};

// The program's copy from `in` to `out`. Everything it needs of the system (the pipes on either
// side enlarged to suit it, the output's own non-blocking descriptor, the peek's pipe) is had once,
// here, so that run() and finish() ask for no descriptor. Where splice or tee is refused (they
// cannot join the two, a sandbox forbids them), the copy goes on the next way, silently and for
// good. The copy never dies by SIGPIPE: a reader of the output that leaves ends it with EPIPE (EIO
// from a terminal that hangs up), for the caller to end as it would have; once a stop has come, as
// stopped.
class Copier {
public:
    Copier(int in, int out);
    // For the engine's tests: copies only `way`, ending as refused where it cannot serve, so that
    // each way is tried on every kind of descriptor, though the program would choose another.
    Copier(int in, int out, Way way);
    // 0, or why the copy's own pipe could not be made: the copy cannot run.
    [[nodiscard]] int error() const { return peek_error_; }

    // Copies until the input ends, a side fails, or one of `stops` comes (CopyEnd::stopped; the
    // caller has them recorded by sys::catch_stops). Keeps `lookout` meanwhile.
    CopyResult run(const sigset_t& stops, const Lookout& lookout = {});
    // After a stop: copies on within `finish`, first writing any piece that the stop found in hand.
    CopyResult finish(const sigset_t& stops);
    CopyResult finish(const sigset_t& stops, const Finish& finish);

    // For the engine's tests alone: called after each write of the peek, before the take of what it
    // wrote, where a stop must wait for the take.
    void (*between_write_and_take)() = nullptr;

private:
    // What the copy holds of the stream: bytes seen, written and taken since the copier was made.
    struct Ledger {
        size_t seen = 0;
        size_t written = 0;
        size_t taken = 0;
        // Nothing written is still in the input, and nothing taken is only in the process's memory.
        [[nodiscard]] bool settled() const { return written == taken; }
    };
    struct Step;
    class Checkpoint;
    // How the output is written without ever blocking, chosen once for what it is.
    struct Output {
        enum class Kind { socket, nonblocking, file, blocking };
        int fd = -1;
        Kind kind = Kind::blocking;
        [[nodiscard]] sys::Result put(std::span<const std::byte> bytes, const sys::HeldSignals& held) const;
    };
    struct Pace {
        long last_ms = -1;   // how long the output took to write the last piece; -1: none yet
        long began_ms = -1;  // when the piece now being written began, until its first write
    };

    Copier(int in, int out, Way way, bool goes_on);
    CopyResult copy(const sigset_t& stops, const Finish* finish, const Lookout* lookout);
    CopyResult copy_ways_turn(Checkpoint& at);
    Step see(Checkpoint& at);
    Step write(Checkpoint& at);
    Step take();
    void forget_unwritten();

    int in_;
    Way way_;
    bool goes_on_;  // to the next way where this one is refused
    Output out_{};
    sys::Fd own_out_;  // the output's own non-blocking descriptor, where it is a pipe or terminal
    sys::Pipe peek_;   // what the peek tees into and writes out of
    int peek_error_ = 0;
    sys::Fd discard_;                // /dev/null, which the peek's takes splice into; invalid: read over
    bool splice_into_file_ = false;  // the peek writes a plain file by splice from its pipe
    Ledger ledger_;
    std::span<std::byte> hand_;  // seen and not yet written, in the copy's buffer
    Pace pace_;
    // Splicing: whether the input was awaited since bytes last moved, and whether a glance last
    // found the output full, for what the next EAGAIN awaits.
    bool input_awaited_ = false;
    bool output_full_ = false;
};
