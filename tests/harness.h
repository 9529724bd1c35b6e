// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Runs the test build of the drain, whose channel is "1_to_1_fifo" in its working directory, in
// a private directory of its own, with real writers, consumers and signals around it.

#include <linux/filter.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sys.h"

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 10s;  // how long a test waits for what must happen

using sys::Fd;

// The drains under test: by default this machine's builds. Where the environment names an
// emulator (PIPEDRAIN_TEST_RUNNER, such as qemu-aarch64-static, started as a command of its own,
// never through the kernel's binfmt_misc), they are the static programs of the other
// architecture's build tree in this one (PIPEDRAIN_EMULATED_BUILD), each run by the emulator under
// the same pid. Where that cannot be done here, PIPEDRAIN_TEST_SKIP says why, and every test skips
// with the reason.
struct Build {
    std::string runner;        // empty: run natively
    std::string test_program;  // its channel is "1_to_1_fifo" in its working directory
    std::string real_program;  // its channel is /tmp/1_to_1_fifo
};
const Build& build();

// How long a stopped drain may take to end, for Drain::stopped_within: its own bound for the
// finish (500 ms), and a margin for the test to see it end, the larger under an emulator.
std::chrono::milliseconds stop_bound();
// Shell words that run `program` as the build runs it, quoted.
std::string shell_command(const std::string& program);

struct Pipe {
    Fd read, write;
};
Pipe make_pipe();

// Every byte value, at offsets that line up with no buffer or page.
std::string pattern(size_t size, size_t from = 0);

void write_all(int fd, const std::string& bytes);
// Reads until `size` bytes have come, the input ends, or `patience` runs out.
std::string read_up_to(int fd, size_t size, std::chrono::milliseconds wait = patience);
std::string read_to_end(int fd);
// The processor time the process `pid` has used, user and system, in clock ticks (sysconf's
// _SC_CLK_TCK a second); 0 once it is gone.
long processor_ticks(pid_t pid);
// How often the process `pid` has given up the processor to wait: each wake from a wait adds one;
// -1 once it is gone.
long voluntary_switches(pid_t pid);

// Gives the calling thread, and the processes it starts from now on, a mount namespace of its own
// in which every mount is private, so that nothing mounted in it reaches another process: "" once
// done, otherwise why it cannot be done here (not root, a container that refuses it).
std::string own_mount_namespace();

// A private directory under /tmp, removed with all it holds.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    [[nodiscard]] std::string path(const std::string& name = "") const { return dir_ + "/" + name; }
    [[nodiscard]] std::string channel() const { return path("1_to_1_fifo"); }
    void make_fifo(mode_t mode = 0600) const;
    void make_file(const std::string& content, mode_t mode = 0600) const;
    // The channel opened read-write, as a holder that keeps what the drain leaves in it.
    [[nodiscard]] Fd hold_channel() const;
    // The channel opened for writing once the drain has it open.
    [[nodiscard]] Fd writer() const;
    // Runs `command` with /bin/sh in the sandbox; returns its wait status.
    [[nodiscard]] int shell(const std::string& command) const;

private:
    std::string dir_;
};

// A sandbox's system call filter (seccomp) that forbids splice(2), tee(2) or both, answering ENOSYS
// (as podman does), EPERM (as systemd's SystemCallErrorNumber= may), or killing the process (as
// systemd's SystemCallFilter= does by default). Filters the calls of this machine's architecture,
// which an emulator makes for the program it runs.
enum class Forbidden { splice, tee, both };
enum class Answer { enosys, eperm, kill };
std::string name(Forbidden calls);
std::string name(Answer answer);

class SystemCallFilter {
public:
    SystemCallFilter(Forbidden calls, Answer answer);
    // Answers the calls with `error`, whatever it is, as a filter may. `moving_only`: only a call
    // asked to move bytes (a length above 0); one asked to move none, as a probe is, passes, so
    // that a probe cannot see the filter.
    SystemCallFilter(Forbidden calls, int error, bool moving_only = false);
    // Answers also every write(2) to standard output (descriptor 1) with `error`, as a filter
    // that stalls the output for ever does; writes to any other descriptor pass.
    void answer_stdout_writes(int error);
    // Answers also every ppoll(2) of one descriptor alone with `error`, as the drain makes to look
    // for room before a careful write; a poll of several, such as its waits, passes.
    void answer_single_polls(int error);
    // Puts the filter on the calling process for good, with no new privileges; false where the
    // system has no seccomp. Async-signal-safe, for a child between fork and exec.
    [[nodiscard]] bool apply() const;

private:
    void make(Forbidden calls, __u32 action, bool moving_only);
    // Puts `answers` before the rest of the program, which what they let pass goes on to.
    void prepend(std::span<const sock_filter> answers);
    sock_filter program_[32];
    unsigned short length_ = 0;
};

// Why a filter cannot be applied here, or "".
std::string no_seccomp_here();

