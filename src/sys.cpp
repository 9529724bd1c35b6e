// SPDX-License-Identifier: BSD-2-Clause
// The system calls the drain makes, each wrapped once: retried where a signal interrupts it, its
// failure returned as an errno value.
#include "sys.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace sys {

namespace {

// Standard input, output and error hold 0 to 2, so 3 is the lowest number that `open` hands out.
constexpr int first_free_fd = STDERR_FILENO + 1;

volatile sig_atomic_t stops_recorded = 0;  // how often the stop handler has run

// Runs `call` again where it was interrupted, but for a stop: a call that a stop cut short returns
// EINTR, for the caller to let the stop land. An EINTR that no signal of the program's explains is
// a system call filter's answer, which may come for ever: after interrupted_tries, it is the answer.
template <typename Call>
auto retry(Call call) {
    for (int unexplained = 0;;) {
        const sig_atomic_t before = stops_recorded;
        auto result = call();
        if (result >= 0 || errno != EINTR || stops_recorded != before) return result;
        if (++unexplained >= interrupted_tries) return result;
    }
}

// Has to wrap the call directly, since errno is read here and anything run in between could change
// it. A count of 0 with no error is a valid result: from `read` it means the end of input.
Result counted(ssize_t n) {
    if (n < 0) return {0, errno};
    return {static_cast<size_t>(n), 0};
}

// Where the status fails, `st` is still zeroed and the type comes out as 0, which equals no S_IF
// constant, so the checks built on this answer false.
mode_t file_type(int fd) { return status(fd).st.st_mode & S_IFMT; }

// Takes over a descriptor just made (-1: the call failed, with errno), moved above standard input,
// output and error should it have taken one of them, closed: nothing meant for those may reach it.
Fd above_standard(int made) {
    Fd fd{made};
    if (!fd.valid() || fd.get() >= first_free_fd) return fd;
    Fd moved{fcntl(fd.get(), F_DUPFD_CLOEXEC, first_free_fd)};
    // A limit of 3 descriptors or fewer has no number above standard error: fcntl calls that an
    // invalid argument, where it is too few descriptors.
    if (!moved.valid() && errno == EINVAL) errno = EMFILE;
    return moved;
}

// "/proc/self/fd/N": the file open on `fd`, whatever its names. Written digit by digit, not by the
// C library's memcpy, whose code lies apart from everything else the drain runs: touched once, it
// would keep 64 KiB more of the library resident, as the kernel maps a page's neighbours with it.
struct FdPath {
    char chars[40];
};

FdPath fd_path(int fd) {
    FdPath path{"/proc/self/fd/"};
    *put_decimal(path.chars + sizeof "/proc/self/fd/" - 1, static_cast<unsigned>(fd)) = '\0';
    return path;
}

// A handler may run between any two instructions, and this is the type it may portably write. A
// later stop overwrites an earlier one.
volatile sig_atomic_t caught_stop = 0;

extern "C" void record_stop(int sig) {
    caught_stop = sig;
    stops_recorded = stops_recorded + 1;
}

volatile sig_atomic_t write_cut = 0;  // that write_within()'s timer has fired
bool cut_caught = false;              // that its handler is set

extern "C" void cut_write(int /*sig*/) { write_cut = 1; }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, a move onto itself would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Opened open(const char* path, int flags, int dir) {
    Fd fd = above_standard(retry([&] { return ::openat(dir, path, flags | O_CLOEXEC); }));
    if (!fd.valid()) return {Fd{}, errno};
    return {std::move(fd), 0};
}

Status status(int fd, const char* name, bool follow) {
    Status result;
    int failed =
        name == nullptr ? fstat(fd, &result.st) : fstatat(fd, name, &result.st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (failed != 0) result.error = errno;
    return result;
}

Pipe make_pipe(int flags) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | flags) != 0) return {Fd{}, Fd{}, errno};
    // Both ends are taken over before either may fail, so that neither is left open.
    Fd read = above_standard(fds[0]);
    const int read_error = errno;
    Fd write = above_standard(fds[1]);
    if (!read.valid() || !write.valid()) return {Fd{}, Fd{}, !read.valid() ? read_error : errno};
    return {std::move(read), std::move(write), 0};
}

