// SPDX-License-Identifier: BSD-2-Clause
// The path ceasing to name the running drain's channel, or naming it again: the drain says so once
// and in time, and drains on the channel it opened, losing nothing.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// The path ceases to name the drain's channel while it runs (a script's `rm -f; mkfifo`, a cleaner,
// a mistaken `mv`, a file system mounted over its directory, a FIFO bound over it): writers that
// open the path no longer reach it. The drain says so once, whether writers stream or nothing
// comes, within 100 ms where the kernel tells it of the change, and goes on draining the channel it
// opened, whose writers lose nothing; should the path name the channel again, also through a
// symbolic link or once the mount is gone, it says that once more, so that its last line tells how
// things stand. A stop ends it as ever. A path that still names the channel, through a symbolic
// link too, is never told; what changes nothing of the channel's (a link pointed elsewhere, a new
// link to it where the path named nothing) is told within about a second.
struct ReplacedCase {
    const char* name;
    std::function<void(const Sandbox&)> prepare;            // before the drain starts; the channel is there
    std::function<void(const Sandbox&)> replace;            // nullptr: the path keeps naming the channel
    bool busy;                                              // a line written and read back every few ms
    std::function<void(const Sandbox&)> restore = nullptr;  // once told, names the channel again
    std::chrono::milliseconds told_within = 100ms;
    std::chrono::milliseconds named_again_within = 100ms;
    // While it runs, before `replace`: a change after which the path names the channel still.
    std::function<void(const Sandbox&)> keep = nullptr;
    bool mounts = false;  // in a mount namespace of the test's own, as root
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class Replaced : public ::testing::TestWithParam<ReplacedCase> {};

const std::string told_line =
    "pipedrain: 1_to_1_fifo: removed or replaced: drains on the channel it opened; writers that open the path now "
    "reach no drain until one starts on the channel there\n";
const std::string named_again_line = "pipedrain: 1_to_1_fifo: named again; draining it\n";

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
    if (c.mounts) {
        if (const std::string why = own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
    }
    Sandbox sandbox;
    // What the case mounted over the sandbox's directory or its channel, gone before the sandbox is.
    const OnExit unmount([&] {
        if (!c.mounts) return;
        umount2(sandbox.channel().c_str(), MNT_DETACH);
        umount2(sandbox.path().c_str(), MNT_DETACH);
    });
    c.prepare(sandbox);
    Drain drain(sandbox);
    Fd writer = sandbox.writer();
    write_all(writer.get(), "before\n");
    ASSERT_EQ(read_up_to(drain.out.get(), 7), "before\n");
    if (c.keep) {
        c.keep(sandbox);
        EXPECT_EQ(drain.said(300ms), "") << "told of a path that still names the channel";
    }
    if (c.replace) c.replace(sandbox);

    // An emulator's drain may be slow to wake.
    const int slower = build().runner.empty() ? 1 : 5;
    const auto told_within = slower * c.told_within;
    auto [said, after] = awaited_line(drain, writer, c.busy, c.replace ? patience : told_once_within);
    if (!c.replace) {
        EXPECT_EQ(said, "") << "told of a path that still names the channel";
    } else {
        ASSERT_EQ(said, told_line) << "nothing said for " << patience.count() << " s after the path was replaced";
        EXPECT_LE(after.count(), told_within.count()) << "told late";
        if (c.restore) {
            c.restore(sandbox);
            std::tie(said, after) = awaited_line(drain, writer, c.busy, patience);
            EXPECT_EQ(said, named_again_line) << "the last line is untrue";
            EXPECT_LE(after.count(), (slower * c.named_again_within).count()) << "told late";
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

// The channel, swapped for a symbolic link to it: a second name for it first, "fifo", then the
// link renamed over the path, so that the path names the channel throughout.
void swap_for_a_link(const Sandbox& s) {
    ASSERT_EQ(link(s.channel().c_str(), s.path("fifo").c_str()), 0);
    ASSERT_EQ(symlink("fifo", s.path("link").c_str()), 0);
    ASSERT_EQ(rename(s.path("link").c_str(), s.channel().c_str()), 0);
}

// The symbolic link at the path, pointed at another FIFO, "other".
void point_elsewhere(const Sandbox& s) {
    ASSERT_EQ(mkfifo(s.path("other").c_str(), 0600), 0);
    ASSERT_EQ(symlink("other", s.path("link").c_str()), 0);
    ASSERT_EQ(rename(s.path("link").c_str(), s.channel().c_str()), 0);
}

// The channel renamed away (rename_away), named again by a symbolic link at the path.
void link_back(const Sandbox& s) { ASSERT_EQ(symlink("kept", s.channel().c_str()), 0); }

// A file system mounted over the sandbox's directory, as over /tmp: the path there names nothing.
void mount_over_directory(const Sandbox& s) {
    ASSERT_EQ(mount("pipedrain-test", s.path().c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
}

// Another FIFO bound over the path.
void bind_over_path(const Sandbox& s) {
    ASSERT_EQ(mkfifo(s.path("other").c_str(), 0600), 0);
    ASSERT_EQ(mount(s.path("other").c_str(), s.channel().c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
}

void unmount(const std::string& path) { ASSERT_EQ(umount(path.c_str()), 0) << strerror(errno); }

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
                                   false, nullptr, 1500ms},
                      // The path names the channel through a link, which the kernel does not watch.
                      ReplacedCase{.name = "swapped_for_a_symbolic_link_then_pointed_elsewhere_while_idle",
                                   .prepare = make_channel,
                                   .replace = point_elsewhere,
                                   .busy = false,
                                   .told_within = 1500ms,
                                   .keep = swap_for_a_link},
                      // A new link to the channel touches nothing of it either.
                      ReplacedCase{.name = "removed_then_restored_as_a_symbolic_link_while_idle",
                                   .prepare = make_channel,
                                   .replace = rename_away,
                                   .busy = false,
                                   .restore = link_back,
                                   .named_again_within = 1500ms},
                      ReplacedCase{.name = "removed_then_restored_as_a_symbolic_link_while_busy",
                                   .prepare = make_channel,
                                   .replace = rename_away,
                                   .busy = true,
                                   .restore = link_back,
                                   .named_again_within = 1500ms},
                      ReplacedCase{.name = "under_a_file_system_mounted_over_its_directory_while_idle",
                                   .prepare = make_channel,
                                   .replace = mount_over_directory,
                                   .busy = false,
                                   .restore = [](auto& s) { unmount(s.path()); },
                                   .mounts = true},
                      ReplacedCase{.name = "under_a_fifo_bound_over_the_path_while_busy",
                                   .prepare = make_channel,
                                   .replace = bind_over_path,
                                   .busy = true,
                                   .restore = [](auto& s) { unmount(s.channel()); },
                                   .mounts = true}),
    [](const auto& info) { return std::string(info.param.name); });

// While nothing changes, an idle drain sleeps: the kernel wakes it only for a change, and once it
// has looked it sleeps on, also once the path names the channel again, directly, or after a mount
// elsewhere. Only while the path is a symbolic link, which the kernel cannot watch, does it wake,
// once a second.
struct IdleCase {
    const char* name;
    std::function<void(const Sandbox&)> prepare;  // before the drain starts
    // While it runs, one after the other: each change and what the drain says of it.
    std::vector<std::pair<std::function<void(const Sandbox&)>, std::string>> changes;
    long most_wakes;  // in the 2.5 s after
    bool mounts = false;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class Idle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(Idle, SleepsWhileNothingChanges) {
    const IdleCase& c = GetParam();
    if (c.mounts) {
        if (const std::string why = own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
    }
    Sandbox sandbox;
    const OnExit unmount([&] {
        if (c.mounts) umount2(sandbox.path("elsewhere").c_str(), MNT_DETACH);
    });
    c.prepare(sandbox);
    Drain drain(sandbox);
    Fd writer = sandbox.writer();
    write_all(writer.get(), "before\n");
    ASSERT_EQ(read_up_to(drain.out.get(), 7), "before\n");
    for (const auto& [change, line] : c.changes) {
        change(sandbox);
        // The look it takes; a change it says nothing of is given the time of a few.
        std::string said = drain.said(line.empty() ? 300ms : patience);
        EXPECT_EQ(said, line);
    }
    // Settled: what it may still say is said, and its look taken.
    EXPECT_EQ(drain.said(200ms), "");

    const auto window = 2500ms;
    const long wakes_before = voluntary_switches(drain.pid());
    const long ticks_before = processor_ticks(drain.pid());
    std::this_thread::sleep_for(window);
    const long wakes = voluntary_switches(drain.pid()) - wakes_before;
    const long busy_ms = (processor_ticks(drain.pid()) - ticks_before) * 1000 / sysconf(_SC_CLK_TCK);
    EXPECT_LE(wakes, c.most_wakes) << "woken " << wakes << " times in " << window.count() << " ms of nothing";
    // A descriptor that stays readable, never read, never lets it sleep, and shows in the time it takes.
    EXPECT_LE(busy_ms, 30) << "busy for " << busy_ms << " ms of " << window.count() << " ms with nothing to copy";

    write_all(writer.get(), "after\n");
    EXPECT_EQ(read_up_to(drain.out.get(), 6), "after\n");
    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Idle,
    ::testing::Values(
        IdleCase{"named_directly", make_channel, {}, 1},
        IdleCase{"named_again", make_channel, {{rename_away, told_line}, {rename_back, named_again_line}}, 1},
        IdleCase{"named_directly_once_no_longer_a_symbolic_link",
                 link_channel,
                 {{[](auto& s) { ASSERT_EQ(rename(s.path("fifo").c_str(), s.channel().c_str()), 0); }, ""}},
                 1},
        IdleCase{"after_a_mount_elsewhere",
                 make_channel,
                 {{[](auto& s) {
                       ASSERT_EQ(mkdir(s.path("elsewhere").c_str(), 0755), 0);
                       ASSERT_EQ(mount("pipedrain-test", s.path("elsewhere").c_str(), "tmpfs", 0, nullptr), 0)
                           << strerror(errno);
                   },
                   ""}},
                 1,
                 true},
        // One look a second: two or three in the window.
        IdleCase{"behind_a_symbolic_link", link_channel, {}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
