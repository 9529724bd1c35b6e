// SPDX-License-Identifier: BSD-2-Clause
// How a stop ends the built drain: within its bound while busy, at once when the last writer has
// left, after the quiet moment on an idle channel held open; a backlog left while it was frozen,
// and a writer's last lines after the stop, handed on whole; stops that its parent ignored left
// ignored; plainly and as the first process of a PID namespace, losing nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// Stops the drain with SIGSTOP in a wait in ppoll(2), which it comes to only once it has opened
// and sized the channel: true once it has stopped there.
bool frozen_waiting(Drain& drain) {
    for (auto deadline = Clock::now() + patience; frozen(drain); std::this_thread::sleep_for(1ms)) {
        if (stopped_in(drain.pid()) == SYS_ppoll) return true;
        if (Clock::now() > deadline) return false;
        drain.signal(SIGCONT);
    }
    return false;
}

// Stops the drain with SIGSTOP, at work if it can be caught so within a second: between two calls
// or in one that moves bytes, rather than in a wait in ppoll(2), where a stop lands in any case. A
// drain that keeps waiting (on a consumer or a writer slower than it) is left stopped where it
// waits, as it is once `may_go_on` says no: each try lets it copy a little more, and the test must
// keep enough of what its writer sends to fill the channel once more.
void stop_at_work(Drain& drain, const std::function<bool()>& may_go_on) {
    for (auto deadline = Clock::now() + 1s;; std::this_thread::sleep_for(100us)) {
        drain.signal(SIGSTOP);
        long call = -2;
        for (auto stopped_by = Clock::now() + patience; call == -2 && Clock::now() < stopped_by;) {
            std::this_thread::sleep_for(100us);
            call = stopped_in(drain.pid());
        }
        if (call != SYS_ppoll || Clock::now() > deadline || !may_go_on()) return;
        drain.signal(SIGCONT);
    }
}

// Stopped while a writer streams and stays ahead, the channel full: the drain goes on copying for no
// longer than its bound, and ends by the signal it was sent; every byte taken is in the output,
// every byte not taken is still in the channel. The test holds the channel, so that no end of input
// comes; into a pipe or a socket its consumer reads at a modest pace, so that the writer stays ahead
// until the bound ends the drain.
class Stop : public ::testing::TestWithParam<std::tuple<Output, int>> {};

