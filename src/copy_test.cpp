// SPDX-License-Identifier: BSD-2-Clause
#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sys.h"

// How a copy ended, by name, in a failed expectation.
void PrintTo(CopyEnd end, std::ostream* os) {
    constexpr const char* names[] = {"input_ended", "input_failed", "output_failed", "refused", "stopped"};
    *os << names[static_cast<int>(end)];
}

namespace {

using harness::make_pipe;
using harness::pattern;
using harness::write_all;
using sys::Fd;
using Mover = CopyResult (*)(int, int, const sigset_t&, const Finish*);

// The program's copy, readied and run at once.
CopyResult copy(int in, int out, const sigset_t& stops, const Finish* finish = nullptr) {
    Copier copier(in, out);
    return copier.run(stops, finish);
}

// peek_write_all with a peek of its own.
CopyResult peek_write(int in, int out, const sigset_t& stops, const Finish* finish = nullptr) {
    Peek peek = make_peek();
    return peek_write_all(in, out, peek, stops, finish);
}

std::pair<Fd, Fd> make_socketpair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Fd{fds[0]}, Fd{fds[1]}};
}

// An unlinked temporary file holding `content`, opened with `flags`.
Fd temp_file(const std::string& content, int flags = O_RDWR) {
    char name[] = "/tmp/copy_test.XXXXXX";
    Fd fd{mkstemp(name)};
    unlink(name);
    EXPECT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Fd reopened{open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), flags | O_CLOEXEC)};
    lseek(reopened.get(), 0, SEEK_SET);
    return reopened;
}

std::string read_file(int fd) {
    std::string all;
    char chunk[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) all.append(chunk, n);
    return all;
}

// Reads until end of input, `pause` between reads to make a slow consumer.
std::string drain(int fd, std::chrono::microseconds pause = {}) {
    std::string all;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return all;
        all.append(chunk, n);
        if (pause.count() != 0) std::this_thread::sleep_for(pause);
    }
}

// What a test passes for the signals that end the program, where it sends none: an empty set.
sigset_t stops() {
    sigset_t set;
    sigemptyset(&set);
    return set;
}

// Writes `bytes` into `feeder`, if any, and closes it; gives up when the mover stops reading, so
// that a mover that quits early fails fast.
void feed_until_closed(Fd& feeder, const std::string& bytes) {
    for (size_t done = 0; feeder.valid() && done < bytes.size();) {
        ssize_t n = write(feeder.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += n;
    }
    feeder = Fd{};
}

// Whatever is in the non-blocking pipe `fd`, without waiting.
std::string left_in(int fd) {
    std::string left;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) left.append(chunk, n);
    return left;
}

enum class Kind { pipe, socket, file, append_file };

struct Case {
    const char* name;
    Mover mover;
    Kind in;
    Kind out;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CopyTest : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

class EveryPair : public CopyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EveryPair, CopiesEveryByteInOrderToTheEnd) {
    const Case& c = GetParam();
    const std::string bytes = pattern(3 << 20);

    Fd in;
    Fd feeder;
    if (c.in == Kind::file) {
        in = temp_file(bytes, O_RDONLY);
    } else {
        auto p = make_pipe();
        in = std::move(p.read);
        feeder = std::move(p.write);
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    }
    Fd out;
    Fd consumer;
    if (c.out == Kind::pipe) {
        auto p = make_pipe();
        consumer = std::move(p.read);
        out = std::move(p.write);
    }
    if (c.out == Kind::socket) std::tie(consumer, out) = make_socketpair();
    if (c.out == Kind::file) out = temp_file("");
    if (c.out == Kind::append_file) out = temp_file("", O_RDWR | O_APPEND);

    std::thread feed([&] { feed_until_closed(feeder, bytes); });
    std::string received;
    std::thread consume([&] {
        if (consumer.valid()) received = drain(consumer.get());
    });

