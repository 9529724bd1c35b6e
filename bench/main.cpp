// SPDX-License-Identifier: BSD-2-Clause
// pipedrain-bench: reads its options, runs the workloads in a private directory and writes the report.
//
// Measures the drain against `cat 0<>FIFO`, a bare blocking splice loop and no drain at all,
// writer -> FIFO -> drain -> standard output, in paired rounds, and prints the tables of
// bench/results.md. The output files are on tmpfs (/dev/shm), and, as root, also on ext4 in an image
// that it makes and mounts in its own directory, in a mount namespace of its own. Other builds of
// the drain (the earlier releases, say) run beside it with --drain NAME=PATH, each with its channel
// in its working directory as the test build has; --about NAME=TEXT says in the report what one is,
// --note TEXT adds a line of its own. --outputs picks some of the outputs (into a file alone, say).
// A socket is measured with the stock net.core.wmem_max: where the machine's differs, the benchmark,
// as root, sets the stock limit for the socket's runs alone and measures the socket at the
// machine's as well; --smoke changes nothing. Beside the results, FILE.md, it writes FILE.svg, a
// chart of the rates on each output; --chart RESULTS.md draws that chart from results written
// earlier, and runs nothing. Sections of FILE.md headed "Kept: ..." stay at its end.
//
//   pipedrain-bench [--smoke] [--rounds N] [--gib N] [--outputs pipe,socket,file,append] [--out FILE]
//                   [--drain NAME=PATH]... [--about NAME=TEXT]... [--note TEXT]...
//   pipedrain-bench --chart RESULTS.md [--out CHART.svg]

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "drains.h"
#include "report.h"
#include "workloads.h"

using namespace bench;

namespace {

void write_file(const std::string& path, const std::string& text) {
    if (FILE* file = fopen(path.c_str(), "w")) {
        fputs(text.c_str(), file);
        if (fclose(file) == 0) return;
    }
    die(path.c_str());
}

// The chart beside a results file: FILE.svg for FILE.md.
std::string chart_path(const std::string& results) {
    std::string path = results;
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".md") == 0) path.resize(path.size() - 3);
    return path + ".svg";
}

int write_chart(const std::string& results, const std::string& path) {
    Rates rates = rates_of(results);
    if (rates.outputs.empty()) {
        fprintf(stderr, "pipedrain-bench: no table of rates to chart\n");
        return 1;
    }
    write_file(path, chart(rates));
    fprintf(stderr, "pipedrain-bench: the chart is %s\n", path.c_str());
    return 0;
}

// The sections of results written earlier whose headings start "## Kept: ", from the first to the
// end: comparisons measured apart (of builds of the drain that the tree no longer has, say), which
// a new run of the benchmark keeps beside its own results.
std::string kept_sections(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string earlier = "\n" + text.str();
    size_t kept = earlier.find("\n## Kept: ");
    return kept == std::string::npos ? "" : earlier.substr(kept);
}

// Runs a command, its output into `log`; "" once it succeeded, otherwise what went wrong.
std::string run(const std::vector<std::string>& command, const std::string& log) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> argv;
        argv.reserve(command.size() + 1);
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return command[0] + " is not installed";
    std::ifstream in(log);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return command[0] + " failed" + (last.empty() ? std::string() : ": " + last);
}

// Makes ext4 in an image file of `bytes` in `dir`, mounted at `at`: "" once it is, otherwise why
// not. The mount is in a mount namespace of the benchmark's own, so that it goes, and the loop
// device with it, however the benchmark ends.
std::string mount_ext4(const std::string& dir, const std::string& at, size_t bytes) {
    if (geteuid() != 0) return "not run as root, which mounting a file system needs";
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not made private: ") + strerror(errno);
    const std::string image = dir + "/ext4.img";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) die("ext4 image");
    close(fd);
    if (mkdir(at.c_str(), 0700) != 0) die("ext4 mount point");
    // Its tables and journal written now, rather than by the kernel during the rounds.
    std::string failed =
        run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image}, dir + "/mkfs.log");
    if (failed.empty()) failed = run({"mount", "-o", "loop", image, at}, dir + "/mount.log");
    return failed;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return in ? one + ", " + five + ", " + fifteen + " (1, 5, 15 minutes)" : "unknown";
}

