// SPDX-License-Identifier: BSD-2-Clause
// The open of the channel, apart from the program: the drain reads through a descriptor that is no
// writer, and a channel replaced between the two opens is refused.
#include "channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"

namespace {

using harness::Sandbox;
using sys::Fd;

// The drain reads through a descriptor that is no writer of the channel: once it lets go of its
// hold, the last writer's close shows as the end of the input, where a writer of its own would
// show an empty channel for good.
TEST(OpenChannel, ReadsThroughADescriptorThatIsNoWriter) {
    Sandbox sandbox;
    sandbox.make_fifo();
    Channel channel = open_channel(sandbox.channel().c_str());
    ASSERT_TRUE(channel.fd.valid()) << channel.reason.c_str();
    harness::write_all(sandbox.writer().get(), "last");  // opened, written and closed

    channel.hold = Fd{};
    char got[8];
    EXPECT_EQ(read(channel.fd.get(), got, sizeof got), 4);
    EXPECT_EQ(read(channel.fd.get(), got, sizeof got), 0) << "no end of input: " << strerror(errno);
}

// What the drain reads must be what it checked and holds: a channel put in the place of the held
// one between the two opens is refused, before anything is read.
TEST(OpenChannel, RefusesAChannelReplacedBetweenTheOpens) {
    static Sandbox sandbox;
    sandbox.make_fifo();
    between_opens = [] {
        std::rename(sandbox.channel().c_str(), sandbox.path("held").c_str());
        mkfifo(sandbox.channel().c_str(), 0600);
    };
    Channel channel = open_channel(sandbox.channel().c_str());
    between_opens = nullptr;
    EXPECT_FALSE(channel.fd.valid());
    EXPECT_STREQ(channel.reason.c_str(), "replaced while it was being opened");
}

}  // namespace
