// SPDX-License-Identifier: BSD-2-Clause
// The engine's copy when a stop comes, and its finish after one: a stop lands right after the piece
// in hand, never between a write and the take of what it wrote, also where the copy would never
// wait; held off while bytes are in hand, it still ends the copy when the reader leaves; and a
// finish ends on a quiet input or at its deadline, asking the system for no descriptor.

#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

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

// A stop that comes between a write and the take of what it wrote must wait for the take: were it
// let in, the next drain would find those bytes in the channel and write them again. Each signal
// of the program's stop set, and after the take it lands at once.
class StopBetweenWriteAndTake : public CopyTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopBetweenWriteAndTake, WaitsForTheTake) {
    const std::string bytes = pattern(300000);  // more than one piece
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    fcntl(in.get(), F_SETPIPE_SZ, 1 << 20);
    write_all(feeder.get(), bytes);
    // Opened to append, so that the program's copy peeks rather than splices.
    Fd out = temp_file("", O_RDWR | O_APPEND);

    pid_t child = fork();
    if (child == 0) {
        static int sig = GetParam();
        Copier copier(in.get(), out.get());
        copier.between_write_and_take = [] { raise(sig); };
        copier.run(stop_signals());
        _exit(0);
    }
    EXPECT_EQ(harness::describe(harness::reap(child, harness::patience)), harness::killed(GetParam()));
    std::string written = read_file(out.get());
    EXPECT_GT(written.size(), 0U);
    EXPECT_LT(written.size(), bytes.size()) << "the stop waited for the input to run dry";
    EXPECT_TRUE(written + left_in(in.get()) == bytes) << "written " << written.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, StopBetweenWriteAndTake, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Splicing into a pipe, a stop that comes during a splice lands right after it, before the input
// runs dry, where the next splices would never meet EAGAIN and so never wait; so does a finish's
// deadline that has passed. Each splice wakes the output's reader, and the kernel then signals the
// mover itself (O_ASYNC, F_SETSIG): a handler empties the output into a file and fills the input
// again, so the stream flows without a wait for as long as the test likes. Its first run raises
// the stop, which comes with the stops held: one left at its default action ends the process, one
// that the program's handler records ends the copy.
namespace spliced {
std::string bytes;  // the whole stream, made by the test before the mover's process starts
size_t fed = 0;
bool stopped = false;
int in_feeder = -1, out_reader = -1, file = -1;
char chunk[65536];

void refill() {
    for (ssize_t n; fed < bytes.size() && (n = write(in_feeder, bytes.data() + fed, bytes.size() - fed)) > 0;) {
        fed += n;
    }
}

extern "C" void flow(int /*sig*/) {
    if (!stopped) stopped = raise(SIGTERM) == 0;
    for (ssize_t n; (n = read(out_reader, chunk, sizeof chunk)) > 0;) {
        if (write(file, chunk, n) != n) _exit(3);
    }
    refill();
}
}  // namespace spliced

enum class Ending { default_stop, recorded_stop, deadline };

std::string name(Ending ending) {
    constexpr const char* names[] = {"default_stop", "recorded_stop", "deadline"};
    return names[static_cast<int>(ending)];
}

void PrintTo(Ending ending, std::ostream* os) { *os << name(ending); }

class SpliceFlowing : public CopyTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SpliceFlowing, EndsBeforeTheInputRunsDry) {
    const Ending ending = GetParam();
    spliced::bytes = pattern(size_t{64} << 20);
    auto [in, feeder] = make_pipe();
    auto [out_reader, out] = make_pipe();
    Fd file = temp_file("");
    for (int fd : {in.get(), feeder.get(), out_reader.get()}) ASSERT_EQ(sys::set_nonblocking(fd), 0);

    pid_t child = fork();
    if (child == 0) {
        spliced::in_feeder = feeder.get();
        spliced::out_reader = out_reader.get();
        spliced::file = file.get();
        spliced::stopped = ending == Ending::deadline;
        struct sigaction flow {};
        flow.sa_handler = spliced::flow;
        flow.sa_flags = SA_RESTART;
        if (sigaction(SIGUSR1, &flow, nullptr) != 0 || fcntl(out_reader.get(), F_SETOWN, getpid()) != 0 ||
            fcntl(out_reader.get(), F_SETSIG, SIGUSR1) != 0 ||
            fcntl(out_reader.get(), F_SETFL, O_ASYNC | O_NONBLOCK) != 0) {
            _exit(2);
        }
        if (ending == Ending::recorded_stop) sys::catch_stops(stop_signals());
        const Finish passed{sys::now_ms() - 1, 50};
        spliced::refill();
        CopyResult result =
            splice_all(in.get(), out.get(), stop_signals(), ending == Ending::deadline ? &passed : nullptr);
        _exit(result.end == CopyEnd::stopped ? 0 : 10 + static_cast<int>(result.end));
    }
    EXPECT_EQ(harness::describe(harness::reap(child, harness::patience)),
              ending == Ending::default_stop ? harness::killed(SIGTERM) : harness::exited(0));
    std::string delivered = read_file(file.get()) + left_in(out_reader.get());
    std::string left = left_in(in.get());
    EXPECT_GT(left.size(), 0U) << "the copy went on until the input ran dry";
    EXPECT_TRUE(delivered + left == spliced::bytes.substr(0, delivered.size() + left.size()))
        << "delivered " << delivered.size() << ", left " << left.size();
}

