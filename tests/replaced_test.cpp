// SPDX-License-Identifier: BSD-2-Clause
// The path ceasing to name the running drain's channel, or naming it again: the drain says so once
// and in time, and drains on the channel it opened, losing nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "harness.h"

namespace {

using namespace harness;

// The path ceases to name the drain's channel while it runs (a script's `rm -f; mkfifo`, a cleaner,
// a mistaken `mv`): writers that open the path no longer reach it. The drain says so once, whether
// writers stream or nothing comes, within 100 ms where the kernel tells it of the change, and goes
// on draining the channel it opened, whose writers lose nothing; should the path name the channel
// again, it says that once more, so that its last line tells how things stand. A stop ends it as
// ever. A path that still names the channel, through a symbolic link too, is never told; a link
// pointed elsewhere, which changes nothing of the channel's, is told within about a second.
struct ReplacedCase {
    const char* name;
    std::function<void(const Sandbox&)> prepare;            // before the drain starts; the channel is there
    std::function<void(const Sandbox&)> replace;            // nullptr: the path keeps naming the channel
    bool busy;                                              // a line written and read back every few ms
    std::function<void(const Sandbox&)> restore = nullptr;  // once told, names the channel again
    std::chrono::milliseconds told_within = 100ms;
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class Replaced : public ::testing::TestWithParam<ReplacedCase> {};

// Long enough for two more of the drain's timed looks, a second apart, after the first.
constexpr auto told_once_within = 2500ms;

// What the drain says within `wait`, with a line written into the channel and read back every few
// ms meanwhile where `busy`; and how long it took to say it.
std::pair<std::string, std::chrono::milliseconds> awaited_line(Drain& drain, const Fd& writer, bool busy,
                                                               std::chrono::milliseconds wait) {
    const auto start = Clock::now();
    std::string said;
    for (int lines = 0; said.empty() && Clock::now() < start + wait; ++lines) {
        EXPECT_EQ(drain.wait(0ms), -1) << "the drain ended: " << describe(drain.wait(0ms));
        if (drain.wait(0ms) != -1) break;
        if (busy) {
            const std::string line = "line " + std::to_string(lines) + "\n";
            write_all(writer.get(), line);
            EXPECT_EQ(read_up_to(drain.out.get(), line.size()), line) << "lost while the path was replaced";
        }
        said = drain.said(busy ? 1ms : 100ms);
    }
    return {said, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

TEST_P(Replaced, IsToldOnceAndTheChannelDrainedOn) {
    const ReplacedCase& c = GetParam();
    Sandbox sandbox;
    c.prepare(sandbox);
    Drain drain(sandbox);
    Fd writer = sandbox.writer();
    write_all(writer.get(), "before\n");
    ASSERT_EQ(read_up_to(drain.out.get(), 7), "before\n");
    if (c.replace) c.replace(sandbox);

    // An emulator's drain may be slow to wake.
    const auto told_within = build().runner.empty() ? c.told_within : 5 * c.told_within;
    const std::string told =
        "pipedrain: 1_to_1_fifo: removed or replaced: drains on the channel it opened; writers that open the path now "
        "reach no drain until one starts on the channel there\n";
    auto [said, after] = awaited_line(drain, writer, c.busy, c.replace ? patience : told_once_within);
    if (!c.replace) {
        EXPECT_EQ(said, "") << "told of a path that still names the channel";
    } else {
        ASSERT_EQ(said, told) << "nothing said for " << patience.count() << " s after the path was replaced";
        EXPECT_LE(after.count(), told_within.count()) << "told late";
        if (c.restore) {
            c.restore(sandbox);
            std::tie(said, after) = awaited_line(drain, writer, c.busy, patience);
            EXPECT_EQ(said, "pipedrain: 1_to_1_fifo: named again; draining it\n") << "the last line is untrue";
            EXPECT_LE(after.count(), told_within.count()) << "told late";
        }
        // Once: nothing more while it goes on, its writers reaching it as before.
        EXPECT_EQ(drain.said(told_once_within), "");
        write_all(writer.get(), "after\n");
        EXPECT_EQ(read_up_to(drain.out.get(), 6), "after\n") << "lost once the path was replaced";
    }
    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    EXPECT_EQ(drain.errors(), "");
}

void make_channel(const Sandbox& s) { s.make_fifo(); }

// The channel renamed away (rename_away), put back at the path.
void rename_back(const Sandbox& s) { ASSERT_EQ(rename(s.path("kept").c_str(), s.channel().c_str()), 0); }

// The channel "fifo", behind a symbolic link at the path.
void link_channel(const Sandbox& s) {
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", s.channel().c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Replaced,
    ::testing::Values(ReplacedCase{"removed_while_idle", make_channel,
                                   [](auto& s) { ASSERT_EQ(unlink(s.channel().c_str()), 0); }, false},
                      // rm -f /tmp/1_to_1_fifo; mkfifo /tmp/1_to_1_fifo
                      ReplacedCase{"replaced_by_a_new_fifo_while_busy", make_channel,
                                   [](auto& s) {
                                       ASSERT_EQ(unlink(s.channel().c_str()), 0);
                                       s.make_fifo();
                                   },
                                   true},
                      ReplacedCase{"renamed_over_by_another_fifo_while_idle", make_channel,
                                   [](auto& s) {
                                       ASSERT_EQ(mkdir(s.path("elsewhere").c_str(), 0755), 0);
                                       ASSERT_EQ(mkfifo(s.path("elsewhere/fifo").c_str(), 0600), 0);
                                       ASSERT_EQ(rename(s.path("elsewhere/fifo").c_str(), s.channel().c_str()), 0);
                                   },
                                   false},
                      ReplacedCase{"renamed_away_while_busy", make_channel, rename_away, true},
                      ReplacedCase{"renamed_away_and_back_while_idle", make_channel, rename_away, false, rename_back},
                      ReplacedCase{"renamed_away_and_back_while_busy", make_channel, rename_away, true, rename_back},
                      ReplacedCase{"kept_behind_a_symbolic_link_while_busy", link_channel, nullptr, true},
                      // The link changes, the channel does not: the drain looks at the path each second.
                      ReplacedCase{"behind_a_symbolic_link_pointed_elsewhere_while_idle", link_channel,
                                   [](auto& s) {
                                       ASSERT_EQ(mkfifo(s.path("other").c_str(), 0600), 0);
                                       ASSERT_EQ(symlink("other", s.path("link").c_str()), 0);
                                       ASSERT_EQ(rename(s.path("link").c_str(), s.channel().c_str()), 0);
                                   },
                                   false, nullptr, 1500ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
