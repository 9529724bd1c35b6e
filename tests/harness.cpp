// SPDX-License-Identifier: BSD-2-Clause
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace harness {

namespace {

// Reads errno when called, so a caller must let nothing that can change errno run between the
// failed call and this one.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + strerror(errno)); }

constexpr uid_t nobody = 65534;

// Rounds down to whole milliseconds, so 1.9 ms left gives 1. A deadline that has passed gives 0,
// with which poll checks once and returns; a negative number would make it block without limit.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A variable that is unset and one set to nothing give the same empty string.
std::string from_environment(const char* name) {
    const char* value = getenv(name);
    return value == nullptr ? "" : value;
}

// Nothing is special to the shell within single quotes but the quote itself, which is written by
// closing the string, adding an escaped quote and opening it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Skips each test, with the reason, where the build named cannot be run here: a skip at the
// start of a test keeps its body from running.
class Unavailable : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& /*test*/) override {
        std::string why = from_environment("PIPEDRAIN_TEST_SKIP");
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

// Its initializer runs before main, so the listener is in place before the first test starts. The
// list of listeners takes ownership of the object.
[[maybe_unused]] const bool unavailable_skips = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Unavailable);
    return true;
}();

}  // namespace

// The environment is read on the first call and the answer kept for the life of the process, so a
// later change to PIPEDRAIN_TEST_RUNNER has no effect. An empty runner is the mark of a native
// build, which other functions here test for.
const Build& build() {
    static const Build build = [] {
        std::string runner = from_environment("PIPEDRAIN_TEST_RUNNER");
        if (runner.empty()) return Build{"", PIPEDRAIN_TEST_BINARY, PIPEDRAIN_BINARY};
        const std::string dir = PIPEDRAIN_EMULATED_BUILD;
        return Build{runner, dir + "/pipedrain-static-test", dir + "/pipedrain-static"};
    }();
    return build;
}

std::string shell_command(const std::string& program) {
    return build().runner.empty() ? quoted(program) : quoted(build().runner) + " " + quoted(program);
}

// Both ends close on exec, so a started program keeps only an end given to it with dup2, whose
// copy lacks the flag. A stray write end in a child would hold back the reader's end of file.
Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    return {Fd{fds[0]}, Fd{fds[1]}};
}

// Each byte depends on its offset alone, so a part made with `from` equals the same part of a
// longer pattern. The division adds a shift every 251 bytes, so bytes moved by 256 do not match:
// offset 0 gives 0, and offset 256 gives 1792 + 1, which is 1 in the low eight bits.
std::string pattern(size_t size, size_t from) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        size_t at = from + i;
        bytes[i] = static_cast<char>((at * 7 + at / 251) & 0xff);
    }
    return bytes;
}

// A short write goes on from where it stopped. An error other than an interruption throws, and so
// does a full pipe if the descriptor is non-blocking.
void write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        done += n;
    }
}

// The deadline covers the whole call, not each read. The result is short after a time-out, an end
// of file or an error alike, so the caller learns only how much came. A wait of 0 still takes what
// is ready now, which for a regular file is all of it.
std::string read_up_to(int fd, size_t size, std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    std::string got;
    // As much as the largest pipe holds at a time, so that a writer on the other end of a pipe is
    // woken as seldom as it can be: on a loaded machine each wakeup may wait for a processor.
    constexpr size_t most = size_t{1} << 20;
    while (got.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) == 0) break;
        // The string grows before the read and is cut back to what came, so no filler bytes stay
        // after a short or failed read. Taking the smaller of `most` and what is still wanted
        // leaves later bytes in the pipe, and keeps a size of SIZE_MAX from being allocated.
        const size_t at = got.size();
        got.resize(at + std::min(most, size - at));
        ssize_t n = read(fd, got.data() + at, got.size() - at);
        got.resize(at + std::max<ssize_t>(n, 0));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
    }
    return got;
}

std::string read_to_end(int fd) { return read_up_to(fd, SIZE_MAX); }

// The user and system time of the process together, in clock ticks, or 0 where they cannot be
// read.
long processor_ticks(pid_t pid) {
    const std::string stat =
        read_to_end(Fd{open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)}.get());
    // The name stands in parentheses and may itself hold spaces and parentheses, so the fields are
    // counted from the last one.
    const size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    const char* fields = stat.c_str() + at + 2;
    long utime = 0;
    long stime = 0;
    if (sscanf(fields, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return 0;
    return utime + stime;
}

long voluntary_switches(pid_t pid) {
    const std::string status =
        read_to_end(Fd{open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC)}.get());
    // The newline in front keeps this from matching inside the nonvoluntary_ctxt_switches line.
    const std::string field = "\nvoluntary_ctxt_switches:";
    const size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size()));
}