    CopyResult result = c.mover(in.get(), out.get(), stops(), nullptr);
    in = Fd{};
    feed.join();
    int out_fd = out.get();
    if (consumer.valid()) out = Fd{};
    consume.join();
    if (!consumer.valid()) received = read_file(out_fd);

    EXPECT_EQ(result.end, CopyEnd::input_ended) << result.error;
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Movers, EveryPair,
                         ::testing::Values(Case{"splice_pipe_to_pipe", splice_all, Kind::pipe, Kind::pipe},
                                           Case{"splice_pipe_to_socket", splice_all, Kind::pipe, Kind::socket},
                                           Case{"splice_pipe_to_file", splice_all, Kind::pipe, Kind::file},
                                           Case{"splice_file_to_pipe", splice_all, Kind::file, Kind::pipe},
                                           Case{"buffer_pipe_to_pipe", read_write_all, Kind::pipe, Kind::pipe},
                                           Case{"buffer_pipe_to_socket", read_write_all, Kind::pipe, Kind::socket},
                                           Case{"buffer_pipe_to_append_file", read_write_all, Kind::pipe,
                                                Kind::append_file},
                                           Case{"buffer_file_to_file", read_write_all, Kind::file, Kind::file},
                                           Case{"peek_pipe_to_file", peek_write, Kind::pipe, Kind::file},
                                           Case{"peek_pipe_to_append_file", peek_write, Kind::pipe, Kind::append_file},
                                           Case{"peek_pipe_to_socket", peek_write, Kind::pipe, Kind::socket},
                                           Case{"either_pipe_to_file", copy, Kind::pipe, Kind::file},
                                           Case{"either_pipe_to_append_file", copy, Kind::pipe, Kind::append_file},
                                           Case{"either_file_to_file", copy, Kind::file, Kind::file}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyTest, SpliceRefusesAnAppendingFileAndTakesNothing) {
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    write_all(feeder.get(), "kept");
    Fd out = temp_file("", O_WRONLY | O_APPEND);

    EXPECT_EQ(splice_all(in.get(), out.get(), stops()).end, CopyEnd::refused);
    char left[8];
    EXPECT_EQ(read(in.get(), left, sizeof left), 4);
}

TEST_F(CopyTest, AnUnreadableInputIsTheInputsFailure) {
    Fd directory{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    auto [consumer, out] = make_pipe();
    CopyResult unreadable = copy(directory.get(), out.get(), stops());
    EXPECT_EQ(unreadable.end, CopyEnd::input_failed);
    EXPECT_EQ(unreadable.error, EISDIR);
}

// An output that takes part of the stream and then fails: the failure is the output's, and a mover
// that takes only what it has written leaves the rest, in order, in the input.
struct FullOutputCase {
    const char* name;
    Mover mover;
    bool conserves;
    const char* device;  // nullptr: a file limited by RLIMIT_FSIZE
    int error;
};

void PrintTo(const FullOutputCase& c, std::ostream* os) { *os << c.name; }

class FullOutput : public CopyTest, public ::testing::WithParamInterface<FullOutputCase> {};

TEST_P(FullOutput, FailsOnTheOutputSide) {
    const FullOutputCase& c = GetParam();
    const std::string bytes = pattern(60000);
    constexpr rlim_t limit = 25000;
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    write_all(feeder.get(), bytes);
    Fd out = c.device ? Fd{open(c.device, O_WRONLY | O_CLOEXEC)} : temp_file("");

    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    rlimit limited{limit, unlimited.rlim_max};
    signal(SIGXFSZ, SIG_IGN);
    if (!c.device) setrlimit(RLIMIT_FSIZE, &limited);
    CopyResult result = c.mover(in.get(), out.get(), stops(), nullptr);
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(result.end, CopyEnd::output_failed);
    EXPECT_EQ(result.error, c.error);
    if (!c.conserves) return;
    std::string written = c.device ? "" : read_file(out.get());
    EXPECT_EQ(written.size(), c.device ? 0 : limit);
    EXPECT_TRUE(written + left_in(in.get()) == bytes) << "the input lost or repeated bytes";
}

INSTANTIATE_TEST_SUITE_P(Movers, FullOutput,
                         ::testing::Values(FullOutputCase{"either_too_large", copy, true, nullptr, EFBIG},
                                           FullOutputCase{"peek_too_large", peek_write, true, nullptr, EFBIG},
                                           FullOutputCase{"peek_no_space", peek_write, true, "/dev/full", ENOSPC},
                                           FullOutputCase{"buffer_too_large", read_write_all, false, nullptr, EFBIG},
                                           FullOutputCase{"buffer_no_space", read_write_all, false, "/dev/full",
                                                          ENOSPC},
                                           FullOutputCase{"either_no_space", copy, true, "/dev/full", ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    Fd out = temp_file("");

    pid_t child = fork();
    if (child == 0) {
        static int sig = GetParam();
        between_write_and_take = [] { raise(sig); };
        peek_write(in.get(), out.get(), stop_signals());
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

// A signal handler installed without SA_RESTART interrupts the waits, and the writes blocked on a
// full output: each must be taken up again.
TEST_F(CopyTest, AnInterruptedCallGoesOn) {
    struct sigaction nothing {};
    nothing.sa_handler = [](int) {};
    struct sigaction before {};
    sigaction(SIGUSR1, &nothing, &before);
    for (Mover mover : {splice_all, peek_write, read_write_all}) {
        for (bool output_full : {false, true}) {
            SCOPED_TRACE(output_full ? "blocked on a full output" : "waiting for input");
            const std::string bytes = output_full ? pattern(256 << 10) : "after";
            auto [in, feeder] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
            auto [consumer, out] = make_pipe();
            pthread_t waiting = pthread_self();
            std::thread feed([&, &feeder = feeder] {
                if (output_full) feed_until_closed(feeder, bytes);
            });
            std::string received;
            std::thread interrupt([&, &feeder = feeder, &consumer = consumer] {
                for (int i = 0; i < 3; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    pthread_kill(waiting, SIGUSR1);
                }
                if (!output_full) feed_until_closed(feeder, bytes);
                received = drain(consumer.get());
            });
            CopyResult result = mover(in.get(), out.get(), stops(), nullptr);
            in = Fd{};
            feed.join();
            out = Fd{};
            interrupt.join();
            EXPECT_EQ(result.end, CopyEnd::input_ended) << result.error;
            EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size();
        }
    }
    sigaction(SIGUSR1, &before, nullptr);
}

// How a copy run in a child ended: its result, or else `failure` says how the child ended.
struct Outcome {
    CopyResult result{};
    std::string failure;
};

// Runs `copy` in a child, so that one that never returns, or that kills the process, fails the
// test rather than hanging or ending it. `consumer` is the test's end of the output, which the
// child must not hold, or -1. The test does `meanwhile` with the child's pid.
Outcome in_child(const std::function<CopyResult()>& copy, int consumer = -1,
                 const std::function<void(pid_t)>& meanwhile = {}) {
    auto [result_read, result_write] = make_pipe();
    pid_t child = fork();
    if (child == 0) {
        if (consumer >= 0) close(consumer);
        CopyResult result = copy();
        (void)!write(result_write.get(), &result, sizeof result);
        _exit(0);
    }
    result_write = Fd{};
    if (meanwhile) meanwhile(child);
    std::string said = harness::read_up_to(result_read.get(), sizeof(CopyResult), std::chrono::seconds(5));
    if (said.size() != sizeof(CopyResult)) kill(child, SIGKILL);
    int status = harness::reap(child);
    Outcome outcome;
    if (said.size() == sizeof(CopyResult)) {
        memcpy(&outcome.result, said.data(), sizeof outcome.result);
    } else {
        outcome.failure = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL
                              ? "the copy was killed by " + harness::describe(status)
                              : "the copy did not end within 5 s";
    }
    return outcome;
}

// In the child: the stops recorded by the program's handler, one of them already come.
void a_stop_has_come() {
    sys::catch_stops(stop_signals());
    raise(SIGINT);
}

// A reader that leaves while the input is idle ends the copy at once, and nothing more is taken.
// A socket's peer that closes shows POLLHUP alone, a pipe's reader POLLERR. Once a stop has come
// (a pipeline's reader stopped by the same Ctrl-C), the reader that left ends the copy by the stop,
// and never by SIGPIPE, which the child leaves at its default action, as the program finds it.
TEST_F(CopyTest, DepartedReaderEndsTheCopyAndLeavesTheInput) {
    struct Departure {
        bool input_waiting, socket, after_stop;
    };
    for (Mover mover : {splice_all, peek_write, read_write_all}) {
        for (auto [input_waiting, socket, after_stop] : {Departure{false, false, false},
                                                         {true, false, false},
                                                         {false, true, false},
                                                         {true, true, false},
                                                         {true, false, true},
                                                         {true, true, true}}) {
            SCOPED_TRACE(testing::Message() << "input waiting " << input_waiting << ", socket " << socket
                                            << ", after a stop " << after_stop);
            auto [in, feeder] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
            auto [consumer, out] = socket ? make_socketpair() : [] {
                auto p = make_pipe();
                return std::pair{std::move(p.read), std::move(p.write)};
            }();
            if (input_waiting) write_all(feeder.get(), "next writer");
            const int held_by_test = input_waiting ? -1 : consumer.get();  // closed already when input waits
            std::thread leave([&consumer = consumer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                consumer = Fd{};
            });
            if (input_waiting) leave.join();

            Outcome outcome = in_child(
                [&, &in = in, &out = out, after_stop = after_stop] {
                    signal(SIGPIPE, SIG_DFL);
                    if (after_stop) a_stop_has_come();
                    return mover(in.get(), out.get(), stop_signals(), nullptr);
                },
                held_by_test);
            if (!input_waiting) leave.join();
            ASSERT_EQ(outcome.failure, "");
            if (after_stop) {
                EXPECT_EQ(outcome.result.end, CopyEnd::stopped) << outcome.result.error;
            } else {
                EXPECT_EQ(outcome.result.end, CopyEnd::output_failed);
                EXPECT_EQ(outcome.result.error, EPIPE);
            }
            if (input_waiting && mover != read_write_all) {
                char left[32];
                EXPECT_EQ(read(in.get(), left, sizeof left), 11);
            }
        }
    }
}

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

// Whether the process `pid` waits in a system call with SIGINT held: where the copy waits with
// bytes in hand.
bool waits_with_stops_held(pid_t pid) {
    std::string call = harness::read_to_end(
        Fd{open(("/proc/" + std::to_string(pid) + "/syscall").c_str(), O_RDONLY | O_CLOEXEC)}.get());
    const bool waiting = !call.empty() && !call.starts_with("running") && std::stol(call) >= 0;
    return waiting && (status_mask(pid, "SigBlk") & (1ULL << (SIGINT - 1))) != 0;
}

// A stop that comes while the copy waits with bytes in hand, the stops held, and a reader that
// leaves before the copy lets them in again: the copy ends by the stop, every time, never as a
// failed output, and never by SIGPIPE, which the child leaves at its default action, as the program
// finds it. A pipe's reader leaves, or a terminal hangs up (EIO) as its SIGHUP comes.
TEST_F(CopyTest, AStopHeldWhenTheReaderLeavesEndsTheCopyByTheStop) {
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
                     !(held = waits_with_stops_held(child)) && std::chrono::steady_clock::now() < deadline;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                kill(child, SIGINT);
                reader = Fd{};
            });
        ASSERT_TRUE(held) << "the copy did not come to wait with its bytes in hand";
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
                return copier.run(stop_signals(), &finish);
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

// An output left non-blocking by someone else must be waited on, never failed with EAGAIN.
TEST_F(CopyTest, WaitsOnANonBlockingOutput) {
    const std::string bytes = pattern(1 << 20);
    for (Mover mover : {splice_all, peek_write, read_write_all}) {
        auto [in, feeder] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
        auto [consumer, out] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(out.get()), 0);

        std::thread feed([&feeder = feeder, &bytes] {
            write_all(feeder.get(), bytes);
            feeder = Fd{};
        });
        std::string received;
        std::thread consume(
            [&received, &consumer = consumer] { received = drain(consumer.get(), std::chrono::microseconds(20)); });
        CopyResult result = mover(in.get(), out.get(), stops(), nullptr);
        feed.join();
        out = Fd{};
        consume.join();

        EXPECT_EQ(result.end, CopyEnd::input_ended) << result.error;
        EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size();
    }
}

using harness::Answer;
using harness::Forbidden;
using SandboxCase = std::tuple<Forbidden, Answer, Kind>;

// Puts the filter on the calling process, for good; false where the system has no seccomp.
bool forbid(Forbidden calls, Answer answer) { return harness::SystemCallFilter(calls, answer).apply(); }

class InASandbox : public CopyTest, public ::testing::WithParamInterface<SandboxCase> {};

// The program's copy under the filter hands on every byte once: where the call is refused, the
// copy goes on another way and hands on all of it itself; where the call kills it, it dies before
// any byte is in hand, and a copy without the filter that comes next hands on all of it, repeating
// nothing.
TEST_P(InASandbox, EveryByteOutOnce) {
    const Forbidden calls = std::get<0>(GetParam());
    const Answer answer = std::get<1>(GetParam());
    const Kind kind = std::get<2>(GetParam());
    if (std::string why = harness::no_seccomp_here(); !why.empty()) GTEST_SKIP() << why;
    const std::string bytes = pattern(570000);  // several pieces, more than the channel holds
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
            if (!forbid(calls, answer)) return CopyResult{CopyEnd::refused, errno};
            Copier copier(in.get(), out.get());
            return copier.run(stops());
        },
        consumer.get());
    // Into a pipe, the copy needs no tee.
    if (!sandboxed.failure.empty()) {
        ASSERT_EQ(answer, Answer::kill) << sandboxed.failure;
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
    if (kind == Kind::file) received = read_file(out.get());
    out = Fd{};
    consume.join();
    EXPECT_TRUE(received == bytes) << "handed on " << received.size() << " bytes of " << bytes.size();
}

std::string sandbox_case_name(const ::testing::TestParamInfo<SandboxCase>& info) {
    constexpr const char* kinds[] = {"pipe", "socket", "file"};
    return name(std::get<0>(info.param)) + "_" + name(std::get<1>(info.param)) + "_into_" +
           kinds[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Refusals, InASandbox,
                         ::testing::Combine(::testing::Values(Forbidden::splice, Forbidden::tee, Forbidden::both),
                                            ::testing::Values(Answer::enosys, Answer::eperm, Answer::kill),
                                            ::testing::Values(Kind::pipe, Kind::file, Kind::socket)),
                         sandbox_case_name);

// Without tee, what is read from the channel is the only copy there is: a finish whose deadline
// passes while the output is full writes the piece in hand whole before it ends, and leaves the
// rest in the channel.
TEST_F(CopyTest, WithoutTeeAFinishWritesThePieceInHandWhole) {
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
            return copier.run(stops(), &finish);
        },
        consumer.get());
    out = Fd{};
    consume.join();
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.result.end, CopyEnd::stopped) << strerror(outcome.result.error);
    EXPECT_LT(received.size(), bytes.size()) << "the finish went on past its deadline";
    EXPECT_TRUE(received + left_in(in.get()) == bytes) << "handed on " << received.size() << " bytes, and lost some";
}

// The program's lookout: a look between pieces, never more often than asked, also while the input
// never runs dry; a look on waking from an idle wait, which it bounds; and a look that waits, such
// as a write to a stalled standard error, that a stop ends.
struct Looks {
    int count = 0;
    int feeder = -1;  // closed at the third look, which ends the input
};

void count_look(void* context) {
    auto& looks = *static_cast<Looks*>(context);
    if (++looks.count == 3 && looks.feeder >= 0) close(looks.feeder);
}

TEST_F(CopyTest, ALookoutLooksBetweenPiecesAtMostAsOftenAsAsked) {
    const std::string bytes = pattern(4 << 20);  // many pieces
    for (int every_ms : {0, 60000}) {
        SCOPED_TRACE("every " + std::to_string(every_ms) + " ms");
        // A file never makes the copy wait: every look is one between pieces.
        Fd in = temp_file(bytes, O_RDONLY);
        Fd out = temp_file("");
        Looks looks;
        const Lookout lookout{every_ms, count_look, &looks};
        keep_lookout(&lookout);
        CopyResult result = copy(in.get(), out.get(), stops());
        keep_lookout(nullptr);
        EXPECT_EQ(result.end, CopyEnd::input_ended) << strerror(result.error);
        EXPECT_TRUE(read_file(out.get()) == bytes);
        if (every_ms == 0) {
            EXPECT_GE(looks.count, 2) << "no look between pieces";
        } else {
            EXPECT_EQ(looks.count, 0) << "looked more often than asked";
        }
    }
}

TEST_F(CopyTest, ALookoutWakesAnIdleCopy) {
    for (bool into_pipe : {true, false}) {
        SCOPED_TRACE(into_pipe ? "spliced into a pipe" : "peeked at, into a file");
        auto [in, feeder] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
        auto [consumer, pipe_out] = make_pipe();
        Fd out = into_pipe ? std::move(pipe_out) : temp_file("");
        // Nothing ever comes: only the lookout's third look, which closes the one writer, ends it.
        Outcome outcome = in_child(
            [&, &in = in, &feeder = feeder] {
                Looks looks{0, feeder.get()};
                const Lookout lookout{20, count_look, &looks};
                keep_lookout(&lookout);
                return copy(in.get(), out.get(), stops());
            },
            consumer.get(), [&feeder = feeder](pid_t) { feeder = Fd{}; });
        ASSERT_EQ(outcome.failure, "") << "an idle copy never looked";
        EXPECT_EQ(outcome.result.end, CopyEnd::input_ended) << strerror(outcome.result.error);
    }
}

TEST_F(CopyTest, AStopEndsALookThatWaits) {
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    auto [consumer, out] = make_pipe();
    auto [looking, looking_said] = make_pipe();
    auto [stalled, stalled_writer] = make_pipe();
    struct Stall {
        int said, stalled;
    } stall{looking_said.get(), stalled.get()};
    Outcome outcome = in_child(
        [&, &in = in, &out = out] {
            sys::catch_stops(stop_signals());
            const Lookout lookout{0,
                                  [](void* context) {
                                      auto& stall = *static_cast<Stall*>(context);
                                      char byte = 'x';
                                      (void)!write(stall.said, &byte, 1);
                                      (void)!read(stall.stalled, &byte, 1);  // nothing ever comes
                                  },
                                  &stall};
            keep_lookout(&lookout);
            return copy(in.get(), out.get(), stop_signals());
        },
        consumer.get(),
        [&looking = looking](pid_t child) {
            if (harness::read_up_to(looking.get(), 1) != "x") return;
            // Once it waits in the read: a stop that came before would find nothing to interrupt.
            const std::string syscall = "/proc/" + std::to_string(child) + "/syscall";
            for (auto deadline = harness::Clock::now() + harness::patience; harness::Clock::now() < deadline;) {
                std::string call = harness::read_to_end(Fd{open(syscall.c_str(), O_RDONLY | O_CLOEXEC)}.get());
                if (!call.empty() && !call.starts_with("running") && std::stol(call) == SYS_read) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            kill(child, SIGINT);
        });
    ASSERT_EQ(outcome.failure, "") << "a stop did not end the look";
    EXPECT_EQ(outcome.result.end, CopyEnd::stopped);
}

}  // namespace
