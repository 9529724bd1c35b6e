// SPDX-License-Identifier: BSD-2-Clause
// The application of the pod test: WRITERS processes each write LINES numbered, checksummed lines
// into the channel, one write(2) per line, so that lines of different writers never mix. Then it
// stays up, as an application does, until it is stopped.
//   pod_writer WRITERS LINES           into /tmp/1_to_1_fifo
//   pod_writer WRITERS LINES -         the same lines on standard output, to compare against

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* channel = "/tmp/1_to_1_fifo";

std::string line(long writer, long number) {
    std::string text = "writer " + std::to_string(writer) + " line " + std::to_string(number) + " ";
    for (long i = 0; i < 40; ++i) text += static_cast<char>('a' + (writer * 7 + number + i) % 26);
    unsigned long sum = 5381;
    for (char c : text) sum = (sum * 33 + static_cast<unsigned char>(c)) % 4294967291UL;
    return text + " " + std::to_string(sum) + "\n";
}

bool write_lines(int fd, long writer, long lines) {
    for (long n = 1; n <= lines; ++n) {
        std::string text = line(writer, n);
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: pod_writer WRITERS LINES [-]\n");
        return 2;
    }
    const long writers = strtol(argv[1], nullptr, 10);
    const long lines = strtol(argv[2], nullptr, 10);
    if (argc > 3) {
        for (long w = 1; w <= writers; ++w) {
            if (!write_lines(STDOUT_FILENO, w, lines)) return 1;
        }
        return 0;
    }
    // The first process of its container: a stop must have a handler to be heard.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    for (long w = 1; w <= writers; ++w) {
        if (fork() == 0) {
            int fd = open(channel, O_WRONLY);
            if (fd < 0) {
                perror(channel);
                _exit(1);
            }
            _exit(write_lines(fd, w, lines) ? 0 : 1);
        }
    }
    int failed = 0;
    for (int status; wait(&status) > 0;) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    fprintf(stderr, failed ? "pod_writer: a writer failed\n" : "pod_writer: all written\n");
    int sig = 0;
    sigwait(&stops, &sig);
    return failed;
}
