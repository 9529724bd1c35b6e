// SPDX-License-Identifier: BSD-2-Clause
// The engine's movers copying: every byte, in order, to the end, between pipes, sockets and files,
// whichever way they copy; an output that fails, or whose reader leaves, failing the copy on its
// side and leaving the rest in the input; an interrupted call taken up again, and an output left
// non-blocking waited on.

#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "copy_test_helpers.h"
#include "harness.h"
#include "sys.h"

namespace {

using namespace copy_helpers;
using harness::make_pipe;
using harness::pattern;
using harness::write_all;
using sys::Fd;

// Drives the movers through pipes, sockets, files and a device, and judges both the CopyResult
// they return and where the bytes ended up. A test builds the descriptors, starts threads that
// feed the input or read the output where the copy needs them, and calls the mover on its own
// thread or in a child. The order of closing matters: an output is closed before the thread
// draining it is joined, since that thread reads on until end of input. SIGUSR1, SIGXFSZ and
// RLIMIT_FSIZE belong to the whole process, so they are put back once the mover has returned.
struct Case {
    const char* name;
    Mover mover;
    Kind in;
    Kind out;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EveryPair : public CopyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EveryPair, CopiesEveryByteInOrderToTheEnd) {
    const Case& c = GetParam();
    // At 3,145,728 bytes the stream is many times the 65,536 a Linux pipe holds by default, so a
    // copy between pipes finishes only if the feeding and draining threads run beside it.
    const std::string bytes = pattern(3 << 20);

    Fd in;
    Fd feeder;
    if (c.in == Kind::file) {
        in = temp_file(bytes, O_RDONLY);
    } else {
        auto p = make_pipe();
        in = std::move(p.read);
        feeder = std::move(p.write);
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    }
    Fd out;
    Fd consumer;
    if (c.out == Kind::pipe) {
        auto p = make_pipe();
        consumer = std::move(p.read);
        out = std::move(p.write);
    }
    if (c.out == Kind::socket) std::tie(consumer, out) = make_socketpair();
    if (c.out == Kind::file) out = temp_file("");
    if (c.out == Kind::append_file) out = temp_file("", O_RDWR | O_APPEND);

    std::thread feed([&] { feed_until_closed(feeder, bytes); });
    std::string received;
    std::thread consume([&] {
        if (consumer.valid()) received = drain(consumer.get());
    });

    CopyResult result = c.mover(in.get(), out.get(), stops(), nullptr);
    in = Fd{};
    // The input was closed just before, so a feeder still blocked in write gets EPIPE and the join
    // returns even when the mover quit early.
    feed.join();
    int out_fd = out.get();
    // Closing the last write end is what ends drain. A file output stays open, because read_file
    // still needs its descriptor.
    if (consumer.valid()) out = Fd{};
    consume.join();
    if (!consumer.valid()) received = read_file(out_fd);

    EXPECT_EQ(result.end, CopyEnd::input_ended) << result.error;
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. splice_all has no append_file row: it refuses such an output, as the next test
// checks.
INSTANTIATE_TEST_SUITE_P(Movers, EveryPair,
                         ::testing::Values(Case{"splice_pipe_to_pipe", splice_all, Kind::pipe, Kind::pipe},
                                           Case{"splice_pipe_to_socket", splice_all, Kind::pipe, Kind::socket},
                                           Case{"splice_pipe_to_file", splice_all, Kind::pipe, Kind::file},
                                           Case{"splice_file_to_pipe", splice_all, Kind::file, Kind::pipe},
                                           Case{"buffer_pipe_to_pipe", read_write_all, Kind::pipe, Kind::pipe},
                                           Case{"buffer_pipe_to_socket", read_write_all, Kind::pipe, Kind::socket},
                                           Case{"buffer_pipe_to_append_file", read_write_all, Kind::pipe,
                                                Kind::append_file},
                                           Case{"buffer_file_to_file", read_write_all, Kind::file, Kind::file},
                                           Case{"peek_pipe_to_file", peek_write, Kind::pipe, Kind::file},
                                           Case{"peek_pipe_to_append_file", peek_write, Kind::pipe, Kind::append_file},
                                           Case{"peek_pipe_to_socket", peek_write, Kind::pipe, Kind::socket},
                                           Case{"either_pipe_to_file", copy, Kind::pipe, Kind::file},
                                           Case{"either_pipe_to_append_file", copy, Kind::pipe, Kind::append_file},
                                           Case{"either_file_to_file", copy, Kind::file, Kind::file}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyTest, SpliceRefusesAnAppendingFileAndTakesNothing) {
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    write_all(feeder.get(), "kept");
    Fd out = temp_file("", O_WRONLY | O_APPEND);

    EXPECT_EQ(splice_all(in.get(), out.get(), stops()).end, CopyEnd::refused);
    char left[8];
    // The feeder is still open and the pipe non-blocking, so had the four bytes been taken, this
    // read would return -1 with EAGAIN rather than hang.
    EXPECT_EQ(read(in.get(), left, sizeof left), 4);
}

TEST_F(CopyTest, AnUnreadableInputIsTheInputsFailure) {
    // Opening a directory read-only succeeds and only reading from it fails, so the error arises
    // inside the copy.
    Fd directory{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    auto [consumer, out] = make_pipe();
    CopyResult unreadable = copy(directory.get(), out.get(), stops());
    EXPECT_EQ(unreadable.end, CopyEnd::input_failed);
    EXPECT_EQ(unreadable.error, EISDIR);
}

// An output that takes part of the stream and then fails: the failure is the output's, and a mover
// that takes only what it has written leaves the rest, in order, in the input.
struct FullOutputCase {
    const char* name;
    Mover mover;
    // Whether bytes not yet written must still be in the input. False for the read_write_all rows,
    // which check only the end and the error.
    bool conserves;
    const char* device;  // nullptr: a file limited by RLIMIT_FSIZE
    int error;
};

void PrintTo(const FullOutputCase& c, std::ostream* os) { *os << c.name; }

class FullOutput : public CopyTest, public ::testing::WithParamInterface<FullOutputCase> {};

TEST_P(FullOutput, FailsOnTheOutputSide) {
    const FullOutputCase& c = GetParam();
    // 60,000 bytes fit in a default pipe of 65,536, so write_all below can finish before anything
    // reads.
    const std::string bytes = pattern(60000);
    // Inside the stream and off a page boundary: 25,000 is six pages of 4,096 and 424 bytes more,
    // so the output stops partway through a page.
    constexpr rlim_t limit = 25000;
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    write_all(feeder.get(), bytes);
    Fd out = c.device ? Fd{open(c.device, O_WRONLY | O_CLOEXEC)} : temp_file("");

    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    // Only the soft limit is lowered. An unprivileged process could not raise the hard one again
    // afterwards.
    rlimit limited{limit, unlimited.rlim_max};
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the process; with it
    // ignored, the write fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    if (!c.device) setrlimit(RLIMIT_FSIZE, &limited);
    CopyResult result = c.mover(in.get(), out.get(), stops(), nullptr);
    // Lifted before the expectations run, since the limit holds for any regular file this process
    // writes, a test report included.
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(result.end, CopyEnd::output_failed);
    EXPECT_EQ(result.error, c.error);
    if (!c.conserves) return;
    std::string written = c.device ? "" : read_file(out.get());
    EXPECT_EQ(written.size(), c.device ? 0 : limit);
    // Under the size limit, 25,000 bytes in the file and 35,000 in the pipe must join into the
    // original 60,000. /dev/full takes nothing, so there the pipe must still hold them all.
    EXPECT_TRUE(written + left_in(in.get()) == bytes) << "the input lost or repeated bytes";
}

INSTANTIATE_TEST_SUITE_P(Movers, FullOutput,
                         ::testing::Values(FullOutputCase{"either_too_large", copy, true, nullptr, EFBIG},
                                           FullOutputCase{"peek_too_large", peek_write, true, nullptr, EFBIG},
                                           FullOutputCase{"peek_no_space", peek_write, true, "/dev/full", ENOSPC},
                                           FullOutputCase{"buffer_too_large", read_write_all, false, nullptr, EFBIG},
                                           FullOutputCase{"buffer_no_space", read_write_all, false, "/dev/full",
                                                          ENOSPC},
                                           FullOutputCase{"either_no_space", copy, true, "/dev/full", ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal handler installed without SA_RESTART interrupts the waits, and the writes blocked on a
// full output: each must be taken up again.
TEST_F(CopyTest, AnInterruptedCallGoesOn) {
    // Zeroed, so sa_flags lacks SA_RESTART. A handler is needed even though it does nothing: an
    // ignored signal would interrupt no call.
    struct sigaction nothing {};
    nothing.sa_handler = [](int) {};
    struct sigaction before {};
    sigaction(SIGUSR1, &nothing, &before);
    for (Mover mover : {splice_all, peek_write, read_write_all}) {
        for (bool output_full : {false, true}) {
            SCOPED_TRACE(output_full ? "blocked on a full output" : "waiting for input");
            // 262,144 bytes are four times a default pipe, and nobody reads the output until the
            // signals are sent, so the mover fills it and blocks. In the other case nothing is fed
            // until then, so it waits on an empty input.
            const std::string bytes = output_full ? pattern(256 << 10) : "after";
            auto [in, feeder] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
            auto [consumer, out] = make_pipe();
            // Taken here because the mover runs on this thread; pthread_kill then interrupts it
            // and not one of the helper threads.
            pthread_t waiting = pthread_self();
            std::thread feed([&, &feeder = feeder] {
                if (output_full) feed_until_closed(feeder, bytes);
            });
            std::string received;
            std::thread interrupt([&, &feeder = feeder, &consumer = consumer] {
                for (int i = 0; i < 3; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    pthread_kill(waiting, SIGUSR1);
                }
                if (!output_full) feed_until_closed(feeder, bytes);
                received = drain(consumer.get());
            });
            CopyResult result = mover(in.get(), out.get(), stops(), nullptr);
            in = Fd{};
            feed.join();
            out = Fd{};
            interrupt.join();
            EXPECT_EQ(result.end, CopyEnd::input_ended) << result.error;
            EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size();
        }
    }
    sigaction(SIGUSR1, &before, nullptr);
}

// A reader that leaves while the input is idle ends the copy at once, and nothing more is taken.
// A socket's peer that closes shows POLLHUP alone, a pipe's reader POLLERR. Once a stop has come
// (a pipeline's reader stopped by the same Ctrl-C), the reader that left ends the copy by the stop,
// and never by SIGPIPE, which the child leaves at its default action, as the program finds it.
TEST_F(CopyTest, DepartedReaderEndsTheCopyAndLeavesTheInput) {
    struct Departure {
        bool input_waiting, socket, after_stop;
    };
    for (Mover mover : {splice_all, peek_write, read_write_all}) {
        for (auto [input_waiting, socket, after_stop] : {Departure{false, false, false},
                                                         {true, false, false},
                                                         {false, true, false},
                                                         {true, true, false},
                                                         {true, false, true},
                                                         {true, true, true}}) {
            SCOPED_TRACE(testing::Message() << "input waiting " << input_waiting << ", socket " << socket
                                            << ", after a stop " << after_stop);
            auto [in, feeder] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
            auto [consumer, out] = socket ? make_socketpair() : [] {
                auto p = make_pipe();
                return std::pair{std::move(p.read), std::move(p.write)};
            }();
            if (input_waiting) write_all(feeder.get(), "next writer");
            // Fork copies the test's end into the child. Unless the child closes that copy, the
            // output keeps a reader there and the departure never shows.
            const int held_by_test = input_waiting ? -1 : consumer.get();  // closed already when input waits
            std::thread leave([&consumer = consumer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                consumer = Fd{};
            });
            // With input waiting, the reader is gone before the child starts, so the mover meets a
            // broken output at once. Otherwise it leaves about 50 ms later, while the mover waits
            // on an empty pipe.
            if (input_waiting) leave.join();

            Outcome outcome = in_child(
                [&, &in = in, &out = out, after_stop = after_stop] {
                    // Undoes the SIG_IGN from SetUp, which the child inherits, so that a SIGPIPE
                    // the mover lets through kills the child and shows up as outcome.failure.
                    signal(SIGPIPE, SIG_DFL);
                    if (after_stop) a_stop_has_come();
                    return mover(in.get(), out.get(), stop_signals(), nullptr);
                },
                held_by_test);
            // Joined before the ASSERT, which may return from the test: destroying a thread that
            // is still joinable terminates the process.
            if (!input_waiting) leave.join();
            ASSERT_EQ(outcome.failure, "");
            if (after_stop) {
                EXPECT_EQ(outcome.result.end, CopyEnd::stopped) << outcome.result.error;
            } else {
                EXPECT_EQ(outcome.result.end, CopyEnd::output_failed);
                EXPECT_EQ(outcome.result.error, EPIPE);
            }
            // Parent and child share one pipe, so anything the mover took in the child is missing
            // here. The text "next writer" is 11 bytes, and all must remain, after a stop as well.
            // read_write_all is not held to this.
            if (input_waiting && mover != read_write_all) {
                char left[32];
                EXPECT_EQ(read(in.get(), left, sizeof left), 11);
            }
        }
    }
}

// An output left non-blocking by someone else must be waited on, never failed with EAGAIN.
TEST_F(CopyTest, WaitsOnANonBlockingOutput) {
    const std::string bytes = pattern(1 << 20);
    for (Mover mover : {splice_all, peek_write, read_write_all}) {
        auto [in, feeder] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
        auto [consumer, out] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(out.get()), 0);

        std::thread feed([&feeder = feeder, &bytes] {
            write_all(feeder.get(), bytes);
            feeder = Fd{};
        });
        std::string received;
        // drain takes at most 4,096 bytes a read, so the 1,048,576 bytes need at least 256 reads
        // with a pause after each, which gives the mover time to fill the pipe.
        std::thread consume(
            [&received, &consumer = consumer] { received = drain(consumer.get(), std::chrono::microseconds(20)); });
        CopyResult result = mover(in.get(), out.get(), stops(), nullptr);
        feed.join();
        out = Fd{};
        consume.join();

        EXPECT_EQ(result.end, CopyEnd::input_ended) << result.error;
        EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size();
    }
}

}  // namespace
