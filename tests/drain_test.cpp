// SPDX-License-Identifier: BSD-2-Clause
// End-to-end: the built drain between real writers and real consumers, stopped by real signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "harness.h"

namespace {

using namespace harness;

std::string file_content(const std::string& path) {
    Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    return fd.valid() ? read_up_to(fd.get(), SIZE_MAX, 0ms) : "";
}

// A writer process streaming `bytes` into the channel.
pid_t start_writer(const Sandbox& sandbox, const std::string& bytes) {
    Fd channel = sandbox.writer();
    pid_t pid = fork();
    if (pid == 0) {
        // Holds nothing but the channel: an inherited end of the drain's output would keep it open.
        constexpr int fd = 3;
        if (dup2(channel.get(), fd) < 0 || close_range(fd + 1, ~0U, 0) < 0) _exit(1);
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) _exit(1);
            done += n;
        }
        _exit(0);
    }
    return pid;
}

// Once the drain has ended: what it delivered plus what it left in the channel, read through
// `holder`, must be exactly what `writer` wrote, neither a byte lost nor one repeated. The rest is
// read for as long as it comes, however slowly on a loaded machine; a writer still stuck once
// nothing has come for a while is ended, and fails the test.
void expect_delivered_or_left(const Fd& holder, pid_t writer, const std::string& delivered, const std::string& bytes) {
    const size_t rest = bytes.size() - std::min(delivered.size(), bytes.size());
    std::string left;
    while (left.size() < rest) {
        std::string more = read_up_to(holder.get(), rest - left.size());
        if (more.empty()) break;  // nothing for as long as `patience`
        left += more;
    }
    int status = reap(writer, patience);
    EXPECT_NE(status, -1) << "the writer was still writing, " << rest - left.size() << " bytes short";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delivered.size() + left.size(), bytes.size());
    EXPECT_TRUE(delivered + left == bytes) << "delivered " << delivered.size() << ", left " << left.size();
}

// What goes wrong at the channel: one line on standard error, exit 1, nothing on standard output.
struct ChannelCase {
    const char* name;
    std::function<void(const Sandbox&)> prepare;
    bool unprivileged;
    std::string status;
    std::string errors;
    std::string output;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class Channel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channel, EndsAsItShould) {
    const ChannelCase& c = GetParam();
    Sandbox sandbox;
    c.prepare(sandbox);
    Drain drain(sandbox, {.args = {"--help", "-", "/etc/passwd"}, .unprivileged = c.unprivileged});
    std::string output = read_to_end(drain.out.get());
    EXPECT_EQ(describe(drain.wait()), c.status);
    EXPECT_EQ(drain.errors(), c.errors);
    EXPECT_TRUE(output == c.output) << output.size() << " bytes out";
}

const std::string every_byte = pattern(3 * 256 + 1);

// The name of the user `uid`, as the name services give it, or "uid N".
std::string user_name(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

// Where nothing stands at the path, the line says how a channel is made.
const std::string no_channel = "pipedrain: 1_to_1_fifo: No such file or directory; ";

// A unix socket bound at `path`, which stays when the socket closes.
void bind_socket(const std::string& path) {
    Fd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Channel,
    ::testing::Values(
        ChannelCase{"nothing_there", [](auto&) {}, false, exited(1),
                    no_channel + "make it with: mkfifo -m 0600 1_to_1_fifo\n", ""},
        // The test build's socket unit is "pipedrain.socket" in its working directory.
        ChannelCase{"nothing_there_with_the_service_installed",
                    [](auto& s) {
                        s.make_file("[Socket]\n", 0644);
                        rename(s.channel().c_str(), s.path("pipedrain.socket").c_str());
                    },
                    false, exited(1),
                    no_channel + "the service's socket makes it: systemctl start pipedrain.socket (or by hand: mkfifo "
                                 "-m 0600 1_to_1_fifo)\n",
                    ""},
        ChannelCase{"a_directory", [](auto& s) { mkdir(s.channel().c_str(), 0755); }, false, exited(1),
                    "pipedrain: 1_to_1_fifo: Is a directory\n", ""},
        ChannelCase{"a_socket", [](auto& s) { bind_socket(s.channel()); }, false, exited(1),
                    "pipedrain: 1_to_1_fifo: is a socket, not a named pipe\n", ""},
        // The tests' own user, also where it is root, who is refused nothing.
        ChannelCase{"read_only_fifo", [](auto& s) { s.make_fifo(0444); }, true, exited(1),
                    "pipedrain: 1_to_1_fifo: Permission denied (owned by " + user_name(geteuid()) + ", mode 0444)\n",
                    ""},
        ChannelCase{"read_only_file", [](auto& s) { s.make_file("secret", 0444); }, true, exited(1),
                    "pipedrain: 1_to_1_fifo: Permission denied (owned by " + user_name(geteuid()) + ", mode 0444)\n",
                    ""},
        // Reading fails (EIO): the channel's failure, not the output's.
        ChannelCase{"unreadable", [](auto& s) { symlink("/proc/self/mem", s.channel().c_str()); }, false, exited(1),
                    "pipedrain: 1_to_1_fifo: Input/output error\n", ""},
        ChannelCase{"regular_file_is_copied_to_its_end", [](auto& s) { s.make_file(every_byte); }, false, exited(0), "",
                    every_byte}),
    [](const auto& info) { return std::string(info.param.name); });

// In a directory that any user may write and that is sticky, as /tmp is, what another user
// planted at the path is refused before anything is read; the owner's own channel is served.
struct PlantedCase {
    const char* name;
    mode_t dir_mode;
    std::function<void(const Sandbox&)> prepare;  // the test runs as root: chown plants as nobody
    bool unprivileged;
    std::string errors;  // empty: the channel is served
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class Planted : public ::testing::TestWithParam<PlantedCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant objects owned by another user";
    }
};

