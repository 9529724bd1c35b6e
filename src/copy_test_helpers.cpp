// SPDX-License-Identifier: BSD-2-Clause
#include "copy_test_helpers.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "harness.h"

// Runs a Copier in a chosen way for the tests, and makes, fills and empties the descriptors it
// works on. The feeding and draining loops can run in a thread beside the mover, where closing a
// write end tells the other side that the stream is over. in_child sends the result back through a
// pipe, so a copy that dies or hangs becomes a message in Outcome.
void PrintTo(CopyEnd end, std::ostream* os) {
    // Indexed by the enum's value, so the names must stand in the order of CopyEnd's enumerators,
    // one for each.
    constexpr const char* names[] = {"input_ended", "input_failed", "output_failed", "refused", "stopped"};
    *os << names[static_cast<int>(end)];
}

namespace copy_helpers {

using harness::make_pipe;
using sys::Fd;

namespace {
CopyResult copy_with(Copier copier, const sigset_t& stops, const Finish* finish) {
    return finish != nullptr ? copier.finish(stops, *finish) : copier.run(stops);
}
}  // namespace

CopyResult copy(int in, int out, const sigset_t& stops, const Finish* finish) {
    return copy_with(Copier(in, out), stops, finish);
}
CopyResult splice_all(int in, int out, const sigset_t& stops, const Finish* finish) {
    return copy_with(Copier(in, out, Way::splice), stops, finish);
}
CopyResult peek_write(int in, int out, const sigset_t& stops, const Finish* finish) {
    return copy_with(Copier(in, out, Way::peek), stops, finish);
}
CopyResult read_write_all(int in, int out, const sigset_t& stops, const Finish* finish) {
    return copy_with(Copier(in, out, Way::read_write), stops, finish);
}

std::pair<Fd, Fd> make_socketpair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Fd{fds[0]}, Fd{fds[1]}};
}

Fd temp_file(const std::string& content, int flags) {
    char name[] = "/tmp/copy_test.XXXXXX";
    Fd fd{mkstemp(name)};
    unlink(name);
    EXPECT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The name is already gone, so the file is reached through /proc. Unlike dup, this gives a new
    // open file description with its own flags and offset.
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

std::string drain(int fd, std::chrono::microseconds pause) {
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

sigset_t stops() {
    sigset_t set;
    sigemptyset(&set);
    return set;
}

void feed_until_closed(Fd& feeder, const std::string& bytes) {
    for (size_t done = 0; feeder.valid() && done < bytes.size();) {
        ssize_t n = write(feeder.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += n;
    }
    feeder = Fd{};
}

std::string left_in(int fd) {
    std::string left;
    char chunk[65536];
    // Ends on EAGAIN while a writer is still open; a blocking descriptor would hang here.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) left.append(chunk, n);
    return left;
}

Outcome in_child(const std::function<CopyResult()>& copy, int consumer, const std::function<void(pid_t)>& meanwhile) {
    auto [result_read, result_write] = make_pipe();
    pid_t child = fork();
    if (child == 0) {
        if (consumer >= 0) close(consumer);
        CopyResult result = copy();
        (void)!write(result_write.get(), &result, sizeof result);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(0);
    }
    // If the parent kept this end, a child that died without writing would leave the read below
    // with no end of input to see.
    result_write = Fd{};
    if (meanwhile) meanwhile(child);
    std::string said = harness::read_up_to(result_read.get(), sizeof(CopyResult), std::chrono::seconds(5));
    // A child that has already died keeps its pid until it is reaped, so the signal cannot hit
    // another process.
    if (said.size() != sizeof(CopyResult)) kill(child, SIGKILL);
    int status = harness::reap(child);
    Outcome outcome;
    if (said.size() == sizeof(CopyResult)) {
        memcpy(&outcome.result, said.data(), sizeof outcome.result);
    } else {
        // SIGKILL is what a timeout sends above, so another signal means the copy itself was
        // killed, as by SIGPIPE.
        outcome.failure = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL
                              ? "the copy was killed by " + harness::describe(status)
                              : "the copy did not end within 5 s";
    }
    return outcome;
}

void a_stop_has_come() {
    // The handler must be in place first: SIGINT's default action would kill the child.
    sys::catch_stops(stop_signals());
    raise(SIGINT);
}

}  // namespace copy_helpers