PathWatch watch_path(int fd, uint32_t events) {
    // Each part is made before the next, and all are closed should one fail.
    const auto failed = [](int error) { return PathWatch{Fd{}, Fd{}, Fd{}, Fd{}, error}; };
    PathWatch watch;
    watch.changes = above_standard(epoll_create1(EPOLL_CLOEXEC));
    if (!watch.changes.valid()) return failed(errno);
    watch.channel = above_standard(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.channel.valid() || inotify_add_watch(watch.channel.get(), fd_path(fd).chars, events) < 0) {
        return failed(errno);
    }
    Opened mounts = open("/proc/self/mountinfo", O_RDONLY | O_NONBLOCK);
    if (!mounts.fd.valid()) return failed(mounts.error);
    watch.mounts = std::move(mounts.fd);
    watch.timer = above_standard(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!watch.timer.valid()) return failed(errno);
    const struct {
        int fd;
        uint32_t events;
    } parts[] = {{watch.channel.get(), EPOLLIN}, {watch.mounts.get(), EPOLLPRI}, {watch.timer.get(), EPOLLIN}};
    for (const auto& part : parts) {
        epoll_event joined{part.events, {.fd = part.fd}};
        if (epoll_ctl(watch.changes.get(), EPOLL_CTL_ADD, part.fd, &joined) != 0) return failed(errno);
    }
    return watch;
}

int set_timed_looks(const PathWatch& watch, int every_ms) {
    const timespec every{every_ms / 1000, (every_ms % 1000) * 1000000L};
    const itimerspec timed{every, every};
    return timerfd_settime(watch.timer.get(), 0, &timed, nullptr) == 0 ? 0 : errno;
}

void drain_changes(const PathWatch& watch) {
    alignas(inotify_event) std::byte events[4096];
    for (int reads = 0; reads < 8 && read(watch.channel.get(), events).count > 0; ++reads) {
    }
    uint64_t expiries = 0;
    (void)read(watch.timer.get(), std::as_writable_bytes(std::span(&expiries, 1)));
}

int working_directory(std::span<char> name) { return getcwd(name.data(), name.size()) != nullptr ? 0 : errno; }

int file_flags(int fd) { return fcntl(fd, F_GETFL); }

int descriptor_flags(int fd) { return fcntl(fd, F_GETFD); }

unsigned long descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return limit.rlim_cur;
}

int check_writable(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    return (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

int set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

void grow_pipe(int fd, int size) {
    // An unprivileged user's pipes may be capped: take the largest size the kernel grants.
    const int now = fcntl(fd, F_GETPIPE_SZ);
    // Halves only while the kernel answers EPERM. Asked for 1048576 on a pipe of 65536, it tries
    // 1048576, 524288, 262144 and 131072, then stops, as 65536 is no longer larger than what the
    // pipe has.
    for (; size > now && size >= 65536; size /= 2) {
        if (fcntl(fd, F_SETPIPE_SZ, size) >= 0 || errno != EPERM) return;
    }
}

bool is_pipe(int fd) { return file_type(fd) == S_IFIFO; }

bool is_socket(int fd) { return file_type(fd) == S_IFSOCK; }

bool is_pipe_or_socket(int fd) {
    mode_t type = file_type(fd);
    return type == S_IFIFO || type == S_IFSOCK;
}

bool is_plain_file(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // splice(2) refuses an output opened with O_APPEND, so such a file does not count as plain
    // here.
    return file_type(fd) == S_IFREG && flags >= 0 && (flags & O_APPEND) == 0;
}

bool is_character_device(int fd) { return file_type(fd) == S_IFCHR; }

bool is_terminal(int fd) { return isatty(fd) != 0; }

bool same_file(int a, int b) {
    Status first = status(a);
    Status second = status(b);
    // An inode number is unique only within its device, so both must match. If either status fails
    // the answer is false.
    return first.error == 0 && second.error == 0 && first.st.st_dev == second.st.st_dev &&
           first.st.st_ino == second.st.st_ino;
}

Result attribute(const char* path, const char* name, std::span<std::byte> value) {
    return counted(retry([&] { return getxattr(path, name, value.data(), value.size()); }));
}

Fd reopen_terminal_nonblocking(int fd) {
    // Opening a pseudo-terminal's master anew would make another terminal, not reach this one.
    unsigned pty_number = 0;
    if (!isatty(fd) || ioctl(fd, TIOCGPTN, &pty_number) == 0) return Fd{};
    return open(fd_path(fd).chars, O_WRONLY | O_NOCTTY | O_NONBLOCK).fd;
}

Fd reopen_nonblocking(int fd) {
    if (!is_pipe(fd)) return reopen_terminal_nonblocking(fd);
    return open(fd_path(fd).chars, O_WRONLY | O_NONBLOCK).fd;
}

int lock_exclusive(int fd) {
    return retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
}

Result read(int fd, std::span<std::byte> buffer) {
    return counted(retry([&] { return ::read(fd, buffer.data(), buffer.size()); }));
}

Result write(int fd, std::span<const std::byte> bytes) {
    return counted(retry([&] { return ::write(fd, bytes.data(), bytes.size()); }));
}

Result write_within(int fd, std::span<const std::byte> bytes, int wait_ms) {
    if (!cut_caught) {
        struct sigaction cutting {};
        cutting.sa_handler = cut_write;
        sigfillset(&cutting.sa_mask);
        sigaction(SIGALRM, &cutting, nullptr);
        cut_caught = true;
    }
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t before;
    sigprocmask(SIG_UNBLOCK, &alarm, &before);
    // Again and again, not once: a timer that fired just before the write began cuts the next wait.
    const timeval every{wait_ms / 1000, (wait_ms % 1000) * 1000L};
    const itimerval cutting{every, every};
    write_cut = 0;
    setitimer(ITIMER_REAL, &cutting, nullptr);
    Result wrote = counted(retry([&]() -> ssize_t {
        if (write_cut == 0) return ::write(fd, bytes.data(), bytes.size());
        errno = EAGAIN;
        return -1;
    }));
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return wrote;
}

Result send(int fd, std::span<const std::byte> bytes, int flags) {
    return counted(retry([&] { return ::send(fd, bytes.data(), bytes.size(), flags); }));
}

Result splice(int in, int out, size_t length, unsigned flags) {
    return counted(retry([&] { return ::splice(in, nullptr, out, nullptr, length, flags); }));
}

Result tee(int in, int out, size_t length, unsigned flags) {
    return counted(retry([&] { return ::tee(in, out, length, flags); }));
}

HeldSignals::HeldSignals(const sigset_t& signals) : held_(signals) { sigprocmask(SIG_BLOCK, &held_, &idle_); }

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &idle_, nullptr); }