// Holds a channel that stands at the path, with bytes waiting in it, and runs the drain: a refused
// one ends with `c.errors` and takes nothing, a served one hands them on and goes on.
void expect_refused_or_served(const PlantedCase& c) {
    Sandbox sandbox;
    ASSERT_EQ(chmod(sandbox.path().c_str(), c.dir_mode), 0);
    c.prepare(sandbox);
    struct stat st {};
    Fd holder;
    if (stat(sandbox.channel().c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        holder = sandbox.hold_channel();
        write_all(holder.get(), "waiting");
    }
    Drain drain(sandbox, {.unprivileged = c.unprivileged});
    if (c.errors.empty()) {
        EXPECT_EQ(read_up_to(drain.out.get(), 7), "waiting");
        EXPECT_EQ(drain.wait(0ms), -1) << describe(drain.wait(0ms));
        return;
    }
    EXPECT_EQ(describe(drain.wait()), exited(1));
    EXPECT_EQ(drain.errors(), c.errors);
    EXPECT_EQ(read_to_end(drain.out.get()), "");
    if (holder.valid()) {
        EXPECT_EQ(read_up_to(holder.get(), 7, 0ms), "waiting") << "read from a refused channel";
    }
}

TEST_P(Planted, IsRefusedWhileTheOwnersChannelIsServed) { expect_refused_or_served(GetParam()); }

constexpr uid_t nobody = 65534;
constexpr mode_t shared_tmp = 01777;

void plant(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0) << path; }

void planted_fifo(const Sandbox& s, mode_t mode = 0666) {
    s.make_fifo(mode);
    plant(s.channel());
}