struct Options {
    std::vector<std::string> args;
    int stdout_fd = -1;  // -1: a pipe, read through Drain::out
    int stderr_fd = -1;  // -1: a pipe, read through Drain::said and Drain::errors
    bool close_stdin = false, close_stdout = false, close_stderr = false;
    bool unprivileged = false;                 // run as nobody when the tests run as root
    std::vector<int> ignored;                  // signals the drain inherits as ignored
    const SystemCallFilter* filter = nullptr;  // one the drain runs under
    // A command that runs the drain as its only child, such as unshare(1) with --fork; the drain's
    // signals go to that child.
    std::vector<std::string> wrapper;
};

class Drain {
public:
    Drain(const Sandbox& sandbox, const Options& options = {});
    ~Drain();
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    Fd out;  // read end of its standard output, when that is a pipe
    // The drain itself, also when it runs under a wrapper.
    [[nodiscard]] pid_t pid();
    // Sends `sig` to the drain itself.
    void signal(int sig);
    // Waits for it to end: its wait status, or -1 when it is still running after `wait`.
    int wait(std::chrono::milliseconds wait = patience);
    // Waits up to `bound` for it to end: its wait status, or -1 when it was still running then,
    // and has been killed, so that a drain past its bound fails a test rather than hanging it on
    // an output the drain still holds.
    int ended_within(std::chrono::milliseconds bound);
    // As ended_within, for a bound that the drain keeps by its own clock: the time it spent ready to
    // run but kept from the processor by a busy machine (its run delay) is added to `bound`, so that
    // the load of other tests does not fail a drain that kept its bound, nor hide one that did not.
    int stopped_within(std::chrono::milliseconds bound);
    // Its standard error; waits for its end.
    std::string errors();
    // What it has said on standard error since last asked, while it runs: waits up to `wait` for
    // something, and returns as soon as anything has come (each of its lines comes whole).
    std::string said(std::chrono::milliseconds wait);

private:
    pid_t pid_ = -1;
    pid_t drain_pid_ = -1;  // the drain itself: pid_, or the wrapper's child
    int status_ = -1;
    Fd err_;
};

// Runs `cleanup` at the end of its scope unless dismissed: what a test must undo also when an
// assertion ends it early, such as a child it would otherwise leave blocked.
template <typename Cleanup>
class OnExit {
public:
    explicit OnExit(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
    ~OnExit() {
        if (armed_) cleanup_();
    }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    void dismiss() { armed_ = false; }

private:
    Cleanup cleanup_;
    bool armed_ = true;
};

// Waits for the child `pid` to end; its wait status.
int reap(pid_t pid);
// Waits up to `wait` for the child `pid` to end: its wait status, or -1 when it was still running
// then, and has been killed, so that a stuck child fails a test rather than hanging it.
int reap(pid_t pid, std::chrono::milliseconds wait);
std::string describe(int wait_status);
inline std::string exited(int code) { return "exit " + std::to_string(code); }
inline std::string killed(int sig) { return "signal " + std::to_string(sig); }

// What the file at `path` holds: "" where it cannot be opened.
std::string file_content(const std::string& path);

// Every byte value, three times over and one more.
extern const std::string every_byte;

// A writer process streaming `bytes` into the channel.
pid_t start_writer(const Sandbox& sandbox, const std::string& bytes);

// Once the drain has ended: what it delivered plus what it left in the channel, read through
// `holder`, must be exactly what `writer` wrote, neither a byte lost nor one repeated. The rest is
// read for as long as it comes, however slowly on a loaded machine; a writer still stuck once
// nothing has come for a while is ended, and fails the test. `lost`: how many bytes the drain said
// it lost between the two, which the stream then lacks there, and only there.
void expect_delivered_or_left(const Fd& holder, pid_t writer, const std::string& delivered, const std::string& bytes,
                              size_t lost = 0);

// The `n`th of the numbered lines that the tests' writers write, one write(2) each, as an
// application logs. Of a fixed size, so that a forked writer makes them without allocating.
constexpr size_t line_size = 14;
void put_line(char* at, size_t n);
// The first `count` of those lines.
std::string lines(size_t count);

// What the drain's standard output is.
enum class Output { pipe, file, append_file, terminal, socket };
std::string name(Output kind);
void PrintTo(Output kind, std::ostream* os);

struct Sink {
    Fd fd;         // what the drain writes to
    Fd read_back;  // where the test reads it, for a pipe, a socket or a terminal
    std::string file;

    // `file_flags`: more flags for a file, such as O_DSYNC to slow it down.
    Sink(const Sandbox& sandbox, Output kind, bool nonblocking = false, int file_flags = 0);

    // The first `size` bytes that reached the output, or what had come when `patience` ran out.
    [[nodiscard]] std::string shown(size_t size) const;
};

// Reads `fd` in a thread of its own until its input ends, pausing `pace` after each read, so that
// a test can see how much came while the drain runs; reads nothing where `fd` is -1. The test
// ends the input (the drain and the test's own copy of the drain's output) before its end.
class Consumer {
public:
    explicit Consumer(int fd, std::chrono::milliseconds pace = 0ms);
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

// What the stopped process `pid` was doing: the number of the system call it is in, -1 between
// calls, or -2 while it is not stopped (yet).
long stopped_in(pid_t pid);
// Stops the drain with SIGSTOP, wherever it is: true once it has stopped.
bool frozen(Drain& drain);

// The channel, renamed away: the drain's stays alive under another name ("kept").
void rename_away(const Sandbox& s);

}  // namespace harness
