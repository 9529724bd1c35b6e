// SPDX-License-Identifier: BSD-2-Clause
// The application of the pod and compose tests: WRITERS processes each write numbered, checksummed
// lines into the channel as fast as they can, one write(2) per line, so that lines of different
// writers never mix. Stopped, as an application is when its pod or its service stops, each writes
// on for MS milliseconds (300 unless given), as an application writes its last lines, then says how
// many lines it was told it wrote, and ends. The status says whether every write succeeded.
//   pod_writer WRITERS [MS]            into /tmp/1_to_1_fifo
//   pod_writer WRITERS LINES -         the first LINES lines of each writer on standard output

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* channel = "/tmp/1_to_1_fifo";
// How long a writer goes on after its stop.
std::chrono::milliseconds last_words(300);

volatile sig_atomic_t stopped = 0;

// A whole number of at least 0, or -1.
long number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    return end == text || *end != '\0' || errno != 0 || value < 0 ? -1 : value;
}

std::string line(long writer, long number) {
    std::string text = "writer " + std::to_string(writer) + " line " + std::to_string(number) + " ";
    for (long i = 0; i < 40; ++i) text += static_cast<char>('a' + (writer * 7 + number + i) % 26);
    unsigned long sum = 5381;
    for (char c : text) sum = (sum * 33 + static_cast<unsigned char>(c)) % 4294967291UL;
    return text + " " + std::to_string(sum) + "\n";
}

bool put(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Writes until stopped and for `last_words` more; 0, or 1 when a write failed.
int stream(long writer) {
    int fd = open(channel, O_WRONLY);
    if (fd < 0) {
        fprintf(stderr, "pod_writer: %s: %s\n", channel, strerror(errno));
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point until{};
    long written = 0;
    bool failed = false;
    while (until == Clock::time_point{} || Clock::now() < until) {
        if (stopped != 0 && until == Clock::time_point{}) until = Clock::now() + last_words;
        if (!put(fd, line(writer, written + 1))) {
            failed = true;
            break;
        }
        ++written;
    }
    if (!failed) {
        fprintf(stderr, "pod_writer: writer %ld wrote %ld lines\n", writer, written);
        return 0;
    }
    const char* reason = strerror(errno);
    if (until == Clock::time_point{}) {
        fprintf(stderr, "pod_writer: writer %ld wrote %ld lines, then: %s, before its stop\n", writer, written, reason);
        return 1;
    }
    auto since_stop = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - until + last_words);
    fprintf(stderr, "pod_writer: writer %ld wrote %ld lines, then: %s, %ld ms after its stop\n", writer, written,
            reason, static_cast<long>(since_stop.count()));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool listing = argc == 4 && strcmp(argv[3], "-") == 0;
    const long writers = argc > 1 ? number(argv[1]) : -1;
    const long second = argc > 2 ? number(argv[2]) : 0;
    if ((argc != 2 && argc != 3 && !listing) || writers < 1 || second < 0) {
        fprintf(stderr, "usage: pod_writer WRITERS [MS], or pod_writer WRITERS LINES -\n");
        return 2;
    }
    if (listing) {
        const long lines = second;
        for (long w = 1; w <= writers; ++w) {
            for (long n = 1; n <= lines; ++n) {
                if (!put(STDOUT_FILENO, line(w, n))) return 1;
            }
        }
        return 0;
    }
    if (argc == 3) last_words = std::chrono::milliseconds(second);
    // The first process of its container: a stop must have a handler to be heard. It passes the
    // stop on to the writers.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    std::vector<pid_t> children;
    for (long w = 1; w <= writers; ++w) {
        pid_t child = fork();
        if (child == 0) {
            signal(SIGTERM, [](int) { stopped = 1; });
            // A write that fails says so, rather than ending the writer silently.
            signal(SIGPIPE, SIG_IGN);
            sigprocmask(SIG_UNBLOCK, &stops, nullptr);
            _exit(stream(w));
        }
        children.push_back(child);
    }
    int sig = 0;
    sigwait(&stops, &sig);
    for (pid_t child : children) kill(child, SIGTERM);
    int failed = 0;
    for (int status; wait(&status) > 0;) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    fprintf(stderr, failed ? "pod_writer: a writer failed\n" : "pod_writer: all written\n");
    return failed;
}