// A file only root may read, beside the channel.
std::string secret(const Sandbox& s) {
    std::string path = s.path("secret");
    Fd fd{open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    write_all(fd.get(), "root's secret");
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    SharedDirectory, Planted,
    ::testing::Values(
        PlantedCase{"symlink_by_another_user", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(symlink(secret(s).c_str(), s.channel().c_str()), 0);
                        plant(s.channel());
                    },
                    false,
                    "pipedrain: 1_to_1_fifo: a symbolic link owned by uid 65534, not by root, the running user or "
                    "the directory's owner\n"},
        PlantedCase{"fifo_by_another_user", shared_tmp, [](auto& s) { planted_fifo(s); }, false,
                    "pipedrain: 1_to_1_fifo: owned by uid 65534, not by root or the running user\n"},
        PlantedCase{"file_by_another_user", shared_tmp,
                    [](auto& s) {
                        s.make_file("planted", 0666);
                        plant(s.channel());
                    },
                    false, "pipedrain: 1_to_1_fifo: owned by uid 65534, not by root or the running user\n"},
        PlantedCase{"hard_link_to_a_root_file", shared_tmp,
                    [](auto& s) { ASSERT_EQ(link(secret(s).c_str(), s.channel().c_str()), 0); }, false,
                    "pipedrain: 1_to_1_fifo: has 2 hard links, where a channel has one (owned by uid 0)\n"},
        PlantedCase{"own_fifo_of_an_unprivileged_user", shared_tmp, [](auto& s) { planted_fifo(s, 0600); }, true, ""},
        PlantedCase{"roots_fifo", shared_tmp, [](auto& s) { s.make_fifo(0620); }, false, ""},
        PlantedCase{"roots_fifo_for_an_unprivileged_user", shared_tmp, [](auto& s) { s.make_fifo(0666); }, true, ""},
        PlantedCase{"roots_symlink_to_roots_fifo_elsewhere", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(mkdir(s.path("elsewhere").c_str(), 0755), 0);
                        ASSERT_EQ(mkfifo(s.path("elsewhere/fifo").c_str(), 0600), 0);
                        ASSERT_EQ(symlink("elsewhere/fifo", s.channel().c_str()), 0);
                    },
                    false, ""},
        // A service user's own /tmp: its owner may replace names in it anyway.
        PlantedCase{"symlink_by_the_directorys_owner", shared_tmp,
                    [](auto& s) {
                        ASSERT_EQ(chown(s.path().c_str(), nobody, nobody), 0);
                        ASSERT_EQ(mkdir(s.path("elsewhere").c_str(), 0755), 0);
                        ASSERT_EQ(mkfifo(s.path("elsewhere/fifo").c_str(), 0600), 0);
                        ASSERT_EQ(symlink("elsewhere/fifo", s.channel().c_str()), 0);
                        plant(s.channel());
                    },
                    false, ""},
        // Only sticky world-writable directories are checked; elsewhere the channel is the
        // directory owner's business, as it always was.
        PlantedCase{"fifo_by_another_user_in_a_directory_not_sticky", 0777, [](auto& s) { planted_fifo(s); }, false,
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel that the running user may not open: the line names its owner and its mode, so that the
// user knows whose it is and whom to ask; nothing is taken from it. The owner's name comes from
// /etc/passwd, which the static program reads itself.
class Denied : public Planted {};

TEST_P(Denied, SaysWhoseTheChannelIsAndTakesNothing) { expect_refused_or_served(GetParam()); }

// A channel of `owner` with `mode`, in /tmp's mode.
PlantedCase owned(const char* name, uid_t owner, mode_t mode) {
    std::string errors = "pipedrain: 1_to_1_fifo: Permission denied (owned by " + user_name(owner) + ", mode 0" +
                         std::to_string(mode >> 6 & 7) + std::to_string(mode >> 3 & 7) + std::to_string(mode & 7) +
                         ")\n";
    auto prepare = [owner, mode](const Sandbox& s) {
        s.make_fifo(mode);
        ASSERT_EQ(chown(s.channel().c_str(), owner, owner), 0);
    };
    return PlantedCase{name, shared_tmp, prepare, true, errors};
}

INSTANTIATE_TEST_SUITE_P(Owners, Denied,
                         ::testing::Values(
                             // What `make run` or the service left, met by a user.
                             owned("roots_channel", 0, 0600),
                             // daemon, on Debian and Fedora alike.
                             owned("another_users_channel", 1, 0600),
                             owned("a_channel_of_a_uid_with_no_name", 3999999, 0640)),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Drain, ServesOneWriterAfterAnotherAndPassesEveryByteValue) {
    Sandbox sandbox;
    sandbox.make_fifo();
    Drain drain(sandbox);
    EXPECT_EQ(sandbox.shell("printf 'a\\000b' > 1_to_1_fifo"), 0);
    write_all(sandbox.writer().get(), every_byte);  // opened, written and closed
    EXPECT_EQ(sandbox.shell("printf '\\r\\n\\377' > 1_to_1_fifo"), 0);

    const std::string expected = std::string("a\0b", 3) + every_byte + "\r\n\xff";
    EXPECT_TRUE(read_up_to(drain.out.get(), expected.size()) == expected);
    EXPECT_EQ(drain.wait(50ms), -1) << "ended between writers";

    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.wait()), killed(SIGTERM));
    EXPECT_EQ(drain.errors(), "");
    EXPECT_EQ(read_to_end(drain.out.get()), "") << "added to the stream";
}

// What a writer sends shows at once, line or no line, whatever standard output is.
enum class Output { pipe, file, append_file, terminal, socket };