TEST_P(Stop, EndsWithinTheBoundWhileBusyAndLosesNothing) {
    auto [kind, sig] = GetParam();
    constexpr size_t total = size_t{64} << 20;
    const std::string bytes = pattern(total);
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();        // keeps what the drain leaves
    Sink sink(sandbox, kind, false, O_DSYNC);  // a file slower than the writer, where the disk is real
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});

    Consumer consumer(sink.read_back.get(), 2ms);
    pid_t writer = start_writer(sandbox, bytes);
    // The drain ends first, then its output, so that the consumer ends.
    auto finish = [&] {
        drain.ended_within(0ms);
        sink.fd = Fd{};
        consumer.join();
    };
    OnExit cleanup([&] {
        finish();
        kill(writer, SIGKILL);
        reap(writer);
    });

    auto delivered_so_far = [&] {
        struct stat st {};
        if (!sink.file.empty()) return stat(sink.file.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
        // What the consumer has not read yet is out too; asked before the count, so that a read in
        // between counts twice rather than not at all.
        int unread = 0;
        ioctl(sink.read_back.get(), FIONREAD, &unread);
        return consumer.count() + unread;
    };
    // True as soon as `done` is, without asking it again: the count above may dip for a moment
    // while the consumer has read bytes that it has not counted yet.
    auto wait_until = [](auto done) {
        for (auto deadline = Clock::now() + patience; !done(); std::this_thread::sleep_for(1ms)) {
            if (Clock::now() > deadline) return false;
        }
        return true;
    };
    ASSERT_TRUE(wait_until([&] { return delivered_so_far() >= size_t{1} << 20; })) << "the drain never got going";

    // Held still while the writer fills the channel, so that it is busy when the stop comes. Full
    // is a few bytes short of its size when the drain took part of a page.
    const int capacity = fcntl(holder.get(), F_GETPIPE_SZ);
    int queued = 0;
    auto channel_full = [&] { return ioctl(holder.get(), FIONREAD, &queued) == 0 && queued > capacity - 8192; };
    drain.signal(SIGSTOP);
    ASSERT_TRUE(wait_until(channel_full)) << "the writer did not fill the channel: " << queued << " of " << capacity;
    // Elsewhere than into a pipe, where the drain outruns the writer and so mostly waits, it is
    // also let go, stopped again at work, and held until the channel is full again: a drain that
    // lets stops in only where it waits would then have to empty the channel first.
    if (kind != Output::pipe) {
        drain.signal(SIGCONT);
        stop_at_work(drain, [&] { return delivered_so_far() < total / 2; });
        ASSERT_TRUE(wait_until(channel_full))
            << "the writer did not fill the channel: " << queued << " of " << capacity;
    }
    const size_t before = delivered_so_far();
    drain.signal(sig);
    drain.signal(SIGCONT);
    // Promptly, where a service manager would wait out its stop timeout.
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(sig));
    finish();
    cleanup.dismiss();

    std::string delivered = sink.file.empty() ? consumer.all() : file_content(sink.file);
    EXPECT_GE(delivered.size(), before);
    // A file may take the rest of the stream within the bound; a paced consumer may not.
    if (sink.file.empty()) {
        EXPECT_LT(delivered.size(), total) << "the drain waited for the writer to finish";
    }
    expect_delivered_or_left(holder, writer, delivered, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    OutputsAndSignals, Stop,
    ::testing::Combine(::testing::Values(Output::pipe, Output::file, Output::append_file, Output::socket),
                       ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
    [](const auto& info) { return name(std::get<0>(info.param)) + "_" + sigabbrev_np(std::get<1>(info.param)); });

// How unshare(1) runs the drain as the first process of a PID namespace of its own, as a container
// runtime runs its entry point: as root, or else in a user namespace of its own. Empty, with
// `why` said, where both are refused.
std::vector<std::string> as_first_process(std::string& why) {
    for (std::vector<std::string> user : {std::vector<std::string>{}, {"--user", "--map-root-user"}}) {
        std::vector<std::string> command{"unshare"};
        command.insert(command.end(), user.begin(), user.end());
        command.insert(command.end(), {"--pid", "--fork", "--kill-child"});
        std::string line;
        for (const auto& word : command) line += word + " ";
        if (std::system((line + "true 2>/dev/null").c_str()) == 0) return command;
    }
    why = "unshare --pid refused here, also in a user namespace of its own";
    return {};
}

// A stop signal that the parent set to be ignored stays ignored: run plainly, and as the first
// process of a PID namespace, where the drain otherwise gives the stops a handler of its own.
class IgnoredStop : public ::testing::TestWithParam<bool> {};

TEST_P(IgnoredStop, StaysIgnored) {
    std::vector<std::string> wrapper;
    if (GetParam()) {
        std::string why;
        wrapper = as_first_process(why);
        if (wrapper.empty()) GTEST_SKIP() << why;
    }
    Sandbox sandbox;
    sandbox.make_fifo();
    Drain drain(sandbox, {.ignored = {SIGINT, SIGTERM, SIGHUP}, .wrapper = wrapper});
    Fd holder = sandbox.hold_channel();
    write_all(holder.get(), "copying");
    ASSERT_EQ(read_up_to(drain.out.get(), 7), "copying");  // and so waiting where a stop lands
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) drain.signal(sig);
    write_all(holder.get(), "still here");
    EXPECT_EQ(read_up_to(drain.out.get(), 10), "still here");
    EXPECT_EQ(drain.wait(200ms), -1);
}

INSTANTIATE_TEST_SUITE_P(Drain, IgnoredStop, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "as_first_process" : "plainly"); });