struct Options {
    int rounds = 16;
    double gib = 0.5;
    int messages = 16000;
    int idle_seconds = 2;
    bool smoke = false;
    std::vector<Output> outputs{std::begin(bench::outputs), std::end(bench::outputs)};
    std::vector<std::string> about;
    std::vector<std::string> notes;
};

// The outputs that --outputs names, "file,append" say: true once each name is one.
bool parse_outputs(const std::string& names, std::vector<Output>& which) {
    which.clear();
    std::stringstream list(names);
    std::string name;
    while (std::getline(list, name, ',')) {
        bool known = false;
        for (Output output : outputs) {
            if (name != output_options[static_cast<int>(output)]) continue;
            which.push_back(output);
            known = true;
        }
        if (!known) return false;
    }
    return !which.empty();
}

// How the sockets are measured, and the report's line that says so. The socket at this machine's
// limit is measured only where that is not the stock one and the stock one can be set for the
// other's runs; a smoke run changes nothing on the machine.
SendLimit send_limit(const Options& options, std::vector<Output>& which, std::string& said) {
    const long machine = wmem_max();
    const std::string stock = std::to_string(stock_wmem_max);
    said = "net.core.wmem_max, the most a socket's send buffer may be set to, is " +
           (machine < 0 ? std::string("unknown") : std::to_string(machine)) + " on this machine";
    if (machine == stock_wmem_max) {
        said += ", the stock limit.";
        std::erase(which, Output::socket_machine);
        return {machine, false};
    }
    std::string why_not = options.smoke ? "a smoke run changes nothing on the machine"
                          : machine < 0 ? "it cannot be read"
                                        : set_wmem_max(machine);  // the same again: whether it may be set at all
    if (!why_not.empty()) {
        said += ", not the stock " + stock + ", and the socket was measured with it: the stock limit was not set (" +
                why_not + ").";
        std::erase(which, Output::socket_machine);
        return {machine, false};
    }
    said += ", not the stock " + stock +
            ": the benchmark set the stock limit for the runs into a socket alone, putting this machine's back "
            "after them, and ran the socket again at this machine's, in the rows so named.";
    return {machine, true};
}

// The benchmark itself, in `dir`; its status.
int measure(const Lineup& lineup, Options options, const std::string& dir, const std::string& out_path) {
    signal(SIGPIPE, SIG_IGN);
    std::string load = load_average();
    std::vector<FileSystem> file_systems;
    std::vector<Output> on_tmpfs = options.outputs;
    std::string said_of_limit;
    const SendLimit limit = send_limit(options, on_tmpfs, said_of_limit);
    options.notes.push_back(said_of_limit);

    Setup tmpfs{dir};
    if (mkfifo(tmpfs.fifo().c_str(), 0600) != 0) die("mkfifo");
    file_systems.push_back({"On tmpfs (" + std::filesystem::path(dir).parent_path().string() + ")", "",
                            stream_rounds(tmpfs, lineup, on_tmpfs, options.rounds, options.gib, limit)});

    // Only a file is written through the file system: a pipe or a socket would measure the same again.
    std::vector<Output> on_disk;
    for (Output output : options.outputs) {
        if (output == Output::file || output == Output::append_file) on_disk.push_back(output);
    }
    const auto bytes = static_cast<size_t>(options.gib * (1 << 30));
    Setup ext4{dir + "/ext4"};
    FileSystem on_ext4{"On ext4 (an image loop-mounted in the benchmark's directory)", "", {}};
    on_ext4.skipped = on_disk.empty() ? "no file among the outputs asked for"
                                      : mount_ext4(dir, ext4.dir, bytes + bytes / 2 + (size_t{64} << 20));
    if (on_ext4.skipped.empty()) {
        if (mkfifo(ext4.fifo().c_str(), 0600) != 0) die("mkfifo");
        on_ext4.streaming = stream_rounds(ext4, lineup, on_disk, options.rounds, options.gib, limit);
        umount2(ext4.dir.c_str(), MNT_DETACH);
    } else {
        fprintf(stderr, "pipedrain-bench: ext4 skipped: %s\n", on_ext4.skipped.c_str());
    }
    file_systems.push_back(std::move(on_ext4));

    std::vector<std::vector<std::vector<double>>> trips =
        round_trips_us(tmpfs, lineup, options.rounds, options.messages);
    std::vector<Idle> idle_use = idle(dir, lineup, options.idle_seconds);

    std::string table = report(lineup, {.rounds = options.rounds,
                                        .gib = options.gib,
                                        .load = load,
                                        .about = options.about,
                                        .notes = options.notes,
                                        .file_systems = std::move(file_systems),
                                        .messages = options.messages,
                                        .round_trips_us = std::move(trips),
                                        .idle_seconds = options.idle_seconds,
                                        .idle = std::move(idle_use)});
    fputs(table.c_str(), stdout);
    write_file(out_path, table + kept_sections(out_path));
    return write_chart(table, chart_path(out_path));
}

