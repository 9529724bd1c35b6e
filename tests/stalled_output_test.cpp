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
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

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
// Also where the output's file description blocks and the drain cannot open the output anew for a
// non-blocking descriptor of its own: root's pipe or terminal with the drain as nobody, and a
// pseudo-terminal's master, whose reader is whoever reads the slave. And also where a sandbox
// refuses splice(2), so that the drain writes the output itself: from the start (ENOSYS, seen by
// its probe) or only once splice moves bytes (EPERM).
struct BlockedCase {
    const char* name;
    Output output;      // a pipe, or a pseudo-terminal, whose slave is the drain's output
                        // unless `master`
    bool nonblocking;   // the output's description
    bool unprivileged;  // the drain as nobody, the output root's
    bool master;        // the drain writes a pseudo-terminal's master, and the test reads the slave
    // What the reader takes once the stop has come, and then no more: room for less than the
    // drain writes at once, which a terminal takes and then waits for the rest. 0: nothing.
    size_t taken_after_stop = 0;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

enum class SpliceRefused { no, enosys, eperm_moving };

std::string name(SpliceRefused refused) {
    constexpr const char* names[] = {"none", "splice_ENOSYS", "splice_EPERM_moving"};
    return names[static_cast<int>(refused)];
}

void PrintTo(SpliceRefused refused, std::ostream* os) { *os << name(refused); }

class BlockedOutput : public ::testing::TestWithParam<std::tuple<BlockedCase, SpliceRefused>> {};

TEST_P(BlockedOutput, AStopEndsItAtOnceAndLosesNothing) {
    auto [c, refused] = GetParam();
    if (c.unprivileged && geteuid() != 0) GTEST_SKIP() << "not root, which running the drain as nobody needs";
    std::optional<SystemCallFilter> filter;
    if (refused != SpliceRefused::no) {
        if (std::string why = no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
        if (refused == SpliceRefused::enosys) filter.emplace(Forbidden::splice, Answer::enosys);
        if (refused == SpliceRefused::eperm_moving) filter.emplace(Forbidden::splice, EPERM, true);
    }
    const std::string bytes = pattern(size_t{4} << 20);  // more than the channel and the output hold
    Sandbox sandbox;
    sandbox.make_fifo(c.unprivileged ? 0666 : 0600);
    Fd holder = sandbox.hold_channel();
    Sink sink(sandbox, c.output, c.nonblocking);
    // The slave of the pseudo-terminal is raw, so that what the master takes is what the slave reads.
    if (c.master) std::swap(sink.fd, sink.read_back);
    Drain drain(sandbox,
                {.stdout_fd = sink.fd.get(), .unprivileged = c.unprivileged, .filter = filter ? &*filter : nullptr});
    pid_t writer = start_writer(sandbox, bytes);
    std::string delivered = read_up_to(sink.read_back.get(), 1);
    ASSERT_EQ(delivered.size(), 1U) << describe(drain.wait(0ms));
    std::this_thread::sleep_for(300ms);  // for the output to fill

    drain.signal(SIGTERM);
    if (c.taken_after_stop != 0) {
        std::this_thread::sleep_for(50ms);  // into the finish
        delivered += read_up_to(sink.read_back.get(), c.taken_after_stop);
    }
    // Promptly, where a service manager would wait out its stop timeout.
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    EXPECT_EQ(drain.errors(), "");
    fcntl(sink.read_back.get(), F_SETFL, O_NONBLOCK);
    // Until nothing more comes: a terminal hands on what it holds as it is read.
    for (std::string more; !(more = read_up_to(sink.read_back.get(), bytes.size(), 200ms)).empty();) delivered += more;
    expect_delivered_or_left(holder, writer, delivered, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, BlockedOutput,
    ::testing::Combine(
        ::testing::Values(BlockedCase{"pipe", Output::pipe, false, false, false},
                          BlockedCase{"pipe_nonblocking", Output::pipe, true, false, false},
                          BlockedCase{"roots_pipe_unprivileged", Output::pipe, false, true, false},
                          BlockedCase{"terminal", Output::terminal, false, false, false},
                          BlockedCase{"terminal_nonblocking", Output::terminal, true, false, false},
                          BlockedCase{"roots_terminal_unprivileged", Output::terminal, false, true, false},
                          BlockedCase{"terminal_master", Output::terminal, false, false, true},
                          BlockedCase{"roots_pipe_unprivileged_read_a_little", Output::pipe, false, true, false, 2048},
                          BlockedCase{"terminal_master_read_a_little", Output::terminal, false, false, true, 2048}),
        ::testing::Values(SpliceRefused::no, SpliceRefused::enosys, SpliceRefused::eperm_moving)),
    [](const auto& info) {
        std::string named = std::get<0>(info.param).name;
        if (std::get<1>(info.param) != SpliceRefused::no) named.append("_").append(name(std::get<1>(info.param)));
        return named;
    });

// A filter that answers EINTR for ever to each poll of one descriptor, the careful write's look for
// room among them, where the output's description blocks (a pseudo-terminal's master): the drain
// cannot tell whether a write would wait, and ends at once saying so, with status 1, rather than
// asking again and again; all that it did not write stays in the channel.
TEST(BlockedOutputs, ALookForRoomThatAlwaysFailsEndsTheDrainPlainly) {
    if (std::string why = no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    SystemCallFilter filter(Forbidden::splice, Answer::enosys);
    filter.answer_single_polls(EINTR);
    const std::string bytes = pattern(size_t{1} << 20);
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    Sink sink(sandbox, Output::terminal, false);
    std::swap(sink.fd, sink.read_back);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get(), .filter = &filter});
    pid_t writer = start_writer(sandbox, bytes);
    EXPECT_EQ(describe(drain.ended_within(patience)), exited(1));
    EXPECT_EQ(drain.errors(), "pipedrain: standard output: Interrupted system call\n");
    fcntl(sink.read_back.get(), F_SETFL, O_NONBLOCK);
    std::string delivered;
    for (std::string more; !(more = read_up_to(sink.read_back.get(), bytes.size(), 200ms)).empty();) delivered += more;
    expect_delivered_or_left(holder, writer, delivered, bytes);
}

// Where tee(2) is refused, the copy reads a piece from the channel and writes it: read from the
// channel, that piece exists nowhere else. A stop that comes while the output takes none of it lands
// all the same: the copy ends as stopped with the piece kept, and the finish (500 ms) writes it
// first. Should the output take nothing for the whole finish, the drain ends by the stop at its
// bound and says how many bytes read from the channel are lost, a piece at most (128 KiB): what the
// output took, those bytes and what the channel keeps are then the stream, in that order. A reader
// that reads again within the finish loses nothing, and nothing is said.
struct HandCase {
    const char* name;
    Output output;      // a pipe, or a file opened to append
    bool unprivileged;  // the drain as nobody, the pipe root's: no descriptor of its own for it
    // The filter: tee refused once it moves bytes (EAGAIN), and every write to the output answered
    // EAGAIN for ever; otherwise splice and tee refused from the start (ENOSYS).
    bool writes_refused;
    bool reads_again;  // the output's reader, stalled until then, reads again 100 ms after the stop
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class WithoutTee : public ::testing::TestWithParam<HandCase> {};

// The bytes that the drain says it lost: 0 where it says nothing.
size_t told_lost(const std::string& said) {
    const std::string before = "pipedrain: standard output: took nothing for the stop's 500 ms: ";
    const std::string after = " bytes read from the channel are lost\n";
    if (!said.starts_with(before) || !said.ends_with(after)) return 0;
    return std::stoul(said.substr(before.size(), said.size() - before.size() - after.size()));
}

TEST_P(WithoutTee, AStopLandsAndThePieceInHandIsWrittenFirst) {
    const HandCase& c = GetParam();
    if (c.unprivileged && geteuid() != 0) GTEST_SKIP() << "not root, which running the drain as nobody needs";
    if (std::string why = no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    SystemCallFilter filter = c.writes_refused ? SystemCallFilter(Forbidden::tee, EAGAIN, true)
                                               : SystemCallFilter(Forbidden::both, Answer::enosys);
    if (c.writes_refused) filter.answer_stdout_writes(EAGAIN);
    // More than the channel and the output hold, and little enough that a reader that reads again
    // has it all well within the finish.
    const std::string bytes = pattern(size_t{3} << 20);
    Sandbox sandbox;
    sandbox.make_fifo(c.unprivileged ? 0666 : 0600);
    Fd holder = sandbox.hold_channel();
    Sink sink(sandbox, c.output);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get(), .unprivileged = c.unprivileged, .filter = &filter});
    pid_t writer = start_writer(sandbox, bytes);
    if (sink.read_back.valid()) {
        int unread = 0;
        for (auto deadline = Clock::now() + patience; unread == 0 && Clock::now() < deadline;) {
            std::this_thread::sleep_for(1ms);
            ioctl(sink.read_back.get(), FIONREAD, &unread);
        }
        ASSERT_GT(unread, 0) << "the drain never started: " << describe(drain.wait(0ms));
    }
    std::this_thread::sleep_for(300ms);  // for the output to fill, and a piece to be in hand
    ASSERT_EQ(drain.wait(0ms), -1) << describe(drain.wait(0ms)) << ": " << drain.errors();

    drain.signal(SIGTERM);
    std::optional<Consumer> reader;
    if (c.reads_again) {
        std::this_thread::sleep_for(100ms);
        reader.emplace(sink.read_back.get());
    }
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    const std::string said = drain.errors();
    const size_t lost = told_lost(said);
    if (lost == 0) {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    }
    EXPECT_LE(lost, size_t{128} << 10) << "more than a piece in hand: " << said;
    if (c.reads_again) {
        EXPECT_EQ(said, "") << "lost, where the reader read again within the finish";
    }
    if (c.writes_refused) {
        EXPECT_GT(lost, 0U) << "a piece read and never written, and not told: " << said;
    }

    sink.fd = Fd{};  // the drain's is gone: the reader meets the end of what it holds
    std::string delivered;
    if (reader) {
        delivered = reader->all();
    } else if (sink.read_back.valid()) {
        delivered = read_to_end(sink.read_back.get());
    } else {
        delivered = file_content(sink.file);
    }
    expect_delivered_or_left(holder, writer, delivered, bytes, lost);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WithoutTee,
    ::testing::Values(HandCase{"pipe", Output::pipe, false, false, false},
                      HandCase{"pipe_read_again", Output::pipe, false, false, true},
                      HandCase{"roots_pipe_unprivileged", Output::pipe, true, false, false},
                      HandCase{"roots_pipe_unprivileged_read_again", Output::pipe, true, false, true},
                      HandCase{"append_file_writes_refused", Output::append_file, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
