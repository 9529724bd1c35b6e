// SPDX-License-Identifier: BSD-2-Clause
// What the drain relies on of pipes, files and poll, as Linux answers it: built once against Linux
// (conformance_linux) and once against the simulated world (conformance_sim), so that the world
// the explorer runs the drain in cannot drift from Linux unseen. A case that fails on Linux alone
// is a case to mend; on the world alone, the world.

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <span>
#include <string>

#include "conformance.h"
#include "sys.h"

namespace {

constexpr size_t pipe_capacity = 65536;

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

sys::Result put(const sys::Fd& fd, size_t count, char c = 'x') {
    return sys::write(fd.get(), bytes_of(std::string(count, c)));
}

short polled(const sys::Fd& fd, short events) {
    std::array<pollfd, 1> fds{{{fd.get(), events, 0}}};
    EXPECT_EQ(sys::poll(fds, 0, nullptr), 0);
    return fds[0].revents;
}

sys::Pipe nonblocking_pipe() {
    sys::Pipe pipe = sys::make_pipe(O_NONBLOCK);
    EXPECT_EQ(pipe.error, 0);
    return pipe;
}

TEST_F(Conformance, AnEmptyPipeAnswersEagainAndPollsNothingToRead) {
    sys::Pipe pipe = nonblocking_pipe();
    std::array<std::byte, 16> buffer{};
    EXPECT_EQ(sys::read(pipe.read.get(), buffer).error, EAGAIN);
    EXPECT_EQ(polled(pipe.read, POLLIN), 0);
    EXPECT_EQ(polled(pipe.write, POLLOUT), POLLOUT);
}

TEST_F(Conformance, AFullPipeTakesWhatFitsThenAnswersEagain) {
    sys::Pipe pipe = nonblocking_pipe();
    // More than it holds: a partial write of all it holds.
    sys::Result first = put(pipe.write, pipe_capacity + 1000);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.count, pipe_capacity);
    EXPECT_EQ(put(pipe.write, 1).error, EAGAIN);
    EXPECT_EQ(polled(pipe.write, POLLOUT), 0);
    EXPECT_EQ(polled(pipe.read, POLLIN), POLLIN);
}

// A pipe holds its bytes in buffers of a page: up to PIPE_BUF bytes go whole or not at all, into
// what is left of the last buffer or a free one; of more, only what is beyond whole pages joins the
// last buffer, and whole pages need free ones.
TEST_F(Conformance, APipeTakesPipeBufWholeOrNotAtAll) {
    sys::Pipe pipe = nonblocking_pipe();
    ASSERT_EQ(put(pipe.write, pipe_capacity - 3000).count, pipe_capacity - 3000);  // 3000 left of the last
    EXPECT_EQ(put(pipe.write, PIPE_BUF).error, EAGAIN);
    sys::Result more = put(pipe.write, 5000);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(more.count, 5000U % PIPE_BUF);
    EXPECT_EQ(put(pipe.write, 2096).count, 2096U);
    EXPECT_EQ(put(pipe.write, 1).error, EAGAIN);
}

TEST_F(Conformance, SpliceAndTeeMoveAtMostWhatIsThere) {
    sys::Pipe from = nonblocking_pipe();
    sys::Pipe to = nonblocking_pipe();
    ASSERT_EQ(put(from.write, 1000).count, 1000U);
    sys::Result teed = sys::tee(from.read.get(), to.write.get(), 1 << 20, SPLICE_F_NONBLOCK);
    EXPECT_TRUE(teed.ok() && teed.count == 1000) << teed.count << " " << teed.error;
    sys::Result spliced = sys::splice(from.read.get(), to.write.get(), 1 << 20, SPLICE_F_NONBLOCK);
    EXPECT_TRUE(spliced.ok() && spliced.count == 1000) << spliced.count << " " << spliced.error;
    // Empty now, with a writer: no way, not an end.
    EXPECT_EQ(sys::splice(from.read.get(), to.write.get(), 1 << 20, SPLICE_F_NONBLOCK).error, EAGAIN);
    EXPECT_EQ(sys::tee(from.read.get(), to.write.get(), 1 << 20, SPLICE_F_NONBLOCK).error, EAGAIN);
}

