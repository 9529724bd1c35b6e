#pragma once

// The copy engine: moves every byte from one descriptor to another, in order, holding none back.

#include <csignal>

enum class CopyEnd {
    input_ended,    // the input reached its end: a regular file, or a pipe with no writer left
    input_failed,   // reading failed with `error`
    output_failed,  // writing failed with `error`; EPIPE also when the output's reader has left
    refused,        // splice(2) cannot join these two descriptors; the failed call moved nothing
};

struct CopyResult {
    CopyEnd end;
    int error = 0;
};

// Each mover copies until the input ends or a side fails. Both wait in ppoll(2), never in a read
// or a write, and watch the output all along so that a departed reader ends the copy at once.
// While waiting with nothing in hand they take `idle_mask` as the signal mask; otherwise they keep
// the caller's. A caller that blocks its stop signals and leaves them open in `idle_mask` is
// therefore stopped only when every byte taken from the input has been written out.
//
// The input should be non-blocking, so that a read never waits with the signals held.

// Zero-copy: the bytes pass from one kernel buffer to the other and are never in the process.
CopyResult splice_all(int in, int out, const sigset_t& idle_mask);

// Through a buffer of the process: for files, and for what splice refuses, such as terminals.
CopyResult read_write_all(int in, int out, const sigset_t& idle_mask);

// splice_all into a pipe or socket, read_write_all into anything else, each with the pipes on
// either side sized to suit it.
CopyResult copy_all(int in, int out, const sigset_t& idle_mask);