// Frozen while a writer writes its lines, each acknowledged, and closes, with nothing else holding
// the channel: the stop that comes then hands every line on, and the drain ends as a stop always
// ended it. Plainly and as the first process of a PID namespace, into a file, a pipe and a socket.
// The backlog is more than the pieces of 128 KiB that the drain copies into a file or a socket as
// it wakes to the stop, and less than the channel, enlarged by the test, holds.
// `no_descriptor_left`: the drain may open no descriptor once it has started, as on a system with
// no file left to give; the stop needs none.
void expect_backlog_handed_on(const std::vector<std::string>& wrapper, Output kind, int sig, bool no_descriptor_left) {
    constexpr size_t count = 30000;
    const std::string written = lines(count);
    Sandbox sandbox;
    sandbox.make_fifo();
    Sink sink(sandbox, kind);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get(), .wrapper = wrapper});
    Consumer consumer(sink.read_back.get());
    OnExit cleanup([&] {
        drain.ended_within(0ms);
        sink.fd = Fd{};
    });
    Fd writer = sandbox.writer();
    // Enlarged once the drain has sized the channel, which it may do after the writer's open.
    ASSERT_TRUE(frozen_waiting(drain)) << "the drain did not come to wait for input";
    ASSERT_EQ(fcntl(writer.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    // Never blocking, so that a channel smaller than the backlog fails the test rather than hangs it.
    ASSERT_EQ(fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
    for (size_t n = 0; n < count; ++n) {
        ASSERT_EQ(write(writer.get(), written.data() + n * line_size, line_size), ssize_t{line_size})
            << "line " << n << ": " << strerror(errno);
    }
    writer = Fd{};
    // Its waits in ppoll(2) watch two descriptors, which the limit allows.
    const rlimit standard_streams_only{3, 3};
    if (no_descriptor_left) {
        ASSERT_EQ(prlimit(drain.pid(), RLIMIT_NOFILE, &standard_streams_only, nullptr), 0) << strerror(errno);
    }

    drain.signal(sig);
    drain.signal(SIGCONT);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), !wrapper.empty() ? exited(128 + sig) : killed(sig));
    cleanup.dismiss();
    sink.fd = Fd{};
    std::string delivered = sink.file.empty() ? consumer.all() : file_content(sink.file);
    EXPECT_TRUE(delivered == written) << delivered.size() / line_size << " of " << count << " lines delivered";
}

class Backlog : public ::testing::TestWithParam<std::tuple<bool, Output, int>> {};

TEST_P(Backlog, IsHandedOnBeforeAStopEndsTheDrain) {
    auto [first_process, kind, sig] = GetParam();
    std::vector<std::string> wrapper;
    if (first_process) {
        std::string why;
        wrapper = as_first_process(why);
        if (wrapper.empty()) GTEST_SKIP() << why;
    }
    expect_backlog_handed_on(wrapper, kind, sig, false);
}

INSTANTIATE_TEST_SUITE_P(Stops, Backlog,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Output::file, Output::pipe, Output::socket),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "first_process_" : "plainly_") +
                                    name(std::get<1>(info.param)) + "_" + sigabbrev_np(std::get<2>(info.param));
                         });

class BacklogWithNoDescriptorLeft : public ::testing::TestWithParam<Output> {};

TEST_P(BacklogWithNoDescriptorLeft, IsHandedOnAll) { expect_backlog_handed_on({}, GetParam(), SIGTERM, true); }

INSTANTIATE_TEST_SUITE_P(Stops, BacklogWithNoDescriptorLeft,
                         ::testing::Values(Output::file, Output::pipe, Output::socket),
                         [](const auto& info) { return name(info.param); });

// What a line writer says when it is done: how many lines it was told it wrote, and, where a write
// failed, when that write began and the longest the channel may have gone without a new line
// before it: from the start of one write to the end of the next.
struct LineReport {
    size_t lines = 0;
    bool failed = false;
    Clock::time_point failed_at;
    Clock::duration longest_pause{};
};

// A writer streaming lines as fast as it can, one write(2) each: on SIGTERM it goes on for
// `after`, then closes. It reports through `report`, and exits 1 if a write failed: a line it could
// not hand on.
pid_t start_line_writer(const Sandbox& sandbox, int report, std::chrono::milliseconds after) {
    Fd channel = sandbox.writer();
    pid_t pid = fork();
    if (pid == 0) {
        static volatile sig_atomic_t told = 0;
        signal(SIGTERM, [](int) { told = 1; });
        signal(SIGPIPE, SIG_IGN);
        LineReport said;
        std::optional<Clock::time_point> until;
        auto previous_start = Clock::now();
        for (char line[line_size]; !until || Clock::now() < *until; ++said.lines) {
            if (told != 0 && !until) until = Clock::now() + after;
            put_line(line, said.lines);
            const auto start = Clock::now();
            const bool written = write(channel.get(), line, line_size) == ssize_t{line_size};
            said.longest_pause = std::max(said.longest_pause, (written ? Clock::now() : start) - previous_start);
            previous_start = start;
            if (!written) {
                said.failed = true;
                said.failed_at = start;
                break;
            }
        }
        (void)!write(report, &said, sizeof said);
        _exit(said.failed ? 1 : 0);
    }
    return pid;
}