std::string name(Output kind) {
    constexpr const char* names[] = {"pipe", "file", "append_file", "terminal", "socket"};
    return names[static_cast<int>(kind)];
}

void PrintTo(Output kind, std::ostream* os) { *os << name(kind); }

struct Sink {
    Fd fd;         // what the drain writes to
    Fd read_back;  // where the test reads it, for a pipe, a socket or a terminal
    std::string file;

    // `file_flags`: more flags for a file, such as O_DSYNC to slow it down.
    Sink(const Sandbox& sandbox, Output kind, bool nonblocking = false, int file_flags = 0) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0) | file_flags;
        if (kind == Output::pipe) {
            Pipe p = make_pipe();
            if (nonblocking) fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
            fd = std::move(p.write);
            read_back = std::move(p.read);
        } else if (kind == Output::socket) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
            fd = Fd{fds[0]};
            read_back = Fd{fds[1]};
            if (nonblocking) fcntl(fd.get(), F_SETFL, O_NONBLOCK);
        } else if (kind == Output::terminal) {
            read_back = Fd{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
            grantpt(read_back.get());
            unlockpt(read_back.get());
            fd = Fd{open(ptsname(read_back.get()), O_RDWR | O_NOCTTY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0))};
            // Raw, so that the terminal passes the bytes as they are.
            termios raw{};
            tcgetattr(fd.get(), &raw);
            cfmakeraw(&raw);
            tcsetattr(fd.get(), TCSANOW, &raw);
        } else {
            file = sandbox.path("out");
            fd = Fd{open(file.c_str(), flags | (kind == Output::append_file ? O_APPEND : O_TRUNC), 0600)};
        }
    }

    // The first `size` bytes that reached the output, or what had come when `patience` ran out.
    [[nodiscard]] std::string shown(size_t size) const {
        if (read_back.valid()) return read_up_to(read_back.get(), size);
        std::string got;
        for (auto deadline = Clock::now() + patience; got.size() < size && Clock::now() < deadline;) {
            std::this_thread::sleep_for(2ms);
            got = file_content(file);
        }
        return got.substr(0, size);
    }
};

// Reads `fd` in a thread of its own until its input ends, pausing `pace` after each read, so that
// a test can see how much came while the drain runs; reads nothing where `fd` is -1. The test
// ends the input (the drain and the test's own copy of the drain's output) before its end.
class Consumer {
public:
    explicit Consumer(int fd, std::chrono::milliseconds pace = 0ms)
        : thread_([this, fd, pace] {
              char chunk[65536];
              for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;) {
                  got_.append(chunk, n);
                  count_ = got_.size();
                  std::this_thread::sleep_for(pace);
              }
          }) {}
    ~Consumer() { join(); }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    [[nodiscard]] size_t count() const { return count_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // All that came, once the input has ended.
    const std::string& all() {
        join();
        return got_;
    }

private:
    std::string got_;
    std::atomic<size_t> count_ = 0;
    std::thread thread_;
};

class Immediacy : public ::testing::TestWithParam<Output> {};

TEST_P(Immediacy, APartialLineShowsAtOnce) {
    Sandbox sandbox;
    sandbox.make_fifo();
    Sink sink(sandbox, GetParam());
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    Fd writer = sandbox.writer();
    write_all(writer.get(), "no newline yet");
    EXPECT_EQ(sink.shown(14), "no newline yet");
    EXPECT_EQ(drain.wait(0ms), -1);
}

INSTANTIATE_TEST_SUITE_P(Outputs, Immediacy,
                         ::testing::Values(Output::pipe, Output::file, Output::terminal, Output::socket),
                         [](const auto& info) { return name(info.param); });

// A drain never shrinks the channel: whoever made it larger wanted writers to block later. It
// enlarges it as far as its way of copying wants: 1 MiB, for splicing into a pipe, or for a peek in
// flight and room beside it.
struct ChannelSizeCase {
    Output output;
    int before;
    int after;
};

void PrintTo(const ChannelSizeCase& c, std::ostream* os) { *os << name(c.output) << "_" << c.before; }

class ChannelSize : public ::testing::TestWithParam<ChannelSizeCase> {};

TEST_P(ChannelSize, IsOnlyEverEnlarged) {
    const ChannelSizeCase& c = GetParam();
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    ASSERT_EQ(fcntl(holder.get(), F_SETPIPE_SZ, c.before), c.before);
    Sink sink(sandbox, c.output);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    write_all(holder.get(), "sized");
    ASSERT_EQ(sink.shown(5), "sized");  // the drain sizes the channel before it copies
    EXPECT_EQ(fcntl(holder.get(), F_GETPIPE_SZ), c.after);
}