pid_t measuring = 0;

// A stop for the benchmark goes on to the process that measures; the directory is removed once it has ended.
void pass_on(int sig) { kill(measuring, sig); }

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string out_path = "bench/results.md";
    std::string chart_of;
    bool out_given = false;
    std::vector<Drain> programs{{"pipedrain", DrainKind::program, PIPEDRAIN_TEST_BINARY}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--smoke") {
            options.rounds = 2, options.gib = 1.0 / 64, options.messages = 100, options.idle_seconds = 1;
            options.smoke = true;
        } else if (arg == "--outputs" && i + 1 < argc && parse_outputs(argv[i + 1], options.outputs)) {
            ++i;
        } else if (arg == "--note" && i + 1 < argc) {
            options.notes.emplace_back(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            options.rounds = std::max(1, atoi(argv[++i]));
        } else if (arg == "--gib" && i + 1 < argc) {
            options.gib = atof(argv[++i]);
        } else if (arg == "--out" && i + 1 < argc) {
            out_path = argv[++i];
            out_given = true;
        } else if (arg == "--chart" && i + 1 < argc) {
            chart_of = argv[++i];
        } else if ((arg == "--drain" || arg == "--about") && i + 1 < argc && strchr(argv[i + 1], '=') != nullptr) {
            std::string named = argv[++i];
            size_t equals = named.find('=');
            if (arg == "--about") {
                options.about.push_back(named.substr(0, equals) + ": " + named.substr(equals + 1));
                continue;
            }
            // Absolute, as the drains run in the benchmark's own directory.
            std::string path = std::filesystem::absolute(named.substr(equals + 1));
            if (access(path.c_str(), X_OK) != 0) die(path.c_str());
            programs.push_back({named.substr(0, equals), DrainKind::program, path});
        } else {
            fprintf(stderr,
                    "usage: pipedrain-bench [--smoke] [--rounds N] [--gib N] [--outputs pipe,socket,file,append] "
                    "[--out FILE]\n"
                    "                       [--drain NAME=PATH]... [--about NAME=TEXT]... [--note TEXT]...\n"
                    "       pipedrain-bench --chart RESULTS.md [--out CHART.svg]\n");
            return 2;
        }
    }
    if (!chart_of.empty()) {
        std::ifstream in(chart_of);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) die(chart_of.c_str());
        return write_chart(text.str(), out_given ? out_path : chart_path(chart_of));
    }
    const Lineup lineup = with_peers(std::move(programs));

    // Files on tmpfs where there is one, so that the disk does not set the pace.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = base + "/pipedrain-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp");
    // One process measures; this one removes the directory once it has ended, however it ended,
    // and puts back this machine's limit of a socket's send buffer if the other left the stock one.
    const long machine_wmem_max = wmem_max();
    measuring = fork();
    if (measuring < 0) die("fork");
    if (measuring == 0) exit(measure(lineup, options, dir, out_path));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, pass_on);
    int status = 0;
    while (waitpid(measuring, &status, 0) < 0 && errno == EINTR) {
    }
    std::filesystem::remove_all(dir);
    if (machine_wmem_max >= 0 && wmem_max() != machine_wmem_max) set_wmem_max(machine_wmem_max);
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "pipedrain-bench: ended by signal %d\n", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
