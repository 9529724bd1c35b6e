// SPDX-License-Identifier: BSD-2-Clause
// The workloads the benchmark measures: streaming throughput, round trips, and processor time idle.

#include "workloads.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* wmem_max_path = "/proc/sys/net/core/wmem_max";

// A consumer process reads the output, as against a file that is written.
bool consumed(Output output) { return output != Output::file && output != Output::append_file; }

struct Throughput {
    double mb_per_s;
    long peak_rss_kib;
    double cpu_ms;  // the drain's processor time, user and system
};

Throughput stream(const Setup& setup, const Drain& drain_kind, Output output, size_t total) {
    int read_end = -1;
    int out = -1;
    if (consumed(output)) {
        int fds[2];
        if (output == Output::pipe ? pipe2(fds, O_CLOEXEC) != 0
                                   : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            die("output");
        }
        read_end = fds[0];
        out = fds[1];
    } else {
        int append = output == Output::append_file ? O_APPEND : 0;
        out = open(setup.file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | append, 0600);
        if (out < 0) die("output file");
        // Memory for the file is found before the clock starts: on a virtual machine, finding
        // it costs more, and less evenly, than any drain's copying.
        if (fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total)) != 0) die("fallocate");
    }
    const bool none = drain_kind.kind == DrainKind::none;
    pid_t drain = none ? -1 : start_drain(setup, drain_kind, out);
    if (none && consumed(output)) {
        // The consumer reads the channel itself.
        close(out);
        close(read_end);
        read_end = open(setup.fifo().c_str(), O_RDWR | O_CLOEXEC);
        out = -1;
    }
    int channel = none && !consumed(output) ? dup(out) : open_writer(setup);

    auto start = Clock::now();
    pid_t writer = start_writer(channel, total);
    if (consumed(output)) {
        // The consumer, reading as an ordinary program does.
        std::vector<char> buffer(size_t{128} << 10);
        for (size_t got = 0; got < total;) {
            ssize_t n = read(read_end, buffer.data(), buffer.size());
            if (n <= 0) die("consumer read");
            got += n;
        }
    } else {
        struct stat st {};
        while (fstat(out, &st) == 0 && static_cast<size_t>(st.st_size) < total) usleep(1000);
    }
    std::chrono::duration<double> seconds = Clock::now() - start;

    long rss = none ? 0 : peak_rss_kib(drain);
    double cpu_ms = none ? 0 : stop(drain);
    waitpid(writer, nullptr, 0);
    close(channel);
    if (out >= 0) close(out);
    if (read_end >= 0) close(read_end);
    unlink(setup.file().c_str());
    return {static_cast<double>(total) / 1e6 / seconds.count(), rss, cpu_ms};
}

// The drains that serve `output`, in the order of round `round`: each round starts one further on,
// so that none always runs first, or always right after the same other.
std::vector<size_t> turn(const Lineup& lineup, Output output, int round) {
    std::vector<size_t> order;
    for (size_t d = 0; d < lineup.drains.size(); ++d) {
        if (serves(lineup.drains[d].kind, output)) order.push_back(d);
    }
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(round % order.size()), order.end());
    return order;
}

std::vector<double> trips_us(const Setup& setup, const Drain& kind, int count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    pid_t drain = start_drain(setup, kind, fds[1]);
    close(fds[1]);
    int channel = open_writer(setup);
    char message[64] = "a 64-byte message";
    std::vector<double> times;
    for (int i = -count / 10; i < count; ++i) {  // the first tenth warms up
        auto start = Clock::now();
        if (write(channel, message, sizeof message) != sizeof message) die("write");
        for (size_t got = 0; got < sizeof message;) {
            ssize_t n = read(fds[0], message + got, sizeof message - got);
            if (n <= 0) die("read");
            got += n;
        }
        std::chrono::duration<double, std::micro> us = Clock::now() - start;
        if (i >= 0) times.push_back(us.count());
    }
    stop(drain);
    close(channel);
    close(fds[0]);
    return times;
}

}  // namespace

long wmem_max() {
    long bytes = -1;
    if (FILE* limit = fopen(wmem_max_path, "r")) {
        if (fscanf(limit, "%ld", &bytes) != 1) bytes = -1;
        fclose(limit);
    }
    return bytes;
}