INSTANTIATE_TEST_SUITE_P(Endings, SpliceFlowing,
                         ::testing::Values(Ending::default_stop, Ending::recorded_stop, Ending::deadline),
                         [](const auto& info) { return name(info.param); });

// A terminal for the test: `out` is where the copy writes, raw, so that the bytes pass as they are;
// `reader` the side that reads them, and hangs up on closing.
struct Terminal {
    Fd reader, out;
};

Terminal make_terminal() {
    Terminal terminal{Fd{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)}, Fd{}};
    EXPECT_EQ(grantpt(terminal.reader.get()), 0);
    EXPECT_EQ(unlockpt(terminal.reader.get()), 0);
    terminal.out = Fd{open(ptsname(terminal.reader.get()), O_RDWR | O_NOCTTY | O_CLOEXEC)};
    termios raw{};
    tcgetattr(terminal.out.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal.out.get(), TCSANOW, &raw);
    return terminal;
}

// A line of /proc/PID/status, such as "SigBlk", as a number: its value in hexadecimal.
unsigned long long status_mask(pid_t pid, const std::string& field) {
    std::string status = harness::read_to_end(
        Fd{open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC)}.get());
    size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

// Whether the process `pid` waits in a system call.
bool waits(pid_t pid) {
    std::string call = harness::read_to_end(
        Fd{open(("/proc/" + std::to_string(pid) + "/syscall").c_str(), O_RDONLY | O_CLOEXEC)}.get());
    return !call.empty() && !call.starts_with("running") && std::stol(call) >= 0;
}

// The copy waits for room with bytes in hand, and with the stops let in, so that nothing holds a
// stop off; a stop comes, and a reader that leaves with it: the copy ends by the stop, every time,
// never as a failed output, and never by SIGPIPE, which the child leaves at its default action, as
// the program finds it. A pipe's reader leaves, or a terminal hangs up (EIO) as its SIGHUP comes.
TEST_F(CopyTest, AStopWhenTheReaderLeavesEndsTheCopyByTheStop) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "a terminal hangs up" : "a pipe's reader leaves");
        auto [in, feeder] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
        write_all(feeder.get(), "in hand");
        Fd reader;
        Fd out;
        if (terminal) {
            Terminal t = make_terminal();
            reader = std::move(t.reader);
            out = std::move(t.out);
        } else {
            std::tie(reader, out) = [] {
                auto p = make_pipe();
                return std::pair{std::move(p.read), std::move(p.write)};
            }();
        }
        ASSERT_EQ(sys::set_nonblocking(out.get()), 0);
        while (write(out.get(), "x", 1) == 1) {
        }

        bool waiting = false;
        bool held = false;
        Outcome outcome = in_child(
            [&, &in = in] {
                signal(SIGPIPE, SIG_DFL);
                sys::catch_stops(stop_signals());
                return read_write_all(in.get(), out.get(), stop_signals());
            },
            reader.get(),
            [&](pid_t child) {
                for (auto deadline = std::chrono::steady_clock::now() + harness::patience;
                     !(waiting = waits(child)) && std::chrono::steady_clock::now() < deadline;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                held = (status_mask(child, "SigBlk") & (1ULL << (SIGINT - 1))) != 0;
                kill(child, SIGINT);
                reader = Fd{};
            });
        ASSERT_TRUE(waiting) << "the copy did not come to wait with its bytes in hand";
        EXPECT_FALSE(held) << "the copy waits with the stops held";
        ASSERT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.result.end, CopyEnd::stopped) << strerror(outcome.result.error);
    }
}

// The finish after a stop asks the system for no descriptor: into a file and a terminal, a child
// that can open none once its copy is readied hands on every byte that waits, with nothing else
// holding the input.
TEST_F(CopyTest, AFinishNeedsNoNewDescriptor) {
    const std::string bytes = pattern(300000);  // more than a piece
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "into a terminal" : "into a file");
        auto [in, feeder] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
        ASSERT_EQ(fcntl(in.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
        write_all(feeder.get(), bytes);
        feeder = Fd{};
        Terminal t = terminal ? make_terminal() : Terminal{Fd{}, temp_file("")};
        std::string received;
        std::thread consume([&] {
            if (terminal) received = harness::read_up_to(t.reader.get(), bytes.size());
        });

        Outcome outcome = in_child(
            [&, &in = in] {
                Copier copier(in.get(), t.out.get());
                // No descriptor above the standard streams; its waits in ppoll(2) watch two.
                const rlimit no_new_descriptor{3, 3};
                if (copier.error() != 0 || setrlimit(RLIMIT_NOFILE, &no_new_descriptor) != 0) {
                    return CopyResult{CopyEnd::refused};
                }
                a_stop_has_come();
                CopyResult stopped = copier.run(stop_signals());
                if (stopped.end != CopyEnd::stopped) return stopped;
                const Finish finish{sys::now_ms() + 5000, 1000};
                return copier.finish(stop_signals(), finish);
            },
            t.reader.get());
        consume.join();
        ASSERT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.result.end, CopyEnd::input_ended) << strerror(outcome.result.error);
        if (!terminal) received = read_file(t.out.get());
        EXPECT_TRUE(received == bytes) << "handed on " << received.size() << " of " << bytes.size() << " bytes";
    }
}