void HeldSignals::let_in() const { sigprocmask(SIG_SETMASK, &idle_, nullptr); }

void HeldSignals::hold() const { sigprocmask(SIG_BLOCK, &held_, nullptr); }

void HeldSignals::let_in_pending() const {
    sigset_t arrived;
    sigpending(&arrived);
    // sigpending also reports blocked signals that are not among the held ones; those must not
    // trigger the unblocking below.
    sigandset(&arrived, &arrived, &held_);
    if (sigisemptyset(&arrived) != 0) return;
    // A stop with its default action ends the process here, between two calls.
    sigprocmask(SIG_SETMASK, &idle_, nullptr);
    sigprocmask(SIG_BLOCK, &held_, nullptr);
}

IgnoredSignal::IgnoredSignal(int sig) : sig_(sig) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(sig_, &ignore, &before_);
}

IgnoredSignal::~IgnoredSignal() { sigaction(sig_, &before_, nullptr); }

void catch_stops(const sigset_t& signals) {
    struct sigaction recording {};
    recording.sa_handler = record_stop;
    sigfillset(&recording.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction inherited {};
        // Passing no new action only reads the current one. Numbers outside the set, or that
        // sigaction rejects, are skipped.
        if (sigismember(&signals, sig) != 1 || sigaction(sig, nullptr, &inherited) != 0) continue;
        // What the parent chose to ignore stays ignored.
        if (inherited.sa_handler != SIG_IGN) sigaction(sig, &recording, nullptr);
    }
}

int stop_caught() { return caught_stop; }

void end_by(int sig) {
    // The first process of a PID namespace skips the raise, which would have no effect there, and
    // leaves through the exit status.
    if (getpid() != 1) {
        signal(sig, SIG_DFL);
        sigset_t just_it;
        sigemptyset(&just_it);
        sigaddset(&just_it, sig);
        // The signal may be blocked at this point, and raising it would then only leave it
        // pending. It is unblocked after the default action is back, so that it kills.
        sigprocmask(SIG_UNBLOCK, &just_it, nullptr);
        raise(sig);
    }
    // SIGTERM, number 15, gives 143. _exit runs no destructors or exit handlers.
    _exit(128 + sig);
}

void raise_signal(int sig) { raise(sig); }

uid_t user_id() { return geteuid(); }

long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

int poll(std::span<pollfd> fds, int timeout_ms, const sigset_t* mask) {
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    const sig_atomic_t before = stops_recorded;
    int n = retry([&] { return ::ppoll(fds.data(), fds.size(), timeout_ms < 0 ? nullptr : &timeout, mask); });
    if (n >= 0) return 0;
    // A stop that ended the wait is the caller's to look at.
    if (errno == EINTR && stops_recorded != before) {
        for (pollfd& entry : fds) entry.revents = 0;
        return 0;
    }
    return errno;
}

}  // namespace sys
