// SPDX-License-Identifier: BSD-2-Clause
// Measures the drain against `cat 0<>FIFO`, a bare blocking splice loop and no drain at all,
// writer -> FIFO -> drain -> standard output, and prints the table the README shows. Other builds
// of the drain (an earlier one, say) can run beside it, each with its channel in its working
// directory as the test build has.
//
//   pipedrain-bench [--smoke] [--rounds N] [--gib N] [--out FILE] [--drain NAME=PATH]...

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "pipedrain-bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// `none` is the limit: the writer writes the output file itself, or the consumer reads the channel.
enum class DrainKind { program, cat, splice_loop, none };

struct Drain {
    std::string name;
    DrainKind kind;
    std::string path;  // of a program
};

enum class Output { pipe, socket, file, append_file };
constexpr Output outputs[] = {Output::pipe, Output::socket, Output::file, Output::append_file};
constexpr const char* output_names[] = {"a pipe to a consumer", "a unix stream socket to a consumer", "a regular file",
                                        "a file opened to append (>>)"};
constexpr size_t output_kinds = std::size(outputs);

// A consumer process reads the output, as against a file that is written.
bool consumed(Output output) { return output == Output::pipe || output == Output::socket; }

constexpr size_t write_size = size_t{128} << 10;

struct Setup {
    std::string dir;  // holds the channel "1_to_1_fifo" and the output file
    [[nodiscard]] std::string fifo() const { return dir + "/1_to_1_fifo"; }
    [[nodiscard]] std::string file() const { return dir + "/out"; }
};

// The kernel's limit for one reader: splice from the FIFO to standard output until it fails.
[[noreturn]] void splice_loop() {
    while (splice(STDIN_FILENO, nullptr, STDOUT_FILENO, nullptr, size_t{1} << 20, 0) > 0) {
    }
    _exit(0);
}

// splice(2) refuses a file opened to append, so the bare loop cannot serve one.
bool serves(DrainKind kind, Output output) { return kind != DrainKind::splice_loop || output != Output::append_file; }

pid_t start_drain(const Setup& setup, const Drain& drain, int out) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) return pid;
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

// Opens the channel for writing once the drain has it open.
int open_writer(const Setup& setup) {
    for (;;) {
        int fd = open(setup.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, O_WRONLY);
            return fd;
        }
        if (errno != ENXIO) die("open channel");
        usleep(1000);
    }
}

pid_t start_writer(int channel, size_t total) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) return pid;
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

// Ends the drain and returns the processor time it used, in ms.
double stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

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

// Round trips of a 64-byte message: into the channel, out of the drain's standard output.
std::vector<double> round_trips_us(const Setup& setup, const Drain& kind, int count) {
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
    std::sort(times.begin(), times.end());
    return times;
}

double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(sorted.size())))];
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double idle_cpu_ms(const Setup& setup, const Drain& pipedrain, int seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    pid_t drain = start_drain(setup, pipedrain, fds[1]);
    close(open_writer(setup));  // it is up and waiting
    sleep(seconds);
    double ms = stop(drain);
    close(fds[0]);
    close(fds[1]);
    return ms;
}

__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format, ...) {
    char line[512];
    va_list values;
    va_start(values, format);
    vsnprintf(line, sizeof line, format, values);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(values);
    text += line;
}