// After a stop, a mover finishes on its own: once the input has stayed empty for the quiet moment,
// well before the deadline, having copied all it had; the quiet moment counted from the start of
// the finish, so that what a writer writes just after the stop is handed on too; or at the deadline
// while the output stays full, leaving in the input what it did not write.
TEST_F(CopyTest, AFinishEndsOnAQuietInputOrAtTheDeadline) {
    enum class Input { quiet, late, output_full };
    for (Mover mover : {splice_all, peek_write, read_write_all}) {
        for (Input state : {Input::quiet, Input::late, Input::output_full}) {
            // What the plain buffer read but could not write is gone from a pipe: it is for files.
            if (state == Input::output_full && mover == read_write_all) continue;
            constexpr const char* names[] = {"input quiet", "input late", "output full"};
            SCOPED_TRACE(names[static_cast<int>(state)]);
            auto [in, feeder] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
            auto [consumer, out] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(out.get()), 0);
            if (state == Input::output_full) {
                // As large as the copy would make it, so that it stays full.
                ASSERT_EQ(fcntl(out.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
                const std::string chunk(4096, 'x');
                while (write(out.get(), chunk.data(), chunk.size()) > 0) {
                }
                while (write(out.get(), "x", 1) == 1) {
                }
            }
            if (state != Input::late) write_all(feeder.get(), "last words");
            std::thread late([&, &feeder = feeder] {
                if (state != Input::late) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                write_all(feeder.get(), "last words");
            });

            const Finish finish{sys::now_ms() + (state == Input::output_full ? 200 : 3000),
                                state == Input::late ? 1000 : 50};
            Outcome outcome =
                in_child([&, &in = in, &out = out] { return mover(in.get(), out.get(), stops(), &finish); });
            late.join();
            ASSERT_EQ(outcome.failure, "") << "the finish did not end";
            EXPECT_EQ(outcome.result.end, CopyEnd::stopped);
            if (state == Input::output_full) {
                EXPECT_GE(sys::now_ms(), finish.deadline_ms) << "ended before the deadline";
                EXPECT_EQ(left_in(in.get()), "last words");
            } else {
                EXPECT_LT(sys::now_ms(), finish.deadline_ms) << "the quiet input held it to the deadline";
                ASSERT_EQ(sys::set_nonblocking(consumer.get()), 0);
                EXPECT_EQ(left_in(consumer.get()), "last words");
            }
        }
    }
}

// A stop that comes while a piece is in hand ends the copy right after that piece, also where the
// copy would never wait: into a file, from an input that holds more than a piece. A finish whose
// deadline has passed begins no piece. The rest stays in the input.
struct PieceCase {
    const char* name;
    Mover mover;
    bool finish;  // a finish whose deadline has passed, rather than a stop that has come
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class ThePieceInHand : public CopyTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(ThePieceInHand, IsTheLastBeforeAStop) {
    const PieceCase& c = GetParam();
    const std::string bytes = pattern(size_t{1} << 20);
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    ASSERT_EQ(fcntl(in.get(), F_SETPIPE_SZ, bytes.size()), static_cast<int>(bytes.size()));
    write_all(feeder.get(), bytes);
    Fd out = temp_file("");

    const Finish passed{sys::now_ms() - 1, 50};
    Outcome outcome = in_child([&, &in = in] {
        if (!c.finish) a_stop_has_come();
        return c.mover(in.get(), out.get(), stop_signals(), c.finish ? &passed : nullptr);
    });
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.result.end, CopyEnd::stopped) << outcome.result.error;
    std::string written = read_file(out.get());
    std::string left = left_in(in.get());
    if (c.finish) {
        EXPECT_EQ(written.size(), 0U) << "a piece begun past the deadline";
    } else {
        EXPECT_GT(written.size(), 0U);
    }
    EXPECT_GT(left.size(), 0U) << "the copy went on past the piece in hand until the input ran dry";
    EXPECT_TRUE(written + left == bytes) << "written " << written.size() << ", left " << left.size();
}

INSTANTIATE_TEST_SUITE_P(Movers, ThePieceInHand,
                         ::testing::Values(PieceCase{"peek_stop", peek_write, false},
                                           PieceCase{"peek_deadline", peek_write, true},
                                           PieceCase{"buffer_stop", read_write_all, false},
                                           PieceCase{"buffer_deadline", read_write_all, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
