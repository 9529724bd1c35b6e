// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The thin layer over the operating system: each system call the drain makes is wrapped here
// once, and a failure comes back as its errno value. A call that a stop interrupts returns EINTR
// at once, for the caller to let the stop land; any other EINTR is tried again, a few times. src/sys.cpp
// makes the calls; src/report.cpp builds the program's lines and says them through them. The
// simulated system of the tests (tests/sim/) is a second src/sys.cpp, linked in its place.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <csignal>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace sys {

// How often in a row a call that answers EINTR with no stop to explain it is tried, in all: a
// system call filter may answer so for ever. An emulator (qemu-user) passes on an interruption by
// any signal, an ignored one too, so a few signals that come at once are far fewer; a hundred
// tries cost next to nothing.
constexpr int interrupted_tries = 100;

// A count when `error` is 0, otherwise the errno the call failed with.
struct Result {
    size_t count = 0;
    int error = 0;
    [[nodiscard]] bool ok() const { return error == 0; }
};

// A line of text built in place. Without stdio's formatting, the static program carries no printf
// and no message catalogues, and stays small in memory. It holds the longest line the program
// builds, a refused channel's (src/channel.cpp bounds what that lists), and no more than a pipe
// takes in one write; should a Text ever overflow, it is cut short, and report() still ends the
// line with its newline.
class Text {
public:
    static constexpr size_t capacity = 1024;  // with the terminating NUL
    Text& add(std::string_view part);
    Text& add(unsigned long number);
    [[nodiscard]] const char* c_str() const { return chars_; }

private:
    char chars_[capacity]{};
    size_t size_ = 0;
};

// The English text of an errno, as the program never changes its locale.
const char* error_text(int error);
// Writes `number` in decimal at `at`, which has room for its up to 20 digits; returns their end.
char* put_decimal(char* at, unsigned long number);

// Owns one file descriptor and closes it at the end of its scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Opened {
    Fd fd;
    int error = 0;
};

struct Pipe {
    Fd read, write;
    int error = 0;
};

// openat(2) with `flags` and O_CLOEXEC, placing the descriptor above standard input, output and
// error even when one of those is closed, so that nothing meant for them reaches it. EMFILE also
// where the descriptor limit leaves no number above standard error (ulimit -n 3 with standard
// input closed), where the move itself fails with EINVAL.
Opened open(const char* path, int flags, int dir = AT_FDCWD);

struct Status {
    struct stat st {};
    int error = 0;
};
// fstat(2) of `fd`, or, given a `name`, fstatat(2) of the name in the directory `fd` (AT_FDCWD: the
// working directory), without following a symbolic link unless `follow`.
Status status(int fd, const char* name = nullptr, bool follow = false);

// pipe2(2) with O_CLOEXEC and `flags`, both ends above standard error, as with open().
Pipe make_pipe(int flags = 0);

// What the kernel tells of a path's changes, where it can: `changes`, an epoll(7) descriptor that
// becomes readable (POLLIN) once one of `events` befalls the file open on `fd` (an inotify(7) watch
// on it through /proc/self/fd, whatever its names), the mount table changes (/proc/self/mountinfo,
// which the kernel flags with POLLPRI for any mount or unmount in the process's mount namespace),
// or a timed look is due (a timerfd(2) on the monotonic clock, disarmed until set_timed_looks()).
// `channel`, `mounts` and `timer` are those three, which `changes` holds only while they are open.
// Every descriptor is non-blocking, close-on-exec and above standard error.
struct PathWatch {
    Fd changes;
    Fd channel, mounts, timer;
    int error = 0;  // where the four could not all be made: the errno of the first that failed, and all invalid
};
PathWatch watch_path(int fd, uint32_t events);
// Arms the watch's timer to make `changes` readable `every_ms` from now and every `every_ms` after
// (timerfd_settime(2)); 0 disarms it. Either way, expiries not yet read are dropped. Returns 0 or
// the errno.
int set_timed_looks(const PathWatch& watch, int every_ms);
// Reads what made `changes` readable, so that it is readable again only once something new
// befalls: the watch's pending inotify events (up to 32 KiB of them; more stay for the next time)
// and the timer's expiries. A change of the mount table needs no read: the poll that reported it
// has cleared it. Never waits.
void drain_changes(const PathWatch& watch);
// getcwd(3): the working directory's name from the root into `name`, ending in a NUL; 0 or the
// errno (ERANGE: `name` is too small; ENOENT: removed, or outside the process's root).
int working_directory(std::span<char> name);

// 0 when `fd` is open for writing, otherwise the errno a write to it would meet.
int check_writable(int fd);
// The file status flags of `fd` (fcntl(2) F_GETFL), or -1 where it is not open.
int file_flags(int fd);
// The descriptor flags of `fd` (fcntl(2) F_GETFD: FD_CLOEXEC or 0), or -1 where it is not open.
// Every descriptor the program makes is close-on-exec: one without it was there at the start.
int descriptor_flags(int fd);
// The soft limit on descriptors (getrlimit(2) RLIMIT_NOFILE's rlim_cur): a descriptor's number is
// below it. 0 where there is none, or it cannot be had.
unsigned long descriptor_limit();
int set_nonblocking(int fd);
bool is_pipe(int fd);
bool is_socket(int fd);
// Raises the capacity of the pipe `fd` to `size` bytes, or as near as the limits allow; never
// lowers it, as whoever made it larger (its owner, an earlier drain) wanted writers to block later.
void grow_pipe(int fd, int size);
bool is_pipe_or_socket(int fd);
// A regular file not opened to append, which splice(2) writes into.
bool is_plain_file(int fd);
// A character device, such as a terminal, also one that has hung up and answers no terminal's
// request any more.
bool is_character_device(int fd);
bool is_terminal(int fd);
// Whether `a` and `b` are the same file: the same channel under any name or descriptor.
bool same_file(int a, int b);
// getxattr(2): the value of the extended attribute `name` of `path`, following a symbolic link,
// into `value`; its size in `count`.
Result attribute(const char* path, const char* name, std::span<std::byte> value);

