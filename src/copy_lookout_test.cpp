// SPDX-License-Identifier: BSD-2-Clause
// The engine's lookout, its look at what the copy cannot see, such as the channel's name: between
// pieces, never more often than asked; on waking an idle copy, with no timer set while it waits on
// a descriptor of its own; and a look that waits, ended by a stop.

#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "copy_test_helpers.h"
#include "harness.h"
#include "sys.h"

namespace {

using namespace copy_helpers;
using harness::make_pipe;
using harness::pattern;
using harness::write_all;
using sys::Fd;

// The program's lookout, the copy's own: a look between pieces, never more often than asked, also
// while the input never runs dry; a look on waking from an idle wait, which a timed lookout bounds
// and one with a descriptor leaves unbounded, looking only once that is readable; and a look that
// waits, such as a write to a stalled standard error, that a stop ends.
struct Looks {
    int count = 0;
    int changes = -1;  // the lookout's descriptor: each look reads a byte of it
    int feeder = -1;   // closed at the third look, which ends the input
    int said = -1;     // each look writes 'c' here, or 'x' where its descriptor had nothing to read
};

void count_look(void* context) {
    auto& looks = *static_cast<Looks*>(context);
    char seen = 'c';
    if (looks.changes >= 0 && read(looks.changes, &seen, 1) != 1) seen = 'x';
    if (looks.said >= 0) (void)!write(looks.said, seen == 'x' ? "x" : "c", 1);
    if (++looks.count == 3 && looks.feeder >= 0) close(looks.feeder);
}

TEST_F(CopyTest, ALookoutLooksBetweenPiecesAtMostAsOftenAsAsked) {
    const std::string bytes = pattern(4 << 20);  // many pieces
    enum class Changes { none, quiet, readable };
    struct LooksCase {
        const char* name;
        Changes changes;
        int every_ms;
        bool looks;
    };
    for (const LooksCase& c : {LooksCase{"timed, every piece", Changes::none, 0, true},
                               LooksCase{"timed, every minute", Changes::none, 60000, false},
                               LooksCase{"on a readable descriptor, every piece", Changes::readable, 0, true},
                               LooksCase{"on a quiet descriptor, every piece", Changes::quiet, 0, false}}) {
        SCOPED_TRACE(c.name);
        // A file never makes the copy wait: every look is one between pieces.
        Fd in = temp_file(bytes, O_RDONLY);
        Fd out = temp_file("");
        auto [changes, changer] = make_pipe();
        if (c.changes == Changes::readable) write_all(changer.get(), "x");
        Looks looks;  // reads nothing: a readable descriptor stays so
        const Lookout lookout{c.changes == Changes::none ? -1 : changes.get(), c.every_ms, count_look, &looks};
        Copier copier(in.get(), out.get());
        CopyResult result = copier.run(stops(), lookout);
        EXPECT_EQ(result.end, CopyEnd::input_ended) << strerror(result.error);
        EXPECT_TRUE(read_file(out.get()) == bytes);
        if (c.looks) {
            EXPECT_GE(looks.count, 2) << "no look between pieces";
        } else {
            EXPECT_EQ(looks.count, 0) << "looked more often than asked";
        }
    }
}

TEST_F(CopyTest, ALookoutWakesAnIdleCopy) {
    for (bool on_changes : {false, true}) {
        for (bool into_pipe : {true, false}) {
            SCOPED_TRACE(std::string(on_changes ? "on its descriptor" : "timed") + ", " +
                         (into_pipe ? "spliced into a pipe" : "peeked at, into a file"));
            auto [in, feeder] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
            auto [consumer, pipe_out] = make_pipe();
            Fd out = into_pipe ? std::move(pipe_out) : temp_file("");
            auto [changes, changer] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(changes.get()), 0);
            auto [said, looked] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(said.get()), 0);
            // Nothing ever comes: only the lookout's third look, which closes the one writer, ends
            // it. Timed, it looks every 20 ms; on its descriptor, only once each of the three
            // changes is there to read, which come after a while in which it must neither look nor
            // wake.
            long woken = 0;
            long busy_ms = 0;  // the processor time it used meanwhile
            Outcome outcome = in_child(
                [&, &in = in, &feeder = feeder, &changes = changes, &looked = looked] {
                    Looks looks{0, on_changes ? changes.get() : -1, feeder.get(), looked.get()};
                    Copier copier(in.get(), out.get());
                    return copier.run(stops(), Lookout{looks.changes, 20, count_look, &looks});
                },
                consumer.get(),
                [&, &feeder = feeder, &changer = changer](pid_t child) {
                    feeder = Fd{};
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its wait
                    const long before = harness::voluntary_switches(child);
                    const long ticks_before = harness::processor_ticks(child);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    woken = harness::voluntary_switches(child) - before;
                    busy_ms = (harness::processor_ticks(child) - ticks_before) * 1000 / sysconf(_SC_CLK_TCK);
                    write_all(changer.get(), "abc");
                });
            looked = Fd{};
            ASSERT_EQ(outcome.failure, "") << "an idle copy never looked";
            EXPECT_EQ(outcome.result.end, CopyEnd::input_ended) << strerror(outcome.result.error);
            EXPECT_EQ(harness::read_up_to(said.get(), 64, std::chrono::milliseconds(0)), "ccc")
                << "c: a look, x: a look on a descriptor with nothing to read";
            // A timer per wait would wake it every 20 ms; a wait that no longer waits (a timeout
            // left in the past) never sleeps, and so is seen by the time it takes, not its wakes.
            if (on_changes) {
                EXPECT_LE(woken, 2) << "woken while nothing happened";
            }
            EXPECT_LE(busy_ms, 30) << "busy for " << busy_ms << " ms of 300 ms with nothing to copy";
        }
    }
}

TEST_F(CopyTest, AStopEndsALookThatWaits) {
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    auto [consumer, out] = make_pipe();
    auto [looking, looking_said] = make_pipe();
    auto [stalled, stalled_writer] = make_pipe();
    struct Stall {
        int said, stalled;
    } stall{looking_said.get(), stalled.get()};
    Outcome outcome = in_child(
        [&, &in = in, &out = out] {
            sys::catch_stops(stop_signals());
            const Lookout lookout{-1, 0,
                                  [](void* context) {
                                      auto& stall = *static_cast<Stall*>(context);
                                      char byte = 'x';
                                      (void)!write(stall.said, &byte, 1);
                                      (void)!read(stall.stalled, &byte, 1);  // nothing ever comes
                                  },
                                  &stall};
            Copier copier(in.get(), out.get());
            return copier.run(stop_signals(), lookout);
        },
        consumer.get(),
        [&looking = looking](pid_t child) {
            if (harness::read_up_to(looking.get(), 1) != "x") return;
            // Once it waits in the read: a stop that came before would find nothing to interrupt.
            const std::string syscall = "/proc/" + std::to_string(child) + "/syscall";
            for (auto deadline = harness::Clock::now() + harness::patience; harness::Clock::now() < deadline;) {
                std::string call = harness::read_to_end(Fd{open(syscall.c_str(), O_RDONLY | O_CLOEXEC)}.get());
                if (!call.empty() && !call.starts_with("running") && std::stol(call) == SYS_read) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            kill(child, SIGINT);
        });
    ASSERT_EQ(outcome.failure, "") << "a stop did not end the look";
    EXPECT_EQ(outcome.result.end, CopyEnd::stopped);
}

}  // namespace