std::string set_wmem_max(long bytes) {
    FILE* limit = fopen(wmem_max_path, "w");
    if (limit == nullptr) return strerror(errno);
    int written = fprintf(limit, "%ld\n", bytes);
    int closed = fclose(limit);  // where the kernel refuses the value
    if (written < 0 || closed != 0) return strerror(errno);
    return "";
}

Streaming stream_rounds(const Setup& setup, const Lineup& lineup, const std::vector<Output>& which, int rounds,
                        double gib, const SendLimit& limit) {
    const std::vector<Drain>& drains = lineup.drains;
    const auto total = static_cast<size_t>(gib * (1 << 30));
    const std::vector<std::vector<double>> per_drain(drains.size());
    Streaming streaming;
    streaming.mb_per_s.assign(output_kinds, per_drain);
    streaming.cpu_ms_per_gib.assign(output_kinds, per_drain);
    streaming.peak_rss_kib.assign(drains.size(), 0);
    for (int round = 0; round < rounds; ++round) {
        for (Output output : which) {
            // The stock limit for the socket's runs alone: the machine's serves whatever else runs on it.
            const bool stock = output == Output::socket && limit.set_stock;
            if (stock && !set_wmem_max(stock_wmem_max).empty()) die("net.core.wmem_max");
            // An unmeasured pass first: on this kind of machine, the first run after a change of
            // output runs slower, whichever drain it is.
            stream(setup, drains[lineup.cat()], output, total);
            for (size_t d : turn(lineup, output, round)) {
                Throughput t = stream(setup, drains[d], output, total);
                streaming.mb_per_s[static_cast<int>(output)][d].push_back(t.mb_per_s);
                streaming.cpu_ms_per_gib[static_cast<int>(output)][d].push_back(t.cpu_ms / gib);
                fprintf(stderr, "round %d, %s, %s: %.0f MB/s\n", round + 1, output_names[static_cast<int>(output)],
                        drains[d].name.c_str(), t.mb_per_s);
                streaming.peak_rss_kib[d] = std::max(streaming.peak_rss_kib[d], t.peak_rss_kib);
            }
            if (stock && !set_wmem_max(limit.machine).empty()) die("net.core.wmem_max");
        }
    }
    return streaming;
}

std::vector<std::vector<std::vector<double>>> round_trips_us(const Setup& setup, const Lineup& lineup, int rounds,
                                                             int count) {
    std::vector<std::vector<std::vector<double>>> times(lineup.processes());
    for (int round = 0; round < rounds; ++round) {
        for (size_t d : turn(lineup, Output::pipe, round)) {
            if (d < lineup.processes()) times[d].push_back(trips_us(setup, lineup.drains[d], count / rounds));
        }
    }
    return times;
}

std::vector<Idle> idle(const std::string& dir, const Lineup& lineup, int seconds) {
    struct Waiting {
        pid_t pid;
        int out[2];
        Usage before;
    };
    std::vector<Waiting> waiting;
    for (size_t d = 0; d <= lineup.cat(); ++d) {
        Setup setup{dir + "/idle-" + std::to_string(d)};
        if (mkdir(setup.dir.c_str(), 0700) != 0 || mkfifo(setup.fifo().c_str(), 0600) != 0) die("idle channel");
        Waiting w{};
        if (pipe2(w.out, O_CLOEXEC) != 0) die("pipe");
        w.pid = start_drain(setup, lineup.drains[d], w.out[1]);
        close(open_writer(setup));  // it is up, and has met a writer come and gone
        waiting.push_back(w);
    }
    // What starting up and meeting the writer cost is not counted.
    usleep(200 * 1000);
    for (Waiting& w : waiting) w.before = usage_of(w.pid);
    sleep(seconds);
    std::vector<Idle> used;
    for (Waiting& w : waiting) {
        Usage after = usage_of(w.pid);
        used.push_back({(after.cpu_ns - w.before.cpu_ns) / 1e6, after.sleeps - w.before.sleeps});
        stop(w.pid);
        close(w.out[0]);
        close(w.out[1]);
    }
    return used;
}

}  // namespace bench
