#include "copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sys.h"

namespace {

using harness::make_pipe;
using harness::pattern;
using harness::write_all;
using sys::Fd;
using Mover = CopyResult (*)(int, int, const sigset_t&);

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

sigset_t current_mask() {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return mask;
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

    std::thread feed([&] {
        if (!feeder.valid()) return;
        write_all(feeder.get(), bytes);
        feeder = Fd{};
    });
    std::string received;
    std::thread consume([&] {
        if (consumer.valid()) received = drain(consumer.get());
    });

    CopyResult result = c.mover(in.get(), out.get(), current_mask());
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
                                           Case{"either_pipe_to_append_file", copy_all, Kind::pipe, Kind::append_file},
                                           Case{"either_file_to_file", copy_all, Kind::file, Kind::file}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyTest, SpliceRefusesAnAppendingFileAndTakesNothing) {
    auto [in, feeder] = make_pipe();
    ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
    write_all(feeder.get(), "kept");
    Fd out = temp_file("", O_WRONLY | O_APPEND);

    EXPECT_EQ(splice_all(in.get(), out.get(), current_mask()).end, CopyEnd::refused);
    char left[8];
    EXPECT_EQ(read(in.get(), left, sizeof left), 4);
}

TEST_F(CopyTest, NamesTheSideThatFailed) {
    Fd directory{open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    auto [consumer, out] = make_pipe();
    CopyResult unreadable = copy_all(directory.get(), out.get(), current_mask());
    EXPECT_EQ(unreadable.end, CopyEnd::input_failed);
    EXPECT_EQ(unreadable.error, EISDIR);

    for (Mover mover : {copy_all, read_write_all}) {
        auto [in, feeder] = make_pipe();
        ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
        write_all(feeder.get(), "to a full disk");
        Fd full{open("/dev/full", O_WRONLY | O_CLOEXEC)};
        CopyResult unwritable = mover(in.get(), full.get(), current_mask());
        EXPECT_EQ(unwritable.end, CopyEnd::output_failed);
        EXPECT_EQ(unwritable.error, ENOSPC);
    }
}

// A reader that leaves while the input is idle ends the copy at once, and nothing more is taken.
TEST_F(CopyTest, DepartedReaderEndsTheCopyAndLeavesTheInput) {
    for (Mover mover : {splice_all, read_write_all}) {
        for (bool input_waiting : {false, true}) {
            auto [in, feeder] = make_pipe();
            ASSERT_EQ(sys::set_nonblocking(in.get()), 0);
            auto [consumer, out] = make_pipe();
            if (input_waiting) write_all(feeder.get(), "next writer");
            std::thread leave([&consumer = consumer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                consumer = Fd{};
            });
            if (input_waiting) leave.join();

            CopyResult result = mover(in.get(), out.get(), current_mask());
            if (!input_waiting) leave.join();
            EXPECT_EQ(result.end, CopyEnd::output_failed);
            EXPECT_EQ(result.error, EPIPE);
            if (input_waiting && mover == splice_all) {
                char left[32];
                EXPECT_EQ(read(in.get(), left, sizeof left), 11);
            }
        }
    }
}

// An output left non-blocking by someone else must be waited on, never failed with EAGAIN.
TEST_F(CopyTest, WaitsOnANonBlockingOutput) {
    const std::string bytes = pattern(1 << 20);
    for (Mover mover : {splice_all, read_write_all}) {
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
        CopyResult result = mover(in.get(), out.get(), current_mask());
        feed.join();
        out = Fd{};
        consume.join();

        EXPECT_EQ(result.end, CopyEnd::input_ended) << result.error;
        EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size();
    }
}

}  // namespace