constexpr int KiB = 1024;

INSTANTIATE_TEST_SUITE_P(Outputs, ChannelSize,
                         ::testing::Values(ChannelSizeCase{Output::pipe, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::file, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::file, 1024 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::append_file, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::append_file, 1024 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::terminal, 1024 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::socket, 64 * KiB, 1024 * KiB},
                                           ChannelSizeCase{Output::socket, 1024 * KiB, 1024 * KiB}),
                         [](const auto& info) {
                             return name(info.param.output) + "_" + std::to_string(info.param.before / KiB);
                         });

// What the stopped process `pid` was doing: the number of the system call it is in, -1 between
// calls, or -2 while it is not stopped (yet).
long stopped_in(pid_t pid) {
    std::string stat = file_content("/proc/" + std::to_string(pid) + "/stat");
    size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos || stat.compare(after_name, 3, ") T") != 0) return -2;
    std::string call = file_content("/proc/" + std::to_string(pid) + "/syscall");
    return call.empty() || call.starts_with("running") ? -1 : std::stol(call);
}

// Stops the drain with SIGSTOP, wherever it is: true once it has stopped.
bool frozen(Drain& drain) {
    drain.signal(SIGSTOP);
    for (auto deadline = Clock::now() + patience; stopped_in(drain.pid()) == -2;) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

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
    EXPECT_EQ(describe(drain.wait(stop_patience)), killed(sig));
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

// The `n`th of the numbered lines that the tests' writers write, one write(2) each, as an
// application logs. Of a fixed size, so that a forked writer makes them without allocating.
constexpr size_t line_size = 14;

void put_line(char* at, size_t n) {
    std::string_view("line ").copy(at, 5);
    for (size_t i = line_size - 2; i >= 5; --i, n /= 10) at[i] = static_cast<char>('0' + n % 10);
    at[line_size - 1] = '\n';
}

std::string lines(size_t count) {
    std::string all(count * line_size, '\0');
    for (size_t n = 0; n < count; ++n) put_line(all.data() + n * line_size, n);
    return all;
}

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
    EXPECT_EQ(describe(drain.ended_within(stop_patience)), !wrapper.empty() ? exited(128 + sig) : killed(sig));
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
    Consumer consumer(sink.read_back.get());
    auto delivered = [&] { return sink.file.empty() ? consumer.count() : file_content(sink.file).size(); };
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
        sink.fd = Fd{};
    });

    // Each drain until it ends by itself or has handed on every line; then a stop.
    auto run = [&](const harness::SystemCallFilter* under) {
        Drain drain(sandbox, {.stdout_fd = sink.fd.get(), .filter = under});
        for (auto deadline = Clock::now() + patience; delivered() < written.size() && Clock::now() < deadline;) {
            if (drain.wait(10ms) != -1) break;
        }
        drain.signal(SIGTERM);
        return std::pair(describe(drain.ended_within(stop_patience)), drain.errors());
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
    sink.fd = Fd{};
    std::string out = sink.file.empty() ? consumer.all() : file_content(sink.file);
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

class BacklogWithNoDescriptorLeft : public ::testing::TestWithParam<Output> {};

TEST_P(BacklogWithNoDescriptorLeft, IsHandedOnAll) { expect_backlog_handed_on({}, GetParam(), SIGTERM, true); }

INSTANTIATE_TEST_SUITE_P(Stops, BacklogWithNoDescriptorLeft,
                         ::testing::Values(Output::file, Output::pipe, Output::socket),
                         [](const auto& info) { return name(info.param); });

// Given too few descriptors for all it needs at its start, the drain names what it could not open:
// the channel, or the pipe of its own that it copies through, never the one for the other; and it
// takes nothing from the channel. Each limit from the standard streams up, until the drain starts
// and fails on its output (/dev/full) instead.
TEST(DescriptorLimit, AtTheStartNamesWhatFailed) {
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    write_all(holder.get(), "waiting");
    const std::string output_failed = "pipedrain: standard output: No space left on device\n";
    std::vector<std::string> said;
    for (int limit = 3; limit < 64 && (said.empty() || said.back() != output_failed); ++limit) {
        int status = sandbox.shell("exec > /dev/full 2> err && ulimit -n " + std::to_string(limit) + " && exec " +
                                   shell_command(build().test_program));
        std::string errors = file_content(sandbox.path("err"));
        // Below some limit the dynamic loader, or an emulator, cannot start the drain at all.
        if (!errors.starts_with("pipedrain: ")) continue;
        EXPECT_EQ(describe(status), exited(1)) << "with at most " << limit << " descriptors: " << errors;
        if (said.empty() || said.back() != errors) said.push_back(errors);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"pipedrain: 1_to_1_fifo: Too many open files\n",
                                              "pipedrain: a pipe of its own: Too many open files\n", output_failed}));
    EXPECT_EQ(read_up_to(holder.get(), SIZE_MAX, 100ms), "waiting") << "taken from the channel";
}

