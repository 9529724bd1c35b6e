// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The copy engine: moves every byte from one descriptor to another, in order, holding none back.

#include <csignal>
#include <cstddef>
#include <span>

#include "sys.h"

enum class CopyEnd {
    input_ended,    // the input reached its end: a regular file, or a pipe with no writer left
    input_failed,   // reading failed with `error`
    output_failed,  // writing failed with `error`; EPIPE also when the output's reader has left
    refused,        // splice(2) or tee(2) cannot serve here (see Copier); the failed call moved nothing
    stopped,        // a stop signal came; in a finish, the input stayed quiet or the time ran out
};

struct CopyResult {
    CopyEnd end;
    int error = 0;
    // Read and not written: the piece in hand, where a finish ran out while the output took none of
    // it (tee(2) refused, the copy read and wrote). Read from a pipe, its only copy was the drain's.
    size_t unwritten = 0;
};

// Whether the reader of the pipe or socket `out` has gone, as poll(2) tells it: the only EPIPE
// that ends a copy, as a system call filter may answer EPIPE to a reader that is there.
bool reader_gone(int out);

// What a copy does once a stop has come: it hands on what the input holds and what its writers
// still write, and ends at the first of: the input ends, the input has stayed empty for `quiet_ms`,
// or `deadline_ms` (on sys::now_ms()'s clock) has come. No wait, on either side, outlasts them.
struct Finish {
    long deadline_ms;
    int quiet_ms;
};

// Something a copy does now and then while it runs, for the program to keep an eye on what the copy
// cannot see, such as the channel's name: `look(context)`, only where nothing is in hand: between
// one piece of the stream and the next, and on waking from a wait for input or room. With a
// descriptor `fd` (-1: none), such as an inotify(7) one, it looks only once that is readable: each
// wait polls it beside the copy's own, and sets no timer for it; between pieces, a busy copy that
// never waits polls it at most every `every_ms`. The look must read what made it readable. Without
// one, it looks at most every `every_ms`, and bounds each wait so that an idle copy looks too. The
// stops are let in meanwhile: a look that waits never holds off a stop. The finish after a stop
// keeps none. A `look` of nullptr: no lookout.
struct Lookout {
    int fd = -1;
    int every_ms = 0;
    void (*look)(void* context) = nullptr;
    void* context = nullptr;
};

// Each mover copies until the input ends or a side fails. All of them wait in ppoll(2), never in
// a read or a write, and watch the output all along so that a departed reader ends the copy at
// once. `stops` are the signals that end the program: a mover holds them blocked wherever a stop
// could lose or repeat a byte, and lets them in wherever it has nothing of its own in hand: while
// it waits, and between one piece of the stream and the next, so that a stop lands at once also
// while the input never runs dry. A stop left at its default action ends the program there; one
// that a handler records (sys::catch_stops) ends the copy there with CopyEnd::stopped, and the
// caller may then finish: copy again, given a `finish`. The input should be non-blocking, so that
// a read never waits with the signals held. A mover never dies by SIGPIPE: a reader of the output
// that leaves ends the copy with EPIPE (EIO from a terminal that hangs up), for the caller to end
// as it would have, or, where a stop has come, also one still held, as stopped, wherever the copy
// was.

// The signals that ordinarily stop the program (an interrupt, a service manager's stop, a hangup),
// for the movers below to hold where a stop would lose or repeat a byte.
sigset_t stop_signals();

// Zero-copy: the bytes pass from one kernel buffer to the other and are never in the process. Into
// a socket that is not non-blocking, a splice waits in the socket's send with the signals held.
// Any failure of a splice but a departed reader (EPIPE) moved nothing and ends the copy as
// refused, for the caller to go on another way, which meets the failure itself where it is one of
// either side, and tells whose it is; so does a splice that answers EAGAIN again and again while
// both sides are ready, as a system call filter may.
CopyResult splice_all(int in, int out, const sigset_t& stops, const Finish* finish = nullptr);