std::string machine() {
    std::string cpu = "unknown processor";
    if (FILE* info = fopen("/proc/cpuinfo", "r")) {
        char line[256];
        while (fgets(line, sizeof line, info) != nullptr) {
            if (strncmp(line, "model name", 10) == 0) {
                cpu = strchr(line, ':') + 2;
                cpu.pop_back();
                break;
            }
        }
        fclose(info);
    }
    utsname u{};
    uname(&u);
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " + u.release;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    double gib = 2;
    int messages = 5000;
    int idle_seconds = 2;
    std::string out_path = "bench/results.md";
    std::vector<Drain> drains{{"pipedrain", DrainKind::program, PIPEDRAIN_TEST_BINARY}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--smoke") {
            rounds = 1, gib = 1.0 / 64, messages = 100, idle_seconds = 1;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (arg == "--gib" && i + 1 < argc) {
            gib = atof(argv[++i]);
        } else if (arg == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (arg == "--drain" && i + 1 < argc && strchr(argv[i + 1], '=') != nullptr) {
            std::string named = argv[++i];
            size_t equals = named.find('=');
            // Absolute, as the drains run in the benchmark's own directory.
            std::string path = std::filesystem::absolute(named.substr(equals + 1));
            drains.push_back({named.substr(0, equals), DrainKind::program, path});
        } else {
            fprintf(stderr,
                    "usage: pipedrain-bench [--smoke] [--rounds N] [--gib N] [--out FILE] [--drain NAME=PATH]...\n");
            return 2;
        }
    }
    const size_t programs = drains.size();
    drains.push_back({"cat", DrainKind::cat, ""});
    drains.push_back({"splice loop", DrainKind::splice_loop, ""});
    drains.push_back({"no drain", DrainKind::none, ""});
    const size_t cat = programs;
    const size_t loop = programs + 1;
    signal(SIGPIPE, SIG_IGN);

    // Files on tmpfs where there is one, so that the disk does not set the pace.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = base + "/pipedrain-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp");
    Setup setup{dir};
    if (mkfifo(setup.fifo().c_str(), 0600) != 0) die("mkfifo");

    const auto total = static_cast<size_t>(gib * (1 << 30));
    std::vector<std::vector<std::vector<double>>> rates(output_kinds, std::vector<std::vector<double>>(drains.size()));
    std::vector<std::vector<std::vector<double>>> cpu(output_kinds, std::vector<std::vector<double>>(drains.size()));
    std::vector<long> rss(drains.size(), 0);
    for (int round = 0; round < rounds; ++round) {
        for (Output output : outputs) {
            // An unmeasured pass first: on this kind of machine, the first run after a change of
            // output runs slower, whichever drain it is.
            stream(setup, drains[cat], output, total);
            // Each round starts with another drain, so that none always runs first.
            std::vector<size_t> order;
            for (size_t d = 0; d < drains.size(); ++d) {
                if (serves(drains[d].kind, output)) order.push_back(d);
            }
            std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(round % order.size()), order.end());
            for (size_t d : order) {
                Throughput t = stream(setup, drains[d], output, total);
                rates[static_cast<int>(output)][d].push_back(t.mb_per_s);
                cpu[static_cast<int>(output)][d].push_back(t.cpu_ms / gib);
                fprintf(stderr, "round %d, %s, %s: %.0f MB/s\n", round + 1, output_names[static_cast<int>(output)],
                        drains[d].name.c_str(), t.mb_per_s);
                rss[d] = std::max(rss[d], t.peak_rss_kib);
            }
        }
    }
    std::vector<std::vector<double>> trips;
    for (size_t d = 0; d < loop + 1; ++d) trips.push_back(round_trips_us(setup, drains[d], messages));
    double idle_ms = idle_cpu_ms(setup, drains[0], idle_seconds);
    std::filesystem::remove_all(dir);

    std::string table;
    append(table,
           "Machine: %s. Writer -> FIFO -> drain -> standard output, %d interleaved rounds of %.3g GiB, "
           "median MB/s; files on %s.\n\n",
           machine().c_str(), rounds, gib, base.c_str());
    table += "| standard output |";
    for (const Drain& d : drains) table += " " + d.name + " |";
    table += " pipedrain / cat | pipedrain / splice loop |";
    for (size_t d = 1; d < programs; ++d) table += " pipedrain / " + drains[d].name + " |";
    table += "\n| --- |";
    for (size_t d = 0; d < drains.size() + programs + 1; ++d) table += " ---: |";
    table += "\n";
    for (Output output : outputs) {
        auto& r = rates[static_cast<int>(output)];
        table += std::string("| ") + output_names[static_cast<int>(output)] + " |";
        for (auto& rate : r) {
            if (rate.empty()) {
                table += " (refused) |";
            } else {
                append(table, " %.0f |", median(rate));
            }
        }
        double ours = median(r[0]);
        for (size_t d : {cat, loop}) {
            if (r[d].empty()) {
                table += " |";
            } else {
                append(table, " %.2f |", ours / median(r[d]));
            }
        }
        for (size_t d = 1; d < programs; ++d) append(table, " %.2f |", ours / median(r[d]));
        table += "\n";
    }
    // Less at the mercy of a busy or virtual machine than the rates: what each drain costs.
    table += "\nProcessor time of each drain per GiB, user and system, median ms:\n\n| standard output |";
    for (size_t d = 0; d < loop + 1; ++d) table += " " + drains[d].name + " |";
    table += "\n| --- |";
    for (size_t d = 0; d < loop + 1; ++d) table += " ---: |";
    table += "\n";
    for (Output output : outputs) {
        table += std::string("| ") + output_names[static_cast<int>(output)] + " |";
        for (size_t d = 0; d < loop + 1; ++d) {
            auto& c = cpu[static_cast<int>(output)][d];
            if (c.empty()) {
                table += " |";
            } else {
                append(table, " %.0f |", median(c));
            }
        }
        table += "\n";
    }
    append(table, "\n| 64-byte round trip (%d messages) | p50 us | p99 us | p99.9 us |\n| --- | ---: | ---: | ---: |\n",
           messages);
    for (size_t d = 0; d < trips.size(); ++d) {
        auto& t = trips[d];
        append(table, "| %s | %.1f | %.1f | %.1f |\n", drains[d].name.c_str(), percentile(t, 50), percentile(t, 99),
               percentile(t, 99.9));
    }
    table += "\nPeak resident memory while streaming:";
    for (size_t d = 0; d < loop + 1; ++d) {
        append(table, "%s %s %.2f MiB", d == 0 ? "" : ",", drains[d].name.c_str(), static_cast<double>(rss[d]) / 1024);
    }
    append(table, ".\nProcessor time of pipedrain over %d s idle: %.1f ms.\n", idle_seconds, idle_ms);

    fputs(table.c_str(), stdout);
    if (FILE* file = fopen(out_path.c_str(), "w")) {
        fputs(table.c_str(), file);
        fclose(file);
    } else {
        die(out_path.c_str());
    }
    return 0;
}
