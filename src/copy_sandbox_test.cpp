// SPDX-License-Identifier: BSD-2-Clause
// The engine's copy under a sandbox's system call filter (seccomp) that refuses splice(2) or tee(2)
// with any errno, or kills on them, at the start or only once they move bytes: every byte out once,
// across the refused copy and the next; what an output that fails did not take left in the input;
// and, without tee, the piece in hand written whole before a finish ends.

#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "copy_test_helpers.h"
#include "harness.h"
#include "sys.h"

namespace {

using namespace copy_helpers;
using harness::make_pipe;
using harness::pattern;
using harness::write_all;
using sys::Fd;

using harness::Answer;
using harness::Forbidden;
using harness::SystemCallFilter;

// Puts the filter on the calling process, for good; false where the system has no seccomp.
bool forbid(Forbidden calls, Answer answer) { return SystemCallFilter(calls, answer).apply(); }

// What a sandbox does to splice(2) or tee(2): answers them with an error, whatever it is, or kills
// the caller; `moving_only`: only once they are asked to move bytes, so that the probe at the start
// sees nothing.
struct Sandboxing {
    Forbidden calls;
    Answer answer;  // kill, or else an errno: `error`
    int error = 0;
    bool moving_only = false;
};

std::string name(const Sandboxing& s) {
    std::string answer = name(s.answer);
    if (s.answer != Answer::kill) {
        answer = strerrorname_np(s.error);
        for (char& c : answer) c = static_cast<char>(tolower(c));
    }
    return name(s.calls) + "_" + answer + (s.moving_only ? "_when_moving" : "");
}

using SandboxCase = std::tuple<Sandboxing, Kind>;

class InASandbox : public CopyTest, public ::testing::WithParamInterface<SandboxCase> {};

// The program's copy under the filter hands on every byte once: where the call is refused, whatever
// the errno and whenever the filter answers, the copy goes on another way and hands on all of it
// itself; where the call kills it, it dies before any byte is in hand, and a copy without the filter
// that comes next hands on all of it, repeating nothing.
TEST_P(InASandbox, EveryByteOutOnce) {
    const Sandboxing& sandboxing = std::get<0>(GetParam());
    const Kind kind = std::get<1>(GetParam());
    if (std::string why = harness::no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    const SystemCallFilter filter = sandboxing.answer == Answer::kill
                                        ? SystemCallFilter(sandboxing.calls, Answer::kill)
                                        : SystemCallFilter(sandboxing.calls, sandboxing.error, sandboxing.moving_only);
    const std::string bytes = pattern(1700000);  // several peeks, more than the channel holds
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    Fd consumer;
    Fd out;
    if (kind == Kind::pipe) {
        auto [reader, writer] = make_pipe();
        consumer = std::move(reader), out = std::move(writer);
    }
    if (kind == Kind::socket) std::tie(consumer, out) = make_socketpair();
    if (kind == Kind::file) out = temp_file("");
    if (kind == Kind::append_file) out = temp_file("", O_RDWR | O_APPEND);
    std::string received;
    std::thread consume([&received, &consumer = consumer] {
        if (consumer.valid()) received = drain(consumer.get());
    });
    // A writer of its own, so that no copy in a child holds the channel's writing end.
    const pid_t writer = fork();
    if (writer == 0) {
        feed_until_closed(feeder, bytes);
        _exit(0);
    }
    feeder = Fd{};
    harness::OnExit unblock([&] {
        kill(writer, SIGKILL);
        harness::reap(writer);
        out = Fd{};
        consume.join();
    });

    Outcome sandboxed = in_child(
        [&, &in = in, &out = out] {
            if (!filter.apply()) return CopyResult{CopyEnd::refused, errno};
            Copier copier(in.get(), out.get());
            return copier.run(stops());
        },
        consumer.get());
    if (!sandboxed.failure.empty()) {
        ASSERT_EQ(sandboxing.answer, Answer::kill) << sandboxed.failure;
        ASSERT_EQ(sandboxed.failure, "the copy was killed by " + harness::killed(SIGSYS));
        Outcome next =
            in_child([&, &in = in, &out = out] { return copy(in.get(), out.get(), stops()); }, consumer.get());
        ASSERT_EQ(next.failure, "");
        EXPECT_EQ(next.result.end, CopyEnd::input_ended) << strerror(next.result.error);
    } else {
        ASSERT_NE(sandboxed.result.end, CopyEnd::refused) << "no seccomp here: " << strerror(sandboxed.result.error);
        EXPECT_EQ(sandboxed.result.end, CopyEnd::input_ended) << strerror(sandboxed.result.error);
    }
    unblock.dismiss();
    EXPECT_EQ(harness::describe(harness::reap(writer, harness::patience)), harness::exited(0));
    if (kind == Kind::file || kind == Kind::append_file) received = read_file(out.get());
    out = Fd{};
    consume.join();
    EXPECT_TRUE(received == bytes) << "handed on " << received.size() << " bytes of " << bytes.size();
}

std::string sandbox_case_name(const ::testing::TestParamInfo<SandboxCase>& info) {
    constexpr const char* kinds[] = {"pipe", "socket", "file", "append_file"};
    return name(std::get<0>(info.param)) + "_into_" + kinds[static_cast<int>(std::get<1>(info.param))];
}

// As podman's profile (ENOSYS), systemd's SystemCallErrorNumber= (EPERM), systemd's default (a
// kill), and whatever else a filter may be told to answer.
INSTANTIATE_TEST_SUITE_P(Refusals, InASandbox,
                         ::testing::Combine(::testing::Values(Sandboxing{Forbidden::splice, Answer::enosys, ENOSYS},
                                                              Sandboxing{Forbidden::tee, Answer::enosys, ENOSYS},
                                                              Sandboxing{Forbidden::both, Answer::enosys, ENOSYS},
                                                              Sandboxing{Forbidden::splice, Answer::eperm, EPERM},
                                                              Sandboxing{Forbidden::tee, Answer::eperm, EPERM},
                                                              Sandboxing{Forbidden::both, Answer::eperm, EPERM},
                                                              Sandboxing{Forbidden::splice, Answer::kill},
                                                              Sandboxing{Forbidden::tee, Answer::kill},
                                                              Sandboxing{Forbidden::both, Answer::kill}),
                                            ::testing::Values(Kind::pipe, Kind::file, Kind::socket)),
                         sandbox_case_name);

INSTANTIATE_TEST_SUITE_P(AnyAnswer, InASandbox,
                         ::testing::Combine(::testing::Values(Sandboxing{Forbidden::splice, Answer::eperm, EIO},
                                                              Sandboxing{Forbidden::splice, Answer::eperm, ENOMEM},
                                                              Sandboxing{Forbidden::splice, Answer::eperm, EBADF},
                                                              Sandboxing{Forbidden::splice, Answer::eperm, EFAULT},
                                                              Sandboxing{Forbidden::splice, Answer::eperm, EAGAIN},
                                                              Sandboxing{Forbidden::tee, Answer::eperm, EIO},
                                                              Sandboxing{Forbidden::tee, Answer::eperm, EAGAIN},
                                                              Sandboxing{Forbidden::splice, Answer::eperm, EIO, true},
                                                              Sandboxing{Forbidden::splice, Answer::eperm, EAGAIN,
                                                                         true},
                                                              Sandboxing{Forbidden::tee, Answer::eperm, EIO, true},
                                                              Sandboxing{Forbidden::tee, Answer::eperm, EAGAIN, true},
                                                              Sandboxing{Forbidden::both, Answer::eperm, ENOMEM, true}),
                                            ::testing::Values(Kind::pipe, Kind::file, Kind::append_file, Kind::socket)),
                         sandbox_case_name);

// A sandboxed copy whose output then fails (a file at its size limit) leaves every byte it did not
// write in the input, in order, whether splice was refused at the start or only once it moved bytes.
TEST_F(CopyTest, ASandboxedCopyWhoseOutputFailsLeavesTheRest) {
    if (std::string why = harness::no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    const std::string bytes = pattern(600000);
    constexpr rlim_t limit = 250000;
    for (bool moving_only : {false, true}) {
        SCOPED_TRACE(moving_only ? "splice refused once it moves bytes" : "splice refused at the start");
        auto [in, feeder] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
        ASSERT_EQ(fcntl(in.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
        write_all(feeder.get(), bytes);
        Fd out = temp_file("");
        Outcome outcome = in_child([&, &in = in] {
            const rlimit limited{limit, limit};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limited) != 0 ||
                !SystemCallFilter(Forbidden::splice, ENOSYS, moving_only).apply()) {
                return CopyResult{CopyEnd::refused, errno};
            }
            return copy(in.get(), out.get(), stops());
        });
        ASSERT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.result.end, CopyEnd::output_failed) << strerror(outcome.result.error);
        EXPECT_EQ(outcome.result.error, EFBIG) << strerror(outcome.result.error);
        std::string written = read_file(out.get());
        EXPECT_EQ(written.size(), limit);
        EXPECT_TRUE(written + left_in(in.get()) == bytes)
            << "written " << written.size() << ", the input lost or repeated bytes";
    }
}

// Without tee, what is read from the channel is the only copy there is: a finish whose deadline
// passes while the output takes nothing ends at its deadline all the same, and counts what it could
// not write of the piece in hand, at most a piece; the rest stays in the channel, in order.
TEST_F(CopyTest, WithoutTeeAFinishEndsAtItsDeadlineAndCountsThePieceInHand) {
    if (std::string why = harness::no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    const std::string bytes = pattern(570000);
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    ASSERT_EQ(fcntl(in.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    write_all(feeder.get(), bytes);
    feeder = Fd{};
    auto [consumer, out] = make_socketpair();
    std::string received;
    std::thread consume([&received, &consumer = consumer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well past the deadline
        received = drain(consumer.get());
    });

    Outcome outcome = in_child(
        [&, &in = in, &out = out] {
            if (!forbid(Forbidden::tee, Answer::enosys)) return CopyResult{CopyEnd::refused, errno};
            Copier copier(in.get(), out.get());
            const Finish finish{sys::now_ms() + 100, 100};
            return copier.finish(stops(), finish);
        },
        consumer.get());
    out = Fd{};
    consume.join();
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.result.end, CopyEnd::stopped) << strerror(outcome.result.error);
    EXPECT_LT(received.size(), bytes.size()) << "the finish went on past its deadline";
    const size_t unwritten = outcome.result.unwritten;
    EXPECT_GT(unwritten, 0U) << "nothing in hand: the copy read what it could not write";
    EXPECT_LE(unwritten, size_t{128} << 10) << "more than a piece in hand";
    const std::string left = left_in(in.get());
    ASSERT_EQ(received.size() + unwritten + left.size(), bytes.size()) << "lost more than it counted";
    EXPECT_TRUE(bytes.starts_with(received) && bytes.ends_with(left)) << "out of order";
}

}  // namespace
