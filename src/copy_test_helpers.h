// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What the engine's tests (src/copy*_test.cpp) share: the movers as the program runs them, the
// descriptors they copy between, and a copy run in a child of its own.

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "copy.h"
#include "sys.h"

// How a copy ended, by name, in a failed expectation.
void PrintTo(CopyEnd end, std::ostream* os);

namespace copy_helpers {

using Mover = CopyResult (*)(int, int, const sigset_t&, const Finish*);

// The program's copy, readied and run at once; given a `finish`, finished instead, as after a stop.
CopyResult copy(int in, int out, const sigset_t& stops, const Finish* finish = nullptr);
// The same with one way of copying alone, which ends as refused where it cannot serve.
CopyResult splice_all(int in, int out, const sigset_t& stops, const Finish* finish = nullptr);
CopyResult peek_write(int in, int out, const sigset_t& stops, const Finish* finish = nullptr);
CopyResult read_write_all(int in, int out, const sigset_t& stops, const Finish* finish = nullptr);

std::pair<sys::Fd, sys::Fd> make_socketpair();
// An unlinked temporary file holding `content`, opened with `flags`.
sys::Fd temp_file(const std::string& content, int flags = O_RDWR);
// All that the file `fd` holds, from its start, wherever its offset is.
std::string read_file(int fd);
// Reads until end of input, `pause` between reads to make a slow consumer.
std::string drain(int fd, std::chrono::microseconds pause = {});
// What a test passes for the signals that end the program, where it sends none: an empty set.
sigset_t stops();
// Writes `bytes` into `feeder`, if any, and closes it; gives up when the mover stops reading, so
// that a mover that quits early fails fast.
void feed_until_closed(sys::Fd& feeder, const std::string& bytes);
// Whatever is in the non-blocking pipe `fd`, without waiting.
std::string left_in(int fd);

// What a mover copies from or into.
enum class Kind { pipe, socket, file, append_file };

// A reader that leaves fails the mover's write with EPIPE, rather than ending the test's process.
class CopyTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// How a copy run in a child ended: its result, or else `failure` says how the child ended.
struct Outcome {
    CopyResult result{};
    std::string failure;
};

// Runs `copy` in a child, so that one that never returns, or that kills the process, fails the
// test rather than hanging or ending it. `consumer` is the test's end of the output, which the
// child must not hold, or -1. The test does `meanwhile` with the child's pid.
Outcome in_child(const std::function<CopyResult()>& copy, int consumer = -1,
                 const std::function<void(pid_t)>& meanwhile = {});

// In the child: the stops recorded by the program's handler, one of them already come.
void a_stop_has_come();

}  // namespace copy_helpers
