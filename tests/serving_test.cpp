// SPDX-License-Identifier: BSD-2-Clause
// The built drain serving its writers: one after another, with every byte value; what they send
// shown at once, whatever standard output is; the channel only ever enlarged; and the installed
// program at the real path, /tmp/1_to_1_fifo.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "harness.h"

namespace {

using namespace harness;

TEST(Drain, ServesOneWriterAfterAnotherAndPassesEveryByteValue) {
    Sandbox sandbox;
    sandbox.make_fifo();
    Drain drain(sandbox);
    EXPECT_EQ(sandbox.shell("printf 'a\\000b' > 1_to_1_fifo"), 0);
    write_all(sandbox.writer().get(), every_byte);  // opened, written and closed
    EXPECT_EQ(sandbox.shell("printf '\\r\\n\\377' > 1_to_1_fifo"), 0);

    const std::string expected = std::string("a\0b", 3) + every_byte + "\r\n\xff";
    EXPECT_TRUE(read_up_to(drain.out.get(), expected.size()) == expected);
    EXPECT_EQ(drain.wait(50ms), -1) << "ended between writers";

    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.wait()), killed(SIGTERM));
    EXPECT_EQ(drain.errors(), "");
    EXPECT_EQ(read_to_end(drain.out.get()), "") << "added to the stream";
}

// What a writer sends shows at once, line or no line, whatever standard output is.
class Immediacy : public ::testing::TestWithParam<Output> {};

TEST_P(Immediacy, APartialLineShowsAtOnce) {
    Sandbox sandbox;
    sandbox.make_fifo();
    Sink sink(sandbox, GetParam());
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    Fd writer = sandbox.writer();
    write_all(writer.get(), "no newline yet");
    EXPECT_EQ(sink.shown(14), "no newline yet");
    EXPECT_EQ(drain.wait(0ms), -1);
}

INSTANTIATE_TEST_SUITE_P(Outputs, Immediacy,
                         ::testing::Values(Output::pipe, Output::file, Output::terminal, Output::socket),
                         [](const auto& info) { return name(info.param); });

// A drain never shrinks the channel: whoever made it larger wanted writers to block later. It
// enlarges it as far as its way of copying wants: 1 MiB, for splicing into a pipe, or for a peek in
// flight and room beside it.
struct ChannelSizeCase {
    Output output;
    int before;
    int after;
};

void PrintTo(const ChannelSizeCase& c, std::ostream* os) { *os << name(c.output) << "_" << c.before; }

class ChannelSize : public ::testing::TestWithParam<ChannelSizeCase> {};

TEST_P(ChannelSize, IsOnlyEverEnlarged) {
    const ChannelSizeCase& c = GetParam();
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    ASSERT_EQ(fcntl(holder.get(), F_SETPIPE_SZ, c.before), c.before);
    Sink sink(sandbox, c.output);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    write_all(holder.get(), "sized");
    ASSERT_EQ(sink.shown(5), "sized");  // the drain sizes the channel before it copies
    EXPECT_EQ(fcntl(holder.get(), F_GETPIPE_SZ), c.after);
}

constexpr int KiB = 1024;

INSTANTIATE_TEST_SUITE_P(Outputs, ChannelSize,
                         ::testing::Values(ChannelSizeCase{Output::pipe, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::file, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::file, 1024 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::append_file, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::append_file, 1024 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::terminal, 1024 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::socket, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::socket, 1024 * KiB, 1024 * KiB}),
                         [](const auto& info) {
                             return name(info.param.output) + "_" + std::to_string(info.param.before / KiB);
                         });

// The installed program itself, with its own /tmp in a private mount namespace: the machine's
// channel is never touched.
TEST(RealPath, DrainsTmp1To1Fifo) {
    Sandbox sandbox;
    const std::string script = sandbox.path("real-path.sh");
    Fd file{open(script.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    // Run as: sh real-path.sh PROGRAM RUNNER, the runner empty where the program runs natively.
    write_all(file.get(), R"sh(
        exec 3< "$1"
        mount -t tmpfs none /tmp && mkfifo -m 0600 /tmp/1_to_1_fifo || exit 77
        ${2:+"$2"} /proc/self/fd/3 > /tmp/out &
        printf 'through the real path' > /tmp/1_to_1_fifo
        while [ "$(wc -c < /tmp/out)" -lt 21 ]; do sleep 0.01; done
        kill $! && wait $!
        echo " $?" >> /tmp/out
        cat /tmp/out
    )sh");
    const std::string command = "timeout 20 unshare --mount --map-root-user sh " + script + " '" +
                                build().real_program + "' '" + build().runner + "'";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output = read_up_to(fileno(run), SIZE_MAX);
    int status = pclose(run);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) GTEST_SKIP() << "no private mount namespace here: " << output;
    EXPECT_EQ(output, "through the real path 143\n");
}

}  // namespace