INSTANTIATE_TEST_SUITE_P(Stops, Backlog,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Output::file, Output::pipe, Output::socket),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "first_process_" : "plainly_") +
                                    name(std::get<1>(info.param)) + "_" + sigabbrev_np(std::get<2>(info.param));
                         });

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
    EXPECT_EQ(describe(drain.ended_within(stop_patience)), killed(SIGTERM));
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
        ASSERT_EQ(describe(drain.wait(stop_patience)), killed(SIGTERM));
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
        ASSERT_EQ(describe(drain.wait(stop_patience)), killed(SIGTERM));
        fastest = std::min(fastest, Clock::now() - stopped);
    }
    EXPECT_LT(fastest, 50ms) << "a stop with no writer left waited for more input, "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()
                             << " ms at the fastest";
}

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
        EXPECT_EQ(describe(drain.wait(stop_patience)), killed(SIGINT));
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

// A socket whose reader has stalled, as a service's output socket does while the journal is not
// read: no writer of the channel waits on it, a stop ends the drain at once, and what the socket
// took plus what is left in the channel is exactly what was written.
TEST(StalledSocket, HoldsUpNoWriterAndAStopLosesNothing) {
    Sandbox sandbox;
    sandbox.make_fifo();
    // A channel of 1 MiB, full before the drain starts: more than the socket holds at once.
    Fd holder = sandbox.hold_channel();
    ASSERT_EQ(fcntl(holder.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    constexpr size_t piece = 4096;
    size_t total = 0;
    while (write(holder.get(), pattern(piece, total).data(), piece) > 0) total += piece;
    Sink sink(sandbox, Output::socket);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    int unread = 0;
    for (auto deadline = Clock::now() + patience; unread == 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
        ioctl(sink.read_back.get(), FIONREAD, &unread);
    }
    ASSERT_GT(unread, 0) << "the drain never started";

    // A writer that must never block, not even in its open: it writes until the channel is full
    // and says how much.
    Pipe report = make_pipe();
    pid_t writer = fork();
    if (writer == 0) {
        Fd channel{open(sandbox.channel().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        size_t more = 0;
        for (ssize_t n; (n = write(channel.get(), pattern(piece, total + more).data(), piece)) > 0;) more += n;
        bool full = errno == EAGAIN;
        (void)!write(report.write.get(), &more, sizeof more);
        _exit(full ? 0 : 1);
    }
    report.write = Fd{};
    size_t more = 0;
    std::string said = read_up_to(report.read.get(), sizeof more);
    EXPECT_EQ(said.size(), sizeof more) << "a non-blocking writer of the channel hung";
    if (said.size() != sizeof more) drain.signal(SIGKILL);  // which lets the writer go
    EXPECT_EQ(describe(reap(writer)), exited(0));
    ASSERT_EQ(said.size(), sizeof more);
    memcpy(&more, said.data(), sizeof more);
    total += more;

    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.wait(stop_patience)), killed(SIGTERM));
    ASSERT_NE(drain.wait(), -1);
    sink.fd = Fd{};
    std::string delivered = read_to_end(sink.read_back.get());
    std::string left = read_up_to(holder.get(), total, 0ms);
    EXPECT_GT(total, delivered.size()) << "nothing was left in the channel";
    EXPECT_TRUE(delivered + left == pattern(total))
        << "delivered " << delivered.size() << ", left " << left.size() << ", written " << total;
}

// A second drain on the same channel would take part of the stream: it is turned away at once, and
// the first goes on delivering every byte.
// The path ceases to name the drain's channel while it runs (a script's `rm -f; mkfifo`, a cleaner,
// a mistaken `mv`): writers that open the path no longer reach it. The drain says so once, within
// about a second, whether writers stream or nothing comes, and goes on draining the channel it
// opened, whose writers lose nothing; a stop ends it as ever. A path that still names the channel,
// through a symbolic link too, is never told.
struct ReplacedCase {
    const char* name;
    std::function<void(const Sandbox&)> prepare;  // before the drain starts; the channel is there
    std::function<void(const Sandbox&)> replace;  // nullptr: the path keeps naming the channel
    bool busy;                                    // a line written and read back every few ms
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class Replaced : public ::testing::TestWithParam<ReplacedCase> {};

// Long enough for two more of the drain's looks, a second apart, after the first.
constexpr auto told_once_within = 2500ms;

TEST_P(Replaced, IsToldOnceAndTheChannelDrainedOn) {
    const ReplacedCase& c = GetParam();
    Sandbox sandbox;
    c.prepare(sandbox);
    Drain drain(sandbox);
    Fd writer = sandbox.writer();
    write_all(writer.get(), "before\n");
    ASSERT_EQ(read_up_to(drain.out.get(), 7), "before\n");
    if (c.replace) c.replace(sandbox);

    const std::string told = "pipedrain: 1_to_1_fifo: removed or replaced; goes on draining the channel it opened\n";
    const auto awaited = c.replace ? patience : told_once_within;
    std::string said;
    int lines = 0;
    for (auto deadline = Clock::now() + awaited; said.empty() && Clock::now() < deadline; ++lines) {
        ASSERT_EQ(drain.wait(0ms), -1) << "the drain ended: " << describe(drain.wait(0ms)) << ": " << drain.errors();
        if (c.busy) {
            const std::string line = "line " + std::to_string(lines) + "\n";
            write_all(writer.get(), line);
            ASSERT_EQ(read_up_to(drain.out.get(), line.size()), line) << "lost while the path was replaced";
        }
        said = drain.said(c.busy ? 5ms : 100ms);
    }
    if (!c.replace) {
        EXPECT_EQ(said, "") << "told of a path that still names the channel";
    } else {
        ASSERT_EQ(said, told) << "nothing said for " << patience.count() << " s after the path was replaced";
        // Once: nothing more while it goes on, its writers reaching it as before.
        EXPECT_EQ(drain.said(told_once_within), "");
        write_all(writer.get(), "after\n");
        EXPECT_EQ(read_up_to(drain.out.get(), 6), "after\n") << "lost once the path was replaced";
    }
    drain.signal(SIGTERM);
    EXPECT_EQ(describe(drain.ended_within(stop_patience)), killed(SIGTERM));
    EXPECT_EQ(drain.errors(), "");
}

void make_channel(const Sandbox& s) { s.make_fifo(); }

// The channel, renamed away: the drain's stays alive under another name.
void rename_away(const Sandbox& s) { ASSERT_EQ(rename(s.channel().c_str(), s.path("kept").c_str()), 0); }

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
                      ReplacedCase{"kept_behind_a_symbolic_link_while_busy",
                                   [](auto& s) {
                                       ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
                                       ASSERT_EQ(symlink("fifo", s.channel().c_str()), 0);
                                   },
                                   nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Drain, ASecondDrainIsRefusedAndTheFirstKeepsEveryByte) {
    const std::string bytes = pattern(size_t{1} << 20);
    Sandbox sandbox;
    sandbox.make_fifo();
    Drain first(sandbox);
    Fd writer = sandbox.writer();
    write_all(writer.get(), "first\n");
    ASSERT_EQ(read_up_to(first.out.get(), 6), "first\n");

    Drain second(sandbox);
    EXPECT_EQ(describe(second.wait()), exited(1));
    EXPECT_EQ(second.errors(), "pipedrain: 1_to_1_fifo: another pipedrain is already reading it\n");
    std::thread feed([&] { write_all(writer.get(), bytes); });
    EXPECT_TRUE(read_up_to(first.out.get(), bytes.size()) == bytes);
    feed.join();
    EXPECT_EQ(read_to_end(second.out.get()), "");
}

// Standard output that stays full (a stalled consumer, a terminal nobody reads): a stop ends the
// drain at once, and what it wrote plus what is left in the channel is exactly what was written.
class BlockedOutput : public ::testing::TestWithParam<std::tuple<Output, bool>> {};

TEST_P(BlockedOutput, AStopEndsItAtOnceAndLosesNothing) {
    auto [kind, nonblocking] = GetParam();
    const std::string bytes = pattern(size_t{4} << 20);  // more than the channel and the output hold
    Sandbox sandbox;
    sandbox.make_fifo();
    Fd holder = sandbox.hold_channel();
    Sink sink(sandbox, kind, nonblocking);
    Drain drain(sandbox, {.stdout_fd = sink.fd.get()});
    pid_t writer = start_writer(sandbox, bytes);
    std::string delivered = read_up_to(sink.read_back.get(), 1);
    ASSERT_EQ(delivered.size(), 1U);
    std::this_thread::sleep_for(300ms);  // for the output to fill

    drain.signal(SIGTERM);
    // Promptly, where a service manager would wait out its stop timeout.
    EXPECT_EQ(describe(drain.wait(stop_patience)), killed(SIGTERM));
    fcntl(sink.read_back.get(), F_SETFL, O_NONBLOCK);
    delivered += read_up_to(sink.read_back.get(), bytes.size(), 200ms);
    expect_delivered_or_left(holder, writer, delivered, bytes);
}

INSTANTIATE_TEST_SUITE_P(Outputs, BlockedOutput,
                         ::testing::Combine(::testing::Values(Output::pipe, Output::terminal), ::testing::Bool()),
                         [](const auto& info) {
                             return name(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_nonblocking" : "");
                         });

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
    EXPECT_EQ(describe(drain.wait(stop_patience)), exited(128 + sig)) << "as the first process of a PID namespace";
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

INSTANTIATE_TEST_SUITE_P(
    Outputs, BadOutput,
    ::testing::Values(
        OutputCase{"closed", {}, false, false, "pipedrain: standard output: Bad file descriptor\n"},
        OutputCase{
            "closed_with_an_empty_channel", {}, false, false, "pipedrain: standard output: Bad file descriptor\n", ""},
        OutputCase{"read_only", opened("/dev/null", O_RDONLY), false, false,
                   "pipedrain: standard output: Bad file descriptor\n"},
        OutputCase{"read_only_with_an_empty_channel", opened("/dev/null", O_RDONLY), false, false,
                   "pipedrain: standard output: Bad file descriptor\n", ""},
        OutputCase{"full", opened("/dev/full", O_WRONLY), false, false,
                   "pipedrain: standard output: No space left on device\n"},
        // Were the channel to take a closed stream's number, the message would go into it.
        OutputCase{"full_with_stderr_closed", opened("/dev/full", O_WRONLY), false, true, ""},
        OutputCase{"full_with_stdin_and_stderr_closed", opened("/dev/full", O_WRONLY), true, true, ""},
        // Each byte taken would go back into the channel, for ever.
        OutputCase{"the_channel_appended_to", opened("1_to_1_fifo", O_WRONLY | O_APPEND), false, false,
                   channel_is_output},
        OutputCase{"the_channel_read_and_written", opened("1_to_1_fifo", O_RDWR), false, false, channel_is_output, ""},
        OutputCase{"the_channel_under_another_name", linked_channel, false, false, channel_is_output}),
    [](const auto& info) { return std::string(info.param.name); });

// The installed program itself, with its own /tmp in a private mount namespace: the machine's
// channel is never touched.
TEST(RealPath, DrainsTmp1To1Fifo) {
    Sandbox sandbox;
    const std::string script = sandbox.path("real-path.sh");
    Fd file{open(script.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    // Run as: sh real-path.sh PROGRAM RUNNER, the runner empty where the program runs natively.
    write_all(file.get(), R"sh(
        exec 3< "$1"
        mount -t tmpfs none /tmp && mkfifo -m 0600 /tmp/1_to_1_fifo || exit 77
        ${2:+"$2"} /proc/self/fd/3 > /tmp/out &
        printf 'through the real path' > /tmp/1_to_1_fifo
        while [ "$(wc -c < /tmp/out)" -lt 21 ]; do sleep 0.01; done
        kill $! && wait $!
        echo " $?" >> /tmp/out
        cat /tmp/out
    )sh");
    const std::string command = "timeout 20 unshare --mount --map-root-user sh " + script + " '" +
                                build().real_program + "' '" + build().runner + "'";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output = read_up_to(fileno(run), SIZE_MAX);
    int status = pclose(run);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) GTEST_SKIP() << "no private mount namespace here: " << output;
    EXPECT_EQ(output, "through the real path 143\n");
}

}  // namespace