// An application stopped along with the drain writes its last lines after the stop, for 200 ms
// without a pause, and then closes: every line it was told it wrote is out, and the drain ends by
// its stop. The drain promises that much only to a writer that keeps to its terms: one that pauses
// for its quiet moment (100 ms) or writes past its bound (500 ms), as a loaded machine may make
// this one, may find it gone, and then only the lines that came out are judged: whole and in order.
class WriterAfterStop : public ::testing::TestWithParam<Output> {};

TEST_P(WriterAfterStop, EveryAcknowledgedLineIsOut) {
    Sandbox sandbox;
    sandbox.make_fifo();
    Sink sink(sandbox, GetParam());
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    Consumer consumer(sink.read_back.get());
    Pipe report = make_pipe();
    pid_t writer = start_line_writer(sandbox, report.write.get(), 200ms);
    report.write = Fd{};
    OnExit cleanup([&] {
        kill(writer, SIGKILL);
        reap(writer);
        drain.ended_within(0ms);
        sink.fd = Fd{};
        consumer.join();
    });
    for (auto deadline = Clock::now() + patience;
         (sink.file.empty() ? consumer.count() : file_content(sink.file).size()) < 1000 * line_size;) {
        ASSERT_LT(Clock::now(), deadline) << "nothing came through";
        std::this_thread::sleep_for(1ms);
    }

    const auto stopped = Clock::now();
    drain.signal(SIGTERM);
    kill(writer, SIGTERM);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    const int status = reap(writer, patience);
    LineReport said;
    std::string bytes = read_up_to(report.read.get(), sizeof said);
    ASSERT_EQ(bytes.size(), sizeof said) << "the writer said nothing: " << describe(status);
    memcpy(&said, bytes.data(), sizeof said);
    sink.fd = Fd{};
    cleanup.dismiss();
    std::string delivered = sink.file.empty() ? consumer.all() : file_content(sink.file);
    if (!said.failed) {
        EXPECT_EQ(describe(status), exited(0));
        EXPECT_TRUE(delivered == lines(said.lines))
            << delivered.size() / line_size << " of " << said.lines << " lines delivered";
        return;
    }
    using std::chrono::duration_cast, std::chrono::milliseconds;
    const auto failed_after = duration_cast<milliseconds>(said.failed_at - stopped);
    const auto pause = duration_cast<milliseconds>(said.longest_pause);
    // Within a few milliseconds of either, as the drain's clock, read to the millisecond, may be.
    EXPECT_TRUE(failed_after >= 490ms || pause >= 90ms)
        << "a write failed " << failed_after.count() << " ms after the stop, with no pause longer than "
        << pause.count() << " ms before it: the drain was gone before its bound";
    const size_t out = delivered.size() / line_size;
    EXPECT_LE(out, said.lines);
    EXPECT_TRUE(delivered == lines(out)) << "of " << out << " lines out, some are torn or out of order";
}

INSTANTIATE_TEST_SUITE_P(Outputs, WriterAfterStop, ::testing::Values(Output::pipe, Output::file),
                         [](const auto& info) { return name(info.param); });

// Where something else holds the channel, as the service's socket does, no end of input comes: on
// an idle channel, the quiet moment (100 ms) ends the drain, well before its bound (500 ms). A
// loaded machine may delay one drain past the bound, but not each of three in turn.
TEST(Drain, AStopOnAnIdleHeldChannelEndsItAfterTheQuietMoment) {
    auto fastest = Clock::duration::max();
    for (int round = 0; round < 3 && fastest >= 400ms; ++round) {
        Sandbox sandbox;
        sandbox.make_fifo();
        Fd holder = sandbox.hold_channel();
        Drain drain(sandbox);
        write_all(holder.get(), "idle now");
        ASSERT_EQ(read_up_to(drain.out.get(), 8), "idle now");

        const auto stopped = Clock::now();
        drain.signal(SIGTERM);
        ASSERT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
        fastest = std::min(fastest, Clock::now() - stopped);
        EXPECT_EQ(read_up_to(holder.get(), 1, 0ms), "");
    }
    EXPECT_LT(fastest, 400ms) << "an idle channel held the drain to its bound, "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()
                              << " ms at the fastest";
}

