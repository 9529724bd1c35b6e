// SPDX-License-Identifier: BSD-2-Clause
// The drains and peers the benchmark runs, the writer that feeds them, and how it starts and ends them.

#include "drains.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace bench {

namespace {

// A child ends with the benchmark, however the benchmark ends, so that no drain or writer outlives
// it and holds its directory or its mounted file system.
void end_with_parent() { prctl(PR_SET_PDEATHSIG, SIGKILL); }

constexpr size_t write_size = size_t{128} << 10;

// The kernel's limit for one reader: splice from the FIFO to standard output until it fails.
[[noreturn]] void splice_loop() {
    while (splice(STDIN_FILENO, nullptr, STDOUT_FILENO, nullptr, size_t{1} << 20, 0) > 0) {
    }
    _exit(0);
}

}  // namespace

void die(const char* what) {
    fprintf(stderr, "pipedrain-bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

Lineup with_peers(std::vector<Drain> programs) {
    Lineup lineup{std::move(programs), 0};
    lineup.programs = lineup.drains.size();
    lineup.drains.push_back({"cat", DrainKind::cat, ""});
    lineup.drains.push_back({"splice loop", DrainKind::splice_loop, ""});
    lineup.drains.push_back({"no drain", DrainKind::none, ""});
    return lineup;
}

bool serves(DrainKind kind, Output output) { return kind != DrainKind::splice_loop || output != Output::append_file; }

pid_t start_drain(const Setup& setup, const Drain& drain, int out) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) return pid;
    end_with_parent();
    dup2(out, STDOUT_FILENO);
    if (chdir(setup.dir.c_str()) != 0) _exit(126);
    if (drain.kind == DrainKind::program) {
        execl(drain.path.c_str(), "pipedrain", nullptr);
        _exit(127);
    }
    int channel = open("1_to_1_fifo", O_RDWR);  // as `0<>1_to_1_fifo`
    dup2(channel, STDIN_FILENO);
    close(channel);
    if (drain.kind == DrainKind::splice_loop) splice_loop();
    execlp("cat", "cat", nullptr);
    _exit(127);
}

int open_writer(const Setup& setup) {
    // A drain that could not start, or refused the channel, never opens it.
    for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
        int fd = open(setup.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, O_WRONLY);
            return fd;
        }
        if (errno != ENXIO) die("open channel");
        usleep(1000);
    }
    errno = ETIMEDOUT;
    die("no drain opened the channel within 10 s");
}

pid_t start_writer(int channel, size_t total) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) return pid;
    end_with_parent();
    std::vector<char> chunk(write_size);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    for (size_t done = 0; done < total;) {
        ssize_t n = write(channel, chunk.data(), std::min(chunk.size(), total - done));
        if (n <= 0) _exit(1);
        done += n;
    }
    _exit(0);
}

long peak_rss_kib(pid_t pid) {
    FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    fclose(status);
    return kib;
}

Usage usage_of(pid_t pid) {
    Usage usage{0, 0};
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (FILE* schedstat = fopen((task.path() / "schedstat").c_str(), "r")) {
            double ns = 0;
            if (fscanf(schedstat, "%lf", &ns) == 1) usage.cpu_ns += ns;
            fclose(schedstat);
        }
        if (FILE* status = fopen((task.path() / "status").c_str(), "r")) {
            char line[256];
            long sleeps = 0;
            while (fgets(line, sizeof line, status) != nullptr) {
                if (sscanf(line, "voluntary_ctxt_switches: %ld", &sleeps) == 1) usage.sleeps += sleeps;
            }
            fclose(status);
        }
    }
    return usage;
}

double stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace bench
