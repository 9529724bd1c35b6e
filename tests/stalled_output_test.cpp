// SPDX-License-Identifier: BSD-2-Clause
// The built drain on a standard output that takes nothing more (a stalled socket, a full pipe, a
// terminal nobody reads): no writer of the channel waits on it, a stop ends the drain at once, and
// what the output took plus what is left in the channel is exactly what was written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <tuple>

#include "harness.h"

namespace {

using namespace harness;

// A socket whose reader has stalled, as a service's output socket does while the journal is not
// read: no writer of the channel waits on it, a stop ends the drain at once, and what the socket
// took plus what is left in the channel is exactly what was written.
TEST(StalledSocket, HoldsUpNoWriterAndAStopLosesNothing) {
    Sandbox sandbox;
    sandbox.make_fifo();
    // A channel of 1 MiB, full before the drain starts: more than the socket holds at once.
    Fd holder = sandbox.hold_channel();
    ASSERT_EQ(fcntl(holder.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    constexpr size_t piece = 4096;
    size_t total = 0;
    while (write(holder.get(), pattern(piece, total).data(), piece) > 0) total += piece;
    Sink sink(sandbox, Output::socket);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    int unread = 0;
    for (auto deadline = Clock::now() + patience; unread == 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
        ioctl(sink.read_back.get(), FIONREAD, &unread);
    }
    ASSERT_GT(unread, 0) << "the drain never started";

    // A writer that must never block, not even in its open: it writes until the channel is full
    // and says how much.
    Pipe report = make_pipe();
    pid_t writer = fork();
    if (writer == 0) {
        Fd channel{open(sandbox.channel().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        size_t more = 0;
        for (ssize_t n; (n = write(channel.get(), pattern(piece, total + more).data(), piece)) > 0;) more += n;
        bool full = errno == EAGAIN;
        (void)!write(report.write.get(), &more, sizeof more);
        _exit(full ? 0 : 1);
    }
    report.write = Fd{};
    size_t more = 0;
    std::string said = read_up_to(report.read.get(), sizeof more);
    EXPECT_EQ(said.size(), sizeof more) << "a non-blocking writer of the channel hung";
    if (said.size() != sizeof more) drain.signal(SIGKILL);  // which lets the writer go
    EXPECT_EQ(describe(reap(writer)), exited(0));
    ASSERT_EQ(said.size(), sizeof more);
    memcpy(&more, said.data(), sizeof more);
    total += more;

    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    ASSERT_NE(drain.wait(), -1);
    sink.fd = Fd{};
    std::string delivered = read_to_end(sink.read_back.get());
    std::string left = read_up_to(holder.get(), total, 0ms);
    EXPECT_GT(total, delivered.size()) << "nothing was left in the channel";
    EXPECT_TRUE(delivered + left == pattern(total))
        << "delivered " << delivered.size() << ", left " << left.size() << ", written " << total;
}

// Standard output that stays full (a stalled consumer, a terminal nobody reads): a stop ends the
// drain at once, and what it wrote plus what is left in the channel is exactly what was written.
class BlockedOutput : public ::testing::TestWithParam<std::tuple<Output, bool>> {};

TEST_P(BlockedOutput, AStopEndsItAtOnceAndLosesNothing) {
    auto [kind, nonblocking] = GetParam();
    const std::string bytes = pattern(size_t{4} << 20);  // more than the channel and the output hold
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    Sink sink(sandbox, kind, nonblocking);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    pid_t writer = start_writer(sandbox, bytes);
    std::string delivered = read_up_to(sink.read_back.get(), 1);
    ASSERT_EQ(delivered.size(), 1U);
    std::this_thread::sleep_for(300ms);  // for the output to fill

    drain.signal(SIGTERM);
    // Promptly, where a service manager would wait out its stop timeout.
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    fcntl(sink.read_back.get(), F_SETFL, O_NONBLOCK);
    delivered += read_up_to(sink.read_back.get(), bytes.size(), 200ms);
    expect_delivered_or_left(holder, writer, delivered, bytes);
}

INSTANTIATE_TEST_SUITE_P(Outputs, BlockedOutput,
                         ::testing::Combine(::testing::Values(Output::pipe, Output::terminal), ::testing::Bool()),
                         [](const auto& info) {
                             return name(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_nonblocking" : "");
                         });

}  // namespace