// A descriptor of its own for the terminal `fd`, non-blocking, so that a wait for a terminal that
// nobody reads happens in poll(2); invalid when `fd` is no terminal or cannot be opened anew.
Fd reopen_terminal_nonblocking(int fd);
// The same for a pipe too, opened anew through /proc/self/fd: invalid where it is neither, or is
// another user's, or /proc is not there.
Fd reopen_nonblocking(int fd);
// flock(2) LOCK_EX | LOCK_NB: 0, or EWOULDBLOCK while another descriptor holds the lock.
int lock_exclusive(int fd);

Result read(int fd, std::span<std::byte> buffer);
Result write(int fd, std::span<const std::byte> bytes);
// write(2) that waits at most about `wait_ms` for room, for a descriptor whose description blocks:
// a timer (setitimer(2) ITIMER_REAL, every `wait_ms` until the write returns, its SIGALRM caught
// by a handler that does nothing and let in meanwhile) cuts a write that waits short. Returns what
// was written before the cut, or EAGAIN where nothing was; EINTR where a stop cut it short first.
Result write_within(int fd, std::span<const std::byte> bytes, int wait_ms);
// send(2) on the socket `fd` with `flags`.
Result send(int fd, std::span<const std::byte> bytes, int flags);
Result splice(int in, int out, size_t length, unsigned flags);
// tee(2): copies up to `length` bytes from the pipe `in` into the pipe `out`, leaving them in `in`.
Result tee(int in, int out, size_t length, unsigned flags);

// Holds `signals` blocked for its lifetime; idle() is the mask they were held over.
class HeldSignals {
public:
    explicit HeldSignals(const sigset_t& signals);
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    [[nodiscard]] const sigset_t& idle() const { return idle_; }
    // Runs `call` with the held signals let in, for what may wait, such as a write to standard
    // error, where nothing is in hand: a stop interrupts it rather than waiting behind it.
    template <typename Call>
    void let_in_during(Call call) const {
        let_in();
        call();
        hold();
    }
    // Lets in those of the held signals that have arrived, and holds them again: one sigpending(2)
    // when none has.
    void let_in_pending() const;

private:
    void let_in() const;
    void hold() const;
    sigset_t held_;
    sigset_t idle_{};
};

// Ignores `sig` for its lifetime, then gives it back the disposition it had.
class IgnoredSignal {
public:
    explicit IgnoredSignal(int sig);
    ~IgnoredSignal();
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

private:
    int sig_;
    struct sigaction before_ {};
};

// Gives each of `signals` that is not ignored a handler that records it, for stop_caught(): the
// program then ends by the stop where and when it chooses, with end_by().
void catch_stops(const sigset_t& signals);
// The stop signal that the handler recorded last, or 0.
int stop_caught();
// Ends the process as `sig` would have: by the signal itself, or with status 128 + its number as
// the first process of a PID namespace, where the kernel ignores a signal left at its default
// action; that status is what shells and container runtimes report for a death by the signal.
[[noreturn]] void end_by(int sig);
// raise(3): `sig` now, as its disposition and the signal mask say.
void raise_signal(int sig);
// The effective user ID.
uid_t user_id();

// Milliseconds on the monotonic clock.
long now_ms();

// ppoll(2): waits up to `timeout_ms` (-1: without limit) with `mask` as the signal mask
// meanwhile (nullptr: the current one). Returns 0 or the errno; a stop that the handler took
// ends the wait early, with nothing ready, so that the caller may look at what it recorded. An
// EINTR with no stop behind it is tried again as in any call, and then is the answer.
int poll(std::span<pollfd> fds, int timeout_ms, const sigset_t* mask);

// The one place a failure becomes a message: "pipedrain: <subject>: <reason>" on standard error,
// the reason an errno's text or the program's own. It never waits on standard error: a line that
// cannot be written at once (a full pipe, a terminal stopped by Ctrl-S, a socket whose reader
// stalls) is dropped, whole or in part. Closed, standard error is not written. Nor does a line
// raise SIGPIPE: one that a pipe whose reader has gone cannot take is lost, and the program ends
// with the status it chose. A line is whole, and said in one write: one longer than a Text loses
// its middle, marked "...", and keeps its start and its end, the advice and the newline.
void report(const char* subject, int error);
void report(const char* subject, const char* reason);
// Readies report() once, at the start, for what standard error is: a regular file is written
// (it never fills), a socket is sent to without waiting, a pipe or a terminal is written through
// a non-blocking descriptor of the program's own, made here, so that the description it shares with
// others stays blocking; where none can be had (another user's pipe or terminal, another device), a
// line is written only once poll(2) says there is room. Before it, report() writes standard error
// as it is.
void ready_reports();
// From now on report() says nothing: its lines would enter the stream the program copies.
void silence_reports();

}  // namespace sys
