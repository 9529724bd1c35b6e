// SPDX-License-Identifier: BSD-2-Clause
// The built drain under a sandbox's system call filter (seccomp) that answers splice(2) or tee(2)
// with whatever errno it was told to: every byte out once, across the drain and the next, and a
// stop within its bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "harness.h"

namespace {

using namespace harness;

std::string file_content(const std::string& path) {
    Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    return fd.valid() ? read_up_to(fd.get(), SIZE_MAX, 0ms) : "";
}

// Numbered lines of a fixed size, each written by one write(2), as an application logs.
constexpr size_t line_size = 14;

std::string lines(size_t count) {
    std::string all;
    all.reserve(count * line_size);
    char line[line_size + 1];
    for (size_t n = 0; n < count; ++n) {
        // Eight digits, whatever the count, so that every line is of the one size.
        snprintf(line, sizeof line, "line %08zu\n", n % 100000000);
        all.append(line, line_size);
    }
    return all;
}

enum class Output { pipe, file, append_file, socket };

std::string name(Output kind) {
    constexpr const char* names[] = {"pipe", "file", "append_file", "socket"};
    return names[static_cast<int>(kind)];
}

// The drain's standard output, and what came out of it, read in a thread of its own where it is a
// pipe or a socket. The test closes `fd` once the drains are done, which ends the reading.
class Sink {
public:
    Sink(const Sandbox& sandbox, Output kind) {
        if (kind == Output::pipe || kind == Output::socket) {
            int fds[2];
            int made =
                kind == Output::pipe ? pipe2(fds, O_CLOEXEC) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
            if (made != 0) throw std::runtime_error(std::string("output: ") + strerror(errno));
            // A socket's either end reads and writes; a pipe's first is its read end.
            fd = Fd{fds[1]};
            Fd read_end{fds[0]};
            reader_ = std::thread([this, read_end = std::move(read_end)] {
                char chunk[65536];
                for (ssize_t n; (n = read(read_end.get(), chunk, sizeof chunk)) > 0;) {
                    got_.append(chunk, n);
                    count_ = got_.size();
                }
            });
            return;
        }
        file_ = sandbox.path("out");
        fd = Fd{open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (kind == Output::append_file ? O_APPEND : O_TRUNC),
                     0600)};
    }
    ~Sink() { all(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // How much has come out so far.
    [[nodiscard]] size_t count() const {
        struct stat st {};
        if (file_.empty()) return count_;
        return stat(file_.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    }
    // All that came out: closes the test's end; the drains must be done.
    const std::string& all() {
        fd = Fd{};
        if (reader_.joinable()) reader_.join();
        if (!file_.empty()) got_ = file_content(file_);
        return got_;
    }

    Fd fd;  // the drain's standard output

private:
    std::string file_;
    std::string got_;
    std::atomic<size_t> count_ = 0;
    std::thread reader_;
};

// A filter that answers `call` with `error`: always, or, `moving_only`, only where the call is to
// move bytes, which a probe of the call, asked to move none, cannot see. `copies_on`: the answer is
// one that the drain takes for a refusal and nothing else, whenever it comes, so that it copies on
// the next way until the stop: EINTR with no stop behind it, tried a few times, and EPIPE while
// the output's reader is there.
struct FilterCase {
    Forbidden call;
    int error;
    bool moving_only;
    Output output;
    bool copies_on = false;
};

std::string name(const FilterCase& c) {
    return std::string(c.moving_only ? "moving_" : "") + harness::name(c.call) + "_" + strerrorname_np(c.error) +
           "_into_" + name(c.output);
}

void PrintTo(const FilterCase& c, std::ostream* os) { *os << name(c); }

// A writer streams numbered lines through a channel held open, as the service's socket holds it,
// paced so that it is still streaming when the stop comes. The first drain runs under the filter:
// once it has handed on a part of the stream (or given up on it), a stop, which must end it within
// its bound. The next drain, under no filter, hands on the rest. Across the two, every line is out
// exactly once and in order: none stays in the channel once written, none is lost in hand.
//
// Where the filter answers every call, the drain's probe of splice and tee as it starts sees it:
// the drain copies on without the call, saying nothing, until the stop. Where it answers only the
// calls that move bytes, the drain meets it at work: it may end with one line, exit 1, or copy on,
// or wait (for EAGAIN), but it never spins, and a stop lands within its bound. An EINTR, which the
// drain cannot tell from a signal's at first, is never tried again and again, and an EPIPE never
// taken for a reader that has gone, which would end the drain by SIGPIPE: under either, the drain
// copies on.
class Refusing : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Refusing, EveryLineOutOnceAndTheStopWithinItsBound) {
    const FilterCase& c = GetParam();
    if (std::string why = no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    const SystemCallFilter filter(c.call, c.error, c.moving_only);
    constexpr size_t count = 60000;  // more than the channel holds, written over about 1.5 s
    constexpr size_t lines_at_once = 200;
    const std::string written = lines(count);
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    ASSERT_EQ(fcntl(holder.get(), F_SETFL, 0), 0);  // the writer waits for room
    Sink sink(sandbox, c.output);
    std::atomic<bool> all_written = false;
    std::thread writer([&] {
        for (size_t at = 0; at < written.size(); at += lines_at_once * line_size) {
            write_all(holder.get(), written.substr(at, lines_at_once * line_size));
            std::this_thread::sleep_for(5ms);
        }
        all_written = true;
    });
    // Where a test fails with the writer blocked, the channel is emptied until it is done.
    OnExit cleanup([&] {
        Fd reader{open(sandbox.channel().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        for (char chunk[65536]; !all_written;) (void)!read(reader.get(), chunk, sizeof chunk);
        writer.join();
    });

    Drain first(sandbox, {.stdout_fd = sink.fd.get(), .filter = &filter});
    // A healthy drain hands on the first lines at once; 3 s is more than a loaded machine or an
    // emulator needs for that.
    const size_t part = written.size() / 4;
    for (auto deadline = Clock::now() + 3s; sink.count() < part && Clock::now() < deadline;) {
        if (first.wait(5ms) != -1) break;
    }
    const bool flowed = sink.count() >= part;
    if (!c.moving_only || c.copies_on) {
        EXPECT_TRUE(flowed) << "under the filter the drain handed on " << sink.count() << " bytes";
    }
    // While the writer streams on: the processor time that the drain takes, whether it copies or
    // waits for a call that the filter keeps answering EAGAIN. A spin takes all it is given.
    constexpr auto window = 400ms;
    const long ticks_before = processor_ticks(first.pid());
    std::this_thread::sleep_for(window);
    const long ticks = processor_ticks(first.pid()) - ticks_before;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    EXPECT_LE(ticks * 1000 / ticks_per_second, window.count() / 4)
        << "processor time in " << window.count() << " ms, in ticks of 1/" << ticks_per_second << " s";

    const int ended_itself = first.wait(0ms);
    auto stopped_at = Clock::now();
    first.signal(SIGTERM);
    const int status = first.stopped_within(stop_bound());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at);
    const std::string said = first.errors();
    if (ended_itself != -1) {
        // Only where the filter came at work, and then plainly: what failed, in one line.
        EXPECT_TRUE(c.moving_only && !c.copies_on) << "ended by itself: " << describe(status) << ": " << said;
        EXPECT_EQ(describe(status), exited(1)) << said;
        EXPECT_TRUE(said.starts_with("pipedrain: ") && said.find('\n') == said.size() - 1) << said;
    } else {
        EXPECT_EQ(describe(status), killed(SIGTERM)) << "stopped after " << took.count() << " ms";
        EXPECT_EQ(said, "");
    }

    // The next drain, where the sandbox is lifted, hands on the rest.
    Drain next(sandbox, {.stdout_fd = sink.fd.get()});
    for (auto deadline = Clock::now() + patience; sink.count() < written.size() && Clock::now() < deadline;) {
        if (next.wait(5ms) != -1) break;
    }
    next.signal(SIGTERM);
    EXPECT_EQ(describe(next.stopped_within(stop_bound())), killed(SIGTERM)) << next.errors();
    writer.join();
    cleanup.dismiss();
    const std::string& out = sink.all();
    ASSERT_EQ(out.size(), written.size()) << out.size() / line_size << " lines out of " << count;
    EXPECT_TRUE(out == written) << "out of order, or a line repeated where another is missing";
}

std::vector<FilterCase> filter_cases() {
    std::vector<FilterCase> cases;
    for (Output output : {Output::pipe, Output::file, Output::append_file, Output::socket}) {
        for (int error : {EIO, ENOMEM, EBADF, EFAULT, EAGAIN}) {
            cases.push_back({Forbidden::splice, error, false, output});
            cases.push_back({Forbidden::tee, error, false, output});
            cases.push_back({Forbidden::splice, error, true, output});
        }
        for (Forbidden call : {Forbidden::splice, Forbidden::tee, Forbidden::both}) {
            cases.push_back({call, EINTR, false, output, true});
        }
        for (Forbidden call : {Forbidden::splice, Forbidden::tee}) cases.push_back({call, EINTR, true, output, true});
        for (Forbidden call : {Forbidden::splice, Forbidden::both}) cases.push_back({call, EPIPE, true, output, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, Refusing, ::testing::ValuesIn(filter_cases()),
                         [](const auto& info) { return name(info.param); });

// A file that cannot grow (its size limit, a full file system), where the sandbox refuses splice
// from the start: one line, exit 1, and what the file took plus what is left in the channel is
// exactly what was written, for the next drain to go on from.
struct LimitCase {
    const char* name;
    int error;    // splice's answer
    bool append;  // the file opened to append, already holding a line
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FullOutput : public ::testing::TestWithParam<std::tuple<bool, LimitCase>> {};

TEST_P(FullOutput, FailsPlainlyAndLeavesTheRestInTheChannel) {
    const bool full_file_system = std::get<0>(GetParam());
    const LimitCase& c = std::get<1>(GetParam());
    if (std::string why = no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    const SystemCallFilter filter(Forbidden::splice, c.error);
    const std::string bytes = pattern(size_t{1} << 20);
    const std::string before = c.append ? "already there\n" : "";
    Sandbox sandbox;
    std::string out = sandbox.path("out");
    if (full_file_system) {
        // A small tmpfs, in a mount namespace of the test's own, so that it goes with the test.
        if (geteuid() != 0) GTEST_SKIP() << "not root, which mounting a file system needs";
        if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mkdir(sandbox.path("full").c_str(), 0700), 0);
        ASSERT_EQ(mount("none", sandbox.path("full").c_str(), "tmpfs", 0, "size=300k"), 0) << strerror(errno);
        out = sandbox.path("full/out");
    }
    OnExit unmount([&] {
        if (full_file_system) umount2(sandbox.path("full").c_str(), MNT_DETACH);
    });
    Fd file{open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (c.append ? O_APPEND : O_TRUNC), 0600)};
    ASSERT_TRUE(file.valid()) << strerror(errno);
    write_all(file.get(), before);
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    Drain drain(sandbox, {.stdout_fd = file.get(), .filter = &filter});
    // Limited before the first byte comes: the drain writes nothing until then.
    const rlimit size_limit{600 << 10, 600 << 10};
    if (!full_file_system) {
        ASSERT_EQ(prlimit(drain.pid(), RLIMIT_FSIZE, &size_limit, nullptr), 0) << strerror(errno);
    }
    pid_t writer = start_writer(sandbox, bytes);

    EXPECT_EQ(describe(drain.ended_within(patience)), exited(1));
    EXPECT_EQ(drain.errors(), full_file_system ? "pipedrain: standard output: No space left on device\n"
                                               : "pipedrain: standard output: File too large\n");
    std::string delivered = file_content(out);
    ASSERT_EQ(delivered.substr(0, before.size()), before);
    delivered.erase(0, before.size());
    ASSERT_LT(delivered.size(), bytes.size());
    // The rest, read for as long as it comes; the writer, still stuck once nothing has, fails.
    std::string left;
    while (delivered.size() + left.size() < bytes.size()) {
        std::string more = read_up_to(holder.get(), bytes.size() - delivered.size() - left.size());
        if (more.empty()) break;
        left += more;
    }
    int status = reap(writer, patience);
    EXPECT_EQ(describe(status), exited(0)) << "the writer was still writing";
    EXPECT_EQ(delivered.size() + left.size(), bytes.size())
        << "delivered " << delivered.size() << ", left " << left.size();
    EXPECT_TRUE(delivered + left == bytes) << "delivered " << delivered.size() << ", left " << left.size();
}

INSTANTIATE_TEST_SUITE_P(Limits, FullOutput,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(LimitCase{"splice_EPERM", EPERM, false},
                                                              LimitCase{"splice_EPERM_append", EPERM, true},
                                                              LimitCase{"splice_EIO", EIO, false},
                                                              LimitCase{"splice_EIO_append", EIO, true})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "full_filesystem_" : "size_limit_") +
                                    std::get<1>(info.param).name;
                         });

// Under a sandbox that forbids splice or tee (a seccomp filter), while a writer streams through a
// channel held open as the service's socket holds it: where the call is refused, the drain hands
// on every line itself, saying nothing of it, until a stop ends it; where the call kills it, it
// dies taking nothing, and the drain that comes next hands on every line. None comes out twice.
class Forbidding : public ::testing::TestWithParam<std::tuple<harness::Forbidden, harness::Answer, Output>> {};

TEST_P(Forbidding, EveryLineOutOnceAcrossTheNextDrain) {
    auto [calls, answer, kind] = GetParam();
    if (std::string why = harness::no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    const harness::SystemCallFilter filter(calls, answer);
    constexpr size_t count = 40000;  // several pieces, more than the channel holds
    const std::string written = lines(count);
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    ASSERT_EQ(fcntl(holder.get(), F_SETFL, 0), 0);  // the writer waits for room
    Sink sink(sandbox, kind);
    std::atomic<bool> all_written = false;
    std::thread writer([&] {
        write_all(holder.get(), written);
        all_written = true;
    });
    // Where a test fails with the writer blocked, the channel is emptied until it is done.
    OnExit cleanup([&] {
        Fd reader{open(sandbox.channel().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        for (char chunk[65536]; !all_written;) (void)!read(reader.get(), chunk, sizeof chunk);
        writer.join();
    });

    // Each drain until it ends by itself or has handed on every line; then a stop.
    auto run = [&](const harness::SystemCallFilter* under) {
        Drain drain(sandbox, {.stdout_fd = sink.fd.get(), .filter = under});
        for (auto deadline = Clock::now() + patience; sink.count() < written.size() && Clock::now() < deadline;) {
            if (drain.wait(10ms) != -1) break;
        }
        drain.signal(SIGTERM);
        return std::pair(describe(drain.stopped_within(stop_bound())), drain.errors());
    };
    auto [first, first_said] = run(&filter);
    ASSERT_NE(first, exited(125)) << "the filter could not be applied";
    if (answer == harness::Answer::kill && first == killed(SIGSYS)) {
        auto [next, next_said] = run(nullptr);
        EXPECT_EQ(next, killed(SIGTERM)) << next_said;
    } else {
        EXPECT_EQ(first, killed(SIGTERM));
        EXPECT_EQ(first_said, "");
    }
    writer.join();
    cleanup.dismiss();
    const std::string& out = sink.all();
    EXPECT_TRUE(out == written) << out.size() << " bytes out for " << written.size() << " written";
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, Forbidding,
                         ::testing::Combine(::testing::Values(harness::Forbidden::splice, harness::Forbidden::tee),
                                            ::testing::Values(harness::Answer::eperm, harness::Answer::kill),
                                            ::testing::Values(Output::file, Output::pipe, Output::socket)),
                         [](const auto& info) {
                             return harness::name(std::get<0>(info.param)) + "_" +
                                    harness::name(std::get<1>(info.param)) + "_into_" + name(std::get<2>(info.param));
                         });

}  // namespace