// What peek_write_all keeps beside its input: a pipe that it tees the input's bytes into and writes
// them out of, and /dev/null, into which it drops what it has written (invalid, or once splice(2)
// has failed: it reads them over instead, and no longer splices). Made once, before the first byte
// moves, so that the finish after a stop asks the system for nothing. `pipe.error`: why the pipe
// could not be made.
struct Peek {
    sys::Pipe pipe;
    sys::Fd discard;
};
Peek make_peek();

// For files, terminals and sockets, from a pipe: peeks at up to 512 KiB of the input with tee(2),
// writes what it saw a piece of at most 128 KiB at a time (into a plain file by splice(2) from the
// peek's pipe, the whole 512 KiB at once while the file takes a piece within 4 ms; into a socket
// with a send that never waits), and takes from the input exactly what was written: once all of
// it is out, before any wait, where a stop is due, and before any end. The channel's lock is
// never held while the output is written, so no writer waits on a slow output. A failed write
// leaves every unwritten byte in the input, and a stop while the output is full loses nothing; a
// SIGKILL between a write and its take repeats up to 512 KiB to the next reader. Needs the only
// reader of `in`: another one could take the bytes between the peek and the take. Ends as
// refused, with nothing in hand, where tee(2) fails or answers EAGAIN again and again while the
// input is ready.
CopyResult peek_write_all(int in, int out, Peek& peek, const sigset_t& stops, const Finish* finish = nullptr);

// Through a buffer that holds what it read until it is written: for an input that is not a pipe,
// such as a regular file, whose bytes are not consumed by reading them, and for a pipe where tee(2)
// is refused. A stop lands also while a piece is in hand and the output takes none of it: the
// copy ends as stopped, and a Copier keeps the piece for its finish, which writes it first. A
// finish that runs out while a piece is only partly written leaves the rest of it unwritten, which
// read from a pipe (its only copy) the result counts in `unwritten`: at most one piece, 128 KiB,
// and only where the output took nothing for the whole finish. A write that fails loses the piece
// in hand; so does a SIGKILL.
//
// All three movers: a read or write that answers EAGAIN again and again while poll says it may go
// on (a system call filter may answer so for ever) is tried after a pause of 10 ms from the third
// time on, with the stops let in as in any wait, so that it costs some hundred calls a second and
// never a spin. In a finish, no piece is begun that, written at the pace of the last, would end
// past the deadline: a stop on a slow output waits for the one write in progress at most.
CopyResult read_write_all(int in, int out, const sigset_t& stops, const Finish* finish = nullptr);

// The program's copy from `in` to `out`: splice_all into a pipe, otherwise peek_write_all from a
// pipe and read_write_all from anything else. Everything it needs of the system (the pipes on
// either side enlarged to suit it, never shrunk; a terminal's own descriptor; the peek) is had
// once, here, so that run() asks for no descriptor, also in the finish after a stop. Where splice
// or tee is refused (they cannot join the two, a sandbox forbids them, answering any error, or
// they fail with nothing moved), the copy goes on the next way, silently and for good: from
// splice to the peek, from the peek to read and write; a failure of either side shows there.
// Each run keeps `lookout` until a stop. `between_write_and_take`, a seam for the engine's tests, is
// called after each write of the peek, before the take of what it wrote. The movers above keep no
// lookout and have no seam.
class Copier {
public:
    Copier(int in, int out, const Lookout& lookout = {}, void (*between_write_and_take)() = nullptr);
    // 0, or why the copy's own pipe could not be made: the copy cannot run.
    [[nodiscard]] int error() const { return peek_.pipe.error; }
    CopyResult run(const sigset_t& stops, const Finish* finish = nullptr);

private:
    enum class Way { splice, peek, read_write };
    int in_;
    int out_;
    Way way_;
    long write_ms_ = -1;         // how long the last piece took to write (-1: none yet), kept for the finish
    std::span<std::byte> hand_;  // read and not yet written (reading and writing), kept for the finish
    sys::Fd own_out_;            // the output's own non-blocking descriptor, where it is a pipe or terminal
    Peek peek_;
    Lookout lookout_;
    void (*between_write_and_take_)();
};