// Changes the calling process itself. Making every mount private, recursively, keeps later mounts
// from spreading back to the namespace it came from. An empty string means success, and anything
// else is the reason for the failure.
std::string own_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("no mount namespace of its own: ") + strerror(errno);
    }
    return "";
}

Sandbox::Sandbox() {
    // A writable array, since mkdtemp puts the name it chose over the X's.
    char name[] = "/tmp/pipedrain-test.XXXXXX";
    if (mkdtemp(name) == nullptr) fail("mkdtemp");
    dir_ = name;
    chmod(dir_.c_str(), 0755);  // for a drain run as nobody
}

// The overload with an error code reports a failure there and does not throw it, which would end
// the process if it left a destructor.
Sandbox::~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The umask cuts the mode given to mkfifo, 0666 to 0644 under 022, so chmod sets it again in full.
void Sandbox::make_fifo(mode_t mode) const {
    if (mkfifo(channel().c_str(), mode) != 0 || chmod(channel().c_str(), mode) != 0) fail("mkfifo");
}

// The mode is set last, so a file may be made that its owner cannot write, and the umask plays no
// part in it. A channel that exists already makes this throw.
void Sandbox::make_file(const std::string& content, mode_t mode) const {
    Fd fd{open(channel().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (!fd.valid()) fail("create");
    write_all(fd.get(), content);
    chmod(channel().c_str(), mode);
}

// Open for both reading and writing, a FIFO on Linux needs no peer to open. While this descriptor
// lives, the bytes in the FIFO are kept and its readers see no end of file.
Fd Sandbox::hold_channel() const {
    Fd fd{open(channel().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK)};
    if (!fd.valid()) fail("open channel");
    return fd;
}

Fd Sandbox::writer() const {
    // A non-blocking open for writing fails until a reader has the FIFO open: the drain.
    auto deadline = Clock::now() + patience;
    for (;;) {
        Fd fd{open(channel().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        if (fd.valid()) {
            // Clears O_NONBLOCK, which only the opening needed: from here a write to a full FIFO
            // waits.
            fcntl(fd.get(), F_SETFL, O_WRONLY);
            return fd;
        }
        // ENXIO, no reader yet, is the one error worth another try. A missing channel, say, throws
        // at once.
        if (errno != ENXIO || Clock::now() > deadline) fail("open channel for writing");
        std::this_thread::sleep_for(2ms);
    }
}

// Returns the raw wait status, as describe() takes it, and not the exit code. 127 is the exit code
// both when the directory cannot be entered and when the shell cannot be started.
int Sandbox::shell(const std::string& command) const {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir_.c_str()) == 0) execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    return reap(pid);
}

// Returns without waiting for the exec, so a failure in the child shows only as its exit code: 125
// for the filter, 126 for the directory or the change of user, 127 for the exec.
Drain::Drain(const Sandbox& sandbox, const Options& options) {
    // Opened now, so that a drain run as nobody need not reach the build tree. An emulator reads
    // the program through its descriptor, which the drain then inherits.
    const Build& drain = build();
    Fd binary{open(drain.test_program.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!binary.valid()) fail(drain.test_program);
    std::string binary_path = "/proc/self/fd/" + std::to_string(binary.get());
    Pipe stdout_pipe;
    Pipe stderr_pipe = make_pipe();
    // With a descriptor of the caller's, or with stdout closed, no pipe is made and `out` ends up
    // with no descriptor to read.
    if (options.stdout_fd < 0 && !options.close_stdout) stdout_pipe = make_pipe();
    int stdout_fd = options.stdout_fd >= 0 ? options.stdout_fd : stdout_pipe.write.get();

    // Under a wrapper, the drain's path is the wrapper's last argument and the drain's own name.
    std::vector<std::string> args = options.wrapper;
    // The four cases, for a runner R and a wrapper W: neither gives "pipedrain", a bare name, as
    // the program is run by descriptor; R alone gives R -0 pipedrain /proc/self/fd/N; W alone
    // gives W and the program's path; both give W R -0 pipedrain and that path. The descriptor
    // closes on exec, so a wrapper could not pass it on.
    if (!drain.runner.empty()) {
        args.insert(args.end(), {drain.runner, "-0", "pipedrain"});
        args.push_back(options.wrapper.empty() ? binary_path : drain.test_program);
    } else {
        args.emplace_back(options.wrapper.empty() ? "pipedrain" : drain.test_program);
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    // The pointers lead into the strings of `args`, which must not change from here to the exec.
    // It is built before the fork because the child may not allocate.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string dir = sandbox.path();

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to the exec.
        if (options.close_stdout) {
            close(STDOUT_FILENO);
        } else {
            dup2(stdout_fd, STDOUT_FILENO);
        }
        dup2(options.stderr_fd >= 0 ? options.stderr_fd : stderr_pipe.write.get(), STDERR_FILENO);
        if (options.close_stdin) close(STDIN_FILENO);
        if (options.close_stderr) close(STDERR_FILENO);
        // An ignored signal stays ignored across the exec, where a handler would be reset. The
        // leading colons are needed, as Drain::signal hides the library's function.
        for (int sig : options.ignored) ::signal(sig, SIG_IGN);
        // The filter stays through the exec, and from here it judges the child's own calls too, so
        // it must let through the ones below.
        if (options.filter != nullptr && !options.filter->apply()) _exit(125);
        // The signal mask is inherited through fork and exec, so without this a signal blocked in
        // the test process would stay blocked in the drain.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0) _exit(126);
        // The groups go first, since after setuid the process no longer has the right to change
        // them. Where the tests do not run as root there is nothing to give up.
        if (options.unprivileged && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
        }
        if (options.wrapper.empty() && drain.runner.empty()) {
            fexecve(binary.get(), argv.data(), environ);
        } else {
            // The emulator opens the program through /proc/self/fd after the exec, so the
            // descriptor must outlive it.
            if (options.wrapper.empty()) fcntl(binary.get(), F_SETFD, 0);
            execvp(argv[0], argv.data());
        }
        _exit(127);
    }
    // Under a wrapper the child is the wrapper, and drain_pid_ stays negative until pid() finds
    // the drain.
    if (options.wrapper.empty()) drain_pid_ = pid_;
    out = std::move(stdout_pipe.read);
    err_ = std::move(stderr_pipe.read);
}

// A status_ of -1 means the child has not been reaped, so its number still belongs to it. Once
// reaped, the number may go to another process, which must not be killed.
Drain::~Drain() {
    if (status_ == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(pid_);
    }
}

pid_t Drain::pid() {
    // The wrapper's child, once it has one.
    std::string children = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    for (auto deadline = Clock::now() + patience; drain_pid_ < 0 && Clock::now() < deadline;) {
        Fd list{open(children.c_str(), O_RDONLY | O_CLOEXEC)};
        std::string pids = list.valid() ? read_up_to(list.get(), SIZE_MAX, 0ms) : "";
        // The list is separated by spaces and stoi stops at the first one: "812 813 " gives 812.
        // The result is kept, so later calls do not search.
        if (!pids.empty()) drain_pid_ = std::stoi(pids);
        std::this_thread::sleep_for(1ms);
    }
    if (drain_pid_ < 0) fail("the wrapper started no drain");
    return drain_pid_;
}

// Goes to the drain and not to its wrapper, so the first call may have to wait for the wrapper to
// start it.
void Drain::signal(int sig) { kill(pid(), sig); }

// Polls, as waitpid takes no time limit, and looks at least once even for a wait of 0. The status
// is kept because a child can be reaped only once: later calls return it without asking again. -1
// means that it still runs.
int Drain::wait(std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (status_ == -1) {
        int status;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (done < 0 && errno != EINTR) fail("waitpid");
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(1ms);
    }
    return status_;
}

// After a time-out this returns -1, though status_ by then holds the status of the killed child; a
// later wait() gives that status.
int Drain::ended_within(std::chrono::milliseconds bound) {
    if (wait(bound) != -1) return status_;
    // The drain goes before the wrapper, since pid() may still have to find it in the wrapper's
    // list of children, which goes with the wrapper.
    signal(SIGKILL);
    kill(pid_, SIGKILL);  // and its wrapper
    wait();
    return -1;
}

namespace {

// How long the process `pid` has waited, ready to run, for a processor: the second field of
// /proc/PID/schedstat, in nanoseconds, or -1 where it cannot be read.
long long run_delay_ns(pid_t pid) {
    Fd stats{open(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC)};
    const std::string fields = stats.valid() ? read_up_to(stats.get(), 256, 0ms) : "";
    const size_t space = fields.find(' ');
    return space == std::string::npos ? -1 : std::atoll(fields.c_str() + space + 1);
}

}  // namespace

// 800 ms for a native build, 1200 ms under an emulator.
std::chrono::milliseconds stop_bound() { return 500ms + (build().runner.empty() ? 300ms : 700ms); }

// Time that the process spent ready to run but without a processor is added to the bound, so a
// loaded machine does not fail the test: with a bound of 800 ms and 300 ms of such delay it gives
// up after 1100 ms. It then kills the drain through ended_within and returns -1, unless the drain
// has just ended.
int Drain::stopped_within(std::chrono::milliseconds bound) {
    const pid_t measured = drain_pid_ > 0 ? drain_pid_ : pid_;
    const long long delay_at_start = run_delay_ns(measured);
    const auto start = Clock::now();
    long long delayed_ns = 0;  // the last seen: once the drain is gone, none is read
    while (wait(0ms) == -1) {
        const long long delay = run_delay_ns(measured);
        // A reading that fails, or lies below the first, leaves the last good one in force. If the
        // first one failed, the bound gets no extension.
        if (delay_at_start >= 0 && delay >= delay_at_start) delayed_ns = delay - delay_at_start;
        if (Clock::now() - start > bound + std::chrono::nanoseconds(delayed_ns)) return ended_within(0ms);
        std::this_thread::sleep_for(1ms);
    }
    return status_;
}

// Waits for the end first, so that what the drain wrote is already in the pipe. It then takes only
// what is there, without waiting for an end of file that another holder of the write end could
// delay. What said() has taken does not come again.
std::string Drain::errors() {
    wait();
    fcntl(err_.get(), F_SETFL, O_NONBLOCK);
    return read_up_to(err_.get(), SIZE_MAX, 0ms);
}

// A single read of at most 4096 bytes, which may hold part of a message or several. Empty after a
// time-out as well as at the end of the stream.
std::string Drain::said(std::chrono::milliseconds wait) {
    pollfd p{err_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char chunk[4096];
    ssize_t n = read(err_.get(), chunk, sizeof chunk);
    return n > 0 ? std::string(chunk, n) : "";
}

// Blocks until the child ends, trying again after an interruption. Another failure of waitpid
// leaves -1.
int reap(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A child that outlasts the wait is killed and reaped, so none is left behind, and -1 tells this
// from a real status. The blocking reap ends because SIGKILL cannot be caught.
int reap(pid_t pid, std::chrono::milliseconds wait) {
    int status = -1;
    for (auto deadline = Clock::now() + wait; waitpid(pid, &status, WNOHANG) != pid;) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            reap(pid);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    return status;
}

// Takes a raw wait status. -1 is this harness's own mark for a child that has not ended, so it is
// tested before the macros see it.
std::string describe(int status) {
    if (status == -1) return "still running";
    if (WIFEXITED(status)) return exited(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return killed(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The value of the enumerator is the index, so the order here must follow that of the enum, as in
// the other overloads of name().
std::string name(Forbidden calls) {
    constexpr const char* names[] = {"splice", "tee", "both"};
    return names[static_cast<int>(calls)];
}

std::string name(Answer answer) {
    constexpr const char* names[] = {"enosys", "eperm", "killed"};
    return names[static_cast<int>(answer)];
}

SystemCallFilter::SystemCallFilter(Forbidden calls, Answer answer) {
    // The action's low 16 bits carry the errno value that the refused call fails with; killing
    // needs none, and ends the whole process and not just the calling thread.
    make(calls,
         answer == Answer::kill    ? SECCOMP_RET_KILL_PROCESS
         : answer == Answer::eperm ? SECCOMP_RET_ERRNO | EPERM
                                   : SECCOMP_RET_ERRNO | ENOSYS,
         false);
}

SystemCallFilter::SystemCallFilter(Forbidden calls, int error, bool moving_only) {
    make(calls, SECCOMP_RET_ERRNO | static_cast<__u32>(error), moving_only);
}

// Builds the filter's base program in program_, from its start, so it must come before anything is
// prepended.
void SystemCallFilter::make(Forbidden calls, __u32 action, bool moving_only) {
    // No system call has the number -1.
    const auto splice_nr = static_cast<__u32>(calls == Forbidden::tee ? -1 : SYS_splice);
    const auto tee_nr = static_cast<__u32>(calls == Forbidden::splice ? -1 : SYS_tee);
    const sock_filter always[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, splice_nr, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, tee_nr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is splice's fifth argument and tee's third, of 64 bits, which the filter loads
    // in two halves of 32, the low one first on a little-endian machine: either not 0, refused.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    // Each argument takes 8 bytes: half(4, 1), the high half of the fifth, lies 32 + 4 = 36 bytes
    // past `args`.
    auto half = [](size_t arg, size_t high) {
        return static_cast<__u32>(offsetof(seccomp_data, args) + 8 * arg + 4 * high);
    };
    const sock_filter moving[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, splice_nr, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, tee_nr, 4, 8),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, half(4, 0)),  // splice
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, half(4, 1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 4, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, half(2, 0)),  // tee
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, half(2, 1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, action),
    };
    // Counted from 0, ALLOW is instruction 11 and the action 12, and a jump counts from the
    // instruction after it. A splice of 65536 bytes has a low half that is not 0: instruction 4
    // skips 7, to 12. A length of 2^32 has a low half of 0 and is caught by the high one: 6 skips
    // 5, to 12. An instruction added in between changes these distances.
    static_assert(sizeof moving <= sizeof program_);
    if (moving_only) {
        std::copy(std::begin(moving), std::end(moving), program_);
        length_ = std::size(moving);
    } else {
        std::copy(std::begin(always), std::end(always), program_);
        length_ = std::size(always);
    }
}

// Each test that fails jumps just past these seven instructions, to the start of the program that
// was there. That one must begin by loading the call's number again, as the accumulator may now
// hold half an argument.
void SystemCallFilter::answer_stdout_writes(int error) {
    // Put before the rest, which a write to any other descriptor goes on to. The descriptor is
    // write's first argument, of 64 bits: its low half 1 and its high one 0.
    const sock_filter stdout_writes[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(error)),
    };
    prepend(stdout_writes);
}

// Matches only ppoll, and only with exactly one descriptor: a count of 2 fails the second test and
// goes on to the rest. It begins by loading the call's number, so another block can be put before
// it.
void SystemCallFilter::answer_single_polls(int error) {
    // The count of descriptors is ppoll's second argument, of 64 bits, as write's descriptor is.
    const sock_filter single_polls[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ppoll, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(error)),
    };
    prepend(single_polls);
}

// What is added last is judged first. Jumps are relative, so the older instructions stay valid
// when moved. The length is checked before anything changes, so the filter is intact after the
// throw.
void SystemCallFilter::prepend(std::span<const sock_filter> answers) {
    if (length_ + answers.size() > std::size(program_)) throw std::logic_error("the filter's program is too long");
    // The old and new places overlap with the new one higher, so the copy runs from the end; from
    // the front it would overwrite instructions not yet moved.
    std::copy_backward(program_, program_ + length_, program_ + length_ + answers.size());
    std::copy(answers.begin(), answers.end(), program_);
    length_ += answers.size();
}

// Binds the calling process for the rest of its life, so it belongs in a child. The kernel takes a
// filter from an unprivileged process only once no_new_privs is set, hence the order. It allocates
// nothing, as the time between fork and exec requires.
bool SystemCallFilter::apply() const {
    const sock_fprog filter{length_, const_cast<sock_filter*>(program_)};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

std::string no_seccomp_here() {
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) return std::string("no seccomp here: ") + strerror(errno);
    return "";
}

// A file that cannot be opened and an empty one both give an empty string.
std::string file_content(const std::string& path) {
    Fd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    return fd.valid() ? read_up_to(fd.get(), SIZE_MAX, 0ms) : "";
}

// 769 bytes, in which each of the 256 values occurs at least once.
const std::string every_byte = pattern(3 * 256 + 1);

// The channel is opened before the fork, so a failure throws in the test and not in the child. The
// caller must reap the process returned.
pid_t start_writer(const Sandbox& sandbox, const std::string& bytes) {
    Fd channel = sandbox.writer();
    pid_t pid = fork();
    if (pid == 0) {
        // Holds nothing but the channel: an inherited end of the drain's output would keep it open.
        constexpr int fd = 3;
        if (dup2(channel.get(), fd) < 0 || close_range(fd + 1, ~0U, 0) < 0) _exit(1);
        // Not write_all, whose exception would carry the child on into the test's own code: here a
        // failure ends the child with 1.
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) _exit(1);
            done += n;
        }
        _exit(0);
    }
    return pid;
}

// Checks that what was delivered, lost and left adds up to what was written, with the lost bytes
// between the other two. What is left is read before the writer is reaped, since a writer blocked
// on a full FIFO can end only once there is room.
void expect_delivered_or_left(const Fd& holder, pid_t writer, const std::string& delivered, const std::string& bytes,
                              size_t lost) {
    // Of 100 bytes with 60 delivered and 10 lost, 30 are left. The cap keeps the unsigned
    // difference from wrapping when more came than was written.
    const size_t rest = bytes.size() - std::min(delivered.size() + lost, bytes.size());
    std::string left;
    while (left.size() < rest) {
        std::string more = read_up_to(holder.get(), rest - left.size());
        if (more.empty()) break;  // nothing for as long as `patience`
        left += more;
    }
    int status = reap(writer, patience);
    EXPECT_NE(status, -1) << "the writer was still writing, " << rest - left.size() << " bytes short";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delivered.size() + lost + left.size(), bytes.size())
        << "delivered " << delivered.size() << ", lost " << lost << ", left " << left.size();
    EXPECT_TRUE(bytes.starts_with(delivered) && bytes.ends_with(left))
        << "out of order: delivered " << delivered.size() << ", left " << left.size();
}

// Fills exactly line_size bytes, with no terminating null. The digits go in from the right with
// zeros in front, so all lines are of one length; a number too large for the space loses its
// leading digits.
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

std::string name(Output kind) {
    constexpr const char* names[] = {"pipe", "file", "append_file", "terminal", "socket"};
    return names[static_cast<int>(kind)];
}

void PrintTo(Output kind, std::ostream* os) { *os << name(kind); }

// The tested program writes to `fd`. For a pipe, a socket or a terminal, `read_back` is the other
// end; for a file it stays invalid, by which shown() knows to read the file by name. `file_flags`
// counts only for files.
Sink::Sink(const Sandbox& sandbox, Output kind, bool nonblocking, int file_flags) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0) | file_flags;
    if (kind == Output::pipe) {
        Pipe p = make_pipe();
        // Only the writing end becomes non-blocking, as the two ends have separate status flags.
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
        // The master side is the one read here. grantpt and unlockpt must come before the other
        // side can be opened, and O_NOCTTY keeps it from becoming the controlling terminal of the
        // tests.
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

std::string Sink::shown(size_t size) const {
    if (read_back.valid()) return read_up_to(read_back.get(), size);
    std::string got;
    // A file gives its end at once and not a wait for more, so it is read again from the start
    // until it is long enough or time runs out.
    for (auto deadline = Clock::now() + patience; got.size() < size && Clock::now() < deadline;) {
        std::this_thread::sleep_for(2ms);
        got = file_content(file);
    }
    return got.substr(0, size);
}

Consumer::Consumer(int fd, std::chrono::milliseconds pace)
    : thread_([this, fd, pace] {
          // The thread starts while the members are still being initialized, so those it uses must
          // be declared before thread_. It takes at most 64 KiB per `pace`, and ends at the end of
          // the stream or an error, or at once for a negative descriptor. count_ is set after the
          // append, so it does not run ahead of got_.
          char chunk[65536];
          for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;) {
              got_.append(chunk, n);
              count_ = got_.size();
              std::this_thread::sleep_for(pace);
          }
      }) {}

// Gives -2 for a process that is not stopped or is gone, -1 for one stopped outside a system call,
// and otherwise the number of the call it was stopped in.
long stopped_in(pid_t pid) {
    std::string stat = file_content("/proc/" + std::to_string(pid) + "/stat");
    size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos || stat.compare(after_name, 3, ") T") != 0) return -2;
    std::string call = file_content("/proc/" + std::to_string(pid) + "/syscall");
    return call.empty() || call.starts_with("running") ? -1 : std::stol(call);
}

// The signal is sent before the process has stopped, so this waits until /proc shows it stopped.
// The drain stays so until something continues or kills it.
bool frozen(Drain& drain) {
    drain.signal(SIGSTOP);
    for (auto deadline = Clock::now() + patience; stopped_in(drain.pid()) == -2;) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Descriptors already open on the channel stay with it under its new name. A failed ASSERT returns
// from this function only, so the calling test goes on.
void rename_away(const Sandbox& s) { ASSERT_EQ(rename(s.channel().c_str(), s.path("kept").c_str()), 0); }

}  // namespace harness