TEST_F(Conformance, ALengthOfNothingMovesNothingAndFailsNothing) {
    sys::Pipe from = nonblocking_pipe();
    sys::Pipe to = nonblocking_pipe();
    sys::Result spliced = sys::splice(from.read.get(), to.write.get(), 0, SPLICE_F_NONBLOCK);
    sys::Result teed = sys::tee(from.read.get(), to.write.get(), 0, SPLICE_F_NONBLOCK);
    EXPECT_TRUE(spliced.ok() && spliced.count == 0) << spliced.error;
    EXPECT_TRUE(teed.ok() && teed.count == 0) << teed.error;
}

TEST_F(Conformance, SpliceIntoAFileOpenedToAppendIsRefused) {
    make_file(path("file"));
    sys::Opened file = sys::open(path("file").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(file.error, 0);
    sys::Pipe from = nonblocking_pipe();
    ASSERT_EQ(put(from.write, 100).count, 100U);
    EXPECT_EQ(sys::splice(from.read.get(), file.fd.get(), 100, SPLICE_F_NONBLOCK).error, EINVAL);
    EXPECT_FALSE(sys::is_plain_file(file.fd.get()));
    sys::Opened plain = sys::open(path("file").c_str(), O_WRONLY);
    ASSERT_EQ(plain.error, 0);
    EXPECT_TRUE(sys::is_plain_file(plain.fd.get()));
    sys::Result spliced = sys::splice(from.read.get(), plain.fd.get(), 100, SPLICE_F_NONBLOCK);
    EXPECT_TRUE(spliced.ok() && spliced.count == 100) << spliced.error;
}

TEST_F(Conformance, AReaderThatLeavesGivesEpipeAndPollerr) {
    const sys::IgnoredSignal broken_pipe(SIGPIPE);
    sys::Pipe pipe = nonblocking_pipe();
    sys::Pipe into = nonblocking_pipe();
    ASSERT_EQ(put(into.write, 10).count, 10U);
    pipe.read = sys::Fd{};
    EXPECT_EQ(put(pipe.write, 1).error, EPIPE);
    EXPECT_EQ(polled(pipe.write, POLLOUT), POLLOUT | POLLERR);
    EXPECT_EQ(sys::splice(into.read.get(), pipe.write.get(), 10, SPLICE_F_NONBLOCK).error, EPIPE);
}

TEST_F(Conformance, AWriterThatLeavesGivesTheEndAndPollhup) {
    sys::Pipe pipe = nonblocking_pipe();
    ASSERT_EQ(put(pipe.write, 3).count, 3U);
    pipe.write = sys::Fd{};
    std::array<std::byte, 16> buffer{};
    EXPECT_EQ(polled(pipe.read, POLLIN), POLLIN | POLLHUP);
    EXPECT_EQ(sys::read(pipe.read.get(), buffer).count, 3U);
    sys::Result end = sys::read(pipe.read.get(), buffer);
    EXPECT_TRUE(end.ok() && end.count == 0) << end.error;
    EXPECT_EQ(polled(pipe.read, POLLIN), POLLHUP);
}

// A named pipe with no reader refuses a writer that will not wait; an anonymous one whose reader
// has gone may still be opened anew through /proc/self/fd, as standard error's is.
TEST_F(Conformance, OnlyANamedPipeRefusesAWriterWithoutAReader) {
    make_fifo(path("fifo"));
    EXPECT_EQ(sys::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK).error, ENXIO);
    sys::Opened reader = sys::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_EQ(reader.error, 0);
    EXPECT_EQ(sys::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK).error, 0);
    sys::Pipe pipe = nonblocking_pipe();
    pipe.read = sys::Fd{};
    EXPECT_TRUE(sys::reopen_nonblocking(pipe.write.get()).valid());
}

TEST_F(Conformance, APipeOpenedAnewIsADescriptionOfItsOwn) {
    sys::Pipe pipe = sys::make_pipe();
    ASSERT_EQ(pipe.error, 0);
    sys::Fd own = sys::reopen_nonblocking(pipe.write.get());
    ASSERT_TRUE(own.valid());
    EXPECT_NE(sys::file_flags(own.get()) & O_NONBLOCK, 0);
    EXPECT_EQ(sys::file_flags(pipe.write.get()) & O_NONBLOCK, 0) << "the shared description changed";
    EXPECT_TRUE(sys::same_file(own.get(), pipe.write.get()));
}

}  // namespace
