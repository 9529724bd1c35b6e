// SPDX-License-Identifier: BSD-2-Clause
// pipedrain-bench: reads its options, runs the workloads in a private directory and writes the report.
//
// Measures the drain against `cat 0<>FIFO`, a bare blocking splice loop and no drain at all,
// writer -> FIFO -> drain -> standard output, and prints the tables of bench/results.md. Other builds
// of the drain (an earlier one, say) can run beside it, each with its channel in its working
// directory as the test build has. Beside the results, FILE.md, it writes FILE.svg, a chart of the
// rates on each output; --chart RESULTS.md draws that chart from results written earlier, and runs
// nothing.
//
//   pipedrain-bench [--smoke] [--rounds N] [--gib N] [--out FILE] [--drain NAME=PATH]...
//   pipedrain-bench --chart RESULTS.md [--out CHART.svg]

#include <sys/stat.h>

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

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    double gib = 2;
    int messages = 5000;
    int idle_seconds = 2;
    std::string out_path = "bench/results.md";
    std::string chart_of;
    bool out_given = false;
    std::vector<Drain> programs{{"pipedrain", DrainKind::program, PIPEDRAIN_TEST_BINARY}};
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
            out_given = true;
        } else if (arg == "--chart" && i + 1 < argc) {
            chart_of = argv[++i];
        } else if (arg == "--drain" && i + 1 < argc && strchr(argv[i + 1], '=') != nullptr) {
            std::string named = argv[++i];
            size_t equals = named.find('=');
            // Absolute, as the drains run in the benchmark's own directory.
            std::string path = std::filesystem::absolute(named.substr(equals + 1));
            programs.push_back({named.substr(0, equals), DrainKind::program, path});
        } else {
            fprintf(stderr,
                    "usage: pipedrain-bench [--smoke] [--rounds N] [--gib N] [--out FILE] [--drain NAME=PATH]...\n"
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
    signal(SIGPIPE, SIG_IGN);

    // Files on tmpfs where there is one, so that the disk does not set the pace.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = base + "/pipedrain-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp");
    Setup setup{dir};
    if (mkfifo(setup.fifo().c_str(), 0600) != 0) die("mkfifo");

    Streaming streaming = stream_rounds(setup, lineup, rounds, gib);
    std::vector<std::vector<double>> trips;
    for (size_t d = 0; d < lineup.processes(); ++d) trips.push_back(round_trips_us(setup, lineup.drains[d], messages));
    double idle_ms = idle_cpu_ms(setup, lineup.drains[0], idle_seconds);
    std::filesystem::remove_all(dir);

    std::string table = report(lineup, {.rounds = rounds,
                                        .gib = gib,
                                        .files_on = base,
                                        .streaming = std::move(streaming),
                                        .messages = messages,
                                        .round_trips_us = std::move(trips),
                                        .idle_seconds = idle_seconds,
                                        .idle_cpu_ms = idle_ms});
    fputs(table.c_str(), stdout);
    write_file(out_path, table);
    return write_chart(table, chart_path(out_path));
}
