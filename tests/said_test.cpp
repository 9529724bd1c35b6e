// SPDX-License-Identifier: BSD-2-Clause
// What the built drain says on standard error never enters the stream it copies, a standard error
// that takes nothing holds neither the copy nor a stop, and one that cannot take a line (a pipe
// whose reader has gone, a full device, closed) leaves the exit status a failure's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;

// Standard error that is no place for the drain's lines: closed, or the stream itself (`>>log 2>&1`,
// or the channel, through which a line would come round into the output). Once the path is moved
// away, the log holds exactly what the writers wrote; and the drain's own descriptors never take a
// closed standard stream's number, where a line meant for it would go.
struct QuietCase {
    const char* name;
    bool close_stdin, close_stderr;
    std::function<int(const Fd& log, const Fd& holder)> stderr_fd;  // nullptr: the harness's pipe
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class Quiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(Quiet, NothingSaidEntersTheStream) {
    const QuietCase& c = GetParam();
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    Sink log(sandbox, Output::append_file);
    Drain drain(sandbox, {.stdout_fd = log.fd.get(),
                          .stderr_fd = c.stderr_fd ? c.stderr_fd(log.fd, holder) : -1,
                          .close_stdin = c.close_stdin,
                          .close_stderr = c.close_stderr});
    Fd writer = sandbox.writer();
    std::string written = "before\n";
    write_all(writer.get(), written);
    ASSERT_EQ(log.shown(written.size()), written);
    for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
        const bool closed = fd == STDIN_FILENO ? c.close_stdin : c.close_stderr;
        const std::string path = "/proc/" + std::to_string(drain.pid()) + "/fd/" + std::to_string(fd);
        if (closed) {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "the drain made a descriptor " << fd;
        }
    }
    rename_away(sandbox);
    // Past the drain's look, which is told at once, while lines stream.
    for (int i = 0; i < 30; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        write_all(writer.get(), line);
        written += line;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(log.shown(written.size()), written);
    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    EXPECT_EQ(file_content(log.file), written);
}

INSTANTIATE_TEST_SUITE_P(Said, Quiet,
                         ::testing::Values(QuietCase{"stdin_and_stderr_closed", true, true, nullptr},
                                           QuietCase{"stderr_the_log", false, false,
                                                     [](const Fd& log, const Fd&) { return log.get(); }},
                                           QuietCase{"stderr_the_channel", false, false,
                                                     [](const Fd&, const Fd& holder) { return holder.get(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard error that takes nothing (a full pipe nobody reads, a full socket, a terminal stopped by
// Ctrl-S): the drain's line, once the path is moved away, never holds the copy, which goes on, nor
// a stop. Unprivileged, the drain cannot open root's pipe or terminal anew.
class StalledErrors : public ::testing::TestWithParam<std::tuple<Output, bool>> {};

TEST_P(StalledErrors, NeverHoldTheCopyNorAStop) {
    auto [kind, unprivileged] = GetParam();
    Sandbox sandbox;
    sandbox.make_fifo(0666);
    Sink errors(sandbox, kind);
    if (kind == Output::terminal) {
        ASSERT_EQ(tcflow(errors.fd.get(), TCOOFF), 0) << strerror(errno);
    } else {
        // Full: what the drain shares stays blocking.
        fcntl(errors.fd.get(), F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'e');
        while (write(errors.fd.get(), chunk.data(), chunk.size()) > 0) {
        }
        fcntl(errors.fd.get(), F_SETFL, 0);
    }
    Drain drain(sandbox, {.stderr_fd = errors.fd.get(), .unprivileged = unprivileged});
    Fd writer = sandbox.writer();
    write_all(writer.get(), "before\n");
    ASSERT_EQ(read_up_to(drain.out.get(), 7), "before\n");
    rename_away(sandbox);
    for (int i = 0; i < 30; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        write_all(writer.get(), line);
        ASSERT_EQ(read_up_to(drain.out.get(), line.size(), 2s), line) << "the copy waited on standard error";
        std::this_thread::sleep_for(10ms);
    }
    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.stopped_within(stop_bound())), killed(SIGTERM));
    if (kind == Output::terminal) tcflow(errors.fd.get(), TCOON);
}

INSTANTIATE_TEST_SUITE_P(Said, StalledErrors,
                         ::testing::Combine(::testing::Values(Output::pipe, Output::socket, Output::terminal),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return name(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_unprivileged" : "");
                         });

// A drain that fails, refused its channel or failing on its output, ends with status 1 whatever
// standard error is, never by SIGPIPE: a pipe whose reader left, before the drain started or while
// it runs, fails the line's write, and a service manager counts a death by SIGPIPE as a clean end
// (systemd's Restart=on-failure would leave the drain down). A full device or a closed standard
// error takes no line either. Standard output that is full, a device or a file on a full tmpfs
// (mounted in a mount namespace of the test's own, so that it goes with it), fails once a writer
// writes, so that the reader can leave while the drain runs.
enum class Failure { no_channel, output_full_device, output_full_file };
enum class Errors { reader_gone, reader_leaves, full_device, closed };

struct FailureCase {
    Failure failure;
    Errors errors;
};

std::string name(const FailureCase& c) {
    constexpr const char* failures[] = {"no_channel", "output_full_device", "output_full_file"};
    constexpr const char* errors[] = {"reader_gone", "reader_leaves", "full_device", "closed"};
    return std::string(failures[static_cast<int>(c.failure)]) + "_stderr_" + errors[static_cast<int>(c.errors)];
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << name(c); }

class FailedDrain : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedDrain, EndsWithStatusOneWhateverStandardErrorIs) {
    const FailureCase& c = GetParam();
    Sandbox sandbox;
    std::string full = sandbox.path("full");
    if (c.failure == Failure::output_full_file) {
        if (geteuid() != 0) GTEST_SKIP() << "not root, which mounting a file system needs";
        if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
        ASSERT_EQ(mount("none", full.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    }
    OnExit unmount([&] {
        if (c.failure == Failure::output_full_file) umount2(full.c_str(), MNT_DETACH);
    });
    Fd output;
    if (c.failure == Failure::output_full_device) output = Fd{open("/dev/full", O_WRONLY | O_CLOEXEC)};
    if (c.failure == Failure::output_full_file) {
        output = Fd{open((full + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        Fd filler{open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        const std::string chunk(4096, 'f');
        while (write(filler.get(), chunk.data(), chunk.size()) > 0) {
        }
    }
    if (c.failure != Failure::no_channel) {
        ASSERT_TRUE(output.valid()) << strerror(errno);
        sandbox.make_fifo();
    }

    Pipe errors = make_pipe();
    if (c.errors == Errors::reader_gone) errors.read = Fd{};
    Fd full_device{open("/dev/full", O_WRONLY | O_CLOEXEC)};
    Drain drain(sandbox, {.stdout_fd = output.valid() ? output.get() : -1,
                          .stderr_fd = c.errors == Errors::full_device ? full_device.get() : errors.write.get(),
                          .close_stderr = c.errors == Errors::closed});
    if (c.failure != Failure::no_channel) {
        // Once the drain holds the channel it has readied its lines for standard error.
        Fd writer = sandbox.writer();
        if (c.errors == Errors::reader_leaves) errors.read = Fd{};
        write_all(writer.get(), "no room for this\n");
    }
    const int status = drain.wait(patience);
    ASSERT_NE(status, -1) << "the drain did not end";
    EXPECT_EQ(describe(status), exited(1));
}

// A reader can leave while the drain runs only where it fails later than at its start: on its
// output, once a writer writes.
std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases;
    for (Failure failure : {Failure::no_channel, Failure::output_full_device, Failure::output_full_file}) {
        for (Errors errors : {Errors::reader_gone, Errors::reader_leaves, Errors::full_device, Errors::closed}) {
            if (errors != Errors::reader_leaves || failure != Failure::no_channel) {
                cases.push_back({failure, errors});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Said, FailedDrain, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return name(info.param); });

}  // namespace
