// SPDX-License-Identifier: BSD-2-Clause
// The built drain's standard output where it is no willing reader: a reader that leaves (Ctrl-C on
// a pipeline among them), an output left non-blocking under a storm of stops and continues, and one
// that cannot take the bytes (closed, read-only, full, the channel itself, a file that cannot grow):
// the drain ends as it should, with one line where it fails, and the channel keeps the rest.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// A reader of standard output that leaves is noticed while the channel is idle, so that the drain
// is gone before the next writer comes: by SIGPIPE, as a write would have ended it, or with one
// line where SIGPIPE is ignored or the output is a terminal that hangs up. A reader that leaves once
// a stop has come, as a pipeline's reader stopped by the same Ctrl-C does, ends the drain by the
// stop instead: here the drain is frozen, the stop and a backlog come, and the reader leaves, so
// that the drain, let go, meets the departed reader as it hands on the backlog.
struct DepartureCase {
    const char* name;
    Output output;
    bool sigpipe_ignored;
    bool after_stop;
    std::string status;
    std::string errors;
};

void PrintTo(const DepartureCase& c, std::ostream* os) { *os << c.name; }

class DepartedReader : public ::testing::TestWithParam<DepartureCase> {};

TEST_P(DepartedReader, EndsTheDrainAsItShould) {
    const DepartureCase& c = GetParam();
    Sandbox sandbox;
    sandbox.make_fifo();
    Sink sink(sandbox, c.output);
    Drain drain(sandbox,
                {.stdout_fd = sink.fd.get(), .ignored = c.sigpipe_ignored ? std::vector{SIGPIPE} : std::vector<int>{}});
    sink.fd = Fd{};
    write_all(sandbox.writer().get(), "first\n");
    EXPECT_EQ(read_up_to(sink.read_back.get(), 6), "first\n");
    if (c.after_stop) {
        ASSERT_TRUE(frozen(drain)) << "the drain did not stop";
        write_all(sandbox.writer().get(), "backlog\n");
        drain.signal(SIGTERM);
    }
    sink.read_back = Fd{};
    if (c.after_stop) drain.signal(SIGCONT);

    EXPECT_EQ(describe(drain.wait()), c.status);
    EXPECT_EQ(drain.errors(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(Outputs, DepartedReader,
                         ::testing::Values(DepartureCase{"pipe", Output::pipe, false, false, killed(SIGPIPE), ""},
                                           DepartureCase{"pipe_sigpipe_ignored", Output::pipe, true, false, exited(1),
                                                         "pipedrain: standard output: Broken pipe\n"},
                                           DepartureCase{"terminal_hangs_up", Output::terminal, false, false, exited(1),
                                                         "pipedrain: standard output: Input/output error\n"},
                                           DepartureCase{"pipe_after_a_stop", Output::pipe, false, true,
                                                         killed(SIGTERM), ""},
                                           DepartureCase{"pipe_after_a_stop_sigpipe_ignored", Output::pipe, true, true,
                                                         killed(SIGTERM), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C on `pipedrain | grep -c line` while a writer streams: both get SIGINT, and grep's leaving
// meets the drain wherever it is in its copy, mostly in the midst of a splice, with the stop held
// off. The drain ends by SIGINT every time, silently. Sent to the drain first and then to grep, so
// that grep never leaves before the stop has come. The moment differs from round to round.
TEST(DepartedReader, CtrlCOnAPipelineEndsTheDrainByTheInterrupt) {
    const std::string stream = lines(size_t{1} << 16);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sandbox sandbox;
        sandbox.make_fifo();
        Pipe pipeline = make_pipe();
        Drain drain(sandbox, {.stdout_fd = pipeline.write.get()});
        pipeline.write = Fd{};
        pid_t grep = fork();
        if (grep == 0) {
            Fd nowhere{open("/dev/null", O_WRONLY | O_CLOEXEC)};
            if (dup2(pipeline.read.get(), STDIN_FILENO) < 0 || dup2(nowhere.get(), STDOUT_FILENO) < 0) _exit(126);
            execlp("grep", "grep", "-c", "line", static_cast<char*>(nullptr));
            _exit(127);
        }
        pipeline.read = Fd{};
        Fd channel = sandbox.writer();
        pid_t writer = fork();
        if (writer == 0) {
            while (write(channel.get(), stream.data(), stream.size()) > 0) {
            }
            _exit(0);
        }
        channel = Fd{};
        OnExit cleanup([&] {
            drain.signal(SIGKILL);
            for (pid_t pid : {grep, writer}) {
                kill(pid, SIGKILL);
                reap(pid);
            }
        });
        std::this_thread::sleep_for(20ms);  // streaming by now

        drain.signal(SIGINT);
        kill(grep, SIGINT);
        EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGINT));
        EXPECT_EQ(drain.errors(), "");
    }
}

TEST(DepartedReader, PipelineEndsWithItsLastConsumer) {
    Sandbox sandbox;
    sandbox.make_fifo();
    int status = -1;
    std::thread pipeline(
        [&] { status = sandbox.shell(shell_command(build().test_program) + " | head -n 1 > head.out"); });
    write_all(sandbox.writer().get(), "one\ntwo\n");
    pipeline.join();
    EXPECT_EQ(describe(status), exited(0));
    EXPECT_EQ(file_content(sandbox.path("head.out")), "one\n");
}

// Standard output left non-blocking, and the drain stopped and continued over and over: it waits
// and goes on, and drops nothing.
class Hostile : public ::testing::TestWithParam<Output> {};

TEST_P(Hostile, SlowOutputAndStopContinueStormLoseNothing) {
    const std::string bytes = pattern(size_t{16} << 20);
    Sandbox sandbox;
    sandbox.make_fifo();
    // A socket stays blocking, as a service manager hands one over, shared with others.
    Sink sink(sandbox, GetParam(), GetParam() != Output::socket);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});

    std::string piped;
    std::thread consume([&] {
        if (!sink.read_back.valid()) return;
        while (piped.size() < bytes.size()) {
            std::string got = read_up_to(sink.read_back.get(), 16384, patience);
            if (got.empty()) break;
            piped += got;
            std::this_thread::sleep_for(50us);
        }
    });
    std::atomic<bool> streaming = true;
    std::thread storm([&] {
        while (streaming) {
            drain.signal(SIGSTOP);
            std::this_thread::sleep_for(200us);
            drain.signal(SIGCONT);
            std::this_thread::sleep_for(200us);
        }
    });
    pid_t writer = start_writer(sandbox, bytes);
    EXPECT_EQ(describe(reap(writer, 3 * patience)), exited(0)) << "the drain stopped taking the stream";
    consume.join();
    streaming = false;
    storm.join();
    drain.signal(SIGCONT);

    if (!sink.file.empty()) {
        for (auto deadline = Clock::now() + patience; file_content(sink.file).size() < bytes.size();) {
            if (Clock::now() > deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        piped = file_content(sink.file);
    }
    EXPECT_TRUE(piped == bytes) << piped.size() << " of " << bytes.size() << " bytes";
    EXPECT_EQ(drain.wait(0ms), -1) << describe(drain.wait(0ms));
}

INSTANTIATE_TEST_SUITE_P(Outputs, Hostile, ::testing::Values(Output::pipe, Output::append_file, Output::socket),
                         [](const auto& info) { return name(info.param); });

// A file that cannot grow (its size limit, a full filesystem): one line, exit 1, and what the file
// took plus what is left in the channel is exactly what was written: the next drain goes on from there.
// The size limit's signal, SIGXFSZ, is left at its default action, which would kill the drain.
struct FullFileCase {
    const char* name;
    const char* run;  // a shell command running the drain as $DRAIN (shell words), output into OUT
    std::string errors;
};

void PrintTo(const FullFileCase& c, std::ostream* os) { *os << c.name; }

class FullFile : public ::testing::TestWithParam<std::tuple<FullFileCase, bool>> {};

TEST_P(FullFile, FailsPlainlyAndLeavesTheRestInTheChannel) {
    const auto& [c, append] = GetParam();
    const std::string bytes = pattern(size_t{1} << 20);
    const std::string before = append ? "already there\n" : "";
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    pid_t writer = start_writer(sandbox, bytes);

    std::string command = "export DRAIN=\"" + shell_command(build().test_program) +
                          "\" OUT=" + (append ? "'>>'" : "'>'") + " BEFORE='" + before + "'; " + c.run;
    int status = sandbox.shell(command);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        kill(writer, SIGKILL);
        reap(writer);
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(describe(status), exited(1));
    EXPECT_EQ(file_content(sandbox.path("err")), c.errors);
    std::string delivered = file_content(sandbox.path("out"));
    ASSERT_EQ(delivered.substr(0, before.size()), before);
    delivered.erase(0, before.size());
    ASSERT_LT(delivered.size(), bytes.size());
    expect_delivered_or_left(holder, writer, delivered, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FullFile,
    ::testing::Combine(
        ::testing::Values(
            FullFileCase{"size_limit", R"(printf "$BEFORE" > out; ulimit -f 600; eval "exec $DRAIN $OUT out 2> err")",
                         "pipedrain: standard output: File too large\n"},
            FullFileCase{"full_filesystem",
                         R"(mkdir full; unshare --mount true 2> /dev/null || exit 77; unshare --mount sh -c '
                             mount -t tmpfs -o size=300k none full || exit 77
                             printf "$BEFORE" > full/out
                             eval "$DRAIN $OUT full/out 2> err"; status=$?
                             cat full/out > out; exit $status')",
                         "pipedrain: standard output: No space left on device\n"}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_append" : "");
    });

// Standard output that cannot take the bytes: one line, exit 1, and the channel keeps what is
// not taken; the channel never takes the number of a closed standard stream.
struct OutputCase {
    const char* name;
    std::function<Fd(const Sandbox&)> output;  // empty: closed
    bool close_stdin;
    bool close_stderr;
    std::string errors;
    std::string waiting = "waiting";  // in the channel before the drain starts
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class BadOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(BadOutput, FailsPlainlyAndLeavesTheChannel) {
    const OutputCase& c = GetParam();
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    if (!c.waiting.empty()) write_all(holder.get(), c.waiting);
    Fd out = c.output ? c.output(sandbox) : Fd{};
    Drain drain(sandbox, {.stdout_fd = out.get(),
                          .close_stdin = c.close_stdin,
                          .close_stdout = !c.output,
                          .close_stderr = c.close_stderr});

    // At once, also with nothing in the channel, rather than waiting for a writer to fail on.
    EXPECT_EQ(describe(drain.ended_within(patience)), exited(1));
    EXPECT_EQ(drain.errors(), c.errors);
    EXPECT_EQ(read_up_to(holder.get(), SIZE_MAX, 100ms), c.waiting) << "taken from the channel";
}

// Opens `path`, relative to the sandbox, with `flags`.
std::function<Fd(const Sandbox&)> opened(const char* path, int flags) {
    return [=](const Sandbox& s) { return Fd{open(path[0] == '/' ? path : s.path(path).c_str(), flags | O_CLOEXEC)}; };
}

// The channel is the drain's own output under another name, a hard link, as the service's
// StandardOutput= might name it.
Fd linked_channel(const Sandbox& s) {
    EXPECT_EQ(link(s.channel().c_str(), s.path("link").c_str()), 0);
    return Fd{open(s.path("link").c_str(), O_WRONLY | O_CLOEXEC)};
}

const std::string channel_is_output = "pipedrain: standard output: is the channel it drains\n";
// Said for what it is, `>&-` or `< file`, with how to give the drain an output.
const std::string output_closed =
    "pipedrain: standard output: is closed; give the drain one: pipedrain > FILE, or | PROGRAM\n";
const std::string output_read_only =
    "pipedrain: standard output: is open for reading only; give the drain one for writing: pipedrain > FILE\n";

INSTANTIATE_TEST_SUITE_P(
    Outputs, BadOutput,
    ::testing::Values(OutputCase{"closed", {}, false, false, output_closed},
                      OutputCase{"closed_with_an_empty_channel", {}, false, false, output_closed, ""},
                      OutputCase{"read_only", opened("/dev/null", O_RDONLY), false, false, output_read_only},
                      OutputCase{"read_only_with_an_empty_channel", opened("/dev/null", O_RDONLY), false, false,
                                 output_read_only, ""},
                      OutputCase{"full", opened("/dev/full", O_WRONLY), false, false,
                                 "pipedrain: standard output: No space left on device\n"},
                      // Were the channel to take a closed stream's number, the message would go into it.
                      OutputCase{"full_with_stderr_closed", opened("/dev/full", O_WRONLY), false, true, ""},
                      OutputCase{"full_with_stdin_and_stderr_closed", opened("/dev/full", O_WRONLY), true, true, ""},
                      // Each byte taken would go back into the channel, for ever.
                      OutputCase{"the_channel_appended_to", opened("1_to_1_fifo", O_WRONLY | O_APPEND), false, false,
                                 channel_is_output},
                      OutputCase{"the_channel_read_and_written", opened("1_to_1_fifo", O_RDWR), false, false,
                                 channel_is_output, ""},
                      OutputCase{"the_channel_under_another_name", linked_channel, false, false, channel_is_output}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