// With nothing else holding the channel, a stop after the last writer has closed ends the drain at
// once: it lets go of its own hold, so that the end of the input shows, where a hold kept would
// have it wait out the quiet moment (100 ms). A drain that keeps its hold never ends sooner; a
// loaded machine may delay one drain that lets go, but not each of three in turn.
TEST(Drain, AStopAfterTheLastWriterHasLeftEndsItAtOnce) {
    auto fastest = Clock::duration::max();
    for (int round = 0; round < 3 && fastest >= 50ms; ++round) {
        Sandbox sandbox;
        sandbox.make_fifo();
        Drain drain(sandbox);
        write_all(sandbox.writer().get(), "last words");  // opened, written and closed
        ASSERT_EQ(read_up_to(drain.out.get(), 10), "last words");

        const auto stopped = Clock::now();
        drain.signal(SIGTERM);
        ASSERT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
        fastest = std::min(fastest, Clock::now() - stopped);
    }
    EXPECT_LT(fastest, 50ms) << "a stop with no writer left waited for more input, "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()
                             << " ms at the fastest";
}

// Where the kernel spares the first process of a PID namespace every signal left at its default
// action, the drain there still ends at once on each stop, whatever it is doing: with the status a
// shell or a container runtime reports for a death by that signal, having lost nothing.
enum class State { waiting, blocked_output, busy };

std::string name(State state) {
    constexpr const char* names[] = {"waiting", "blocked_output", "busy"};
    return names[static_cast<int>(state)];
}

class AsFirstProcess : public ::testing::TestWithParam<std::tuple<State, int>> {};

TEST_P(AsFirstProcess, AStopEndsItAtOnceAndLosesNothing) {
    auto [state, sig] = GetParam();
    std::string why;
    std::vector<std::string> wrapper = as_first_process(why);
    if (wrapper.empty()) GTEST_SKIP() << why;
    // Waiting: all of it is out. Blocked: more than the channel and the output hold. Busy: more
    // than the drain moves between getting going and the stop, by far.
    const size_t size = state == State::waiting          ? 4096
                        : state == State::blocked_output ? size_t{4} << 20
                                                         : size_t{64} << 20;
    const std::string bytes = pattern(size);
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    Drain drain(sandbox, {.wrapper = wrapper});
    pid_t writer = start_writer(sandbox, bytes);

    std::string delivered;
    std::optional<Consumer> consumer;
    if (state == State::waiting) {
        delivered = read_up_to(drain.out.get(), size);
        ASSERT_EQ(delivered.size(), size);
    } else if (state == State::blocked_output) {
        delivered = read_up_to(drain.out.get(), 1);
        ASSERT_EQ(delivered.size(), 1U);
        std::this_thread::sleep_for(300ms);  // for the output to fill
    } else {
        consumer.emplace(drain.out.get());
    }
    // The drain ends first, then its output, so that the consumer ends.
    auto finish = [&] {
        drain.ended_within(0ms);
        if (consumer) delivered = consumer->all();
    };
    OnExit cleanup([&] {
        finish();
        kill(writer, SIGKILL);
        reap(writer);
    });
    for (auto deadline = Clock::now() + patience; consumer && consumer->count() < size_t{1} << 20;) {
        ASSERT_LT(Clock::now(), deadline) << "the drain never got going";
        std::this_thread::sleep_for(1ms);
    }

    const size_t before = consumer ? consumer->count() : 0;
    drain.signal(sig);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), exited(128 + sig))
        << "as the first process of a PID namespace";
    finish();
    cleanup.dismiss();
    if (state == State::busy) {
        ASSERT_LT(before, size) << "the writer ran out before the stop";
    }
    fcntl(drain.out.get(), F_SETFL, O_NONBLOCK);
    delivered += read_up_to(drain.out.get(), size, 200ms);
    expect_delivered_or_left(holder, writer, delivered, bytes);
}

INSTANTIATE_TEST_SUITE_P(StatesAndSignals, AsFirstProcess,
                         ::testing::Combine(::testing::Values(State::waiting, State::blocked_output, State::busy),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                             return name(std::get<0>(info.param)) + "_" + sigabbrev_np(std::get<1>(info.param));
                         });

}  // namespace
